// The report as one line of JSON for scripts. Names are written so that every
// document is valid ASCII JSON and decodes back to the exact name bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/report.h"
#include "monitor/scan.h"

// What a report covers beside its counts; each optional key group is written only when asked for.
struct JsonReportScope {
  std::uint32_t scanned = 0;  // "scanned"
  // --threads: "threads_scanned", "threads_listed", "threads_real_time"
  std::optional<std::uint32_t> threads_scanned = std::nullopt;
  // --no-kernel: "kernel_not_listed", "kernel_not_listed_real_time", and no kernel thread's entry
  bool no_kernel = false;
  bool selftest = false;  // "selftest":"ok" when scanned > 0 and all_read (when the text prints its line)
  bool all_read = true;   // every entry could be read: the text may vouch with its closing lines
};

// --- pieces ---
// Appends bytes as a quoted JSON string: 0x20..0x7E as they are except '"' and '\'
// (written \" and \\), every other byte B as \u00XX (two lower-case hex digits).
void append_json_string(std::string& out, std::string_view bytes);
// Appends one entry: {"pid":P,("thread_of":PID,)"name":...,"kernel":false}, keys in report order.
void append_json_entry(std::string& out, const ProcInfo& info);

// --- the whole report ---
// One line: "scanned", "listed" and "real_time" (counts from count_report with the same
// no_kernel), the optional groups of scope, then "unusual" with the listed entries of
// unusual in list order, then "}\n".
std::string json_report(const std::vector<ProcInfo>& unusual, const ReportCounts& counts,
                        const JsonReportScope& scope);
// The report in the format asked for: json_report when json, else format_report's text, with
// the same scope.
std::string scan_report(const std::vector<ProcInfo>& unusual, const JsonReportScope& scope, bool json);
