// What the tests that start tasks with known values in a private PID namespace
// check first, and the lines of what such a run printed.
#pragma once

#include <sched.h>
#include <sys/resource.h>

#include <sstream>
#include <string>
#include <vector>

#include "run_binary.h"

// Whether `unshare --pid --fork --mount-proc` is permitted here; why gets what it printed.
inline bool namespaces_allowed(std::string& why) {
  const ChildResult probe = run_binary({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/true"});
  why = probe.err;
  return probe.status == 0;
}

// Whether this process runs at the default nice value and class, so the tasks it starts do too.
inline bool runs_with_default_values() {
  return getpriority(PRIO_PROCESS, 0) == 0 && sched_getscheduler(0) == SCHED_OTHER;
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
