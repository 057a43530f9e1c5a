// The reading side of the details: the scheduling calls, the task's /proc files
// and the password database.
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <thread>

#include "monitor/details.h"
#include "monitor/proc_dir.h"
#include "monitor/report.h"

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
constexpr std::size_t entries_per_reader = 64;     // one more reading thread per this many tasks

bool gone_error(int error) { return error == ENOENT || error == ESRCH; }
// The call or its arguments are not known to this kernel: so for every task.
bool kernel_lacks(int error) { return error == ENOSYS || error == EOPNOTSUPP || error == EINVAL; }

// An owned descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The whole of a file under dir_fd; false with error set (errno) when it cannot be read.
bool read_whole(int dir_fd, const char* name, std::string& content, int& error) {
  Fd file(openat(dir_fd, name, O_RDONLY | O_CLOEXEC));
  if (file.fd < 0) {
    error = errno;
    return false;
  }
  content.clear();
  char buffer[4096];
  while (true) {
    const ssize_t got = read(file.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = errno;
      return false;
    }
    if (got == 0) return true;
    content.append(buffer, static_cast<std::size_t>(got));
  }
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
  if (kernel.has_uclamp) d.uclamp = attr->uclamp;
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

// The cgroup and the command line; false when the task is gone.
bool read_task_files(int dir_fd, TaskDetails& d) {
  std::string content;
  int error = 0;
  if (read_whole(dir_fd, "cgroup", content, error)) {
    d.cgroup = parse_cgroup_path(content);
    if (d.cgroup) d.unit = unit_of(*d.cgroup);
  } else if (gone_error(error)) {
    return false;
  }
  if (read_whole(dir_fd, "cmdline", content, error)) {
    std::vector<std::string> argv = parse_cmdline(content);
    if (!argv.empty()) d.argv = std::move(argv);
  } else if (gone_error(error)) {
    return false;
  }
  return true;
}

// Whether dir_fd's stat still shows task (the same start time): false when it is gone.
bool still_the_task(int dir_fd, const ProcInfo& task) {
  std::string content;
  int error = 0;
  if (!read_whole(dir_fd, "stat", content, error)) return !gone_error(error);
  const std::optional<ProcInfo> now = parse_stat(task.pid, content);
  return now && now->start_time == task.start_time;
}

std::string task_dir_path(const char* proc_root, const ProcInfo& task) {
  if (task.thread_of != 0) return format_text("%s/%d/task/%d", proc_root, task.thread_of, task.pid);
  return format_text("%s/%d", proc_root, task.pid);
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
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  kernel.online_cpus = online > 0 ? static_cast<std::uint32_t>(online) : 0;
}

std::optional<SchedAttr> ask_sched_attr(std::int32_t tid, int& error) {
  KernelSchedAttr attr{};
  if (syscall(SYS_sched_getattr, tid, &attr, sizeof attr, 0u) != 0) {
    error = errno;
    return std::nullopt;
  }
  SchedAttr out;
  out.policy = static_cast<std::int32_t>(attr.sched_policy);
  out.reset_on_fork = (attr.sched_flags & flag_reset_on_fork) != 0;
  out.runtime_ns = attr.sched_runtime;
  out.deadline_ns = attr.sched_deadline;
  out.period_ns = attr.sched_period;
  // A kernel of the first size fills 48 bytes and says so in size.
  if (attr.size >= sizeof attr) out.uclamp = UtilClamp{attr.sched_util_min, attr.sched_util_max};
  return out;
}

void census_task(SliceCensus& census, std::int32_t tid, bool kernel) {
  if (kernel) return;
  int error = 0;
  const std::optional<SchedAttr> attr = ask_sched_attr(tid, error);
  if (attr && fair_policy(attr->policy) && attr->runtime_ns != 0) count_slice(census, attr->runtime_ns);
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

std::vector<std::int32_t> kernel_thread_ids(const char* proc_root) {
  const std::string kthreadd = std::string(proc_root) + "/2";
  Fd dir(open(kthreadd.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return {};
  std::string content;
  int error = 0;
  if (!read_whole(dir.fd, "stat", content, error)) return {};
  const std::optional<ProcInfo> info = parse_stat(2, content);
  if (!info || !info->kernel) return {};
  std::vector<std::int32_t> ids = {2};
  if (!read_whole(dir.fd, "task/2/children", content, error)) return ids;
  const char* at = content.data();
  const char* end = content.data() + content.size();
  while (at < end) {
    std::int32_t id = 0;
    const auto [next, failed] = std::from_chars(at, end, id);
    if (failed == std::errc()) ids.push_back(id);
    at = next == at ? at + 1 : next;
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<TaskDetails> read_task_details(const DetailsSource& source, const ProcInfo& task) {
  TaskDetails d;
  Fd dir(open(task_dir_path(source.proc_root, task).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) {
    if (gone_error(errno)) return std::nullopt;
    return d;  // refused, or out of descriptors: nothing can be read
  }
  struct stat owner {};
  if (fstat(dir.fd, &owner) == 0) d.uid = owner.st_uid;
  if (source.ask_kernel && source.kernel != nullptr) {
    ask_attr(*source.kernel, task, d);
    ask_io(*source.kernel, task.pid, d);
    ask_cpus(*source.kernel, task.pid, d);
  }
  if (!read_task_files(dir.fd, d)) return std::nullopt;
  // Last, so the calls above asked the task the scan saw (or it is dropped now).
  if (!still_the_task(dir.fd, task)) return std::nullopt;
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
  const Fd root(open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const DetailsSource source{proc_root, root.fd >= 0 && proc_scan::is_own_proc(root.fd), &run.kernel};
  std::vector<const ProcInfo*> listed;
  for (const ProcInfo& info : unusual)
    if (!no_kernel || !info.kernel) listed.push_back(&info);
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
