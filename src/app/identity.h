// Who the program says it is: its name, its version texts, the metrics it
// logs and its own options, declared here once for the entry, the console,
// the window and the tests.
#pragma once

#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr std::string_view app_name = "prioscope";     // --version, help, the log's app column
inline constexpr std::string_view app_version = "1.0.0";      // the common options' --version
inline constexpr std::string_view console_version = "0.1.0";  // the console front-end's own --version
// The CSV log's metric columns, in the order sample_proc_metrics returns the values.
inline constexpr std::string_view app_metric_names[] = {"process_count", "procs_running"};

// One option of the application's own: the common parser lets it through to
// the front-end that main picks, which then reads it.
struct AppOption {
  std::string_view name;        // let through as it is, and named in the app-options help line
  bool equals_form;             // also let through every argument beginning with name + "="
  std::string_view value = {};  // the value's name in the help ("FILE"); non-empty: the next
                                // argument is its value, let through with it whatever it is
};
// In the order of the app-options help line.
inline constexpr AppOption app_option_table[] = {
    {"--logic", true},      {"--selftest", true},       {"--threads", false},
    {"--no-kernel", false}, {"--json", false},          {"--metrics", true, "FILE"},
    {"--watch", false},     {"--details", false},       {"--effective", false},
    {"--rt-check", false},  {"--expect", true, "FILE"}, {"--baseline", true, "FILE"},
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

// The names of app_option_table whose value is the next argument when no "=" gives it.
inline std::vector<std::string> app_valued_options() {
  std::vector<std::string> names;
  for (const AppOption& option : app_option_table)
    if (!option.value.empty()) names.emplace_back(option.name);
  return names;
}

// head, then the words joined by blanks; a word that would pass column width
// starts a new line, indented under the first word (no final line end).
inline std::string wrapped_words(std::string_view head, const std::vector<std::string>& words,
                                 std::size_t width) {
  const std::size_t indent = head.size() + 1;
  std::string text(head);
  std::size_t line = head.size();
  for (const std::string& word : words) {
    const bool wrap = line > indent && line + 1 + word.size() > width;
    if (wrap) {
      text += '\n';
      text.append(indent, ' ');
    } else {
      text += ' ';
    }
    line = (wrap ? indent : line + 1) + word.size();
    text += word;
  }
  return text;
}

// The app-options lines of the common help (no final line end): every name of
// app_option_table with its value, wrapped at column 83, then the note on a
// line of its own under the first name.
inline std::string app_options_help_line() {
  constexpr std::string_view head = "app options:";
  std::vector<std::string> words;
  for (const AppOption& option : app_option_table) {
    std::string word(option.name);
    if (!option.value.empty()) {
      word += ' ';
      word += option.value;
    }
    words.push_back(std::move(word));
  }
  std::string text = wrapped_words(head, words, 83);
  text += '\n';
  text.append(head.size() + 1, ' ');
  return text + "(common options come first; --logic ... is verbatim)";
}
