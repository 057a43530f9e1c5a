// Who runs a listed task and what else is set for it: the records, the pure
// parsers and texts (the bracketed list of a report line, the JSON object), and
// the reads that fill them from /proc and the scheduling calls.
//
// An item that cannot be read is left out (nullopt), never guessed: EACCES or
// EPERM leave it out for that task; ENOSYS, EOPNOTSUPP or EINVAL from a call
// leave it out for every task of the run (DetailsKernel remembers). A task
// found gone is not listed at all. The scan counts the slices (ScanOptions::
// slice_census); add_details is the one call a front-end makes after its scan.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "monitor/scan.h"

// --- records ---

// A DEADLINE task's parameters, in nanoseconds.
struct DeadlineParams {
  std::uint64_t runtime_ns = 0;
  std::uint64_t deadline_ns = 0;
  std::uint64_t period_ns = 0;
  bool operator==(const DeadlineParams&) const = default;
};

// Utilization clamps, 0..1024; the default is 0-1024.
struct UtilClamp {
  std::uint32_t min = 0;
  std::uint32_t max = 1024;
  bool operator==(const UtilClamp&) const = default;
};

// The I/O classes a task can be given (the kernel's 1, 2, 3).
enum class IoClass { realtime, best_effort, idle };

struct IoPriority {
  IoClass io_class = IoClass::best_effort;
  std::optional<std::uint32_t> level;  // 0..7; none for idle
  bool operator==(const IoPriority&) const = default;
};

// What sched_getattr answered for one task.
struct SchedAttr {
  std::int32_t policy = 0;
  std::int32_t nice = 0;       // a fair task's; 0 for a real-time or DEADLINE one
  std::uint32_t priority = 0;  // a real-time task's priority
  bool reset_on_fork = false;
  std::uint64_t runtime_ns = 0;  // DEADLINE: its runtime; a fair task: its slice (0: not told)
  std::uint64_t deadline_ns = 0;
  std::uint64_t period_ns = 0;
  std::optional<UtilClamp> uclamp;  // only when the kernel filled the clamp fields
};

// What one listed task has besides its scheduling values; nullopt = not read or does not apply.
struct TaskDetails {
  std::optional<std::uint32_t> uid;              // the effective owner: of its /proc directory
  std::optional<std::string> user;               // uid's name in the password database; none: no entry
  std::optional<std::string> cgroup;             // the v2 path, else the name=systemd one
  std::optional<std::string> unit;               // the last .service or .scope component of cgroup
  std::optional<bool> reset_on_fork;             // its children start at the defaults
  std::optional<DeadlineParams> deadline;        // a DEADLINE task only
  std::optional<std::uint64_t> slice_ns;         // a fair task (OTHER, BATCH, IDLE) whose kernel tells it
  bool slice_applies = false;                    // the slice rule's task: not kernel, OTHER or BATCH
  bool slice_differs = false;                    // slice_applies, and not the scan's usual slice
  std::optional<UtilClamp> uclamp;               // where the kernel has clamps
  bool uclamp_differs = false;                   // uclamp is not what the kernel gives unasked
  std::optional<IoPriority> io;                  // an I/O class was set
  std::optional<std::string> cpus;               // the CPUs it may run on, in list syntax
  bool fewer_cpus = false;                       // cpus is fewer than the online CPUs
  std::optional<std::vector<std::string>> argv;  // none for kernel threads and empty command lines
};

// Per run: the calls this kernel refused for every task, and what it offers.
struct DetailsKernel {
  std::atomic<bool> no_sched_attr{false};      // sched_getattr: ENOSYS, EINVAL
  std::atomic<bool> no_ioprio{false};          // ioprio_get: ENOSYS, EINVAL
  std::atomic<bool> no_affinity{false};        // sched_getaffinity: ENOSYS, or no mask size fits
  std::atomic<std::size_t> affinity_bytes{0};  // the mask size that worked last (0: not yet)
  bool has_uclamp = false;                     // the kernel keeps utilization clamps
  std::uint32_t rt_uclamp_min = 1024;          // a FIFO or RR task's minimum unless it asked one
  std::uint32_t online_cpus = 0;               // CPUs online at the latest add_details
};

// Per run: user names by uid, each looked up once.
struct UserNames {
  std::unordered_map<std::uint32_t, std::optional<std::string>> by_uid;
};

// Per run: what the details keep across the scans of a run (a watch's included).
struct DetailsRun {
  DetailsKernel kernel;
  UserNames names;
  bool probed = false;  // kernel filled by probe_details_kernel
};

// Where details are read: a descriptor of the /proc tree, and whether its ids are this
// kernel's tasks (the caller's own /proc), so the scheduling calls may ask about them.
struct DetailsSource {
  int root_fd = -1;
  bool ask_kernel = true;
  DetailsKernel* kernel = nullptr;  // required when ask_kernel
  // Task id -> cgroup path, read from the hierarchy itself; a task not in it reads its own file.
  const std::unordered_map<std::int32_t, std::string>* cgroups = nullptr;
};

// A cgroup hierarchy whose directories are the paths /proc/PID/cgroup names.
struct CgroupHierarchy {
  std::string mount;  // where it is mounted
  bool v2 = false;    // cgroup2 (its cgroup.threads lists the tasks), else v1 (tasks)
};

