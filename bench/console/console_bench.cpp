// Console report benchmark: a whole `prioscope --logic run` and an in-process
// scan_processes() against ps, against the sequential scan of the same build
// and against bare /proc read loops (one thread, and the scan's threads), with
// 0 to 8000 extra idle processes; the "Scan processes" click in the real
// window at 8000. Prints tables of medians, ratios, CPU time, system calls per
// process and peak resident memory, then which goals are met.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "idle_processes.h"
#include "monitor/details.h"
#include "monitor/effective.h"
#include "monitor/json_report.h"
#include "monitor/metrics.h"
#include "monitor/report.h"
#include "monitor/scan.h"
#include "scan_click.h"
#include "session_processes.h"
#include "spawn.h"

namespace {

// Table sizes measured in full; the ones between only for the cut-over table.
constexpr int full_sizes[] = {0, 2000, 8000};
constexpr int extra_sizes[] = {0, 100, 200, 300, 500, 1000, 2000, 8000};
constexpr int sweep_threads[] = {1, 2, 4, 6, 8, 12, 16};
constexpr double console_goal = 0.30;        // whole console run / ps, at 2000 and 8000
constexpr double console_ps_goal = 0.06;     // whole console run / ps, at 8000
constexpr double parallel_goal_2000 = 0.40;  // console run / sequential console run, at 2000
constexpr double parallel_goal_8000 = 0.30;  // the same at 8000, and the click
constexpr double small_goal = 1.10;          // the same at 0 extra: no slower, within noise
constexpr double scan_goal = 1.20;           // scan / its floor
constexpr double syscall_goal = 4.0;         // scan_processes system calls per process
constexpr double rss_goal = 1.50;            // console peak RSS / the sequential one's, at 8000
constexpr double no_kernel_goal = 1.02;      // console --no-kernel / console run, at 8000
constexpr double rt_check_goal = 1.05;       // console --rt-check / console run, at 8000
constexpr double effective_goal = 1.50;      // console --effective / console run, at 8000 in sessions
constexpr int effective_sessions = 100;      // the --effective part's sessions
constexpr int effective_cgroups = 50;        // and its cpu cgroups

// Settings from the command line.
struct BenchOptions {
  int process_runs = 15;        // whole-process runs per figure
  int in_process_runs = 31;     // in-process runs per figure
  bool strict = false;          // exit 3 when a goal is missed
  bool click_only = false;      // the click at the largest size, nothing else
  bool threads_only = false;    // the --threads part alone
  bool calls_only = false;      // the report by system calls against the stat path alone
  bool no_kernel_only = false;  // --no-kernel against the plain run at the largest size, nothing else
  bool rt_check_only = false;   // --rt-check against the plain run at the largest size, nothing else
  bool formats_only = false;    // the --json and --metrics part alone
  bool details_only = false;    // the --details part alone
  bool expect_only = false;     // the --expect part alone
  bool startup_only = false;    // start-up: the console run at a nearly empty table, the window's first frame
  bool effective_only = false;  // the --effective part alone
  std::string baseline;         // --baseline PATH: another build's prioscope to compare --threads with
  long task_room = -1;          // --task-room N: threads the shapes may add; -1: what pid_max leaves
  std::vector<int> calls_sizes;  // --sizes A,B,...: the --calls part's extra processes; empty: all
};

// One option's console run against the plain one, in turns; 0 = not measured.
struct PairFigures {
  double with_seconds = 0, plain_seconds = 0;
  int runs = 0;
};

// Everything measured at one process-table size.
struct SizeFigures {
  int extra = 0;
  int processes = 0;  // /proc entries while measuring
  double ps_seconds = 0;
  double console_seconds = 0;
  double console_seq_seconds = 0;  // TESSERA_SCAN_THREADS=1
  long ps_rss_kib = 0;
  long console_rss_kib = 0;
  long console_seq_rss_kib = 0;
  double scan_seconds = 0;                               // scan_processes()
  double scan_cpu_seconds = 0;                           // its CPU time, every thread
  double scan_seq_seconds = 0;                           // one thread
  double floor_seconds = 0;                              // one thread
  double pfloor_seconds = 0;                             // the scan's threads
  double forced_seconds = 0;                             // the scan's threads with no cut-over
  std::vector<double> sweep_seconds, sweep_cpu_seconds;  // per sweep_threads entry
  bool full = false;                                     // whole-process figures taken
  long ps_calls = -1;
  long console_calls = -1;
  long scan_calls = -1;
  long floor_calls = -1;
  bool console_valid = false;
  std::string console_check;  // what the check run saw
  // --no-kernel and --rt-check, each with the plain console run in turns (largest size only).
  PairFigures no_kernel, rt_check;
};

// Takes its argument by value, so the sort leaves the caller's samples in their order. Fifteen
// values give the element at index 7; four give the mean of indices 1 and 2, which for long (KiB)
// is an integer division and drops the half. An empty vector gives zero, so a caller that must
// tell "no samples" from "0 ms" has to keep a separate flag.
template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  if (n == 0) return T{};
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Testing the first character of a name is enough to pick processes out of /proc: process
// directories are plain numbers, while the other entries, such as self or meminfo, start with a
// letter.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Counts processes, not threads, because /proc lists one directory per process at its top level.
// An unreadable /proc gives 0. The result is a snapshot, and processes may come or go before the
// measurement ends, so the checks built on it allow a margin.
int count_processes() {
  int n = 0;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir))
      if (is_digit(entry->d_name[0])) ++n;
    closedir(dir);
  }
  return n;
}

// The floor: opendir/readdir, and open/read/close of every stat file, nothing else.
long floor_loop() {
  // The byte total is returned so that the reads have a visible result; main also uses it to tell
  // whether the pass worked. A /proc that cannot be opened gives -1.
  long bytes = 0;
  DIR* dir = opendir("/proc");
  if (!dir) return -1;
  char path[512];
  char buffer[2048];
  while (dirent* entry = readdir(dir)) {
    if (!is_digit(entry->d_name[0])) continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    int fd = open(path, O_RDONLY);
    // A process can exit between readdir and open. That is normal on a live machine, so the entry
    // is skipped and the loop goes on.
    if (fd < 0) continue;
    ssize_t got = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (got > 0) bytes += got;
  }
  closedir(dir);
  return bytes;
}

