/*
 * Runs a child process with both output streams captured through pipes, under a changed copy of
 * this process's environment. The argument and environment vectors are complete before fork, so
 * the child only rearranges descriptors and calls execve. The parent then polls both pipes until
 * each reaches end of file or the deadline passes, and reaps the child last to fill in its status.
 */
#include "run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

std::vector<std::string> child_environment(const ChildEnv& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) entries.emplace_back(*e);
  for (const std::string& prefix : env.cleared_prefixes)
    std::erase_if(entries, [&prefix](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
  // Matching the name with its "=" keeps a longer name that merely starts the same: removing "FOO"
  // leaves "FOOBAR=1".
  auto remove = [&entries](const std::string& name) {
    const std::string prefix = name + "=";
    std::erase_if(entries, [&prefix](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
  };
  bool display_given = false;
  for (const std::string& change : env.changes)
    if (change.rfind("DISPLAY", 0) == 0) display_given = true;
  if (!display_given) remove("DISPLAY");
  for (const std::string& change : env.changes) {
    const std::size_t eq = change.find('=');
    if (eq == std::string::npos) {
      remove(change);
    } else {
      // Dropping the old entry first keeps the name unique, so the last of several changes to one
      // variable wins.
      remove(change.substr(0, eq));
      entries.push_back(change);
    }
  }
  return entries;
}

ExecVectors exec_vectors(const std::vector<std::string>& argv, const ChildEnv& env) {
  ExecVectors exec;
  // env_text must be full before envp takes pointers into it, as a growing vector would move the
  // strings.
  exec.env_text = child_environment(env);
  for (const std::string& a : argv) exec.args.push_back(const_cast<char*>(a.c_str()));
  exec.args.push_back(nullptr);
  for (const std::string& e : exec.env_text) exec.envp.push_back(const_cast<char*>(e.c_str()));
  exec.envp.push_back(nullptr);
  return exec;
}

const char* prioscope_path() { return PRIOSCOPE_BINARY; }

ChildResult run_binary(const std::vector<std::string>& argv, const ChildEnv& env, int timeout_ms) {
  ChildResult result;
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return result;
  }
  ExecVectors exec = exec_vectors(argv, env);
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // dup2 clears close-on-exec on the copy, so 1 and 2 survive execve while the original pipe
    // ends close.
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(exec.args[0], exec.args.data(), exec.envp.data());
    _exit(127);
  }
  // While the parent held a write end, the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return result;
  }
  long long deadline = monotonic_ms() + timeout_ms;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buffer[65536];
  while (open_fds > 0) {
    long long left = deadline - monotonic_ms();
    if (left <= 0) {
      kill(pid, SIGKILL);
      result.timed_out = true;
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    // A poll that timed out returns 0 and goes back to the deadline check, which kills the child.
    if (n <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus))
    result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus))
    result.status = 128 + WTERMSIG(wstatus);
  return result;
}
