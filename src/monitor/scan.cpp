#include "monitor/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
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
  bool kernel = false;
  char state = 0;
  std::int32_t num_threads = 0;
  std::uint64_t start_time = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a stop was asked for: the walk then ends early with a partial result.
bool stopped(const std::atomic<int>* stop) { return stop && stop->load(std::memory_order_relaxed) != 0; }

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

// Unsigned decimal value at the start of word; a digit that would pass 64 bits ends it.
std::uint64_t word_unsigned(std::string_view word) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < word.size() && is_digit(word[i]); ++i) {
    const auto digit = static_cast<std::uint64_t>(word[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) break;
    value = value * 10 + digit;
  }
  return value;
}

// The flag the kernel sets on its own threads (include/linux/sched.h).
constexpr std::uint32_t pf_kthread = 0x00200000;

// Whether a flags word (field 9, the kernel's unsigned 32-bit decimal) has
// PF_KTHREAD. Read apart from word_value: its signed clamp turns every word
// above INT32_MAX into 0x7FFFFFFF, which has the bit. Only an exact unsigned
// 32-bit decimal (a line may end right after it) is believed; any other word
// marks a user task, so that a doubtful task is listed rather than hidden.
bool kernel_flags(std::string_view word) {
  if (!word.empty() && word.back() == '\n') word.remove_suffix(1);
  if (word.empty()) return false;
  std::uint64_t value = 0;
  for (char c : word) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return false;
  }
  return (value & pf_kthread) != 0;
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

  // Word k after the name is field k + 2 of the documented layout; 3 is the
  // state, 9 the flags, 18 the priority, 19 the nice value, 20 the thread
  // count, 22 the start time, 40 the real-time priority, 41 the policy.
  std::size_t pos = close + 2;
  int field = 2;
  while (pos < content.size() && field < 41) {
    while (pos < content.size() && content[pos] == ' ') ++pos;
    if (pos >= content.size()) break;
    std::size_t end = content.find(' ', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view word = content.substr(pos, end - pos);
    ++field;
    if (field == 3) fields.state = word[0];
    if (field == 9) fields.kernel = kernel_flags(word);
    if (field == 18) fields.priority = word_value(word);
    if (field == 19) fields.nice = word_value(word);
    if (field == 20) fields.num_threads = word_value(word);
    if (field == 22) fields.start_time = word_unsigned(word);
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
  info.kernel = fields.kernel;
  info.state = fields.state;
  info.num_threads = fields.num_threads;
  info.start_time = fields.start_time;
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

// Opens "<pid>/task" under the /proc descriptor; null with error set when it
// cannot (gone, refused, or out of descriptors or memory).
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

// Reads at most max_stat_bytes of a stat file with one read; 0 on any failure,
// with error set (0 for an empty file).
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

// What reading a stat file, or opening a task directory, gave.
enum class Outcome {
  read,     // a stat line, parsed and counted (or a task directory opened)
  skipped,  // vanished (ENOENT, ESRCH) or no stat line: neither counted nor told
  later,    // out of descriptors or memory (EMFILE, ENFILE, ENOMEM): may work once the readers are gone
  failed,   // any other error: told as an entry that could not be read
};

Outcome outcome_of(int error) {
  switch (error) {
    case 0:  // an empty file
    case ENOENT:
    case ESRCH:
      return Outcome::skipped;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return Outcome::later;
    default:
      return Outcome::failed;
  }
}

// One entry for the result: an unusual process or thread, or one that could not be read.
struct Entry {
  ProcInfo info;
  int error = 0;           // != 0: could not be read, for this reason (info unused)
  bool of_thread = false;  // a thread's stat file; false for a process's own and its task directory
};

// Counts and entries of a run of reads, in read order.
struct Tally {
  std::uint32_t scanned = 0;
  std::uint32_t threads_scanned = 0;
  std::uint32_t kernel_scanned = 0;  // of scanned, read from their stat lines: the kernel threads
  ProcessStates states;              // of the processes read from their stat lines
  std::vector<Entry> entries;
};

// Counts a process in the states of its scan.
void count_state(ProcessStates& states, const StatFields& fields) {
  if (fields.state == 'R') ++states.running;
  if (fields.state == 'S' || fields.state == 'D' || fields.state == 'I') ++states.sleeping;
  if (fields.state == 'Z') ++states.zombie;
  if (fields.num_threads > 0) states.threads_total += static_cast<std::uint64_t>(fields.num_threads);
}

void add_counts(ScanResult& result, const Tally& tally) {
  result.scanned += tally.scanned;
  result.threads_scanned += tally.threads_scanned;
  result.kernel_scanned += tally.kernel_scanned;
  result.states.running += tally.states.running;
  result.states.sleeping += tally.states.sleeping;
  result.states.zombie += tally.states.zombie;
  result.states.threads_total += tally.states.threads_total;
}

void add_failure(Tally& tally, int error, bool of_thread) {
  Entry& entry = tally.entries.emplace_back();
  entry.error = error;
  entry.of_thread = of_thread;
}

// Where a scan reads: the /proc descriptor, and whether the kernel's
// scheduling calls decide each entry first (the caller's own /proc only).
// Every thread of the scan reads the same Source, so the judgement whether
// the calls are worth asking is made once for all of them.
struct Source {
  int root_fd = -1;
  bool by_calls = false;
  mutable std::atomic<bool> asking_calls{true};  // see note_entry
};

// What the scheduling calls said about one task.
enum class Asked { answered, vanished, refused };

// Nice value, policy and real-time priority of task id, as stat fields 19, 41
// and 40 hold them; refused (EPERM under a seccomp filter, ENOSYS, ...) sends
// the entry down the stat path.
Asked ask_kernel(std::int32_t id, StatFields& fields) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(id));  // -1 is also a nice value
  if (nice == -1 && errno != 0) return errno == ESRCH ? Asked::vanished : Asked::refused;
  const int policy = sched_getscheduler(id);
  if (policy < 0) return errno == ESRCH ? Asked::vanished : Asked::refused;
  sched_param param{};
  if (sched_getparam(id, &param) != 0) return errno == ESRCH ? Asked::vanished : Asked::refused;
  fields.nice = nice;
  fields.policy = policy & ~SCHED_RESET_ON_FORK;  // a flag beside the policy, not in stat
  fields.rt_priority = param.sched_priority;
  return Asked::answered;
}

