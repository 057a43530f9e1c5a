// The scan with the threads of each process (PID/task/TID/stat) on fixture
// trees, through the report: thread lines at their process's place in
// task-directory order, the main thread not read again, what is skipped, and
// the counts, with one reading thread and several.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "descriptor_limit.h"
#include "files.h"
#include "monitor/proc_dir.h"
#include "monitor/report.h"
#include "monitor/scan.h"
#include "proc_stat.h"
#include "temp_dir.h"

namespace {

bool unusual(Sched s) { return s.nice != 0 || s.policy != 0 || s.rt_priority > 0; }

// What a task entry holds.
enum class Task { readable, vanished, malformed, empty, unreadable };

struct ThreadSpec {
  int tid;
  std::string name;
  Sched sched;
  Task kind = Task::readable;
};

struct ProcessSpec {
  int pid;
  std::string name;
  Sched sched;
  std::vector<ThreadSpec> threads;  // the main thread's entry is added with values of its own
  bool stat = true;                 // false: the process vanished, its task directory is left
  bool task_dir = true;
};

void build(const TempDir& root, const std::vector<ProcessSpec>& processes) {
  for (const ProcessSpec& p : processes) {
    const std::string dir = std::to_string(p.pid);
    if (p.stat) root.write(dir + "/stat", stat_line(p.pid, p.name, p.sched));
    if (!p.task_dir) continue;
    // The main thread's own task entry differs from the process's stat: if
    // the scan read it again, it would be listed as a thread.
    root.write(dir + "/task/" + dir + "/stat", stat_line(p.pid, "main-again", {30, 10, 0, 0}));
    for (const ThreadSpec& t : p.threads) {
      const std::string path = dir + "/task/" + std::to_string(t.tid);
      switch (t.kind) {
        case Task::readable:
          root.write(path + "/stat", stat_line(t.tid, t.name, t.sched));
          break;
        case Task::vanished:
          std::filesystem::create_directories(root.path / path);
          break;
        case Task::malformed:
          root.write(path + "/stat", std::to_string(t.tid) + " (" + t.name + " S 1 2 3\n");
          break;
        case Task::empty:
          root.write(path + "/stat", "");
          break;
        case Task::unreadable:  // a directory where the stat file should be
          std::filesystem::create_directories(root.path / path / "stat");
          break;
      }
    }
  }
}

const char* policy_text(int policy) {
  const char* names[] = {"OTHER", "FIFO", "RR", "BATCH", "?", "IDLE", "DEADLINE", "EXT"};
  return policy >= 0 && policy <= 7 ? names[policy] : "?";
}

std::string line(int id, const std::string& name, Sched s, int thread_of) {
  char text[256];
  const char* marker = s.nice < 0    ? "  <-- negative nice (boosted)"
                       : s.nice > 10 ? "  <-- heavily deprioritized"
                                     : "";
  std::string of = thread_of ? "  thread of " + std::to_string(thread_of) : "";
  std::snprintf(text, sizeof text, "%6d %-20.20s nice %+d  priority %d  rt_priority %d  policy %s%s%s\n", id,
                name.c_str(), s.nice, s.priority, s.rt_priority, policy_text(s.policy), of.c_str(), marker);
  return text;
}

bool real_time(Sched s) { return s.rt_priority > 0 || s.policy == 1 || s.policy == 2 || s.policy == 6; }

// The report the fixture must give, built from its description in the
// fixture's own directory order.
std::string expected_report(const TempDir& root, const std::vector<ProcessSpec>& processes, bool threads) {
  std::string lines;
  int scanned = 0, listed = 0, rt = 0, threads_scanned = 0, threads_listed = 0, threads_rt = 0;
  for (const std::string& entry : directory_order(root.path)) {
    for (const ProcessSpec& p : processes) {
      if (std::to_string(p.pid) != entry || !p.stat) continue;
      ++scanned;
      if (unusual(p.sched)) {
        lines += line(p.pid, p.name, p.sched, 0);
        ++listed;
        rt += real_time(p.sched);
      }
      if (!threads || !p.task_dir) continue;
      for (const std::string& task : directory_order(root.path / entry / "task")) {
        for (const ThreadSpec& t : p.threads) {
          if (std::to_string(t.tid) != task || t.kind != Task::readable) continue;
          ++threads_scanned;
          if (!unusual(t.sched)) continue;
          lines += line(t.tid, t.name, t.sched, p.pid);
          ++threads_listed;
          threads_rt += real_time(t.sched);
        }
      }
    }
  }
  char text[256];
  std::snprintf(text, sizeof text, "%d processes scanned, %d with unusual nice/priority (%d real-time)\n",
                scanned, listed, rt);
  lines += text;
  if (threads) {
    std::snprintf(text, sizeof text,
                  "%d other threads scanned, %d with unusual nice/priority (%d real-time)\n", threads_scanned,
                  threads_listed, threads_rt);
    lines += text;
  }
  if (listed == 0 && threads_listed == 0)
    lines += "all processes run at the default nice 0 / normal policy\n";
  return lines;
}

// A process with count other threads from first_tid on; every step-th one
// has a value of its own (nice, BATCH, IDLE or FIFO in turn).
ProcessSpec many_threads(int pid, Sched sched, int first_tid, int count, int step) {
  ProcessSpec p{pid, "pool", sched, {}};
  for (int i = 0; i < count; ++i) {
    Sched s;
    if (i % step == 0) {
      switch (i / step % 4) {
        case 0:
          s = {20 + 1 + i % 19, 1 + i % 19, 0, 0};
          break;
        case 1:
          s = {20, 0, 0, 3};
          break;
        case 2:
          s = {20, 0, 0, 5};
          break;
        default:
          s = {-2 - i % 50, 0, 1 + i % 50, 1};
          break;
      }
    }
    p.threads.push_back({first_tid + i, "worker-" + std::to_string(i), s});
  }
  return p;
}

struct Case {
  const char* what;
  std::vector<ProcessSpec> processes;
  std::string report;  // empty: only the comparison with expected_report
};

std::vector<Case> cases() {
  const Sched usual;
  const Sched reniced{25, 5, 0, 0};
  std::vector<Case> all = {
      {"a normal process with one reniced thread: the thread at the process's place",
       {{100, "server", usual, {{101, "acceptor", usual}, {102, "worker", reniced}, {103, "logger", usual}}}},
       "   102 worker               nice +5  priority 25  rt_priority 0  policy OTHER  thread of 100\n"
       "1 processes scanned, 0 with unusual nice/priority (0 real-time)\n"
       "3 other threads scanned, 1 with unusual nice/priority (0 real-time)\n"},
      {"an unusual process with unusual threads: the process line first",
       {{1297,
         "pipewire",
         {15, -5, 0, 0},
         {{1302, "data-loop.0", {-21, 0, 20, 1}}, {1310, "indexer", {35, 15, 0, 3}}}}},
       ""},
      {"the main thread is not read again",
       {{300, "main", usual, {{301, "helper", usual}}}},
       "1 processes scanned, 0 with unusual nice/priority (0 real-time)\n"
       "1 other threads scanned, 0 with unusual nice/priority (0 real-time)\n"
       "all processes run at the default nice 0 / normal policy\n"},
      {"a vanished thread (no task stat) is not counted",
       {{400, "proc", usual, {{401, "gone", reniced, Task::vanished}, {402, "kept", {21, 1, 0, 0}}}}},
       "   402 kept                 nice +1  priority 21  rt_priority 0  policy OTHER  thread of 400\n"
       "1 processes scanned, 0 with unusual nice/priority (0 real-time)\n"
       "1 other threads scanned, 1 with unusual nice/priority (0 real-time)\n"},
      {"malformed and empty thread stats are not counted",
       {{500,
         "proc",
         usual,
         {{501, "broken", reniced, Task::malformed},
          {502, "", reniced, Task::empty},
          {503, "ok", {18, -2, 0, 0}}}}},
       "   503 ok                   nice -2  priority 18  rt_priority 0  policy OTHER  thread of 500  <-- "
       "negative "
       "nice (boosted)\n"
       "1 processes scanned, 0 with unusual nice/priority (0 real-time)\n"
       "1 other threads scanned, 1 with unusual nice/priority (0 real-time)\n"},
      {"a thread name with \") \" in it",
       {{600, "proc", usual, {{601, "x) 1 2 (y", {23, 3, 0, 0}}}}},
       "   601 x) 1 2 (y            nice +3  priority 23  rt_priority 0  policy OTHER  thread of 600\n"
       "1 processes scanned, 0 with unusual nice/priority (0 real-time)\n"
       "1 other threads scanned, 1 with unusual nice/priority (0 real-time)\n"},
      {"the threads of a process that vanished are not read",
       {{700, "gone", usual, {{701, "orphan", reniced}}, false}, {710, "here", usual, {{711, "t", reniced}}}},
       "   711 t                    nice +5  priority 25  rt_priority 0  policy OTHER  thread of 710\n"
       "1 processes scanned, 0 with unusual nice/priority (0 real-time)\n"
       "1 other threads scanned, 1 with unusual nice/priority (0 real-time)\n"},
      {"a process without a task directory has no other threads",
       {{800, "lone", reniced, {}, true, false}},
       "   800 lone                 nice +5  priority 25  rt_priority 0  policy OTHER\n"
       "1 processes scanned, 1 with unusual nice/priority (0 real-time)\n"
       "0 other threads scanned, 0 with unusual nice/priority (0 real-time)\n"},
      // Task directories of more than one batch: full batches, a published
      // short one and one read in place by the reader that listed it.
      {"processes of many threads",
       {many_threads(2000, {30, 10, 0, 0}, 2001, 70, 3), many_threads(3000, usual, 3001, 40, 5),
        many_threads(4000, {-2, 0, 1, 1}, 4001, 5, 1)},
       ""},
      // Fewer processes than one batch, so the readers start for their
      // threads alone.
      {"a few processes with large task directories",
       {many_threads(5000, usual, 5001, 800, 7), many_threads(6000, {25, 5, 0, 0}, 6001, 300, 11),
        many_threads(7000, usual, 7001, 33, 4), many_threads(8000, usual, 8001, 9, 2)},
       ""},
      // A reader that listed a large task directory hands the processes
      // after the next one on before listing it: rests of rests, merged in
      // order, small and vanished processes among them.
      {"large task directories among small processes",
       {many_threads(9000, usual, 9001, 40, 3),
        {9100, "small", reniced, {{9101, "t", reniced}}},
        many_threads(9200, {-2, 0, 1, 1}, 9201, 50, 4),
        {9300, "gone", usual, {{9301, "t", usual}}, false},
        many_threads(9400, usual, 9401, 20, 2),
        {9500, "lone", reniced, {}, true, false},
        many_threads(9600, reniced, 9601, 9, 1),
        {9700, "last", usual, {{9701, "t", reniced}}}},
       ""},
  };
  // The counts: every case's processes in one tree.
  Case combined{"all of them in one tree: the counts", {}, ""};
  for (const Case& c : all)
    combined.processes.insert(combined.processes.end(), c.processes.begin(), c.processes.end());
  all.push_back(combined);
  return all;
}

std::string scan_and_report(const TempDir& root, const ScanOptions& options) {
  ScanResult result = scan_processes_with(root.path.c_str(), options);
  EXPECT_EQ(result.error_number, 0);
  std::string out;
  format_report(out, result.unusual, result.scanned, false,
                options.task_threads ? std::optional<std::uint32_t>(result.threads_scanned) : std::nullopt);
  return out;
}

TEST(ThreadScan, ListsUnusualThreadsAtTheirProcesssPlaceWithOneAndSeveralReaders) {
  struct Readers {
    std::optional<int> threads;
    std::optional<int> entries_per_reader;
  };
  const std::optional<int> unset;
  const Readers readers[] = {{1, unset}, {2, 0}, {4, 0}, {8, 0}, {8, 1}, {unset, unset}};
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    TempDir root{"prioscope-tscan"};
    build(root, c.processes);
    const std::string expected = expected_report(root, c.processes, true);
    if (!c.report.empty()) {
      EXPECT_EQ(expected, c.report) << "the fixture's own description";
    }
    for (const Readers& r : readers) {
      SCOPED_TRACE("threads " + ::testing::PrintToString(r.threads) + ", entries per reader " +
                   ::testing::PrintToString(r.entries_per_reader));
      ScanOptions options;
      options.reader_threads = r.threads;
      options.entries_per_reader = r.entries_per_reader;
      options.task_threads = true;
      EXPECT_EQ(scan_and_report(root, options), expected);
      // Without threads the task directories are not looked at.
      options.task_threads = false;
      EXPECT_EQ(scan_and_report(root, options), expected_report(root, c.processes, false));
    }
  }
}

