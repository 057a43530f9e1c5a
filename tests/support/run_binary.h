// Runs a program as a child process and collects what it printed.
#pragma once

#include <string>
#include <vector>

#include "app/clock.h"  // monotonic_ms, for the time limits of the helpers

// What a finished child left behind.
struct ChildResult {
  std::string out;         // everything it wrote to standard output
  std::string err;         // everything it wrote to standard error
  int status = -1;         // exit status, or 128 + signal number when killed
  bool timed_out = false;  // killed by run_binary after the time limit
};

// Environment changes for the child: entries "NAME=value" set a variable,
// entries "NAME" (no '=') remove it. DISPLAY is removed unless set here, and
// so is every variable whose name starts with one of cleared_prefixes.
struct ChildEnv {
  std::vector<std::string> changes;
  std::vector<std::string> cleared_prefixes = {};
};

// This process's environment as a child gets it under env ("NAME=value"
// entries); built before fork, since the child may only make async-signal-safe
// calls when the parent has threads.
std::vector<std::string> child_environment(const ChildEnv& env);

// An argument vector and an environment as execve takes them, built before fork; args
// points into argv, envp into env_text.
struct ExecVectors {
  std::vector<std::string> env_text;
  std::vector<char*> args;
  std::vector<char*> envp;
};
ExecVectors exec_vectors(const std::vector<std::string>& argv, const ChildEnv& env);

// Runs argv (argv[0] is the path) with the given environment changes and
// standard input from /dev/null; waits at most timeout_ms.
ChildResult run_binary(const std::vector<std::string>& argv, const ChildEnv& env = {},
                       int timeout_ms = 30000);

// Path of the built prioscope binary.
const char* prioscope_path();
