// The report as one line of JSON for scripts. Names are written so that every
// document is valid ASCII JSON and decodes back to the exact name bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/scan.h"

// The summary keys of one report; each optional group is written only when its flag is set.
struct JsonSummary {
  std::uint32_t scanned = 0;  // "scanned", "listed", "real_time": the summary line's numbers
  std::uint32_t listed = 0;
  std::uint32_t real_time = 0;
  bool threads = false;  // --threads: "threads_scanned", "threads_listed", "threads_real_time"
  std::uint32_t threads_scanned = 0;
  std::uint32_t threads_listed = 0;
  std::uint32_t threads_real_time = 0;
  bool no_kernel = false;               // --no-kernel: "kernel_not_listed", "kernel_not_listed_real_time";
  std::uint32_t kernel_not_listed = 0;  // kernel threads are then left out of "unusual"
  std::uint32_t kernel_not_listed_real_time = 0;
  bool selftest_ok = false;  // "selftest":"ok" (when the text would print its self-test line)
};

// --- pieces ---
// Appends bytes as a quoted JSON string: 0x20..0x7E as they are except '"' and '\'
// (written \" and \\), every other byte B as \u00XX (two lower-case hex digits).
void append_json_string(std::string& out, std::string_view bytes);
// Appends one entry: {"pid":P,("thread_of":PID,)"name":...,"kernel":false}, keys in report order.
void append_json_entry(std::string& out, const ProcInfo& info);

// --- the whole report ---
// One line: the summary keys, then "unusual" with the entries of unusual in list order
// (kernel threads left out when summary.no_kernel), then "}\n".
std::string json_report(const JsonSummary& summary, const std::vector<ProcInfo>& unusual);