// A thread stat file and a task directory that cannot be read are counted,
// with the first reason in directory order, whatever the number of readers.
TEST(ThreadScan, CountsWhatCannotBeReadWithTheFirstReasonInDirectoryOrder) {
  TempDir root{"prioscope-tscan"};
  const Sched reniced{25, 5, 0, 0};
  build(root, {{900, "proc", {}, {{901, "locked", reniced, Task::unreadable}, {902, "kept", reniced}}},
               {910, "flat", {}, {}, true, false},
               {920, "gone", {}, {}, false, false},
               many_threads(930, {}, 931, 40, 3)});
  root.write("910/task", "not a directory\n");
  std::filesystem::create_directories(root.path / "920" / "stat");
  int first = 0;
  for (const std::string& entry : directory_order(root.path)) {
    if (first != 0) break;
    if (entry == "900" || entry == "920") first = EISDIR;
    if (entry == "910") first = ENOTDIR;
  }
  const std::optional<int> unset;
  const std::optional<int> readers[] = {1, 2, 8, unset};
  for (std::optional<int> threads : readers) {
    for (std::optional<int> per_reader : {unset, std::optional<int>(0)}) {
      SCOPED_TRACE("threads " + ::testing::PrintToString(threads) + ", entries per reader " +
                   ::testing::PrintToString(per_reader));
      ScanOptions options;
      options.reader_threads = threads;
      options.entries_per_reader = per_reader;
      options.task_threads = true;
      const ScanResult result = scan_processes_with(root.path.c_str(), options);
      EXPECT_EQ(result.scanned, 3u);
      EXPECT_EQ(result.threads_scanned, 41u);
      EXPECT_EQ(result.unreadable, 3u);
      EXPECT_EQ(result.unreadable_error, first) << std::strerror(result.unreadable_error);
      // Without the threads only the process's own stat file fails.
      options.task_threads = false;
      const ScanResult plain = scan_processes_with(root.path.c_str(), options);
      EXPECT_EQ(plain.unreadable, 1u);
      EXPECT_EQ(plain.unreadable_error, EISDIR);
    }
  }
}

