// Reading scheduling values and process counts from /proc.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TaskDetails;     // monitor/details.h
struct EffectiveShare;  // monitor/effective.h

// One unusual process, or thread of a process; name holds the raw bytes of the command name.
struct ProcInfo {
  std::int32_t pid = 0;  // the thread id for a thread
  std::string name;      // at most 255 bytes
  std::int32_t nice = 0;
  std::int32_t priority = 0;
  std::int32_t rt_priority = 0;
  std::int32_t policy = 0;
  std::int32_t thread_of = 0;    // a thread: its process's id; 0 for a process
  bool kernel = false;           // a kernel thread: PF_KTHREAD set in the flags (field 9)
  char state = 0;                // field 3 (R, S, D, Z, ...); 0 when the line ends before it
  std::int32_t num_threads = 0;  // field 20
  std::uint64_t start_time = 0;  // field 22, clock ticks after boot: with pid, the task's identity
  std::shared_ptr<const TaskDetails> details = nullptr;  // --details: what else is set for it; null without
  std::shared_ptr<const EffectiveShare> effective =
      nullptr;             // --effective: why its share differs; null without
  bool for_share = false;  // --effective: listed for what changes its share alone, its values usual
};

// The slices of a scan's non-kernel fair tasks (OTHER, BATCH, IDLE): slice in
// nanoseconds -> tasks; a few distinct values.
struct SliceCensus {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> counts;
};

// A task a scan counted: a process (thread_of 0) or another thread of one, and what the
// scan's sched_getattr (and, keeping ids, ioprio_get) told of it, where they answered: a
// pass over every task need not ask again.
struct TaskId {
  std::int32_t pid = 0;  // the thread id for a thread
  std::int32_t thread_of = 0;
  bool asked = false;          // sched_getattr answered: the fields below hold its answer
  bool clamps_told = false;    // the kernel filled the clamp fields
  std::int32_t policy = 0;     // without the reset-on-fork flag
  std::uint64_t slice_ns = 0;  // sched_runtime: a fair task's slice (0: not told)
  std::uint16_t util_min = 0;  // the clamps run from 0 to 1024
  std::uint16_t util_max = 1024;
  std::int32_t ioprio = -1;  // ioprio_get's answer, asked beside sched_getattr; -1: not asked or refused
  bool operator==(const TaskId&) const = default;
};

// How the processes of a scan stand (threads read for task_threads not included).
struct ProcessStates {
  std::uint32_t running = 0;        // state R (field 3)
  std::uint32_t sleeping = 0;       // S, D or I
  std::uint32_t zombie = 0;         // Z
  std::uint64_t threads_total = 0;  // the sum of their thread counts (field 20)
};

// Result of one scan; error_number != 0 means /proc could not be opened.
struct ScanResult {
  int error_number = 0;
  std::uint32_t scanned = 0;          // processes whose stat file was read and parsed, or whose
                                      // scheduling values the calls answered
  std::uint32_t threads_scanned = 0;  // the same for threads (main threads not included)
  std::uint32_t kernel_scanned = 0;   // of scanned: the kernel threads (need_every_stat_line only)
  ProcessStates states;               // of the scanned processes (need_every_stat_line only)
  std::vector<ProcInfo> unusual;      // every unusual entry, in directory order; a process's
                                      // threads follow its place
  std::uint32_t unreadable = 0;       // stat files and task directories that could not be read for
                                      // another reason than having vanished (ENOENT, ESRCH) or
                                      // being refused to this caller (EACCES, EPERM)
  int unreadable_error = 0;           // the error number of the first of them in directory order
  SliceCensus slices;                 // slice_census only
  std::vector<TaskId> task_ids;       // keep_task_ids: every task counted in scanned and
                                      // threads_scanned, by process id, each one's threads after it
};

// How a scan spreads its reads over reader threads (the scan's own, apart
// from the threads of the processes it reads); a field left unset takes the
// program's own choice, which is what scan_processes uses.
struct ScanOptions {
  std::optional<int> reader_threads;       // reader threads, the caller included (>= 1);
                                           // unset: reader_threads_for_this_process()
  std::optional<int> entries_per_reader;   // one more reader per this many items handed out to the
                                           // readers (processes walked, other threads found), so less
                                           // is read by the caller alone; 0 = all at once; unset: 32
  std::optional<int> startable_threads;    // tests: reader starts beyond this many fail as a refused
                                           // std::thread; unset: no limit
  bool task_threads = false;               // also every other thread of each process read, from
                                           // PID/task/TID/stat (the scan's own readers left out)
  bool need_every_stat_line = false;       // every entry read from its stat file, as for counts that
                                           // only the stat line holds (states, threads); otherwise,
                                           // in the caller's own /proc, the scheduling calls decide
                                           // and only unusual entries' stat files are read
  bool slice_census = false;               // in the caller's own /proc, every task's slice asked
                                           // (sched_getattr, one call per task) and counted in slices
  const std::atomic<int>* stop = nullptr;  // once non-zero the walk ends early: the result is partial
  bool keep_task_ids = false;              // ScanResult::task_ids filled, for a pass over every task
};

// --- parsing ---
// Parses the whole content of a per-process stat file; nullopt when malformed.
std::optional<ProcInfo> parse_stat(std::int32_t pid, std::string_view content);
bool is_unusual(const ProcInfo& info);  // nice != 0, policy != 0 or rt_priority > 0

// --- reading ---
// Every process's stat file in directory order (processes only); several reader threads
// read once the directory holds enough entries. error_number set when /proc cannot be opened.
// What the readers could not open for want of descriptors or memory is read again by
// the caller after them, so the result is the one-thread walk's at any descriptor limit.
// In the caller's own /proc (the proc file system of its PID namespace) mounted without
// hidepid, one sched_getattr (or, where it is refused, getpriority, sched_getscheduler and
// sched_getparam) decides each entry and only an unusual one's stat file is read, for the
// values listed (need_every_stat_line: every stat file); what they call gone is gone only
// once its stat file is. With task_threads, where this /proc's task directories count their
// threads in their link count, one whose link count shows no other thread is not listed.
// In the caller's own /proc,
// with several readers and more processes than one read of the directory holds, the
// walk itself is split into parts of process ids walked from seek positions.
// Its pieces, each with its own map: stat_parser.h, proc_dir.h, task_read.h, reader_pool.h, batches.h.
// Defined in their sources too: read_task in task_read.cpp, sample_proc_metrics in
// proc_dir.cpp, reader_threads_for_this_process in reader_pool.cpp.
ScanResult scan_processes(const char* proc_root = "/proc");  // the program always passes /proc
// The same scan with the reader count and the cut-over set by the caller (tests,
// benchmarks), and with the threads of each process when asked; the result is the
// one-thread walk's whatever the reader count.
ScanResult scan_processes_with(const char* proc_root, const ScanOptions& options);
// Reader threads scan_processes uses here, the caller included: 1 on one CPU, else two
// per CPU this process may run on, at most 12 (a benchmark build also takes
// TESSERA_SCAN_THREADS=N from the environment).
int reader_threads_for_this_process();
std::vector<std::string> sample_proc_metrics(const char* proc_root = "/proc");  // {count, running}
// One task's stat file read on its own: "<pid>/stat", or "<thread_of>/task/<pid>/stat" for a
// thread; nullopt when it is gone, unreadable or malformed.
std::optional<ProcInfo> read_task(const char* proc_root, std::int32_t pid, std::int32_t thread_of = 0);
