// The scan's counts in the Prometheus text format, for node_exporter's textfile
// collector, and the file written so that the collector never reads half of it.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/cgroups.h"
#include "monitor/effective.h"
#include "monitor/report.h"
#include "monitor/scan.h"

// Kinds of task, in the order the metrics list them.
enum class TaskKind { process, kernel, thread };  // user process, kernel thread, other thread
constexpr int task_kinds = 3;
// Policy labels of prioscope_unusual_tasks: the report's names in sched_policies order, then
// "unknown" (every id the report shows as "?").
constexpr int metric_policy_count = static_cast<int>(std::size(sched_policies)) + 1;
constexpr std::array<const char*, metric_policy_count> metric_policies = [] {
  std::array<const char*, metric_policy_count> labels{};
  for (int i = 0; i + 1 < metric_policy_count; ++i) labels[i] = sched_policies[i].name;
  labels[metric_policy_count - 1] = "unknown";
  return labels;
}();

// What one scan found, per kind (indexed by TaskKind).
struct MetricCounts {
  bool threads = false;                                         // the "thread" kind is written (--threads)
  std::uint32_t scanned[task_kinds] = {};                       // stat lines read and parsed
  std::uint32_t unusual[task_kinds][metric_policy_count] = {};  // by metric_policies index
  std::uint32_t real_time[task_kinds] = {};
  std::uint32_t boosted[task_kinds] = {};        // nice < 0
  std::uint32_t deprioritized[task_kinds] = {};  // nice > 10
  std::uint32_t unreadable = 0;                  // found but not read (ScanResult::unreadable)
  bool effective = false;                        // --effective: the two families below are written
  std::uint32_t effective_tasks[task_kinds][reason_kinds] = {};  // tasks with each kind of reason
  LimitedCgroups limited;                                        // the cpu cgroups that limit their tasks
  double scan_timestamp_seconds = 0;                             // Unix time at the end of the scan
  double scan_duration_seconds = 0;
};

// --- counting ---
TaskKind task_kind(const ProcInfo& info);  // thread_of set: thread; else kernel or process
// Index into metric_policies of the policy's label (the report's name, "unknown" for "?").
int metric_policy_index(std::int32_t policy);
// Adds every unusual task (all of them, whatever a list leaves out, but none listed for its
// share alone) to its kind's counts, and every entry's reasons (--effective) to theirs.
void count_unusual(MetricCounts& counts, const std::vector<ProcInfo>& unusual);
// Every count of one scan (the thread kind when threads; the effective families when the
// pass's limiting cgroups are given); the two times are left to the caller.
MetricCounts metric_counts(const ScanResult& scan, bool threads, const LimitedCgroups* limited = nullptr);

// What a file written by write_replaced_file is called in its messages, and the pattern of
// its temporary file's name (mkostemp's, never ending in ".prom").
struct ReplacedFile {
  const char* what;
  const char* temporary;
};
inline constexpr ReplacedFile metrics_file_kind{"metrics file", ".prioscope-metrics-XXXXXX"};
inline constexpr ReplacedFile baseline_file_kind{"baseline", ".prioscope-baseline-XXXXXX"};

// --- the file ---
// Appends a family's "# HELP NAME HELP" and "# TYPE NAME gauge" lines.
void append_gauge_header(std::string& out, const char* name, const char* help);
// The whole exposition: every metric with # HELP and # TYPE (gauges), every
// kind x policy series, zeros included; no timestamps, no process ids.
std::string format_metrics(const MetricCounts& counts);
// Writes content to a new temporary file beside the file path names (its name does not
// end in ".prom"), wholly written with write(2) and closed, mode 0644, then renamed over
// it; the directory is not created. A link is followed by walk_path's rules, so the rename
// goes over the file it leads to. false with error "prioscope: error: cannot write metrics
// file PATH: <reason>" on any failure ("Not a regular file" for a device, a pipe or a
// socket, "Is a directory" for a directory, the link rule's reason for a planted link); the
// temporary file is then removed and an earlier file at path is unchanged.
bool write_metrics_file(const std::string& path, std::string_view content, std::string& error);
// The same for any file so written, its messages naming kind.what ("cannot write baseline PATH").
bool write_replaced_file(const std::string& path, std::string_view content, const ReplacedFile& kind,
                         std::string& error);
// The metrics of one scan (the thread kind when threads) that ended at end_unix_seconds after
// duration_seconds, written to path as write_metrics_file does; false with its error. A scan
// that read no process writes nothing (true): an earlier file stays and ages. More families
// (--rt-check's), whole with their # HELP and # TYPE lines, follow the scan's.
bool write_scan_metrics(const std::string& path, const ScanResult& scan, bool threads,
                        double end_unix_seconds, double duration_seconds, std::string& error,
                        std::string_view more_families = {}, const LimitedCgroups* limited = nullptr);
