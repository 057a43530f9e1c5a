// The owner of one open file, for the logs (a descriptor) and the PNG writer
// (a stdio stream): move-only, with an explicit close() that reports failure.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

// --- records ---

// One open file: a descriptor, or a stdio stream and the descriptor under it.
// The destructor only cleans up; whoever needs to know that the data reached
// the file calls close() and looks at its result.
struct OwnedFile {
  int fd = -1;                  // -1 when none
  std::FILE* stream = nullptr;  // set when owned as a stream; fd is then its descriptor

  OwnedFile() = default;
  explicit OwnedFile(int owned) : fd(owned) {}
  explicit OwnedFile(std::FILE* owned) : fd(owned != nullptr ? fileno(owned) : -1), stream(owned) {}
  OwnedFile(OwnedFile&& other) noexcept
      : fd(std::exchange(other.fd, -1)), stream(std::exchange(other.stream, nullptr)) {}
  OwnedFile& operator=(OwnedFile&& other) noexcept {
    if (this != &other) {
      close();
      fd = std::exchange(other.fd, -1);
      stream = std::exchange(other.stream, nullptr);
    }
    return *this;
  }
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  ~OwnedFile() { close(); }

  // True when nothing was open or it closed cleanly (a stream's buffered data written
  // out); false with errno in error_number. Safe to call twice.
  bool close(int& error_number) {
    if (fd < 0 && stream == nullptr) return true;
    std::FILE* const closing_stream = std::exchange(stream, nullptr);
    const int closing_fd = std::exchange(fd, -1);
    if (closing_stream != nullptr) {
      if (std::fclose(closing_stream) == 0) return true;
      error_number = errno;
      return false;
    }
    // Linux releases the descriptor even when close fails: never retry it.
    if (::close(closing_fd) != 0 && errno != EINTR) {
      error_number = errno;
      return false;
    }
    return true;
  }
  bool close() {  // the same, when the reason does not matter
    int ignored = 0;
    return close(ignored);
  }
};
