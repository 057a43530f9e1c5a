/*
 * Turns the list of unusual tasks into the text report, and holds the bounded formatting and class
 * lookups that the real-time check uses too. format_report writes the entries' lines, has
 * count_report go over the same list for the summaries, and adds the closing statements when the
 * counts allow them. Names and real-time flags both come through find_policy, so they rest on one
 * table row. Text is appended to the caller's string by append_vformat, whose limit applies to a
 * single piece and not to the whole report. No state is kept between calls.
 */
#include "monitor/report.h"

#include <cstdarg>
#include <cstdio>

#include "monitor/details.h"
#include "monitor/effective.h"

namespace {

constexpr std::size_t format_buffer_bytes = 8192;

// vsnprintf into a stack buffer of format_buffer_bytes, appended to out.
void append_vformat(std::string& out, const char* format, va_list args) {
  char buffer[format_buffer_bytes];
  int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  // A negative result is a formatting error, so nothing is appended and out stays as it was.
  if (n < 0) return;
  std::size_t length = static_cast<std::size_t>(n);
  // vsnprintf returns the length the whole result would have had. For 9000 characters the buffer
  // holds 8191 and the terminator, so the length is brought down to 8191; otherwise append would
  // read past the buffer.
  if (length >= sizeof buffer) length = sizeof buffer - 1;
  out.append(buffer, length);
}

const char* nice_marker(const ProcInfo& info) {
  if (is_boosted(info)) return "  <-- negative nice (boosted)";
  if (is_deprioritized(info)) return "  <-- heavily deprioritized";
  return "";
}

}  // namespace

void printable_name(const std::string& name, char* out, std::size_t capacity) {
  // The n + 1 in the loop keeps a byte for the terminator, so capacity must be at least 1. With
  // capacity 4, "audio" becomes "aud".
  std::size_t n = 0;
  for (; n < name.size() && n + 1 < capacity; ++n) {
    // Bytes are judged one by one, so a two-byte UTF-8 letter shows as two question marks.
    unsigned char c = static_cast<unsigned char>(name[n]);
    out[n] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '?';
  }
  out[n] = '\0';
}

void append_format(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  append_vformat(out, format, args);
  va_end(args);
}

std::string format_text(const char* format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  append_vformat(text, format, args);
  va_end(args);
  return text;
}

const SchedPolicy* find_policy(std::int32_t id) {
  // The id cannot serve as an index: 4 has no row, so id 7 sits at index 6.
  for (const SchedPolicy& row : sched_policies)
    if (row.id == id) return &row;
  return nullptr;
}

const char* policy_name(std::int32_t id) {
  const SchedPolicy* row = find_policy(id);
  return row ? row->name : unknown_policy_name;
}

bool is_real_time(const ProcInfo& info) {
  const SchedPolicy* row = find_policy(info.policy);
  // A positive rt_priority is enough even for a policy without a row; a DEADLINE task with
  // rt_priority 0 is caught by its row's flag.
  return info.rt_priority > 0 || (row && row->real_time);
}

bool is_boosted(const ProcInfo& info) { return info.nice < 0; }

bool is_deprioritized(const ProcInfo& info) { return info.nice > 10; }

void append_report_line(std::string& out, const ProcInfo& info) {
  char name[256];
  printable_name(info.name, name, sizeof name);
  if (info.thread_of != 0)
    append_format(out, "%6d %-20.20s nice %+ld  priority %ld  rt_priority %ld  policy %s  thread of %d%s",
                  info.pid, name, static_cast<long>(info.nice), static_cast<long>(info.priority),
                  static_cast<long>(info.rt_priority), policy_name(info.policy), info.thread_of,
                  nice_marker(info));
  else
    append_format(out, "%6d %-20.20s nice %+ld  priority %ld  rt_priority %ld  policy %s%s", info.pid, name,
                  static_cast<long>(info.nice), static_cast<long>(info.priority),
                  static_cast<long>(info.rt_priority), policy_name(info.policy), nice_marker(info));
  if (info.details) append_details_text(out, *info.details);
  if (info.effective) append_effective_text(out, info.effective->reasons);
  out += '\n';
}

ReportCounts count_report(const std::vector<ProcInfo>& unusual, bool no_kernel) {
  ReportCounts counts;
  for (const ProcInfo& info : unusual) {
    // Tested before the kernel check, so a kernel thread listed for its share alone never reaches
    // kernel_not_listed; with no_kernel it is counted nowhere.
    if (info.for_share) {
      if (!no_kernel || !info.kernel) ++counts.effective_listed;
      continue;
    }
    if (no_kernel && info.kernel) {
      ++counts.kernel_not_listed;
      if (is_real_time(info)) ++counts.kernel_not_listed_real_time;
      continue;
    }
    const bool thread = info.thread_of != 0;
    // The conditional yields the member itself, so the increment lands in one of the two counts.
    ++(thread ? counts.threads_listed : counts.listed);
    if (is_real_time(info)) ++(thread ? counts.threads_real_time : counts.real_time);
  }
  return counts;
}

ReportScope report_scope(const ScanResult& scan, bool threads, bool no_kernel, bool selftest,
                         bool effective) {
  return {.scanned = scan.scanned,
          .threads_scanned = threads ? std::optional(scan.threads_scanned) : std::nullopt,
          .no_kernel = no_kernel,
          .selftest = selftest,
          .all_read = scan.unreadable == 0,
          .effective = effective};
}

void format_report(std::string& out, const std::vector<ProcInfo>& unusual, std::uint32_t scanned,
                   bool selftest, std::optional<std::uint32_t> threads_scanned, bool no_kernel, bool all_read,
                   std::string_view lines_before_selftest, bool effective) {
  for (const ProcInfo& info : unusual)
    if (!no_kernel || !info.kernel) append_report_line(out, info);
  // Takes the same no_kernel as the loop above, so that summaries and lines agree. With three
  // kernel threads left out and nothing else in the list, the closing line speaks of user
  // processes alone.
  const ReportCounts counts = count_report(unusual, no_kernel);
  append_format(out, "%d processes scanned, %d with unusual nice/priority (%d real-time)\n",
                static_cast<int>(scanned), counts.listed, counts.real_time);
  // Counted even when nothing was scanned, like the line above.
  if (threads_scanned)
    append_format(out, "%d other threads scanned, %d with unusual nice/priority (%d real-time)\n",
                  static_cast<int>(*threads_scanned), counts.threads_listed, counts.threads_real_time);
  // Also when nothing was left out, so that asking always shows the answer.
  if (no_kernel)
    append_format(out, "%d kernel threads with unusual nice/priority not listed (%d real-time)\n",
                  counts.kernel_not_listed, counts.kernel_not_listed_real_time);
  if (effective)
    append_format(out, "%d more listed for what autogroups, cgroups, clamps, slices or I/O classes change\n",
                  counts.effective_listed);
  // With nothing scanned, or not everything, there is nothing to vouch for.
  const bool vouched = scanned > 0 && all_read;
  // Kernel threads left out may still be unusual: then only user processes can be vouched for.
  if (vouched && counts.listed == 0 && counts.threads_listed == 0 && counts.effective_listed == 0)
    out += counts.kernel_not_listed > 0 ? "all user processes run at the default nice 0 / normal policy\n"
                                        : "all processes run at the default nice 0 / normal policy\n";
  // Added even when nothing was scanned or an entry was unreadable, unlike the self-test line
  // after it.
  out += lines_before_selftest;
  if (vouched && selftest) append_format(out, "selftest: ok (%d scanned)\n", static_cast<int>(scanned));
}
