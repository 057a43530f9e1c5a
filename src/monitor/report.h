// The report of unusual processes, the self-test line and bounded formatting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "monitor/scan.h"

// printf-style formatting into at most 8191 characters; longer results are cut.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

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
};

// "OTHER", "FIFO", "RR", "BATCH", "IDLE", "DEADLINE", "EXT" (0, 1, 2, 3, 5, 6, 7), else "?".
const char* policy_name(std::int32_t policy);

// --- counting ---
// By is_real_time (monitor/scan.h); with no_kernel, kernel threads count only as not listed.
ReportCounts count_report(const std::vector<ProcInfo>& unusual, bool no_kernel = false);

// --- printing ---
// The name's bytes outside 0x20..0x7E as "?", so a name can neither break its line
// nor send terminal controls; cut to fit capacity (terminator included).
void printable_name(const std::string& name, char* out, std::size_t capacity);
// Appends the report line of one entry: its values, a thread's suffix, the nice marker.
void append_report_line(std::string& out, const ProcInfo& info);
// Appends one line per process (a thread's line, thread_of set, at its place), the
// summary and, when other threads were scanned (given), their summary; with no_kernel
// no kernel thread's line, and the line counting them after the summaries; when
// scanned > 0 and every entry could be read (all_read) also the all-default line
// (nothing listed) and the self-test line.
void format_report(std::string& out, const std::vector<ProcInfo>& unusual, std::uint32_t scanned,
                   bool selftest, std::optional<std::uint32_t> threads_scanned = std::nullopt,
                   bool no_kernel = false, bool all_read = true);