// Whether the scan asks the calls first, judged over every 64 entries a
// thread decides: where most of them are unusual, the calls only add to the
// stat reads, so the scan reads the stat files alone until a window shows
// most are not (the result is the same either way). The windows are each
// thread's own and the verdict is shared, so the first window that finds
// most entries unusual turns the calls off for every reader, the ones that
// start later included.
thread_local std::uint32_t window_entries = 0;
thread_local std::uint32_t window_unusual = 0;
constexpr std::uint32_t judging_window = 64;

void note_entry(const Source& source, bool unusual) {
  ++window_entries;
  if (unusual) ++window_unusual;
  if (window_entries < judging_window) return;
  const bool asking = window_unusual * 2 <= window_entries;
  window_entries = window_unusual = 0;
  if (source.asking_calls.load(std::memory_order_relaxed) != asking)
    source.asking_calls.store(asking, std::memory_order_relaxed);
}

bool worth_asking(const Source& source) { return source.asking_calls.load(std::memory_order_relaxed); }

// Reads and parses one item; counts it and keeps it when unusual, keeps a
// failure other than vanishing as an entry, except a `later` one when the
// caller tries again after the join (may_wait). By the calls, an entry is
// counted when they answer and its stat file read only when they say it is
// unusual; what is listed comes from that stat line, read then. content is
// the caller's buffer of max_stat_bytes + 1 bytes.
Outcome scan_item(const Source& source, const StatItem& item, char* content, Tally& tally, bool may_wait) {
  std::uint32_t& count = item.tid != 0 ? tally.threads_scanned : tally.scanned;
  bool counted = false;
  if (source.by_calls && worth_asking(source)) {
    StatFields asked_values;
    const Asked asked = ask_kernel(item.tid != 0 ? item.tid : item.pid, asked_values);
    if (asked == Asked::vanished) return Outcome::skipped;
    if (asked == Asked::answered) {
      const bool unusual = unusual_values(asked_values.nice, asked_values.policy, asked_values.rt_priority);
      note_entry(source, unusual);
      if (!unusual) {
        ++count;
        return Outcome::read;
      }
      counted = true;
    }
  }
  char path[512];
  stat_path(item.pid, item.tid, path);
  int error = 0;
  std::size_t size = read_stat(source.root_fd, path, content, error);
  if (size == 0) {
    const Outcome outcome = outcome_of(error);
    if (outcome == Outcome::later && may_wait) return outcome;  // counted when read after the join
    if (counted) ++count;
    if (outcome == Outcome::skipped) return counted ? Outcome::read : outcome;  // gone since the calls
    add_failure(tally, error, item.tid != 0);
    return Outcome::failed;
  }
  StatFields fields;
  if (!parse_fields(std::string_view(content, size), fields)) {
    if (counted) ++count;
    return counted ? Outcome::read : Outcome::skipped;
  }
  ++count;
  if (item.tid == 0 && fields.kernel) ++tally.kernel_scanned;
  if (item.tid == 0) count_state(tally.states, fields);
  const bool unusual = unusual_values(fields.nice, fields.policy, fields.rt_priority);
  if (source.by_calls && !counted) note_entry(source, unusual);  // read without asking: still judged
  if (!unusual) return Outcome::read;
  Entry& entry = tally.entries.emplace_back();
  entry.of_thread = item.tid != 0;
  if (item.tid == 0) {
    fill_info(entry.info, item.pid, fields);
  } else {
    fill_info(entry.info, item.tid, fields);
    entry.info.thread_of = item.pid;
  }
  return Outcome::read;
}

