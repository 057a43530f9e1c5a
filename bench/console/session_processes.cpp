#include "session_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "monitor/cgroups.h"

namespace {

bool write_text(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool done = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return done;
}

// One idle process: joins its cgroup (none: procs empty), says it is ready, blocks until released.
[[noreturn]] void idle_member(const std::string& procs, int release_read, int ready_write) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (!procs.empty()) write_text(procs, std::to_string(getpid()));
  char byte = 'r';
  ssize_t ignored = write(ready_write, &byte, 1);
  (void)ignored;
  while (read(release_read, &byte, 1) < 0 && errno == EINTR) {
  }
  _exit(0);
}

// A session's leader: a new session, then members more processes in it; process k joins
// the cgroup whose cgroup.procs is place[k].
[[noreturn]] void session_leader(const std::vector<std::string>& place, int first, int members,
                                 int release_read, int ready_write) {
  setsid();
  for (int i = 1; i < members; ++i) {
    const pid_t pid = fork();
    if (pid == 0) idle_member(place[static_cast<std::size_t>(first + i)], release_read, ready_write);
  }
  idle_member(place[static_cast<std::size_t>(first)], release_read, ready_write);
}

bool make_cgroups(SessionProcesses& p, int cgroups, int limited, std::string& error) {
  const std::optional<CgroupMount> mount = find_cpu_mount("/proc");
  if (!mount) {
    error = "no cpu cgroup controller is mounted";
    return false;
  }
  for (int i = 0; i < cgroups; ++i) {
    const std::string dir =
        mount->mount_point + "/prioscope-bench-" + std::to_string(getpid()) + "-" + std::to_string(i);
    if (mkdir(dir.c_str(), 0755) != 0) {
      error = "mkdir " + dir + ": " + std::strerror(errno);
      return false;
    }
    p.cgroups.push_back(dir);
    // Where RT group scheduling gives a new cgroup no real-time budget, a small one, so that
    // a real-time check running meanwhile finds no cgroup refusing real-time.
    if (!mount->v2) write_text(dir + "/cpu.rt_runtime_us", "1000");
    if (i >= limited) continue;
    const bool set = mount->v2 ? write_text(dir + "/cpu.weight", std::to_string(50 + i))
                               : write_text(dir + "/cpu.shares", std::to_string(512 + i));
    // A quota of a whole CPU: the idle processes are never throttled by it.
    const bool capped = i % 10 != 0 || (mount->v2 ? write_text(dir + "/cpu.max", "100000 100000")
                                                  : write_text(dir + "/cpu.cfs_quota_us", "100000"));
    if (!set || !capped) {
      error = "cannot set the cpu files of " + dir;
      return false;
    }
  }
  return true;
}

}  // namespace

bool start_session_processes(SessionProcesses& p, int total, int sessions, int cgroups, int limited,
                             int in_cgroups, int grouped_nice, std::string& error) {
  if (!make_cgroups(p, cgroups, limited, error)) return false;
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Every stride-th process joins a cgroup, the cgroups in turn; the others stay where they are.
  std::vector<std::string> procs(static_cast<std::size_t>(total));
  const int stride = in_cgroups > 0 ? std::max(1, total / in_cgroups) : 0;
  for (int k = 0, joined = 0; stride > 0 && k < total && joined < in_cgroups; k += stride, ++joined)
    procs[static_cast<std::size_t>(k)] =
        p.cgroups[static_cast<std::size_t>(joined % cgroups)] + "/cgroup.procs";
  int release[2];
  int ready[2];
  if (pipe2(release, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  p.release_fd = release[1];
  for (int s = 0; s < sessions; ++s) {
    const int first = total * s / sessions;
    const int members = total * (s + 1) / sessions - first;
    const pid_t pid = fork();
    if (pid == 0) {
      close(release[1]);
      close(ready[0]);
      session_leader(procs, first, members, release[0], ready[1]);
    }
    if (pid < 0) {
      error = std::string("fork: ") + std::strerror(errno);
      break;
    }
    p.leaders.push_back(pid);
    p.count += members;
  }
  close(release[0]);
  close(ready[1]);
  for (int waiting = error.empty() ? p.count : 0; waiting > 0;) {
    char buffer[4096];
    const ssize_t got = read(ready[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error =
          "waiting for the session processes: " + std::string(got < 0 ? std::strerror(errno) : "pipe closed");
      break;
    }
    waiting -= static_cast<int>(got);
  }
  close(ready[0]);
  for (int s = 0; s < grouped_nice && s < static_cast<int>(p.leaders.size()); ++s)
    write_text("/proc/" + std::to_string(p.leaders[static_cast<std::size_t>(s)]) + "/autogroup", "5");
  return error.empty();
}

void stop_session_processes(SessionProcesses& p) {
  if (p.release_fd >= 0) close(p.release_fd);
  p.release_fd = -1;
  for (const pid_t leader : p.leaders) kill(-leader, SIGKILL);  // its process group: the whole session
  // The members come to this process as their leaders die (it is their subreaper).
  for (int reaped = 0; reaped < p.count;) {
    if (waitpid(-1, nullptr, 0) > 0)
      ++reaped;
    else if (errno != EINTR)
      break;
  }
  p.leaders.clear();
  p.count = 0;
  // The members exit as their leader goes; a cgroup can be removed once it is empty.
  for (const std::string& dir : p.cgroups) {
    for (int attempt = 0; attempt < 500 && rmdir(dir.c_str()) != 0 && errno == EBUSY; ++attempt) {
      const timespec pause{0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  p.cgroups.clear();
}
