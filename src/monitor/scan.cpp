#include "monitor/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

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

namespace {

// One stat file to read: "<pid>/stat" under the root. Work items are kept this
// small so a whole batch of them sits in one allocation.
struct StatItem {
  std::int32_t pid = 0;
};

// Reads and parses one item; counts it and keeps it when unusual. content is
// the caller's buffer of max_stat_bytes + 1 bytes.
void scan_item(int root_fd, const StatItem& item, char* content, std::uint32_t& scanned,
               std::vector<ProcInfo>& unusual) {
  char path[512];
  stat_path(item.pid, path);
  std::size_t size = read_stat(root_fd, path, content);
  if (size == 0) return;  // vanished, refused or empty
  StatFields fields;
  if (!parse_fields(std::string_view(content, size), fields)) return;
  ++scanned;
  if (fields_unusual(fields)) fill_info(unusual.emplace_back(), item.pid, fields);
}

// The next digit entry of the directory as a work item; false at its end.
bool next_item(DIR* dir, StatItem& item) {
  while (dirent* entry = readdir(dir)) {
    if (!is_digit(entry->d_name[0])) continue;
    if (!entry_pid(entry->d_name, item.pid)) continue;
    return true;
  }
  return false;
}

// A thread's start and join cost about five stat reads, so the best count grows
// with the square root of the table; one more reader per batch the walk fills
// (32 entries) follows that closely, and a table below 32 is read sequentially.
constexpr int default_entries_per_reader = 32;
// Two threads per CPU: a freshly started reader often waits on the caller's CPU
// for milliseconds before the scheduler moves it, and a spare one fills the gap
// (on one CPU no thread helps, so one CPU scans alone). Up to 12 the wall time
// keeps falling for almost no more CPU time; beyond, the readers mostly wait on
// each other (the process's descriptor table, the kernel's per-process locks).
constexpr int threads_per_cpu = 2;
constexpr int max_scan_threads = 12;
// Items per batch: a few hundred microseconds of reads, so batches spread
// evenly over the threads and the queue lock is taken rarely.
constexpr std::size_t batch_items = 32;

// A run of consecutive directory entries and what reading them gave.
struct Batch {
  std::size_t count = 0;
  StatItem items[batch_items];
  std::uint32_t scanned = 0;
  std::vector<ProcInfo> unusual;  // in directory order within the batch
};

void scan_batch(int root_fd, Batch& batch) {
  char content[max_stat_bytes + 1];
  for (std::size_t i = 0; i < batch.count; ++i)
    scan_item(root_fd, batch.items[i], content, batch.scanned, batch.unusual);
}

// The walk's batches, shared by the walker (the caller) and the readers.
// Batches live in a deque so a reader's batch stays put while the walker adds
// more; the deque itself is touched only under the mutex.
struct Pipeline {
  int root_fd = -1;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Batch> batches;
  std::size_t published = 0;  // batches[0, published) are complete and may be read
  std::size_t claimed = 0;    // batches[0, claimed) have a reader
  bool walk_done = false;
};

// Appends an empty batch for the walker to fill outside the lock.
Batch& new_batch(Pipeline& pipe) {
  std::lock_guard<std::mutex> lock(pipe.mutex);
  return pipe.batches.emplace_back();
}

void publish_batch(Pipeline& pipe) {
  {
    std::lock_guard<std::mutex> lock(pipe.mutex);
    ++pipe.published;
  }
  pipe.ready.notify_one();
}

// Reads published batches until the walk is over and none is left.
void read_batches(Pipeline& pipe) {
  for (;;) {
    Batch* batch = nullptr;
    {
      std::unique_lock<std::mutex> lock(pipe.mutex);
      pipe.ready.wait(lock, [&] { return pipe.claimed < pipe.published || pipe.walk_done; });
      if (pipe.claimed == pipe.published) return;
      batch = &pipe.batches[pipe.claimed++];
    }
    scan_batch(pipe.root_fd, *batch);
  }
}

// The started readers; ends the walk and joins them on every way out, so no
// thread outlives the scan.
struct Readers {
  Pipeline& pipe;
  std::vector<std::thread> threads;
  bool refused = false;  // a start failed: the ones running and the caller finish
  Readers(Pipeline& p, std::size_t most) : pipe(p) { threads.reserve(most); }
  ~Readers() {
    finish_walk();
    for (std::thread& t : threads) t.join();
  }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  void finish_walk() {
    {
      std::lock_guard<std::mutex> lock(pipe.mutex);
      pipe.walk_done = true;
    }
    pipe.ready.notify_all();
  }
  // Starts readers until count run; stops for good at the first refusal.
  void start_up_to(std::size_t count, int startable) {
    while (!refused && threads.size() < count) {
      if (startable >= 0 && threads.size() >= static_cast<std::size_t>(startable)) {
        refused = true;
        return;
      }
      try {
        threads.emplace_back(read_batches, std::ref(pipe));
      } catch (const std::system_error&) {
        refused = true;
      }
    }
  }
};

int cpus_for_this_process() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

// The one-thread walk: each stat file is read as the directory returns its entry.
void scan_sequentially(DIR* dir, ScanResult& result) {
  int root_fd = dirfd(dir);
  char content[max_stat_bytes + 1];
  StatItem item;
  while (next_item(dir, item)) scan_item(root_fd, item, content, result.scanned, result.unusual);
}

void merge_batches(std::deque<Batch>& batches, ScanResult& result) {
  std::size_t unusual = 0;
  for (const Batch& b : batches) unusual += b.unusual.size();
  result.unusual.reserve(unusual);
  for (Batch& b : batches) {
    result.scanned += b.scanned;
    for (ProcInfo& p : b.unusual) result.unusual.push_back(std::move(p));
  }
}

}  // namespace

