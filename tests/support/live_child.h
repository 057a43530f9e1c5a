// A program running beside a test or a benchmark, its standard streams on
// pipes, read as it writes (no GoogleTest, so the benchmarks link it too).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "run_binary.h"

// A started child in a process group of its own; killed (the whole group) and
// reaped when the record goes away.
struct LiveChild {
  pid_t pid = -1;
  int in_fd = -1;        // write end of its standard input; -1 once closed
  int out_fd = -1;       // read end of its standard output; -1 at its end
  int err_fd = -1;       // read end of its standard error; -1 at its end
  std::string out;       // its standard output so far
  std::string err;       // its standard error so far
  int status = -1;       // exit status, or 128 + signal number, once reaped
  long max_rss_kib = 0;  // its ru_maxrss, once reaped
  LiveChild() = default;
  LiveChild(const LiveChild&) = delete;
  LiveChild& operator=(const LiveChild&) = delete;
  ~LiveChild();
};

// --- running ---
// Starts argv (argv[0] a path) with env's changes, standard input from a pipe (or /dev/null
// when no_input), standard output to out_target when >= 0 (then out_fd stays -1) else a pipe.
// False when it could not be started.
bool start_live_child(LiveChild& child, const std::vector<std::string>& argv, const ChildEnv& env = {},
                      bool no_input = false, int out_target = -1);
void send_to_child(LiveChild& child, std::string_view text);  // writes to its standard input
void close_child_input(LiveChild& child);
// Reads what the child writes until done(child) holds (checked after each read and at once),
// both outputs ended or timeout_ms passed; the value of done at the end.
bool read_child_until(LiveChild& child, const std::function<bool(const LiveChild&)>& done, int timeout_ms);
// read_child_until the child's standard output holds text.
bool read_child_until_out_holds(LiveChild& child, std::string_view text, int timeout_ms);
// Sends command and a line feed, then read_child_until the child's standard error has a line
// more than before (its reply).
bool send_and_read_reply(LiveChild& child, std::string_view command, int timeout_ms);
// Reads both outputs to their end and reaps the child within timeout_ms; false (child still
// running) on time-out.
bool wait_for_child(LiveChild& child, int timeout_ms);
// Sends signal_number to the child itself (not its group).
void signal_child(const LiveChild& child, int signal_number);
