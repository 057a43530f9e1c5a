#include "app/window_start.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef PRIOSCOPE_WINDOW_RELATIVE
#error "PRIOSCOPE_WINDOW_RELATIVE: the window executable's path relative to the program's directory"
#endif

std::string window_program_beside(std::string_view own_path) {
  const std::size_t slash = own_path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "." : own_path.substr(0, slash);
  return std::string(dir) + "/" + PRIOSCOPE_WINDOW_RELATIVE;
}

int exec_window_program(char** argv) {
  // The program's own file, never PATH or the environment: outside input must
  // not choose what runs with the window's arguments.
  char own[4096];
  const ssize_t length = readlink("/proc/self/exe", own, sizeof own - 1);
  if (length <= 0 || length >= static_cast<ssize_t>(sizeof own - 1)) {
    std::fprintf(stderr, "prioscope: error: cannot start the window: /proc/self/exe: %s\n",
                 length < 0 ? std::strerror(errno) : "path too long");
    return 1;
  }
  const std::string window = window_program_beside(std::string_view(own, static_cast<std::size_t>(length)));
  execv(window.c_str(), argv);
  std::fprintf(stderr, "prioscope: error: cannot start the window: %s: %s\n", window.c_str(),
               std::strerror(errno));
  return 1;
}