// Readers out of descriptors leave their reads to the caller: wherever one
// thread reads every process and thread (the directory, a task directory and
// a stat file open), the parallel scan gives its result; with room for one
// stat file only, every thread is read or counted as unreadable.
TEST(ThreadScan, ReadsWhatTheOneThreadScanReadsWhenDescriptorsRunShort) {
  TempDir root{"prioscope-tscan"};
  // Only threads that can be read: one that has vanished, or is not a stat
  // line, is counted as unreadable when there was no descriptor to find out.
  std::vector<ProcessSpec> processes = cases().back().processes;
  for (ProcessSpec& p : processes)
    std::erase_if(p.threads, [](const ThreadSpec& t) { return t.kind != Task::readable; });
  for (int pid = 10000; pid < 10200; ++pid)
    processes.push_back(
        {pid, "filler", pid % 9 == 0 ? Sched{21, 1, 0, 0} : Sched{}, {{pid + 100000, "t", {}}}});
  build(root, processes);
  ScanOptions with_threads;
  with_threads.task_threads = true;
  const std::vector<ScanOptions> options = shortage_readers(with_threads);
  const std::string everything = describe_scan(scan_processes_with(root.path.c_str(), options[0]));
  // Processes, threads read and entries not read, from a description's first line.
  auto counts = [](const std::string& text) {
    unsigned scanned = 0, threads = 0, unreadable = 0;
    EXPECT_EQ(std::sscanf(text.c_str(), "error 0, scanned %u, threads %u, unreadable %u", &scanned, &threads,
                          &unreadable),
              3)
        << text.substr(0, 100);
    return std::vector<unsigned>{scanned, threads, unreadable};
  };
  for (int spare : {2, 3, 4, 8}) {
    SCOPED_TRACE("descriptors free: " + std::to_string(spare));
    std::string error;
    const std::vector<std::string> texts =
        scan_with_spare_descriptors(root.path.c_str(), spare, options, error);
    ASSERT_EQ(texts.size(), options.size()) << error;
    if (spare > 2) {
      EXPECT_EQ(texts[0], everything);
      for (std::size_t k = 1; k < texts.size(); ++k) EXPECT_EQ(texts[k], everything) << "options " << k;
      continue;
    }
    // No room for a task directory beside a stat file: one thread reads no
    // thread; readers that took over a listed batch may read some.
    const std::vector<unsigned> alone = counts(texts[0]);
    EXPECT_EQ(alone[1], 0u);
    EXPECT_NE(texts[0].find("(Too many open files)"), std::string::npos);
    for (std::size_t k = 1; k < texts.size(); ++k) {
      const std::vector<unsigned> got = counts(texts[k]);
      EXPECT_EQ(got[0], alone[0]) << "options " << k;
      EXPECT_EQ(got[1] + got[2], alone[1] + alone[2]) << "options " << k;
    }
  }
}

