// The append-only CSV event logs: the GUI's CsvEventLog and the console log.
//
// Both writers refuse a link that another user planted in a shared directory
// (walk_path), open the file without blocking (a FIFO or a socket is refused,
// not waited on), check and write the header under an exclusive flock on the
// file (waited for at most 1 s: "locked by another process" after that), and
// write every row as one append under the same lock: an empty file
// gets the header first, a file whose last byte is not a line feed gets one,
// and a row that cannot be written completely is cut off again, so the file
// holds whole rows only. Missing parent directories are made once the name is
// known to be usable (not a directory's name, not too long); an open that is
// refused or whose first write fails takes them away again, and a file it made.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/file_owner.h"

// --- records ---

// The process-wide CSV log of the graphical front-end. Never destroyed: the
// detached sampler thread may still use it while the process exits.
struct CsvEventLog {
  OwnedFile file;        // the log file while open (a descriptor)
  bool regular = false;  // a regular file (a character device has no size and no header check)
  std::string path;      // as given to open, for messages
  std::string app;
  std::vector<std::string> metric_names;
  bool closed = true;
  bool write_failing = false;  // the last row could not be written
  // A row waits at most 1 s for another process's lock on the file, and not at
  // all once the log is being closed or *stop_flag is non-zero.
  std::atomic<bool> closing{false};             // set by csv_log_close before it takes log_mutex()
  const std::atomic<int>* stop_flag = nullptr;  // the window's stop request, when set
};

// Outcome of appending one row.
struct RowWrite {
  bool written = true;  // false: the file is as it was before the row
  bool report = false;  // failed while the row before was written: the first failure to tell about
  std::string error;    // on failure: "cannot write logging file PATH: reason"
};

// --- shared ---
// before + line + after, the line's bytes outside 0x20..0x7E as "?" and the line cut so the
// whole text stays within 8191 bytes.
std::string message_with_foreign_line(std::string_view before, std::string_view line, std::string_view after);

// --- CsvEventLog ---
// The one instance, never destroyed; first use registers the exit-time close.
CsvEventLog& csv_event_log();
std::mutex& log_mutex();  // guards it (never destroyed)
// Opens or checks the file and writes a missing header; false with one message in error.
// Before other threads use the log.
bool csv_log_open(CsvEventLog& log, const std::string& path, const std::string& app,
                  const std::vector<std::string>& metric_names, std::string& error);
// Appends one row; the caller holds log_mutex(). Written (nothing to do) when not open; not
// written, "cannot write logging file PATH: locked by another process", when the lock stays busy.
RowWrite csv_log_write_row(CsvEventLog& log, const std::vector<std::string>& values, std::string_view event);
// Takes log_mutex() (a row waiting for the file lock gives up first), writes the shutdown row
// (waiting at most 1 s for the file lock) and closes, once; the outcome of that row and close.
RowWrite csv_log_close(CsvEventLog& log);
// atexit-compatible: closes the process-wide instance; a failed shutdown row that is the first
// failure is reported on standard error as "prioscope: error: " + the error.
void csv_event_log_close_at_exit();

// --- console log ---
// Creates or checks the file and appends one sample row, its count columns from counts (in
// column order; missing ones empty), stamped timestamp ("%Y-%m-%dT%H:%M:%SZ"; empty: the UTC
// second it is written in), as is the shutdown row of a log it replaces. The name is walked and
// its parent directories made only when the file is opened (the first call, or one with another
// path); the calls after that write through the open file. False with one error line and the
// exit status: 2 when the file is refused or cannot be opened, 1 when the row cannot be written
// (also when another process holds the file's lock for more than 1 s).
bool console_log_sample(const std::string& path, std::string& error_line, int& exit_status,
                        const std::vector<std::string>& counts = {}, std::string_view timestamp = {});
// Shutdown row stamped timestamp (empty: when written), or nothing if it cannot be written, and
// close; nothing when no log is open.
void console_log_close(std::string_view timestamp);
void console_log_shutdown();  // exit handler: console_log_close stamped when written
