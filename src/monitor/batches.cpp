/*
 * Merges what the readers of a scan gathered into one ScanResult. merge_batches sorts the walked
 * batches by place and hands each to merge_batch, which recurses into the thread batches and the
 * rest it points to; take_tally is the short way for reads that are already in order. Entries are
 * moved out of the batches, so a batch can be merged only once.
 */
#include "monitor/batches.h"

#include <algorithm>
#include <utility>

#include "monitor/details.h"

namespace proc_scan {
namespace {

void add_counts(ScanResult& result, const Tally& tally) {
  result.scanned += tally.scanned;
  result.threads_scanned += tally.threads_scanned;
  result.kernel_scanned += tally.kernel_scanned;
  result.states.running += tally.states.running;
  result.states.sleeping += tally.states.sleeping;
  result.states.zombie += tally.states.zombie;
  result.states.threads_total += tally.states.threads_total;
  add_census(result.slices, tally.slices);
  result.task_ids.insert(result.task_ids.end(), tally.ids.begin(), tally.ids.end());
}

// One entry into the result: an unusual one listed, a failure counted.
void take(Entry& entry, ScanResult& result) {
  if (entry.error == 0) {
    result.unusual.push_back(std::move(entry.info));
    return;
  }
  // Keeps the error of the first failure in merge order, so it does not depend on which reader
  // finished first.
  if (result.unreadable++ == 0) result.unreadable_error = entry.error;
}

// One batch's results in directory order: per item its own entry, its
// thread batches, its threads read in place, the rest of them, and what was
// read after the join; then the batch's rest.
void merge_batch(Batch& batch, ScanResult& result) {
  add_counts(result, batch.tally);
  add_counts(result, batch.late);
  // These cursors run on across the items: entries_of must add up to the tally's entries, and
  // batch.threads must ascend by index, or later children are skipped.
  std::size_t next = 0;
  std::size_t late = 0;
  std::size_t child = 0;
  const std::size_t children = batch.threads.size();
  for (std::size_t i = 0; i < batch.count; ++i) {
    std::size_t own = batch.entries_of[i];
    // With entries_of[i] = 3, one own entry and two of threads, this takes one and leaves two for
    // after the thread batches.
    for (; own > 0 && !batch.tally.entries[next].of_thread; --own) take(batch.tally.entries[next++], result);
    for (; child < children && batch.threads[child].index == i && !batch.threads[child].after_in_place;
         ++child)
      merge_batch(*batch.threads[child].batch, result);
    for (; own > 0; --own) take(batch.tally.entries[next++], result);
    for (; child < children && batch.threads[child].index == i; ++child)
      merge_batch(*batch.threads[child].batch, result);
    for (std::uint32_t k = 0; k < batch.late_entries_of[i]; ++k) take(batch.late.entries[late++], result);
  }
  if (batch.rest) merge_batch(*batch.rest, result);
}

}  // namespace

void merge_batches(std::deque<Batch>& batches, ScanResult& result) {
  std::size_t entries = 0;
  for (const Batch& b : batches) entries += b.tally.entries.size() + b.late.entries.size();
  result.unusual.reserve(entries);
  std::vector<Batch*> walked;
  for (Batch& b : batches)
    if (b.place.origin == Origin::walked) walked.push_back(&b);
  std::sort(walked.begin(), walked.end(), [](const Batch* a, const Batch* b) {
    return a->place.part != b->place.part ? a->place.part < b->place.part
                                          : a->place.in_part < b->place.in_part;
  });
  // Batches of the other origins are reached through their owners; merging them here too would
  // count them twice.
  for (Batch* b : walked) merge_batch(*b, result);
}

void take_tally(Tally& tally, ScanResult& result) {
  add_counts(result, tally);
  for (Entry& entry : tally.entries) take(entry, result);
}

}  // namespace proc_scan
