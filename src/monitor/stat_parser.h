// The stat line of one task (PID/stat or PID/task/TID/stat): a pure parser
// over its bytes. parse_stat and is_unusual (monitor/scan.h) are built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "monitor/scan.h"

namespace proc_scan {

constexpr std::size_t max_name_bytes = 255;   // a longer command name is cut to this
constexpr std::size_t max_stat_bytes = 2047;  // the most one read of a stat file takes

// The values the scan takes from one stat line; name points into the parsed bytes.
struct StatFields {
  std::string_view name;
  std::int32_t nice = 0;
  std::int32_t priority = 0;
  std::int32_t rt_priority = 0;
  std::int32_t policy = 0;
  bool kernel = false;
  char state = 0;
  std::int32_t num_threads = 0;
  std::uint64_t start_time = 0;
};

// --- parsing ---
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Parses a whole stat line in place; false when it has no "(" before its last ")".
bool parse_stat_fields(std::string_view content, StatFields& fields);
// Copies the parsed values, the name included, into info, with id as its pid.
void fill_info(ProcInfo& info, std::int32_t id, const StatFields& fields);

// --- the unusual-task rule ---
// A nice value other than 0, a policy other than the normal one, or a real-time priority.
constexpr bool unusual_values(std::int32_t nice, std::int32_t policy, std::int32_t rt_priority) {
  return nice != 0 || policy != 0 || rt_priority > 0;
}

}  // namespace proc_scan
