#include "monitor/watch.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <optional>
#include <unordered_map>

#include "eventlog/csv_log.h"
#include "monitor/details.h"
#include "monitor/effective.h"
#include "monitor/json_report.h"
#include "monitor/report.h"
#include "monitor/stop_signals.h"
#include "monitor/watch_loop.h"

namespace {

// A task across scans: its id and start time (a thread also by its process).
struct TaskKey {
  std::int32_t pid = 0;
  std::int32_t thread_of = 0;
  std::uint64_t start_time = 0;
  bool operator==(const TaskKey&) const = default;
};

// Puts the id in the upper half and the process id in the lower, going through uint32 so that a
// negative value cannot spread its sign into the other half. The final shift folds high bits into
// the low ones, where the start time's product alone would vary less.
struct TaskKeyHash {
  std::size_t operator()(const TaskKey& key) const {
    std::uint64_t h = key.start_time * 0x9E3779B97F4A7C15ull;
    h ^= (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.pid)) << 32) |
         static_cast<std::uint32_t>(key.thread_of);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

TaskKey key_of(const ProcInfo& info) { return {info.pid, info.thread_of, info.start_time}; }

// What a report line shows (of its details every item but the command line, and what
// changes its share); the rest of the record does not make a change.
bool same_line(const ProcInfo& a, const ProcInfo& b) {
  if (a.name != b.name || a.nice != b.nice || a.priority != b.priority || a.rt_priority != b.rt_priority ||
      a.policy != b.policy)
    return false;
  if (a.effective && b.effective && a.effective->reasons != b.effective->reasons) return false;
  if (!a.details || !b.details) return !a.details && !b.details;
  return same_details(*a.details, *b.details);
}

using TaskIndex = std::unordered_map<TaskKey, const ProcInfo*, TaskKeyHash>;

// The values point into tasks, so that vector must outlive the index and not be resized meanwhile.
// Of entries with equal keys the first one stays.
TaskIndex index_of(const std::vector<ProcInfo>& tasks) {
  TaskIndex index;
  index.reserve(tasks.size());
  for (const ProcInfo& info : tasks) index.emplace(key_of(info), &info);
  return index;
}

}  // namespace

// --- change detection ---

std::vector<ProcInfo> listed_entries(std::vector<ProcInfo> unusual, bool no_kernel) {
  if (no_kernel) std::erase_if(unusual, [](const ProcInfo& info) { return info.kernel; });
  return unusual;
}

// Two passes over hash indexes, so the cost grows with the list lengths, not their product. If id
// 70 with start time 100 is replaced by id 70 with start time 900, the first pass reports the old
// task as gone and the second reports the new one as unusual.
std::vector<TaskChange> detect_changes(const std::vector<ProcInfo>& previous,
                                       const std::vector<ProcInfo>& listed) {
  std::vector<TaskChange> changes;
  const TaskIndex now_listed = index_of(listed);
  for (const ProcInfo& info : previous)
    if (!now_listed.contains(key_of(info))) changes.push_back({ChangeKind::gone, info});
  const TaskIndex before = index_of(previous);
  for (const ProcInfo& info : listed) {
    const auto found = before.find(key_of(info));
    if (found == before.end())
      changes.push_back({ChangeKind::unusual, info});
    else if (!same_line(*found->second, info))
      changes.push_back({ChangeKind::changed, info});
  }
  return changes;
}

void settle_left_tasks(std::vector<TaskChange>& changes, const char* proc_root) {
  for (TaskChange& change : changes) {
    if (change.kind != ChangeKind::gone) continue;
    const std::optional<ProcInfo> now = read_task(proc_root, change.task.pid, change.task.thread_of);
    // The id alone is not enough: it may already belong to a new task, and then the old one stays
    // gone. So does a task whose stat file yields nothing.
    if (now && now->start_time == change.task.start_time) change.kind = ChangeKind::back_to_default;
  }
}

// The states are filled only by a scan with need_every_stat_line, which watch_loop sets when a log
// or metrics path is given. The order must stay that of the log's columns.
std::vector<std::string> count_columns(const ScanResult& scan) {
  return {std::to_string(scan.scanned), std::to_string(scan.states.running),
          std::to_string(scan.states.sleeping), std::to_string(scan.states.zombie),
          std::to_string(scan.states.threads_total)};
}

// --- texts ---

const char* change_kind_name(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::unusual:
      return "unusual";
    case ChangeKind::changed:
      return "changed";
    case ChangeKind::back_to_default:
      return "default";
    case ChangeKind::gone:
      return "gone";
  }
  return "?";
}

