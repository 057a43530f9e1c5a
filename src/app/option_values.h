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

// A word of the command line as a message may show it: bytes outside 0x20..0x7E
// (a terminal's control bytes among them) become '?'.
inline std::string shown_word(std::string_view word) {
  std::string shown(word);
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  return shown;
}

// --- values ---
// text converted as a whole by strtod into seconds (stored even when refused); true when the
// whole text was a decimal number > 0 and <= longest. Only a sign, digits, a point and an
// exponent are decimal: strtod's leading blanks, hexadecimal, "inf" and "nan" are refused.
inline bool parse_seconds(const std::string& text, double longest, double& seconds) {
  char* end = nullptr;
  seconds = std::strtod(text.c_str(), &end);
  const bool decimal = text.find_first_not_of("0123456789+-.eE") == std::string::npos;
  return decimal && end == text.c_str() + text.size() && seconds > 0 && seconds <= longest;
}