// The parallel floor: the same reads over the same number of threads as the
// scan, as bare as they come. The caller walks /proc (and, with tasks, lists
// every task directory) into a preallocated table of (pid, tid), tid 0 for the
// process's own stat, publishing each entry with one atomic store; threads - 1
// others (and the caller once the walk is over) claim runs of 32 entries with a
// compare-and-swap and open/read/close each stat file. No parsing, no results,
// no locks.
long parallel_floor(int threads, bool tasks) {
  // Room for 131072 entries of 8 bytes, 1 MiB in all. Once the table is full the walk leaves out
  // further entries, so a larger machine would be measured only in part.
  constexpr std::size_t capacity = 1 << 17;
  // Claiming 32 entries at a time keeps the threads from meeting at the shared counter for every
  // file, while a run is still short enough that no thread is left alone with a long tail.
  constexpr std::size_t run = 32;
  DIR* dir = opendir("/proc");
  if (!dir) return -1;
  struct Entry {
    std::int32_t pid, tid;
  };
  // Sized in full before any thread starts. Growing it during the walk could move the storage
  // while readers are using it.
  std::vector<Entry> entries(capacity);
  // Number of entries that are completely written. Readers may touch only indices below this
  // value; the walking thread is the only one that raises it.
  std::atomic<std::size_t> walked{0};
  // First index nobody has claimed yet. It moves forward only through the compare-and-swap in
  // reader, so each entry goes to exactly one thread.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> done{false};
  std::atomic<long> bytes{0};
  // Borrowed from dir, not a descriptor of its own. Readers open paths relative to it, so dir must
  // stay open until all of them are joined.
  const int dir_fd = dirfd(dir);
  // Run by every thread, the caller included. A round looks at what is published, claims a run of
  // it and reads those files outside any shared state; it ends when the walk is over and nothing
  // is left to claim.
  auto reader = [&] {
    char path[64];
    char buffer[2048];
    long mine = 0;
    for (;;) {
      // The acquire pairs with the release store made after each entry is written, so the contents
      // of all entries below this count are visible here.
      std::size_t available = walked.load(std::memory_order_acquire);
      std::size_t from = next.load(std::memory_order_relaxed);
      if (from >= available) {
        // The order of the two loads matters. The walk stores its last count before it sets done,
        // so once done is seen, a second load of walked gives the final count. Suppose available
        // was read as 96, then the walk published up to 100 and finished: the second load gives
        // 100, 96 is below it, and the thread goes round again and does not leave four entries
        // unread.
        if (done.load(std::memory_order_acquire) && from >= walked.load(std::memory_order_acquire)) break;
        // The reader has caught up with the walk. Giving up the CPU lets the walking thread go on
        // when there are fewer CPUs than threads.
        sched_yield();
        continue;
      }
      // The last run may be short: with from at 64 and 80 entries published, it covers 64 to 79.
      // Waiting for a full 32 would hang at the end of the table.
      std::size_t to = std::min(from + run, available);
      // A failed exchange, whether another thread was quicker or the weak form failed by itself,
      // just starts the round again with fresh values. A plain fetch_add would not do here, as it
      // could claim indices that are not published yet. Relaxed order is enough because next only
      // shares out numbers; the data is covered by walked.
      if (!next.compare_exchange_weak(from, to, std::memory_order_relaxed)) continue;
      for (std::size_t i = from; i < to; ++i) {
        // No thread has id 0, so 0 can stand for "the process's own stat file" without a further
        // field.
        if (entries[i].tid == 0)
          std::snprintf(path, sizeof path, "%d/stat", entries[i].pid);
        else
          std::snprintf(path, sizeof path, "%d/task/%d/stat", entries[i].pid, entries[i].tid);
        // Opening relative to the /proc descriptor spares the kernel the lookup of the leading
        // path for each file.
        int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t got = read(fd, buffer, sizeof buffer - 1);
        close(fd);
        if (got > 0) mine += got;
      }
    }
    // Added once per thread at the end, so the shared total does not bounce between CPUs during
    // the reads.
    bytes += mine;
  };
  std::vector<std::thread> others;
  // Starts at 1 because the caller is a reader too. With threads at 1 no thread is started, and
  // the caller reads everything after the walk.
  for (int i = 1; i < threads; ++i) others.emplace_back(reader);
  std::size_t n = 0;
  char path[64];
  while (dirent* entry = readdir(dir)) {
    // Uses continue, not break, for a full table: the directory is still walked to its end, but
    // nothing more is stored.
    if (!is_digit(entry->d_name[0]) || n == capacity) continue;
    const std::int32_t pid = std::atoi(entry->d_name);
    entries[n++] = {pid, 0};
    // The process's own entry is published before its task directory is listed, so readers already
    // have work while the walk is busy with the threads.
    walked.store(n, std::memory_order_release);
    if (!tasks) continue;
    std::snprintf(path, sizeof path, "%d/task", pid);
    int fd = openat(dir_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    // Inside this block the name tasks is the directory stream and hides the bool parameter. On
    // success fdopendir takes over fd, and closedir below closes it; only on failure must fd be
    // closed by hand.
    DIR* tasks = fdopendir(fd);
    if (!tasks) {
      close(fd);
      continue;
    }
    while (dirent* t = readdir(tasks)) {
      if (!is_digit(t->d_name[0]) || n == capacity) continue;
      const std::int32_t tid = std::atoi(t->d_name);
      // The main thread's id equals the pid, and the process is already in the table with tid 0,
      // so listing it again would read the same process twice.
      if (tid == pid) continue;
      entries[n++] = {pid, tid};
      walked.store(n, std::memory_order_release);
    }
    closedir(tasks);
  }
  // Must come before the caller's own call of reader: with done still false the caller would wait
  // for a walk that nobody is doing, and so would the other threads.
  done.store(true, std::memory_order_release);
  reader();
  for (std::thread& t : others) t.join();
  // Only after the joins, since the readers open their files through this directory's descriptor.
  closedir(dir);
  return bytes;
}

// CPU time of this process (every thread, the joined ones included), in seconds.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Finds the running executable itself, so count_calls can start it again under strace whatever the
// working directory or PATH. readlink does not end the text with a zero byte, which is why the
// string is built from the returned length. A failure gives an empty path.
std::string self_path() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

// Paths of the programs the benchmark runs.
struct Programs {
  std::string prioscope = PRIOSCOPE_BINARY;
  std::string ps;
  std::string strace;    // empty: system calls are not counted
  std::string baseline;  // another build's prioscope for --threads, run in turns; empty: none
  std::string pidstat;   // empty: not found
  // This benchmark's own executable, started again with --scan-once or --floor-once to count the
  // calls of a single pass.
  std::string self;
  // The "=" after each field gives it an empty header, so ps prints rows alone.
  std::vector<std::string> ps_argv() const {
    return {ps, "-e", "-o", "pid=,comm=,nice=,priority=,rtprio=,policy="};
  }
  std::vector<std::string> console_argv() const { return {prioscope, "--logic", "run"}; }
};

// One captured console run: status 0 and a report whose count is near the table size.
void check_console_run(const Programs& programs, SizeFigures& figures) {
  // Output is captured here and only here for the plain console run; the timed runs drop theirs.
  // This run is therefore a check of content and its time is not kept.
  ChildRun run = run_child(programs.console_argv(), true);
  if (!run.ok) {
    figures.console_check = run.error;
    return;
  }
  const char* marker = " processes scanned, ";
  std::size_t at = run.output.find(marker);
  // Stricter than the timed runs, which also accept status 1: a report that could not read
  // everything is still timed, but its goals are not judged.
  if (run.status != 0 || at == std::string::npos) {
    figures.console_check = "status " + std::to_string(run.status) + ", " +
                            std::to_string(run.output.size()) + " bytes of output, no report line";
    return;
  }
  // The count is the number at the start of the line that holds the marker. Searching back from
  // the marker for a newline finds that start; with no newline before it, the report line is the
  // first of the output and starts at 0.
  std::size_t line_start = run.output.rfind('\n', at);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  long scanned = std::strtol(run.output.c_str() + line_start, nullptr, 10);
  // Allows one tenth to be missing, because processes come and go between count_processes and this
  // run. With 2150 entries the limit is 2150 * 9 / 10 = 1935, so a report of 1934 is refused and
  // 1935 passes.
  if (scanned < figures.processes * 9 / 10) {
    figures.console_check = "report counts " + std::to_string(scanned) + " of " +
                            std::to_string(figures.processes) + " processes";
    return;
  }
  figures.console_valid = true;
  figures.console_check = "report ok, " + std::to_string(scanned) + " scanned";
}

// One program run and the environment entries it gets ("NAME=value").
struct RunSpec {
  std::vector<std::string> argv;
  std::vector<std::string> env_set;
  // With this set, the peak memory in the result is not to be used; measure_calls sets it because
  // it keeps times only.
  bool share_memory = false;  // started by vfork: the time alone (see run_child)
};

// Median wall time and peak memory per program, in the order given.
struct RunMedians {
  std::vector<double> seconds;
  std::vector<long> rss_kib;
};

// Runs the programs once unmeasured, then `runs` times interleaved so drift
// hits all alike; false with error when one cannot run or ends with a status
// above 1 (prioscope gives 1 for what it could not read, and is still timed).
bool measure_runs(const std::vector<RunSpec>& specs, int runs, RunMedians& medians, std::string& error) {
  const std::size_t n = specs.size();
  // One list of samples per program, indexed like specs and not by the order in which they ran.
  std::vector<std::vector<double>> times(n);
  std::vector<std::vector<long>> rss(n);
  // Round -1 warms up the caches and is thrown away, though a failure in it still ends the
  // measurement.
  for (int i = -1; i < runs; ++i) {
    // Each round starts with the next program, so that none always runs first
    // after a pause (or always right after another).
    for (std::size_t j = 0; j < n; ++j) {
      // Turns the starting program by one each round. With three programs the warm-up runs 0, 1,
      // 2, the next round 1, 2, 0, and the one after 2, 0, 1. Adding 1 to i keeps the value from
      // going below zero before the cast to an unsigned type.
      const std::size_t k = (j + static_cast<std::size_t>(i + 1)) % n;
      const ChildRun run = run_child(specs[k].argv, false, specs[k].env_set, specs[k].share_memory);
      // A single bad run stops the whole measurement, since a median over the remaining samples
      // would hide that the program did not do its work.
      if (!run.ok || run.status > 1) {
        error = specs[k].argv[0] + ": " + (run.ok ? "exit status " + std::to_string(run.status) : run.error);
        return false;
      }
      if (i < 0) continue;
      times[k].push_back(run.seconds);
      rss[k].push_back(run.max_rss_kib);
    }
  }
  // Cleared so that a caller may pass the same object again without old medians shifting the
  // indices.
  medians.seconds.clear();
  medians.rss_kib.clear();
  for (std::size_t k = 0; k < n; ++k) {
    medians.seconds.push_back(median(times[k]));
    medians.rss_kib.push_back(median(rss[k]));
  }
  return true;
}

// Times ps, the console run and the same run held to one thread in one interleaved series. The two
// console entries differ in the value of TESSERA_SCAN_THREADS alone, so their ratio shows what the
// threads gain.
bool measure_whole_processes(const Programs& programs, const BenchOptions& options, SizeFigures& figures,
                             std::string& error) {
  RunMedians runs;
  if (!measure_runs({{programs.ps_argv(), {}},
                     {programs.console_argv(), {"TESSERA_SCAN_THREADS=0"}},
                     {programs.console_argv(), {"TESSERA_SCAN_THREADS=1"}}},
                    options.process_runs, runs, error))
    return false;
  // The indices follow the order of the list above: 0 is ps, 1 the parallel run, 2 the one-thread
  // run. Reordering the list means changing these six lines too.
  figures.ps_seconds = runs.seconds[0];
  figures.console_seconds = runs.seconds[1];
  figures.console_seq_seconds = runs.seconds[2];
  figures.ps_rss_kib = runs.rss_kib[0];
  figures.console_rss_kib = runs.rss_kib[1];
  figures.console_seq_rss_kib = runs.rss_kib[2];
  // Has an effect beyond the tables: measure_in_process runs the thread-count sweep only when this
  // is set, so this function has to be called first.
  figures.full = true;
  return true;
}

// The console run with option and without, in turns: each pair in a
// random order, so neither always runs on the caches the other left.
bool measure_pair(const Programs& programs, const BenchOptions& options, const char* option,
                  PairFigures& figures, std::string& error) {
  std::vector<std::string> with_option = programs.console_argv();
  with_option.push_back(option);
  const int runs = 2 * options.process_runs + 1;
  std::vector<double> with, without;
  unsigned seed = 12345;
  for (int i = -1; i < runs; ++i) {
    seed = seed * 1103515245u + 12345u;
    const bool first = (seed >> 16) & 1;
    ChildRun a = run_child(first ? with_option : programs.console_argv(), false);
    ChildRun b = run_child(first ? programs.console_argv() : with_option, false);
    const ChildRun& w = first ? a : b;
    const ChildRun& plain = first ? b : a;
    if (!w.ok || !plain.ok || w.status != 0 || plain.status != 0) {
      error = std::string("prioscope ") + option + ": " +
              (w.ok ? "exit status " + std::to_string(w.status) : w.error) +
              "; plain run: " + (plain.ok ? "exit status " + std::to_string(plain.status) : plain.error);
      return false;
    }
    if (i < 0) continue;
    with.push_back(w.seconds);
    without.push_back(plain.seconds);
  }
  figures.with_seconds = median(with);
  figures.plain_seconds = median(without);
  figures.runs = runs;
  return true;
}

// Both options against the plain run, as the full run and the parts alone take them.
bool measure_pairs(const Programs& programs, const BenchOptions& options, SizeFigures& figures,
                   std::string& error) {
  return measure_pair(programs, options, "--no-kernel", figures.no_kernel, error) &&
         measure_pair(programs, options, "--rt-check", figures.rt_check, error);
}

// The scan as the program runs it, the one-thread scan, both floors and the
// scan without its cut-over, in turns; then the thread-count sweep in turns.
void measure_in_process(const BenchOptions& options, SizeFigures& figures) {
  // Asked once and used for the forced scan and the parallel floor alike, so both spread their
  // work over the same number of threads.
  const int threads = reader_threads_for_this_process();
  ScanOptions sequential;
  sequential.reader_threads = 1;
  ScanOptions forced;
  forced.reader_threads = threads;
  // Zero entries per reader removes the cut-over, the table size below which the scan would use
  // fewer threads. The gap between forced and scan at small sizes shows what the cut-over is
  // worth.
  forced.entries_per_reader = 0;
  std::vector<double> scan, cpu, seq, floor, pfloor, forced_times;
  // Sums up what each pass returned. Writing to a volatile variable keeps the compiler from
  // dropping work whose results nobody reads.
  volatile long sink = 0;
  for (int i = -1; i < options.in_process_runs; ++i) {
    double t0 = now_seconds(), c0 = cpu_seconds();
    // The three scan results live until the end of the round, so freeing their memory falls after
    // the last time stamp and is not charged to any pass.
    ScanResult result = scan_processes();
    double t1 = now_seconds(), c1 = cpu_seconds();
    ScanResult one = scan_processes_with("/proc", sequential);
    // Each time stamp ends one pass and starts the next, so a call added between two of them would
    // be counted as part of a pass.
    double t2 = now_seconds();
    long bytes = floor_loop();
    double t3 = now_seconds();
    bytes += parallel_floor(threads, false);
    double t4 = now_seconds();
    ScanResult all = scan_processes_with("/proc", forced);
    double t5 = now_seconds();
    sink = sink + static_cast<long>(result.scanned + one.scanned + all.scanned) + bytes;
    if (i < 0) continue;
    scan.push_back(t1 - t0);
    cpu.push_back(c1 - c0);
    seq.push_back(t2 - t1);
    floor.push_back(t3 - t2);
    pfloor.push_back(t4 - t3);
    forced_times.push_back(t5 - t4);
  }
  figures.scan_seconds = median(scan);
  figures.scan_cpu_seconds = median(cpu);
  figures.scan_seq_seconds = median(seq);
  figures.floor_seconds = median(floor);
  figures.pfloor_seconds = median(pfloor);
  figures.forced_seconds = median(forced_times);
  // The sweep costs seven scans a round, so the sizes that serve only the cut-over table skip it.
  if (!figures.full) return;

  constexpr std::size_t n = std::size(sweep_threads);
  std::vector<std::vector<double>> wall(n), used(n);
  for (int i = -1; i < options.in_process_runs; ++i) {
    for (std::size_t k = 0; k < n; ++k) {
      ScanOptions o;
      o.reader_threads = sweep_threads[k];
      // Without this the small tables would be scanned by fewer threads than the column says, and
      // the sweep would compare equal runs.
      o.entries_per_reader = 0;
      double t0 = now_seconds(), c0 = cpu_seconds();
      ScanResult result = scan_processes_with("/proc", o);
      double t1 = now_seconds(), c1 = cpu_seconds();
      sink = sink + static_cast<long>(result.scanned);
      if (i < 0) continue;
      wall[k].push_back(t1 - t0);
      used[k].push_back(c1 - c0);
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    // Pushed in the order of sweep_threads, which is how print_tables finds the column for each
    // value.
    figures.sweep_seconds.push_back(median(wall[k]));
    figures.sweep_cpu_seconds.push_back(median(used[k]));
  }
}

// Fills the four call counts of one size by running each target once under strace. A count that
// fails stays negative and leaves a note for the end of the report; it does not stop the
// benchmark, because the other figures do not depend on it.
void count_calls(const Programs& programs, SizeFigures& figures, std::vector<std::string>& notes) {
  if (programs.strace.empty()) return;
  // Ties a command to the field that gets its count. The pointers lead into the caller's figures,
  // so the results need no copying back.
  struct Target {
    long* calls;
    std::vector<std::string> argv;
    const char* name;
  };
  Target targets[] = {
      {&figures.ps_calls, programs.ps_argv(), "ps"},
      {&figures.console_calls, programs.console_argv(), "console run"},
      {&figures.scan_calls, {programs.self, "--scan-once"}, "scan_processes"},
      {&figures.floor_calls, {programs.self, "--floor-once"}, "floor loop"},
  };
  for (Target& target : targets) {
    std::string error;
    *target.calls = count_system_calls(programs.strace, target.argv, error);
    if (*target.calls < 0) notes.push_back(std::string("strace of ") + target.name + ": " + error);
  }
}

// Returns 0 when the divisor is missing or zero. As 0 passes any "at most" goal, callers for which
// a figure may be missing also hand print_goal a flag that says whether it is known.
double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// System calls per extra process between the base size and this one.
std::string per_process(long calls, long base_calls, int processes, int base_processes) {
  // Needs a larger table than the base one, so the row of the base itself shows "-". Example: 8400
  // calls at 2100 processes against 400 at 100 gives 8000 / 2000 = 4.00, and the 400 calls of a
  // start-up common to both do not matter.
  if (calls < 0 || base_calls < 0 || processes <= base_processes) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f",
                static_cast<double>(calls - base_calls) / static_cast<double>(processes - base_processes));
  return text;
}

// The same figure as a number for print_goals, with -1 for unknown. Its conditions must stay the
// same as those of per_process, or the table and the goal would disagree.
double per_process_value(long calls, long base_calls, int processes, int base_processes) {
  if (calls < 0 || base_calls < 0 || processes <= base_processes) return -1;
  return static_cast<double>(calls - base_calls) / static_cast<double>(processes - base_processes);
}

// Expects at least one size, ordered from 0 extra to the largest, as front() is the base for the
// calls per process and back() names the size of the click. Sizes not measured in full appear in
// the in-process table alone.
void print_tables(const std::vector<SizeFigures>& sizes, const Programs& programs,
                  const BenchOptions& options, const ChildRun& spawn_floor, const ClickFigures& clicks) {
  std::printf("\nWhole processes (fork, exec, wait4; stdout to /dev/null), median of %d runs in turns\n",
              options.process_runs);
  std::printf("  ps      = %s -e -o pid=,comm=,nice=,priority=,rtprio=,policy=\n", programs.ps.c_str());
  std::printf("  console = %s --logic run; seq = the same with TESSERA_SCAN_THREADS=1 (one thread)\n",
              programs.prioscope.c_str());
  std::printf("%7s %7s | %9s %10s %9s %10s %9s | %8s %11s %8s %8s\n", "extra", "procs", "ps ms", "console ms",
              "seq ms", "console/ps", "cons/seq", "ps KiB", "console KiB", "seq KiB", "KiB c/s");
  for (const SizeFigures& f : sizes) {
    if (!f.full) continue;
    std::printf("%7d %7d | %9.2f %10.2f %9.2f %10.3f %9.3f | %8ld %11ld %8ld %8.3f%s\n", f.extra, f.processes,
                f.ps_seconds * 1e3, f.console_seconds * 1e3, f.console_seq_seconds * 1e3,
                ratio(f.console_seconds, f.ps_seconds), ratio(f.console_seconds, f.console_seq_seconds),
                f.ps_rss_kib, f.console_rss_kib, f.console_seq_rss_kib,
                ratio(static_cast<double>(f.console_rss_kib), static_cast<double>(f.console_seq_rss_kib)),
                f.console_valid ? "" : "  (console output invalid)");
  }
  std::printf(
      "  spawn floor: /bin/true takes %.2f ms, ru_maxrss %ld KiB (the forked copy of this process "
      "counts into every child's ru_maxrss)\n",
      spawn_floor.seconds * 1e3, spawn_floor.max_rss_kib);

  std::printf("\nIn process, median of %d runs in turns; scan_processes() uses %d threads here\n",
              options.in_process_runs, reader_threads_for_this_process());
  std::printf(
      "  seq = one thread; floor = opendir/readdir + open/read/close of every stat file, one thread;\n"
      "  pfloor = the same reads over the scan's threads; forced = the scan's threads from the first "
      "entry\n");
  std::printf("%7s %7s | %8s %8s %8s %8s %8s %8s | %8s %8s %8s %8s %9s\n", "extra", "procs", "scan ms",
              "cpu ms", "seq ms", "floor ms", "pfloor", "forced", "scan/seq", "scan/pfl", "seq/flr",
              "forc/seq", "scan us/p");
  for (const SizeFigures& f : sizes)
    std::printf("%7d %7d | %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f | %8.3f %8.3f %8.3f %8.3f %9.3f\n", f.extra,
                f.processes, f.scan_seconds * 1e3, f.scan_cpu_seconds * 1e3, f.scan_seq_seconds * 1e3,
                f.floor_seconds * 1e3, f.pfloor_seconds * 1e3, f.forced_seconds * 1e3,
                ratio(f.scan_seconds, f.scan_seq_seconds), ratio(f.scan_seconds, f.pfloor_seconds),
                ratio(f.scan_seq_seconds, f.floor_seconds), ratio(f.forced_seconds, f.scan_seq_seconds),
                f.scan_seconds * 1e6 / f.processes);

  std::printf("\nThread counts (scan with no cut-over, in turns): wall ms / CPU ms, and wall / one thread\n");
  std::printf("%7s", "extra");
  for (int t : sweep_threads) std::printf(" | %6d thr %8s", t, "");
  std::printf("\n");
  for (const SizeFigures& f : sizes) {
    // Sizes without a sweep have no values here, and the division by entry 0 below would read past
    // the end of an empty vector.
    if (f.sweep_seconds.empty()) continue;
    std::printf("%7d", f.extra);
    for (std::size_t k = 0; k < f.sweep_seconds.size(); ++k)
      std::printf(" | %6.2f/%6.2f %5.3f", f.sweep_seconds[k] * 1e3, f.sweep_cpu_seconds[k] * 1e3,
                  ratio(f.sweep_seconds[k], f.sweep_seconds[0]));
    std::printf("\n");
  }

  std::printf(
      "\n\"Scan processes\" click at %d extra (real window under Xvfb, press to status line change)\n",
      sizes.back().extra);
  if (!clicks.ok) {
    std::printf("  not measured: %s\n", clicks.error.c_str());
  } else {
    // Read only when the click was measured; both lists hold seconds and are turned into
    // milliseconds when printed.
    double p = median(clicks.parallel_seconds), q = median(clicks.sequential_seconds);
    std::printf(
        "  median of %zu clicks in turns: parallel %.2f ms, one thread %.2f ms, parallel/one thread %.3f\n",
        clicks.parallel_seconds.size(), p * 1e3, q * 1e3, ratio(p, q));
  }

  std::printf("\nSystem calls (strace -f -c), total and per extra process against extra=0\n");
  if (programs.strace.empty()) {
    std::printf("  strace not found: not counted\n");
    // Returning here is fine only because the system calls are the last table. A table added below
    // would not be printed on a machine without strace.
    return;
  }
  std::printf("%7s %7s | %9s %9s %9s %9s | %7s %8s %7s %7s\n", "extra", "procs", "ps", "console", "scan",
              "floor", "ps/p", "cons/p", "scan/p", "floor/p");
  const SizeFigures& base = sizes.front();
  for (const SizeFigures& f : sizes) {
    if (!f.full) continue;
    std::printf("%7d %7d | %9ld %9ld %9ld %9ld | %7s %8s %7s %7s\n", f.extra, f.processes, f.ps_calls,
                f.console_calls, f.scan_calls, f.floor_calls,
                per_process(f.ps_calls, base.ps_calls, f.processes, base.processes).c_str(),
                per_process(f.console_calls, base.console_calls, f.processes, base.processes).c_str(),
                per_process(f.scan_calls, base.scan_calls, f.processes, base.processes).c_str(),
                per_process(f.floor_calls, base.floor_calls, f.processes, base.processes).c_str());
  }
}

// Prints one goal line; returns whether it is met.
bool print_goal(bool met, bool known, const std::string& text) {
  // An unknown figure prints n/a whatever met says, so callers may pass the result of comparing a
  // placeholder.
  std::printf("  [%s] %s\n", !known ? "n/a   " : met ? "met   " : "MISSED", text.c_str());
  // Unknown counts as met, so --strict does not fail on a machine that lacks, for example, strace
  // or a display.
  return met || !known;
}

bool print_pair_goal(const SizeFigures& f, const PairFigures& pair, const char* option, double goal) {
  const double r = ratio(pair.with_seconds, pair.plain_seconds);
  char text[256];
  std::snprintf(text, sizeof text,
                "console %s <= %.2f x the console run at %d extra: %.2f ms vs %.2f ms, %.3f "
                "(medians of %d in turns)",
                option, goal, f.extra, pair.with_seconds * 1e3, pair.plain_seconds * 1e3, r, pair.runs);
  return print_goal(r <= goal, f.console_valid && pair.runs > 0, text);
}

bool print_pair_goals(const SizeFigures& f) {
  bool met = true;
  if (f.no_kernel.runs > 0) met &= print_pair_goal(f, f.no_kernel, "--no-kernel", no_kernel_goal);
  if (f.rt_check.runs > 0) met &= print_pair_goal(f, f.rt_check, "--rt-check", rt_check_goal);
  return met;
}

bool print_goals(const std::vector<SizeFigures>& sizes, const ClickFigures& clicks) {
  std::printf("\nGoals\n");
  bool all = true;
  char text[256];
  for (const SizeFigures& f : sizes) {
    if (!f.full || f.extra == 0) continue;
    double r = ratio(f.console_seconds, f.ps_seconds);
    std::snprintf(text, sizeof text, "console run <= %.2f x ps at %d extra: %.3f", console_goal, f.extra, r);
    all &= print_goal(r <= console_goal, f.console_valid, text);
  }
  const SizeFigures& base = sizes.front();
  const SizeFigures& last = sizes.back();
  double r = ratio(last.console_seconds, last.ps_seconds);
  std::snprintf(text, sizeof text, "console run <= %.2f x ps at %d extra: %.3f", console_ps_goal, last.extra,
                r);
  all &= print_goal(r <= console_ps_goal, last.console_valid, text);
  for (const SizeFigures& f : sizes) {
    if (!f.full) continue;
    double goal = f.extra == 0 ? small_goal : f.extra < 8000 ? parallel_goal_2000 : parallel_goal_8000;
    r = ratio(f.console_seconds, f.console_seq_seconds);
    std::snprintf(text, sizeof text, "console run <= %.2f x the one-thread console run at %d extra: %.3f",
                  goal, f.extra, r);
    all &= print_goal(r <= goal, f.console_valid, text);
  }
  for (const SizeFigures& f : sizes) {
    if (!f.full) continue;
    r = ratio(f.scan_seq_seconds, f.floor_seconds);
    std::snprintf(text, sizeof text, "one-thread scan <= %.2f x one-thread floor at %d extra: %.3f",
                  scan_goal, f.extra, r);
    all &= print_goal(r <= scan_goal, true, text);
    if (f.extra == 0) continue;
    r = ratio(f.scan_seconds, f.pfloor_seconds);
    std::snprintf(text, sizeof text, "scan_processes <= %.2f x parallel floor at %d extra: %.3f", scan_goal,
                  f.extra, r);
    all &= print_goal(r <= scan_goal, true, text);
  }
  double calls = per_process_value(last.scan_calls, base.scan_calls, last.processes, base.processes);
  std::snprintf(text, sizeof text, "scan_processes <= %.0f system calls per process: %.2f", syscall_goal,
                calls);
  all &= print_goal(calls <= syscall_goal, calls >= 0, text);
  std::snprintf(text, sizeof text, "console peak RSS <= ps peak RSS at %d extra: %ld KiB vs %ld KiB",
                last.extra, last.console_rss_kib, last.ps_rss_kib);
  all &= print_goal(last.console_rss_kib <= last.ps_rss_kib, last.console_valid, text);
  r = ratio(static_cast<double>(last.console_rss_kib), static_cast<double>(last.console_seq_rss_kib));
  std::snprintf(text, sizeof text,
                "console peak RSS <= %.2f x the one-thread run's at %d extra: %ld KiB vs %ld KiB", rss_goal,
                last.extra, last.console_rss_kib, last.console_seq_rss_kib);
  all &= print_goal(r <= rss_goal, last.console_valid, text);
  all &= print_pair_goals(last);
  r = clicks.ok ? ratio(median(clicks.parallel_seconds), median(clicks.sequential_seconds)) : 0;
  std::snprintf(text, sizeof text,
                "\"Scan processes\" click <= %.2f x the one-thread click at %d extra: %.3f",
                parallel_goal_8000, last.extra, r);
  all &= print_goal(r <= parallel_goal_8000, clicks.ok, text);
  return all;
}

// --- the thread scan: machines of few processes with many threads, and the plain ones ---

constexpr double threads_ps_goal = 0.10;     // console --threads / ps -eL, at 100 x 80
// Memory is compared with the plain console run, not with ps: the question is what the added
// threads cost this program.
constexpr double threads_rss_goal = 1.50;    // console --threads peak RSS / the run without, at 100 x 80
constexpr double threads_floor_goal = 1.20;  // scan with threads / its parallel floor, many-thread shapes
constexpr double baseline_goal = 1.10;       // console --threads / the baseline build's, every shape (noise)
// Held back from the room calculation, so that filling the pid table does not keep other programs
// from starting while the benchmark runs.
constexpr int spare_tasks = 2000;            // pids left for the rest of the machine

// Whole runs per figure at a table of this many processes: on a nearly empty
// table a run takes 3 to 4 ms, mostly the program's start, and a difference
// of a tenth of a millisecond between two builds needs twenty times the runs
// (still about 2 s) to stand out from the noise.
int whole_runs(const BenchOptions& options, int processes) {
  // The measuring callers pass the whole /proc count, not the number of extra processes, so the
  // factor applies where /proc lists ten entries or fewer, as in a small PID namespace. The
  // default 15 runs then become 300.
  return processes <= 10 ? 20 * options.process_runs : options.process_runs;
}

// One machine shape: extra idle processes of threads_each threads (main included).
struct ThreadShape {
  int processes = 0;
  int threads_each = 1;
  // Set for shapes where the reads of thread stat files dominate; with one thread per process the
  // scan is not compared with the floor as a goal.
  bool floor_goal = false;  // many threads: held to the parallel floor
  bool with_ps = false;     // ps -eL and the run without --threads measured too
  std::string note;         // why the shape differs from what was asked
};

// Everything measured for --threads at one shape.
struct ThreadFigures {
  ThreadShape shape;
  int processes = 0;  // /proc entries while measuring
  // Includes each process's main thread, so tasks minus processes is the number of other threads,
  // which is what the report's thread line counts.
  int tasks = 0;      // their threads, main threads included
  // A base_seconds of 0 means no baseline build was given, and its goals print as n/a. The ps and
  // plain figures are 0 for shapes without with_ps.
  double ps_seconds = 0, console_seconds = 0, plain_seconds = 0, base_seconds = 0;
  long ps_rss_kib = 0, console_rss_kib = 0, plain_rss_kib = 0;
  double scan_seconds = 0, scan_cpu_seconds = 0, seq_seconds = 0, pfloor_seconds = 0;
  bool valid = false;
  std::string check;
};

// Walks the task directory of every process. One that exits during the walk fails to open and adds
// nothing, so the total is a close estimate on a busy machine.
int count_tasks() {
  int n = 0;
  if (DIR* dir = opendir("/proc")) {
    char path[300];
    while (dirent* entry = readdir(dir)) {
      if (!is_digit(entry->d_name[0])) continue;
      std::snprintf(path, sizeof path, "/proc/%s/task", entry->d_name);
      if (DIR* tasks = opendir(path)) {
        while (dirent* t = readdir(tasks))
          if (is_digit(t->d_name[0])) ++n;
        closedir(tasks);
      }
    }
    closedir(dir);
  }
  return n;
}

// Gives -1 for a file that is missing or does not start with a number. In the room calculation
// that makes the room negative, and the shapes with many threads shrink to no processes at all.
long read_number(const char* path) {
  long value = -1;
  if (std::FILE* file = std::fopen(path, "re")) {
    if (std::fscanf(file, "%ld", &value) != 1) value = -1;
    std::fclose(file);
  }
  return value;
}

// The shapes, cut to the pids and threads this host has room for (every
// thread takes a pid of the whole machine's pid_max): task_room, or what
// pid_max and threads-max leave beside the running tasks when it is -1.
std::vector<ThreadShape> thread_shapes(long task_room) {
  std::vector<ThreadShape> shapes = {{0, 1, false, false, ""},
                                     {8000, 1, false, false, ""},
                                     {100, 80, true, true, ""},
                                     {10, 800, true, false, ""},
                                     {500, 100, true, false, ""}};
  const long pid_max = read_number("/proc/sys/kernel/pid_max");
  const long threads_max = read_number("/proc/sys/kernel/threads-max");
  // Both limits count threads, and the smaller one decides. With pid_max 32768, a larger
  // threads-max and 500 running tasks the room is 32768 - 500 - 2000 = 30268.
  const long room = task_room >= 0 ? task_room : std::min(pid_max, threads_max) - count_tasks() - spare_tasks;
  for (ThreadShape& s : shapes) {
    const long wanted = static_cast<long>(s.processes) * s.threads_each;
    // A shape that fits is left alone, and so is one with a single thread per process, whatever
    // the room.
    if (wanted <= room || s.threads_each <= 1) continue;
    const int asked = s.processes;
    // Cuts the number of processes and keeps the threads per process, as those make the shape what
    // it is. With room for 30268, the shape 500 x 100 becomes 302 x 100. A negative room gives 0.
    s.processes = static_cast<int>(std::max(0L, room / s.threads_each));
    s.note = std::to_string(asked) + " x " + std::to_string(s.threads_each) + " asked; room for " +
             std::to_string(room) + " threads (" +
             (task_room >= 0
                  ? std::string("--task-room")
                  : "pid_max " + std::to_string(pid_max) + ", threads-max " + std::to_string(threads_max)) +
             ")";
  }
  return shapes;
}

// The -L switch makes ps print one row per thread, the counterpart of --threads; the fields match
// those asked for in the plain comparison except for tid and the priority column.
std::vector<std::string> ps_threads_argv(const Programs& programs) {
  return {programs.ps, "-eL", "-o", "tid=,comm=,nice=,pri=,rtprio=,policy="};
}

// One captured --threads run: status 0 and a thread count near the table's.
void check_threads_run(const Programs& programs, ThreadFigures& figures) {
  ChildRun run = run_child({programs.prioscope, "--logic", "run", "--threads"}, true);
  if (!run.ok) {
    figures.check = run.error;
    return;
  }
  // The thread summary has its own wording, so this cannot match the line that counts processes.
  const char* marker = " other threads scanned, ";
  std::size_t at = run.output.find(marker);
  if (run.status != 0 || at == std::string::npos) {
    figures.check = "status " + std::to_string(run.status) + ", no thread summary";
    return;
  }
  std::size_t line_start = run.output.rfind('\n', at);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  long scanned = std::strtol(run.output.c_str() + line_start, nullptr, 10);
  // Main threads are taken off, because the report counts them as processes. On a machine without
  // further threads this is 0, and any count passes.
  const int others = figures.tasks - figures.processes;
  if (scanned < others * 9 / 10) {
    figures.check = "report counts " + std::to_string(scanned) + " of " + std::to_string(others) + " threads";
    return;
  }
  figures.valid = true;
  figures.check = "report ok, " + std::to_string(scanned) + " other threads scanned";
}

bool measure_threads(const Programs& programs, const BenchOptions& options, ThreadFigures& figures,
                     std::string& error) {
  // Both counts are taken after the idle processes are up and before anything is timed; the check
  // right below compares the report with them.
  figures.processes = count_processes();
  figures.tasks = count_tasks();
  check_threads_run(programs, figures);
  const std::vector<std::string> threads_argv = {programs.prioscope, "--logic", "run", "--threads"};
  // The list grows with the options: --threads first, then the baseline build, then ps -eL and the
  // plain run. All of them run in one interleaved series, so slow drift of the machine touches
  // each alike.
  std::vector<RunSpec> specs = {{threads_argv, {}}};
  if (!programs.baseline.empty()) specs.push_back({{programs.baseline, "--logic", "run", "--threads"}, {}});
  if (figures.shape.with_ps) {
    specs.push_back({ps_threads_argv(programs), {}});
    specs.push_back({programs.console_argv(), {}});
  }
  RunMedians runs;
  if (!measure_runs(specs, whole_runs(options, figures.processes), runs, error)) return false;
  // Reads the medians in the order in which the specs were added, moving on only past those
  // present. Without a baseline ps is at index 1, with one at index 2. The same conditions must
  // guard both places.
  std::size_t k = 0;
  figures.console_seconds = runs.seconds[k];
  figures.console_rss_kib = runs.rss_kib[k++];
  if (!programs.baseline.empty()) figures.base_seconds = runs.seconds[k++];
  if (figures.shape.with_ps) {
    figures.ps_seconds = runs.seconds[k];
    figures.ps_rss_kib = runs.rss_kib[k++];
    figures.plain_seconds = runs.seconds[k];
    figures.plain_rss_kib = runs.rss_kib[k++];
  }

  const int threads = reader_threads_for_this_process();
  ScanOptions with;
  with.task_threads = true;
  // A copy made after task_threads was set, so the two scans differ in their number of threads
  // alone.
  ScanOptions one = with;
  one.reader_threads = 1;
  std::vector<double> scan, cpu, seq, pfloor;
  volatile long sink = 0;
  for (int i = -1; i < options.in_process_runs; ++i) {
    double t0 = now_seconds(), c0 = cpu_seconds();
    ScanResult result = scan_processes_with("/proc", with);
    double t1 = now_seconds(), c1 = cpu_seconds();
    // Passing true makes the floor list every task directory and read every thread's stat, the
    // same files the scan with task_threads has to cover.
    long bytes = parallel_floor(threads, true);
    double t2 = now_seconds();
    ScanResult sequential = scan_processes_with("/proc", one);
    double t3 = now_seconds();
    sink = sink + static_cast<long>(result.threads_scanned + sequential.threads_scanned) + bytes;
    if (i < 0) continue;
    scan.push_back(t1 - t0);
    cpu.push_back(c1 - c0);
    pfloor.push_back(t2 - t1);
    seq.push_back(t3 - t2);
  }
  figures.scan_seconds = median(scan);
  figures.scan_cpu_seconds = median(cpu);
  figures.pfloor_seconds = median(pfloor);
  figures.seq_seconds = median(seq);
  return true;
}

// Per shape: starts its idle processes, measures, stops them; false on an error.
bool run_thread_part(const Programs& programs, const BenchOptions& options, std::vector<ThreadFigures>& all,
                     std::string& error) {
  for (const ThreadShape& shape : thread_shapes(options.task_room)) {
    const double start = now_seconds();
    ThreadFigures figures;
    figures.shape = shape;
    IdleProcesses idle;
    if (!grow_idle_thread_processes(idle, shape.processes, shape.threads_each, error)) {
      // Called on failure too, as some of the processes may have started before the one that
      // failed.
      stop_idle_processes(idle);
      return false;
    }
    const bool ok = measure_threads(programs, options, figures, error);
    // Comes before the test of ok so that both outcomes leave no idle processes behind for the
    // next shape or for the caller.
    stop_idle_processes(idle);
    if (!ok) return false;
    std::printf("  --threads, %d x %d: %d processes, %d threads, %s (%.1f s)\n", shape.processes,
                shape.threads_each, figures.processes, figures.tasks, figures.check.c_str(),
                now_seconds() - start);
    std::fflush(stdout);
    all.push_back(figures);
  }
  return true;
}

// Prints the table and then the goals, and returns whether all known goals are met. With_ps shapes
// get a further line with the raw times and memory, since ps -eL and the plain run have no columns
// in the table.
bool print_thread_figures(const std::vector<ThreadFigures>& all, const Programs& programs,
                          const BenchOptions& options) {
  std::printf("\n--threads by machine shape (extra idle processes x threads each, main thread included)\n");
  std::printf(
      "  in process, median of %d runs in turns, %d reader threads: scan = scan_processes_with "
      "task_threads;\n  pfloor = the parallel floor of the same reads (the walker lists every task "
      "directory); seq = one thread\n",
      options.in_process_runs, reader_threads_for_this_process());
  std::printf(
      "  whole processes, median of %d runs in turns (%d at 0 x 1): console = %s --logic run --threads",
      options.process_runs, whole_runs(options, 1), programs.prioscope.c_str());
  if (!programs.baseline.empty())
    std::printf(";\n  base = %s --logic run --threads", programs.baseline.c_str());
  std::printf("\n%11s %7s %7s | %8s %8s %8s %8s | %8s %8s | %10s %8s %9s\n", "shape", "procs", "tasks",
              "scan ms", "cpu ms", "pfloor", "seq ms", "scan/pfl", "scan/seq", "console ms", "base ms",
              "cons/base");
  for (const ThreadFigures& f : all) {
    char shape[32];
    std::snprintf(shape, sizeof shape, "%dx%d", f.shape.processes, f.shape.threads_each);
    std::printf("%11s %7d %7d | %8.3f %8.3f %8.3f %8.3f | %8.3f %8.3f | %10.2f %8.2f %9.3f%s\n", shape,
                f.processes, f.tasks, f.scan_seconds * 1e3, f.scan_cpu_seconds * 1e3, f.pfloor_seconds * 1e3,
                f.seq_seconds * 1e3, ratio(f.scan_seconds, f.pfloor_seconds),
                ratio(f.scan_seconds, f.seq_seconds), f.console_seconds * 1e3, f.base_seconds * 1e3,
                ratio(f.console_seconds, f.base_seconds), f.valid ? "" : "  (output invalid)");
    if (!f.shape.note.empty()) std::printf("%11s note: %s\n", "", f.shape.note.c_str());
  }
  std::printf("  Goals\n");
  bool all_met = true;
  char text[256];
  for (const ThreadFigures& f : all) {
    if (f.shape.floor_goal) {
      double r = ratio(f.scan_seconds, f.pfloor_seconds);
      std::snprintf(text, sizeof text, "scan with threads <= %.2f x its parallel floor at %d x %d: %.3f",
                    threads_floor_goal, f.shape.processes, f.shape.threads_each, r);
      all_met &= print_goal(r <= threads_floor_goal, f.valid, text);
    }
    double r = ratio(f.console_seconds, f.base_seconds);
    std::snprintf(text, sizeof text, "console --threads <= %.2f x the baseline build's at %d x %d: %.3f",
                  baseline_goal, f.shape.processes, f.shape.threads_each, r);
    // Needs a baseline time besides the valid output; without --baseline the ratio is 0 and the
    // line is marked n/a.
    all_met &= print_goal(r <= baseline_goal, f.valid && f.base_seconds > 0, text);
    if (!f.shape.with_ps) continue;
    std::printf(
        "  %d x %d: ps -eL %.2f ms (%ld KiB), --threads %.2f ms (%ld KiB), without %.2f ms (%ld KiB)\n",
        f.shape.processes, f.shape.threads_each, f.ps_seconds * 1e3, f.ps_rss_kib, f.console_seconds * 1e3,
        f.console_rss_kib, f.plain_seconds * 1e3, f.plain_rss_kib);
    r = ratio(f.console_seconds, f.ps_seconds);
    std::snprintf(text, sizeof text, "console --threads <= %.2f x ps -eL: %.3f", threads_ps_goal, r);
    all_met &= print_goal(r <= threads_ps_goal, f.valid, text);
    r = ratio(static_cast<double>(f.console_rss_kib), static_cast<double>(f.plain_rss_kib));
    std::snprintf(text, sizeof text,
                  "console --threads peak RSS <= %.2f x the run without --threads: %ld KiB vs %ld KiB (%.3f)",
                  threads_rss_goal, f.console_rss_kib, f.plain_rss_kib, r);
    all_met &= print_goal(r <= threads_rss_goal, f.valid, text);
  }
  return all_met;
}

// --- the report by system calls: the scheduling calls against every stat file ---

constexpr int calls_sizes[] = {0, 2000, 8000, 30000};
// The limit on wall time depends on the number of reader threads: with many readers the stat path
// is spread widely and leaves the calls less to gain, so the goal is looser than with few.
constexpr double calls_wall_goal_many = 0.85;  // calls / stat path wall at 8000, more than 4 readers
constexpr double calls_wall_goal_few = 0.40;   // the same on two CPUs (4 readers or fewer)
constexpr double calls_cpu_goal = 0.35;        // calls / stat path CPU at 8000
constexpr double calls_worst_goal = 1.10;      // every process listed: no slower, within noise

constexpr double calls_seq_wall_goal = 1.0;  // scan / the one-thread scan wall, at 2000 extra
constexpr double calls_seq_cpu_goal = 1.3;   // the same, CPU
constexpr double threads_plain_goal = 1.2;   // console --threads / console run, at 8000 and 30000 extra

struct CallsFigures {
  int extra = 0;
  bool all_listed = false;  // every idle process reniced
  int processes = 0;
  double calls_seconds = 0, calls_cpu = 0, stat_seconds = 0, stat_cpu = 0;
  double seq_seconds = 0, seq_cpu = 0;  // the one-thread scan by the calls
  double calls_floor_seconds = 0, floor_seconds = 0, pfloor_seconds = 0;
  double console_seconds = 0, base_seconds = 0;                        // --logic run
  double threads_seconds = 0, base_threads_seconds = 0;                // --logic run --threads
  double ps_seconds = 0, ps_threads_seconds = 0, pidstat_seconds = 0;  // 0: not run
  std::string note;
};

// The floor of the scan by calls: one walk of /proc with getdents64 and one
// sched_getattr per process, nothing else.
long calls_floor() {
  const int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  alignas(dirent64) char buffer[32768];
  long answered = 0;
  for (;;) {
    const ssize_t got = getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (!is_digit(entry->d_name[0])) continue;
      int error = 0;
      if (ask_sched_attr(std::atoi(entry->d_name), error)) ++answered;
    }
  }
  close(fd);
  return answered;
}

