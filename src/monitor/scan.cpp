#include "monitor/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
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
#include <utility>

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

// The one unusual-process rule: a nice value other than 0, a policy other than
// the normal one, or a real-time priority.
constexpr bool unusual_values(std::int32_t nice, std::int32_t policy, std::int32_t rt_priority) {
  return nice != 0 || policy != 0 || rt_priority > 0;
}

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
  explicit DirHandle(DIR* opened) : dir(opened) {}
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

// Writes "<pid>/stat", or "<pid>/task/<tid>/stat" for a thread (tid != 0), into
// buffer (relative to the /proc descriptor).
void stat_path(std::int32_t pid, std::int32_t tid, char* buffer) {
  char* out = put_id(buffer, pid);
  if (tid != 0) out = put_id(put_text(out, "/task/"), tid);
  *put_text(out, "/stat") = '\0';
}

// Opens "<pid>/task" under the /proc descriptor; null when it is gone or refused.
DIR* open_task_dir(int root_fd, std::int32_t pid) {
  char path[64];
  *put_text(put_id(path, pid), "/task") = '\0';
  int fd = openat(root_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = fdopendir(fd);
  if (!dir) close(fd);
  return dir;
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

bool is_unusual(const ProcInfo& info) { return unusual_values(info.nice, info.policy, info.rt_priority); }

namespace {

// One stat file to read: "<pid>/stat", or "<pid>/task/<tid>/stat" when tid is
// set. Work items are kept this small so a whole batch of them sits in one
// allocation.
struct StatItem {
  std::int32_t pid = 0;
  std::int32_t tid = 0;  // 0: the process itself
};

// Reads and parses one item; counts it and keeps it when unusual. content is
// the caller's buffer of max_stat_bytes + 1 bytes. False when it could not be
// read or parsed (not counted).
bool scan_item(int root_fd, const StatItem& item, char* content, std::uint32_t& scanned,
               std::uint32_t& threads_scanned, std::vector<ProcInfo>& unusual) {
  char path[512];
  stat_path(item.pid, item.tid, path);
  std::size_t size = read_stat(root_fd, path, content);
  if (size == 0) return false;  // vanished, refused or empty
  StatFields fields;
  if (!parse_fields(std::string_view(content, size), fields)) return false;
  ++(item.tid != 0 ? threads_scanned : scanned);
  if (!unusual_values(fields.nice, fields.policy, fields.rt_priority)) return true;
  ProcInfo& info = unusual.emplace_back();
  if (item.tid == 0) {
    fill_info(info, item.pid, fields);
  } else {
    fill_info(info, item.tid, fields);
    info.thread_of = item.pid;
  }
  return true;
}

// The next digit entry of the directory as a process item; false at its end.
bool next_item(DIR* dir, StatItem& item) {
  while (dirent* entry = readdir(dir)) {
    if (!is_digit(entry->d_name[0])) continue;
    if (!entry_pid(entry->d_name, item.pid)) continue;
    return true;
  }
  return false;
}

// The next thread of a task directory other than the process's main thread.
bool next_thread(DIR* dir, std::int32_t pid, StatItem& item) {
  while (dirent* entry = readdir(dir)) {
    if (!is_digit(entry->d_name[0])) continue;
    if (!entry_pid(entry->d_name, item.tid) || item.tid == pid) continue;
    item.pid = pid;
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
// A process's other threads are published as batches of their own for any
// reader to take, a full batch at a time and a last short one of at least this
// many; a shorter tail is read at once by the reader that listed it (a batch
// for a few reads costs more in locking and waking than it spreads).
constexpr std::size_t min_published_threads = 8;

// A run of consecutive directory entries, or of one process's threads, and
// what reading them gave.
struct Batch {
  std::size_t count = 0;
  StatItem items[batch_items];
  bool of_threads = false;  // one task directory's items, merged through its process's batch
  std::uint32_t scanned = 0;
  std::uint32_t threads_scanned = 0;
  std::vector<ProcInfo> unusual;          // in item order
  std::uint8_t listed[batch_items] = {};  // entries of unusual items[i] added: its own, then its
                                          // threads read in place (the end of its task directory)
  // The published thread batches of items[i], in task-directory order, each
  // before the threads of items[i] read in place.
  std::vector<std::pair<std::size_t, Batch*>> threads;
};

// The walk's batches and the thread batches the readers add, shared by the
// walker (the caller) and the readers. Batches live in a deque so a reader's
// batch stays put while others add more; the deque and the queue are touched
// only under the mutex.
struct Pipeline {
  int root_fd = -1;
  bool task_threads = false;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Batch> batches;
  std::vector<Batch*> queue;  // complete batches in the order they were published
  std::size_t claimed = 0;    // queue[0, claimed) have a reader
  std::size_t reading = 0;    // claimed and not finished: they may still publish thread batches
  bool walk_done = false;
};

// Appends an empty batch for the walker or a reader to fill outside the lock.
Batch& new_batch(Pipeline& pipe) {
  std::lock_guard<std::mutex> lock(pipe.mutex);
  return pipe.batches.emplace_back();
}

void publish_batch(Pipeline& pipe, Batch& batch) {
  {
    std::lock_guard<std::mutex> lock(pipe.mutex);
    pipe.queue.push_back(&batch);
  }
  pipe.ready.notify_one();
}

// Lists the task directory of batch.items[index] (a process just read) and
// publishes its other threads, or reads a short tail of them in place.
void scan_threads_of(Pipeline& pipe, Batch& batch, std::size_t index, char* content) {
  const std::int32_t pid = batch.items[index].pid;
  DirHandle tasks(open_task_dir(pipe.root_fd, pid));
  if (!tasks.dir) return;  // vanished or refused: its threads are skipped
  StatItem items[batch_items];
  bool more = true;
  while (more) {
    std::size_t count = 0;
    while (count < batch_items && (more = next_thread(tasks.dir, pid, items[count]))) ++count;
    if (count >= min_published_threads) {
      Batch& threads = new_batch(pipe);
      threads.of_threads = true;
      threads.count = count;
      std::copy(items, items + count, threads.items);
      batch.threads.emplace_back(index, &threads);
      publish_batch(pipe, threads);
      continue;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t before = batch.unusual.size();
      scan_item(pipe.root_fd, items[i], content, batch.scanned, batch.threads_scanned, batch.unusual);
      batch.listed[index] = static_cast<std::uint8_t>(batch.listed[index] + batch.unusual.size() - before);
    }
  }
}

void scan_batch(Pipeline& pipe, Batch& batch) {
  char content[max_stat_bytes + 1];
  for (std::size_t i = 0; i < batch.count; ++i) {
    const std::size_t before = batch.unusual.size();
    const bool read =
        scan_item(pipe.root_fd, batch.items[i], content, batch.scanned, batch.threads_scanned, batch.unusual);
    batch.listed[i] = static_cast<std::uint8_t>(batch.unusual.size() - before);
    if (read && pipe.task_threads && !batch.of_threads) scan_threads_of(pipe, batch, i, content);
  }
}

// Reads published batches until the walk is over and no batch is left or
// still being read (a batch being read may publish more).
void read_batches(Pipeline& pipe) {
  std::unique_lock<std::mutex> lock(pipe.mutex);
  for (;;) {
    pipe.ready.wait(
        lock, [&] { return pipe.claimed < pipe.queue.size() || (pipe.walk_done && pipe.reading == 0); });
    if (pipe.claimed == pipe.queue.size()) return;
    Batch* batch = pipe.queue[pipe.claimed++];
    ++pipe.reading;
    lock.unlock();
    scan_batch(pipe, *batch);
    lock.lock();
    if (--pipe.reading == 0 && pipe.walk_done && pipe.claimed == pipe.queue.size()) pipe.ready.notify_all();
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
  void start_up_to(std::size_t count, std::optional<int> startable) {
    while (!refused && threads.size() < count) {
      if (startable && threads.size() >= static_cast<std::size_t>(std::max(*startable, 0))) {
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

// The one-thread walk: each stat file is read as the directory returns its
// entry, a process's threads right after it.
void scan_sequentially(DIR* dir, bool task_threads, ScanResult& result) {
  int root_fd = dirfd(dir);
  char content[max_stat_bytes + 1];
  StatItem item;
  while (next_item(dir, item)) {
    if (!scan_item(root_fd, item, content, result.scanned, result.threads_scanned, result.unusual)) continue;
    if (!task_threads) continue;
    DirHandle tasks(open_task_dir(root_fd, item.pid));
    if (!tasks.dir) continue;
    StatItem thread;
    while (next_thread(tasks.dir, item.pid, thread))
      scan_item(root_fd, thread, content, result.scanned, result.threads_scanned, result.unusual);
  }
}

// One batch's results in directory order: per item its own entry, its
// published thread batches, then its threads read in place.
void merge_batch(Batch& batch, ScanResult& result) {
  result.scanned += batch.scanned;
  result.threads_scanned += batch.threads_scanned;
  std::size_t next = 0;
  std::size_t child = 0;
  for (std::size_t i = 0; i < batch.count; ++i) {
    std::size_t own = batch.listed[i];
    if (own > 0 && batch.unusual[next].thread_of == 0) {
      result.unusual.push_back(std::move(batch.unusual[next++]));
      --own;
    }
    for (; child < batch.threads.size() && batch.threads[child].first == i; ++child)
      merge_batch(*batch.threads[child].second, result);
    for (; own > 0; --own) result.unusual.push_back(std::move(batch.unusual[next++]));
  }
}

// The walk's batches in walk order; thread batches come in through them.
void merge_batches(std::deque<Batch>& batches, ScanResult& result) {
  std::size_t unusual = 0;
  for (const Batch& b : batches) unusual += b.unusual.size();
  result.unusual.reserve(unusual);
  for (Batch& b : batches)
    if (!b.of_threads) merge_batch(b, result);
}

}  // namespace

int reader_threads_for_this_process() {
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
  const int threads = options.reader_threads.value_or(reader_threads_for_this_process());
  assert(threads >= 1);
  if (threads == 1) {
    scan_sequentially(root.dir, options.task_threads, result);
    return result;
  }
  const std::size_t readers_wanted = static_cast<std::size_t>(threads - 1);
  const std::size_t per_reader =
      static_cast<std::size_t>(options.entries_per_reader.value_or(default_entries_per_reader));
  const std::optional<int> startable = options.startable_threads;

  // The caller walks and publishes batches; readers start as the walk shows
  // how large the directory is, and the caller reads too once the walk is over.
  Pipeline pipe;
  pipe.root_fd = dirfd(root.dir);
  pipe.task_threads = options.task_threads;
  {
    Readers readers(pipe, readers_wanted);
    if (per_reader == 0) readers.start_up_to(readers_wanted, startable);
    std::size_t walked = 0;
    bool more = true;
    while (more) {
      Batch& batch = new_batch(pipe);
      StatItem item;
      while (batch.count < batch_items && (more = next_item(root.dir, item)))
        batch.items[batch.count++] = item;
      walked += batch.count;
      publish_batch(pipe, batch);
      if (per_reader > 0) readers.start_up_to(std::min(readers_wanted, walked / per_reader), startable);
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
