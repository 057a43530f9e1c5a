// Whole files read and written for comparisons, and a file system filled up.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// The bytes of a file; empty when it cannot be read. Read with read(2), not a
// stream: a /proc file whose task exits mid-read fails with ESRCH, which a
// stream turns into an exception.
inline std::string read_file(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string bytes;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  if (n < 0) return {};
  return bytes;
}

// Replaces a file's content.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Names of the entries of dir in the order the directory returns them.
inline std::vector<std::string> directory_order(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Fills the file system of path to the last byte with a file of that name.
inline bool fill_up(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  ssize_t n;
  while ((n = write(fd, block.data(), block.size())) > 0) {
  }
  while (n >= 0 && (n = write(fd, block.data(), 1)) > 0) {
  }
  const bool full = n < 0 && errno == ENOSPC;
  close(fd);
  return full;
}