// In turns: the scan as the program runs it, the stat path, the one-thread
// scan and the floors; then whole runs, plain and --threads, of this build and
// the baseline, and (fewer) of ps, ps -eL and pidstat.
bool measure_calls(const Programs& programs, const BenchOptions& options, CallsFigures& f,
                   std::string& error) {
  f.processes = count_processes();
  ScanOptions stat_path;
  stat_path.need_every_stat_line = true;
  ScanOptions one;
  one.reader_threads = 1;
  const int threads = reader_threads_for_this_process();
  std::vector<double> wall[6], cpu[3];
  volatile long sink = 0;
  // Each round in another order, so that no figure always follows the same one.
  std::mt19937 shuffled(1);
  int order[6] = {0, 1, 2, 3, 4, 5};
  for (int i = -1; i < options.in_process_runs; ++i) {
    std::shuffle(std::begin(order), std::end(order), shuffled);
    for (const int k : order) {
      const double t0 = now_seconds(), c0 = cpu_seconds();
      if (k < 3) {
        const ScanResult result = k == 0   ? scan_processes()
                                  : k == 1 ? scan_processes_with("/proc", stat_path)
                                           : scan_processes_with("/proc", one);
        sink = sink + static_cast<long>(result.scanned);
      } else {
        sink = sink + (k == 3 ? calls_floor() : k == 4 ? floor_loop() : parallel_floor(threads, false));
      }
      const double t1 = now_seconds(), c1 = cpu_seconds();
      if (i < 0) continue;
      wall[k].push_back(t1 - t0);
      if (k < 3) cpu[k].push_back(c1 - c0);
    }
  }
  f.calls_seconds = median(wall[0]);
  f.calls_cpu = median(cpu[0]);
  f.stat_seconds = median(wall[1]);
  f.stat_cpu = median(cpu[1]);
  f.seq_seconds = median(wall[2]);
  f.seq_cpu = median(cpu[2]);
  f.calls_floor_seconds = median(wall[3]);
  f.floor_seconds = median(wall[4]);
  f.pfloor_seconds = median(wall[5]);
  // Only times are kept here, so the runs start by vfork (see run_child).
  std::vector<std::string> threads_argv = programs.console_argv();
  threads_argv.push_back("--threads");
  std::vector<RunSpec> specs = {{programs.console_argv(), {}, true}, {threads_argv, {}, true}};
  if (!programs.baseline.empty()) {
    specs.push_back({{programs.baseline, "--logic", "run"}, {}, true});
    specs.push_back({{programs.baseline, "--logic", "run", "--threads"}, {}, true});
  }
  RunMedians runs;
  if (!measure_runs(specs, whole_runs(options, f.processes), runs, error)) return false;
  f.console_seconds = runs.seconds[0];
  f.threads_seconds = runs.seconds[1];
  if (!programs.baseline.empty()) {
    f.base_seconds = runs.seconds[2];
    f.base_threads_seconds = runs.seconds[3];
  }
  if (f.all_listed) return true;
  // The reference programs, a third as many runs: ps -eL takes seconds at 30000.
  std::vector<RunSpec> references = {{programs.ps_argv(), {}, true}, {ps_threads_argv(programs), {}, true}};
  if (!programs.pidstat.empty()) references.push_back({{programs.pidstat, "-R", "-p", "ALL"}, {}, true});
  RunMedians reference_runs;
  if (!measure_runs(references, std::max(3, whole_runs(options, f.processes) / 3), reference_runs, error))
    return false;
  f.ps_seconds = reference_runs.seconds[0];
  f.ps_threads_seconds = reference_runs.seconds[1];
  if (!programs.pidstat.empty()) f.pidstat_seconds = reference_runs.seconds[2];
  return true;
}

