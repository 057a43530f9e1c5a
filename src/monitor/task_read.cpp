#include "monitor/task_read.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "monitor/details.h"

namespace proc_scan {
namespace {

constexpr int ioprio_who_process = 1;  // ioprio_get of one task

// Nice value, policy and real-time priority of task id, as stat fields 19, 41
// and 40 hold them, from the three older calls: asked where sched_getattr is
// refused. False sends the entry down the stat path, whatever the error.
bool ask_three_calls(std::int32_t id, StatFields& fields) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(id));  // -1 is also a nice value
  if (nice == -1 && errno != 0) return false;
  const int policy = sched_getscheduler(id);
  if (policy < 0) return false;
  sched_param param{};
  if (sched_getparam(id, &param) != 0) return false;
  fields.nice = nice;
  fields.policy = policy & ~SCHED_RESET_ON_FORK;  // a flag beside the policy, not in stat
  fields.rt_priority = param.sched_priority;
  return true;
}

// The same in as few calls as give the answer the stat line would: one
// sched_getattr, whose answer also holds the task's slice. It gives no nice
// value for a real-time or DEADLINE task, but such a task's class alone makes
// it unusual, and its listed values come from its stat line. Refused (EPERM
// under a seccomp filter, ENOSYS, ...) and no slices counted: the three calls.
// False sends the entry down the stat path, whatever the error: ESRCH too,
// since a task the calls call gone (or a seccomp filter answering ESRCH)
// vanished only if its stat file is gone as well. sched_getattr's answer is kept.
bool ask_kernel(std::int32_t id, bool slices, StatFields& fields, SchedAttr& attr, TaskId& kept) {
  int error = 0;
  const std::optional<SchedAttr> answer = ask_sched_attr(id, error);
  if (!answer) return !slices && error != ESRCH && ask_three_calls(id, fields);
  attr = *answer;
  kept.asked = true;
  kept.policy = attr.policy;
  kept.slice_ns = attr.runtime_ns;
  kept.clamps_told = attr.uclamp.has_value();
  if (attr.uclamp) {
    kept.util_min = static_cast<std::uint16_t>(attr.uclamp->min);
    kept.util_max = static_cast<std::uint16_t>(attr.uclamp->max);
  }
  fields.nice = attr.nice;
  fields.policy = attr.policy;
  fields.rt_priority = static_cast<std::int32_t>(attr.priority);
  return true;
}

// Counts a process in the states of its scan.
void count_state(ProcessStates& states, const StatFields& fields) {
  if (fields.state == 'R') ++states.running;
  if (fields.state == 'S' || fields.state == 'D' || fields.state == 'I') ++states.sleeping;
  if (fields.state == 'Z') ++states.zombie;
  if (fields.num_threads > 0) states.threads_total += static_cast<std::uint64_t>(fields.num_threads);
}

// Whether item is one of the kernel's threads: its stat line said so (kernel), or its id is listed.
bool kernel_task(const TaskReader& reader, const StatItem& item, bool kernel) {
  return kernel || (item.tid == 0 && reader.source.kernel_ids != nullptr &&
                    is_kernel_thread_id(*reader.source.kernel_ids, item.pid));
}

// Asks the calls about item while they are worth asking: read (counted, not
// unusual: nothing more to read); nullopt when its stat file is to be read,
// with counted set when the calls answered and told their answer when its slice
// is to be counted (with the task, once its read is final: a read left for later
// asks again).
std::optional<Outcome> ask_first(TaskReader& reader, const StatItem& item, Tally& tally, std::uint32_t& count,
                                 bool& counted, SchedAttr& told) {
  if (!reader.source.by_calls || !worth_asking(reader.verdict)) return std::nullopt;
  StatFields asked_values;
  SchedAttr attr;
  const std::int32_t id = item.tid != 0 ? item.tid : item.pid;
  if (!ask_kernel(id, reader.source.slices, asked_values, attr, reader.asked)) return std::nullopt;
  if (reader.source.keep_ids)
    reader.asked.ioprio = static_cast<std::int32_t>(syscall(SYS_ioprio_get, ioprio_who_process, id));
  const bool unusual = unusual_values(asked_values.nice, asked_values.policy, asked_values.rt_priority);
  judge_entry(reader.verdict, reader.window, unusual);
  const bool slice_counted = reader.source.slices && !kernel_task(reader, item, false);
  if (!unusual) {
    if (slice_counted) count_attr_slice(tally.slices, attr);
    ++count;
    return Outcome::read;
  }
  counted = true;
  if (slice_counted) told = attr;
  return std::nullopt;
}

