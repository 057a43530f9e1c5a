// Idle child processes that pad the process table for a benchmark run.
#pragma once

#include <string>

// The idle children started so far. They block in read() on a pipe whose only
// write end this process holds, so they also go away when it dies.
struct IdleProcesses {
  int release_fd = -1;  // write end; closing it ends every child
  int count = 0;        // children started and not yet reaped
};

// --- limits ---
// Raises RLIMIT_NPROC if needed and checks pid_max for total extra children;
// false with an error text when the host cannot hold them. notes gets what was done.
bool prepare_process_limits(int total, std::string& notes, std::string& error);

// --- lifecycle ---
// Starts more idle children until idle.count == target; waits until each one
// blocks. False with an error text (the children started so far stay counted).
bool grow_idle_processes(IdleProcesses& idle, int target, std::string& error);
// The same with threads_each threads per child (its main thread included), each
// extra thread blocked in read() on the same pipe; waits until all are started.
bool grow_idle_thread_processes(IdleProcesses& idle, int target, int threads_each, std::string& error);
// Gives every child (or the first count of them, when count >= 0) the nice value; returns
// how many took it.
int renice_idle_processes(const IdleProcesses& idle, int nice, int count = -1);
// Kills and reaps every child; safe to call twice.
void stop_idle_processes(IdleProcesses& idle);
// Makes SIGINT, SIGTERM, SIGHUP and fatal faults kill and reap the idle
// children and the current measured child before the process ends.
void install_cleanup_handlers();
// The child being measured right now, killed by the cleanup handlers; 0 = none.
void set_measured_child(int pid);
