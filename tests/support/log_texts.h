// What the two CSV logs look like, for the tests that read them.
#pragma once

#include <sys/types.h>

#include <regex>
#include <string>
#include <vector>

namespace log_texts {

inline const std::string gui_header = "timestamp,app,event,process_count,procs_running";
inline const std::string console_header =
    "timestamp,app,event,processes_total,processes_running,processes_sleeping,processes_zombie,threads_total";
inline const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";  // a UTC timestamp, as a pattern
inline const std::vector<std::string> metrics = {"process_count", "procs_running"};
inline constexpr uid_t nobody = 65534;  // the unprivileged user the root-only tests act as

// The whole text matches the regular expression.
inline bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

}  // namespace log_texts