// The walk over /proc itself. The kernel fills a directory buffer entry by
// entry (about 2 microseconds each in /proc), so one read of 32 KiB, as
// readdir makes, keeps the walker from publishing a batch or starting a
// reader for 2 to 3 ms at 8000 processes. When the calls decide, the readers
// are few until the entries turn out mostly unusual, and then the walker
// should start the rest soon (a reader started by a busy reader can wait
// milliseconds for a CPU): the walk's first reads then ask 8 KiB, about 340
// entries each, which covers the first verdict; after them, and on the stat
// path and the one-thread walk, 32 KiB, since more reads of the directory
// only slow the walk down.
constexpr std::size_t walk_bytes = 32768;
constexpr std::size_t walk_bytes_first = 8192;
constexpr int walk_first_reads_by_calls = 4;

struct Walk {
  int fd = -1;
  int short_reads = 0;             // reads still to ask walk_bytes_first
  std::int32_t limit = INT32_MAX;  // the walk ends at the first process id at or above it
  std::uint32_t range = 0;         // which part of /proc it walks (see plan_ranges)
  bool finished = false;
  std::size_t asked = 0;  // bytes the last read asked for
  std::size_t at = 0;
  std::size_t end = 0;
  alignas(dirent64) char buffer[walk_bytes];
  explicit Walk(const char* path) : fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  explicit Walk(int opened) : fd(opened) {}
  ~Walk() {
    if (fd >= 0) close(fd);
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
};

// Reads the walk's next entries into its buffer; false at the directory's
// end (or when it cannot be read further).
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

// The entry at offset at of the walk's buffer, and where the next one begins;
// pid set when it names a process.
const dirent64* entry_at(const Walk& walk, std::size_t& at, std::int32_t& pid, bool& process) {
  const auto* entry = reinterpret_cast<const dirent64*>(walk.buffer + at);
  at += entry->d_reclen;
  process = is_digit(entry->d_name[0]) && entry_pid(entry->d_name, pid);
  return entry;
}

// The next digit entry of the walk as a process item; false at its end.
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

// Lists pid's task directory and reads every thread but the main one and
// those in skip, in directory order; a directory that cannot be opened for
// another reason than vanishing is kept as a failure.
void scan_threads_in_place(const Source& source, std::int32_t pid, char* content, Tally& tally,
                           const std::vector<std::int32_t>& skip) {
  int error = 0;
  DirHandle tasks(open_task_dir(source.root_fd, pid, error));
  if (!tasks.dir) {
    if (outcome_of(error) != Outcome::skipped) add_failure(tally, error, false);
    return;
  }
  StatItem thread;
  while (next_thread(tasks.dir, pid, thread))
    if (std::find(skip.begin(), skip.end(), thread.tid) == skip.end())
      scan_item(source, thread, content, tally, false);
}

// The one-thread walk: each stat file is read as the directory returns its
// entry, a process's threads right after it.
void scan_sequentially(Walk& walk, const Source& source, bool task_threads, const std::atomic<int>* stop,
                       Tally& tally) {
  const std::vector<std::int32_t> none;
  char content[max_stat_bytes + 1];
  StatItem item;
  while (!stopped(stop) && next_item(walk, item))
    if (scan_item(source, item, content, tally, false) == Outcome::read && task_threads)
      scan_threads_in_place(source, item.pid, content, tally, none);
}

// A thread's start and join cost about five stat reads, so the best count grows
// with the square root of the work; one more reader per batch of entries
// listed for the readers (32: processes walked, and threads their readers
// found) follows that closely, and less than 32 is read by the caller alone.
constexpr int default_entries_per_reader = 32;
// Two threads per CPU: a freshly started reader often waits on the caller's CPU
// for milliseconds before the scheduler moves it, and a spare one fills the gap
// (on one CPU no thread helps, so one CPU scans alone). Up to 12 the wall time
// keeps falling for almost no more CPU time; beyond, the readers mostly wait on
// each other (the process's descriptor table, the kernel's per-process locks).
constexpr int threads_per_cpu = 2;
constexpr int max_scan_threads = 12;
// Readers beside the walk when the calls decide and no task directory is listed.
constexpr std::size_t readers_asking_calls = 2;
// Items per batch: a few hundred microseconds of reads, so batches spread
// evenly over the threads and the queue lock is taken rarely.
constexpr std::size_t batch_items = 32;
// A process's other threads are published as batches of their own for any
// reader to take, a full batch at a time and a last short one of at least this
// many; a shorter tail is read at once by the reader that listed it (a batch
// for a few reads costs more in locking and waking than it spreads).
constexpr std::size_t min_published_threads = 8;

// Who reads an item of a batch, and when.
enum class When : std::uint8_t {
  now,            // the batch's reader
  later,          // the caller after the join (it ran out of descriptors or memory)
  threads_later,  // the process now, its task directory by the caller after the join
};

struct Batch;

// A batch of a process's threads, linked to the batch item of that process.
struct ThreadChunk {
  std::size_t index = 0;  // the process's item
  Batch* batch = nullptr;
  bool after_in_place = false;  // its threads follow those read in place (the tail's rest, read later)
};

// A run of consecutive directory entries, or of one process's threads, and
// what reading them gave.
struct Batch {
  std::size_t count = 0;
  StatItem items[batch_items];
  bool of_threads = false;                // one task directory's items, merged through its process's batch
  std::uint32_t walk_range = 0;           // the part of /proc whose walk listed it (0: the caller's)
  bool after_large = false;               // the rest of a batch whose last task directory was large
  Batch* rest = nullptr;                  // the items after count, handed to another reader: merged last
  Tally tally;                            // the batch reader's reads, in item order
  std::uint8_t listed[batch_items] = {};  // entries of items[i] in tally: its own (and a failed task
                                          // directory), then its threads read in place
  When when[batch_items] = {};
  Tally late;                                   // the caller's reads after the join, in item order
  std::uint32_t late_listed[batch_items] = {};  // entries of items[i] in late
  std::vector<ThreadChunk> threads;             // in task-directory order per item
};

// The walk's batches and the thread batches the readers add, shared by the
// walker (the caller) and the readers. Batches live in a deque so a reader's
// batch stays put while others add more; everything below the mutex is
// touched only under it.
struct Pipeline {
  explicit Pipeline(const Source& from) : source(from) {}
  const Source& source;
  bool task_threads = false;
  std::int32_t own_pid = 0;  // this process, whose readers come and go in its task directory; 0: not in /proc
  std::size_t readers_wanted = 0;
  std::size_t readers_cap = 0;  // readers_wanted, or fewer while the calls spare most reads
  std::size_t per_reader = 0;   // 0: every reader at once
  std::optional<int> startable;
  const std::atomic<int>* stop = nullptr;
  std::vector<std::unique_ptr<Walk>> ranges;  // the parts of /proc after the caller's (see plan_ranges)
  std::mutex mutex;
  std::condition_variable ready;    // a batch was published, or the work is over
  std::condition_variable started;  // a start ended, with a thread or without
  std::deque<Batch> batches;
  std::vector<Batch*> queue;  // complete batches in the order they were published
  std::size_t claimed = 0;    // queue[0, claimed) have a reader
  std::size_t reading = 0;    // claimed and not finished: they may still publish thread batches
  bool walk_done = false;
  std::size_t ranges_taken = 0;      // ranges[0, ranges_taken) have a walker
  std::size_t walks_left = 1;        // the caller's walk and the ranges' not finished
  std::size_t listed = 0;            // items published: processes walked, threads listed
  std::vector<std::thread> threads;  // started readers, not yet joined
  std::size_t starts = 0;            // starts begun and not refused
  std::size_t joined = 0;
  bool refused = false;  // a start failed: no more
  bool starved = false;  // a read ran out of descriptors or memory: no more starts
  std::vector<std::int32_t> reader_tids;
};

// Appends an empty batch for the walker or a reader to fill outside the lock.
Batch& new_batch(Pipeline& pipe) {
  std::lock_guard<std::mutex> lock(pipe.mutex);
  return pipe.batches.emplace_back();
}

// Queues a filled batch for the readers; items already counted when listed
// (a batch's rest) are not counted again for the start-up rule.
void publish_batch(Pipeline& pipe, Batch& batch, bool newly_listed = true) {
  {
    std::lock_guard<std::mutex> lock(pipe.mutex);
    pipe.queue.push_back(&batch);
    if (newly_listed) pipe.listed += batch.count;
  }
  pipe.ready.notify_one();
}

void note_starved(Pipeline& pipe) {
  std::lock_guard<std::mutex> lock(pipe.mutex);
  pipe.starved = true;
}

// Whether the work listed so far wants one more reader; under the mutex.
bool reader_wanted(const Pipeline& pipe) {
  if (pipe.refused || pipe.starved || pipe.starts >= pipe.readers_cap) return false;
  if (pipe.walk_done && pipe.claimed == pipe.queue.size() && pipe.reading == 0) return false;
  return pipe.per_reader == 0 || pipe.starts < pipe.listed / pipe.per_reader;
}

void run_reader(Pipeline& pipe);
void walk_ranges(Pipeline& pipe);

// Starts one more reader when the work listed so far wants it; false when none started.
bool start_reader(Pipeline& pipe) {
  {
    std::lock_guard<std::mutex> lock(pipe.mutex);
    if (!reader_wanted(pipe)) return false;
    if (pipe.startable && pipe.starts >= static_cast<std::size_t>(std::max(*pipe.startable, 0))) {
      pipe.refused = true;
      return false;
    }
    ++pipe.starts;
  }
  bool started = true;
  try {
    std::thread thread(run_reader, std::ref(pipe));
    std::lock_guard<std::mutex> lock(pipe.mutex);
    pipe.threads.push_back(std::move(thread));
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(pipe.mutex);
    --pipe.starts;
    pipe.refused = true;
    started = false;
  }
  pipe.started.notify_all();
  return started;
}

// Lists the task directory of batch.items[index] (a process just read) and
// publishes its other threads, or reads a short tail of them in place; true
// when it published any (a large directory).
bool scan_threads_of(Pipeline& pipe, Batch& batch, std::size_t index, char* content) {
  const std::int32_t pid = batch.items[index].pid;
  int error = 0;
  DirHandle tasks(open_task_dir(pipe.source.root_fd, pid, error));
  if (!tasks.dir) {
    const Outcome outcome = outcome_of(error);
    if (outcome == Outcome::later) {
      batch.when[index] = When::threads_later;
      note_starved(pipe);
    } else if (outcome == Outcome::failed) {
      add_failure(batch.tally, error, false);
      ++batch.listed[index];
    }
    return false;
  }
  StatItem items[batch_items];
  bool published = false;
  bool more = true;
  while (more) {
    std::size_t count = 0;
    while (count < batch_items && (more = next_thread(tasks.dir, pid, items[count]))) ++count;
    if (count >= min_published_threads) {
      Batch& threads = new_batch(pipe);
      threads.of_threads = true;
      threads.count = count;
      std::copy(items, items + count, threads.items);
      batch.threads.push_back({index, &threads, false});
      publish_batch(pipe, threads);
      start_reader(pipe);
      published = true;
      continue;
    }
    // A short tail, so the task directory's end.
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t before = batch.tally.entries.size();
      if (scan_item(pipe.source, items[i], content, batch.tally, true) == Outcome::later) {
        Batch& rest = new_batch(pipe);
        rest.of_threads = true;
        rest.count = count - i;
        std::copy(items + i, items + count, rest.items);
        std::fill(rest.when, rest.when + rest.count, When::later);
        batch.threads.push_back({index, &rest, true});
        note_starved(pipe);
        break;
      }
      batch.listed[index] =
          static_cast<std::uint8_t>(batch.listed[index] + batch.tally.entries.size() - before);
    }
  }
  return published;
}