int scan_threads_for_this_process() {
#ifdef PRIOSCOPE_SCAN_THREADS_KNOB
  // Benchmark builds only: compare thread counts within one build.
  if (const char* forced = std::getenv("TESSERA_SCAN_THREADS")) {
    int n = std::atoi(forced);
    if (n >= 1) return n;
  }
#endif
  const int cpus = cpus_for_this_process();
  return cpus <= 1 ? 1 : std::min(cpus * threads_per_cpu, max_scan_threads);
}

ScanResult scan_processes(const char* proc_root) { return scan_processes_with(proc_root, ScanOptions{}); }

ScanResult scan_processes_with(const char* proc_root, const ScanOptions& options) {
  ScanResult result;
  DirHandle root(proc_root);
  if (!root.dir) {
    result.error_number = errno != 0 ? errno : EIO;
    return result;
  }
  const int threads = options.threads > 0 ? options.threads : scan_threads_for_this_process();
  if (threads <= 1) {
    scan_sequentially(root.dir, result);
    return result;
  }
  const std::size_t readers_wanted = static_cast<std::size_t>(threads - 1);
  const std::size_t per_reader = static_cast<std::size_t>(
      options.entries_per_reader >= 0 ? options.entries_per_reader : default_entries_per_reader);

  // The caller walks and publishes batches; readers start as the walk shows
  // how large the directory is, and the caller reads too once the walk is over.
  Pipeline pipe;
  pipe.root_fd = dirfd(root.dir);
  {
    Readers readers(pipe, readers_wanted);
    if (per_reader == 0) readers.start_up_to(readers_wanted, options.startable_threads);
    std::size_t walked = 0;
    bool more = true;
    while (more) {
      Batch& batch = new_batch(pipe);
      StatItem item;
      while (batch.count < batch_items && (more = next_item(root.dir, item)))
        batch.items[batch.count++] = item;
      walked += batch.count;
      publish_batch(pipe);
      if (per_reader > 0)
        readers.start_up_to(std::min(readers_wanted, walked / per_reader), options.startable_threads);
    }
    readers.finish_walk();
    read_batches(pipe);
  }  // the readers are joined here
  merge_batches(pipe.batches, result);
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
