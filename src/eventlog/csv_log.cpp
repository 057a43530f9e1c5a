#include "eventlog/csv_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "app/clock.h"
#include "eventlog/parent_dirs.h"

namespace {

constexpr const char* console_header =
    "timestamp,app,event,processes_total,processes_running,processes_sleeping,processes_zombie,threads_total";
constexpr std::size_t console_count_columns = 5;  // processes_total .. threads_total
constexpr std::size_t message_limit = 8191;
constexpr std::size_t first_line_limit = 4095;

constexpr int lock_wait_ms = 1000;  // the longest a writer waits for another process's lock
constexpr int lock_pause_ms = 20;   // the longest pause between two tries

// What makes a row stop waiting for the file lock before its time is up.
struct GiveUp {
  const std::atomic<bool>* closing = nullptr;  // the log is being closed
  const std::atomic<int>* stop = nullptr;      // the window was asked to stop
  bool now() const { return (closing && closing->load()) || (stop && stop->load() != 0); }
};

// Holds an exclusive flock on an open file for its lifetime. Other prioscope
// processes take the same lock, so a check and the write after it are one step.
// Another process may hold it for ever, so it is waited for at most
// lock_wait_ms and not at all once give_up says so; busy then. Where the file
// system has no locks it goes on without one.
struct FileLock {
  int fd;
  bool held = false;
  bool busy = false;  // another process holds the lock: nothing may be written
  explicit FileLock(int locked, GiveUp give_up = {}) : fd(locked) {
    const std::int64_t deadline = monotonic_ms() + lock_wait_ms;
    for (int pause_ms = 1;; pause_ms = pause_ms * 2 < lock_pause_ms ? pause_ms * 2 : lock_pause_ms) {
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        held = true;
        return;
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) return;
      const std::int64_t left = deadline - monotonic_ms();
      if (left <= 0 || give_up.now()) {
        busy = true;
        return;
      }
      const std::int64_t pause = left < pause_ms ? left : pause_ms;
      const timespec wait{0, static_cast<long>(pause) * 1000000L};
      nanosleep(&wait, nullptr);
    }
  }
  ~FileLock() {
    if (held) flock(fd, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
};

constexpr const char* locked_reason = "locked by another process";

// An opened log file: read-write and appending, blocking again after the open.
struct LogFile {
  OwnedFile file;
  bool regular = false;
  bool created = false;  // this open made the file: it goes again when its first write fails
  std::string resolved;  // the name it was opened by, links replaced
  MadeDirs made;         // the parent directories made for it: they go again unless kept
};

// Why a log could not be opened.
struct OpenFailure {
  int open_errno = 0;         // the open's own error; 0 when the reason is another
  bool planted_link = false;  // refused by the shared-directory link rule
  std::string reason;
};

bool refuse_planted_link(OpenFailure& failure) {
  failure.planted_link = true;
  failure.reason = shared_dir_link_reason;
  return false;
}

bool fail_open(OpenFailure& failure, int error_number, bool the_opens_own) {
  if (the_opens_own) failure.open_errno = error_number;
  failure.reason = std::strerror(error_number);
  return false;
}

// Takes away a file this open made, when its first write failed: only while it
// is still empty and still at its name (another writer may have filled it).
void remove_created_file(const LogFile& opened) {
  if (!opened.created) return;
  struct stat mine {
  }, named{};
  if (fstat(opened.file.fd, &mine) == 0 && mine.st_size == 0 && lstat(opened.resolved.c_str(), &named) == 0 &&
      named.st_dev == mine.st_dev && named.st_ino == mine.st_ino)
    unlink(opened.resolved.c_str());
}

// True when the file left its name after it was opened: the writer that made it
// took it away again when its first write failed, so it is opened once more.
bool removed_since_open(int fd) {
  struct stat status {};
  return fstat(fd, &status) == 0 && status.st_nlink == 0;
}

constexpr int open_attempts = 3;  // opens of a name whose file is taken away meanwhile

// Opens the walked name without blocking in open() (a FIFO would wait for a
// writer) and keeps it only when it is a regular file or a character device. A
// missing file is made with O_EXCL, so that the open knows what it made.
bool open_walked(const WalkedPath& walked, LogFile& out, OpenFailure& failure) {
  // A link planted at the name after the walk is not followed either.
  const int no_follow = walked.leaf_in_shared_dir ? O_NOFOLLOW : 0;
  const int flags = O_RDWR | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | no_follow;
  int fd = -1;
  bool created = false;
  for (int attempt = 0; attempt < open_attempts; ++attempt) {
    fd = open(walked.resolved.c_str(), flags);
    if (fd >= 0 || errno != ENOENT) break;
    fd = open(walked.resolved.c_str(), flags | O_CREAT | O_EXCL, 0666);
    created = fd >= 0;
    if (fd >= 0 || errno != EEXIST) break;  // EEXIST: made by another writer meanwhile
  }
  if (fd < 0 && no_follow != 0 && errno == ELOOP) return refuse_planted_link(failure);
  if (fd < 0) return fail_open(failure, errno, true);
  out.file = OwnedFile(fd);
  out.created = created;
  out.resolved = walked.resolved;
  struct stat status {};
  bool usable = fstat(fd, &status) == 0;
  int error_number = usable ? 0 : errno;
  if (usable && !S_ISREG(status.st_mode) && !S_ISCHR(status.st_mode)) {
    failure.reason = "not a regular file";
    return false;
  }
  const int status_flags = usable ? fcntl(fd, F_GETFL) : -1;
  if (usable && (status_flags < 0 || fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0)) {
    usable = false;
    error_number = errno;
  }
  if (!usable) {
    remove_created_file(out);
    return fail_open(failure, error_number, false);
  }
  out.regular = S_ISREG(status.st_mode);
  return true;
}

// Opens path for a log. A planted link (walk_path) and a name no file can have
// are refused before anything is made; then the missing parent directories are
// made (into out.made) and the file opened or made.
bool open_log_path(const std::string& path, LogFile& out, OpenFailure& failure) {
  PreparedTarget target = prepare_target(path, true);
  out.made = std::move(target.made);
  if (target.walked.refused) return refuse_planted_link(failure);
  int name_error = target.name_error;
  // A directory's name that leads nowhere for another reason (a file in a directory's place) says so.
  struct stat named {};
  if (name_error == EISDIR && stat(path.c_str(), &named) != 0 && errno != ENOENT) name_error = errno;
  if (name_error != 0) return fail_open(failure, name_error, true);
  return open_walked(target.walked, out, failure);
}

// How the first write of an open ended: written, failed (the error is set), or
// the file left its name meanwhile and is to be opened again.
enum class FirstWrite { written, failed, reopen };

enum class FirstLine { none, line, unreadable };

// The first line of a regular file, without its line feed, as bytes (at most
// 4095 of them); none for an empty file.
FirstLine read_first_line(int fd, std::string& line, int& error_number) {
  char buffer[first_line_limit];
  std::size_t have = 0;
  while (have < sizeof buffer) {
    const ssize_t n = pread(fd, buffer + have, sizeof buffer - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_number = errno;
      return FirstLine::unreadable;
    }
    if (n == 0) break;
    const void* end = std::memchr(buffer + have, '\n', static_cast<std::size_t>(n));
    have += static_cast<std::size_t>(n);
    if (end) break;
  }
  if (have == 0) return FirstLine::none;
  const void* end = std::memchr(buffer, '\n', have);
  line.assign(buffer, end ? static_cast<std::size_t>(static_cast<const char*>(end) - buffer) : have);
  return FirstLine::line;
}

// A file that cannot be opened for writing may still be someone else's log:
// its foreign header is the better reason. The first line of path when it opens
// read-only as a non-empty regular file.
bool first_line_read_only(const std::string& path, std::string& line) {
  OwnedFile file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status {};
  if (file.fd < 0 || fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
  int ignored = 0;
  return read_first_line(file.fd, line, ignored) == FirstLine::line;
}

// Appends data as one write, the caller holding the file's lock. On a regular
// file an empty file first gets header + "\n" and a last byte other than a line
// feed gets one, in the same write; what a failed write left is cut off again.
bool append_locked(int fd, bool regular, std::string_view header, std::string_view data, int& error_number) {
  std::string bytes;
  off_t before = 0;
  if (regular) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
      error_number = errno;
      return false;
    }
    before = status.st_size;
    if (before == 0) {
      bytes = header;
      bytes += '\n';
    } else {
      char last = 0;
      ssize_t n;
      do n = pread(fd, &last, 1, before - 1);
      while (n < 0 && errno == EINTR);
      if (n != 1) {
        error_number = n < 0 ? errno : EIO;
        return false;
      }
      if (last != '\n') bytes += '\n';
    }
  }
  bytes += data;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A short write is continued once more, which names the reason (a full disk).
      error_number = n < 0 ? errno : EIO;
      if (regular && done > 0 && ftruncate(fd, before) != 0) {
      }
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// How each writer reads a first line: the window's log drops line feeds and
// carriage returns from its end, the console's log cuts it at the first of them.
enum class LineRule { strip_trailing_cr, cut_at_cr };

// What a writer takes for its header: the expected line and its line rule.
struct HeaderRule {
  std::string_view header;
  LineRule line_rule;
};

// The one header check: true when line, read by the rule (it is cut in
// place, as the messages quote it), is the expected header.
bool is_header(std::string& line, const HeaderRule& rule) {
  if (rule.line_rule == LineRule::cut_at_cr) {
    const std::size_t end = line.find_first_of("\r\n");
    if (end != std::string::npos) line.resize(end);
  } else {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  }
  return line == rule.header;
}

enum class HeaderCheck { absent, present, foreign, unreadable };

// What the first line of an open log says; the caller holds the lock. A
// character device has no first line to read: its header counts as absent.
HeaderCheck check_header(int fd, bool regular, const HeaderRule& rule, std::string& line, int& error_number) {
  if (!regular) return HeaderCheck::absent;
  switch (read_first_line(fd, line, error_number)) {
    case FirstLine::none:
      return HeaderCheck::absent;
    case FirstLine::unreadable:
      return HeaderCheck::unreadable;
    case FirstLine::line:
      break;
  }
  return is_header(line, rule) ? HeaderCheck::present : HeaderCheck::foreign;
}

// After a failed open for writing: true with the first line when the file can
// still be read and that line is not the header.
bool foreign_header_read_only(const std::string& path, int open_errno, const HeaderRule& rule,
                              std::string& line) {
  if (open_errno != EACCES && open_errno != EPERM && open_errno != EROFS && open_errno != ETXTBSY)
    return false;
  if (!first_line_read_only(path, line)) return false;
  return !is_header(line, rule);
}

// The console log: one open file and the path it was opened with.
struct ConsoleLog {
  OwnedFile file;
  bool regular = false;
  std::string path;
};

// Never destroyed: its exit handler may run after static destruction began.
ConsoleLog& console_log() {
  static ConsoleLog* log = new ConsoleLog;
  return *log;
}

}  // namespace

// --- shared ---

std::string message_with_foreign_line(std::string_view before, std::string_view line,
                                      std::string_view after) {
  const std::size_t fixed = before.size() + after.size();
  const std::size_t room = fixed < message_limit ? message_limit - fixed : 0;
  std::string message(before);
  for (std::size_t i = 0; i < line.size() && i < room; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    message += c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '?';
  }
  message += after;
  if (message.size() > message_limit) message.resize(message_limit);
  return message;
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

namespace {

std::string window_header(const CsvEventLog& log) {
  std::string header = "timestamp,app,event";
  for (const std::string& name : log.metric_names) header += "," + name;
  return header;
}

std::string window_foreign_header(const std::string& path, std::string_view line,
                                  const std::string& expected) {
  return message_with_foreign_line("logging file " + path + " exists with different header '", line,
                                   "', expected '" + expected + "'; refusing to append/truncate");
}

std::string cannot_write(const std::string& path, int error_number) {
  return "cannot write logging file " + path + ": " + std::strerror(error_number);
}

std::string cannot_write_locked(const std::string& path) {
  return "cannot write logging file " + path + ": " + locked_reason;
}

// Appends one row under the file lock; the caller holds log_mutex().
RowWrite write_row_locked(CsvEventLog& log, const std::vector<std::string>& values, std::string_view event,
                          GiveUp give_up) {
  RowWrite result;
  if (log.file.fd < 0) return result;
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
  int error_number = 0;
  bool busy = false;
  {
    FileLock lock(log.file.fd, give_up);
    busy = lock.busy;
    result.written = !busy && append_locked(log.file.fd, log.regular, window_header(log), row, error_number);
  }
  if (!result.written) {
    result.report = !log.write_failing;
    result.error = busy ? cannot_write_locked(log.path) : cannot_write(log.path, error_number);
  }
  log.write_failing = !result.written;
  return result;
}

// Checks the header and writes a missing one as one step against other writers.
FirstWrite write_window_header(LogFile& opened, const std::string& path, const HeaderRule& rule,
                               std::string& error) {
  FileLock lock(opened.file.fd);
  if (lock.busy) {
    error = cannot_write_locked(path);
    return FirstWrite::failed;
  }
  if (removed_since_open(opened.file.fd)) {
    error = "cannot open logging file " + path + ": " + std::strerror(ENOENT);
    return FirstWrite::reopen;
  }
  int error_number = 0;
  std::string line;
  switch (check_header(opened.file.fd, opened.regular, rule, line, error_number)) {
    case HeaderCheck::foreign:
      error = window_foreign_header(path, line, std::string(rule.header));
      return FirstWrite::failed;
    case HeaderCheck::unreadable:
      error = "cannot open logging file " + path + ": " + std::strerror(error_number);
      remove_created_file(opened);
      return FirstWrite::failed;
    case HeaderCheck::absent:
    case HeaderCheck::present:
      break;
  }
  // An empty file gets the header, a cut-short last line its line feed.
  const std::string header(rule.header);
  const bool written = opened.regular ? append_locked(opened.file.fd, true, header, "", error_number)
                                      : append_locked(opened.file.fd, false, "", header + "\n", error_number);
  if (written) return FirstWrite::written;
  error = cannot_write(path, error_number);
  remove_created_file(opened);
  return FirstWrite::failed;
}

}  // namespace

bool csv_log_open(CsvEventLog& log, const std::string& path, const std::string& app,
                  const std::vector<std::string>& metric_names, std::string& error) {
  log.app = app;
  log.metric_names = metric_names;
  const std::string expected = window_header(log);
  const HeaderRule header_rule{expected, LineRule::strip_trailing_cr};
  for (int attempt = 1;; ++attempt) {
    // open without blocking; only a regular file or a character device
    LogFile opened;
    OpenFailure failure;
    if (!open_log_path(path, opened, failure)) {
      std::string line;
      if (foreign_header_read_only(path, failure.open_errno, header_rule, line))
        error = window_foreign_header(path, line, expected);
      else
        error = "cannot open logging file " + path + ": " + failure.reason;
      return false;
    }
    const FirstWrite first = write_window_header(opened, path, header_rule, error);
    if (first == FirstWrite::reopen && attempt < open_attempts) continue;
    if (first != FirstWrite::written) return false;
    opened.made.keep();
    log.file = std::move(opened.file);
    log.regular = opened.regular;
    log.path = path;
    log.closed = false;
    log.write_failing = false;
    return true;
  }
}

RowWrite csv_log_write_row(CsvEventLog& log, const std::vector<std::string>& values, std::string_view event) {
  return write_row_locked(log, values, event, GiveUp{&log.closing, log.stop_flag});
}

RowWrite csv_log_close(CsvEventLog& log) {
  // A row waiting for another process's file lock gives up, so the shutdown row waits at most once.
  log.closing.store(true);
  std::lock_guard<std::mutex> lock(log_mutex());
  if (log.file.fd < 0 || log.closed) return RowWrite{};
  RowWrite result = write_row_locked(log, {}, "shutdown", GiveUp{});
  int error_number = 0;
  if (!log.file.close(error_number) && result.written) {
    result.written = false;
    result.report = !log.write_failing;
    result.error = cannot_write(log.path, error_number);
  }
  log.closed = true;
  return result;
}

void csv_event_log_close_at_exit() {
  const RowWrite result = csv_log_close(csv_event_log());
  if (result.report) std::fprintf(stderr, "prioscope: error: %s\n", result.error.c_str());
}

// --- console log ---

namespace {

bool same_inode(int a, int b) {
  struct stat first {
  }, second{};
  return fstat(a, &first) == 0 && fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

constexpr HeaderRule console_header_rule{console_header, LineRule::cut_at_cr};

std::string console_foreign_header(const std::string& path, std::string_view line) {
  return message_with_foreign_line(
      "prioscope: error: logging file " + path + " exists with different header '", line,
      std::string("', expected '") + console_header + "'; refusing to append/truncate");
}

std::string console_cannot_open(const std::string& path) {
  return "prioscope: error: cannot open logging file " + path;
}

// The one place the console log walks its name and makes its parent
// directories: a file kept open is written through its descriptor, so a link
// planted on the way to it later is met, and refused, at the next open.
// False with the error line (status 2).
bool open_console_file(const std::string& path, LogFile& opened, std::string& error_line) {
  OpenFailure failure;
  if (open_log_path(path, opened, failure)) return true;
  std::string line;
  if (failure.planted_link)
    error_line = console_cannot_open(path) + ": " + failure.reason;
  else if (foreign_header_read_only(path, failure.open_errno, console_header_rule, line))
    error_line = console_foreign_header(path, line);
  else
    error_line = console_cannot_open(path);
  return false;
}

// The time a row is stamped with: the caller's, or the second it is written in.
std::string stamp(std::string_view timestamp) {
  return timestamp.empty() ? utc_timestamp() : std::string(timestamp);
}

// A sample row still to be made: its count columns and the caller's time (empty: when written).
struct ConsoleSample {
  const std::vector<std::string>& counts;
  std::string_view timestamp;
};

std::string console_sample_row(const ConsoleSample& sample) {
  std::string row = stamp(sample.timestamp) + ",prioscope,sample";
  for (std::size_t i = 0; i < console_count_columns; ++i)
    row += i < sample.counts.size() ? "," + sample.counts[i] : ",";
  row += '\n';
  return row;
}

// The file a sample row goes to: the log's own, or one just opened in its place.
struct ConsoleTarget {
  int fd = -1;
  bool regular = false;
  // Just opened: the log, if one is open, is closed once this one passed its check.
  const LogFile* fresh = nullptr;
};

// With the file's lock held: checks the header and appends the row (with the
// header when absent). False with the error line and the exit status.
bool check_and_append(const ConsoleTarget& target, const std::string& path, const ConsoleSample& sample,
                      std::string& error_line, int& exit_status) {
  int error_number = 0;
  std::string line;
  switch (check_header(target.fd, target.regular, console_header_rule, line, error_number)) {
    case HeaderCheck::foreign:
      exit_status = 2;
      error_line = console_foreign_header(path, line);
      return false;
    case HeaderCheck::unreadable:
      exit_status = 2;
      error_line = console_cannot_open(path);
      return false;
    case HeaderCheck::absent:
    case HeaderCheck::present:
      break;
  }
  if (target.fresh && console_log().file.fd >= 0) console_log_close(sample.timestamp);
  std::string row = console_sample_row(sample);
  // A device has no header to check: a fresh open gets it with the row.
  if (target.fresh && !target.regular) row = std::string(console_header) + "\n" + row;
  if (append_locked(target.fd, target.regular, console_header, row, error_number)) return true;
  // Nothing of this run reached the file; a new file is not kept for a shutdown row.
  exit_status = 1;
  error_line = "prioscope: error: cannot write logging file " + path + ": " + std::strerror(error_number);
  return false;
}

// Checks the header and appends the row as one step under the file's lock; a
// file this run made goes again when its first row fails.
FirstWrite append_console_sample(const ConsoleTarget& target, const std::string& path,
                                 const ConsoleSample& sample, std::string& error_line, int& exit_status) {
  FileLock lock(target.fd);
  if (lock.busy) {
    exit_status = 1;
    error_line = "prioscope: error: " + cannot_write_locked(path);
    return FirstWrite::failed;
  }
  if (target.fresh && removed_since_open(target.fd)) {
    exit_status = 2;
    error_line = console_cannot_open(path);
    return FirstWrite::reopen;
  }
  if (check_and_append(target, path, sample, error_line, exit_status)) return FirstWrite::written;
  if (target.fresh) remove_created_file(*target.fresh);
  return FirstWrite::failed;
}

// Keeps a file that took its first row as the console log, closed at exit.
void adopt_console_file(LogFile& opened, const std::string& path) {
  ConsoleLog& log = console_log();
  opened.made.keep();
  log.file = std::move(opened.file);
  log.regular = opened.regular;
  log.path = path;
  static bool handler_registered = false;
  if (!handler_registered) handler_registered = std::atexit(console_log_shutdown) == 0;
}

}  // namespace

bool console_log_sample(const std::string& path, std::string& error_line, int& exit_status,
                        const std::vector<std::string>& counts, std::string_view timestamp) {
  ConsoleLog& log = console_log();
  const ConsoleSample sample{counts, timestamp};
  // The open file is written again as it is: no walk, no directories, no open.
  if (log.file.fd >= 0 && log.path == path)
    return append_console_sample({log.file.fd, log.regular, nullptr}, path, sample, error_line,
                                 exit_status) == FirstWrite::written;

  for (int attempt = 1;; ++attempt) {
    LogFile opened;
    if (!open_console_file(path, opened, error_line)) {
      exit_status = 2;
      return false;
    }
    // The same file under another name is closed first, as a second flock on it would wait for ever.
    if (log.file.fd >= 0 && same_inode(log.file.fd, opened.file.fd)) console_log_close(timestamp);
    const FirstWrite first = append_console_sample({opened.file.fd, opened.regular, &opened}, path, sample,
                                                   error_line, exit_status);
    if (first == FirstWrite::reopen && attempt < open_attempts) continue;
    if (first != FirstWrite::written) return false;
    adopt_console_file(opened, path);
    return true;
  }
}

void console_log_close(std::string_view timestamp) {
  ConsoleLog& log = console_log();
  if (log.file.fd < 0) return;
  {
    FileLock lock(log.file.fd);
    int ignored = 0;
    // At exit nothing can be reported any more; a row that does not fit is cut off again,
    // and a lock held too long by another process costs the row.
    if (!lock.busy)
      append_locked(log.file.fd, log.regular, console_header, stamp(timestamp) + ",prioscope,shutdown,,,,,\n",
                    ignored);
  }
  int ignored = 0;
  log.file.close(ignored);
}

void console_log_shutdown() { console_log_close({}); }
