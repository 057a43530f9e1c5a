// Runs a program as a child process and collects what it printed.
#pragma once

#include <string>
#include <vector>

// What a finished child left behind.
struct ChildResult {
  std::string out;      // everything it wrote to standard output
  std::string err;      // everything it wrote to standard error
  int status = -1;      // exit status, or 128 + signal number when killed
  bool timed_out = false;  // killed by run_binary after the time limit
};

// Environment changes for the child: entries "NAME=value" set a variable,
// entries "NAME" (no '=') remove it. DISPLAY is removed unless set here.
struct ChildEnv {
  std::vector<std::string> changes;
};

// Runs argv (argv[0] is the path) with the given environment changes and
// standard input from /dev/null; waits at most timeout_ms.
ChildResult run_binary(const std::vector<std::string>& argv, const ChildEnv& env = {},
                       int timeout_ms = 30000);

// Path of the built prioscope binary.
const char* prioscope_path();
