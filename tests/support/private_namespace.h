// Whether a test may run tasks with known values in a private PID namespace.
#pragma once

#include <sched.h>
#include <sys/resource.h>

#include <string>

#include "run_binary.h"

// Why a private PID namespace cannot show a known table here (this process's
// nice value or class would be inherited, or unshare is refused); empty when it can.
inline std::string why_no_known_namespace() {
  if (getpriority(PRIO_PROCESS, 0) != 0 || sched_getscheduler(0) != SCHED_OTHER)
    return "this test runs with a nice value or class that the processes would inherit";
  const ChildResult probe = run_binary({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/true"});
  if (probe.status != 0) return "unshare --pid --fork --mount-proc is not permitted: " + probe.err;
  return "";
}

// The start of a script run as a namespace's first process: closes what a
// test runner left open (it would count against descriptor limits) and
// defines wait_for_sleep, which waits until every process in $pids runs
// sleep, and wait_for_file PATH; both end the script with status 3 after
// about 30 seconds.
inline const char* const namespace_script_start =
    "for fd in 3 4 5 6 7 8 9; do eval \"exec $fd>&-\"; done\n"
    "wait_for_sleep() {\n"
    "  for p in $pids; do\n"
    "    n=0\n"
    "    while :; do\n"
    "      read -r c < /proc/$p/comm; [ \"$c\" = sleep ] && break\n"
    "      n=$((n + 1)); [ $n -gt 3000 ] && { echo \"$p never ran sleep\" >&2; exit 3; }\n"
    "      sleep 0.01\n"
    "    done\n"
    "  done\n"
    "}\n"
    "wait_for_file() {\n"
    "  n=0\n"
    "  while [ ! -e \"$1\" ]; do\n"
    "    n=$((n + 1)); [ $n -gt 3000 ] && { echo \"no $1\" >&2; exit 3; }\n"
    "    sleep 0.01\n"
    "  done\n"
    "}\n";
