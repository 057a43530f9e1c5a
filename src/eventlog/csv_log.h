// The append-only CSV event logs: the GUI's CsvEventLog and the console log.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The process-wide CSV log of the graphical front-end. Never destroyed: the
// detached sampler thread may still use it while the process exits.
struct CsvEventLog {
  std::FILE* file = nullptr;
  std::string app;
  std::vector<std::string> metric_names;
  bool closed = true;
};

// --- shared ---
std::string utc_timestamp();                   // now, "%Y-%m-%dT%H:%M:%SZ"
void make_parent_dirs(std::string_view path);  // creates missing parent directories, errors ignored

// --- CsvEventLog ---
// The one instance, never destroyed; first use registers the exit-time close.
CsvEventLog& csv_event_log();
std::mutex& log_mutex();  // guards it (never destroyed)
// Opens or checks the file; false with one message in error. Before other threads use the log.
bool csv_log_open(CsvEventLog& log, const std::string& path, const std::string& app,
                  const std::vector<std::string>& metric_names, std::string& error);
// Appends one row; the caller holds log_mutex(). No-op when not open.
void csv_log_write_row(CsvEventLog& log, const std::vector<std::string>& values, std::string_view event);
// Takes log_mutex(), writes the shutdown row and closes, once.
void csv_log_close(CsvEventLog& log);
void csv_event_log_close_at_exit();  // atexit-compatible: closes the process-wide instance

// --- console log ---
// Creates or checks the file and appends one sample row; false with one error line.
bool console_log_sample(const std::string& path, std::string& error_line);
void console_log_shutdown();  // exit handler: shutdown row and close, if open
