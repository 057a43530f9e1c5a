#include "monitor/reader_pool.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace proc_scan {
namespace {

// A reader's start and join cost about five stat reads, so the best count
// grows with the square root of the work; one more reader per 32 items
// handed out (processes walked, and threads their readers found) follows
// that closely, and less than 32 is read by the caller alone.
constexpr int default_items_per_reader = 32;
// By the calls an item costs a tenth of a stat read (one call, and its share
// of the walk), so the same rule wants a reader per ten times the items.
constexpr int items_per_reader_by_calls = 256;
// Two readers per CPU: a freshly started reader often waits on the caller's
// CPU for milliseconds before the scheduler moves it, and a spare one fills
// the gap (on one CPU no reader helps, so one CPU scans alone). Up to 12 the
// wall time keeps falling for almost no more CPU time; beyond, the readers
// mostly wait on each other (the process's descriptor table, the kernel's
// per-process locks).
constexpr int readers_per_cpu = 2;
constexpr int max_scan_readers = 12;
// Readers beside the walk when the calls decide and no task directory is
// read: asking the calls costs less than walking to the entry, so a reader
// or two keep up with the walk and more would only wait to be woken.
constexpr std::size_t readers_asking_calls = 2;
// A process's other threads are handed out as batches of their own for any
// reader to take, a full batch at a time and a last short one of at least
// this many; a shorter tail is read at once by the reader that found it (a
// batch for a few reads costs more in locking and waking than it spreads).
constexpr std::size_t min_handed_out_threads = 8;
// An item's count in Batch::entries_of: its own entry and a tail read in place
// (shorter than min_handed_out_threads), or a failed task directory's.
static_assert(min_handed_out_threads < (std::size_t{1} << (8 * sizeof Batch::entries_of[0])),
              "an item's entries must fit in Batch::entries_of");

int cpus_for_this_process() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

// The walk's batches and the thread batches the readers add, shared by the
// walkers and the readers. Batches live in a deque so a reader's batch stays
// put while others add more; everything below the mutex is touched only
// under it.
struct Pipeline {
  Pipeline(TaskReader& caller, const ReaderSettings& s, const PoolWork& w, std::deque<Batch>& b)
      : source(caller.source), verdict(caller.verdict), settings(s), work(w), batches(b) {}
  const Source& source;
  CallsVerdict& verdict;
  const ReaderSettings settings;  // copies: read at every item, kept apart from the caller's frame
  const PoolWork work;
  std::vector<std::unique_ptr<Walk>> parts;  // the parts of /proc after the caller's, in part order
  std::mutex mutex;
  std::condition_variable ready;    // a batch was queued, or the work is over
  std::condition_variable started;  // a start ended, with a reader or without
  std::deque<Batch>& batches;
  std::vector<Batch*> queue;  // batches handed out, in the order they were queued
  std::size_t claimed = 0;    // queue[0, claimed) have a reader
  std::size_t reading = 0;    // claimed and not finished: they may still queue thread batches
  bool walk_done = false;
  std::size_t parts_taken = 0;       // parts[0, parts_taken) have a walker
  std::size_t walks_left = 1;        // the caller's walk and the parts' not finished
  std::size_t items_handed_out = 0;  // for the start-up rule: processes walked, threads found
  bool cap_lifted = false;           // see reader_limit
  std::vector<std::thread> running;  // readers started, not yet joined
  std::size_t starts = 0;            // starts begun and not refused
  std::size_t joined = 0;
  bool refused = false;  // a start failed: no more
  bool starved = false;  // a read ran out of descriptors or memory: no more starts
  std::vector<std::int32_t> reader_tids;
};

// Appends an empty batch for a walker or a reader to fill outside the lock.
Batch& new_batch(Pipeline& pipe, Origin origin) {
  std::lock_guard<std::mutex> lock(pipe.mutex);
  Batch& batch = pipe.batches.emplace_back();
  batch.place.origin = origin;
  return batch;
}

// Queues a filled batch for the readers; items already handed out once (a
// batch's rest) are not counted again for the start-up rule.
void queue_batch(Pipeline& pipe, Batch& batch, bool new_items = true) {
  {
    std::lock_guard<std::mutex> lock(pipe.mutex);
    pipe.queue.push_back(&batch);
    if (new_items) pipe.items_handed_out += batch.count;
  }
  pipe.ready.notify_one();
}

void note_starved(Pipeline& pipe) {
  std::lock_guard<std::mutex> lock(pipe.mutex);
  pipe.starved = true;
}

// Whether the work handed out so far wants one more reader; under the mutex.
bool reader_wanted(const Pipeline& pipe) {
  if (pipe.refused || pipe.starved ||
      pipe.starts >= reader_limit(pipe.settings, pipe.cap_lifted, pipe.parts.size()))
    return false;
  if (pipe.walk_done && pipe.claimed == pipe.queue.size() && pipe.reading == 0) return false;
  const std::size_t per_reader =
      pipe.cap_lifted ? pipe.settings.items_per_stat_reader : pipe.settings.items_per_reader;
  // Every part of a walk in parts wants its walker at once.
  return per_reader == 0 || pipe.starts < std::max(pipe.parts.size(), pipe.items_handed_out / per_reader);
}

void run_reader(Pipeline& pipe);

// Starts one more reader when the work handed out so far wants it; false when none started.
bool start_reader(Pipeline& pipe) {
  {
    std::lock_guard<std::mutex> lock(pipe.mutex);
    if (!reader_wanted(pipe)) return false;
    const std::optional<int>& startable = pipe.settings.startable;
    if (startable && pipe.starts >= static_cast<std::size_t>(std::max(*startable, 0))) {
      pipe.refused = true;
      return false;
    }
    ++pipe.starts;
  }
  bool started = true;
  try {
    std::thread reader(run_reader, std::ref(pipe));
    std::lock_guard<std::mutex> lock(pipe.mutex);
    pipe.running.push_back(std::move(reader));
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(pipe.mutex);
    --pipe.starts;
    pipe.refused = true;
    started = false;
  }
  pipe.started.notify_all();
  return started;
}

// Reads the short tail of a task directory (its end) in place for
// batch.items[index]; what runs out of descriptors or memory, and the rest
// of the tail after it, the caller reads after the join.
void read_tail(Pipeline& pipe, TaskReader& reader, Batch& batch, std::size_t index, const StatItem* items,
               std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t before = batch.tally.entries.size();
    if (read_item(reader, items[i], batch.tally, true) == Outcome::later) {
      Batch& rest = new_batch(pipe, Origin::threads);
      rest.count = count - i;
      std::copy(items + i, items + count, rest.items);
      std::fill(rest.when, rest.when + rest.count, When::later);
      batch.threads.push_back({index, &rest, true});
      note_starved(pipe);
      return;
    }
    batch.entries_of[index] =
        static_cast<std::uint8_t>(batch.entries_of[index] + batch.tally.entries.size() - before);
  }
}

