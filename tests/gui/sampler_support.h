// Shared by the sampler, stop and window tests: the check of a window's CSV
// log, a prioscope child that can be signalled while it runs, and its window.
#pragma once

#include "xvfb_fixture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace sampler_support {

inline constexpr const char* log_header = "timestamp,app,event,process_count,procs_running";
inline constexpr const char* window_title = "prioscope - util_quadrel";

inline bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// --- the CSV log of the window ---

// What a log file holds; problem is empty when every line is sound.
struct LogShape {
  std::string problem;
  bool header = false;  // the first line is the header
  int samples = 0;      // sample rows
  int shutdowns = 0;    // shutdown rows
  bool shutdown_last = false;
};

inline bool is_utc_timestamp(const std::string& field) {
  if (field.size() != 20) return false;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    const char expected = i == 4 || i == 7     ? '-'
                          : i == 10            ? 'T'
                          : i == 13 || i == 16 ? ':'
                          : i == 19            ? 'Z'
                                               : 0;
    if (expected ? c != expected : (c < '0' || c > '9')) return false;
  }
  return true;
}

inline bool is_count(const std::string& field) {
  if (field.empty()) return false;
  for (char c : field)
    if (c < '0' || c > '9') return false;
  return true;
}

inline std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> fields(1);
  for (char c : line) {
    if (c == ',')
      fields.emplace_back();
    else
      fields.back().push_back(c);
  }
  return fields;
}

// Reads the log text line by line: header first, whole rows only (each ended by
// a line feed), every row timestamp,prioscope,sample|shutdown,count,count.
inline LogShape read_log_shape(const std::string& text) {
  LogShape shape;
  if (text.empty()) return shape;
  if (text.back() != '\n') shape.problem = "last line is not ended by a line feed (torn row)";
  std::istringstream in(text);
  std::string line;
  int number = 0;
  bool last_was_shutdown = false;
  while (std::getline(in, line)) {
    ++number;
    if (number == 1) {
      shape.header = line == log_header;
      if (!shape.header && shape.problem.empty())
        shape.problem = "first line is not the header: '" + line + "'";
      continue;
    }
    const std::vector<std::string> f = split_fields(line);
    std::string bad;
    if (f.size() != 5)
      bad = "has " + std::to_string(f.size()) + " fields";
    else if (!is_utc_timestamp(f[0]))
      bad = "has a bad timestamp";
    else if (f[1] != "prioscope")
      bad = "has a bad app name";
    else if (f[2] == "sample" && !(is_count(f[3]) && is_count(f[4])))
      bad = "is a sample row without counts";
    else if (f[2] == "shutdown" && !(f[3].empty() && f[4].empty()))
      bad = "is a shutdown row with values";
    else if (f[2] != "sample" && f[2] != "shutdown")
      bad = "has an unknown event";
    if (!bad.empty() && shape.problem.empty())
      shape.problem = "line " + std::to_string(number) + " " + bad + ": '" + line + "'";
    last_was_shutdown = f.size() > 2 && f[2] == "shutdown";
    if (f.size() > 2 && f[2] == "sample") ++shape.samples;
    if (last_was_shutdown) ++shape.shutdowns;
  }
  shape.shutdown_last = last_was_shutdown;
  return shape;
}

// Empty when the log ended cleanly: sound lines and exactly one shutdown row, last.
inline std::string clean_log_problem(const std::string& text) {
  const LogShape shape = read_log_shape(text);
  if (!shape.problem.empty()) return shape.problem;
  if (!shape.header) return "no header";
  if (shape.shutdowns != 1) return std::to_string(shape.shutdowns) + " shutdown rows";
  if (!shape.shutdown_last) return "the shutdown row is not the last line";
  return "";
}

// --- a prioscope child ---

// How a child's standard streams and inherited signal actions are set up.
struct ChildSetup {
  std::string out_path = "/dev/null";  // standard output, unless out_fd is given
  int out_fd = -1;                     // standard output to this descriptor (say a pipe's write end)
  bool close_stdin = false;            // started without descriptor 0
  bool close_stdout = false;           // started without descriptor 1 (">&-")
  bool close_stderr = false;           // started without descriptor 2
  bool sighup_ignored = false;         // started as nohup starts a program
};

