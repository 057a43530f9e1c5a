// The watch loop over its environment, shared by run_watch and the tests.
#pragma once

#include <time.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/run_result.h"
#include "eventlog/csv_log.h"
#include "monitor/json_report.h"
#include "monitor/metrics.h"
#include "monitor/report.h"
#include "monitor/scan.h"
#include "monitor/stop_signals.h"
#include "monitor/watch.h"

// Runs the watch until a stop, a reader that went away or a failure, and returns the errors
// and the status (output went out through env as it was made). The log gets a sample row
// after every scan, the metrics file is written again after every scan, and the log gets the
// shutdown row at the end. Env supplies:
//   timespec now();                             (monotonic)
//   bool wait_until(const timespec& deadline);  (false: a stop or a vanished reader came first)
//   bool stop_requested();
//   WriteOutcome write(std::string_view text, std::string& reason);
//   std::string utc_now();                      ("%Y-%m-%dT%H:%M:%SZ")
template <typename Env>
RunResult watch_loop(Env& env, const WatchSettings& settings) {
  RunResult result;
  ScanOptions scan_options;
  scan_options.reader_threads = 1;  // a watch runs for long: the least CPU, not the shortest scan
  scan_options.task_threads = settings.threads;
  // The log's count columns and the metrics' kinds hold what only stat lines say.
  scan_options.need_every_stat_line = !settings.logging.empty() || !settings.metrics.empty();
  scan_options.stop = settings.stop;

  const timespec t0 = env.now();
  double slot = 0;
  bool first = true;
  std::vector<ProcInfo> previous;
  for (;;) {
    // scan
    const timespec scan_start = env.now();
    const double started = seconds_between(t0, scan_start);
    ScanResult scan = scan_processes_with(settings.proc_root, scan_options);
    const double duration = seconds_between(scan_start, env.now());
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    if (scan.error_number != 0) {
      result.errors.push_back(format_text("prioscope: /proc: %s", std::strerror(scan.error_number)));
      result.status = 1;
      break;
    }
    if (env.stop_requested()) break;  // nothing of this (perhaps partial) scan went out yet

    // the log row, the lines, the metrics file
    if (!settings.logging.empty()) {
      std::string line;
      int status = 0;
      if (!console_log_sample(settings.logging, line, status, count_columns(scan))) {
        result.errors.push_back(std::move(line));
        result.status = status;
        break;
      }
    }
    std::string text;
    if (first)
      text =
          scan_report(scan.unusual, report_scope(scan, settings.threads, settings.no_kernel), settings.json);
    std::vector<ProcInfo> listed = listed_entries(scan.unusual, settings.no_kernel);
    if (!first) {
      std::vector<TaskChange> changes = detect_changes(previous, listed);
      settle_left_tasks(changes, settings.proc_root);
      const std::string now = env.utc_now();
      for (const TaskChange& change : changes)
        (settings.json ? append_json_change_line : append_change_line)(text, now, change);
    }
    if (!text.empty()) {
      std::string reason;
      const WriteOutcome written = env.write(text, reason);
      if (written == WriteOutcome::failed) {
        result.errors.push_back("prioscope: error: cannot write output: " + reason);
        result.status = 1;
      }
      if (written != WriteOutcome::written) break;
    }
    bool end = false;
    if (first && scan.scanned == 0) {
      result.errors.push_back("prioscope: error: no process could be read from /proc");
      result.status = 1;
      end = true;
    }
    std::string metrics_error;
    if (!settings.metrics.empty() &&
        !write_scan_metrics(settings.metrics, scan, settings.threads,
                            static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) * 1e-9,
                            duration, metrics_error)) {
      result.errors.push_back(std::move(metrics_error));
      result.status = 1;
      end = true;
    }
    if (end) break;
    previous = std::move(listed);
    first = false;

    // wait for the next slot
    const ScanSlot next = next_scan_slot(slot, started, seconds_between(t0, env.now()), settings.interval);
    slot = next.index;
    if (!env.wait_until(time_after(t0, next.at))) break;
  }
  console_log_shutdown();
  return result;
}
