#include "monitor/proc_dir.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

namespace proc_scan {
namespace {

// Appends the decimal digits of a non-negative id and returns the new end.
char* put_id(char* out, std::int32_t id) {
  char digits[12];
  int n = 0;
  std::uint32_t v = static_cast<std::uint32_t>(id);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* put_text(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

// The entry at offset at of the walk's buffer, and where the next one begins;
// pid set when it names a process.
const dirent64* entry_at(const Walk& walk, std::size_t& at, std::int32_t& pid, bool& process) {
  const auto* entry = reinterpret_cast<const dirent64*>(walk.buffer + at);
  at += entry->d_reclen;
  process = is_digit(entry->d_name[0]) && leading_id(entry->d_name, pid);
  return entry;
}

// The proc file system's root directory: the entry of process P sits at
// position P + 258 (after ".", "..", the fixed entries, "self" and
// "thread-self"), so a descriptor of its own seeked there returns P or
// the next process after it. Each part holds an equal share of the ids from the
// end of the caller's first read up to the newest id (ns_last_pid), the last
// one open-ended; walked in order, the parts give the single walk.
constexpr off_t proc_position_offset = 258;
constexpr std::size_t max_walk_parts = 8;
constexpr std::int32_t min_part_ids = 256;
constexpr int min_checked_positions = 8;

// Whether the process entries of the walk's buffer sit at the positions
// above (each entry's d_off, where the next one starts, is the next
// process's position); last is the last process id in it.
bool positions_as_expected(const Walk& walk, std::int32_t& last) {
  int checked = 0;
  bool seen = false;
  off_t next_position = 0;
  for (std::size_t at = 0; at < walk.end;) {
    std::int32_t pid = 0;
    bool process = false;
    const dirent64* entry = entry_at(walk, at, pid, process);
    if (!process) continue;
    if (seen) {
      if (next_position != pid + proc_position_offset) return false;
      ++checked;
    }
    seen = true;
    next_position = entry->d_off;
    last = pid;
  }
  return checked >= min_checked_positions;
}

// The newest process id of this PID namespace; 0 when it cannot be read.
std::int32_t newest_id(int root_fd) {
  const int fd = openat(root_fd, "sys/kernel/ns_last_pid", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[16] = {};
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  std::int32_t id = 0;
  return got > 0 && is_digit(text[0]) && leading_id(text, id) ? id : 0;
}

}  // namespace

Walk::Walk(const char* path) : fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

Walk::~Walk() {
  if (fd >= 0) close(fd);
}

void stat_path(std::int32_t pid, std::int32_t tid, char* buffer) {
  char* out = put_id(buffer, pid);
  if (tid != 0) out = put_id(put_text(out, "/task/"), tid);
  *put_text(out, "/stat") = '\0';
}

bool read_entries(Walk& walk) {
  ssize_t got;
  walk.asked = walk_bytes;
  if (walk.short_reads > 0) {
    --walk.short_reads;
    walk.asked = walk_bytes_first;
  }
  do {
    got = getdents64(walk.fd, walk.buffer, walk.asked);
  } while (got < 0 && errno == EINTR);
  walk.at = 0;
  walk.end = got > 0 ? static_cast<std::size_t>(got) : 0;
  return got > 0;
}

bool next_item(Walk& walk, StatItem& item) {
  while (!walk.finished) {
    if (walk.at >= walk.end && !read_entries(walk)) break;
    bool process = false;
    entry_at(walk, walk.at, item.pid, process);
    if (!process) continue;
    if (item.pid < walk.limit) return true;
    break;
  }
  walk.finished = true;
  return false;
}

std::vector<std::unique_ptr<Walk>> plan_parts(int root_fd, Walk& walk, std::size_t walkers) {
  if (!read_entries(walk)) {
    walk.finished = true;
    return {};
  }
  std::int32_t last = 0;
  // Room left in the buffer for several more entries: the directory ended.
  if (walk.asked - walk.end >= 128 || !positions_as_expected(walk, last)) return {};
  const std::int32_t newest = newest_id(root_fd);
  const std::size_t count = std::min(max_walk_parts, walkers);
  if (count < 2 || newest <= last) return {};
  const std::int32_t ids = static_cast<std::int32_t>((newest - last) / static_cast<std::int32_t>(count));
  if (ids < min_part_ids) return {};
  std::vector<std::unique_ptr<Walk>> parts;
  for (std::size_t i = 1; i < count; ++i) {
    const std::int32_t first = last + 1 + ids * static_cast<std::int32_t>(i);
    auto part = std::make_unique<Walk>(openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const off_t position = first + proc_position_offset;
    if (part->fd < 0 || lseek(part->fd, position, SEEK_SET) != position) return {};
    part->part = static_cast<std::uint32_t>(i);
    part->limit = i + 1 < count ? first + ids : INT32_MAX;
    parts.push_back(std::move(part));
  }
  walk.limit = last + 1 + ids;
  return parts;
}

bool is_own_proc(int root_fd) {
  struct statfs fs {};
  if (fstatfs(root_fd, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return false;
  char target[32];
  const ssize_t n = readlinkat(root_fd, "self", target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  std::int32_t pid = 0;
  return is_digit(target[0]) && leading_id(target, pid) && pid == getpid();
}

DIR* open_task_dir(int root_fd, std::int32_t pid, int& error) {
  char path[64];
  *put_text(put_id(path, pid), "/task") = '\0';
  int fd = openat(root_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return nullptr;
  }
  DIR* dir = fdopendir(fd);
  if (!dir) {
    error = errno != 0 ? errno : ENOMEM;
    close(fd);
  }
  return dir;
}

bool next_thread(DIR* dir, std::int32_t pid, StatItem& item) {
  while (dirent* entry = readdir(dir)) {
    if (!is_digit(entry->d_name[0])) continue;
    if (!leading_id(entry->d_name, item.tid) || item.tid == pid) continue;
    item.pid = pid;
    return true;
  }
  return false;
}

std::size_t read_stat(int dir_fd, const char* path, char* buffer, int& error) {
  error = 0;
  int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return 0;
  }
  ssize_t got;
  do {
    got = read(fd, buffer, max_stat_bytes);
  } while (got < 0 && errno == EINTR);
  if (got < 0) error = errno;
  close(fd);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

}  // namespace proc_scan

std::vector<std::string> sample_proc_metrics(const char* proc_root) {
  unsigned long count = 0;
  {
    proc_scan::DirHandle root(proc_root);
    if (root.dir)
      while (dirent* entry = readdir(root.dir))
        if (proc_scan::is_digit(entry->d_name[0])) ++count;
  }

  long running = 0;
  std::string stat_file = std::string(proc_root) + "/stat";
  if (std::FILE* file = std::fopen(stat_file.c_str(), "re")) {
    // 256-byte pieces: a longer line is seen as several pieces.
    char line[256];
    long value = 0;
    while (std::fgets(line, sizeof line, file)) {
      if (std::sscanf(line, "procs_running %ld", &value) == 1) {
        running = value;
        break;
      }
    }
    std::fclose(file);
  }
  return {std::to_string(count), std::to_string(running)};
}
