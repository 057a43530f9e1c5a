// The reading side of the effective shares: one pass over every task, with the
// per-task calls spread over several threads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "monitor/effective.h"

namespace {

constexpr std::size_t not_unusual = static_cast<std::size_t>(-1);
constexpr std::size_t tasks_per_reader = 512;  // one more thread per this many tasks
constexpr int ioprio_who_process = 1;

// One task of the pass and what was read of it.
struct PassTask {
  std::int32_t pid = 0;
  std::int32_t thread_of = 0;
  std::size_t unusual = not_unusual;  // its entry in the unusual list
  pid_t session = 0;                  // 0: not known (not asked, or its leader in another namespace)
  bool gone = false;                  // or a zombie: it has no share left
  TaskShare share;
  Reasons reasons;
  std::optional<ProcInfo> info;  // read for a task listed for its reasons alone
};

// What the kernel refused for every task of the pass.
struct PassKernel {
  bool has_uclamp = false;
  std::atomic<bool> no_sched_attr{false};
  std::atomic<bool> no_ioprio{false};
};

bool kernel_lacks(int error) { return error == ENOSYS || error == EOPNOTSUPP || error == EINVAL; }

// A zombie, or a task being torn down: the kernel has already moved it out of its cgroup.
bool exited(const ProcInfo& info) { return info.state == 'Z' || info.state == 'X'; }

std::uint64_t task_key(std::int32_t pid, std::int32_t thread_of) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(pid)) << 32 |
         static_cast<std::uint32_t>(thread_of);
}

// Calls fn(i) for every i below count, over several threads when count is large.
template <typename Fn>
void for_each_index(std::size_t count, const Fn& fn) {
  constexpr std::size_t claim = 64;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t at = next.fetch_add(claim); at < count; at = next.fetch_add(claim))
      for (std::size_t i = at; i < std::min(at + claim, count); ++i) fn(i);
  };
  const std::size_t wanted = std::min<std::size_t>(
      static_cast<std::size_t>(reader_threads_for_this_process()), 1 + count / tasks_per_reader);
  std::vector<std::thread> readers;
  for (std::size_t i = 1; i < wanted; ++i) {
    try {
      readers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the caller does what the missing threads would have
    }
  }
  work();
  for (std::thread& reader : readers) reader.join();
}

