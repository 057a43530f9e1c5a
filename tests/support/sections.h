// A script's output cut at its "== NAME" lines, for tests that run several
// commands in one shell (a private namespace, say) and check each one.
#pragma once

#include <map>
#include <sstream>
#include <string>

// Every "== NAME" line starts the section NAME (an empty one until lines
// follow); what comes before the first is under "".
inline std::map<std::string, std::string> sections(const std::string& out) {
  std::map<std::string, std::string> parts;
  std::istringstream in(out);
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("== ", 0) == 0) {
      current = line.substr(3);
      parts[current];
      continue;
    }
    parts[current] += line + "\n";
  }
  return parts;
}
