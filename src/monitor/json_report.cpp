/*
 * Builds a scan's report as a line of JSON, or hands the same scope to the text formatter. Each
 * helper appends to the caller's string, so nothing is parsed or held as a tree. Commas are placed
 * by hand, which fixes the order of calls: the task's keys open an object without a leading comma,
 * and later members bring their own. The braces are added apart from the keys, so a caller can put
 * more keys in the same object.
 */
#include "monitor/json_report.h"

#include "monitor/details.h"
#include "monitor/effective.h"
#include "monitor/report.h"

void append_json_string(std::string& out, std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const char byte : bytes) {
    // Plain char may be signed; without the cast a byte such as 0xe9 would be negative and index
    // outside hex below.
    const unsigned char c = static_cast<unsigned char>(byte);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += byte;
    } else if (c >= 0x20 && c <= 0x7e) {
      out += byte;
    } else {
      // Decoding gives code point c, which a reader takes back as the byte c.
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0x0f];
    }
  }
  out += '"';
}

void append_json_task_keys(std::string& out, const ProcInfo& info) {
  out += "\"pid\":";
  append_json_number(out, info.pid);
  // Zero means the entry is no thread of another process, and the key is left out.
  if (info.thread_of != 0) append_json_member(out, "thread_of", info.thread_of);
  out += ",\"name\":";
  append_json_string(out, info.name);
}

void append_json_entry_keys(std::string& out, const ProcInfo& info) {
  append_json_task_keys(out, info);
  append_json_member(out, "nice", info.nice);
  append_json_member(out, "priority", info.priority);
  append_json_member(out, "rt_priority", info.rt_priority);
  out += ",\"policy\":";
  append_json_string(out, policy_name(info.policy));
  append_json_member(out, "policy_id", info.policy);
  out += is_real_time(info) ? ",\"real_time\":true" : ",\"real_time\":false";
  out += info.kernel ? ",\"kernel\":true" : ",\"kernel\":false";
  if (info.details) {
    out += ",\"details\":";
    append_details_json(out, *info.details);
  }
  if (info.effective) {
    out += ",\"effective\":";
    append_effective_json(out, info.effective->reasons);
  }
}

void append_json_entry(std::string& out, const ProcInfo& info) {
  out += '{';
  append_json_entry_keys(out, info);
  out += '}';
}

std::string json_report(const std::vector<ProcInfo>& unusual, const ReportScope& scope) {
  const ReportCounts counts = count_report(unusual, scope.no_kernel);
  std::string out = "{\"scanned\":";
  append_json_number(out, scope.scanned);
  append_json_member(out, "listed", counts.listed);
  append_json_member(out, "real_time", counts.real_time);
  // Presence decides, not the value: a count of 0 still writes the three thread keys.
  if (scope.threads_scanned) {
    append_json_member(out, "threads_scanned", *scope.threads_scanned);
    append_json_member(out, "threads_listed", counts.threads_listed);
    append_json_member(out, "threads_real_time", counts.threads_real_time);
  }
  if (scope.no_kernel) {
    append_json_member(out, "kernel_not_listed", counts.kernel_not_listed);
    append_json_member(out, "kernel_not_listed_real_time", counts.kernel_not_listed_real_time);
  }
  // As the text: with nothing scanned there is nothing to vouch for.
  if (scope.selftest && scope.scanned > 0 && scope.all_read) out += ",\"selftest\":\"ok\"";
  if (scope.effective) append_json_member(out, "effective_listed", counts.effective_listed);
  out += ',';
  // Goes in raw between two fixed pieces, so it must be empty or whole members that each end in a
  // comma.
  out += scope.keys_before_unusual;
  out += "\"unusual\":[";
  bool first = true;
  for (const ProcInfo& info : unusual) {
    // Uses the same no_kernel that count_report was given above, so the two must change together.
    if (scope.no_kernel && info.kernel) continue;  // as the text leaves them out
    if (!first) out += ',';
    first = false;
    append_json_entry(out, info);
  }
  out += "]}\n";
  return out;
}

std::string scan_report(const std::vector<ProcInfo>& unusual, const ReportScope& scope, bool json) {
  if (json) return json_report(unusual, scope);
  std::string text;
  format_report(text, unusual, scope.scanned, scope.selftest, scope.threads_scanned, scope.no_kernel,
                scope.all_read, scope.lines_before_selftest, scope.effective);
  return text;
}