// Starts prioscope with args in this environment without the TESSERA_ settings,
// DISPLAY=display and the env_changes ("NAME=value"), standard
// input from /dev/null, stderr to err_path and stdout as setup says. The stop
// signals, SIGHUP and SIGPIPE start with their default action (or SIGHUP ignored),
// whatever the test runner inherited (a background shell job ignores SIGINT).
inline pid_t spawn_prioscope_with(const std::vector<std::string>& args, const std::string& display,
                                  const std::string& err_path, const ChildSetup& setup,
                                  const std::vector<std::string>& env_changes = {}) {
  std::vector<std::string> argv_text{prioscope_path()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  ChildEnv env{{"DISPLAY=" + display}, {"TESSERA_"}};
  env.changes.insert(env.changes.end(), env_changes.begin(), env_changes.end());
  const std::vector<std::string> env_text = child_environment(env);
  std::vector<char*> argv, envp;
  for (const std::string& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec: the parent has threads.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
      sigaction(signal_number, &default_action, nullptr);
    if (setup.sighup_ignored) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigaction(SIGHUP, &ignore, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Close-on-exec: only 0, 1 and 2 reach the program.
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = setup.out_fd >= 0
                        ? setup.out_fd
                        : open(setup.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (setup.close_stdin) close(0);
    if (setup.close_stdout) close(1);
    if (setup.close_stderr) close(2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// spawn_prioscope_with, standard output to out_path.
inline pid_t spawn_prioscope(const std::vector<std::string>& args, const std::string& display,
                             const std::string& err_path, const std::string& out_path = "/dev/null",
                             const std::vector<std::string>& env_changes = {}) {
  ChildSetup setup;
  setup.out_path = out_path;
  return spawn_prioscope_with(args, display, err_path, setup, env_changes);
}

inline long long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Exit status (or 128 + signal) of pid; -1 after timeout_ms, and then it is killed.
inline int wait_child(pid_t pid, int timeout_ms) {
  const long long deadline = now_ms() + timeout_ms;
  for (;;) {
    int wstatus = 0;
    const pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
      if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
      continue;
    }
    if (done < 0 && errno != EINTR) return -1;
    if (now_ms() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// How often part occurs in text, without overlaps.
inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

// Polls until done() or timeout_ms; false on timeout.
template <typename Done>
bool wait_until(Done done, int timeout_ms) {
  const long long deadline = now_ms() + timeout_ms;
  while (!done()) {
    if (now_ms() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// True once the log holds the header and at least one sample row (the
// sampler runs, so the stop handlers are installed); false on timeout or
// when the child ended first.
inline bool wait_for_first_row(const std::string& log_path, pid_t pid, int timeout_ms) {
  const long long deadline = now_ms() + timeout_ms;
  while (now_ms() < deadline) {
    const LogShape shape = read_log_shape(read_file(log_path));
    if (shape.header && shape.samples > 0) return true;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      return false;  // ended (still waitable by wait_child)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// A sanitizer report in the child, or the status TSan exits with after one.
inline std::string sanitizer_problem(int status, const std::string& err) {
  if (err.find("WARNING: ThreadSanitizer") != std::string::npos ||
      err.find("ERROR: AddressSanitizer") != std::string::npos ||
      err.find("runtime error:") != std::string::npos)
    return "sanitizer report in the child: " + err;
  if (status == 66) return "child exited with the sanitizer status 66: " + err;
  return "";
}

// A private Xvfb for a prioscope child and a scratch directory for its files.
class ServerAndScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(start_xvfb(server, 24, 1280, 1024, error)) << error;
    ASSERT_FALSE(dir.path.empty());
  }
  void TearDown() override { stop_xvfb(server); }

  XvfbServer server;
  TempDir dir;
};

// --- the window ---

// The program under test may end at any moment and take its window with it,
// so a request to a window that has just gone is expected here; every other
// X error takes Xlib's default course.
inline XErrorHandler default_error_handler = nullptr;
inline int ignore_vanished_window(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow) return 0;
  return default_error_handler ? default_error_handler(display, error) : 0;
}
inline const bool vanished_windows_ignored = [] {
  default_error_handler = XSetErrorHandler(ignore_vanished_window);
  return true;
}();

// The top-level window titled like prioscope's, or 0.
inline Window find_prioscope_window(Display* display) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr, found = 0;
  unsigned count = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) && name) {
      if (std::string(name) == window_title) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

// Waits until a prioscope window exists (want true) or none does (want false).
inline Window wait_for_window(Display* display, bool want, int timeout_ms) {
  const long long deadline = now_ms() + timeout_ms;
  for (;;) {
    const Window w = find_prioscope_window(display);
    if ((w != 0) == want || now_ms() > deadline) return w;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// What a window manager sends when the user closes the window; XSendEvent's status.
inline Status send_delete_window(Display* display, Window w) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = w;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, w, False, NoEventMask, &event);
  XFlush(display);
  return sent;
}

// A click of mouse button 1 at x,y, as the window receives it: press, then release.
inline void send_click(Display* display, Window w, int x, int y) {
  for (const int type : {ButtonPress, ButtonRelease}) {
    XEvent event{};
    event.xbutton.type = type;
    event.xbutton.display = display;
    event.xbutton.window = w;
    event.xbutton.root = DefaultRootWindow(display);
    event.xbutton.x = x;
    event.xbutton.y = y;
    event.xbutton.button = Button1;
    event.xbutton.same_screen = True;
    XSendEvent(display, w, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &event);
  }
  XFlush(display);
}

// What descriptor fd of process pid refers to ("/dev/null", "socket:[...]"), or
// empty when it is not open.
inline std::string descriptor_target(pid_t pid, int fd) {
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[4096];
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace sampler_support
