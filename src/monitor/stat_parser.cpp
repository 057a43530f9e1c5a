#include "monitor/stat_parser.h"

#include <climits>

namespace proc_scan {
namespace {

// Decimal value at the start of word as atol reads it, clamped to 32 bits.
std::int32_t word_value(std::string_view word) {
  std::size_t i = 0;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
  long long value = 0;
  for (; i < word.size() && is_digit(word[i]); ++i) {
    value = value * 10 + (word[i] - '0');
    if (value > static_cast<long long>(INT32_MAX) + 1) value = static_cast<long long>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<std::int32_t>(value);
}

// Unsigned decimal value at the start of word; a digit that would pass 64 bits ends it.
std::uint64_t word_unsigned(std::string_view word) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < word.size() && is_digit(word[i]); ++i) {
    const auto digit = static_cast<std::uint64_t>(word[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) break;
    value = value * 10 + digit;
  }
  return value;
}

// The flag the kernel sets on its own threads (include/linux/sched.h).
constexpr std::uint32_t pf_kthread = 0x00200000;

// Whether a flags word (field 9, the kernel's unsigned 32-bit decimal) has
// PF_KTHREAD. Read apart from word_value: its signed clamp turns every word
// above INT32_MAX into 0x7FFFFFFF, which has the bit. Only an exact unsigned
// 32-bit decimal (a line may end right after it) is believed; any other word
// marks a user task, so that a doubtful task is listed rather than hidden.
bool kernel_flags(std::string_view word) {
  if (!word.empty() && word.back() == '\n') word.remove_suffix(1);
  if (word.empty()) return false;
  std::uint64_t value = 0;
  for (char c : word) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return false;
  }
  return (value & pf_kthread) != 0;
}

}  // namespace

// The name lies between the first "(" and the last ")": the command name may
// itself hold ")", blanks and line feeds, and a process must not be able to
// hide from the scan through them.
bool parse_stat_fields(std::string_view content, StatFields& fields) {
  std::size_t open = content.find('(');
  std::size_t close = content.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return false;
  fields.name = content.substr(open + 1, close - open - 1);
  if (fields.name.size() > max_name_bytes) fields.name = fields.name.substr(0, max_name_bytes);

  // Word k after the name is field k + 2 of the documented layout; 3 is the
  // state, 9 the flags, 18 the priority, 19 the nice value, 20 the thread
  // count, 22 the start time, 40 the real-time priority, 41 the policy.
  std::size_t pos = close + 2;
  int field = 2;
  while (pos < content.size() && field < 41) {
    while (pos < content.size() && content[pos] == ' ') ++pos;
    if (pos >= content.size()) break;
    std::size_t end = content.find(' ', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view word = content.substr(pos, end - pos);
    ++field;
    if (field == 3) fields.state = word[0];
    if (field == 9) fields.kernel = kernel_flags(word);
    if (field == 18) fields.priority = word_value(word);
    if (field == 19) fields.nice = word_value(word);
    if (field == 20) fields.num_threads = word_value(word);
    if (field == 22) fields.start_time = word_unsigned(word);
    if (field == 40) fields.rt_priority = word_value(word);
    if (field == 41) fields.policy = word_value(word);
    pos = end;
  }
  return true;
}

void fill_info(ProcInfo& info, std::int32_t id, const StatFields& fields) {
  info.pid = id;
  info.name.assign(fields.name.data(), fields.name.size());
  info.nice = fields.nice;
  info.priority = fields.priority;
  info.rt_priority = fields.rt_priority;
  info.policy = fields.policy;
  info.kernel = fields.kernel;
  info.state = fields.state;
  info.num_threads = fields.num_threads;
  info.start_time = fields.start_time;
}

}  // namespace proc_scan

std::optional<ProcInfo> parse_stat(std::int32_t pid, std::string_view content) {
  proc_scan::StatFields fields;
  if (!proc_scan::parse_stat_fields(content, fields)) return std::nullopt;
  ProcInfo info;
  proc_scan::fill_info(info, pid, fields);
  return info;
}

bool is_unusual(const ProcInfo& info) {
  return proc_scan::unusual_values(info.nice, info.policy, info.rt_priority);
}
