// The report of unusual processes: the scheduling classes it names, what its
// summaries count, its lines, and the bounded formatting every message uses.
// The JSON form (monitor/json_report.h) and the metrics read the same table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/scan.h"

// --- records ---

// One scheduling class: its id in the stat line, the name the text, the JSON and the
// metrics' labels show, and whether it alone makes a task real-time.
struct SchedPolicy {
  std::int32_t id;
  const char* name;
  bool real_time;
};

// The classes Linux documents, in the order the metrics list them; 4 is unused and any
// id not here is unknown ("?", not real-time). EXT is sched_ext (Linux 6.12 and later:
// a BPF scheduler runs the task).
inline constexpr SchedPolicy sched_policies[] = {
    {0, "OTHER", false}, {1, "FIFO", true},     {2, "RR", true},   {3, "BATCH", false},
    {5, "IDLE", false},  {6, "DEADLINE", true}, {7, "EXT", false},
};
inline constexpr const char* unknown_policy_name = "?";

// What a report covers beside its list; the text and the JSON print the same groups.
struct ReportScope {
  std::uint32_t scanned = 0;  // "N processes scanned", "scanned"
  // --threads: the other threads' summary, "threads_scanned", "threads_listed", "threads_real_time"
  std::optional<std::uint32_t> threads_scanned = std::nullopt;
  // --no-kernel: no kernel thread's line or entry, and their count apart
  bool no_kernel = false;
  bool selftest = false;  // the self-test line, "selftest":"ok" (when scanned > 0 and all_read)
  bool all_read = true;   // every entry could be read: the report may vouch with its closing lines
  // --rt-check: the text's lines after everything the summaries bring, before the self-test line;
  // the JSON's keys (each with its trailing comma) before "unusual"
  std::string_view lines_before_selftest = {};
  std::string_view keys_before_unusual = {};
  bool effective = false;  // --effective: the tasks listed for their share alone counted apart
};

// What the report's summaries count: processes and threads (thread_of set) of the unusual
// list, and how many of each are real-time; with kernel threads left out, those apart.
// Every output format prints these.
struct ReportCounts {
  int listed = 0;
  int real_time = 0;
  int threads_listed = 0;
  int threads_real_time = 0;
  int kernel_not_listed = 0;  // kernel threads left out of the list (0 unless asked to)
  int kernel_not_listed_real_time = 0;
  int effective_listed = 0;  // --effective: listed for their share alone (for_share), not counted above
};

// --- formatting ---
// printf-style formatting into at most 8191 characters; longer results are cut.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same, appended to out without a text of its own.
void append_format(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// --- classes and marks ---
const SchedPolicy* find_policy(std::int32_t id);  // its row of sched_policies; nullptr when unknown
const char* policy_name(std::int32_t id);         // the row's name, else unknown_policy_name
bool is_real_time(const ProcInfo& info);          // rt_priority > 0, or a real-time class
bool is_boosted(const ProcInfo& info);            // nice < 0: the "boosted" mark
bool is_deprioritized(const ProcInfo& info);      // nice > 10: the "heavily deprioritized" mark

// --- counting ---
// By is_real_time; with no_kernel, kernel threads count only as not listed; an entry listed
// for its share alone (for_share) counts only as effective_listed.
ReportCounts count_report(const std::vector<ProcInfo>& unusual, bool no_kernel = false);
// The scope of a report on scan: its counts, the threads' when threads, and the rest as given.
ReportScope report_scope(const ScanResult& scan, bool threads, bool no_kernel, bool selftest = false,
                         bool effective = false);

// --- printing ---
// The name's bytes outside 0x20..0x7E as "?", so a name can neither break its line
// nor send terminal controls; cut to fit capacity (terminator included).
void printable_name(const std::string& name, char* out, std::size_t capacity);
// Appends the report line of one entry: its values, a thread's suffix, the nice marker and,
// when it has them, its details' list and then what changes its share.
void append_report_line(std::string& out, const ProcInfo& info);
// Appends one line per process (a thread's line, thread_of set, at its place), the
// summary and, when other threads were scanned (given), their summary; with no_kernel
// no kernel thread's line, and the line counting them after the summaries; when
// scanned > 0 and every entry could be read (all_read) also the all-default line
// (nothing listed) and the self-test line, with lines_before_selftest before it; with
// effective, after the summaries, the count of the tasks listed for their share alone.
void format_report(std::string& out, const std::vector<ProcInfo>& unusual, std::uint32_t scanned,
                   bool selftest, std::optional<std::uint32_t> threads_scanned = std::nullopt,
                   bool no_kernel = false, bool all_read = true, std::string_view lines_before_selftest = {},
                   bool effective = false);
