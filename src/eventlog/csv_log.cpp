#include "eventlog/csv_log.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

constexpr const char* console_header =
    "timestamp,app,event,processes_total,processes_running,processes_sleeping,processes_zombie,threads_total";

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// The first line of path (at most 4095 bytes), if the file opens and has one.
bool read_first_line(const std::string& path, std::string& line) {
  FileHandle file(std::fopen(path.c_str(), "re"));
  if (!file) return false;
  char buffer[4096];
  if (!std::fgets(buffer, sizeof buffer, file.get())) return false;
  line = buffer;
  return true;
}

// Writes one complete line in one call and flushes it, so a stop at any
// moment leaves no torn row behind from this side.
void write_line(std::FILE* file, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), file);
  std::fflush(file);
}

// The console log: one open file and the path it was opened with.
struct ConsoleLog {
  std::FILE* file = nullptr;
  std::string path;
};

// Never destroyed: its exit handler may run after static destruction began.
ConsoleLog& console_log() {
  static ConsoleLog* log = new ConsoleLog;
  return *log;
}

}  // namespace

// --- shared ---

std::string utc_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(buffer, n);
}

void make_parent_dirs(std::string_view path) {
  std::size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return;
  std::string_view dir = path.substr(0, last);
  std::string prefix;
  for (std::size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      if (!prefix.empty() && prefix != ".") mkdir(prefix.c_str(), 0777);  // existing is the usual case
      prefix += '/';
    } else {
      prefix += dir[i];
    }
  }
}

// --- CsvEventLog ---

CsvEventLog& csv_event_log() {
  // Registered at first use, so it runs after any close handler registered later.
  static CsvEventLog* log = [] {
    CsvEventLog* instance = new CsvEventLog;
    std::atexit(csv_event_log_close_at_exit);
    return instance;
  }();
  return *log;
}

std::mutex& log_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

bool csv_log_open(CsvEventLog& log, const std::string& path, const std::string& app,
                  const std::vector<std::string>& metric_names, std::string& error) {
  log.app = app;
  log.metric_names = metric_names;
  make_parent_dirs(path);

  std::string expected = "timestamp,app,event";
  for (const std::string& name : metric_names) expected += "," + name;

  bool header_present = false;
  std::string line;
  if (read_first_line(path, line)) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line != expected) {
      error = "logging file " + path + " exists with different header '" + line + "', expected '" + expected +
              "'; refusing to append/truncate";
      return false;
    }
    header_present = true;
  }

  std::FILE* file = std::fopen(path.c_str(), "ae");
  if (!file) {
    error = "cannot open logging file " + path + ": " + std::strerror(errno);
    return false;
  }
  log.file = file;
  log.closed = false;
  if (!header_present) write_line(file, expected + "\n");
  return true;
}

void csv_log_write_row(CsvEventLog& log, const std::vector<std::string>& values, std::string_view event) {
  if (!log.file) return;
  std::string row = utc_timestamp();
  row += ',';
  row += log.app;
  row += ',';
  row += event;
  for (std::size_t i = 0; i < log.metric_names.size(); ++i) {
    row += ',';
    if (i < values.size()) row += values[i];
  }
  row += '\n';
  write_line(log.file, row);
}

void csv_log_close(CsvEventLog& log) {
  std::lock_guard<std::mutex> lock(log_mutex());
  if (!log.file || log.closed) return;
  csv_log_write_row(log, {}, "shutdown");
  std::fclose(log.file);
  log.file = nullptr;
  log.closed = true;
}

void csv_event_log_close_at_exit() { csv_log_close(csv_event_log()); }

// --- console log ---

bool console_log_sample(const std::string& path, std::string& error_line) {
  make_parent_dirs(path);

  bool header_present = false;
  std::string line;
  if (read_first_line(path, line)) {
    line.resize(line.find_first_of("\r\n") == std::string::npos ? line.size() : line.find_first_of("\r\n"));
    if (line != console_header) {
      error_line = "prioscope: error: logging file " + path + " exists with different header '" + line +
                   "', expected '" + console_header + "'; refusing to append/truncate";
      return false;
    }
    header_present = true;
  }

  ConsoleLog& log = console_log();
  if (log.file && log.path != path) console_log_shutdown();
  if (!log.file) {
    std::FILE* file = std::fopen(path.c_str(), "ae");
    if (!file) {
      error_line = "prioscope: error: cannot open logging file " + path;
      return false;
    }
    log.file = file;
    log.path = path;
    if (!header_present) write_line(file, std::string(console_header) + "\n");
    static bool handler_registered = false;
    if (!handler_registered) handler_registered = std::atexit(console_log_shutdown) == 0;
  }
  write_line(log.file, utc_timestamp() + ",prioscope,sample,,,,,\n");
  return true;
}

void console_log_shutdown() {
  ConsoleLog& log = console_log();
  if (!log.file) return;
  write_line(log.file, utc_timestamp() + ",prioscope,shutdown,,,,,\n");
  std::fclose(log.file);
  log.file = nullptr;
}
