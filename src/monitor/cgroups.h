// The cpu controller's cgroups: where its hierarchy is mounted, what each cgroup
// sets, and which tasks are in the cgroups whose settings change their share.
//
// Paths are the ones /proc/PID/cgroup shows (relative to the reader's cgroup
// namespace); the mount's root (mountinfo's fourth field, in the same terms)
// turns them into directories, so a namespace or a bind mount of a subtree
// works. A hierarchy without the cpu controller is not an error: nothing
// changes any task's share there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// --- records ---

// Where the cpu controller's hierarchy is mounted.
struct CgroupMount {
  bool v2 = false;          // the unified hierarchy (cgroup2), else a v1 hierarchy with "cpu"
  std::string mount_point;  // the directory of the mount's root
  std::string root;         // that directory's cgroup path, as this namespace shows it ("/")
  bool operator==(const CgroupMount&) const = default;
};

// What one cgroup's cpu files set; a file that is missing or unreadable leaves its default.
struct CgroupCpu {
  std::uint64_t weight = 100;             // v2 cpu.weight
  std::uint64_t shares = 1024;            // v1 cpu.shares
  bool idle = false;                      // cpu.idle is 1
  std::optional<std::uint64_t> quota_us;  // v2 cpu.max, v1 cpu.cfs_quota_us; none: no cap
  std::uint64_t period_us = 100000;       // v2 cpu.max's second number, v1 cpu.cfs_period_us
  bool operator==(const CgroupCpu&) const = default;
};

// The bandwidth counters of a cgroup's cpu.stat (the same keys in v1 and v2).
struct CpuStat {
  std::uint64_t nr_periods = 0;
  std::uint64_t nr_throttled = 0;
  bool operator==(const CpuStat&) const = default;
};

// One cgroup of the hierarchy as one walk read it.
struct CpuCgroup {
  std::string path;       // as /proc/PID/cgroup shows it
  std::string dir;        // its directory
  int parent = -1;        // index in CpuTree::cgroups; -1 for the mount's root
  bool has_cpu = false;   // its cpu files exist (v2: the controller is on here; v1: always)
  bool applies = false;   // its settings count: every cgroup but the hierarchy's own root
  int cpu_cgroup = 0;     // the nearest cgroup, itself included, with has_cpu: whose group its tasks run in
  bool affected = false;  // it, or one above it, applies and is not at its defaults
  CgroupCpu cpu;
  CpuStat stat;  // read only where a cap is set
};

// The hierarchy as one walk found it.
struct CpuTree {
  std::optional<CgroupMount> mount;                 // none: no cpu controller; every task in the root group
  std::vector<CpuCgroup> cgroups;                   // parents before children; [0] the mount's root
  std::unordered_map<std::string, int> by_path;     // path -> index
  std::unordered_map<std::int32_t, int> member_of;  // task id -> cgroup: the affected cgroups' members
  bool members_are_threads = false;                 // member_of holds thread ids (tasks, cgroup.threads)
};

// Which member lists, beside the affected cgroups', tell whether a task runs in the root group.
enum class ListedSide {
  none,          // none: a task that asks reads its own cgroup file
  root_group,    // the root group's own (the root's): a task in none of the lists runs elsewhere
  outside_root,  // every other cgroup's: a task in none of the lists runs in the root group
};

// What chooses the side: which costs less, as a list costs by the tasks the kernel steps
// through (every task of the machine in it, seen or not) and a few tasks' own files tell.
struct PlacingPlan {
  bool lists_tell = false;                  // every task's cgroup lies within the mount
  std::size_t candidates = 0;               // tasks whose placement can matter
  std::size_t kernel_tasks = 0;             // of the tasks seen, the kernel's: in the root group
  std::size_t machine_tasks = 0;            // every task of the machine (/proc/loadavg); 0: not known
  std::size_t scanned_tasks = 0;            // the tasks seen
  std::vector<std::optional<int>> sampled;  // a few candidates' cgroups (cpu_cgroup_of), where read
  ListedSide lists = ListedSide::none;      // plan_lists' choice
};

// How many cgroups limit their tasks, by the kind of limit.
struct LimitedCgroups {
  std::uint32_t weight = 0;  // cpu.weight or cpu.shares off its default
  std::uint32_t idle = 0;    // cpu.idle 1
  std::uint32_t max = 0;     // a quota set
};

