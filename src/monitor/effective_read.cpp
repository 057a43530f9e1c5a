// The reading side of the effective shares: one pass over every task, with the
// per-task calls spread over several threads.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <unordered_map>

#include "monitor/effective.h"
#include "monitor/proc_dir.h"
#include "monitor/steps.h"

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

// Every task the scan counted, in its order.
std::vector<PassTask> pass_tasks(const std::vector<TaskId>& ids) {
  std::vector<PassTask> tasks(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    tasks[i].pid = ids[i].pid;
    tasks[i].thread_of = ids[i].thread_of;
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

// The slices of the pass's non-kernel fair tasks.
SliceCensus pass_slices(const std::vector<PassTask>& tasks) {
  SliceCensus census;
  for (const PassTask& t : tasks)
    if (!t.gone && !t.share.kernel && is_fair_policy(t.share.policy) && t.share.slice_ns)
      count_slice(census, *t.share.slice_ns);
  return census;
}

// Whether the task's autogroup is to be known: only fair tasks compete through one.
bool wants_autogroup(const PassTask& t) {
  return !t.gone && !t.share.kernel && is_fair_policy(t.share.policy);
}

std::optional<Autogroup> read_autogroup(const char* proc_root, const PassTask& t) {
  const std::string path =
      std::string(proc_root) + "/" + std::to_string(t.thread_of != 0 ? t.thread_of : t.pid) + "/autogroup";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[128];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  close(fd);
  if (got < 0) return std::nullopt;
  return parse_autogroup(std::string_view(buffer, static_cast<std::size_t>(got)));
}

// The tasks whose autogroup file is read: one per session (every task of a session shares
// its autogroup), and each task whose session is not known. first_of maps a session to its reader.
std::vector<std::size_t> autogroup_readers(const std::vector<PassTask>& tasks,
                                           std::unordered_map<pid_t, std::size_t>& first_of) {
  std::vector<std::size_t> readers;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!wants_autogroup(tasks[i])) continue;
    if (tasks[i].session == 0 || first_of.emplace(tasks[i].session, i).second) readers.push_back(i);
  }
  return readers;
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
  explicit PassContext(const EffectiveSource& given) : source(given) {}
  const EffectiveSource& source;
  CpuTree tree;
  ShareRules rules;
  std::vector<Reasons> chains;  // per cgroup of the tree: cgroup_reasons, for the affected ones
  bool all_in_root = false;     // no controller, or no cgroup but the root has it
  PassKernel kernel;
  std::unordered_map<pid_t, std::size_t> session_reader;  // session -> the task whose file tells it
  std::vector<std::size_t> autogroup_readers;             // tasks whose autogroup file is read
  std::vector<int> listed;                                // cgroups whose member lists are read
  std::vector<std::vector<std::int32_t>> members;         // per listed cgroup, its members
  bool complete = false;                                  // every cgroup's list but the root's is read
  SliceCensus slices;                                     // the calls' slices of fair tasks
};

// Whether it matters that the task runs in the root cgroup: autogroups would then change its share.
bool asks_root(const ShareRules& rules, const TaskShare& s) {
  return rules.autogroups && is_fair_policy(s.policy) && s.autogroup &&
         (s.nice != 0 || s.autogroup->nice != 0);
}

std::int32_t member_id(const CpuTree& tree, const PassTask& t) {
  return tree.members_are_threads || t.thread_of == 0 ? t.pid : t.thread_of;
}

// Where no cgroup but the root has the controller, every task runs in the root group.
void settle_roots(PassContext& pass) {
  const CpuTree& tree = pass.tree;
  pass.all_in_root =
      !tree.mount || (!tree.cgroups.empty() &&
                      std::none_of(tree.cgroups.begin(), tree.cgroups.end(),
                                   [](const CpuCgroup& node) { return node.applies && node.has_cpu; }));
}