// Hands the items after index to another reader as a batch of their own, to
// be merged after this one's, so they need not wait while this reader lists
// index's task directory.
void hand_on_rest(Pipeline& pipe, Batch& batch, std::size_t index) {
  Batch& rest = new_batch(pipe);
  rest.count = batch.count - index - 1;
  std::copy(batch.items + index + 1, batch.items + batch.count, rest.items);
  rest.after_large = true;
  batch.count = index + 1;
  batch.rest = &rest;
  publish_batch(pipe, rest, false);
  start_reader(pipe);
}

void scan_batch(Pipeline& pipe, Batch& batch) {
  char content[max_stat_bytes + 1];
  // After a large task directory the next ones may be large too (a host of
  // many-threaded servers): then each listing is begun only once the
  // processes after it are handed on.
  bool after_large = batch.after_large;
  for (std::size_t i = 0; i < batch.count; ++i) {
    const std::size_t before = batch.tally.entries.size();
    const Outcome outcome = scan_item(pipe.source, batch.items[i], content, batch.tally, true);
    if (outcome == Outcome::later) {
      batch.when[i] = When::later;
      note_starved(pipe);
      continue;
    }
    batch.listed[i] = static_cast<std::uint8_t>(batch.tally.entries.size() - before);
    if (outcome != Outcome::read || !pipe.task_threads || batch.of_threads) continue;
    if (batch.items[i].pid == pipe.own_pid) {
      batch.when[i] = When::threads_later;  // without the readers, which come and go while it runs
      continue;
    }
    if (after_large && i + 1 < batch.count) hand_on_rest(pipe, batch, i);
    after_large = scan_threads_of(pipe, batch, i, content);
  }
}