// Keeps the parsed stat line of item: counted, and an entry when unusual.
void keep_stat_line(TaskReader& reader, const StatItem& item, const StatFields& fields, bool counted,
                    std::uint32_t& count, Tally& tally) {
  ++count;
  if (item.tid == 0 && fields.kernel) ++tally.kernel_scanned;
  if (item.tid == 0) count_state(tally.states, fields);
  const bool unusual = unusual_values(fields.nice, fields.policy, fields.rt_priority);
  if (reader.source.by_calls && !counted)
    judge_entry(reader.verdict, reader.window, unusual);  // read without asking: still judged
  // Not asked before the stat line was read: asked now, for the slice alone.
  if (reader.source.slices && !counted)
    census_task(tally.slices, item.tid != 0 ? item.tid : item.pid,
                kernel_task(reader, item, item.tid == 0 && fields.kernel));
  if (!unusual) return;
  Entry& entry = tally.entries.emplace_back();
  entry.of_thread = item.tid != 0;
  if (item.tid == 0) {
    fill_info(entry.info, item.pid, fields);
  } else {
    fill_info(entry.info, item.tid, fields);
    entry.info.thread_of = item.pid;
  }
}

}  // namespace

void judge_entry(CallsVerdict& verdict, VerdictWindow& window, bool unusual) {
  ++window.entries;
  if (unusual) ++window.unusual;
  if (window.entries < judging_window) return;
  const bool asking = window.unusual * 2 <= window.entries;
  window.entries = window.unusual = 0;
  if (verdict.asking.load(std::memory_order_relaxed) != asking)
    verdict.asking.store(asking, std::memory_order_relaxed);
}

Outcome outcome_of(int error) {
  switch (error) {
    case 0:  // an empty file
    case ENOENT:
    case ESRCH:
    case EACCES:  // another user's entry where /proc is mounted with hidepid, or a security module's refusal
    case EPERM:
      return Outcome::skipped;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return Outcome::later;
    default:
      return Outcome::failed;
  }
}

void add_failure(Tally& tally, int error, bool of_thread) {
  Entry& entry = tally.entries.emplace_back();
  entry.error = error;
  entry.of_thread = of_thread;
}

namespace {

Outcome read_and_count(TaskReader& reader, const StatItem& item, Tally& tally, bool may_wait) {
  std::uint32_t& count = item.tid != 0 ? tally.threads_scanned : tally.scanned;
  bool counted = false;
  SchedAttr asked;  // a slice of 0 counts nothing: set only where the calls told one to count
  if (const std::optional<Outcome> done = ask_first(reader, item, tally, count, counted, asked)) return *done;
  // Counted by the calls: the task, and the slice they told.
  const auto keep_counted = [&] {
    ++count;
    count_attr_slice(tally.slices, asked);
  };
  char path[512];
  stat_path(item.pid, item.tid, path);
  int error = 0;
  std::size_t size = read_stat(reader.source.root_fd, path, reader.content, error);
  if (size == 0) {
    const Outcome outcome = outcome_of(error);
    if (outcome == Outcome::later && may_wait) return outcome;  // counted when read after the join
    // Gone since the calls answered: still counted. Refused: the stat path would not count it.
    const bool kept = counted && error != EACCES && error != EPERM;
    if (kept) keep_counted();
    if (outcome == Outcome::skipped) return kept ? Outcome::read : outcome;
    add_failure(tally, error, item.tid != 0);
    return Outcome::failed;
  }
  StatFields fields;
  if (!parse_stat_fields(std::string_view(reader.content, size), fields)) {
    if (counted) keep_counted();
    return counted ? Outcome::read : Outcome::skipped;
  }
  keep_stat_line(reader, item, fields, counted, count, tally);
  if (counted) count_attr_slice(tally.slices, asked);
  return Outcome::read;
}

}  // namespace

Outcome read_item(TaskReader& reader, const StatItem& item, Tally& tally, bool may_wait) {
  reader.asked = item.tid != 0 ? TaskId{item.tid, item.pid} : TaskId{item.pid, 0};
  const Outcome outcome = read_and_count(reader, item, tally, may_wait);
  if (outcome == Outcome::read && reader.source.keep_ids) tally.ids.push_back(reader.asked);
  return outcome;
}

void read_threads_in_place(TaskReader& reader, std::int32_t pid, Tally& tally,
                           const std::vector<std::int32_t>& skip) {
  if (reader.source.task_links && single_threaded(reader.source.root_fd, pid)) return;
  int error = 0;
  Walk tasks(open_task_dir(reader.source.root_fd, pid, error));
  if (tasks.fd < 0) {
    if (outcome_of(error) != Outcome::skipped) add_failure(tally, error, false);
    return;
  }
  StatItem thread;
  while (next_thread(tasks, pid, thread))
    if (std::find(skip.begin(), skip.end(), thread.tid) == skip.end())
      read_item(reader, thread, tally, false);
}

}  // namespace proc_scan

std::optional<ProcInfo> read_task(const char* proc_root, std::int32_t pid, std::int32_t thread_of) {
  char relative[64];
  if (thread_of != 0)
    proc_scan::stat_path(thread_of, pid, relative);
  else
    proc_scan::stat_path(pid, 0, relative);
  const std::string path = std::string(proc_root) + "/" + relative;
  char content[proc_scan::max_stat_bytes + 1];
  int error = 0;
  const std::size_t size = proc_scan::read_stat(AT_FDCWD, path.c_str(), content, error);
  if (size == 0) return std::nullopt;
  std::optional<ProcInfo> info = parse_stat(pid, std::string_view(content, size));
  if (info) info->thread_of = thread_of;
  return info;
}