// --- pure texts and parsers ---
// ns as "Nms" when whole milliseconds, else "Nus" when whole microseconds, else "Nns".
std::string duration_text(std::uint64_t ns);
// Ascending CPU numbers in the kernel's list syntax ("0-3,8"); "" for none.
std::string cpu_list_text(std::span<const std::uint32_t> cpus);
// An ioprio_get value: class 1 realtime, 2 best-effort (level the low 3 bits), 3 idle;
// nullopt for class 0 (never set) and unknown classes.
std::optional<IoPriority> parse_ioprio(int value);
const char* io_class_name(IoClass io_class);  // "realtime", "best-effort", "idle"
// The path of a /proc/PID/cgroup text: the "0::PATH" line, else the one naming
// name=systemd among its controllers; nullopt when neither is there.
std::optional<std::string> parse_cgroup_path(std::string_view content);
// The last component of path ending in ".service" or ".scope"; nullopt when none does.
std::optional<std::string> unit_of(std::string_view path);
// The arguments of a /proc/PID/cmdline text (NUL-separated, the last NUL ending the
// last one); empty for an empty text.
std::vector<std::string> parse_cmdline(std::string_view content);
// The arguments joined by one blank (trailing empty ones dropped), display-safe, cut
// after 60 bytes with "..." appended.
std::string command_text(const std::vector<std::string>& argv);
// The hierarchy of a mountinfo text whose paths parse_cgroup_path takes: the cgroup2 mount,
// else (own_cgroup has no "0::" line) the name=systemd one; only a mount of the hierarchy's
// root whose point needs no unescaping; nullopt when there is none.
std::optional<CgroupHierarchy> path_hierarchy(std::string_view mountinfo, std::string_view own_cgroup);
// Bytes outside 0x20..0x7E as "?", the rule of the report's names.
std::string display_safe(std::string_view bytes);
// Whether clamp is what the kernel gives a task of policy that asked for none: 0-1024; a
// FIFO or RR task rt_min-1024 (sched_util_clamp_min_rt_default); DEADLINE either (kernels differ).
bool is_default_uclamp(const UtilClamp& clamp, std::int32_t policy, std::uint32_t rt_min);

// --- the slice rule ---
void count_slice(SliceCensus& census, std::uint64_t slice_ns);  // one more task with this slice
// The slice most tasks of census have (the smaller on a tie); nullopt for an empty census.
std::optional<std::uint64_t> usual_slice(const SliceCensus& census);
// Adds census's counts to into (the counts of a scan's parts).
void add_census(SliceCensus& into, const SliceCensus& census);
// Counts the slice of a task sched_getattr answered for when it is a fair task that tells one.
void count_attr_slice(SliceCensus& census, const SchedAttr& attr);
// The same, asking for task tid, unless kernel is set; a refused or failed call counts nothing.
void census_task(SliceCensus& census, std::int32_t tid, bool kernel);
// Whether id is in the ascending kernel_thread_ids list.
bool is_kernel_thread_id(const std::vector<std::int32_t>& kernel_ids, std::int32_t id);
// Sets slice_differs: the rule applies and the slice is not usual (known).
void apply_usual_slice(TaskDetails& details, std::optional<std::uint64_t> usual);

// --- details texts ---
// Appends "  [item, item, ...]" (nothing when no item applies); the slice when slice_differs.
void append_details_text(std::string& out, const TaskDetails& details);
// Appends the JSON object {"uid":...,"argv":[...]} with every key, null where nullopt.
void append_details_json(std::string& out, const TaskDetails& details);
// Equal in every item but argv (a watch's "~" change ignores the command line), also in
// whether the slice and the clamps are shown (a move of the scan's usual slice shows or hides it).
bool same_details(const TaskDetails& a, const TaskDetails& b);

// --- reading ---
// This kernel's answers that hold for a run: clamps kept, a real-time task's default minimum.
void probe_details_kernel(DetailsKernel& kernel);
// sched_getattr for one task id; nullopt with error set (errno) when refused.
std::optional<SchedAttr> ask_sched_attr(std::int32_t tid, int& error);
// The name of uid from the password database, looked up once per UserNames.
const std::optional<std::string>& user_name(UserNames& names, std::uint32_t uid);
// Task id -> cgroup path of every task in the hierarchy (directories at most 64 deep);
// empty when it cannot be read.
std::unordered_map<std::int32_t, std::string> cgroups_by_task(const CgroupHierarchy& hierarchy);
// The ids of the kernel's threads under proc_root (kthreadd, id 2, and its children);
// empty where id 2 is not a kernel thread (a private PID namespace) or cannot be read.
std::vector<std::int32_t> kernel_thread_ids(const char* proc_root);
// One listed task's details (user names not filled); nullopt when the task is gone. (Its id
// names no other task yet: ids are handed out in turn, so only a wrap of the whole id space
// since the scan could give it to another.)
std::optional<TaskDetails> read_task_details(const DetailsSource& source, const ProcInfo& task);
// read_task_details for each task, over several threads when there are many, then the
// user names from names; an entry is nullopt when its task is gone.
std::vector<std::optional<TaskDetails>> read_listed_details(const DetailsSource& source,
                                                            const std::vector<const ProcInfo*>& tasks,
                                                            UserNames& names);
// Gives each entry of unusual that the report lists (no kernel thread with no_kernel) its
// details, read under proc_root (the calls asked only where it is the caller's own /proc),
// with the usual slice of census applied; drops the entries whose task is gone.
void add_details(std::vector<ProcInfo>& unusual, bool no_kernel, const char* proc_root,
                 const SliceCensus& census, DetailsRun& run);
