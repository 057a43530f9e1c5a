/*
 * Fills the process table with forked children that sleep in read() on one shared pipe, and takes
 * them down again on request or when a signal arrives. The limits are checked separately, then
 * growing forks children, records their pids in a fixed table and waits for one byte from each on
 * a second pipe. Renicing and stopping walk that same table. The pid table and its count are
 * globals because the signal handler takes no arguments of ours, so the count here has to follow
 * the one in the caller's struct.
 */
#include "idle_processes.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

// Fixed storage so the signal handler can walk it without allocating.
constexpr int max_idle = 40000;
pid_t idle_pids[max_idle];
volatile sig_atomic_t idle_count = 0;
volatile sig_atomic_t measured_pid = 0;
int ready_read_fd = -1;
int ready_write_fd = -1;
int release_read_fd = -1;

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGABRT};

void kill_and_reap_all() {
  // The test for a positive pid matters: kill() with 0 would signal this whole process group.
  if (measured_pid > 0) {
    kill(measured_pid, SIGKILL);
    while (waitpid(measured_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    measured_pid = 0;
  }
  int n = idle_count;
  // All are killed before the first wait, so the children die side by side instead of one after
  // another.
  for (int i = 0; i < n; ++i) kill(idle_pids[i], SIGKILL);
  for (int i = 0; i < n; ++i)
    while (waitpid(idle_pids[i], nullptr, 0) < 0 && errno == EINTR) {
    }
  idle_count = 0;
}

// Only async-signal-safe calls: kill, waitpid, write, _exit.
void cleanup_handler(int sig) {
  kill_and_reap_all();
  const char message[] = "bench_console: interrupted, idle processes killed and reaped\n";
  ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
  (void)ignored;
  // Follows the shell convention for death by signal: SIGINT is 2, so the exit status is 130.
  // _exit skips atexit handlers and stdio flushing, which are not safe here.
  _exit(128 + sig);
}

// An extra thread of an idle child: blocked until the pipe's write end closes.
void* idle_thread(void*) {
  char byte;
  while (read(release_read_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  return nullptr;
}

// Body of one idle child: never returns. It starts extra_threads more threads first.
[[noreturn]] void idle_child(pid_t parent, int release_fd, int extra_threads = 0) {
  for (int sig : cleanup_signals) signal(sig, SIG_DFL);
  // Belt and braces next to the pipe: die with the benchmark.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal would come; the changed parent
  // pid reveals that case.
  if (getppid() != parent) _exit(0);
  // A child holding its own copy of the write end would keep the pipe open, and no reader would
  // see end of file.
  close(release_fd);
  close(ready_read_fd);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  char byte = 'r';
  for (int i = 0; i < extra_threads && byte == 'r'; ++i) {
    pthread_t thread;
    // The 'f' ends the loop and then travels as the ready byte, which is how the parent learns of
    // the failure.
    if (pthread_create(&thread, &attr, idle_thread, nullptr) != 0) byte = 'f';  // the parent fails
  }
  ssize_t ignored = write(ready_write_fd, &byte, 1);
  (void)ignored;
  close(ready_write_fd);
  while (read(release_read_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  _exit(0);
}

bool open_pipes(IdleProcesses& idle, std::string& error) {
  if (idle.release_fd >= 0) return true;
  int release[2];
  int ready[2];
  // Close-on-exec keeps a program started from this process from inheriting the write end and
  // holding the children's pipe open.
  if (pipe2(release, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  release_read_fd = release[0];
  idle.release_fd = release[1];
  ready_read_fd = ready[0];
  ready_write_fd = ready[1];
  return true;
}

// Gives -1 when the file is missing or does not start with a number; the callers then skip their
// check.
long read_long_file(const char* path) {
  std::ifstream in(path);
  long value = -1;
  in >> value;
  return in ? value : -1;
}

}  // namespace

bool prepare_process_limits(int total, std::string& notes, std::string& error) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NPROC, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    // Running processes of this user count against the limit; leave headroom.
    rlim_t wanted = static_cast<rlim_t>(total) + 4096;
    if (limit.rlim_cur < wanted) {
      rlim_t old = limit.rlim_cur;
      // Takes the wanted value or, failing that, the hard limit. With total 10000, wanted is
      // 14096; a hard limit of 12000 yields 12000, which the next test rejects unless running as
      // root.
      limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= wanted ? wanted : limit.rlim_max;
      if (setrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur < wanted) {
        if (geteuid() != 0) {
          error = "RLIMIT_NPROC " + std::to_string(old) + " is below " + std::to_string(wanted) +
                  " and cannot be raised (ulimit -u)";
          return false;
        }
      } else {
        notes += "raised RLIMIT_NPROC from " + std::to_string(old) + " to " + std::to_string(wanted) + "; ";
      }
    }
  }
  if (geteuid() == 0) notes += "running as root, RLIMIT_NPROC not enforced; ";
  long pid_max = read_long_file("/proc/sys/kernel/pid_max");
  long threads_max = read_long_file("/proc/sys/kernel/threads-max");
  // The margin of 2048 is for everything else on the host: a pid_max of 32768 admits a total of
  // 30720 but not 30721.
  if (pid_max > 0 && pid_max < total + 2048) {
    error = "pid_max " + std::to_string(pid_max) + " is too small for " + std::to_string(total) +
            " extra processes (raise /proc/sys/kernel/pid_max)";
    return false;
  }
  if (threads_max > 0 && threads_max < total + 2048) {
    error = "threads-max " + std::to_string(threads_max) + " is too small for " + std::to_string(total) +
            " extra processes";
    return false;
  }
  notes += "pid_max " + std::to_string(pid_max) + ", threads-max " + std::to_string(threads_max);
  return true;
}

bool grow_idle_processes(IdleProcesses& idle, int target, std::string& error) {
  return grow_idle_thread_processes(idle, target, 1, error);
}

bool grow_idle_thread_processes(IdleProcesses& idle, int target, int threads_each, std::string& error) {
  if (target > max_idle) {
    error = "at most " + std::to_string(max_idle) + " idle processes";
    return false;
  }
  if (!open_pipes(idle, error)) return false;
  pid_t parent = getpid();
  int started = 0;
  while (idle.count < target) {
    // Block the cleanup signals across fork so a child never runs the parent's handler.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) {
      sigprocmask(SIG_SETMASK, &old, nullptr);
      idle_child(parent, idle.release_fd, threads_each - 1);
    }
    if (pid > 0) {
      // Signals are still blocked here, so the handler cannot run between the fork and this entry
      // and miss the new child.
      idle_pids[idle.count] = pid;
      idle.count += 1;
      idle_count = idle.count;
      ++started;
    }
    // Saved first because sigprocmask may overwrite errno.
    int fork_errno = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
      error = "fork after " + std::to_string(idle.count) + " idle processes: " + std::strerror(fork_errno);
      return false;
    }
  }
  // Each child writes one byte just before it blocks.
  char buffer[4096];
  while (started > 0) {
    // Asks for no more bytes than are outstanding: with 5000 started, at most 4096 come first,
    // then the rest.
    ssize_t got = read(ready_read_fd, buffer, started < 4096 ? started : 4096);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error = std::string("waiting for idle processes: ") + (got < 0 ? std::strerror(errno) : "pipe closed");
      return false;
    }
    started -= static_cast<int>(got);
    if (std::memchr(buffer, 'f', static_cast<std::size_t>(got)) != nullptr) {
      error = "an idle process could not start its " + std::to_string(threads_each - 1) +
              " threads (pid_max or threads-max reached)";
      return false;
    }
  }
  return true;
}

int renice_idle_processes(const IdleProcesses& idle, int nice, int count) {
  int done = 0;
  // A negative count, or one beyond the children present, means all of them.
  const int last = count >= 0 && count < idle.count ? count : idle.count;
  for (int i = 0; i < last; ++i)
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(idle_pids[i]), nice) == 0) ++done;
  return done;
}

void stop_idle_processes(IdleProcesses& idle) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  // Keeps the cleanup handler from running halfway through and signalling pids that were already
  // reaped.
  sigprocmask(SIG_SETMASK, &all, &old);
  if (idle.release_fd >= 0) close(idle.release_fd);
  idle.release_fd = -1;
  // This also kills and reaps the measured child if one is still set.
  kill_and_reap_all();
  idle.count = 0;
  for (int* fd : {&release_read_fd, &ready_read_fd, &ready_write_fd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void install_cleanup_handlers() {
  struct sigaction action {};
  action.sa_handler = cleanup_handler;
  sigfillset(&action.sa_mask);
  // The default action returns on entry to the handler, so a fault inside it ends the process
  // instead of entering it again.
  action.sa_flags = SA_RESETHAND;
  for (int sig : cleanup_signals) sigaction(sig, &action, nullptr);
}

// Set this back to 0 once the child is reaped elsewhere, or a later cleanup could signal an
// unrelated process that got the same pid.
void set_measured_child(int pid) { measured_pid = pid; }
