#include "monitor/example.h"

#include <vector>

#include "monitor/report.h"
#include "monitor/scan.h"

RunResult example_report() {
  // Passed as they are, not filtered by the unusual-process rule.
  const std::vector<ProcInfo> rows = {
      {1201, "postgres", -5, 15, 0, 0},
      {1202, "batchjob", 15, 35, 0, 0},
      {1203, "audio-engine", 0, -51, 50, 1},
      {1204, "backup", 5, 25, 0, 0},
  };
  RunResult result;
  format_report(result.output, rows, 128, false);
  result.output += "example processes, nothing was scanned\n";
  return result;
}
