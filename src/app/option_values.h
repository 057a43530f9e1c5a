// Reading option arguments, shared by the common-option parser and the console
// front-end: the forms of a valued option, its value, and a length in seconds.
// The rules that differ between them (bounds, messages) stay with each caller.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

// --- option forms ---
// True when arg is name itself or begins with name + "=".
constexpr bool is_option_form(std::string_view arg, std::string_view name) {
  return arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
}

// The value of the valued option at args[index]: what follows its first '=', else the next
// argument (consumed whatever it is: index moves on to it); nullopt when there is none.
// Args is any sequence of texts with size() and operator[] (argv as a span, a vector of strings).
template <typename Args>
std::optional<std::string> option_value(const Args& args, std::size_t& index) {
  const std::string_view arg = args[index];
  const std::size_t eq = arg.find('=');
  if (eq != std::string_view::npos) return std::string(arg.substr(eq + 1));
  if (index + 1 < args.size()) return std::string(std::string_view(args[++index]));
  return std::nullopt;
}

// --- values ---
// text converted as a whole by strtod into seconds (stored even when refused); true when the
// whole text was a number > 0 and <= longest. NaN fails both comparisons, infinity the bound.
inline bool parse_seconds(const std::string& text, double longest, double& seconds) {
  char* end = nullptr;
  seconds = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && seconds > 0 && seconds <= longest;
}
