#include "xvfb_fixture.h"

#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

bool start_xvfb(XvfbServer& server, int depth, int width, int height, std::string& error,
                bool die_with_caller) {
  int fds[2];
  if (pipe(fds) != 0) {
    error = "pipe failed";
    return false;
  }
  std::string screen_spec = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  std::string fd_text = std::to_string(fds[1]);
  pid_t pid = fork();
  if (pid == 0) {
    if (die_with_caller) prctl(PR_SET_PDEATHSIG, SIGTERM);
    close(fds[0]);
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen_spec.c_str(),
           "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    error = "fork failed";
    return false;
  }
  std::string number;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, 20000);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char c;
    ssize_t got = read(fds[0], &c, 1);
    if (got <= 0 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (number.empty()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    error = "Xvfb did not report a display number (is xvfb installed?)";
    return false;
  }
  server.pid = pid;
  server.display_number = std::atoi(number.c_str());
  server.display_name = ":" + number;
  return true;
}

void stop_xvfb(XvfbServer& server) {
  if (server.pid <= 0) return;
  kill(server.pid, SIGTERM);
  int status = 0;
  while (waitpid(server.pid, &status, 0) < 0 && errno == EINTR) {
  }
  server.pid = -1;
}

void XvfbTest::SetUp() {
  std::string error;
  ASSERT_TRUE(start_xvfb(server, depth(), 1280, 1024, error)) << error;
  display = XOpenDisplay(server.display_name.c_str());
  ASSERT_NE(display, nullptr) << "cannot open " << server.display_name;
  screen = DefaultScreen(display);
  window = make_mapped_window(0, 0, 800, 600, WhitePixel(display, screen));
}

void XvfbTest::TearDown() {
  if (display) XCloseDisplay(display);
  display = nullptr;
  stop_xvfb(server);
}

Window create_mapped_window(Display* display, int x, int y, int width, int height, int border_width,
                            unsigned long background) {
  const int screen = DefaultScreen(display);
  Window w = XCreateSimpleWindow(display, RootWindow(display, screen), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), static_cast<unsigned>(border_width),
                                 BlackPixel(display, screen), background);
  XSelectInput(display, w, StructureNotifyMask);
  XMapWindow(display, w);
  XEvent event;
  do {
    XWindowEvent(display, w, StructureNotifyMask, &event);
  } while (event.type != MapNotify);
  XSelectInput(display, w, NoEventMask);
  XSync(display, False);
  return w;
}

Window XvfbTest::make_mapped_window(int x, int y, int width, int height, unsigned long background) {
  return create_mapped_window(display, x, y, width, height, 0, background);
}

unsigned long XvfbTest::pixel_at(Window w, int x, int y) {
  XImage* image = XGetImage(display, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return ~0UL;
  unsigned long value = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return value & 0xffffffUL;
}

bool XvfbTest::save_ppm(Window w, const std::string& path) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, w, &attributes)) return false;
  XImage* image = XGetImage(display, w, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    XDestroyImage(image);
    return false;
  }
  std::fprintf(f, "P6\n%d %d\n255\n", attributes.width, attributes.height);
  for (int y = 0; y < attributes.height; ++y)
    for (int x = 0; x < attributes.width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                              static_cast<unsigned char>(p)};
      std::fwrite(rgb, 1, 3, f);
    }
  XDestroyImage(image);
  return std::fclose(f) == 0;
}