void append_change_line(std::string& out, std::string_view time, const TaskChange& change) {
  out += time;
  const ProcInfo& task = change.task;
  switch (change.kind) {
    case ChangeKind::unusual:
    case ChangeKind::changed:
      out += change.kind == ChangeKind::unusual ? " + " : " ~ ";
      append_report_line(out, task);
      return;
    case ChangeKind::back_to_default:
    case ChangeKind::gone:
      break;
  }
  char name[256];
  printable_name(task.name, name, sizeof name);
  append_format(out, " - %6d %-20.20s %s", task.pid, name,
                change.kind == ChangeKind::gone ? "gone" : "back to default");
  if (task.thread_of != 0) append_format(out, "  thread of %d", task.thread_of);
  out += '\n';
}

void append_json_change_line(std::string& out, std::string_view time, const TaskChange& change) {
  out += "{\"time\":\"";
  out += time;
  out += "\",\"change\":\"";
  out += change_kind_name(change.kind);
  out += "\",";
  // A task that left the list has no values to show, only what names it.
  if (change.kind == ChangeKind::unusual || change.kind == ChangeKind::changed)
    append_json_entry_keys(out, change.task);
  else
    append_json_task_keys(out, change.task);
  out += "}\n";
}

// --- timing ---

ScanSlot next_scan_slot(double slot, double started, double ended, double interval) {
  // With interval 5, a scan of slot 0 ending at 1.2 gives slot 1 at 5. One ending at 12.3 gives
  // slot 2 at 12.3, and the scan after that returns to the grid with slot 3 at 15. The maximum
  // keeps the index advancing even if the division rounds down.
  ScanSlot next{slot + 1, (slot + 1) * interval};
  if (!(next.at > ended)) {
    // Late: at once, as the slot the clock is in, so the slots it missed are not made up.
    next.index = std::max(slot + 1, std::floor(ended / interval));
    next.at = ended;
  }
  // Counted from the start of the scan, so very short intervals cannot make the loop spin: started
  // at 10 and ended at 10.0002, the next scan waits until 10.001.
  next.at = std::max(next.at, started + min_scan_gap_seconds);
  return next;
}

// --- running ---

namespace {

// The watch's environment in the running program: the monotonic clock, the
// stop signals' pipe, and standard output (a pipe's reader that closed it is
// noticed while waiting, not only at the next write).
struct LiveWatch {
  bool output_is_pipe = false;

  timespec now() { return monotonic_now(); }
  timespec wall_now() { return ::wall_now(); }

  bool stop_requested() { return stop_signal_caught() != 0; }

  // True means the deadline has come, false that the watch should end. The stop is tested before
  // the time left, so it wins over a deadline already due; a timeout, an interruption or a byte in
  // the self-pipe just leads back to these tests.
  bool wait_until(const timespec& deadline) {
    for (;;) {
      if (stop_requested()) return false;
      const timespec now_time = now();
      const double left = seconds_between(now_time, deadline);
      if (left <= 0) return true;
      // ppoll takes the wait as a timespec: no rounding to milliseconds.
      const timespec wait = time_after(timespec{}, left);
      // poll skips a negative descriptor, so output that is no pipe is not watched. For a pipe no
      // events are requested, because POLLERR and POLLHUP are reported regardless and asking for
      // POLLOUT would wake the wait at once.
      pollfd fds[2] = {{stop_signal_fd(), POLLIN, 0}, {output_is_pipe ? STDOUT_FILENO : -1, 0, 0}};
      const int ready = ppoll(fds, 2, &wait, nullptr);
      if (ready < 0 && errno != EINTR) return true;  // cannot wait: scan again rather than spin here
      if (ready > 0 && (fds[1].revents & (POLLERR | POLLHUP)) != 0) return false;  // the reader went away
    }
  }

  WriteOutcome write(std::string_view text, std::string& reason) {
    return write_output(STDOUT_FILENO, text, reason);
  }

  std::string utc_now() { return utc_timestamp(); }
};

}  // namespace

RunResult run_watch(const WatchSettings& settings) {
  RunResult result;
  std::string reason;
  if (!stop_signals_install(console_stop_signals, reason)) {
    result.errors.push_back("prioscope: error: cannot catch stop signals: " + reason);
    result.status = 1;
    return result;
  }
  LiveWatch env;
  struct stat output {};
  env.output_is_pipe = fstat(STDOUT_FILENO, &output) == 0 && S_ISFIFO(output.st_mode);
  WatchSettings watched = settings;
  watched.stop = &stop_signal_flag();
  RunResult ended = watch_loop(env, watched);
  // The shutdown row is written: a stop signal from here on may end the process as it would.
  stop_signals_remove();
  return ended;
}
