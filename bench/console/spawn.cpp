/*
 * Runs a program as a child process and reports its exit status, wall time, peak memory and, on
 * request, its standard output. run_child builds the argument and environment arrays, starts the
 * child, drains the pipe to end of file and only then reaps with wait4. count_system_calls puts
 * strace in front of a command, sends it through run_child and parses the summary file. While a
 * child runs, its pid is registered with set_measured_child so that the cleanup handlers can kill
 * it.
 */
#include "spawn.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "idle_processes.h"

extern char** environ;

namespace {

// Owns a file descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  // A copy would close the same descriptor a second time.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // The regular-file test matters because access with X_OK also succeeds on searchable
  // directories.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return is_executable_file(program) ? program : "";
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry, as in "/bin::/usr/bin", means the current directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
  }
  return "";
}

std::vector<std::string> child_environment(const std::vector<std::string>& env_set) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const std::string& set : env_set) {
      std::size_t eq = set.find('=');
      // Comparing up to and including the "=" keeps longer names apart: for "DISPLAY=:5" eq is 7,
      // so the 8 characters "DISPLAY=" must match and "DISPLAY_X=1" stays.
      if (entry.compare(0, eq + 1, set, 0, eq + 1) == 0) replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), env_set.begin(), env_set.end());
  return env;
}

ChildRun run_child(const std::vector<std::string>& argv, bool capture,
                   const std::vector<std::string>& env_set, bool share_memory) {
  ChildRun run;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Built before fork: the child only calls async-signal-safe functions.
  const std::vector<std::string> env_text = child_environment(env_set);
  // These pointers borrow from env_text, which must stay alive and unchanged until execve.
  std::vector<char*> envp;
  for (const std::string& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  Fd null_fd(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.fd < 0) {
    run.error = std::string("/dev/null: ") + std::strerror(errno);
    return run;
  }
  int out[2] = {-1, -1};
  if (capture && pipe2(out, O_CLOEXEC) != 0) {
    run.error = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  Fd out_read(out[0]);
  Fd out_write(out[1]);

  double start = now_seconds();
  // After vfork the child runs in this process's memory while the parent is suspended, so the
  // branch below must not return or alter the parent's state.
  pid_t pid = share_memory ? vfork() : fork();
  if (pid == 0) {
    dup2(null_fd.fd, STDIN_FILENO);
    dup2(capture ? out_write.fd : null_fd.fd, STDOUT_FILENO);
    dup2(null_fd.fd, STDERR_FILENO);
    execve(args[0], args.data(), envp.data());
    // A failed execve therefore shows up as status 127 with ok true, not as an error text.
    _exit(127);
  }
  if (pid < 0) {
    run.error = std::string(share_memory ? "vfork: " : "fork: ") + std::strerror(errno);
    return run;
  }
  set_measured_child(pid);
  if (capture) {
    // With this write end still open, the read loop would never see end of file.
    close(out_write.fd);
    // Stops the destructor from closing the number again.
    out_write.fd = -1;
    char buffer[65536];
    for (;;) {
      ssize_t got = read(out_read.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      run.output.append(buffer, static_cast<std::size_t>(got));
    }
  }
  int status = 0;
  rusage usage{};
  pid_t done;
  while ((done = wait4(pid, &status, 0, &usage)) < 0 && errno == EINTR) {
  }
  run.seconds = now_seconds() - start;
  set_measured_child(0);
  if (done != pid) {
    run.error = std::string("wait4: ") + std::strerror(errno);
    return run;
  }
  run.ok = true;
  // A child killed by SIGKILL (9) gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.max_rss_kib = usage.ru_maxrss;
  return run;
}

long count_system_calls(const std::string& strace_path, const std::vector<std::string>& argv,
                        std::string& error) {
  char summary_path[] = "/tmp/bench_console_strace_XXXXXX";
  int fd = mkstemp(summary_path);
  if (fd < 0) {
    error = std::string("mkstemp: ") + std::strerror(errno);
    return -1;
  }
  close(fd);
  // The "--" keeps strace from taking the program's options as its own.
  std::vector<std::string> traced = {strace_path, "-f", "-c", "-o", summary_path, "--"};
  traced.insert(traced.end(), argv.begin(), argv.end());
  ChildRun run = run_child(traced, false);

  // The summary ends with a line "100.00 <seconds> <usecs/call> <calls> [<errors>] total".
  long calls = -1;
  std::ifstream summary(summary_path);
  std::string line;
  while (std::getline(summary, line)) {
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    // "100.00 0.001 5 240 3 total" has six fields and the same line without errors five; the
    // calls, 240, are fields[3] in both.
    if (fields.size() >= 5 && fields.back() == "total") calls = std::strtol(fields[3].c_str(), nullptr, 10);
  }
  // Removed before the checks below, so the failure returns leave no file behind.
  unlink(summary_path);
  if (!run.ok) {
    error = run.error;
    return -1;
  }
  if (run.status != 0) {
    error = "strace run exited with status " + std::to_string(run.status);
    return -1;
  }
  if (calls < 0) error = "no total line in the strace summary";
  return calls;
}
