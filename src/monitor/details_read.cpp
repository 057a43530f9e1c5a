// The reading side of the details: the scheduling calls, the task's /proc files
// and the password database.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "monitor/details.h"
#include "monitor/proc_dir.h"
#include "monitor/report.h"
#include "monitor/small_files.h"

namespace {

// The kernel's struct sched_attr as of its second size (with the clamps).
struct KernelSchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
  std::uint32_t sched_util_min;
  std::uint32_t sched_util_max;
};
static_assert(sizeof(KernelSchedAttr) == 56);

constexpr std::uint64_t flag_reset_on_fork = 0x01;
constexpr int ioprio_who_process = 1;
constexpr std::int32_t policy_other = 0, policy_batch = 3, policy_idle = 5, policy_deadline = 6;
constexpr std::size_t most_affinity_bytes = 8192;  // 65536 CPUs
constexpr std::size_t entries_per_reader = 16;     // one more reading thread per this many tasks
constexpr std::size_t cgroup_walk_from = 256;      // listed tasks from which the hierarchy is read
// The cgroup namespace every other one descends from (its fixed inode number).
constexpr std::string_view initial_cgroup_namespace = "cgroup:[4026531835]";

bool gone_error(int error) { return error == ENOENT || error == ESRCH; }
// The call or its arguments are not known to this kernel: so for every task.
bool kernel_lacks(int error) { return error == ENOSYS || error == EOPNOTSUPP || error == EINVAL; }

// Calls add for each decimal id of a text of ids separated by blanks or line feeds.
template <typename Add>
void each_id(std::string_view text, Add add) {
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    std::int32_t id = 0;
    const auto [next, failed] = std::from_chars(at, end, id);
    if (failed == std::errc()) add(id);
    at = next == at ? at + 1 : next;
  }
}

constexpr int deepest_cgroup = 64;

// Adds the tasks that the list file of the cgroup at dir_fd (path: its path in the
// hierarchy) names, then those of the cgroups below it; the first path of a task stays.
void walk_cgroup(int dir_fd, const std::string& path, const char* list, int depth,
                 std::unordered_map<std::int32_t, std::string>& tasks) {
  std::string content;
  if (read_file_at(dir_fd, list, content) == 0)
    each_id(content, [&](std::int32_t id) { tasks.try_emplace(id, path); });
  if (depth >= deepest_cgroup) return;
  const int listing = dup(dir_fd);
  if (listing < 0) return;
  DIR* dir = fdopendir(listing);
  if (dir == nullptr) {
    close(listing);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_type != DT_DIR || entry->d_name[0] == '.') continue;  // cgroups have no dot names
    const Fd child(openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (child.fd >= 0)
      walk_cgroup(child.fd, (path == "/" ? "" : path) + "/" + entry->d_name, list, depth + 1, tasks);
  }
  closedir(dir);
}

bool fair_policy(std::int32_t policy) {
  return policy == policy_other || policy == policy_batch || policy == policy_idle;
}

// What sched_getattr tells, into d; a kernel without the call is remembered.
void ask_attr(DetailsKernel& kernel, const ProcInfo& task, TaskDetails& d) {
  if (kernel.no_sched_attr.load(std::memory_order_relaxed)) return;
  int error = 0;
  std::optional<SchedAttr> attr = ask_sched_attr(task.pid, error);
  if (!attr) {
    if (kernel_lacks(error)) kernel.no_sched_attr.store(true, std::memory_order_relaxed);
    return;
  }
  d.reset_on_fork = attr->reset_on_fork;
  if (attr->policy == policy_deadline)
    d.deadline = DeadlineParams{attr->runtime_ns, attr->deadline_ns, attr->period_ns};
  if (fair_policy(attr->policy) && attr->runtime_ns != 0) d.slice_ns = attr->runtime_ns;
  d.slice_applies = !task.kernel && (attr->policy == policy_other || attr->policy == policy_batch);
  if (kernel.has_uclamp && attr->uclamp) {
    d.uclamp = attr->uclamp;
    d.uclamp_differs = !is_default_uclamp(*attr->uclamp, attr->policy, kernel.rt_uclamp_min);
  }
}

