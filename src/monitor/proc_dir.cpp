#include "monitor/proc_dir.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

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
// A part's walker is one more thread started, woken and joined, and by the
// calls a process costs about 2.5 microseconds of walk and calls: below a
// thousand ids a part costs more CPU than its wall time saves.
constexpr std::int32_t min_part_ids = 1024;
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

// Hands each line of the file at path under dir_fd to found, piece by piece,
// until found says it was the one; opened false when the file cannot be opened.
template <typename Found>
bool find_line(int dir_fd, const char* path, bool& opened, Found found) {
  const int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
  opened = fd >= 0;
  if (!opened) return false;
  std::string pending;
  char piece[512];  // a read makes only the lines it asks for: where the line comes early, no more
  bool seen = false;
  while (!seen) {
    const ssize_t got = read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(piece, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; !seen && (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      seen = found(std::string_view(pending).substr(start, end - start));
    pending.erase(0, start);
  }
  close(fd);
  return seen;
}

// The words of a line split at blanks and tabs, at most max of them.
std::size_t split_words(std::string_view line, std::string_view* words, std::size_t max) {
  std::size_t count = 0;
  for (std::size_t at = 0; count < max;) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
    words[count++] = line.substr(at, end - at);
    at = end;
  }
  return count;
}

// Whether the NSpid line of this process's status under root_fd (its ids from
// that /proc's PID namespace down to its own) holds one id, this one. A status
// without the line (kernels before 4.1), or that cannot be read, leaves it to "self".
bool one_namespace_id(int root_fd) {
  bool single = true;
  bool opened = false;
  find_line(root_fd, "self/status", opened, [&](std::string_view line) {
    constexpr std::string_view key = "NSpid:";
    if (line.substr(0, key.size()) != key) return false;
    std::string_view ids[2];
    std::int32_t id = 0;
    single = split_words(line.substr(key.size()), ids, 2) == 1 &&
             leading_id(std::string(ids[0]).c_str(), id) && id == getpid();
    return true;
  });
  return single;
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
  if (newest <= last) return {};
  // As many parts as hold min_part_ids each, up to the walkers there are.
  const std::size_t count =
      std::min({max_walk_parts, walkers, static_cast<std::size_t>((newest - last) / min_part_ids)});
  if (count < 2) return {};
  const std::int32_t ids = static_cast<std::int32_t>((newest - last) / static_cast<std::int32_t>(count));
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

void close_walk(Walk& walk) {
  if (walk.fd >= 0) close(walk.fd);
  walk.fd = -1;
  walk.finished = true;
}

bool is_own_proc(int root_fd) {
  struct statfs fs {};
  if (fstatfs(root_fd, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return false;
  char target[32];
  const ssize_t n = readlinkat(root_fd, "self", target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  std::int32_t pid = 0;
  return is_digit(target[0]) && leading_id(target, pid) && pid == getpid() && one_namespace_id(root_fd);
}

bool may_hide_entries(int root_fd) {
  struct stat st {};
  if (fstat(root_fd, &st) != 0) return true;
  char device[32];
  std::snprintf(device, sizeof device, "%u:%u", major(st.st_dev), minor(st.st_dev));
  // A line of the mount table: ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE
  // SUPER-OPTIONS; the file system's own options (hidepid among them) come last.
  bool hides = true;
  bool opened = false;
  find_line(root_fd, "self/mountinfo", opened, [&](std::string_view line) {
    std::string_view words[32];
    const std::size_t count = split_words(line, words, 32);
    if (count < 3 || words[2] != device) return false;
    std::size_t dash = 6;
    while (dash < count && words[dash] != "-") ++dash;
    hides = dash + 3 >= count || words[dash + 3].find("hidepid=") != std::string_view::npos;
    return true;
  });
  // Only a shortage of descriptors or memory keeps a process from its own mount
  // table: the calls then still decide, and what the scan cannot read it reports.
  return opened && hides;
}

int open_task_dir(int root_fd, std::int32_t pid, int& error) {
  char path[64];
  *put_text(put_id(path, pid), "/task") = '\0';
  const int fd = openat(root_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) error = errno;
  return fd;
}

bool next_thread(Walk& tasks, std::int32_t pid, StatItem& item) {
  StatItem entry;
  while (next_item(tasks, entry)) {
    if (entry.pid == pid) continue;
    item.pid = pid;
    item.tid = entry.pid;
    return true;
  }
  return false;
}

bool task_links_count_threads(int root_fd) {
  struct stat before {
  }, after{};
  if (fstatat(root_fd, "self/task", &before, 0) != 0) return false;
  Walk tasks(openat(root_fd, "self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (tasks.fd < 0) return false;
  nlink_t threads = 0;
  StatItem entry;
  while (next_item(tasks, entry)) ++threads;
  if (fstatat(root_fd, "self/task", &after, 0) != 0) return false;
  // Threads that came or went meanwhile leave it unproven: the scan lists every directory.
  return before.st_nlink == after.st_nlink && before.st_nlink == 2 + threads;
}

bool single_threaded(int root_fd, std::int32_t pid) {
  char path[64];
  *put_text(put_id(path, pid), "/task") = '\0';
  struct stat task_dir {};
  return fstatat(root_fd, path, &task_dir, 0) == 0 && task_dir.st_nlink <= 3;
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