// Fewer processes than one batch, each with fewer threads than a thread batch:
// one reader reads them all, and with one descriptor beside the directory
// every task directory it holds leaves no room for a thread's stat file. The
// threads it could not read wait for the caller after the join, who reads
// them (one descriptor is enough for a stat file alone) at their process's
// place: every reader count gives what one thread gives with room to spare,
// while one thread alone reads no thread at all (and counts the vanished one
// as unreadable too: there was no descriptor to find out).
TEST(ThreadScan, ReadsAShortTailOfThreadsAfterTheReadersWhenDescriptorsRunShort) {
  TempDir root{"prioscope-tscan"};
  const Sched reniced{25, 5, 0, 0};
  build(root,
        {{100, "server", {}, {{101, "acceptor", reniced}, {102, "worker", {}}, {103, "rt", {-2, 0, 1, 1}}}},
         {200, "boosted", {18, -2, 0, 0}, {{201, "t", reniced}}},
         {300, "gone", {}, {{301, "t", reniced}}, false},
         {400, "plain", {}, {{401, "gone", reniced, Task::vanished}, {402, "kept", reniced}}},
         {500, "lone", reniced, {}, true, false}});
  ScanOptions with_threads;
  with_threads.task_threads = true;
  const std::vector<ScanOptions> options = shortage_readers(with_threads);
  const std::string everything = describe_scan(scan_processes_with(root.path.c_str(), options[0]));
  EXPECT_NE(everything.find("threads 5,"), std::string::npos) << everything;
  std::string error;
  const std::vector<std::string> texts = scan_with_spare_descriptors(root.path.c_str(), 2, options, error);
  ASSERT_EQ(texts.size(), options.size()) << error;
  EXPECT_NE(texts[0].find("threads 0, unreadable 6 (Too many open files)"), std::string::npos) << texts[0];
  for (std::size_t k = 1; k < texts.size(); ++k) EXPECT_EQ(texts[k], everything) << "options " << k;
}