void ask_io(DetailsKernel& kernel, std::int32_t tid, TaskDetails& d) {
  if (kernel.no_ioprio.load(std::memory_order_relaxed)) return;
  const long value = syscall(SYS_ioprio_get, ioprio_who_process, tid);
  if (value < 0) {
    if (kernel_lacks(errno)) kernel.no_ioprio.store(true, std::memory_order_relaxed);
    return;
  }
  d.io = parse_ioprio(static_cast<int>(value));
}

// The task's CPUs; the mask grows until the kernel's CPU count fits (EINVAL below it).
void ask_cpus(DetailsKernel& kernel, std::int32_t tid, TaskDetails& d) {
  if (kernel.no_affinity.load(std::memory_order_relaxed)) return;
  std::size_t bytes =
      std::max<std::size_t>(kernel.affinity_bytes.load(std::memory_order_relaxed), CPU_ALLOC_SIZE(1024));
  while (true) {
    std::vector<unsigned long> words((bytes + sizeof(unsigned long) - 1) / sizeof(unsigned long));
    cpu_set_t* mask = reinterpret_cast<cpu_set_t*>(words.data());
    if (sched_getaffinity(tid, bytes, mask) == 0) {
      kernel.affinity_bytes.store(bytes, std::memory_order_relaxed);
      std::vector<std::uint32_t> cpus;
      constexpr std::size_t word_bits = sizeof(unsigned long) * 8;
      for (std::size_t w = 0; w < words.size(); ++w)
        for (unsigned long bits = words[w]; bits != 0; bits &= bits - 1)
          cpus.push_back(
              static_cast<std::uint32_t>(w * word_bits + static_cast<std::size_t>(__builtin_ctzl(bits))));
      d.cpus = cpu_list_text(cpus);
      d.fewer_cpus = cpus.size() < kernel.online_cpus;
      return;
    }
    if (errno == EINVAL && bytes < most_affinity_bytes) {
      bytes *= 2;
      continue;
    }
    if (errno == ENOSYS || errno == EINVAL) kernel.no_affinity.store(true, std::memory_order_relaxed);
    return;
  }
}

// The task's directory under the root, "PID" or "TGID/task/TID", followed by "/" + name.
void task_file(const ProcInfo& task, const char* name, char (&path)[64]) {
  if (task.thread_of != 0)
    std::snprintf(path, sizeof path, "%d/task/%d/%s", task.thread_of, task.pid, name);
  else
    std::snprintf(path, sizeof path, "%d/%s", task.pid, name);
}

// The task's cgroup path as source knows it, else from its own file; false when it is gone.
bool read_task_cgroup(const DetailsSource& source, const ProcInfo& task, TaskDetails& d) {
  if (source.cgroups != nullptr) {
    const auto known = source.cgroups->find(task.pid);
    if (known != source.cgroups->end()) {
      d.cgroup = known->second;
      return true;
    }
  }
  char path[64];
  task_file(task, "cgroup", path);
  std::string content;
  int error = 0;
  if ((error = read_file_at(source.root_fd, path, content)) == 0)
    d.cgroup = parse_cgroup_path(content);
  else if (gone_error(error))
    return false;
  return true;
}

// The cgroup and the command line; false when the task is gone.
bool read_task_files(const DetailsSource& source, const ProcInfo& task, TaskDetails& d) {
  if (!read_task_cgroup(source, task, d)) return false;
  if (d.cgroup) d.unit = unit_of(*d.cgroup);
  char path[64];
  task_file(task, "cmdline", path);
  std::string content;
  int error = 0;
  if ((error = read_file_at(source.root_fd, path, content)) == 0) {
    std::vector<std::string> argv = parse_cmdline(content);
    if (!argv.empty()) d.argv = std::move(argv);
  } else if (gone_error(error)) {
    return false;
  }
  return true;
}

