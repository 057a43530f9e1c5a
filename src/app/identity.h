// Who the program says it is: its name, its version texts, the metrics it
// logs and its own options, declared here once for the entry, the console,
// the window and the tests.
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

// One option of the application's own: the common parser lets it through to
// the front-end that main picks, which then reads it.
struct AppOption {
  std::string_view name;  // let through as it is, and named in the app-options help line
  bool equals_form;       // also let through every argument beginning with name + "="
};
// In the order of the app-options help line.
inline constexpr AppOption app_option_table[] = {
    {"--logic", true},
    {"--selftest", true},
    {"--threads", false},
    {"--no-kernel", false},
};

// app_metric_names as the list the option declarations and the log take.
inline std::vector<std::string> app_metric_name_list() {
  return std::vector<std::string>(std::begin(app_metric_names), std::end(app_metric_names));
}

// The forms of app_option_table as the common parser takes them ("--x", "--x=").
inline std::vector<std::string> app_option_forms() {
  std::vector<std::string> forms;
  for (const AppOption& option : app_option_table) {
    forms.emplace_back(option.name);
    if (option.equals_form) forms.push_back(std::string(option.name) + "=");
  }
  return forms;
}

// The app-options line of the common help: every name of app_option_table.
inline std::string app_options_help_line() {
  std::string line = "app options:";
  for (const AppOption& option : app_option_table) {
    line += ' ';
    line += option.name;
  }
  return line + " (common options come first; --logic ... is verbatim)";
}