// --- pure parsers ---
// The cpu controller's mount in a mountinfo text: a v1 mount whose options name "cpu" wins
// (the controller is then not on the unified hierarchy), else the first cgroup2 mount (the
// caller checks that it has the controller); nullopt when there is neither. Octal escapes
// (\040) in paths are decoded.
std::optional<CgroupMount> parse_cpu_mount(std::string_view mountinfo);
// Whether a v2 cgroup.controllers text (blank-separated) names "cpu".
bool controllers_have_cpu(std::string_view controllers);
// The cpu hierarchy's path in a /proc/PID/cgroup text: the "0::PATH" line for v2, else the
// line whose comma-separated controllers name "cpu"; nullopt when there is none.
std::optional<std::string> parse_task_cgroup(std::string_view content, bool v2);
// The directory of path below mount's mount point ("" for the mount's root, else
// "a/b"); nullopt when path is outside what the mount shows (another namespace's
// "/../x", or beside the mount's root).
std::optional<std::string> cgroup_dir(const CgroupMount& mount, std::string_view path);
// A cgroup file holding one decimal number (a trailing line feed allowed); nullopt otherwise.
std::optional<std::int64_t> parse_cgroup_number(std::string_view content);
// v2 cpu.max: "max P" (no cap) or "Q P" into cpu's quota and period; false when malformed.
bool parse_cpu_max(std::string_view content, CgroupCpu& cpu);
// The nr_periods and nr_throttled lines of a cpu.stat text; absent keys stay 0.
CpuStat parse_cpu_stat(std::string_view content);
// The decimal ids of a cgroup.procs, cgroup.threads or tasks text, one a line.
std::vector<std::int32_t> parse_id_list(std::string_view content);
// Whether cpu holds every default of its hierarchy's version.
bool at_defaults(const CgroupCpu& cpu, bool v2);
// The whole percent of a quota over its period, rounded down.
std::uint64_t quota_percent(std::uint64_t quota_us, std::uint64_t period_us);

// --- reading ---
// The cpu hierarchy as proc_root/self/mountinfo shows it; a v2 mount counts only when its
// cgroup.controllers names "cpu". nullopt: no cpu controller, or the file cannot be read.
std::optional<CgroupMount> find_cpu_mount(const char* proc_root);
// Walks the hierarchy once, each cgroup's cpu files once (cpu.stat only where capped);
// member_of is left to the caller. An empty tree (no cgroups) when mount is none or its
// root cannot be read.
CpuTree read_cpu_tree(const std::optional<CgroupMount>& mount);
// The same walk in parts that may run at once: the root alone, with the names of its
// subdirectories into tops (none where nothing below it is walked); each top's subtree,
// as a tree whose [0] is a copy of the root; and the subtrees grafted in tops' order.
CpuTree read_cpu_root(const std::optional<CgroupMount>& mount, std::vector<std::string>& tops);
CpuTree read_cpu_subtree(const CpuTree& root, const std::string& top);
void graft_cpu_subtree(CpuTree& tree, CpuTree subtree);
// The members of one cgroup of tree (an index): thread ids when threads (v2 cgroup.threads,
// v1 tasks), else process ids (cgroup.procs); empty when the list cannot be read.
std::vector<std::int32_t> read_members(const CpuTree& tree, int cgroup, bool threads);
// Whether every task's cgroup lies within mount: its root is the hierarchy's root, seen from
// the initial cgroup namespace (proc_root/self/ns/cgroup); then a task in no other cgroup's
// member list is in the root.
bool sees_whole_hierarchy(const char* proc_root, const CgroupMount& mount);
// Whether the tasks of cgroup (an index) run in the hierarchy's root group, where autogroups apply.
bool in_root_group(const CpuTree& tree, int cgroup);
// The cpu hierarchy's path in proc_root's /proc/ID/cgroup (thread_of: the thread's own);
// nullopt when it cannot be read.
std::optional<std::string> read_task_cgroup(const char* proc_root, bool v2, std::int32_t id,
                                            std::int32_t thread_of);
// The index of the nearest cgroup of tree, at or above path, whose cpu files exist: whose
// settings a task there runs under; nullopt when path lies outside the mount.
std::optional<int> cpu_cgroup_of(const CpuTree& tree, std::string_view path);
// The cgroup whose settings a task runs under: the index of the nearest cgroup of tree, at or
// above the task's path in proc_root's /proc/ID/cgroup (thread_of: the thread's own), whose
// cpu files exist; nullopt when it cannot be read or lies outside the mount.
std::optional<int> task_cpu_cgroup(const CpuTree& tree, const char* proc_root, std::int32_t id,
                                   std::int32_t thread_of);
// Chooses plan.lists: none where the lists do not tell; outside_root where no cgroup is
// outside both the root group and the affected ones, or where the root group's lists would
// cost more by the estimate (the machine's tasks this view does not show counted in them);
// else root_group. Returns the cgroups of that side (none affected), parents first.
std::vector<int> plan_lists(const CpuTree& tree, PlacingPlan& plan);
// Whether the task id (a member_of key) runs in the root group, as member_of filled from the
// affected cgroups' lists and lists' side tells; nullopt where they do not tell.
std::optional<bool> runs_in_root_group(const CpuTree& tree, ListedSide lists, std::int32_t id);
// The cgroups of tree that apply and limit their tasks, counted by kind of limit.
LimitedCgroups count_limited(const CpuTree& tree);