TEST(ThreadScan, KeepsTheProcessLineBeforeItsThreads) {
  TempDir root{"prioscope-tscan"};
  const std::vector<ProcessSpec> processes = cases()[1].processes;
  build(root, processes);
  ScanOptions options;
  options.reader_threads = 8;
  options.entries_per_reader = 0;
  options.task_threads = true;
  ScanResult result = scan_processes_with(root.path.c_str(), options);
  ASSERT_EQ(result.unusual.size(), 3u);
  EXPECT_EQ(result.unusual[0].pid, 1297);
  EXPECT_EQ(result.unusual[0].thread_of, 0);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(result.unusual[i].thread_of, 1297);
    EXPECT_TRUE(result.unusual[i].pid == 1302 || result.unusual[i].pid == 1310);
  }
  EXPECT_EQ(result.scanned, 1u);
  EXPECT_EQ(result.threads_scanned, 2u);
}

// The states of the processes (every fixture line is "S" with 20 in field 20) add up the same
// with one and several readers, and the threads read for task_threads are not in them.
TEST(ThreadScan, CountsTheStatesOfProcessesAloneWithOneAndSeveralReaders) {
  TempDir root{"prioscope-tscan"};
  build(root, cases().back().processes);
  for (int threads : {1, 2, 8}) {
    SCOPED_TRACE(threads);
    ScanOptions options;
    options.task_threads = true;
    options.reader_threads = threads;
    options.entries_per_reader = 0;
    const ScanResult result = scan_processes_with(root.path.c_str(), options);
    EXPECT_GT(result.threads_scanned, 0u);
    EXPECT_EQ(result.states.sleeping, result.scanned);
    EXPECT_EQ(result.states.running + result.states.zombie, 0u);
    EXPECT_EQ(result.states.threads_total, 20u * result.scanned);
  }
}

