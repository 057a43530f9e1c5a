// Watching: a console run that scans again every interval and prints what
// changed since the scan before.
//
// The change detection, the line texts, the counts and the timing are pure
// functions; the loop (monitor/watch_loop.h) is a template over its environment
// (clock, wait, output), so tests drive it with a clock of their own and a
// fixture tree they rewrite between scans. run_watch runs it with the monotonic
// clock, the stop signals and standard output.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/clock.h"
#include "app/run_result.h"
#include "monitor/expect.h"
#include "monitor/scan.h"

// --- records ---

// What happened to one listed task between two scans.
enum class ChangeKind {
  unusual,          // new, or its values left the defaults
  changed,          // still unusual, with other values
  back_to_default,  // still there, values back to the defaults
  gone,             // exited, or its id now belongs to another task
};

// One change; task holds the entry as this scan read it, or as the scan before
// read it for back_to_default and gone.
struct TaskChange {
  ChangeKind kind = ChangeKind::unusual;
  ProcInfo task;
};

// What to watch and where to report it.
struct WatchSettings {
  const char* proc_root = "/proc";  // tests pass a fixture tree
  double interval = 5.0;            // seconds between scan starts, > 0
  bool threads = false;             // also the unusual threads of each process
  bool no_kernel = false;           // kernel threads are not listed, so not watched
  bool json = false;                // the report and the change lines as JSON lines
  bool details = false;             // each listed line with its details (monitor/details.h)
  bool effective = false;           // also the tasks whose share differs, each line with why
  std::string metrics;              // metrics file rewritten after every scan; empty: none
  std::string logging;              // console log path; empty: no log
  // --expect: the rules that apply; the drift is printed and watched instead of the report
  std::optional<std::vector<ExpectRule>> expect = std::nullopt;
  const std::atomic<int>* stop = nullptr;  // non-zero: a scan under way ends early (ScanOptions::stop)
};

// When the next scan starts, in seconds after the first one started.
struct ScanSlot {
  double index = 0;  // scan k belongs to slot k; a late scan to the slot it starts in
  double at = 0;     // when it starts
};

// --- change detection ---
// The entries of a scan's unusual list that its report lists, in scan order.
std::vector<ProcInfo> listed_entries(std::vector<ProcInfo> unusual, bool no_kernel);
// The changes from the entries the scan before listed to the ones this scan lists: first the
// entries that left, in previous order, each as gone; then the new and changed ones, in this
// scan's order. A task is its id and start time, so a reused id is one task gone and another new.
std::vector<TaskChange> detect_changes(const std::vector<ProcInfo>& previous,
                                       const std::vector<ProcInfo>& listed);
// Turns each gone change whose task still reads under proc_root with the same start time
// into back_to_default (it left the list with its values back to the defaults).
void settle_left_tasks(std::vector<TaskChange>& changes, const char* proc_root);
// The console log's five count columns as decimal texts: processes_total, processes_running,
// processes_sleeping, processes_zombie, threads_total.
std::vector<std::string> count_columns(const ScanResult& scan);

// --- texts ---
const char* change_kind_name(ChangeKind kind);  // "unusual", "changed", "default", "gone"
// Appends the text line of one change at UTC time: time + " + " / " ~ " + the report line,
// or time + " - " + id, name and "back to default" / "gone" (a thread's suffix after it).
void append_change_line(std::string& out, std::string_view time, const TaskChange& change);
// Appends the JSON line of one change: {"time":"T","change":KIND, then the entry's keys as in
// the JSON report (for default and gone only "pid", a thread's "thread_of", and "name").
void append_json_change_line(std::string& out, std::string_view time, const TaskChange& change);

// --- timing ---
inline constexpr double min_scan_gap_seconds = 0.001;  // never two scan starts closer than this
// The slot after a scan of slot that started and ended at these times: slot + 1 at its time
// when that is still ahead, else at once in the slot the end falls in (missed slots are not
// made up); never less than min_scan_gap_seconds after started.
ScanSlot next_scan_slot(double slot, double started, double ended, double interval);

// --- running ---
// The watch on the real clock and standard output, the stop signals caught for its length;
// the errors and the status (its lines went out as they were made).
RunResult run_watch(const WatchSettings& settings);
