// Small files of /proc, /sys and the cgroup hierarchies: a descriptor that closes itself,
// and a whole file read into a string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// --- records ---

// An owned descriptor (-1: none), closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
};

// --- reading ---

// The file name under dir_fd (AT_FDCWD: name is a path) into content, until it ends or
// content holds limit bytes or more (the last read may pass it); 0, or the error number of
// the open or read that failed (content then holds what came before).
int read_file_at(int dir_fd, const char* name, std::string& content, std::size_t limit = SIZE_MAX);