bool run_calls_part(const Programs& programs, const BenchOptions& options, std::vector<CallsFigures>& all,
                    std::string& error) {
  IdleProcesses idle;
  const long room = options.task_room >= 0 ? options.task_room
                                           : std::min(read_number("/proc/sys/kernel/pid_max"),
                                                      read_number("/proc/sys/kernel/threads-max")) -
                                                 count_tasks() - spare_tasks;
  const std::vector<int> sizes = options.calls_sizes.empty()
                                     ? std::vector<int>(std::begin(calls_sizes), std::end(calls_sizes))
                                     : options.calls_sizes;
  for (int extra : sizes) {
    CallsFigures f;
    f.extra = extra;
    if (extra > room) {
      f.extra = static_cast<int>(std::max(0L, room));
      f.note = std::to_string(extra) + " asked; room for " + std::to_string(room) + " processes";
    }
    if (!grow_idle_processes(idle, f.extra, error) || !measure_calls(programs, options, f, error)) {
      stop_idle_processes(idle);
      return false;
    }
    all.push_back(f);
    std::printf("  by calls, %d extra: %d processes\n", f.extra, f.processes);
    std::fflush(stdout);
    if (extra != 8000) continue;
    // The worst case: every idle process listed, so every stat file is read after its calls.
    CallsFigures worst;
    worst.extra = extra;
    worst.all_listed = true;
    const int reniced = renice_idle_processes(idle, 1);
    worst.note = std::to_string(reniced) + " idle processes at nice 1";
    const bool ok = measure_calls(programs, options, worst, error);
    renice_idle_processes(idle, 0);
    if (!ok) {
      stop_idle_processes(idle);
      return false;
    }
    all.push_back(worst);
  }
  stop_idle_processes(idle);
  return true;
}

