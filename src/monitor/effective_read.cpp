// The reading side of the effective shares: one pass over every task, with the
// per-task calls spread over several threads.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <memory>
#include <unordered_map>

#include "monitor/effective.h"
#include "monitor/proc_dir.h"
#include "monitor/small_files.h"
#include "monitor/steps.h"

namespace {

constexpr std::size_t not_unusual = static_cast<std::size_t>(-1);
constexpr std::size_t tasks_per_reader = 512;  // one more thread per this many tasks
constexpr std::size_t sampled_tasks = 16;      // tasks whose own cgroup file tells which lists cost less
constexpr std::size_t few_candidates = 512;    // fewer tasks that could ask: their sessions are asked first
constexpr std::size_t long_list = 64;          // members of a list that cost more than its opening
constexpr int ioprio_who_process = 1;

// One task of the pass and what was read of it.
struct PassTask {
  std::int32_t pid = 0;
  std::int32_t thread_of = 0;
  std::size_t unusual = not_unusual;  // its entry in the unusual list
  pid_t session = 0;                  // 0: not known (not asked, or its leader in another namespace)
  bool gone = false;                  // or a zombie: it has no share left
  bool placed = false;                // share.cgroup and share.root_cgroup are known
  const TaskId* scanned = nullptr;    // what the scan's sched_getattr told, where it asked
  TaskShare share;
  Reasons reasons;
  std::unique_ptr<ProcInfo> info;  // read for a task listed for its reasons alone (few are)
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
    tasks[i].scanned = &ids[i];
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

// What sched_getattr told of the task: its policy, slice and clamps.
void take_sched_attr(const PassKernel& kernel, const SchedAttr& attr, PassTask& t) {
  if (t.unusual == not_unusual) t.share.policy = attr.policy;
  if (is_fair_policy(attr.policy) && attr.runtime_ns != 0) t.share.slice_ns = attr.runtime_ns;
  if (kernel.has_uclamp) t.share.uclamp = attr.uclamp;
}

// The scheduling calls every task needs: its slice, clamps and I/O class (sched_getattr
// only where the scan did not ask it).
void ask_task(PassKernel& kernel, PassTask& t) {
  if (t.scanned->asked) {
    SchedAttr attr;
    attr.policy = t.scanned->policy;
    attr.runtime_ns = t.scanned->slice_ns;
    if (t.scanned->clamps_told) attr.uclamp = UtilClamp{t.scanned->util_min, t.scanned->util_max};
    take_sched_attr(kernel, attr, t);
  } else if (!kernel.no_sched_attr.load(std::memory_order_relaxed)) {
    int error = 0;
    const std::optional<SchedAttr> attr = ask_sched_attr(t.pid, error);
    if (attr) {
      take_sched_attr(kernel, *attr, t);
    } else if (error == ESRCH) {
      t.gone = true;
      return;
    } else if (kernel_lacks(error)) {
      kernel.no_sched_attr.store(true, std::memory_order_relaxed);
    }
  }
  if (t.scanned->ioprio >= 0) {
    t.share.io = parse_ioprio(t.scanned->ioprio);
    return;
  }
  if (kernel.no_ioprio.load(std::memory_order_relaxed)) return;
  const long value = syscall(SYS_ioprio_get, ioprio_who_process, t.pid);
  if (value >= 0)
    t.share.io = parse_ioprio(static_cast<int>(value));
  else if (errno == ESRCH)
    t.gone = true;
  else if (kernel_lacks(errno))
    kernel.no_ioprio.store(true, std::memory_order_relaxed);
}

// The task's session, which tells whose autogroup file is its own too.
void ask_session(PassTask& t) {
  errno = 0;
  const pid_t session = getsid(t.pid);
  if (session < 0 && errno == ESRCH) t.gone = true;
  t.session = session > 0 ? session : 0;
}

// The slices of the pass's non-kernel fair tasks.
SliceCensus pass_slices(const std::vector<PassTask>& tasks) {
  SliceCensus census;
  for (const PassTask& t : tasks)
    if (!t.gone && !t.share.kernel && is_fair_policy(t.share.policy) && t.share.slice_ns)
      count_slice(census, *t.share.slice_ns);
  return census;
}

// Whether the task's autogroup can matter: only fair tasks compete through one.
bool wants_autogroup(const PassTask& t) {
  return !t.gone && !t.share.kernel && is_fair_policy(t.share.policy);
}

std::optional<Autogroup> read_autogroup(const char* proc_root, const PassTask& t) {
  const std::string path =
      std::string(proc_root) + "/" + std::to_string(t.thread_of != 0 ? t.thread_of : t.pid) + "/autogroup";
  std::string text;
  return read_file_at(AT_FDCWD, path.c_str(), text) == 0 ? parse_autogroup(text) : std::nullopt;
}

// Every task of the machine, seen from this namespace or not, as /proc/loadavg counts them
// (the number after its slash); 0 when it cannot be read.
std::size_t machine_tasks(const char* proc_root) {
  std::string text;
  if (read_file_at(AT_FDCWD, (std::string(proc_root) + "/loadavg").c_str(), text) != 0) return 0;
  const std::size_t slash = text.find('/');
  std::size_t count = 0;
  if (slash != std::string::npos) std::from_chars(text.data() + slash + 1, text.data() + text.size(), count);
  return count;
}

bool autogroups_enabled(const char* proc_root) {
  std::string text;
  return read_file_at(AT_FDCWD, (std::string(proc_root) + "/sys/kernel/sched_autogroup_enabled").c_str(),
                      text) == 0 &&
         !text.empty() && text.front() == '1';
}

// Everything the pass knows before reading per task, and what it reads once.
struct PassContext {
  explicit PassContext(const EffectiveSource& given) : source(given) {}
  const EffectiveSource& source;
  CpuTree tree;
  std::vector<std::string> tops;  // the root's subdirectories, each walked as one item
  std::vector<CpuTree> subtrees;  // per top
  ShareRules rules;
  std::vector<Reasons> chains;  // per cgroup of the tree: cgroup_reasons, for the affected ones
  bool all_in_root = false;     // no controller, or no cgroup but the root has it
  PassKernel kernel;
  bool sessions_first = false;                           // every session asked with the calls
  bool long_lists = false;                               // the lists being read hold many tasks each
  PlacingPlan plan;                                      // which lists tell who runs in the root group
  std::vector<std::size_t> samples;                      // tasks whose own cgroup file is read for the plan
  std::vector<std::optional<std::string>> sample_paths;  // per sample: its cgroup path
  std::unordered_map<pid_t, std::optional<Autogroup>> session_group;  // session -> its autogroup, once read
  std::vector<std::size_t> autogroup_readers;                         // tasks whose autogroup file is read
  std::vector<int> listed;                                            // cgroups whose member lists are read
  std::vector<std::vector<std::int32_t>> members;                     // per listed cgroup, its members
  SliceCensus slices;                                                 // the calls' slices of fair tasks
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

// The task's cgroup, and whether it runs in the root one, as far as the lists read tell.
void place_task(const PassContext& pass, PassTask& t) {
  const CpuTree& tree = pass.tree;
  const std::int32_t id = member_id(tree, t);
  if (const auto found = tree.member_of.find(id); found != tree.member_of.end())
    t.share.cgroup = found->second;
  // Where no cgroup but the root has the controller there is one group for all.
  const std::optional<bool> root = pass.all_in_root ? true : runs_in_root_group(tree, pass.plan.lists, id);
  t.placed = root.has_value();
  t.share.root_cgroup = root.value_or(false);
}

// The autogroups read, by session: every task of a session has its reader's.
void keep_session_groups(PassContext& pass, const std::vector<PassTask>& tasks) {
  for (const std::size_t i : pass.autogroup_readers)
    if (tasks[i].session != 0) pass.session_group[tasks[i].session] = tasks[i].share.autogroup;
  pass.autogroup_readers.clear();
}

void take_session_group(const PassContext& pass, PassTask& t) {
  if (t.session == 0 || !wants_autogroup(t)) return;
  const auto found = pass.session_group.find(t.session);
  if (found != pass.session_group.end()) t.share.autogroup = found->second;
}

// The reasons of one task; one listed for them alone is read from its stat file.
void decide_task(const PassContext& pass, PassTask& t) {
  if (t.gone) return;
  take_session_group(pass, t);
  if (!t.placed && asks_root(pass.rules, t.share)) {
    const std::optional<int> cgroup = task_cpu_cgroup(pass.tree, pass.source.proc_root, t.pid, t.thread_of);
    t.share.root_cgroup = cgroup && in_root_group(pass.tree, *cgroup);
  }
  static const Reasons no_chain;
  const Reasons& chain =
      t.share.cgroup ? pass.chains.at(static_cast<std::size_t>(*t.share.cgroup)) : no_chain;
  t.reasons = share_reasons(t.share, pass.rules, chain);
  if (t.reasons.empty() || t.unusual != not_unusual) return;
  std::optional<ProcInfo> info = read_task(pass.source.proc_root, t.pid, t.thread_of);
  if (!info || exited(*info)) return;
  t.info = std::make_unique<ProcInfo>(std::move(*info));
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

// Before any thread starts: the tree's root, the tasks whose placement can matter, and those
// sampled for the plan of lists.
void prepare(PassContext& pass, const std::vector<PassTask>& tasks) {
  const EffectiveSource& source = pass.source;
  pass.tree = read_cpu_root(source.mount ? *source.mount : find_cpu_mount(source.proc_root), pass.tops);
  pass.subtrees.assign(pass.tops.size(), CpuTree{});
  if (!pass.rules.autogroups) return;
  for (const PassTask& t : tasks) {
    if (wants_autogroup(t)) ++pass.plan.candidates;
    if (t.share.kernel) ++pass.plan.kernel_tasks;
  }
  pass.sessions_first = pass.plan.candidates < few_candidates;
  pass.plan.lists_tell = !pass.tops.empty() && sees_whole_hierarchy(source.proc_root, *pass.tree.mount);
  if (pass.sessions_first || !pass.plan.lists_tell) return;
  pass.plan.machine_tasks = machine_tasks(source.proc_root);
  pass.plan.scanned_tasks = tasks.size();
  const std::size_t wanted = std::min(sampled_tasks, pass.plan.candidates);
  for (std::size_t i = 0, seen = 0; i < tasks.size() && pass.samples.size() < wanted; ++i) {
    if (!wants_autogroup(tasks[i])) continue;
    if (seen++ == pass.samples.size() * pass.plan.candidates / wanted) pass.samples.push_back(i);
  }
  pass.sample_paths.assign(pass.samples.size(), std::nullopt);
}

// The tasks whose autogroup file is read: one per session (every task of a session shares
// its autogroup), and each task whose session is not known; only where it can matter.
void pick_autogroup_readers(PassContext& pass, const std::vector<PassTask>& tasks) {
  if (!pass.rules.autogroups) return;
  pid_t last = 0;  // a session's tasks mostly come one after another
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const PassTask& t = tasks[i];
    if (!wants_autogroup(t) || (t.placed && !t.share.root_cgroup) || (t.session != 0 && t.session == last))
      continue;
    last = t.session;
    if (t.session == 0 || pass.session_group.emplace(t.session, std::nullopt).second)
      pass.autogroup_readers.push_back(i);
  }
}

// The kernel steps through a member list holding one lock for every cgroup: for long lists
// two threads keep it busy (one steps while the other's list is printed and parsed), more
// only wait on it; short ones cost their opening most, and every thread reads some.
std::size_t list_readers(const PassContext& pass) {
  return pass.long_lists ? std::min<std::size_t>(2, pass.listed.size()) : pass.listed.size();
}

// Whether the lists to be read hold some hundred tasks each, as the sampled tasks tell (the
// machine's tasks this view does not see counted in the root group's list); without
// samples, as many as the tasks seen.
bool lists_are_long(const PassContext& pass, std::size_t seen) {
  if (pass.listed.empty()) return false;
  const CpuTree& tree = pass.tree;
  std::vector<bool> read(tree.cgroups.size(), false);
  for (const int cgroup : pass.listed) read[static_cast<std::size_t>(cgroup)] = true;
  std::size_t known = 0, hits = 0;
  for (const std::optional<int>& cgroup : pass.plan.sampled) {
    if (!cgroup) continue;
    ++known;
    if (read[static_cast<std::size_t>(*cgroup)]) ++hits;
  }
  std::size_t members = seen;
  if (known > 0) members = pass.plan.candidates * hits / known;
  if (known > 0 && pass.plan.lists == ListedSide::root_group)
    members += pass.plan.machine_tasks > seen ? pass.plan.machine_tasks - seen : 0;
  return members >= long_list * pass.listed.size();
}

// Once the calls have answered and the tree is whole: the usual slice, the affected
// cgroups' reasons, and the member lists read next (with the sessions known first: the
// autogroup files read beside them).
void after_asking(PassContext& pass, const std::vector<PassTask>& tasks) {
  CpuTree& tree = pass.tree;
  for (CpuTree& subtree : pass.subtrees) graft_cpu_subtree(tree, std::move(subtree));
  pass.subtrees.clear();
  settle_roots(pass);
  if (pass.source.ask_kernel) {
    pass.slices = pass_slices(tasks);
    pass.rules.usual_slice = usual_slice(pass.slices);
  }
  pass.chains.resize(tree.cgroups.size());
  for (std::size_t i = 0; i < tree.cgroups.size(); ++i) {
    if (!tree.cgroups[i].affected) continue;
    pass.listed.push_back(static_cast<int>(i));
    pass.chains[i] = cgroup_reasons(tree, static_cast<int>(i));
  }
  if (pass.all_in_root || pass.plan.candidates == 0) pass.plan.lists_tell = false;
  if (pass.sessions_first) {
    pick_autogroup_readers(pass, tasks);
  } else if (pass.plan.lists_tell) {
    for (const std::optional<std::string>& path : pass.sample_paths)
      if (path) pass.plan.sampled.push_back(cpu_cgroup_of(tree, *path));
    const std::vector<int> side = plan_lists(tree, pass.plan);
    pass.listed.insert(pass.listed.end(), side.begin(), side.end());
    pass.long_lists = lists_are_long(pass, tasks.size());
  }
  pass.members.assign(pass.listed.size(), {});
}

// The lists read into the tree's member_of.
void take_members(PassContext& pass) {
  CpuTree& tree = pass.tree;
  tree.members_are_threads = pass.source.threads;
  for (std::size_t k = 0; k < pass.listed.size(); ++k)
    for (const std::int32_t id : pass.members[k]) tree.member_of[id] = pass.listed[k];
  pass.listed.clear();
  pass.members.clear();
}

// With the sessions known first: whether the tasks that ask whether they run in the root
// cgroup read their own cgroup files, or more of them ask than there are cgroups (a task's
// own file costs about as much as a short list, and the kernel reads both one at a time)
// and the lists of one side are read too.
void after_reading(PassContext& pass, std::vector<PassTask>& tasks) {
  take_members(pass);
  if (!pass.sessions_first) return;
  keep_session_groups(pass, tasks);
  const CpuTree& tree = pass.tree;
  std::size_t asking = 0;
  for (PassTask& t : tasks) {
    take_session_group(pass, t);
    if (!t.gone && asks_root(pass.rules, t.share) && !tree.member_of.contains(member_id(tree, t))) ++asking;
  }
  if (!pass.plan.lists_tell) return;
  if (asking + 1 <= tree.cgroups.size()) return;
  pass.listed = plan_lists(tree, pass.plan);
  pass.members.assign(pass.listed.size(), {});
}

// A step reading the member lists of pass.listed (list_readers items, each every so many
// lists), then the autogroup files of its readers.
WorkStep read_step(PassContext& pass, std::vector<PassTask>& tasks, std::function<void()> after) {
  return {[&pass] { return list_readers(pass) + pass.autogroup_readers.size(); },
          [&pass, &tasks](std::size_t i) {
            const std::size_t readers = list_readers(pass);
            if (i >= readers) {
              PassTask& t = tasks[pass.autogroup_readers[i - readers]];
              t.share.autogroup = read_autogroup(pass.source.proc_root, t);
              return;
            }
            for (std::size_t k = i; k < pass.listed.size(); k += readers)
              pass.members[k] = read_members(pass.tree, pass.listed[k], pass.source.threads);
          },
          std::move(after), 1};
}

// The first step: the root's subtrees and the sampled tasks' cgroup files, one at a time,
// then the calls for every task (with the sessions known first, its session too).
WorkStep ask_step(PassContext& pass, std::vector<PassTask>& tasks) {
  const std::size_t tops = pass.tops.size();
  const std::size_t slow = tops + pass.samples.size();
  return {[&pass, &tasks, slow] { return slow + (pass.source.ask_kernel ? tasks.size() : 0); },
          [&pass, &tasks, tops, slow](std::size_t i) {
            if (i < tops) {
              pass.subtrees[i] = read_cpu_subtree(pass.tree, pass.tops[i]);
            } else if (i < slow) {
              const PassTask& t = tasks[pass.samples[i - tops]];
              pass.sample_paths[i - tops] =
                  read_task_cgroup(pass.source.proc_root, pass.tree.mount->v2, t.pid, t.thread_of);
            } else {
              PassTask& t = tasks[i - slow];
              ask_task(pass.kernel, t);
              if (pass.sessions_first && wants_autogroup(t)) ask_session(t);
            }
          },
          [&pass, &tasks] { after_asking(pass, tasks); }, 64, slow};
}

// Where each task runs, and (the sessions not known first) the session of each whose
// autogroup can change its share: in the root group, or where that is not known yet.
WorkStep place_step(PassContext& pass, std::vector<PassTask>& tasks) {
  return {[&tasks] { return tasks.size(); },
          [&pass, &tasks](std::size_t i) {
            PassTask& t = tasks[i];
            if (t.gone) return;
            place_task(pass, t);
            if (!pass.sessions_first && pass.source.ask_kernel && pass.rules.autogroups &&
                wants_autogroup(t) && (!t.placed || t.share.root_cgroup))
              ask_session(t);
          },
          [&pass, &tasks] {
            if (!pass.sessions_first) pick_autogroup_readers(pass, tasks);
          }};
}

// The pass in steps over one set of threads: the calls every task needs, with the tree's
// subtrees and the sampled tasks' cgroup files beside them; the member lists; where each
// task runs, and the session of each whose autogroup can matter; one autogroup file per
// session; each task's reasons (and the stat file of one listed for them alone). Where few
// tasks could ask whether they run in the root cgroup, their sessions are asked with the
// calls and their autogroups read with the affected cgroups' lists, so that only the tasks
// that do ask are placed (by their own cgroup files where they are few).
void run_pass(PassContext& pass, std::vector<PassTask>& tasks) {
  const EffectiveSource& source = pass.source;
  if (source.ask_kernel) {
    DetailsKernel probe;
    probe_details_kernel(probe);
    pass.kernel.has_uclamp = probe.has_uclamp;
  }
  prepare(pass, tasks);
  const WorkStep read = read_step(pass, tasks, [&] { after_reading(pass, tasks); });
  const WorkStep more_lists = read_step(pass, tasks, [&] { take_members(pass); });
  const WorkStep autogroups = read_step(pass, tasks, [&] { keep_session_groups(pass, tasks); });
  const WorkStep decide{
      [&] { return tasks.size(); }, [&](std::size_t i) { decide_task(pass, tasks[i]); }, {}};
  const int most = source.most_threads > 0 ? source.most_threads : reader_threads_for_this_process();
  const std::size_t threads =
      std::min<std::size_t>(static_cast<std::size_t>(most), 1 + tasks.size() / tasks_per_reader);
  run_steps({ask_step(pass, tasks), read, more_lists, place_step(pass, tasks), autogroups, decide}, threads,
            true);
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
