// One task's read: whether the scheduling calls or the stat file decide it
// (the verdict of the calls, shared by every reader of one scan, and each
// reader's own window of entries it judges by), its stat line read and
// counted, and what the scan keeps of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "monitor/proc_dir.h"
#include "monitor/scan.h"

namespace proc_scan {

// What reading a stat file, or opening a task directory, gave.
enum class Outcome {
  read,     // a stat line, parsed and counted (or a task directory opened)
  skipped,  // vanished (ENOENT, ESRCH), refused to this caller (EACCES, EPERM) or no stat
            // line: neither counted nor told
  later,    // out of descriptors or memory (EMFILE, ENFILE, ENOMEM): may work once the readers are gone
  failed,   // any other error: told as an entry that could not be read
};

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
  SliceCensus slices;                // with Source::slices: the fair tasks' slices
  std::vector<Entry> entries;
  std::vector<TaskId> ids;  // every task counted, when the source keeps them
};

// Where a scan reads: the /proc descriptor, and whether the kernel's
// scheduling calls decide each entry first (the caller's own /proc only).
// Every reader reads it at every entry, so it keeps a cache line of its own
// (as do the verdict and each reader's window, written while others read).
struct alignas(64) Source {
  int root_fd = -1;
  bool by_calls = false;
  bool slices = false;                                    // each counted task's slice asked and counted
  const std::vector<std::int32_t>* kernel_ids = nullptr;  // with slices: the kernel threads' ids, ascending
  bool task_links = false;  // the link count of a task directory tells a single-threaded process
  bool keep_ids = false;    // each counted task's id into its tally
};

// Whether the calls are worth asking, one verdict for every reader of a scan:
// where most entries are unusual the calls only add to the stat reads, so
// the scan then reads the stat files alone (the result is the same either way).
struct alignas(64) CallsVerdict {
  std::atomic<bool> asking{true};
};

// One reader's entries decided since its last judgement; every judging_window
// of them set the shared verdict.
constexpr std::uint32_t judging_window = 64;
struct VerdictWindow {
  std::uint32_t entries = 0;
  std::uint32_t unusual = 0;
};

// What one reader (the caller, or one of the scan's reader threads) reads
// with: the scan's source and verdict, its own window and stat buffer.
struct alignas(64) TaskReader {
  TaskReader(const Source& from, CallsVerdict& shared) : source(from), verdict(shared) {}
  const Source& source;
  CallsVerdict& verdict;
  VerdictWindow window;
  TaskId asked;  // the item being read: what sched_getattr told of it (asked false: it did not)
  char content[max_stat_bytes + 1];
};

// --- the verdict ---
// Notes one decided entry in the reader's window; a full window makes the
// verdict: ask the calls while at most half of its entries were unusual.
void judge_entry(CallsVerdict& verdict, VerdictWindow& window, bool unusual);
inline bool worth_asking(const CallsVerdict& verdict) {
  return verdict.asking.load(std::memory_order_relaxed);
}

// --- reading ---
// The outcome a read's error number (0: an empty file) stands for.
Outcome outcome_of(int error);
// Reads one item into tally: counts it, keeps it when unusual, keeps a failure
// other than vanishing as an entry, except a `later` one when the caller
// reads it again after the readers are joined (may_wait). By the calls, an
// entry is counted when they answer and its stat file read only when they
// say it is unusual; what is kept comes from that stat line, read then.
Outcome read_item(TaskReader& reader, const StatItem& item, Tally& tally, bool may_wait);
// Reads pid's task directory and every thread but the main one and those in
// skip, in directory order; a directory that cannot be opened for another
// reason than vanishing is kept as a failure.
void read_threads_in_place(TaskReader& reader, std::int32_t pid, Tally& tally,
                           const std::vector<std::int32_t>& skip);
// Keeps a failure to read (a stat file, or a task directory: of_thread false) as an entry.
void add_failure(Tally& tally, int error, bool of_thread);

}  // namespace proc_scan