bool print_calls_figures(const std::vector<CallsFigures>& all, const Programs& programs,
                         const BenchOptions& options) {
  const int readers = reader_threads_for_this_process();
  std::printf(
      "\nThe report by system calls against the stat path (need_every_stat_line), at most %d reader "
      "threads\n",
      readers);
  std::printf(
      "  in process, median of %d runs in turns: calls = scan_processes(), stat = every stat line, seq = "
      "one\n"
      "  thread by the calls; floors: cflr = walk + one sched_getattr per process, flr = readdir + every "
      "stat\n"
      "  file, pflr = the same over %d threads\n",
      options.in_process_runs, readers);
  std::printf("%13s %6s | %8s %8s %8s %8s %8s %8s | %7s %7s %7s | %6s %6s %6s\n", "extra", "procs",
              "calls ms", "cpu ms", "stat ms", "cpu ms", "seq ms", "cpu ms", "cflr", "flr", "pflr", "c/stat",
              "c/seq", "cpu c/s");
  for (const CallsFigures& f : all) {
    char label[32];
    std::snprintf(label, sizeof label, "%d%s", f.extra, f.all_listed ? " all listed" : "");
    std::printf("%13s %6d | %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f | %7.3f %7.3f %7.3f | %6.3f %6.3f %6.3f\n",
                label, f.processes, f.calls_seconds * 1e3, f.calls_cpu * 1e3, f.stat_seconds * 1e3,
                f.stat_cpu * 1e3, f.seq_seconds * 1e3, f.seq_cpu * 1e3, f.calls_floor_seconds * 1e3,
                f.floor_seconds * 1e3, f.pfloor_seconds * 1e3, ratio(f.calls_seconds, f.stat_seconds),
                ratio(f.calls_seconds, f.seq_seconds), ratio(f.calls_cpu, f.seq_cpu));
    if (!f.note.empty()) std::printf("%13s note: %s\n", "", f.note.c_str());
  }
  std::printf(
      "  whole processes (vfork), median of %d in turns (%d at 0 extra; ps, ps -eL and pidstat a third\n"
      "  as many): run = %s --logic run, thr = the same with --threads%s\n",
      options.process_runs, whole_runs(options, 1), programs.prioscope.c_str(),
      programs.baseline.empty() ? "" : ", base = the baseline's");
  std::printf("%13s | %8s %8s %8s %8s | %8s %8s %8s | %6s %6s %6s %6s %6s\n", "extra", "run ms", "thr ms",
              "base ms", "b.thr ms", "ps ms", "ps -eL", "pidstat", "thr/rn", "rn/bs", "thr/bt", "rn/ps",
              "thr/eL");
  for (const CallsFigures& f : all) {
    char label[32];
    std::snprintf(label, sizeof label, "%d%s", f.extra, f.all_listed ? " all listed" : "");
    std::printf("%13s | %8.2f %8.2f %8.2f %8.2f | %8.2f %8.2f %8.2f | %6.3f %6.3f %6.3f %6.3f %6.3f\n", label,
                f.console_seconds * 1e3, f.threads_seconds * 1e3, f.base_seconds * 1e3,
                f.base_threads_seconds * 1e3, f.ps_seconds * 1e3, f.ps_threads_seconds * 1e3,
                f.pidstat_seconds * 1e3, ratio(f.threads_seconds, f.console_seconds),
                ratio(f.console_seconds, f.base_seconds), ratio(f.threads_seconds, f.base_threads_seconds),
                ratio(f.console_seconds, f.ps_seconds), ratio(f.threads_seconds, f.ps_threads_seconds));
  }
  std::printf("  Goals\n");
  bool met = true;
  char text[256];
  const double wall_goal = readers > 4 ? calls_wall_goal_many : calls_wall_goal_few;
  for (const CallsFigures& f : all) {
    if (f.extra == 2000 && !f.all_listed) {
      double r = ratio(f.calls_seconds, f.seq_seconds);
      std::snprintf(text, sizeof text, "calls <= %.2f x the one-thread scan wall at 2000 extra: %.3f",
                    calls_seq_wall_goal, r);
      met &= print_goal(r <= calls_seq_wall_goal, true, text);
      r = ratio(f.calls_cpu, f.seq_cpu);
      std::snprintf(text, sizeof text, "calls <= %.2f x the one-thread scan CPU at 2000 extra: %.3f",
                    calls_seq_cpu_goal, r);
      met &= print_goal(r <= calls_seq_cpu_goal, true, text);
    }
    if ((f.extra == 8000 || f.extra == 30000) && !f.all_listed) {
      const double r = ratio(f.threads_seconds, f.console_seconds);
      std::snprintf(text, sizeof text, "--threads <= %.2f x the plain run at %d extra: %.3f",
                    threads_plain_goal, f.extra, r);
      met &= print_goal(r <= threads_plain_goal, true, text);
    }
    if (f.extra != 8000) continue;
    double r = ratio(f.calls_seconds, f.stat_seconds);
    if (f.all_listed) {
      std::snprintf(text, sizeof text, "every process listed: calls <= %.2f x the stat path wall: %.3f",
                    calls_worst_goal, r);
      met &= print_goal(r <= calls_worst_goal, true, text);
      continue;
    }
    std::snprintf(text, sizeof text, "calls <= %.2f x the stat path wall at 8000 extra: %.3f", wall_goal, r);
    met &= print_goal(r <= wall_goal, true, text);
    r = ratio(f.calls_cpu, f.stat_cpu);
    std::snprintf(text, sizeof text, "calls <= %.2f x the stat path CPU at 8000 extra: %.3f", calls_cpu_goal,
                  r);
    met &= print_goal(r <= calls_cpu_goal, true, text);
  }
  for (const CallsFigures& f : all) {
    for (int with_threads = 0; with_threads < 2; ++with_threads) {
      const double own = with_threads ? f.threads_seconds : f.console_seconds;
      const double base = with_threads ? f.base_threads_seconds : f.base_seconds;
      const double r = ratio(own, base);
      std::snprintf(text, sizeof text, "console run%s <= %.2f x the baseline build's at %d extra%s: %.3f",
                    with_threads ? " --threads" : "", baseline_goal, f.extra,
                    f.all_listed ? ", all listed" : "", r);
      met &= print_goal(r <= baseline_goal, base > 0, text);
    }
  }
  return met;
}

