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

namespace {

// The status line of the newest window shows text: more than one colour in it.
bool status_drawn(Display* display, Window window) {
  const OwnedXImage image = read_image(display, window, status_x, status_y, status_width, status_height);
  if (!image) return false;
  const unsigned long first = XGetPixel(image.get(), 0, 0);
  for (int y = 0; y < status_height; ++y)
    for (int x = 0; x < status_width; ++x)
      if (XGetPixel(image.get(), x, y) != first) return true;
  return false;
}

// Seconds from the fork to the first frame, or -1 with error set; the window is gone afterwards.
double time_first_frame(Display* display, const std::string& server, const std::string& program,
                        std::string& error) {
  const double start = now_seconds();
  const pid_t pid = spawn_window(program, {"DISPLAY=" + server});
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return -1;
  }
  double seconds = -1;
  Window window = 0;
  while (now_seconds() - start < settle_seconds) {
    if (!window) window = find_window(display);
    if (window && status_drawn(display, window)) {
      seconds = now_seconds() - start;
      break;
    }
    usleep(250);  // a round trip in between; polling without a pause takes the server from the window
  }
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  // The next start must not find this window: wait until the server has dropped it.
  while (find_window(display) && now_seconds() - start < 2 * settle_seconds) usleep(1000);
  if (seconds < 0) error = program + ": no first frame on " + server;
  return seconds;
}

}  // namespace

// A window killed between two requests about it is no error of the benchmark's.
static int ignore_x_error(Display*, XErrorEvent*) { return 0; }

FirstFrameFigures measure_first_frames(const std::vector<std::string>& programs, int rounds) {
  FirstFrameFigures figures;
  XSetErrorHandler(ignore_x_error);
  figures.seconds.resize(programs.size());
  XvfbServer server;
  Display* display = nullptr;
  if (!start_xvfb(server, 24, 800, 600, figures.error, true)) return figures;
  display = XOpenDisplay(server.display_name.c_str());
  if (!display) figures.error = "cannot open " + server.display_name;
  const std::size_t n = programs.size();
  for (int round = -1; round < rounds && figures.error.empty(); ++round) {
    for (std::size_t j = 0; j < n && figures.error.empty(); ++j) {
      const std::size_t k = (j + static_cast<std::size_t>(round + 1)) % n;  // each round starts with the next
      const double seconds = time_first_frame(display, server.display_name, programs[k], figures.error);
      if (seconds >= 0 && round >= 0) figures.seconds[k].push_back(seconds);
    }
  }
  if (display) XCloseDisplay(display);
  stop_xvfb(server);
  figures.ok = figures.error.empty();
  return figures;
}
