// parse_stat against a slow reference that follows the stat-line rules word
// for word: the name between the first "(" and the last ")", fields split at
// blanks from two bytes after the ")", values read the way atol reads them,
// the flags word (field 9) only as an exact unsigned 32-bit decimal.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "monitor/scan.h"

namespace {

struct Expected {
  std::string name;
  std::int32_t priority = 0, nice = 0, rt_priority = 0, policy = 0;
  bool kernel = false;
};

// PF_KTHREAD in a flags word that is nothing but an unsigned 32-bit decimal
// (a line feed may end the line after it); any other word is a user task.
bool kernel_word(std::string word) {
  if (!word.empty() && word.back() == '\n') word.pop_back();
  std::uint32_t flags = 0;
  const char* end = word.data() + word.size();
  const std::from_chars_result r = std::from_chars(word.data(), end, flags);
  return !word.empty() && r.ec == std::errc() && r.ptr == end && (flags & 0x00200000u) != 0;
}

// An optional sign, then digits up to the first other byte; the value held
// exactly (saturated far above 32 bits) and then clamped to 32 bits.
std::int32_t atol_like(const std::string& word) {
  std::size_t i = 0;
  int sign = 1;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) sign = word[i++] == '-' ? -1 : 1;
  __int128 value = 0;
  for (; i < word.size() && word[i] >= '0' && word[i] <= '9'; ++i) {
    value = value * 10 + (word[i] - '0');
    if (value > (static_cast<__int128>(1) << 64)) value = static_cast<__int128>(1) << 64;
  }
  value *= sign;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

std::optional<Expected> reference_parse(const std::string& line) {
  std::size_t open = std::string::npos, close = std::string::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '(' && open == std::string::npos) open = i;
    if (line[i] == ')') close = i;
  }
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  Expected e;
  for (std::size_t i = open + 1; i < close && e.name.size() < 255; ++i) e.name += line[i];

  // Words after the name; word k (from 1) is field k + 2.
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = close + 2; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += line[i];
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  auto field = [&](std::size_t number) {
    return number - 2 <= words.size() ? atol_like(words[number - 3]) : 0;
  };
  e.kernel = words.size() >= 7 && kernel_word(words[6]);
  e.priority = field(18);
  e.nice = field(19);
  e.rt_priority = field(40);
  e.policy = field(41);
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string line(reinterpret_cast<const char*>(data), size);
  const std::int32_t pid = size > 0 ? static_cast<std::int32_t>(data[0]) * 131 : 1;

  const std::optional<ProcInfo> got = parse_stat(pid, line);
  const std::optional<Expected> want = reference_parse(line);
  FUZZ_CHECK(got.has_value() == want.has_value(), "accepted " << got.has_value() << ", expected "
                                                              << want.has_value() << " for '"
                                                              << fuzz_escaped(line) << "'");
  if (!got) return 0;
  FUZZ_CHECK(got->pid == pid, "pid " << got->pid);
  FUZZ_CHECK(got->name == want->name,
             "name '" << fuzz_escaped(got->name) << "', expected '" << fuzz_escaped(want->name) << "'");
  FUZZ_CHECK(got->priority == want->priority && got->nice == want->nice &&
                 got->rt_priority == want->rt_priority && got->policy == want->policy,
             "priority/nice/rt/policy " << got->priority << "/" << got->nice << "/" << got->rt_priority << "/"
                                        << got->policy << ", expected " << want->priority << "/" << want->nice
                                        << "/" << want->rt_priority << "/" << want->policy << " for '"
                                        << fuzz_escaped(line) << "'");
  FUZZ_CHECK(got->kernel == want->kernel, "kernel " << got->kernel << ", expected " << want->kernel
                                                    << " for '" << fuzz_escaped(line) << "'");
  const bool unusual = want->nice != 0 || want->policy != 0 || want->rt_priority > 0;
  FUZZ_CHECK(is_unusual(*got) == unusual, "is_unusual " << is_unusual(*got));
  return 0;
}