// Moves every other thread's entry of pid's task directory elsewhere in the
// tree and leaves a symbolic link in its place: the directory then lists its
// threads but has the link count of a process without any (2 + its one
// subdirectory, the main thread's).
void link_threads_from_elsewhere(const TempDir& root, int pid) {
  namespace fs = std::filesystem;
  const fs::path task = root.path / std::to_string(pid) / "task";
  for (const fs::directory_entry& entry : fs::directory_iterator(task)) {
    if (entry.path().filename() == std::to_string(pid)) continue;
    const fs::path moved =
        root.path / "elsewhere" / (std::to_string(pid) + "-" + entry.path().filename().string());
    fs::create_directories(moved.parent_path());
    fs::rename(entry.path(), moved);
    fs::create_symlink(moved, entry.path());
  }
}

nlink_t link_count(const std::filesystem::path& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_nlink : 0;
}

// A tree that is not this process's /proc lists every task directory, whatever
// its link count says: threads whose entries add no link are still read,
// though the tree's own "self" shows the proc file system's layout.
TEST(ThreadScan, ATreeThatIsNotThisProcesssProcHasEveryTaskDirectoryListed) {
  TempDir root{"prioscope-tscan"};
  const Sched reniced{25, 5, 0, 0};
  const std::vector<ProcessSpec> processes = {
      {100, "server", {}, {{101, "acceptor", reniced}, {102, "worker", {}}, {103, "rt", {-2, 0, 1, 1}}}},
      {200, "boosted", {18, -2, 0, 0}, {{201, "t", reniced}}},
      many_threads(300, {}, 301, 40, 3),
      {400, "self", {}, {{401, "t", reniced}}},
  };
  build(root, processes);
  for (int pid : {100, 200, 300}) link_threads_from_elsewhere(root, pid);
  std::filesystem::create_symlink("400", root.path / "self");
  if (link_count(root.path / "400/task") != 4)
    GTEST_SKIP() << "this file system does not count subdirectories";
  ASSERT_EQ(link_count(root.path / "100/task"), 3u);
  const int fd = open(root.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(proc_scan::task_links_count_threads(fd)) << "the tree's self looks like the proc file system's";
  close(fd);
  const std::string expected = expected_report(root, processes, true);
  ASSERT_NE(expected.find("thread of 100"), std::string::npos) << expected;
  for (std::optional<int> readers : {std::optional<int>(1), std::optional<int>(2), std::optional<int>(8)}) {
    SCOPED_TRACE(::testing::PrintToString(readers));
    ScanOptions options;
    options.reader_threads = readers;
    options.entries_per_reader = 0;
    options.task_threads = true;
    EXPECT_EQ(scan_and_report(root, options), expected);
  }
}

// The check of the proc file system's layout, on "self/task" of fixture trees:
// a link count of 2 plus one per listed thread, as it is there, or another
// (a kernel that counts otherwise), or no "self".
TEST(TaskLinks, AreBelievedOnlyWhereSelfsTaskDirectoryCountsItsThreads) {
  namespace fs = std::filesystem;
  struct Row {
    const char* what;
    std::vector<std::string> thread_dirs;   // subdirectories of self/task
    std::vector<std::string> thread_links;  // entries there that add no link
    std::vector<std::string> other_dirs;    // subdirectories that are not threads
    bool self = true;
    bool believed;
  };
  const Row rows[] = {
      {"one thread", {"500"}, {}, {}, true, true},
      {"three threads", {"500", "501", "502"}, {}, {}, true, true},
      {"a thread that adds no link", {"500", "501"}, {"502"}, {}, true, false},
      {"a subdirectory that is no thread", {"500", "501"}, {}, {"extra"}, true, false},
      {"no self", {"500"}, {}, {}, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir root{"prioscope-tlinks"};
    for (const std::string& name : row.thread_dirs) fs::create_directories(root.path / "500/task" / name);
    for (const std::string& name : row.other_dirs) fs::create_directories(root.path / "500/task" / name);
    for (const std::string& name : row.thread_links)
      fs::create_directory_symlink("500", root.path / "500/task" / name);
    if (row.self) fs::create_symlink("500", root.path / "self");
    if (link_count(root.path / "500/task") != 2 + row.thread_dirs.size() + row.other_dirs.size())
      GTEST_SKIP() << "this file system does not count subdirectories";
    const int fd = open(root.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(proc_scan::task_links_count_threads(fd), row.believed);
    close(fd);
  }
}

}  // namespace

// Asked to, the scan keeps every task it counted, processes and threads, ordered as the
// caller's own /proc lists them, whatever the number of readers.
TEST(ThreadScan, KeepsTheIdOfEveryTaskItCountsWithOneAndSeveralReaders) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.what);
    TempDir root{"prioscope-tscan"};
    build(root, c.processes);
    std::vector<std::pair<std::pair<int, int>, TaskId>> expected;  // by process, then thread id
    for (const ProcessSpec& p : c.processes) {
      if (!p.stat) continue;
      expected.push_back({{p.pid, 0}, TaskId{p.pid, 0}});
      if (!p.task_dir) continue;
      for (const ThreadSpec& t : p.threads)
        if (t.kind == Task::readable) expected.push_back({{p.pid, t.tid}, TaskId{t.tid, p.pid}});
    }
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TaskId> ids;
    for (const auto& [key, id] : expected) ids.push_back(id);
    for (const std::optional<int> threads : {std::optional<int>(1), std::optional<int>(8)}) {
      ScanOptions options;
      options.reader_threads = threads;
      options.entries_per_reader = 0;
      options.task_threads = true;
      options.keep_task_ids = true;
      const ScanResult result = scan_processes_with(root.path.c_str(), options);
      EXPECT_EQ(result.task_ids.size(), result.scanned + result.threads_scanned);
      EXPECT_TRUE(result.task_ids == ids) << "readers " << *threads;
      options.keep_task_ids = false;
      EXPECT_TRUE(scan_processes_with(root.path.c_str(), options).task_ids.empty());
    }
  }
}