constexpr double json_goal = 1.05;       // --json / the text run, at 8000 extra
// An absolute time and not a ratio, because writing the metrics is extra work beside the report; a
// ratio would grow easier to meet as the report takes longer.
constexpr double metrics_goal_ms = 1.0;  // --metrics - the text run, at 8000 extra

// --formats: at 8000 extra, whole runs of the text report, --json and
// --metrics (into a scratch directory) in turns, then the same outputs built
// in process from one scan. false with error when a run fails.
bool run_format_part(const Programs& programs, const BenchOptions& options, std::string& error) {
  char scratch[] = "/tmp/prioscope-bench-XXXXXX";
  if (!mkdtemp(scratch)) {
    error = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  const std::string metrics_file = std::string(scratch) + "/prioscope.prom";
  IdleProcesses idle;
  const int extra = extra_sizes[std::size(extra_sizes) - 1];
  RunMedians runs;
  bool ok = grow_idle_processes(idle, extra, error);
  const int processes = count_processes();
  std::vector<std::string> json = programs.console_argv(), metrics = programs.console_argv();
  json.push_back("--json");
  metrics.insert(metrics.end(), {"--metrics", metrics_file});
  ok = ok && measure_runs({{programs.console_argv(), {}}, {json, {}}, {metrics, {}}}, options.process_runs,
                          runs, error);
  std::vector<double> text_ms, json_ms, metrics_ms;
  ScanOptions every_stat_line;  // as --metrics scans: the counts by kind come from every stat line
  every_stat_line.need_every_stat_line = true;
  for (int i = -1; ok && i < options.in_process_runs; ++i) {
    const ScanResult scan = scan_processes_with("/proc", every_stat_line);
    double t0 = now_seconds();
    std::string text;
    format_report(text, scan.unusual, scan.scanned, false);
    double t1 = now_seconds();
    const std::string line = json_report(scan.unusual, {.scanned = scan.scanned});
    double t2 = now_seconds();
    std::string write_error;
    ok = write_scan_metrics(metrics_file, scan, false, 0, 0, write_error);
    double t3 = now_seconds();
    if (!ok) error = write_error;
    if (i < 0 || text.empty() || line.empty()) continue;
    text_ms.push_back((t1 - t0) * 1e3);
    json_ms.push_back((t2 - t1) * 1e3);
    metrics_ms.push_back((t3 - t2) * 1e3);
  }
  stop_idle_processes(idle);
  unlink(metrics_file.c_str());
  rmdir(scratch);
  if (!ok) return false;

  std::printf(
      "\n--json and --metrics at %d extra: %d processes; whole processes, median of %d runs in turns:\n",
      extra, processes, options.process_runs);
  std::printf("    --logic run                 %9.3f ms  %8ld KiB\n", runs.seconds[0] * 1e3, runs.rss_kib[0]);
  std::printf("    --logic run --json          %9.3f ms  %8ld KiB\n", runs.seconds[1] * 1e3, runs.rss_kib[1]);
  std::printf("    --logic run --metrics FILE  %9.3f ms  %8ld KiB\n", runs.seconds[2] * 1e3, runs.rss_kib[2]);
  std::printf(
      "  in process from one scan, median of %d in turns: text report %.3f ms, JSON line %.3f ms,\n"
      "    metrics counted, formatted and written %.3f ms\n",
      options.in_process_runs, median(text_ms), median(json_ms), median(metrics_ms));
  std::printf("  Goals\n");
  char text[160];
  const double r = ratio(runs.seconds[1], runs.seconds[0]);
  std::snprintf(text, sizeof text, "--json <= %.2f x the text run: %.3f", json_goal, r);
  bool all = print_goal(r <= json_goal, true, text);
  const double added_ms = (runs.seconds[2] - runs.seconds[0]) * 1e3;
  std::snprintf(text, sizeof text, "--metrics adds <= %.1f ms to the text run: %+.3f ms", metrics_goal_ms,
                added_ms);
  all &= print_goal(added_ms <= metrics_goal_ms, true, text);
  return all || !options.strict;
}

constexpr double details_goal = 1.10;      // --details / the plain run, 80 of 8000 extra listed
constexpr double details_all_goal = 2.50;  // the same with every process listed
constexpr int details_listed = 80;

// How many lines of a --details report carry the list.
int detail_lines(const std::string& report) {
  int lines = 0;
  for (std::size_t at = report.find("  [user "); at != std::string::npos;
       at = report.find("  [user ", at + 1))
    ++lines;
  return lines;
}

// --details: at 8000 extra, whole runs of the report with and without it in turns, first
// with 80 of the idle processes reniced (listed), then with every one of them. false with
// error when a run fails or the report does not list what was reniced.
bool run_details_part(const Programs& programs, const BenchOptions& options, std::string& error) {
  IdleProcesses idle;
  const int extra = extra_sizes[std::size(extra_sizes) - 1];
  std::vector<std::string> details = programs.console_argv();
  details.push_back("--details");
  RunMedians some, every;
  int some_lines = 0, every_lines = 0;
  bool ok = grow_idle_processes(idle, extra, error);
  const int processes = count_processes();
  ok = ok && renice_idle_processes(idle, 5, details_listed) == details_listed;
  if (ok) some_lines = detail_lines(run_child(details, true).output);
  ok = ok && measure_runs({{programs.console_argv(), {}}, {details, {}}}, options.process_runs, some, error);
  ok = ok && renice_idle_processes(idle, 5) == idle.count;
  if (ok) every_lines = detail_lines(run_child(details, true).output);
  ok = ok && measure_runs({{programs.console_argv(), {}}, {details, {}}}, options.process_runs, every, error);
  stop_idle_processes(idle);
  if (!ok) {
    if (error.empty()) error = "the idle processes could not be reniced";
    return false;
  }
  std::printf("\n--details at %d extra: %d processes; whole processes, median of %d runs in turns:\n", extra,
              processes, options.process_runs);
  std::printf("  %d listed (%d lines with details): plain %.3f ms, --details %.3f ms, %.3f x\n",
              details_listed, some_lines, some.seconds[0] * 1e3, some.seconds[1] * 1e3,
              ratio(some.seconds[1], some.seconds[0]));
  std::printf("  every one listed (%d lines with details): plain %.3f ms, --details %.3f ms, %.3f x\n",
              every_lines, every.seconds[0] * 1e3, every.seconds[1] * 1e3,
              ratio(every.seconds[1], every.seconds[0]));
  std::printf("  Goals\n");
  char text[160];
  double r = ratio(some.seconds[1], some.seconds[0]);
  std::snprintf(text, sizeof text, "--details <= %.2f x the plain run, %d listed: %.3f", details_goal,
                details_listed, r);
  bool all = print_goal(r <= details_goal, some_lines >= details_listed, text);
  r = ratio(every.seconds[1], every.seconds[0]);
  std::snprintf(text, sizeof text, "--details <= %.2f x the plain run, every one listed: %.3f",
                details_all_goal, r);
  all &= print_goal(r <= details_all_goal, every_lines >= extra, text);
  return all || !options.strict;
}

// One shape of the --effective part: how many of the cgroups limit their tasks, and how
// many of the processes are in the cgroups (the others stay in the root).
struct EffectiveShape {
  const char* what;
  int limited;
  int in_cgroups;
  int niced_sessions = 0;  // then so many sessions' processes at nice 1: the plain run lists them too
};

// The runs again with the processes of the first `count` sessions at nice 1 (each session is
// one process group), so that the plain run reads and prints their stat lines too; nice 0 after.
bool measure_niced_runs(const SessionProcesses& sessions, int count, const std::vector<RunSpec>& specs,
                        int runs, RunMedians& niced, std::string& error) {
  const auto renice = [&sessions, count](int nice) {
    for (int s = 0; s < count && s < static_cast<int>(sessions.leaders.size()); ++s)
      setpriority(PRIO_PGRP, static_cast<id_t>(sessions.leaders[static_cast<std::size_t>(s)]), nice);
  };
  renice(1);
  const bool ok = measure_runs(specs, runs, niced, error);
  renice(0);
  return ok;
}

// The niced runs' lines: what the plain run costs where it reads those stat files too.
void print_niced_runs(int sessions, const RunMedians& runs, const RunMedians& niced) {
  std::printf("    the processes of %d sessions at nice 1 too (listed for their nice), in turns after:\n",
              sessions);
  std::printf("    --logic run               %9.3f ms  %8ld KiB\n", niced.seconds[0] * 1e3, niced.rss_kib[0]);
  std::printf("    --logic run --effective   %9.3f ms  %8ld KiB\n", niced.seconds[1] * 1e3, niced.rss_kib[1]);
  std::printf(
      "    --effective at nice 0 against the plain run with them at nice 1 (their stat files read): %.3f\n",
      ratio(runs.seconds[1], niced.seconds[0]));
}

// The shape's whole runs of the plain report and --effective in turns, then the scan and the
// pass in process; false with error when a run fails. met: the goal for this shape.
bool measure_effective_shape(const Programs& programs, const BenchOptions& options,
                             const EffectiveShape& shape, bool& met, std::string& error) {
  const int extra = extra_sizes[std::size(extra_sizes) - 1];
  std::vector<std::string> effective = programs.console_argv();
  effective.push_back("--effective");
  SessionProcesses sessions;
  RunMedians runs;
  bool ok = start_session_processes(sessions, extra, effective_sessions, effective_cgroups, shape.limited,
                                    shape.in_cgroups, 10, error);
  const int processes = count_processes();
  const ChildRun check = ok ? run_child(effective, true) : ChildRun{};
  ok = ok && measure_runs({{programs.console_argv(), {}}, {effective, {}}}, 2 * options.process_runs + 1,
                          runs, error);
  RunMedians niced;
  ok =
      ok && (shape.niced_sessions == 0 || measure_niced_runs(sessions, shape.niced_sessions,
                                                             {{programs.console_argv(), {}}, {effective, {}}},
                                                             2 * options.process_runs + 1, niced, error));
  std::vector<double> scan_ms, pass_ms;
  for (int i = -1; ok && i < options.in_process_runs; ++i) {
    ScanOptions keeping_ids;  // as --effective scans
    keeping_ids.keep_task_ids = true;
    const double t0 = now_seconds();
    const ScanResult scan = scan_processes_with("/proc", keeping_ids);
    const double t1 = now_seconds();
    const EffectiveScan pass = scan_effective(EffectiveSource{}, scan);
    const double t2 = now_seconds();
    if (i < 0 || pass.of_unusual.size() != scan.unusual.size()) continue;
    scan_ms.push_back((t1 - t0) * 1e3);
    pass_ms.push_back((t2 - t1) * 1e3);
  }
  stop_session_processes(sessions);
  if (!ok) return false;
  const std::size_t at = check.output.find(" more listed for ");
  const std::size_t line = at == std::string::npos ? 0 : check.output.rfind('\n', at) + 1;
  const std::string listed = at == std::string::npos ? "no \"more listed\" line"
                                                     : check.output.substr(line, at - line) + " more listed";
  const double r = ratio(runs.seconds[1], runs.seconds[0]);
  std::printf("  %s: %d processes, %s; whole processes, medians of %d in turns:\n", shape.what, processes,
              listed.c_str(), 2 * options.process_runs + 1);
  std::printf("    --logic run               %9.3f ms  %8ld KiB\n", runs.seconds[0] * 1e3, runs.rss_kib[0]);
  std::printf("    --logic run --effective   %9.3f ms  %8ld KiB\n", runs.seconds[1] * 1e3, runs.rss_kib[1]);
  std::printf("    in process, medians of %zu: scan %.3f ms, the effective pass %.3f ms\n", scan_ms.size(),
              median(scan_ms), median(pass_ms));
  if (shape.niced_sessions > 0) print_niced_runs(shape.niced_sessions, runs, niced);
  char text[256];
  std::snprintf(text, sizeof text, "console --effective <= %.2f x the console run: %.3f", effective_goal, r);
  met = print_goal(r <= effective_goal, check.ok && check.status == 0, text);
  return true;
}

// --effective: at 8000 extra processes in 100 sessions (10 of them with an autogroup nice of
// 5) and 50 cpu cgroups, in three shapes; false with error when a run fails; the value is
// whether every goal was met.
bool run_effective_part(const Programs& programs, const BenchOptions& options, std::string& error) {
  const int extra = extra_sizes[std::size(extra_sizes) - 1];
  std::printf("\n--effective at %d extra in %d sessions (10 with an autogroup nice), %d cpu cgroups:\n",
              extra, effective_sessions, effective_cgroups);
  const EffectiveShape shapes[] = {
      {"every process in a cgroup, the cgroups at their defaults (nothing to list)", 0, extra},
      {"4 processes in each cgroup, each limiting them, the rest in the root", effective_cgroups,
       4 * effective_cgroups, 10},
      {"every process in a cgroup, each limiting them (every one listed)", effective_cgroups, extra,
       effective_sessions},
  };
  bool all = true;
  for (const EffectiveShape& shape : shapes) {
    bool met = false;
    if (!measure_effective_shape(programs, options, shape, met, error)) return false;
    all &= met;
  }
  return all;
}

// --- start-up ---
constexpr double startup_true_goal = 1.5;     // console run / /bin/true, nearly empty table
constexpr double startup_pidstat_goal = 1.0;  // console run / pidstat -R -p ALL
constexpr double first_frame_goal_ms =
    2.0;  // the window's first frame at most this much later than the baseline's

// Whole runs of the console report where the table is nearly empty (start-up is
// then most of a run) against /bin/true, pidstat and ps, and the window's first
// frame, of this build and the baseline's, in turns. False when a goal is missed.
bool run_startup_part(const Programs& programs, const BenchOptions& options, std::string& error) {
  const std::string& pidstat = programs.pidstat;
  std::vector<RunSpec> specs = {{{"/bin/true"}, {}}, {programs.console_argv(), {}}, {programs.ps_argv(), {}}};
  std::vector<std::string> names = {"/bin/true", "console", "ps"};
  if (!pidstat.empty()) {
    specs.push_back({{pidstat, "-R", "-p", "ALL"}, {}});
    names.push_back("pidstat -R -p ALL");
  }
  if (!programs.baseline.empty()) {
    specs.push_back({{programs.baseline, "--logic", "run"}, {}});
    names.push_back("base");
  }
  const int processes = count_processes();
  const int runs = 20 * options.process_runs;
  RunMedians medians;
  if (!measure_runs(specs, runs, medians, error)) return false;
  std::printf("start-up: %d processes in the table, median of %d whole runs in turns (fork, exec, wait4)\n",
              processes, runs);
  std::printf("  %-20s %10s %10s %12s\n", "program", "ms", "peak KiB", "console / it");
  for (std::size_t k = 0; k < specs.size(); ++k)
    std::printf("  %-20s %10.3f %10ld %12.3f\n", names[k].c_str(), medians.seconds[k] * 1e3,
                medians.rss_kib[k], ratio(medians.seconds[1], medians.seconds[k]));
  bool all = true;
  all &= print_goal(ratio(medians.seconds[1], medians.seconds[0]) <= startup_true_goal, true,
                    "console run at most 1.5 x /bin/true");
  const std::size_t base_at = specs.size() - 1;
  all &= print_goal(!pidstat.empty() && ratio(medians.seconds[1], medians.seconds[3]) <= startup_pidstat_goal,
                    !pidstat.empty(), "console run at most 1.0 x pidstat -R -p ALL");
  all &= print_goal(medians.rss_kib[1] <= medians.rss_kib[base_at], !programs.baseline.empty(),
                    "console peak RSS at most the baseline's");

  std::vector<std::string> windows = {programs.prioscope};
  if (!programs.baseline.empty()) windows.push_back(programs.baseline);
  const FirstFrameFigures frames = measure_first_frames(windows, options.process_runs * 2 + 1);
  if (!frames.ok) {
    std::printf("  first frame not measured: %s\n", frames.error.c_str());
    return print_goal(false, false, "first frame at most 2 ms later than the baseline's") && all;
  }
  const double own = median(frames.seconds[0]);
  std::printf("  first frame (fork to the status line drawn), median of %zu in turns: %.2f ms",
              frames.seconds[0].size(), own * 1e3);
  double base = 0;
  if (windows.size() > 1) {
    base = median(frames.seconds[1]);
    std::printf(", base %.2f ms, difference %+.2f ms", base * 1e3, (own - base) * 1e3);
  }
  std::printf("\n");
  all &= print_goal((own - base) * 1e3 <= first_frame_goal_ms, windows.size() > 1,
                    "first frame at most 2 ms later than the baseline's");
  return all;
}

constexpr double expect_goal = 1.10;  // --expect / the plain run, at 8000 extra with 200 rules
constexpr int expect_rules = 200;
constexpr int expect_listed = 80;  // idle processes reniced, for the rules to claim

// The rules of the --expect part in file: a baseline of this machine with every count
// made 0+ (the machine changes between runs), rules that claim nothing up to
// expect_rules - 3, and three that take any task of each kind, so that no run drifts.
bool write_expect_rules(const Programs& programs, const std::string& file, std::string& error) {
  const ChildRun baseline = run_child({programs.prioscope, "--logic", "run", "--baseline", file}, false);
  std::ifstream in(file);
  if (!baseline.ok || baseline.status > 1 || !in) {
    error = "prioscope --baseline: " +
            (baseline.ok ? "exit status " + std::to_string(baseline.status) : baseline.error);
    return false;
  }
  std::vector<std::string> rules;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line[0] != '#') rules.push_back(line.substr(0, line.rfind(" count=")) + " count=0+");
  for (int i = 0; static_cast<int>(rules.size()) < expect_rules - 3; ++i) {
    char rule[160];
    if (i % 2 == 0)
      std::snprintf(rule, sizeof rule,
                    "process name=bench-filler-%d exe=/opt/bench/%d user=root nice=%d count=0+", i, i,
                    i % 40 - 20);
    else
      std::snprintf(rule, sizeof rule, "kernel name=kfiller/%d:*H policy=FIFO rt=%d count=0+", i, i % 99 + 1);
    rules.push_back(rule);
  }
  for (const char* kind : {"kernel", "process", "thread"})
    rules.push_back(std::string(kind) + " policy=* rt=* nice=* count=0+");
  std::ofstream out(file, std::ios::trunc);
  for (const std::string& rule : rules) out << rule << "\n";
  out.close();
  if (out) return true;
  error = "cannot write " + file;
  return false;
}

