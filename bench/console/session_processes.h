// Idle processes in sessions of their own and in cpu cgroups made for them, for
// the --effective figures: what autogroups and cgroups cost the pass that reads them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The sessions and cgroups started so far.
struct SessionProcesses {
  std::vector<pid_t> leaders;        // one per session, children of the benchmark
  int release_fd = -1;               // write end; closing it ends every process
  std::vector<std::string> cgroups;  // directories made, removed by stop_session_processes
  int count = 0;                     // processes started (leaders included)
};

// --- lifecycle ---
// Makes cgroups cpu cgroups (limited of them with a weight or shares of their own, every
// tenth of those also with a quota) under the machine's cpu hierarchy, then starts total idle
// processes in sessions sessions (each leader forks the rest of its session), in_cgroups of
// them spread evenly and put in the cgroups in turn, the rest left in the benchmark's own;
// grouped_nice of the sessions get an autogroup nice of 5. Waits until each process blocks.
// False with an error text (what was started stays recorded for stop).
bool start_session_processes(SessionProcesses& p, int total, int sessions, int cgroups, int limited,
                             int in_cgroups, int grouped_nice, std::string& error);
// Ends every process and reaps them all (this process became their subreaper: with no other
// children left to reap meanwhile), then removes the cgroups; safe to call twice.
void stop_session_processes(SessionProcesses& p);