// Lifts the cap on readers once the scan has stopped asking the calls (most
// entries unusual), and starts one more.
void widen_for_stat_reads(Pipeline& pipe) {
  if (!pipe.source.by_calls || worth_asking(pipe.source)) return;
  {
    std::lock_guard<std::mutex> lock(pipe.mutex);
    if (pipe.readers_cap == pipe.readers_wanted) return;
    pipe.readers_cap = pipe.readers_wanted;
  }
  start_reader(pipe);
}

// Walks one part of /proc into batches for the readers; the walk is over
// once every part is walked.
void walk_part(Pipeline& pipe, Walk& walk) {
  bool more = true;
  while (more && !stopped(pipe.stop)) {
    Batch& batch = new_batch(pipe);
    batch.walk_range = walk.range;
    StatItem item;
    while (batch.count < batch_items && (more = next_item(walk, item))) batch.items[batch.count++] = item;
    publish_batch(pipe, batch);
    while (start_reader(pipe)) {
    }
  }
  {
    std::lock_guard<std::mutex> lock(pipe.mutex);
    if (--pipe.walks_left == 0) pipe.walk_done = true;
  }
  pipe.ready.notify_all();
}

// Walks the parts of /proc no one has taken yet.
void walk_ranges(Pipeline& pipe) {
  for (;;) {
    Walk* walk = nullptr;
    {
      std::lock_guard<std::mutex> lock(pipe.mutex);
      if (pipe.ranges_taken == pipe.ranges.size()) return;
      walk = pipe.ranges[pipe.ranges_taken++].get();
    }
    walk_part(pipe, *walk);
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
    widen_for_stat_reads(pipe);
    lock.lock();
    if (--pipe.reading == 0 && pipe.walk_done && pipe.claimed == pipe.queue.size()) pipe.ready.notify_all();
  }
}

