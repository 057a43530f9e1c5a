// Who the program says it is: its name, its version texts and the metrics it
// logs, declared here once for the entry, the console and the window.
#pragma once

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view app_name = "prioscope";     // --version, help, the log's app column
inline constexpr std::string_view app_version = "1.0.0";      // the common options' --version
inline constexpr std::string_view console_version = "0.1.0";  // the console front-end's own --version
// The CSV log's metric columns, in the order sample_proc_metrics returns the values.
inline constexpr std::string_view app_metric_names[] = {"process_count", "procs_running"};

// app_metric_names as the list the option declarations and the log take.
inline std::vector<std::string> app_metric_name_list() {
  return std::vector<std::string>(std::begin(app_metric_names), std::end(app_metric_names));
}
