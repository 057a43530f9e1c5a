// What the tests that start tasks with known values in a private PID namespace
// check first, and the lines of what such a run printed.
#pragma once

#include <sched.h>
#include <sys/resource.h>

#include <cstdio>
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

// The command that runs script under /bin/sh as the first process of a private PID namespace,
// prioscope as its $0 and args as $1...; the namespace ends with the shell.
inline std::vector<std::string> namespace_shell(const std::string& script,
                                                const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc",  "--kill-child",
                                   "/bin/sh",          "-c",    script,   prioscope_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A pid as the report's six-wide column.
inline std::string pid_column(int pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%6d", pid);
  return text;
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
