// The report as one line of JSON for scripts. Names are written so that every
// document is valid ASCII JSON and decodes back to the exact name bytes.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/report.h"
#include "monitor/scan.h"

// --- pieces ---
// Appends value in plain decimal, with no allocation (a report may hold thousands of entries).
template <typename Integer>
void append_json_number(std::string& out, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}
// Appends ,"key":value with value in plain decimal: one member after the first of an object.
template <typename Integer>
void append_json_member(std::string& out, std::string_view key, Integer value) {
  out += ",\"";
  out += key;
  out += "\":";
  append_json_number(out, value);
}
// Appends bytes as a quoted JSON string: 0x20..0x7E as they are except '"' and '\'
// (written \" and \\), every other byte B as \u00XX (two lower-case hex digits).
void append_json_string(std::string& out, std::string_view bytes);
// Appends the keys that name a task, no braces: "pid":P,("thread_of":PID,)"name":"...".
void append_json_task_keys(std::string& out, const ProcInfo& info);
// Appends every key of an entry, no braces: the task's keys, then its values to "kernel":false,
// then "details":{...} and "effective":[...] when it has them.
void append_json_entry_keys(std::string& out, const ProcInfo& info);
// Appends one entry: {"pid":P,("thread_of":PID,)"name":...,"kernel":false}, keys in report order.
void append_json_entry(std::string& out, const ProcInfo& info);

// --- the whole report ---
// One line: "scanned", "listed" and "real_time" (counted as count_report counts with
// scope's no_kernel), the optional groups of scope, its keys_before_unusual, then
// "unusual" with the listed entries of unusual in list order, then "}\n".
std::string json_report(const std::vector<ProcInfo>& unusual, const ReportScope& scope);
// The report in the format asked for: json_report when json, else format_report's text, with
// the same scope.
std::string scan_report(const std::vector<ProcInfo>& unusual, const ReportScope& scope, bool json);
