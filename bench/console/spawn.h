// Running a program as a whole process and reading what it cost.
#pragma once

#include <string>
#include <vector>

// One finished run of a program.
struct ChildRun {
  bool ok = false;  // started and reaped; false with error set
  std::string error;
  int status = -1;       // exit status, or 128 + signal
  double seconds = 0;    // fork to reaped, wall clock
  long max_rss_kib = 0;  // ru_maxrss of the child as wait4 reports it
  std::string output;    // standard output when captured
};

// --- time ---
double now_seconds();  // monotonic clock, in seconds

// --- lookup ---
// Absolute path of program in PATH (or program itself if it holds a "/"); empty if not found.
std::string find_program(const std::string& program);

// --- running ---
// Forks and execs argv[0] with argv and this process's environment plus the
// "NAME=value" entries of env_set; stdout is captured when capture is set,
// otherwise it and stderr go to /dev/null. Waits for the child with wait4.
// With share_memory the child is started by vfork instead: it then costs the
// same however large this process is and however many children it has (a
// fork copies the page tables and joins the memory it shares with every
// earlier child: about 100 ms more at 30000 idle processes, and noisy), but
// its max_rss_kib starts from this process's peak, so it tells nothing.
ChildRun run_child(const std::vector<std::string>& argv, bool capture,
                   const std::vector<std::string>& env_set = {}, bool share_memory = false);
// The environment execve gets for env_set: this process's, each NAME in env_set replaced.
std::vector<std::string> child_environment(const std::vector<std::string>& env_set);
// Runs argv under "strace -f -c" and returns the total number of system calls
// of the traced processes, or -1 with error set.
long count_system_calls(const std::string& strace_path, const std::vector<std::string>& argv,
                        std::string& error);