// Reads the task directory of batch.items[index] (a process just read) and
// hands its other threads out, or reads a short tail of them in place; true
// when it handed any out (a large directory).
bool read_threads_of(Pipeline& pipe, TaskReader& reader, Batch& batch, std::size_t index) {
  const std::int32_t pid = batch.items[index].pid;
  if (pipe.source.task_links && single_threaded(pipe.source.root_fd, pid)) return false;
  int error = 0;
  Walk tasks(open_task_dir(pipe.source.root_fd, pid, error));
  if (tasks.fd < 0) {
    const Outcome outcome = outcome_of(error);
    if (outcome == Outcome::later) {
      batch.when[index] = When::threads_later;
      note_starved(pipe);
    } else if (outcome == Outcome::failed) {
      add_failure(batch.tally, error, false);
      ++batch.entries_of[index];
    }
    return false;
  }
  StatItem items[batch_items];
  bool handed_out = false;
  bool more = true;
  while (more) {
    std::size_t count = 0;
    while (count < batch_items && (more = next_thread(tasks, pid, items[count]))) ++count;
    if (count < min_handed_out_threads) {
      read_tail(pipe, reader, batch, index, items, count);
      break;
    }
    Batch& threads = new_batch(pipe, Origin::threads);
    threads.count = count;
    std::copy(items, items + count, threads.items);
    batch.threads.push_back({index, &threads, false});
    queue_batch(pipe, threads);
    start_reader(pipe);
    handed_out = true;
  }
  return handed_out;
}

