// The scan's counts in the Prometheus text format, for node_exporter's textfile
// collector, and the file written so that the collector never reads half of it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/scan.h"

// Kinds of task, in the order the metrics list them.
enum class TaskKind { process, kernel, thread };  // user process, kernel thread, other thread
constexpr int task_kinds = 3;
// Policy labels of prioscope_unusual_tasks, "unknown" last (every value the report shows as "?").
constexpr const char* metric_policies[] = {"OTHER", "FIFO",     "RR",  "BATCH",
                                           "IDLE",  "DEADLINE", "EXT", "unknown"};
constexpr int metric_policy_count = sizeof metric_policies / sizeof metric_policies[0];

// What one scan found, per kind (indexed by TaskKind).
struct MetricCounts {
  bool threads = false;                                         // the "thread" kind is written (--threads)
  std::uint32_t scanned[task_kinds] = {};                       // stat lines read and parsed
  std::uint32_t unusual[task_kinds][metric_policy_count] = {};  // by metric_policies index
  std::uint32_t real_time[task_kinds] = {};
  std::uint32_t boosted[task_kinds] = {};        // nice < 0
  std::uint32_t deprioritized[task_kinds] = {};  // nice > 10
  double scan_timestamp_seconds = 0;             // Unix time at the end of the scan
  double scan_duration_seconds = 0;
};

// --- counting ---
TaskKind task_kind(const ProcInfo& info);  // thread_of set: thread; else kernel or process
// Index into metric_policies of the policy's label (the report's name, "unknown" for "?").
int metric_policy_index(std::int32_t policy);
// Adds every unusual task (all of them, whatever a list leaves out) to its kind's counts.
void count_unusual(MetricCounts& counts, const std::vector<ProcInfo>& unusual);
// Every count of one scan (the thread kind when threads); the two times are left to the caller.
MetricCounts metric_counts(const ScanResult& scan, bool threads);

// --- the file ---
// The whole exposition: every metric with # HELP and # TYPE (gauges), every
// kind x policy series, zeros included; no timestamps, no process ids.
std::string format_metrics(const MetricCounts& counts);
// Writes content to a new temporary file in path's directory (its name does not
// end in ".prom"), wholly written with write(2) and closed, mode 0644, then
// renamed over path; the directory is not created. false with error "prioscope:
// error: cannot write metrics file PATH: <reason>" on any failure; the temporary
// file is then removed and an earlier file at path is unchanged.
bool write_metrics_file(const std::string& path, std::string_view content, std::string& error);