bool is_digits(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

// The ids of the digit-named entries of dir, in directory order.
std::vector<std::int32_t> id_entries(const std::string& dir) {
  std::vector<std::int32_t> ids;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return ids;
  while (const dirent* entry = readdir(d))
    if (is_digits(entry->d_name)) ids.push_back(static_cast<std::int32_t>(std::atol(entry->d_name)));
  closedir(d);
  return ids;
}

// Every process under proc_root in directory order, each followed by its other threads when asked.
std::vector<PassTask> list_tasks(const char* proc_root, bool threads) {
  std::vector<PassTask> tasks;
  for (const std::int32_t pid : id_entries(proc_root)) {
    PassTask& process = tasks.emplace_back();
    process.pid = pid;
    if (!threads) continue;
    for (const std::int32_t tid : id_entries(std::string(proc_root) + "/" + std::to_string(pid) + "/task")) {
      if (tid == pid) continue;
      PassTask& thread = tasks.emplace_back();
      thread.pid = tid;
      thread.thread_of = pid;
    }
  }
  return tasks;
}

// What the unusual list and the kernel-thread ids say of each task before anything is read.
void seed_tasks(std::vector<PassTask>& tasks, const std::vector<ProcInfo>& unusual,
                const std::vector<std::int32_t>& kernel_ids) {
  std::unordered_map<std::uint64_t, std::size_t> index;
  index.reserve(unusual.size());
  for (std::size_t i = 0; i < unusual.size(); ++i)
    index.emplace(task_key(unusual[i].pid, unusual[i].thread_of), i);
  for (PassTask& t : tasks) {
    const auto found = index.find(task_key(t.pid, t.thread_of));
    if (found != index.end()) {
      const ProcInfo& info = unusual[found->second];
      t.unusual = found->second;
      t.share.policy = info.policy;
      t.share.nice = info.nice;
      t.share.kernel = info.kernel;
      t.gone = exited(info);
    } else {
      t.share.kernel = t.thread_of == 0 && std::binary_search(kernel_ids.begin(), kernel_ids.end(), t.pid);
    }
  }
}

// The scheduling calls for one task: its session, slice, clamps and I/O class.
void ask_task(PassKernel& kernel, PassTask& t) {
  errno = 0;
  const pid_t session = getsid(t.pid);
  if (session < 0 && errno == ESRCH) {
    t.gone = true;
    return;
  }
  t.session = session > 0 ? session : 0;
  if (!kernel.no_sched_attr.load(std::memory_order_relaxed)) {
    int error = 0;
    const std::optional<SchedAttr> attr = ask_sched_attr(t.pid, error);
    if (attr) {
      if (t.unusual == not_unusual) t.share.policy = attr->policy;
      if (is_fair_policy(attr->policy) && attr->runtime_ns != 0) t.share.slice_ns = attr->runtime_ns;
      if (kernel.has_uclamp) t.share.uclamp = attr->uclamp;
    } else if (kernel_lacks(error)) {
      kernel.no_sched_attr.store(true, std::memory_order_relaxed);
    }
  }
  if (kernel.no_ioprio.load(std::memory_order_relaxed)) return;
  const long value = syscall(SYS_ioprio_get, ioprio_who_process, t.pid);
  if (value >= 0)
    t.share.io = parse_ioprio(static_cast<int>(value));
  else if (kernel_lacks(errno))
    kernel.no_ioprio.store(true, std::memory_order_relaxed);
}

// The slice most non-kernel fair tasks of the pass have.
std::optional<std::uint64_t> pass_usual_slice(const std::vector<PassTask>& tasks) {
  SliceCensus census;
  for (const PassTask& t : tasks)
    if (!t.gone && !t.share.kernel && is_fair_policy(t.share.policy) && t.share.slice_ns)
      count_slice(census, *t.share.slice_ns);
  return usual_slice(census);
}

// Each fair task's autogroup: read once per session (every task of a session shares it),
// and per task where the session is not known.
void read_autogroups(const char* proc_root, std::vector<PassTask>& tasks) {
  std::unordered_map<pid_t, std::optional<Autogroup>> by_session;
  std::string content;
  for (PassTask& t : tasks) {
    if (t.gone || t.share.kernel || !is_fair_policy(t.share.policy)) continue;  // kernel threads have none
    if (t.session > 0) {
      const auto found = by_session.find(t.session);
      if (found != by_session.end()) {
        t.share.autogroup = found->second;
        continue;
      }
    }
    const std::string path =
        std::string(proc_root) + "/" + std::to_string(t.thread_of != 0 ? t.thread_of : t.pid) + "/autogroup";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[128];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    close(fd);
    if (got < 0) continue;
    t.share.autogroup = parse_autogroup(std::string_view(buffer, static_cast<std::size_t>(got)));
    if (t.session > 0) by_session.emplace(t.session, t.share.autogroup);
  }
}

bool autogroups_enabled(const char* proc_root) {
  const std::string path = std::string(proc_root) + "/sys/kernel/sched_autogroup_enabled";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char c = 0;
  const bool on = read(fd, &c, 1) == 1 && c == '1';
  close(fd);
  return on;
}

// Everything the pass knows before reading per task, and what it reads once.
struct PassContext {
  const EffectiveSource& source;
  CpuTree tree;
  ShareRules rules;
  std::vector<Reasons> chains;  // per cgroup of the tree: cgroup_reasons, for the affected ones
};

// The task's cgroup, and whether it runs in the root one, where that decides something.
void place_task(const PassContext& pass, PassTask& t) {
  const CpuTree& tree = pass.tree;
  const std::int32_t member = tree.members_are_threads || t.thread_of == 0 ? t.pid : t.thread_of;
  const auto found = tree.member_of.find(member);
  if (found != tree.member_of.end()) {
    t.share.cgroup = found->second;  // an affected cgroup is never the root
    return;
  }
  const TaskShare& s = t.share;
  const bool asks_root = pass.rules.autogroups && is_fair_policy(s.policy) && s.autogroup &&
                         (s.nice != 0 || s.autogroup->nice != 0);
  if (!asks_root) return;
  if (!tree.mount) {
    t.share.root_cgroup = true;  // no cpu controller: one group for all
    return;
  }
  const std::optional<int> cgroup = task_cpu_cgroup(tree, pass.source.proc_root, t.pid, t.thread_of);
  t.share.root_cgroup = cgroup && !tree.cgroups[*cgroup].applies;
}

// The reasons of one task; one listed for them alone is read from its stat file.
void decide_task(const PassContext& pass, PassTask& t) {
  if (t.gone) return;
  place_task(pass, t);
  static const Reasons no_chain;
  const Reasons& chain = t.share.cgroup ? pass.chains[static_cast<std::size_t>(*t.share.cgroup)] : no_chain;
  t.reasons = share_reasons(t.share, pass.rules, chain);
  if (t.reasons.empty() || t.unusual != not_unusual) return;
  t.info = read_task(pass.source.proc_root, t.pid, t.thread_of);
  if (!t.info || exited(*t.info)) {
    t.info.reset();
    return;
  }
  // The line shows the values read now; the reasons follow them.
  t.share.policy = t.info->policy;
  t.share.nice = t.info->nice;
  t.share.kernel = t.info->kernel;
  t.reasons = share_reasons(t.share, pass.rules, chain);
  if (t.reasons.empty()) t.info.reset();
}

// The pass's tasks gathered into what the report needs, in walk order.
EffectiveScan gather(std::vector<PassTask>& tasks, std::size_t unusual_count, const CpuTree& tree) {
  EffectiveScan scan;
  scan.of_unusual.resize(unusual_count);
  scan.limited = count_limited(tree);
  std::size_t next_unusual = 0;  // the entry after the last unusual one the walk passed
  for (PassTask& t : tasks) {
    if (t.unusual != not_unusual) {
      scan.of_unusual[t.unusual] = std::move(t.reasons);
      next_unusual = std::max(next_unusual, t.unusual + 1);
    } else if (t.info) {
      scan.extra.push_back(std::move(*t.info));
      scan.of_extra.push_back(std::move(t.reasons));
      scan.extra_at.push_back(next_unusual);
    }
  }
  return scan;
}

}  // namespace