// Hands the items after index to another reader as a batch of their own, to
// be merged after this one's, so they need not wait while this reader reads
// index's task directory.
void hand_on_rest(Pipeline& pipe, Batch& batch, std::size_t index) {
  Batch& rest = new_batch(pipe, Origin::rest);
  rest.count = batch.count - index - 1;
  std::copy(batch.items + index + 1, batch.items + batch.count, rest.items);
  batch.count = index + 1;
  batch.rest = &rest;
  queue_batch(pipe, rest, false);
  start_reader(pipe);
}

void read_batch(Pipeline& pipe, TaskReader& reader, Batch& batch) {
  // After a large task directory the next ones may be large too (a host of
  // many-threaded servers): then each is read only once the processes after
  // it are handed on.
  bool after_large = batch.place.origin == Origin::rest;
  for (std::size_t i = 0; i < batch.count; ++i) {
    const std::size_t before = batch.tally.entries.size();
    const Outcome outcome = read_item(reader, batch.items[i], batch.tally, true);
    if (outcome == Outcome::later) {
      batch.when[i] = When::later;
      note_starved(pipe);
      continue;
    }
    batch.entries_of[i] = static_cast<std::uint8_t>(batch.tally.entries.size() - before);
    if (outcome != Outcome::read || !pipe.work.task_threads || batch.place.origin == Origin::threads)
      continue;
    if (batch.items[i].pid == pipe.work.own_pid) {
      batch.when[i] = When::threads_later;  // without the readers, which come and go while it runs
      continue;
    }
    if (after_large && i + 1 < batch.count) hand_on_rest(pipe, batch, i);
    after_large = read_threads_of(pipe, reader, batch, i);
  }
}

// Lifts the cap on readers once the scan has stopped asking the calls (most
// entries unusual: every stat file is read after all), with the stat path's
// rule for starting them, and starts one more.
void lift_cap_for_stat_reads(Pipeline& pipe) {
  if (!pipe.source.by_calls || worth_asking(pipe.verdict)) return;
  {
    std::lock_guard<std::mutex> lock(pipe.mutex);
    if (pipe.cap_lifted) return;
    pipe.cap_lifted = true;
  }
  start_reader(pipe);
}

// Walks one part of /proc into batches for the readers; the walk is over
// once every part is walked.
void walk_part(Pipeline& pipe, Walk& walk) {
  bool more = true;
  std::uint32_t made = 0;
  while (more && !stop_asked(pipe.work.stop)) {
    Batch& batch = new_batch(pipe, Origin::walked);
    batch.place.part = walk.part;
    batch.place.in_part = made++;
    StatItem item;
    while (batch.count < batch_items && (more = next_item(walk, item))) batch.items[batch.count++] = item;
    queue_batch(pipe, batch);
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
void walk_parts(Pipeline& pipe) {
  for (;;) {
    Walk* walk = nullptr;
    {
      std::lock_guard<std::mutex> lock(pipe.mutex);
      if (pipe.parts_taken == pipe.parts.size()) return;
      walk = pipe.parts[pipe.parts_taken++].get();
    }
    walk_part(pipe, *walk);
    close_walk(*walk);
  }
}

// Reads queued batches until the walk is over and no batch is left or still
// being read (a batch being read may queue more).
void read_batches(Pipeline& pipe, TaskReader& reader) {
  std::unique_lock<std::mutex> lock(pipe.mutex);
  for (;;) {
    pipe.ready.wait(
        lock, [&] { return pipe.claimed < pipe.queue.size() || (pipe.walk_done && pipe.reading == 0); });
    if (pipe.claimed == pipe.queue.size()) return;
    Batch* batch = pipe.queue[pipe.claimed++];
    ++pipe.reading;
    lock.unlock();
    read_batch(pipe, reader, *batch);
    lift_cap_for_stat_reads(pipe);
    lock.lock();
    if (--pipe.reading == 0 && pipe.walk_done && pipe.claimed == pipe.queue.size()) pipe.ready.notify_all();
  }
}

void run_reader(Pipeline& pipe) {
  {
    std::lock_guard<std::mutex> lock(pipe.mutex);
    pipe.reader_tids.push_back(static_cast<std::int32_t>(gettid()));
  }
  TaskReader reader(pipe.source, pipe.verdict);  // a window of its own, from nothing
  // A start costs the starter a few reads: each new reader pays for the next.
  start_reader(pipe);
  walk_parts(pipe);
  read_batches(pipe, reader);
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
    if (!pipe.running.empty()) {
      std::thread reader = std::move(pipe.running.back());
      pipe.running.pop_back();
      lock.unlock();
      reader.join();
      lock.lock();
      ++pipe.joined;
      continue;
    }
    if (pipe.joined == pipe.starts) return;
    pipe.started.wait(lock);
  }
}

// Ends the walk and joins the readers on every way out, so no reader outlives the scan.
struct JoinOnExit {
  Pipeline& pipe;
  explicit JoinOnExit(Pipeline& p) : pipe(p) {}
  ~JoinOnExit() {
    finish_walk(pipe);
    join_readers(pipe);
  }
  JoinOnExit(const JoinOnExit&) = delete;
  JoinOnExit& operator=(const JoinOnExit&) = delete;
};

// After the join, on the caller alone: every item that had to wait, in item
// order, a process's threads read in place (this process's without its readers).
void read_late(Pipeline& pipe, TaskReader& caller) {
  const std::vector<std::int32_t> none;
  for (Batch& batch : pipe.batches) {
    for (std::size_t i = 0; i < batch.count; ++i) {
      if (batch.when[i] == When::now) continue;
      const StatItem& item = batch.items[i];
      const std::size_t before = batch.late.entries.size();
      if (item.tid != 0) {
        read_item(caller, item, batch.late, false);
      } else if (batch.when[i] == When::threads_later ||
                 (read_item(caller, item, batch.late, false) == Outcome::read && pipe.work.task_threads)) {
        read_threads_in_place(caller, item.pid, batch.late,
                              item.pid == pipe.work.own_pid ? pipe.reader_tids : none);
      }
      batch.late_entries_of[i] = static_cast<std::uint32_t>(batch.late.entries.size() - before);
    }
  }
}

}  // namespace

