// Opening both CSV writers on files of random content in a private
// directory. A refused file must stay byte-identical and its message must
// hold only printable bytes; an accepted file must gain exactly a line feed
// (when its last line was left open), the header (when it had none) and the
// rows written, nothing else.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "eventlog/csv_log.h"
#include "fuzz_support.h"
#include "monitor/console.h"

namespace {

constexpr const char* console_header =
    "timestamp,app,event,processes_total,processes_running,processes_sleeping,processes_zombie,threads_total";
constexpr std::size_t longest_line = 4095;  // what the writers read of a first line

// The bytes of the first line as the writers read it: up to and with the
// first line feed, at most 4095 bytes.
std::string first_line(const std::string& content) {
  const std::size_t newline = content.find('\n');
  std::size_t length = newline == std::string::npos ? content.size() : newline + 1;
  return content.substr(0, std::min(length, longest_line));
}

// A row as written now: a UTC timestamp (its form checked, not its value) and the rest.
bool is_row(std::string_view line, std::string_view rest) {
  if (line.size() != 20 + rest.size()) return false;
  const char* form = "dddd-dd-ddTdd:dd:ddZ";
  for (std::size_t i = 0; i < 20; ++i)
    if (form[i] == 'd' ? !(line[i] >= '0' && line[i] <= '9') : line[i] != form[i]) return false;
  return line.substr(20) == rest;
}

// The appended part must be the expected lines, the rows compared by form.
void check_appended(const std::string& before, const std::string& after, const std::string& prefix,
                    const std::vector<std::string>& rows, const std::string& context) {
  FUZZ_CHECK(after.size() >= before.size() && after.compare(0, before.size(), before) == 0,
             "existing content changed: '" << fuzz_escaped(after) << "'; " << context);
  std::string_view added = std::string_view(after).substr(before.size());
  FUZZ_CHECK(added.substr(0, prefix.size()) == prefix,
             "appended '" << fuzz_escaped(added) << "', expected it to start with '" << fuzz_escaped(prefix)
                          << "'; " << context);
  added.remove_prefix(std::min(prefix.size(), added.size()));
  for (const std::string& rest : rows) {
    const std::size_t newline = added.find('\n');
    FUZZ_CHECK(newline != std::string_view::npos && is_row(added.substr(0, newline), rest),
               "row '" << fuzz_escaped(added) << "', expected TIMESTAMP" << rest << "; " << context);
    added.remove_prefix(newline + 1);
  }
  FUZZ_CHECK(added.empty(), "more appended: '" << fuzz_escaped(added) << "'; " << context);
}

void check_message(const std::string& message, const std::string& start, const std::string& context) {
  FUZZ_CHECK(message.rfind(start, 0) == 0, "message '" << fuzz_escaped(message) << "', expected to start '"
                                                       << fuzz_escaped(start) << "'; " << context);
  FUZZ_CHECK(fuzz_all_printable(message),
             "message bytes outside 0x20..0x7E: '" << fuzz_escaped(message) << "'; " << context);
  FUZZ_CHECK(message.size() <= 8191, "message of " << message.size() << " bytes; " << context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool console = input.ConsumeBool();
  // 0 none, 1 file, 2 directory, 3 file in a subdirectory, 4 FIFO (must be refused, not waited on)
  const int kind = input.ConsumeIntegralInRange<int>(0, 4);
  const int start = input.ConsumeIntegralInRange<int>(0, 4);
  const int metrics_choice = input.ConsumeIntegralInRange<int>(0, 2);
  std::string content = input.ConsumeRemainingBytesAsString();

  const std::vector<std::string> metric_sets[] = {{}, {"process_count", "procs_running"}, {"a"}};
  const std::vector<std::string>& metrics = metric_sets[metrics_choice];
  std::string header = "timestamp,app,event";
  for (const std::string& name : metrics) header += "," + name;
  if (console) header = console_header;
  const char* starts[] = {"", "", "\r", "\n", "\r\n"};
  if (start > 0) content = header + starts[start] + content;

  fuzz_clear_temp_dir();
  std::filesystem::create_directory(fuzz_temp_dir() / "proc");
  const std::filesystem::path file =
      kind == 3 ? fuzz_temp_dir() / "sub" / "dir" / "log.csv" : fuzz_temp_dir() / "log.csv";
  const std::string path = file.string();
  if (kind == 2) std::filesystem::create_directory(file);
  if (kind == 4 && mkfifo(path.c_str(), 0600) != 0) fuzz_fail(__FILE__, __LINE__, "mkfifo", path);
  if (kind == 1) fuzz_write_file(file, content);
  const bool exists = kind == 1;
  const std::string before = exists ? content : "";
  const std::string context = std::string(console ? "console" : "CsvEventLog") + " kind " +
                              std::to_string(kind) + " content '" + fuzz_escaped(before) + "'";

  // Accepted: absent, empty, or a first line equal to the header once its
  // line end is taken off (the console log cuts at its first CR or LF, the
  // window's log strips CRs and LFs from the end).
  std::string line = first_line(before);
  if (console) {
    const std::size_t end = line.find_first_of("\r\n");
    if (end != std::string::npos) line.resize(end);
  } else {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  }
  const bool has_header = !before.empty();
  const bool accepted = kind != 2 && kind != 4 && (!has_header || line == header);

  std::string message;
  bool opened = false;
  if (console) {
    // Through the console front-end, whose interface stays put while the log's evolves;
    // the scan of an empty directory after a written row fails with status 1.
    const RunResult run = run_console_in({"--logging", path}, (fuzz_temp_dir() / "proc").c_str());
    opened = run.status != 2;
    if (!opened)
      FUZZ_CHECK(run.errors.size() == 1 && run.output.empty(),
                 "console errors; " << fuzz_escaped(run.output));
    if (!run.errors.empty()) message = run.errors.back();
    console_log_shutdown();
  } else {
    CsvEventLog log;
    opened = csv_log_open(log, path, "prioscope", metrics, message);
    if (opened) {
      std::lock_guard<std::mutex> lock(log_mutex());
      csv_log_write_row(log, {"12", "3", "extra"}, "sample");
    }
    csv_log_close(log);
  }
  FUZZ_CHECK(opened == accepted, "opened " << opened << ", expected " << accepted << " (message '"
                                           << fuzz_escaped(message) << "'); " << context);

  if (kind == 2 || kind == 4) {
    FUZZ_CHECK(kind == 4 ? std::filesystem::is_fifo(file)
                         : std::filesystem::is_directory(file) && std::filesystem::is_empty(file),
               "directory or FIFO changed");
    check_message(message,
                  console ? "prioscope: error: cannot open logging file " + path
                          : "cannot open logging file " + path + ": ",
                  context);
    return 0;
  }
  std::string after;
  const bool readable = fuzz_read_file(file, after);
  if (!accepted) {
    FUZZ_CHECK(readable && after == before,
               "refused file changed to '" << fuzz_escaped(after) << "'; " << context);
    check_message(message,
                  std::string(console ? "prioscope: error: " : "") + "logging file " + path +
                      " exists with different header '",
                  context);
    const std::string tail = "', expected '" + header + "'; refusing to append/truncate";
    FUZZ_CHECK(
        message.size() >= tail.size() &&
            message.compare(message.size() - tail.size(), tail.size(), tail) == 0,
        "message '" << fuzz_escaped(message) << "' does not end with the expected header; " << context);
    return 0;
  }

  FUZZ_CHECK(readable, "no file after a successful open; " << context);
  std::string prefix;
  if (!before.empty() && before.back() != '\n') prefix += '\n';
  if (!has_header) prefix += header + "\n";
  std::vector<std::string> rows;
  if (console) {
    rows = {",prioscope,sample,,,,,", ",prioscope,shutdown,,,,,"};
  } else {
    std::string sample = ",prioscope,sample", shutdown = ",prioscope,shutdown";
    const char* values[] = {"12", "3"};
    for (std::size_t i = 0; i < metrics.size(); ++i) {
      sample += std::string(",") + values[i];
      shutdown += ",";
    }
    rows = {sample, shutdown};
  }
  check_appended(before, after, prefix, rows, context);
  return 0;
}