// The cgroup of every task from the hierarchy where /proc shows the paths of this cgroup
// namespace's root as they are (the first one's), else empty.
std::unordered_map<std::int32_t, std::string> cgroups_from_hierarchy(int root_fd) {
  char ns[64];
  const ssize_t n = readlinkat(root_fd, "self/ns/cgroup", ns, sizeof ns - 1);
  if (n <= 0 || std::string_view(ns, static_cast<std::size_t>(n)) != initial_cgroup_namespace) return {};
  std::string mountinfo, own;
  if (read_file_at(root_fd, "self/mountinfo", mountinfo) != 0 ||
      read_file_at(root_fd, "self/cgroup", own) != 0)
    return {};
  const std::optional<CgroupHierarchy> hierarchy = path_hierarchy(mountinfo, own);
  return hierarchy ? cgroups_by_task(*hierarchy) : std::unordered_map<std::int32_t, std::string>{};
}

}  // namespace

// --- reading ---

void probe_details_kernel(DetailsKernel& kernel) {
  // The clamps' sysctl exists only where the kernel keeps clamps; without them
  // sched_getattr reads 0-0, which no task has by default.
  int error = 0;
  const std::optional<SchedAttr> own = ask_sched_attr(0, error);
  kernel.has_uclamp = access("/proc/sys/kernel/sched_util_clamp_max", F_OK) == 0 ||
                      (own && own->uclamp && own->uclamp->max != 0);
  // A real-time task that asked for no minimum is given this one, and sched_getattr tells it.
  std::string content;
  std::uint32_t rt_min = 0;
  const bool told = read_file_at(AT_FDCWD, "/proc/sys/kernel/sched_util_clamp_min_rt_default", content) == 0;
  const bool number =
      told && std::from_chars(content.data(), content.data() + content.size(), rt_min).ec == std::errc();
  kernel.rt_uclamp_min = number && rt_min <= 1024 ? rt_min : 1024;
}

std::optional<SchedAttr> ask_sched_attr(std::int32_t tid, int& error) {
  KernelSchedAttr attr{};
  if (syscall(SYS_sched_getattr, tid, &attr, sizeof attr, 0u) != 0) {
    error = errno;
    return std::nullopt;
  }
  SchedAttr out;
  out.policy = static_cast<std::int32_t>(attr.sched_policy);
  out.nice = attr.sched_nice;
  out.priority = attr.sched_priority;
  out.reset_on_fork = (attr.sched_flags & flag_reset_on_fork) != 0;
  out.runtime_ns = attr.sched_runtime;
  out.deadline_ns = attr.sched_deadline;
  out.period_ns = attr.sched_period;
  // A kernel of the first size fills 48 bytes and says so in size.
  if (attr.size >= sizeof attr) out.uclamp = UtilClamp{attr.sched_util_min, attr.sched_util_max};
  return out;
}

void count_attr_slice(SliceCensus& census, const SchedAttr& attr) {
  if (fair_policy(attr.policy) && attr.runtime_ns != 0) count_slice(census, attr.runtime_ns);
}

void census_task(SliceCensus& census, std::int32_t tid, bool kernel) {
  if (kernel) return;
  int error = 0;
  if (const std::optional<SchedAttr> attr = ask_sched_attr(tid, error)) count_attr_slice(census, *attr);
}

const std::optional<std::string>& user_name(UserNames& names, std::uint32_t uid) {
  const auto found = names.by_uid.find(uid);
  if (found != names.by_uid.end()) return found->second;
  std::optional<std::string> name;
  const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
  while (true) {
    passwd entry{};
    passwd* result = nullptr;
    const int error = getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &result);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error == 0 && result != nullptr && result->pw_name != nullptr) name = std::string(result->pw_name);
    break;
  }
  return names.by_uid.emplace(uid, std::move(name)).first->second;
}

