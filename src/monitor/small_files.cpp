/*
 * Reads a file chunk by chunk into a string through a self-closing descriptor.
 */
#include "monitor/small_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

Fd::~Fd() {
  if (fd >= 0) close(fd);
}

int read_file_at(int dir_fd, const char* name, std::string& content, std::size_t limit) {
  content.clear();
  const Fd file(openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.fd < 0) return errno;
  char buffer[4096];
  // With limit 5000, two full reads leave 8192 bytes.
  while (content.size() < limit) {
    const ssize_t got = read(file.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // The error number is copied before file's destructor calls close, which could change errno.
    if (got < 0) return errno;
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return 0;
}
