// The scan wired from its parts: the /proc directory (proc_dir.h), one
// task's read (task_read.h), the reader threads (reader_pool.h) and the merge
// of their batches (batches.h).
#include "monitor/scan.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "monitor/batches.h"
#include "monitor/details.h"
#include "monitor/proc_dir.h"
#include "monitor/reader_pool.h"
#include "monitor/task_read.h"

namespace {

using namespace proc_scan;

// The one-thread walk: each stat file is read as the directory returns its
// entry, a process's threads right after it.
void scan_sequentially(Walk& walk, TaskReader& reader, const ScanOptions& options, Tally& tally) {
  const std::vector<std::int32_t> none;
  StatItem item;
  while (!stop_asked(options.stop) && next_item(walk, item))
    if (read_item(reader, item, tally, false) == Outcome::read && options.task_threads)
      read_threads_in_place(reader, item.pid, tally, none);
}

// The kept ids in the order of the caller's own /proc: by process id, each
// process's threads after it by id (the readers' tallies merge in another order).
void order_task_ids(ScanResult& result) {
  auto key = [](const TaskId& id) {
    return std::pair(id.thread_of != 0 ? id.thread_of : id.pid, id.thread_of != 0 ? id.pid : 0);
  };
  std::sort(result.task_ids.begin(), result.task_ids.end(),
            [&](const TaskId& a, const TaskId& b) { return key(a) < key(b); });
}

}  // namespace

ScanResult scan_processes(const char* proc_root) { return scan_processes_with(proc_root, ScanOptions{}); }

ScanResult scan_processes_with(const char* proc_root, const ScanOptions& options) {
  ScanResult result;
  Walk walk(proc_root);
  if (walk.fd < 0) {
    result.error_number = errno != 0 ? errno : EIO;
    return result;
  }
  Source source;
  source.root_fd = walk.fd;
  const bool own_proc = is_own_proc(source.root_fd);
  // Where entries may be hidden from this caller, the calls would count what it may not read.
  source.by_calls = !options.need_every_stat_line && own_proc && !may_hide_entries(source.root_fd);
  // Only this kernel's tasks can be asked; its own threads are not counted as tasks.
  const std::vector<std::int32_t> kernel_ids =
      options.slice_census && own_proc ? kernel_thread_ids(proc_root) : std::vector<std::int32_t>{};
  source.slices = options.slice_census && own_proc;
  source.kernel_ids = &kernel_ids;
  // Checked once per scan, before any reader starts in this process's own task directory.
  source.task_links = options.task_threads && own_proc && task_links_count_threads(source.root_fd);
  source.keep_ids = options.keep_task_ids;
  const ReaderSettings settings = reader_settings(options, source.by_calls);
  if (settings.short_first_reads) walk.short_reads = walk_first_short_reads;
  CallsVerdict verdict;  // one for this scan, its readers included
  TaskReader caller(source, verdict);
  if (settings.readers == 0) {
    Tally tally;
    scan_sequentially(walk, caller, options, tally);
    take_tally(tally, result);
    order_task_ids(result);
    return result;
  }

  // The caller walks and queues batches; readers start as the work handed out
  // so far asks for them, and the caller reads too once the walk is over.
  PoolWork work;
  work.task_threads = options.task_threads;
  work.own_pid = options.task_threads && own_proc ? getpid() : 0;
  work.stop = options.stop;
  std::vector<std::unique_ptr<Walk>> parts;
  if (own_proc) parts = plan_parts(source.root_fd, walk, walkers(settings));
  std::deque<Batch> batches;
  read_in_pool(caller, walk, std::move(parts), settings, work, batches);
  merge_batches(batches, result);
  order_task_ids(result);
  return result;
}
