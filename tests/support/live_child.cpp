/*
 * Runs a program beside its caller through non-blocking waits on its two output pipes. Starting
 * forks the child into its own process group and stores the parent's pipe ends in the LiveChild;
 * the read functions then share one poll step that appends to out and err until a condition, both
 * ends closing or a deadline. Waiting closes the input, drains the outputs, then reaps. A pid of
 * -1 marks a record with nothing left to kill or reap.
 */
#include "live_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// One poll over both outputs; appends what came, closes an output at its end.
void read_some(LiveChild& child, int timeout_ms) {
  // poll skips an entry whose descriptor is -1 and leaves its revents 0, so an output already
  // closed needs no special case.
  pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0) return;
  int* ends[2] = {&child.out_fd, &child.err_fd};
  std::string* texts[2] = {&child.out, &child.err};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = read(*ends[i], buffer, sizeof buffer);
    if (n > 0)
      texts[i]->append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      close_fd(*ends[i]);
  }
}

}  // namespace

LiveChild::~LiveChild() {
  close_fd(in_fd);
  close_fd(out_fd);
  close_fd(err_fd);
  // Without this guard, a pid of -1 would make kill signal every process the caller may signal.
  if (pid <= 0) return;
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool start_live_child(LiveChild& child, const std::vector<std::string>& argv, const ChildEnv& env,
                      bool no_input, int out_target) {
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if ((!no_input && pipe2(in_pipe, O_CLOEXEC) != 0) || (out_target < 0 && pipe2(out_pipe, O_CLOEXEC) != 0) ||
      pipe2(err_pipe, O_CLOEXEC) != 0)
    return false;
  // Built before the fork, so the child only makes system calls before execve.
  ExecVectors exec = exec_vectors(argv, env);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setpgid(0, 0);
    // The dispositions a test runner may have set must not reach the program.
    signal(SIGPIPE, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    const int input = no_input ? open("/dev/null", O_RDONLY) : in_pipe[0];
    // dup2 copies lose close-on-exec, so just 0, 1 and 2 survive execve; the original pipe ends
    // close there.
    dup2(input, 0);
    dup2(out_target >= 0 ? out_target : out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(exec.args[0], exec.args.data(), exec.envp.data());
    // A failed execve therefore shows up as exit status 127, not as a false return here.
    _exit(127);
  }
  // Set on both sides of the fork, so the group exists whichever process runs first.
  setpgid(pid, pid);
  child.pid = pid;
  if (!no_input) {
    close(in_pipe[0]);
    child.in_fd = in_pipe[1];
  }
  if (out_target < 0) {
    close(out_pipe[1]);
    child.out_fd = out_pipe[0];
  }
  // While the parent held a write end, reading that pipe would never reach its end.
  close(err_pipe[1]);
  child.err_fd = err_pipe[0];
  return true;
}

void send_to_child(LiveChild& child, std::string_view text) {
  while (!text.empty() && child.in_fd >= 0) {
    const ssize_t n = write(child.in_fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void close_child_input(LiveChild& child) { close_fd(child.in_fd); }

bool read_child_until(LiveChild& child, const std::function<bool(const LiveChild&)>& done, int timeout_ms) {
  const long long end = monotonic_ms() + timeout_ms;
  while (!done(child) && (child.out_fd >= 0 || child.err_fd >= 0)) {
    const long long left = end - monotonic_ms();
    if (left <= 0) break;
    read_some(child, static_cast<int>(left));
  }
  return done(child);
}

bool read_child_until_out_holds(LiveChild& child, std::string_view text, int timeout_ms) {
  return read_child_until(
      child, [text](const LiveChild& c) { return c.out.find(text) != std::string::npos; }, timeout_ms);
}

bool send_and_read_reply(LiveChild& child, std::string_view command, int timeout_ms) {
  const auto lines = [](const LiveChild& c) { return std::count(c.err.begin(), c.err.end(), '\n'); };
  // Counted before sending, so a quick reply still counts: with 2 lines before, the third ends the
  // wait.
  const auto before = lines(child);
  send_to_child(child, std::string(command) + "\n");
  return read_child_until(
      child, [&](const LiveChild& c) { return lines(c) > before; }, timeout_ms);
}

bool wait_for_child(LiveChild& child, int timeout_ms) {
  const long long end = monotonic_ms() + timeout_ms;
  close_child_input(child);
  // Drained before reaping, because a child blocked on a full pipe would never exit.
  while (child.out_fd >= 0 || child.err_fd >= 0) {
    const long long left = end - monotonic_ms();
    if (left <= 0) return false;
    read_some(child, static_cast<int>(left));
  }
  while (child.pid > 0) {
    siginfo_t info{};
    // Ended, not yet reaped: its group id cannot have gone to another process.
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == child.pid) {
      kill(-child.pid, SIGKILL);  // what it left in its group
      int status = 0;
      rusage usage{};
      while (wait4(child.pid, &status, 0, &usage) < 0 && errno == EINTR) {
      }
      child.max_rss_kib = usage.ru_maxrss;
      // A child killed by SIGKILL (9) gets 137.
      child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      child.pid = -1;
      return true;
    }
    if (monotonic_ms() >= end) return false;
    timespec pause{0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return true;
}

void signal_child(const LiveChild& child, int signal_number) {
  if (child.pid > 0) kill(child.pid, signal_number);
}