// The task's cgroup, and whether it runs in the root one where that decides something.
void place_task(const PassContext& pass, PassTask& t) {
  const CpuTree& tree = pass.tree;
  const auto found = tree.member_of.find(member_id(tree, t));
  if (found != tree.member_of.end()) {
    t.share.cgroup = found->second;
    t.share.root_cgroup = in_root_group(tree, found->second);
    return;
  }
  if (!asks_root(pass.rules, t.share)) return;
  if (pass.all_in_root) {
    t.share.root_cgroup = true;  // one group for all: no controller, or none below the root
  } else if (pass.complete) {
    t.share.root_cgroup = in_root_group(tree, 0);  // in no other cgroup
  } else {
    const std::optional<int> cgroup = task_cpu_cgroup(tree, pass.source.proc_root, t.pid, t.thread_of);
    t.share.root_cgroup = cgroup && in_root_group(tree, *cgroup);
  }
}

// The reasons of one task; one listed for them alone is read from its stat file.
void decide_task(const PassContext& pass, PassTask& t) {
  if (t.gone) return;
  place_task(pass, t);
  static const Reasons no_chain;
  const Reasons& chain =
      t.share.cgroup ? pass.chains.at(static_cast<std::size_t>(*t.share.cgroup)) : no_chain;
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

// What is known once the calls have answered: the usual slice and who reads which autogroup.
void after_asking(PassContext& pass, const std::vector<PassTask>& tasks) {
  if (pass.source.ask_kernel) {
    pass.slices = pass_slices(tasks);
    pass.rules.usual_slice = usual_slice(pass.slices);
  }
  if (pass.rules.autogroups) pass.autogroup_readers = autogroup_readers(tasks, pass.session_reader);
  for (std::size_t i = 0; i < pass.tree.cgroups.size(); ++i)
    if (pass.tree.cgroups[i].affected) pass.listed.push_back(static_cast<int>(i));
  pass.members.assign(pass.listed.size(), {});
}

// The lists read so far into the tree's member_of.
void take_members(PassContext& pass) {
  CpuTree& tree = pass.tree;
  tree.members_are_threads = pass.source.threads;
  for (std::size_t k = 0; k < pass.listed.size(); ++k)
    for (const std::int32_t id : pass.members[k]) tree.member_of[id] = pass.listed[k];
  pass.listed.clear();
  pass.members.clear();
}

// Whether to read every other cgroup's list too: where a task in none of them is in the
// root, and more tasks ask that than there are lists (a task's own cgroup file costs about
// as much as a list of a hundred members, and the kernel reads those files one at a time).
void plan_lists(PassContext& pass, const std::vector<PassTask>& tasks) {
  const CpuTree& tree = pass.tree;
  if (pass.all_in_root || !sees_whole_hierarchy(pass.source.proc_root, *tree.mount)) return;
  std::size_t asking = 0;
  for (const PassTask& t : tasks)
    if (!t.gone && asks_root(pass.rules, t.share) && !tree.member_of.contains(member_id(tree, t))) ++asking;
  if (asking + 1 <= tree.cgroups.size()) return;
  for (std::size_t i = 1; i < tree.cgroups.size(); ++i)
    if (!tree.cgroups[i].affected) pass.listed.push_back(static_cast<int>(i));
  pass.members.assign(pass.listed.size(), {});
  pass.complete = true;
}

// The autogroups of every task, the affected cgroups' members and reasons, and where the
// tasks' cgroups are to be found.
void after_reading(PassContext& pass, std::vector<PassTask>& tasks) {
  if (pass.rules.autogroups)
    for (PassTask& t : tasks)
      if (t.session != 0 && wants_autogroup(t))
        t.share.autogroup = tasks[pass.session_reader.at(t.session)].share.autogroup;
  const std::vector<int> affected = pass.listed;
  take_members(pass);
  CpuTree& tree = pass.tree;
  pass.chains.resize(tree.cgroups.size());
  for (const int cgroup : affected)
    pass.chains[static_cast<std::size_t>(cgroup)] = cgroup_reasons(tree, cgroup);
  settle_roots(pass);
  if (tree.mount) plan_lists(pass, tasks);
}

// A step reading the member lists of pass.listed (and, first, the files of extra items).
WorkStep list_step(PassContext& pass, std::function<std::size_t()> extra,
                   std::function<void(std::size_t)> read_extra, std::function<void()> after) {
  return {[&pass, extra] { return pass.listed.size() + extra(); },
          [&pass, extra, read_extra](std::size_t i) {
            if (i < pass.listed.size())
              pass.members[i] = read_members(pass.tree, pass.listed[i], pass.source.threads);
            else
              read_extra(i - pass.listed.size());
          },
          std::move(after), 1};
}

// The pass in four steps over one set of threads: the calls for every task (and the tree's
// walk, as one item beside them); the autogroup files and the affected cgroups' member lists;
// where it pays, every other cgroup's list; each task's reasons (and the stat file of one
// listed for them alone).
void run_pass(PassContext& pass, std::vector<PassTask>& tasks) {
  const EffectiveSource& source = pass.source;
  if (source.ask_kernel) {
    DetailsKernel probe;
    probe_details_kernel(probe);
    pass.kernel.has_uclamp = probe.has_uclamp;
  }
  WorkStep ask{[&] { return tasks.size() + 1; },
               [&](std::size_t i) {
                 if (i == 0)
                   pass.tree = read_cpu_tree(source.mount ? *source.mount : find_cpu_mount(source.proc_root));
                 else if (source.ask_kernel)
                   ask_task(pass.kernel, tasks[i - 1]);
               },
               [&] { after_asking(pass, tasks); }};
  WorkStep read = list_step(
      pass, [&] { return pass.autogroup_readers.size(); },
      [&](std::size_t k) {
        PassTask& t = tasks[pass.autogroup_readers[k]];
        t.share.autogroup = read_autogroup(source.proc_root, t);
      },
      [&] { after_reading(pass, tasks); });
  WorkStep lists = list_step(
      pass, [] { return std::size_t{0}; }, [](std::size_t) {}, [&] { take_members(pass); });
  WorkStep decide{[&] { return tasks.size(); }, [&](std::size_t i) { decide_task(pass, tasks[i]); }, {}};
  const int most = source.most_threads > 0 ? source.most_threads : reader_threads_for_this_process();
  const std::size_t threads =
      std::min<std::size_t>(static_cast<std::size_t>(most), 1 + tasks.size() / tasks_per_reader);
  run_steps({ask, read, lists, decide}, threads);
}

}  // namespace

