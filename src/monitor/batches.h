// A scan's batches of reads, and the merge that puts their entries back in
// the order of the one-thread walk: the place of each batch is data the
// merge reads (see Place), so the merge runs without threads or /proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "monitor/proc_dir.h"
#include "monitor/scan.h"
#include "monitor/task_read.h"

namespace proc_scan {

// Items per batch: a few hundred microseconds of reads, so batches spread
// evenly over the readers and the queue lock is taken rarely.
constexpr std::size_t batch_items = 32;

// Who reads an item of a batch, and when.
enum class When : std::uint8_t {
  now,            // the batch's reader
  later,          // the caller after the join (it ran out of descriptors or memory)
  threads_later,  // the process now, its task directory by the caller after the join
};

// Where a batch's entries go in the result, set when the batch is made.
enum class Origin : std::uint8_t {
  walked,   // walk order: by part of /proc, then by its place in that part's walk
  rest,     // handed on by a reader before it read a task directory: right after its batch
  threads,  // a process's other threads: at that process's item (see ThreadBatch)
};
struct Place {
  Origin origin = Origin::walked;
  std::uint32_t part = 0;     // walked: the part of /proc whose walk made it (0: the caller's)
  std::uint32_t in_part = 0;  // walked: how many batches that walk made before it
};

struct Batch;

// A batch of a process's threads, merged at the process's item of its batch.
struct ThreadBatch {
  std::size_t index = 0;  // the process's item
  Batch* batch = nullptr;
  bool after_in_place = false;  // after the threads read in place (the tail's rest, read later)
};

// A run of consecutive directory entries, or of one process's threads, and
// what reading them gave.
struct Batch {
  Place place;
  std::size_t count = 0;
  StatItem items[batch_items];
  Batch* rest = nullptr;                      // the items after count, handed on (Origin::rest)
  Tally tally;                                // the batch reader's reads, in item order
  std::uint8_t entries_of[batch_items] = {};  // entries of items[i] in tally: its own (and a failed
                                              // task directory's), then its threads read in place
                                              // (few: reader_pool.cpp asserts they fit)
  When when[batch_items] = {};
  Tally late;                                       // the caller's reads after the join, in item order
  std::uint32_t late_entries_of[batch_items] = {};  // entries of items[i] in late
  std::vector<ThreadBatch> threads;                 // in task-directory order per item
};

// --- merging ---
// Every batch's counts and entries into result: the walked batches by their
// place, each item's own entry, its thread batches and threads read in
// place, its late reads, then the batch's rest.
void merge_batches(std::deque<Batch>& batches, ScanResult& result);
// A run of reads already in directory order (the one-thread walk) into result.
void take_tally(Tally& tally, ScanResult& result);

}  // namespace proc_scan