void run_reader(Pipeline& pipe) {
  {
    std::lock_guard<std::mutex> lock(pipe.mutex);
    pipe.reader_tids.push_back(static_cast<std::int32_t>(gettid()));
  }
  // A start costs the starter a few reads: each new reader pays for the next.
  start_reader(pipe);
  walk_ranges(pipe);
  read_batches(pipe);
}

// Ends the walk at once, whatever is left of it (the way out on an exception).
void finish_walk(Pipeline& pipe) {
  {
    std::lock_guard<std::mutex> lock(pipe.mutex);
    pipe.walk_done = true;
  }
  pipe.ready.notify_all();
}

// Joins every reader, those still being started included.
void join_readers(Pipeline& pipe) {
  std::unique_lock<std::mutex> lock(pipe.mutex);
  for (;;) {
    if (!pipe.threads.empty()) {
      std::thread thread = std::move(pipe.threads.back());
      pipe.threads.pop_back();
      lock.unlock();
      thread.join();
      lock.lock();
      ++pipe.joined;
      continue;
    }
    if (pipe.joined == pipe.starts) return;
    pipe.started.wait(lock);
  }
}

// Ends the walk and joins the readers on every way out, so no thread outlives the scan.
struct Readers {
  Pipeline& pipe;
  explicit Readers(Pipeline& p) : pipe(p) {}
  ~Readers() {
    finish_walk(pipe);
    join_readers(pipe);
  }
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
};

// After the join, on the caller alone: every item that had to wait, in item
// order, a process's threads read in place (this process's without its readers).
void scan_late(Pipeline& pipe) {
  const std::vector<std::int32_t> none;
  char content[max_stat_bytes + 1];
  for (Batch& batch : pipe.batches) {
    for (std::size_t i = 0; i < batch.count; ++i) {
      if (batch.when[i] == When::now) continue;
      const StatItem& item = batch.items[i];
      const std::size_t before = batch.late.entries.size();
      if (item.tid != 0) {
        scan_item(pipe.source, item, content, batch.late, false);
      } else if (batch.when[i] == When::threads_later ||
                 (scan_item(pipe.source, item, content, batch.late, false) == Outcome::read &&
                  pipe.task_threads)) {
        scan_threads_in_place(pipe.source, item.pid, content, batch.late,
                              item.pid == pipe.own_pid ? pipe.reader_tids : none);
      }
      batch.late_listed[i] = static_cast<std::uint32_t>(batch.late.entries.size() - before);
    }
  }
}