EffectiveScan scan_effective(const EffectiveSource& source, const ScanResult& scan) {
  PassContext pass(source);
  pass.rules.autogroups = autogroups_enabled(source.proc_root);
  std::vector<PassTask> tasks = pass_tasks(scan.task_ids);
  seed_tasks(tasks, scan.unusual, kernel_thread_ids(source.proc_root));
  run_pass(pass, tasks);
  EffectiveScan found = gather(tasks, scan.unusual.size(), pass.tree);
  found.slices = std::move(pass.slices);
  return found;
}

LimitedCgroups add_effective(ScanResult& scan, const char* proc_root, bool threads, int most_threads) {
  bool own = false;
  if (const int root = open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC); root >= 0) {
    own = proc_scan::is_own_proc(root);
    close(root);
  }
  EffectiveScan found = scan_effective(EffectiveSource{proc_root, own, threads, nullptr, most_threads}, scan);
  auto share_of = [](Reasons& reasons) {
    return std::make_shared<const EffectiveShare>(EffectiveShare{std::move(reasons)});
  };
  std::vector<ProcInfo> listed;
  listed.reserve(scan.unusual.size() + found.extra.size());
  std::size_t extra = 0;
  for (std::size_t i = 0; i <= scan.unusual.size(); ++i) {
    for (; extra < found.extra.size() && found.extra_at[extra] == i; ++extra) {
      listed.push_back(std::move(found.extra[extra]));
      listed.back().effective = share_of(found.of_extra[extra]);
      listed.back().for_share = true;
    }
    if (i == scan.unusual.size()) break;
    listed.push_back(std::move(scan.unusual[i]));
    listed.back().effective = share_of(found.of_unusual[i]);
  }
  scan.unusual = std::move(listed);
  scan.slices = std::move(found.slices);
  return found.limited;
}