// --expect: at 8000 extra (80 of them reniced), whole runs of the plain report and of
// --expect with 200 rules in turns; then, as a figure, the same with one more rule that
// nothing meets (drift: every task is read again for the tasks at the defaults).
bool run_expect_part(const Programs& programs, const BenchOptions& options, std::string& error) {
  char scratch[] = "/tmp/prioscope-bench-XXXXXX";
  if (!mkdtemp(scratch)) {
    error = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  const std::string rules = std::string(scratch) + "/expected.rules", short_rules = rules + ".short";
  IdleProcesses idle;
  const int extra = extra_sizes[std::size(extra_sizes) - 1];
  bool ok = grow_idle_processes(idle, extra, error);
  const int processes = count_processes();
  ok = ok && renice_idle_processes(idle, 5, expect_listed) == expect_listed;
  ok = ok && write_expect_rules(programs, rules, error);
  std::vector<std::string> expect = programs.console_argv(), drift = programs.console_argv();
  expect.insert(expect.end(), {"--expect", rules});
  drift.insert(drift.end(), {"--expect", short_rules});
  if (ok) {
    std::ifstream in(rules);
    std::ofstream(short_rules) << in.rdbuf() << "process name=bench-never-there count=1\n";
  }
  const ChildRun checked = ok ? run_child(expect, true) : ChildRun{};
  RunMedians runs;
  ok = ok && measure_runs({{programs.console_argv(), {}}, {expect, {}}}, options.process_runs, runs, error);
  std::vector<double> drift_seconds;
  for (int i = 0; ok && i < options.process_runs; ++i)
    drift_seconds.push_back(run_child(drift, false).seconds);
  stop_idle_processes(idle);
  unlink(rules.c_str());
  unlink(short_rules.c_str());
  rmdir(scratch);
  if (!ok) {
    if (error.empty()) error = "the idle processes could not be reniced";
    return false;
  }
  std::printf(
      "\n--expect at %d extra (%d reniced): %d processes, %d rules in the file; whole processes, median of "
      "%d:\n",
      extra, expect_listed, processes, expect_rules, options.process_runs);
  std::printf("  plain %.3f ms, --expect %.3f ms, %.3f x; %s", runs.seconds[0] * 1e3, runs.seconds[1] * 1e3,
              ratio(runs.seconds[1], runs.seconds[0]), checked.output.c_str());
  std::printf("  with one rule that nothing meets (every task read again): %.3f ms\n",
              median(drift_seconds) * 1e3);
  std::printf("  Goals\n");
  char text[160];
  const double r = ratio(runs.seconds[1], runs.seconds[0]);
  std::snprintf(text, sizeof text, "--expect <= %.2f x the plain run, %d rules: %.3f", expect_goal,
                expect_rules, r);
  const bool drifted = checked.output.find(" 0 unexpected, 0 missing, 0 changed") == std::string::npos;
  return print_goal(r <= expect_goal, !drifted, text) || !options.strict;
}

bool parse_options(int argc, char** argv, BenchOptions& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--strict") {
      options.strict = true;
    } else if (arg == "--click") {
      options.click_only = true;
    } else if (arg == "--threads") {
      options.threads_only = true;
    } else if (arg == "--calls") {
      options.calls_only = true;
    } else if (arg == "--task-room" && i + 1 < argc) {
      options.task_room = std::max(0L, std::atol(argv[++i]));
    } else if (arg == "--baseline" && i + 1 < argc) {
      options.baseline = argv[++i];
    } else if (arg == "--no-kernel") {
      options.no_kernel_only = true;
    } else if (arg == "--rt-check") {
      options.rt_check_only = true;
    } else if (arg == "--formats") {
      options.formats_only = true;
    } else if (arg == "--details") {
      options.details_only = true;
    } else if (arg == "--expect") {
      options.expect_only = true;
    } else if (arg == "--sizes" && i + 1 < argc) {
      for (const char* at = argv[++i]; *at;) {
        char* end = nullptr;
        options.calls_sizes.push_back(std::max(0, static_cast<int>(std::strtol(at, &end, 10))));
        at = *end == ',' ? end + 1 : end + std::strlen(end);
      }
    } else if (arg == "--startup") {
      options.startup_only = true;
    } else if (arg == "--effective") {
      options.effective_only = true;
    } else if (arg == "--runs" && i + 1 < argc) {
      options.process_runs = std::max(1, std::atoi(argv[++i]));
      options.in_process_runs = 2 * options.process_runs + 1;
    } else {
      std::fprintf(
          stderr,
          "usage: bench_console [--runs N] [--strict] [--baseline PATH] [--task-room N]\n"
          "                     [--click | --threads | --calls | --no-kernel | --rt-check | "
          "--formats | --details | --startup |\n"
          "                      --effective | --expect]\n"
          "  --runs N   whole-process runs per figure (default 15; in-process 2N+1)\n"
          "  --strict   exit 3 when a goal is missed\n"
          "  --click    only the \"Scan processes\" click at 8000 extra\n"
          "  --threads  only --threads, at each machine shape\n"
          "  --calls    only the scan by system calls against the stat path\n"
          "  --no-kernel  only --no-kernel against the plain run at 8000 extra\n"
          "  --rt-check   only --rt-check against the plain run at 8000 extra\n"
          "  --formats  only --json and --metrics against the text run at 8000 extra\n"
          "  --details  only --details against the plain run at 8000 extra, 80 and all listed\n"
          "  --startup  only the start-up: console run, /bin/true, pidstat, ps, the window's first frame\n"
          "  --effective  only --effective against the plain run at 8000 extra in sessions and cpu\n"
          "             cgroups (as root: it makes the cgroups)\n"
          "  --expect   only --expect with 200 rules against the plain run at 8000 extra\n"
          "  --baseline PATH  another build's prioscope, run in turns with --threads\n"
          "  --sizes A,B,...  the --calls part's extra processes (default 0,2000,8000,30000)\n"
          "  --task-room N    threads the --threads shapes may add (inside a PID namespace,\n"
          "                   whose /proc hides the machine's tasks and pid_max)\n");
      return false;
    }
  }
  return true;
}