std::unordered_map<std::int32_t, std::string> cgroups_by_task(const CgroupHierarchy& hierarchy) {
  std::unordered_map<std::int32_t, std::string> tasks;
  const Fd root(open(hierarchy.mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd >= 0) walk_cgroup(root.fd, "/", hierarchy.v2 ? "cgroup.threads" : "tasks", 0, tasks);
  return tasks;
}

std::vector<std::int32_t> kernel_thread_ids(const char* proc_root) {
  const std::string kthreadd = std::string(proc_root) + "/2";
  Fd dir(open(kthreadd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return {};
  std::string content;
  if (read_file_at(dir.fd, "stat", content) != 0) return {};
  const std::optional<ProcInfo> info = parse_stat(2, content);
  if (!info || !info->kernel) return {};
  std::vector<std::int32_t> ids = {2};
  if (read_file_at(dir.fd, "task/2/children", content) != 0) return ids;
  each_id(content, [&ids](std::int32_t id) { ids.push_back(id); });
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<TaskDetails> read_task_details(const DetailsSource& source, const ProcInfo& task) {
  TaskDetails d;
  char path[64];
  task_file(task, ".", path);
  struct stat owner {};
  if (fstatat(source.root_fd, path, &owner, 0) == 0)
    d.uid = owner.st_uid;
  else if (gone_error(errno))
    return std::nullopt;
  if (source.ask_kernel && source.kernel != nullptr) {
    ask_attr(*source.kernel, task, d);
    ask_io(*source.kernel, task.pid, d);
    ask_cpus(*source.kernel, task.pid, d);
  }
  // Last: a task that ended since the calls fails these reads.
  if (!read_task_files(source, task, d)) return std::nullopt;
  return d;
}

std::vector<std::optional<TaskDetails>> read_listed_details(const DetailsSource& source,
                                                            const std::vector<const ProcInfo*>& tasks,
                                                            UserNames& names) {
  std::vector<std::optional<TaskDetails>> details(tasks.size());
  std::atomic<std::size_t> next{0};
  auto read_some = [&] {
    constexpr std::size_t claim = 16;
    for (std::size_t at = next.fetch_add(claim); at < tasks.size(); at = next.fetch_add(claim))
      for (std::size_t i = at; i < std::min(at + claim, tasks.size()); ++i)
        details[i] = read_task_details(source, *tasks[i]);
  };
  const std::size_t wanted = std::min<std::size_t>(
      static_cast<std::size_t>(reader_threads_for_this_process()), 1 + tasks.size() / entries_per_reader);
  std::vector<std::thread> readers;
  for (std::size_t i = 1; i < wanted; ++i) {
    try {
      readers.emplace_back(read_some);
    } catch (const std::system_error&) {
      break;  // the caller reads what the missing threads would have
    }
  }
  read_some();
  for (std::thread& reader : readers) reader.join();
  for (std::optional<TaskDetails>& d : details)
    if (d && d->uid) d->user = user_name(names, *d->uid);
  return details;
}

void add_details(std::vector<ProcInfo>& unusual, bool no_kernel, const char* proc_root,
                 const SliceCensus& census, DetailsRun& run) {
  if (!run.probed) {
    probe_details_kernel(run.kernel);
    run.probed = true;
  }
  // Asked at every scan: CPUs go offline and come back while a watch runs.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  run.kernel.online_cpus = online > 0 ? static_cast<std::uint32_t>(online) : 0;
  const Fd root(open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.fd < 0) return;  // the scan just read it: only a shortage of descriptors or memory is left
  DetailsSource source{root.fd, proc_scan::is_own_proc(root.fd), &run.kernel};
  std::vector<const ProcInfo*> listed;
  for (const ProcInfo& info : unusual)
    if (!no_kernel || !info.kernel) listed.push_back(&info);
  // Every read of a /proc/PID/cgroup holds one lock of the whole kernel: for many tasks
  // the hierarchy's own lists are read instead, once per cgroup.
  std::unordered_map<std::int32_t, std::string> cgroups;
  if (source.ask_kernel && listed.size() >= cgroup_walk_from) {
    cgroups = cgroups_from_hierarchy(root.fd);
    if (!cgroups.empty()) source.cgroups = &cgroups;
  }
  std::vector<std::optional<TaskDetails>> details = read_listed_details(source, listed, run.names);
  const std::optional<std::uint64_t> usual = usual_slice(census);
  std::vector<bool> gone(unusual.size(), false);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const std::size_t at = static_cast<std::size_t>(listed[i] - unusual.data());
    if (!details[i]) {
      gone[at] = true;
      continue;
    }
    apply_usual_slice(*details[i], usual);
    unusual[at].details = std::make_shared<const TaskDetails>(std::move(*details[i]));
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < unusual.size(); ++i)
    if (!gone[i]) {
      if (kept != i) unusual[kept] = std::move(unusual[i]);
      ++kept;
    }
  unusual.resize(kept);
}
