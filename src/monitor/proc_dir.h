// The /proc directory: its walk (one walk, or several in parts of process
// ids), a process's task directory, and the stat files under both.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "monitor/stat_parser.h"

namespace proc_scan {

// One stat file to read: "<pid>/stat", or "<pid>/task/<tid>/stat" when tid is
// set. Kept this small so a whole batch of them sits in one allocation.
struct StatItem {
  std::int32_t pid = 0;
  std::int32_t tid = 0;  // 0: the process itself
};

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

// The walk's reads of the root directory, with getdents64 into its own
// buffer. The kernel fills the buffer entry by entry (about 2 microseconds
// each in /proc), so one read of 32 KiB, as readdir makes, keeps the walker
// from handing out work for 2 to 3 ms at 8000 processes: where that matters
// (the scheduling calls decide and readers wait for work) the first reads
// ask 8 KiB, about 340 entries each; everywhere else 32 KiB, since more reads
// of the directory only slow the walk down.
constexpr std::size_t walk_bytes = 32768;
constexpr std::size_t walk_bytes_first = 8192;
constexpr int walk_first_short_reads = 4;

// One walk of the root directory: the whole of it, or one part of its process ids.
struct Walk {
  int fd = -1;
  int short_reads = 0;             // reads still to ask walk_bytes_first
  std::int32_t limit = INT32_MAX;  // the walk ends at the first process id at or above it
  std::uint32_t part = 0;          // which part of /proc it walks: 0 the caller's, then in id order
  bool finished = false;
  std::size_t asked = 0;  // bytes the last read asked for
  std::size_t at = 0;
  std::size_t end = 0;
  alignas(dirent64) char buffer[walk_bytes];
  explicit Walk(const char* path);
  explicit Walk(int opened) : fd(opened) {}
  ~Walk();
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
};

// --- names and paths ---
// The id at the start of a name of digits; false when it passes 32 bits.
inline bool leading_id(const char* name, std::int32_t& id) {
  long long value = 0;
  for (const char* p = name; is_digit(*p); ++p) {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) return false;
  }
  id = static_cast<std::int32_t>(value);
  return true;
}
// Writes "<pid>/stat", or "<pid>/task/<tid>/stat" for a thread (tid != 0), into
// buffer (at least 64 bytes), relative to the /proc descriptor.
void stat_path(std::int32_t pid, std::int32_t tid, char* buffer);

// --- the walk ---
// Whether a stop was asked for: the walk then ends early with a partial result.
inline bool stop_asked(const std::atomic<int>* stop) {
  return stop && stop->load(std::memory_order_relaxed) != 0;
}
// Reads the walk's next entries into its buffer; false at the directory's end
// (or when it cannot be read further).
bool read_entries(Walk& walk);
// The next process entry of the walk (tid 0); false at its end or its limit.
bool next_item(Walk& walk, StatItem& item);

// --- the walk in parts ---
// In the caller's own /proc a walk can start at any process id: makes the
// walk's first read and, where it pays, splits the ids after it into at most
// walkers parts, each a Walk seeked to its first id (the caller's walk then
// ends where the first of them begins). Empty: one walk, on any doubt or failure.
std::vector<std::unique_ptr<Walk>> plan_parts(int root_fd, Walk& walk, std::size_t walkers);
// Closes a walk's descriptor once it is walked (a part's: the caller's is the
// /proc descriptor every read uses), so the reads after the join have it.
void close_walk(Walk& walk);

// --- whose /proc ---
// Whether the directory is the proc file system of this process's own PID
// namespace: its "self" names this process by this process's id, and by no
// other (a parent namespace's names it by its id there, which may be the same number).
// Only there the walk is split into parts, the caller's own threads wait for the
// join, and (unless may_hide_entries) the scheduling calls decide.
bool is_own_proc(int root_fd);
// Whether this proc file system may refuse or hide process entries from some
// callers: mounted with hidepid, or not found in this process's mount table
// (one that cannot be opened for want of descriptors counts as no hidepid).
// Then only the stat files tell which entries this caller may read.
bool may_hide_entries(int root_fd);

// --- task directories and stat files ---
// Opens "<pid>/task" under the /proc descriptor, to be read as a Walk; -1 with
// error set when it cannot (gone, refused, or out of descriptors or memory).
int open_task_dir(int root_fd, std::int32_t pid, int& error);
// The next entry of a task directory (a Walk of it) other than the process's main thread, as item.
bool next_thread(Walk& tasks, std::int32_t pid, StatItem& item);
// Whether this /proc's task directories count their threads in their link
// count, 2 + one per thread, as the proc file system does: checked on "self/task"
// (stat, list, stat again, all alike). Where they do, a link count of 3 or less
// tells a process without other threads (see single_threaded).
bool task_links_count_threads(int root_fd);
// Whether "<pid>/task" has a link count of at most 3: no thread but the main
// one. False when it cannot be looked at (the listing then tells).
bool single_threaded(int root_fd, std::int32_t pid);
// Reads at most max_stat_bytes of a stat file with one read; 0 on any failure,
// with error set (0 for an empty file).
std::size_t read_stat(int dir_fd, const char* path, char* buffer, int& error);

}  // namespace proc_scan