// Prints error as this benchmark's; the status of a run that could not measure.
int failed(const std::string& error) {
  std::fprintf(stderr, "bench_console: %s\n", error.c_str());
  return 1;
}

// The status once a part's figures are printed: 0 when its goals were met or they only
// inform (not strict), else 3.
int goal_status(bool met, bool strict) {
  std::fflush(stdout);
  return met || !strict ? 0 : 3;
}

// A part that reports its goals and leaves error empty, else says what stopped it.
int part_status(bool met, bool strict, const std::string& error) {
  return error.empty() ? goal_status(met, strict) : failed(error);
}

int run_benchmark(const BenchOptions& options) {
  Programs programs;
  programs.ps = find_program("ps");
  programs.strace = find_program("strace");
  programs.pidstat = find_program("pidstat");
  programs.self = self_path();
  if (!options.baseline.empty()) {
    programs.baseline = find_program(options.baseline);
    if (programs.baseline.empty()) {
      std::fprintf(stderr, "bench_console: %s is not an executable\n", options.baseline.c_str());
      return 1;
    }
  }
  if (programs.ps.empty()) {
    std::fprintf(stderr, "bench_console: ps not found in PATH\n");
    return 1;
  }
  if (find_program(programs.prioscope).empty()) {
    std::fprintf(stderr, "bench_console: %s is not an executable\n", programs.prioscope.c_str());
    return 1;
  }

  std::string notes, error;
  if (!prepare_process_limits(extra_sizes[std::size(extra_sizes) - 1], notes, error)) return failed(error);
  std::printf("prioscope console benchmark: %ld CPUs online, %d threads for scan_processes(); %s\n",
              sysconf(_SC_NPROCESSORS_ONLN), reader_threads_for_this_process(), notes.c_str());
  std::fflush(stdout);

  install_cleanup_handlers();
  IdleProcesses idle;
  std::vector<SizeFigures> sizes;
  std::vector<std::string> problems;
  ChildRun spawn_floor;
  ClickFigures clicks;
  if (options.calls_only) {
    std::vector<CallsFigures> calls;
    if (!run_calls_part(programs, options, calls, error)) return failed(error);
    return goal_status(print_calls_figures(calls, programs, options), options.strict);
  }
  if (options.threads_only) {
    std::vector<ThreadFigures> threads;
    if (!run_thread_part(programs, options, threads, error)) return failed(error);
    return goal_status(print_thread_figures(threads, programs, options), options.strict);
  }
  if (options.no_kernel_only || options.rt_check_only) {
    SizeFigures figures;
    figures.extra = extra_sizes[std::size(extra_sizes) - 1];
    bool measured = grow_idle_processes(idle, figures.extra, error);
    if (measured) {
      figures.processes = count_processes();
      check_console_run(programs, figures);
      measured = options.no_kernel_only
                     ? measure_pair(programs, options, "--no-kernel", figures.no_kernel, error)
                     : measure_pair(programs, options, "--rt-check", figures.rt_check, error);
    }
    stop_idle_processes(idle);
    if (!measured) return failed(error);
    std::printf("  extra %d: %d processes, console check: %s\n", figures.extra, figures.processes,
                figures.console_check.c_str());
    return goal_status(print_pair_goals(figures), options.strict);
  }
  if (options.startup_only) {
    const bool met = run_startup_part(programs, options, error);
    return part_status(met, options.strict, error);
  }
  if (options.effective_only) {
    const bool met = run_effective_part(programs, options, error);
    return part_status(met, options.strict, error);
  }
  if (options.formats_only) {
    const bool met = run_format_part(programs, options, error);
    return part_status(met, true, error);  // its goals hold without --strict
  }
  if (options.expect_only) {
    const bool met = run_expect_part(programs, options, error);
    return part_status(met, true, error);  // its goals hold without --strict
  }
  if (options.details_only) {
    const bool met = run_details_part(programs, options, error);
    return part_status(met, true, error);  // its goals hold without --strict
  }
  if (options.click_only) {
    const int extra = extra_sizes[std::size(extra_sizes) - 1];
    if (!grow_idle_processes(idle, extra, error)) {
      stop_idle_processes(idle);
      return failed(error);
    }
    clicks = measure_scan_clicks(programs.prioscope, options.process_runs);
    stop_idle_processes(idle);
    if (!clicks.ok) {
      std::printf("click not measured: %s\n", clicks.error.c_str());
      return 1;
    }
    double p = median(clicks.parallel_seconds), q = median(clicks.sequential_seconds);
    std::printf(
        "\"Scan processes\" click at %d extra, median of %zu in turns: parallel %.2f ms, one thread "
        "%.2f ms, parallel/one thread %.3f\n",
        extra, clicks.parallel_seconds.size(), p * 1e3, q * 1e3, ratio(p, q));
    return 0;
  }
  for (int extra : extra_sizes) {
    double start = now_seconds();
    if (!grow_idle_processes(idle, extra, error)) {
      stop_idle_processes(idle);
      return failed(error);
    }
    SizeFigures figures;
    figures.extra = extra;
    figures.processes = count_processes();
    bool full = std::find(std::begin(full_sizes), std::end(full_sizes), extra) != std::end(full_sizes);
    if (full) {
      if (extra == 0) spawn_floor = run_child({"/bin/true"}, false);
      check_console_run(programs, figures);
      if (!measure_whole_processes(programs, options, figures, error)) {
        stop_idle_processes(idle);
        return failed(error);
      }
    }
    measure_in_process(options, figures);
    if (full) count_calls(programs, figures, problems);
    if (extra == extra_sizes[std::size(extra_sizes) - 1]) {
      if (!measure_pairs(programs, options, figures, error)) {
        stop_idle_processes(idle);
        return failed(error);
      }
      clicks = measure_scan_clicks(programs.prioscope, options.process_runs);
    }
    std::printf("  extra %5d: %d processes%s%s (%.1f s)\n", extra, figures.processes,
                full ? ", console check: " : "", full ? figures.console_check.c_str() : "",
                now_seconds() - start);
    std::fflush(stdout);
    sizes.push_back(figures);
  }
  stop_idle_processes(idle);
  std::vector<ThreadFigures> threads;
  if (!run_thread_part(programs, options, threads, error)) return failed(error);

  print_tables(sizes, programs, options, spawn_floor, clicks);
  for (const std::string& problem : problems) std::printf("  note: %s\n", problem.c_str());
  bool all = print_goals(sizes, clicks);
  all &= print_thread_figures(threads, programs, options);
  return goal_status(all, options.strict);
}

}  // namespace

int main(int argc, char** argv) {
  // Single passes run under strace to count system calls.
  if (argc == 2 && std::strcmp(argv[1], "--scan-once") == 0) return scan_processes().scanned > 0 ? 0 : 1;
  // These two switches are tested before parse_options, which would answer them with the usage
  // text. They print nothing, so strace counts the pass and the start of the program, without
  // calls for output.
  if (argc == 2 && std::strcmp(argv[1], "--floor-once") == 0) return floor_loop() > 0 ? 0 : 1;
  BenchOptions options;
  // Bad usage has its own status, 2, so a script can tell it from a failed run (1) and from missed
  // goals (3).
  if (!parse_options(argc, argv, options)) return 2;
  return run_benchmark(options);
}
