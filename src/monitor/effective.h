// What each task really gets: the reasons its share of CPU or I/O differs from
// what its nice value and policy say (autogroups, cpu cgroups, clamps, slices,
// I/O classes), their texts and JSON, and the pass over every task that finds them.
//
// The kernel's rules behind the reasons: with autogroups on, a task in the root
// cpu cgroup competes through its session's autogroup, so its nice counts only
// among that autogroup's tasks and the autogroup's own nice weighs it against
// the others; a fair task in a cpu cgroup competes through the cgroups above it,
// each weighted by its weight (v1 shares), idle or capped by its quota.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/cgroups.h"
#include "monitor/details.h"
#include "monitor/scan.h"

// --- records ---

// The reasons, in the order a line gives them.
enum class ReasonKind {
  nice_within_autogroup,
  autogroup_nice,
  cgroup_weight,
  cgroup_shares,
  cgroup_idle,
  cpu_max,
  throttled,
  uclamp,
  slice,
  io,
};
inline constexpr int reason_kinds = 10;

// One reason; the fields its kind names are set, the others stay zero.
struct EffectiveReason {
  ReasonKind kind = ReasonKind::nice_within_autogroup;
  std::int64_t autogroup = 0;      // nice_within_autogroup, autogroup_nice: the autogroup's number
  std::int32_t nice = 0;           // autogroup_nice: the autogroup's nice
  std::string cgroup;              // the cgroup kinds and throttled: the cgroup's path
  std::uint64_t value = 0;         // cgroup_weight, cgroup_shares
  std::uint64_t quota_us = 0;      // cpu_max
  std::uint64_t period_us = 0;     // cpu_max
  bool v1 = false;                 // cpu_max from cpu.cfs_quota_us: "quota" in the text
  std::uint64_t nr_throttled = 0;  // throttled
  std::uint64_t nr_periods = 0;    // throttled
  UtilClamp uclamp;                // uclamp
  std::uint64_t slice_ns = 0;      // slice
  IoPriority io;                   // io
  bool operator==(const EffectiveReason&) const = default;
};
using Reasons = std::vector<EffectiveReason>;

// A listed entry's reasons, as ProcInfo::effective holds them.
struct EffectiveShare {
  Reasons reasons;
};

// A task's autogroup, as /proc/PID/autogroup gives it ("/autogroup-N nice K").
struct Autogroup {
  std::int64_t id = 0;
  std::int32_t nice = 0;
  bool operator==(const Autogroup&) const = default;
};

// What decides one task's share, as one pass read it.
struct TaskShare {
  std::int32_t policy = 0;
  std::int32_t nice = 0;
  bool kernel = false;
  std::optional<Autogroup> autogroup;     // none: in no autogroup (an empty file), or unread
  bool root_cgroup = false;               // its cpu cgroup is the hierarchy's root: autogroups apply
  std::optional<int> cgroup;              // its cpu cgroup in the tree when that is affected
  std::optional<UtilClamp> uclamp;        // where the kernel keeps clamps
  std::optional<std::uint64_t> slice_ns;  // a fair task whose kernel tells its slice
  std::optional<IoPriority> io;           // an I/O class was set
};

// What holds for every task of one pass.
struct ShareRules {
  bool autogroups = false;                   // /proc/sys/kernel/sched_autogroup_enabled is 1
  std::optional<std::uint64_t> usual_slice;  // the slice most non-kernel fair tasks have
};

// Where the pass reads, and what it lists.
struct EffectiveSource {
  const char* proc_root = "/proc";
  bool ask_kernel = true;  // the caller's own /proc: the scheduling calls may ask about its ids
  bool threads = false;    // the scan listed every other thread of each process too
  // The cpu hierarchy to read (tests: a fixture tree); nullptr: as proc_root/self/mountinfo says.
  const std::optional<CgroupMount>* mount = nullptr;
  int most_threads = 0;  // threads the pass may use, itself included; 0: the scan's own choice
};

// What one pass found: the reasons of the unusual entries, and the tasks listed for theirs alone.
struct EffectiveScan {
  std::vector<Reasons> of_unusual;    // per entry of the unusual list given (empty: none)
  std::vector<ProcInfo> extra;        // tasks with reasons that the unusual list lacks, in walk order
  std::vector<Reasons> of_extra;      // per extra task
  std::vector<std::size_t> extra_at;  // per extra task: the unusual entry it goes before (size: at the end)
  LimitedCgroups limited;             // the tree's limiting cgroups
  SliceCensus slices;                 // the slices of the non-kernel fair tasks (the calls asked)
};

// --- pure texts and parsers ---
// "/autogroup-N nice K" (a line feed after it allowed); nullopt for an empty or other text.
std::optional<Autogroup> parse_autogroup(std::string_view content);
bool is_fair_policy(std::int32_t policy);  // OTHER, BATCH or IDLE: shared out by weight
const char* reason_name(ReasonKind kind);  // the JSON's and the metrics' name: "cgroup_weight", ...
std::string reason_text(const EffectiveReason& reason);  // "cgroup /a shares 10", display-safe
// Appends "  [effective: R; R; ...]"; nothing for no reasons.
void append_effective_text(std::string& out, const Reasons& reasons);
// Appends the JSON array [{"reason":...},...] of reasons in order.
void append_effective_json(std::string& out, const Reasons& reasons);
// Adds 1 to counts[kind] for each kind of reason that reasons hold (once however often).
void count_reasons(std::uint32_t (&counts)[reason_kinds], const Reasons& reasons);

// --- the rules ---
// The reasons of cgroup (a tree index) and every cgroup above it that applies, nearest
// first, then the throttling of the nearest capped one; empty for the hierarchy's root.
Reasons cgroup_reasons(const CpuTree& tree, int cgroup);
// Every reason of one task in line order; chain is cgroup_reasons of its cgroup (or empty).
Reasons share_reasons(const TaskShare& share, const ShareRules& rules, const Reasons& chain);

// --- the pass ---
// Reads what decides the share of every task of scan (its task_ids: keep_task_ids, with what
// the scan's calls told, not asked again; autogroups once per session, the cgroup tree once)
// and returns the reasons of each entry of its unusual
// list and the other tasks with reasons, read from their stat files (a task gone meanwhile, or
// exiting, is left out).
EffectiveScan scan_effective(const EffectiveSource& source, const ScanResult& scan);

// --- the report's entries ---
// The pass over scan (its task_ids) under proc_root, the calls asked where that is the
// caller's own /proc: every unusual entry gets its reasons, each task listed for its reasons
// alone is put at its place (for_share), and scan.slices gets the pass's census. Returns
// the limiting cgroups. most_threads as EffectiveSource's (a watch: 1).
LimitedCgroups add_effective(ScanResult& scan, const char* proc_root, bool threads, int most_threads = 0);