ReaderSettings reader_settings(const ScanOptions& options, bool by_calls) {
  const int with_caller = options.reader_threads.value_or(reader_threads_for_this_process());
  assert(with_caller >= 1);
  ReaderSettings settings;
  settings.readers = static_cast<std::size_t>(with_caller - 1);
  settings.readers_while_asking = settings.readers;
  // Task directories are read by the readers, so with task_threads they keep the count.
  if (by_calls && !options.task_threads && !options.reader_threads)
    settings.readers_while_asking = std::min(settings.readers, readers_asking_calls);
  settings.items_per_stat_reader =
      static_cast<std::size_t>(options.entries_per_reader.value_or(default_items_per_reader));
  settings.items_per_reader = static_cast<std::size_t>(
      options.entries_per_reader.value_or(by_calls ? items_per_reader_by_calls : default_items_per_reader));
  settings.startable = options.startable_threads;
  settings.short_first_reads = by_calls && with_caller > 1;
  return settings;
}

void read_in_pool(TaskReader& caller, Walk& walk, std::vector<std::unique_ptr<Walk>> parts,
                  const ReaderSettings& settings, const PoolWork& work, std::deque<Batch>& batches) {
  Pipeline pipe(caller, settings, work, batches);
  pipe.walks_left = 1 + parts.size();
  pipe.parts = std::move(parts);
  pipe.running.reserve(settings.readers);
  {
    JoinOnExit join(pipe);
    while (start_reader(pipe)) {
    }
    walk_part(pipe, walk);
    walk_parts(pipe);
    read_batches(pipe, caller);
  }  // the readers are joined here
  read_late(pipe, caller);
}

}  // namespace proc_scan

int reader_threads_for_this_process() {
#ifdef PRIOSCOPE_SCAN_THREADS_KNOB
  // Benchmark builds only: compare reader counts within one build.
  if (const char* forced = std::getenv("TESSERA_SCAN_THREADS")) {
    int n = std::atoi(forced);
    if (n >= 1) return n;
  }
#endif
  const int cpus = proc_scan::cpus_for_this_process();
  return cpus <= 1 ? 1 : std::min(cpus * proc_scan::readers_per_cpu, proc_scan::max_scan_readers);
}
