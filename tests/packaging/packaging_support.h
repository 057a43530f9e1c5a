// Helpers of the packaging tests: the options a help text lists, tools found
// on PATH and the lines of a text; scratch directories (TempDir) and whole files
// (read_file, write_file) come from the shared test support.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "files.h"
#include "temp_dir.h"

// One option as a help text lists it.
struct HelpOption {
  std::string name;          // "--theme"
  bool takes_value = false;  // listed as "--theme <name>" or "--theme=<name>"
};

inline void add_option(std::vector<HelpOption>& options, const HelpOption& option) {
  for (HelpOption& known : options)
    if (known.name == option.name) {
      known.takes_value = known.takes_value || option.takes_value;
      return;
    }
  options.push_back(option);
}

// The options of a help text's option column: lines that start with two
// blanks and "--"; the column ends at the first run of two blanks, or at the
// first word after an option that begins with a lower-case letter (a column
// as wide as its block is followed by one blank). In it, "--opt VALUE" and
// "--opt=VALUE" take a value, "--a / --b" are two options.
inline std::vector<HelpOption> help_column_options(std::string_view help) {
  std::vector<HelpOption> options;
  std::istringstream lines{std::string(help)};
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  --", 0) != 0) continue;
    std::string column = line.substr(2, line.find("  ", 2) - 2);
    std::istringstream words(column);
    std::vector<std::string> tokens;
    for (std::string word; words >> word && !(word[0] >= 'a' && word[0] <= 'z');) tokens.push_back(word);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::string& token = tokens[i];
      if (token.rfind("--", 0) != 0) continue;
      const std::size_t eq = token.find('=');
      HelpOption option{token.substr(0, eq), eq != std::string::npos};
      if (i + 1 < tokens.size() && tokens[i + 1] != "/" && tokens[i + 1].rfind("--", 0) != 0)
        option.takes_value = true;
      add_option(options, option);
    }
  }
  return options;
}

// The "--" words of the help lines "app options: --a --b FILE" and the
// indented lines under it, up to the note "(...)"; "--b FILE" takes a value.
inline std::vector<HelpOption> help_app_options(std::string_view help) {
  std::vector<HelpOption> options;
  std::istringstream lines{std::string(help)};
  bool in_block = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("app options:", 0) == 0) {
      in_block = true;
      line = line.substr(line.find(':') + 1);
    } else if (!in_block || line.rfind(' ', 0) != 0) {
      in_block = false;
      continue;
    }
    std::istringstream words(line);
    for (std::string word; in_block && words >> word;) {
      if (word[0] == '(')
        in_block = false;
      else if (word.rfind("--", 0) == 0)
        add_option(options, {word, false});
      else if (!options.empty())
        options.back().takes_value = true;
    }
  }
  return options;
}

// Full path of a program found on PATH, or empty.
inline std::string program_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
