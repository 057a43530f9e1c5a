#include "monitor/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

namespace {

constexpr std::size_t max_name_bytes = 255;
constexpr std::size_t max_stat_bytes = 2047;

// The scheduling values of one stat file; name points into the parsed bytes.
struct StatFields {
  std::string_view name;
  std::int32_t nice = 0;
  std::int32_t priority = 0;
  std::int32_t rt_priority = 0;
  std::int32_t policy = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal value at the start of word as atol reads it, clamped to 32 bits.
std::int32_t word_value(std::string_view word) {
  std::size_t i = 0;
  bool negative = false;
  if (i < word.size() && (word[i] == '+' || word[i] == '-')) negative = word[i++] == '-';
  long long value = 0;
  for (; i < word.size() && is_digit(word[i]); ++i) {
    value = value * 10 + (word[i] - '0');
    if (value > static_cast<long long>(INT32_MAX) + 1) value = static_cast<long long>(INT32_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  return static_cast<std::int32_t>(value);
}

// Parses the whole stat content in place. The name lies between the first
// "(" and the last ")": the command name may itself hold ")", blanks and line
// feeds, and a process must not be able to hide from the scan through them.
bool parse_fields(std::string_view content, StatFields& fields) {
  std::size_t open = content.find('(');
  std::size_t close = content.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) return false;
  fields.name = content.substr(open + 1, close - open - 1);
  if (fields.name.size() > max_name_bytes) fields.name = fields.name.substr(0, max_name_bytes);

  // Word k after the name is field k + 2 of the documented layout; 18 is the
  // priority, 19 the nice value, 40 the real-time priority, 41 the policy.
  std::size_t pos = close + 2;
  int field = 2;
  while (pos < content.size() && field < 41) {
    while (pos < content.size() && content[pos] == ' ') ++pos;
    if (pos >= content.size()) break;
    std::size_t end = content.find(' ', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view word = content.substr(pos, end - pos);
    ++field;
    if (field == 18) fields.priority = word_value(word);
    if (field == 19) fields.nice = word_value(word);
    if (field == 40) fields.rt_priority = word_value(word);
    if (field == 41) fields.policy = word_value(word);
    pos = end;
  }
  return true;
}

bool fields_unusual(const StatFields& f) { return f.nice != 0 || f.policy != 0 || f.rt_priority > 0; }

// Copies the parsed values, the name included, into info.
void fill_info(ProcInfo& info, std::int32_t pid, const StatFields& fields) {
  info.pid = pid;
  info.name.assign(fields.name.data(), fields.name.size());
  info.nice = fields.nice;
  info.priority = fields.priority;
  info.rt_priority = fields.rt_priority;
  info.policy = fields.policy;
}

// Owns a directory stream.
struct DirHandle {
  DIR* dir;
  explicit DirHandle(const char* path) : dir(opendir(path)) {}
  ~DirHandle() {
    if (dir) closedir(dir);
  }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
};

// Process id at the start of a directory entry name; false if it does not fit.
bool entry_pid(const char* name, std::int32_t& pid) {
  long long value = 0;
  for (const char* p = name; is_digit(*p); ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) return false;
  }
  pid = static_cast<std::int32_t>(value);
  return true;
}

// Writes "<pid>/stat" into buffer (relative to the /proc descriptor).
void stat_path(std::int32_t pid, char* buffer) {
  char digits[12];
  int n = 0;
  std::uint32_t v = static_cast<std::uint32_t>(pid);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  char* out = buffer;
  while (n > 0) *out++ = digits[--n];
  for (const char* s = "/stat"; *s; ++s) *out++ = *s;
  *out = '\0';
}

// Reads at most max_stat_bytes of a stat file with one read; 0 on any failure.
std::size_t read_stat(int dir_fd, const char* path, char* buffer) {
  int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t got;
  do {
    got = read(fd, buffer, max_stat_bytes);
  } while (got < 0 && errno == EINTR);
  close(fd);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

}  // namespace

std::optional<ProcInfo> parse_stat(std::int32_t pid, std::string_view content) {
  StatFields fields;
  if (!parse_fields(content, fields)) return std::nullopt;
  ProcInfo info;
  fill_info(info, pid, fields);
  return info;
}

bool is_unusual(const ProcInfo& info) { return info.nice != 0 || info.policy != 0 || info.rt_priority > 0; }

ScanResult scan_processes(const char* proc_root) {
  ScanResult result;
  DirHandle root(proc_root);
  if (!root.dir) {
    result.error_number = errno != 0 ? errno : EIO;
    return result;
  }
  int root_fd = dirfd(root.dir);
  char path[512];
  char content[max_stat_bytes + 1];
  while (dirent* entry = readdir(root.dir)) {
    if (!is_digit(entry->d_name[0])) continue;
    std::int32_t pid = 0;
    if (!entry_pid(entry->d_name, pid)) continue;
    stat_path(pid, path);
    std::size_t size = read_stat(root_fd, path, content);
    if (size == 0) continue;
    StatFields fields;
    if (!parse_fields(std::string_view(content, size), fields)) continue;
    ++result.scanned;
    if (!fields_unusual(fields)) continue;
    fill_info(result.unusual.emplace_back(), pid, fields);
  }
  return result;
}

std::vector<std::string> sample_proc_metrics(const char* proc_root) {
  unsigned long count = 0;
  {
    DirHandle root(proc_root);
    if (root.dir)
      while (dirent* entry = readdir(root.dir))
        if (is_digit(entry->d_name[0])) ++count;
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