EffectiveScan scan_effective(const EffectiveSource& source, const std::vector<ProcInfo>& unusual) {
  PassContext pass{source, {}, {}, {}};
  pass.rules.autogroups = autogroups_enabled(source.proc_root);
  pass.tree = read_cpu_tree(source.mount ? *source.mount : find_cpu_mount(source.proc_root), source.threads);
  pass.chains.resize(pass.tree.cgroups.size());
  for (std::size_t i = 0; i < pass.tree.cgroups.size(); ++i)
    if (pass.tree.cgroups[i].affected) pass.chains[i] = cgroup_reasons(pass.tree, static_cast<int>(i));

  std::vector<PassTask> tasks = list_tasks(source.proc_root, source.threads);
  seed_tasks(tasks, unusual, kernel_thread_ids(source.proc_root));
  if (source.ask_kernel) {
    PassKernel kernel;
    DetailsKernel probe;
    probe_details_kernel(probe);
    kernel.has_uclamp = probe.has_uclamp;
    for_each_index(tasks.size(), [&](std::size_t i) { ask_task(kernel, tasks[i]); });
    pass.rules.usual_slice = pass_usual_slice(tasks);
  }
  if (pass.rules.autogroups) read_autogroups(source.proc_root, tasks);
  for_each_index(tasks.size(), [&](std::size_t i) { decide_task(pass, tasks[i]); });
  return gather(tasks, unusual.size(), pass.tree);
}
