// The scan's reader threads: how many run beside the caller (ReaderSettings,
// decided once from the options), and the walk and the reads they share
// through a queue of batches, with what had to wait read by the caller after
// they are joined.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "monitor/batches.h"
#include "monitor/proc_dir.h"
#include "monitor/scan.h"
#include "monitor/task_read.h"

namespace proc_scan {

// How many reader threads a scan runs beside its caller, and when they start.
struct ReaderSettings {
  std::size_t readers = 0;                // the most beside the caller; 0: the one-thread walk
  std::size_t readers_while_asking = 0;   // the most while the calls spare most stat reads
                                          // (readers, or fewer; at least one per part of a walk in parts)
  std::size_t items_per_reader = 0;       // one more reader per this many items handed out; 0: all at once
  std::size_t items_per_stat_reader = 0;  // the same once the cap is lifted (every stat file read)
  std::optional<int> startable;           // starts beyond this many fail as refused (tests)
  bool short_first_reads = false;         // the walk's first reads ask walk_bytes_first
};

// What the readers read, besides the walk.
struct PoolWork {
  bool task_threads = false;               // each process's other threads too
  std::int32_t own_pid = 0;                // this process, whose threads the caller reads alone
                                           // after the join; 0: not in this /proc
  const std::atomic<int>* stop = nullptr;  // once non-zero the walk ends early
};

// --- settings ---
// The settings of a scan with these options; by_calls: the scheduling calls decide.
ReaderSettings reader_settings(const ScanOptions& options, bool by_calls);
// The most readers that may run: readers_while_asking, or one per part of a walk in
// parts (each part wants its walker), until the cap is lifted once the calls turn
// out to spare no stat read.
inline std::size_t reader_limit(const ReaderSettings& settings, bool cap_lifted, std::size_t parts) {
  return cap_lifted ? settings.readers
                    : std::min(settings.readers, std::max(settings.readers_while_asking, parts));
}
// How many walkers a walk in parts may have: the caller and every reader.
inline std::size_t walkers(const ReaderSettings& settings) { return settings.readers + 1; }

// --- reading ---
// Reads the walk (and its parts, walked after it in part order) into batches
// with the caller and up to settings.readers reader threads, all of them
// joined on return, and what had to wait read by the caller after them.
// Merge the batches with merge_batches.
void read_in_pool(TaskReader& caller, Walk& walk, std::vector<std::unique_ptr<Walk>> parts,
                  const ReaderSettings& settings, const PoolWork& work, std::deque<Batch>& batches);

}  // namespace proc_scan
