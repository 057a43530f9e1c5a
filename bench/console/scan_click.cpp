#include "scan_click.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pixels.h"
#include "spawn.h"
#include "xvfb_server.h"

namespace {

constexpr const char* window_title = "prioscope - util_quadrel";
// Window coordinates of what is clicked and watched (the main window's layout).
constexpr int scan_x = 100, scan_y = 69;        // "Scan processes"
constexpr int example_x = 435, example_y = 69;  // "Show example data"
// The left part of the status line, where both texts start with their figures: a
// small read-back keeps the polling from taking the server and a CPU away from the scan.
constexpr int status_x = 20, status_y = 520, status_width = 240, status_height = 22;
constexpr double settle_seconds = 20;

// One program window on a server of its own.
struct ClickTarget {
  XvfbServer server;
  pid_t pid = -1;
  Display* display = nullptr;
  Window window = 0;
};

void stop_target(ClickTarget& t) {
  if (t.display) XCloseDisplay(t.display);
  t.display = nullptr;
  if (t.pid > 0) {
    kill(t.pid, SIGKILL);
    while (waitpid(t.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  t.pid = -1;
  stop_xvfb(t.server);
}

pid_t spawn_window(const std::string& prioscope, const std::vector<std::string>& env_set) {
  const std::vector<std::string> env_text = child_environment(env_set);
  std::vector<char*> envp;
  for (const std::string& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(prioscope.c_str()), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  return pid;
}

// The program's top-level window, once it is viewable; 0 if none.
Window find_window(Display* display) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attributes{};
    if (XFetchName(display, children[i], &name) && name && std::strcmp(name, window_title) == 0 &&
        XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable)
      found = children[i];
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return found;
}

// The status line's pixels as bytes; empty when the window cannot be read.
std::string grab_status(const ClickTarget& t) {
  const OwnedXImage image = read_image(t.display, t.window, status_x, status_y, status_width, status_height);
  if (!image) return "";
  return std::string(image->data, static_cast<std::size_t>(image->bytes_per_line) * status_height);
}

void send_click(const ClickTarget& t, int x, int y) {
  XEvent event{};
  XButtonEvent& b = event.xbutton;
  b.type = ButtonPress;
  b.display = t.display;
  b.window = t.window;
  b.root = DefaultRootWindow(t.display);
  b.time = CurrentTime;
  b.x = x;
  b.y = y;
  b.button = Button1;
  b.same_screen = True;
  XSendEvent(t.display, t.window, True, ButtonPressMask, &event);
  b.type = ButtonRelease;
  b.state = Button1Mask;
  XSendEvent(t.display, t.window, True, ButtonReleaseMask, &event);
  XFlush(t.display);
}

// Clicks at x, y and waits until the status line differs from before; the
// seconds from sending the press, or -1 when it did not change in time.
double click_until_status_changes(const ClickTarget& t, int x, int y) {
  const std::string before = grab_status(t);
  const double start = now_seconds();
  send_click(t, x, y);
  for (;;) {
    const std::string now = grab_status(t);
    const double at = now_seconds();
    if (!now.empty() && now != before) return at - start;
    if (at - start > settle_seconds) return -1;
    usleep(1000);
  }
}

bool start_target(ClickTarget& t, const std::string& prioscope, const std::string& threads,
                  std::string& error) {
  if (!start_xvfb(t.server, 24, 800, 600, error, true)) return false;
  t.pid = spawn_window(prioscope, {"DISPLAY=" + t.server.display_name, "TESSERA_SCAN_THREADS=" + threads});
  if (t.pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  t.display = XOpenDisplay(t.server.display_name.c_str());
  if (!t.display) {
    error = "cannot open " + t.server.display_name;
    return false;
  }
  // The window is up once it is viewable and its status line holds still.
  const double start = now_seconds();
  std::string last;
  while (now_seconds() - start < settle_seconds) {
    if (!t.window) t.window = find_window(t.display);
    if (t.window) {
      std::string now = grab_status(t);
      if (!now.empty() && now == last) return true;
      last = now;
    }
    usleep(100000);
  }
  error = "the prioscope window did not appear on " + t.server.display_name;
  return false;
}

}  // namespace

ClickFigures measure_scan_clicks(const std::string& prioscope, int rounds) {
  ClickFigures figures;
  ClickTarget targets[2];
  const char* threads[2] = {"0", "1"};  // 0: the program's own choice
  for (int i = 0; i < 2 && figures.error.empty(); ++i)
    start_target(targets[i], prioscope, threads[i], figures.error);
  // One untimed scan each, then rounds of: example data back up, a timed scan.
  for (int round = -1; round < rounds && figures.error.empty(); ++round) {
    for (int i = 0; i < 2 && figures.error.empty(); ++i) {
      ClickTarget& t = targets[i];
      if (round >= 0 && click_until_status_changes(t, example_x, example_y) < 0) {
        figures.error = "\"Show example data\" did not change the status line";
        break;
      }
      double seconds = click_until_status_changes(t, scan_x, scan_y);
      if (seconds < 0) {
        figures.error = "\"Scan processes\" did not change the status line";
        break;
      }
      if (round >= 0) (i == 0 ? figures.parallel_seconds : figures.sequential_seconds).push_back(seconds);
    }
  }
  for (ClickTarget& t : targets) stop_target(t);
  figures.ok = figures.error.empty();
  return figures;
}