int cpus_for_this_process() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

// Whether the directory is the proc file system of this process's own PID
// namespace: its "self" names this process.
bool is_own_proc(int root_fd) {
  struct statfs fs {};
  if (fstatfs(root_fd, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC) return false;
  char target[32];
  const ssize_t n = readlinkat(root_fd, "self", target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  std::int32_t pid = 0;
  return is_digit(target[0]) && entry_pid(target, pid) && pid == getpid();
}

// The walk in parts. One walk of /proc is the scan's limit when the calls
// decide (12 ms of 15 at 8000 processes on 15 CPUs), and the proc file
// system lets a walk start at any process id: the entry of process P sits at
// position P + 258 of its root directory (after ".", "..", the fixed entries,
// "self" and "thread-self"), so a descriptor of its own seeked there lists P
// or the next process after it. The processes from the end of the caller's
// first read up to the newest id (ns_last_pid) are split into equal spans of
// ids, the last one open-ended; whoever starts first walks the next span not
// taken, and the merge takes the spans in order, so the result is the single
// walk's. Only where the first read shows those positions (each entry's d_off,
// where the next one starts, is the next process's position) and the spans
// hold enough ids; otherwise, and on any failure to set them up, one walk.
constexpr off_t proc_position_offset = 258;
constexpr std::size_t max_walk_ranges = 8;
constexpr std::int32_t min_range_ids = 256;
constexpr int min_checked_positions = 8;

// Whether the process entries of the walk's buffer sit at the positions
// above; last is the last process id in it.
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
  return got > 0 && is_digit(text[0]) && entry_pid(text, id) ? id : 0;
}

// Makes the caller's first read and, where it pays, splits the rest of the
// walk into parts for the readers (pipe.ranges); the caller's walk then ends
// where the first part begins.
void plan_ranges(Pipeline& pipe, Walk& walk) {
  if (!read_entries(walk)) {
    walk.finished = true;
    return;
  }
  std::int32_t last = 0;
  // Room left in the buffer for several more entries: the directory ended.
  if (walk.asked - walk.end >= 128 || !positions_as_expected(walk, last)) return;
  const std::int32_t newest = newest_id(pipe.source.root_fd);
  const std::size_t parts = std::min(max_walk_ranges, pipe.readers_wanted + 1);
  if (parts < 2 || newest <= last) return;
  const std::int32_t span = static_cast<std::int32_t>((newest - last) / static_cast<std::int32_t>(parts));
  if (span < min_range_ids) return;
  std::vector<std::unique_ptr<Walk>> ranges;
  for (std::size_t i = 1; i < parts; ++i) {
    const std::int32_t first = last + 1 + span * static_cast<std::int32_t>(i);
    auto part = std::make_unique<Walk>(openat(pipe.source.root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const off_t position = first + proc_position_offset;
    if (part->fd < 0 || lseek(part->fd, position, SEEK_SET) != position) return;
    part->range = static_cast<std::uint32_t>(i);
    part->limit = i + 1 < parts ? first + span : INT32_MAX;
    ranges.push_back(std::move(part));
  }
  walk.limit = last + 1 + span;
  pipe.ranges = std::move(ranges);
  pipe.walks_left = 1 + pipe.ranges.size();
}

// One entry into the result: an unusual one listed, a failure counted.
void take(Entry& entry, ScanResult& result) {
  if (entry.error == 0) {
    result.unusual.push_back(std::move(entry.info));
    return;
  }
  if (result.unreadable++ == 0) result.unreadable_error = entry.error;
}

void take_tally(Tally& tally, ScanResult& result) {
  add_counts(result, tally);
  for (Entry& entry : tally.entries) take(entry, result);
}

// One batch's results in directory order: per item its own entry, its
// published thread batches, its threads read in place, the rest of them, and
// what was read after the join.
void merge_batch(Batch& batch, ScanResult& result) {
  add_counts(result, batch.tally);
  add_counts(result, batch.late);
  std::size_t next = 0;
  std::size_t late = 0;
  std::size_t child = 0;
  const std::size_t chunks = batch.threads.size();
  for (std::size_t i = 0; i < batch.count; ++i) {
    std::size_t own = batch.listed[i];
    for (; own > 0 && !batch.tally.entries[next].of_thread; --own) take(batch.tally.entries[next++], result);
    for (; child < chunks && batch.threads[child].index == i && !batch.threads[child].after_in_place; ++child)
      merge_batch(*batch.threads[child].batch, result);
    for (; own > 0; --own) take(batch.tally.entries[next++], result);
    for (; child < chunks && batch.threads[child].index == i; ++child)
      merge_batch(*batch.threads[child].batch, result);
    for (std::uint32_t k = 0; k < batch.late_listed[i]; ++k) take(batch.late.entries[late++], result);
  }
  if (batch.rest) merge_batch(*batch.rest, result);
}

// The walk's batches in walk order; thread batches come in through them.
void merge_batches(std::deque<Batch>& batches, ScanResult& result) {
  std::size_t entries = 0;
  for (const Batch& b : batches) entries += b.tally.entries.size() + b.late.entries.size();
  result.unusual.reserve(entries);
  // The walk's batches, part by part in the order of /proc; a thread batch and
  // a rest come in through their batch.
  std::vector<Batch*> walked;
  for (Batch& b : batches)
    if (!b.of_threads && !b.after_large) walked.push_back(&b);
  std::stable_sort(walked.begin(), walked.end(),
                   [](const Batch* a, const Batch* b) { return a->walk_range < b->walk_range; });
  for (Batch* b : walked) merge_batch(*b, result);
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
  Walk walk(proc_root);
  if (walk.fd < 0) {
    result.error_number = errno != 0 ? errno : EIO;
    return result;
  }
  const int threads = options.reader_threads.value_or(reader_threads_for_this_process());
  assert(threads >= 1);
  // The caller's window starts anew in every scan; readers are new threads.
  window_entries = window_unusual = 0;
  Source source;
  source.root_fd = walk.fd;
  const bool own_proc = is_own_proc(source.root_fd);
  source.by_calls = !options.need_every_stat_line && own_proc;
  if (source.by_calls && threads > 1) walk.short_reads = walk_first_reads_by_calls;
  if (threads == 1) {
    Tally tally;
    scan_sequentially(walk, source, options.task_threads, options.stop, tally);
    take_tally(tally, result);
    return result;
  }

  // The caller walks and publishes batches; readers start as the work listed
  // so far asks for them (the walk's entries, and the threads readers find),
  // and the caller reads too once the walk is over. What ran out of
  // descriptors or memory is read again by the caller alone after the join.
  Pipeline pipe(source);
  pipe.task_threads = options.task_threads;
  pipe.own_pid = options.task_threads && own_proc ? getpid() : 0;
  pipe.readers_wanted = static_cast<std::size_t>(threads - 1);
  // Asking the calls costs less than walking to the entry: a reader or two
  // keep up with the walk, and more would only wait to be woken, until the
  // entries turn out mostly unusual (every stat file read after all). Threads'
  // task directories are listed by the readers, so they keep the count.
  pipe.readers_cap = pipe.readers_wanted;
  if (source.by_calls && !options.task_threads && !options.reader_threads)
    pipe.readers_cap = std::min<std::size_t>(pipe.readers_wanted, readers_asking_calls);
  pipe.per_reader = static_cast<std::size_t>(options.entries_per_reader.value_or(default_entries_per_reader));
  pipe.startable = options.startable_threads;
  pipe.stop = options.stop;
  if (own_proc) plan_ranges(pipe, walk);
  // A walk in parts publishes faster than two readers ask the calls, and each
  // part wants a walker: every reader may start.
  if (!pipe.ranges.empty()) pipe.readers_cap = pipe.readers_wanted;
  pipe.threads.reserve(pipe.readers_wanted);
  {
    Readers readers(pipe);
    while (start_reader(pipe)) {
    }
    walk_part(pipe, walk);
    walk_ranges(pipe);
    read_batches(pipe);
  }  // the readers are joined here
  scan_late(pipe);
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

std::optional<ProcInfo> read_task(const char* proc_root, std::int32_t pid, std::int32_t thread_of) {
  char relative[64];
  if (thread_of != 0)
    stat_path(thread_of, pid, relative);
  else
    stat_path(pid, 0, relative);
  const std::string path = std::string(proc_root) + "/" + relative;
  char content[max_stat_bytes + 1];
  int error = 0;
  const std::size_t size = read_stat(AT_FDCWD, path.c_str(), content, error);
  if (size == 0) return std::nullopt;
  std::optional<ProcInfo> info = parse_stat(pid, std::string_view(content, size));
  if (info) info->thread_of = thread_of;
  return info;
}
