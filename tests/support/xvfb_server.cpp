/*
 * Starts an Xvfb child that picks a free display number and reports it through a pipe, and stops
 * it again. start_xvfb fills the server record only once the number has arrived, and stop_xvfb
 * works from the pid stored there. create_mapped_window needs just an open display and blocks
 * until the new window is mapped.
 */
#include "xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

bool start_xvfb(XvfbServer& server, int depth, int width, int height, std::string& error,
                bool die_with_caller) {
  int fds[2];
  if (pipe(fds) != 0) {
    error = "pipe failed";
    return false;
  }
  std::string screen_spec =
      std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  // The write end has no close-on-exec flag, so Xvfb inherits it under this same number.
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
    execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen_spec.c_str(), "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's copy closed, a child that fails to exec ends the read below at once instead
  // of after the 20-second poll.
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    error = "fork failed";
    return false;
  }
  std::string number;
  // Reads byte by byte up to the newline: the digits 17 give the name ":17".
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
  // The server can miss a SIGTERM that lands just before it goes back to
  // sleep and then waits out its idle timeout: give it a few seconds, then kill it.
  kill(server.pid, SIGTERM);
  int status = 0;
  // Checks about every 10 ms; SIGKILL is sent once, at 3000 ms, and the loop goes on until the
  // child is reaped.
  for (int waited_ms = 0;; waited_ms += 10) {
    const pid_t done = waitpid(server.pid, &status, WNOHANG);
    if (done == server.pid || (done < 0 && errno != EINTR)) break;
    if (waited_ms == 3000) kill(server.pid, SIGKILL);
    usleep(10000);
  }
  // Makes a second call return early instead of signalling a pid the system may have reused.
  server.pid = -1;
}

Window create_mapped_window(Display* display, int x, int y, int width, int height, int border_width,
                            unsigned long background) {
  const int screen = DefaultScreen(display);
  Window w = XCreateSimpleWindow(display, RootWindow(display, screen), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), static_cast<unsigned>(border_width),
                                 BlackPixel(display, screen), background);
  // Selected before mapping, or MapNotify could be missed and the loop would wait forever.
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
