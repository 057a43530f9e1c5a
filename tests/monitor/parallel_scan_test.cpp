// The scan spread over threads gives what the one-thread walk gives: the same
// count and the same unusual processes in the same (directory) order, on a
// large fixture tree and on the running kernel's /proc.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "descriptor_limit.h"
#include "files.h"
#include "monitor/scan.h"
#include "proc_stat.h"
#include "temp_dir.h"

extern char** environ;

namespace {

std::string describe(const ProcInfo& p) {
  std::ostringstream out;
  out << p.pid << " [" << p.name << "] nice " << p.nice << " prio " << p.priority << " rt " << p.rt_priority
      << " policy " << p.policy;
  return out.str();
}

// Both results field by field; on a difference, where the lists part.
void expect_same_result(const ScanResult& got, const ScanResult& want) {
  EXPECT_EQ(got.error_number, want.error_number);
  EXPECT_EQ(got.scanned, want.scanned);
  EXPECT_EQ(got.threads_scanned, want.threads_scanned);
  EXPECT_EQ(got.unreadable, want.unreadable);
  EXPECT_EQ(got.unreadable_error, want.unreadable_error);
  ASSERT_EQ(got.unusual.size(), want.unusual.size());
  for (std::size_t i = 0; i < want.unusual.size(); ++i) {
    const ProcInfo& a = got.unusual[i];
    const ProcInfo& b = want.unusual[i];
    ASSERT_TRUE(a.pid == b.pid && a.name == b.name && a.nice == b.nice && a.priority == b.priority &&
                a.rt_priority == b.rt_priority && a.policy == b.policy)
        << "at " << i << ": " << describe(a) << " vs " << describe(b);
  }
}

// The fixture: 3000 numbered entries of every kind the walk meets, unusual
// ones spread through it, plus what the walk must pass over.
struct ProcTree {
  TempDir root{"prioscope-pscan"};
  std::uint32_t readable = 0;           // entries that parse
  std::uint32_t unreadable = 0;         // entries whose stat cannot be read (and has not vanished)
  std::set<std::int32_t> unusual_pids;  // entries listed
};

void build_tree(ProcTree& tree) {
  for (int pid = 1; pid <= 3000; ++pid) {
    const std::string dir = std::to_string(pid);
    bool listed = false, counted = true;
    switch (pid % 13) {
      case 0:  // vanished: the directory is there, its stat file is not
        std::filesystem::create_directories(tree.root.path / dir);
        counted = false;
        break;
      case 1:  // malformed: no closing parenthesis
        tree.root.write(dir + "/stat", dir + " (broken S 1 2 3\n");
        counted = false;
        break;
      case 2:  // empty
        tree.root.write(dir + "/stat", "");
        counted = false;
        break;
      case 3:  // ") " and a line feed in the name
        tree.root.write(dir + "/stat", stat_line(pid, "x) 1 2\n(y", {25, 5, 0, 0}));
        listed = true;
        break;
      case 4:  // real-time
        tree.root.write(dir + "/stat", stat_line(pid, "rt " + dir, {-51, 0, 50, 1}));
        listed = true;
        break;
      case 5:  // an old kernel's short line
        tree.root.write(dir + "/stat", dir + " (old) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 20 -3\n");
        listed = true;
        break;
      case 6:  // stat is a directory: cannot be read
        std::filesystem::create_directories(tree.root.path / dir / "stat");
        counted = false;
        ++tree.unreadable;
        break;
      default:
        tree.root.write(dir + "/stat", stat_line(pid, "idle" + dir, {20, 0, 0, 0}));
        break;
    }
    if (counted) ++tree.readable;
    if (listed) tree.unusual_pids.insert(pid);
  }
  tree.root.write("self/stat", stat_line(0, "self", {0, -20, 0, 0}));
  tree.root.write("stat", "cpu 1 2 3\n");
  tree.root.write("cpuinfo", "processor : 0\n");
}

TEST(ParallelScan, GivesTheSequentialResultOnALargeFixtureTree) {
  ProcTree tree;
  build_tree(tree);
  ScanOptions one;
  one.reader_threads = 1;
  const ScanResult sequential = scan_processes_with(tree.root.path.c_str(), one);

  // The sequential walk itself: the counts and the list in directory order.
  EXPECT_EQ(sequential.scanned, tree.readable);
  EXPECT_EQ(sequential.unreadable, tree.unreadable);
  EXPECT_EQ(sequential.unreadable_error, EISDIR);
  std::vector<std::int32_t> unusual_in_order;
  for (const std::string& name : directory_order(tree.root.path)) {
    char* end = nullptr;
    long pid = std::strtol(name.c_str(), &end, 10);
    if (*end == '\0' && tree.unusual_pids.count(static_cast<std::int32_t>(pid)))
      unusual_in_order.push_back(static_cast<std::int32_t>(pid));
  }
  std::vector<std::int32_t> listed;
  for (const ProcInfo& p : sequential.unusual) listed.push_back(p.pid);
  EXPECT_EQ(listed, unusual_in_order);

  struct Case {
    int threads;
    std::optional<int> entries_per_reader;  // 0: every thread from the first entry; unset: the default
  };
  const std::optional<int> unset;
  const Case cases[] = {{1, unset}, {2, 0},   {2, unset}, {8, 0},   {8, 1},
                        {8, unset}, {8, 500}, {8, 2999},  {8, 5000}};
  for (const Case& c : cases) {
    SCOPED_TRACE("threads " + std::to_string(c.threads) + ", entries per reader " +
                 ::testing::PrintToString(c.entries_per_reader));
    ScanOptions options;
    options.reader_threads = c.threads;
    options.entries_per_reader = c.entries_per_reader;
    expect_same_result(scan_processes_with(tree.root.path.c_str(), options), sequential);
  }
  expect_same_result(scan_processes(tree.root.path.c_str()), sequential);
}

// A stop asked for before the walk ends it at once, with one reader or several; without one
// the same options read everything.
TEST(ParallelScan, EndsTheWalkWhenItsStopFlagIsSet) {
  ProcTree tree;
  build_tree(tree);
  std::atomic<int> stop{SIGTERM};
  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    ScanOptions options;
    options.reader_threads = threads;
    options.entries_per_reader = 0;
    options.stop = &stop;
    const ScanResult stopped = scan_processes_with(tree.root.path.c_str(), options);
    EXPECT_EQ(stopped.error_number, 0);
    EXPECT_EQ(stopped.scanned, 0u);
    EXPECT_TRUE(stopped.unusual.empty());
    options.stop = nullptr;
    EXPECT_EQ(scan_processes_with(tree.root.path.c_str(), options).scanned, tree.readable);
  }
}

TEST(ParallelScan, FinishesWithFewerThreadsWhenStartsAreRefused) {
  ProcTree tree;
  build_tree(tree);
  ScanOptions one;
  one.reader_threads = 1;
  const ScanResult sequential = scan_processes_with(tree.root.path.c_str(), one);
  for (int startable : {0, 1, 3}) {
    SCOPED_TRACE("threads that start: " + std::to_string(startable));
    ScanOptions options;
    options.reader_threads = 8;
    options.entries_per_reader = 0;
    options.startable_threads = startable;
    expect_same_result(scan_processes_with(tree.root.path.c_str(), options), sequential);
  }
}

// Readers that run out of descriptors leave those entries to the caller, who
// reads them after the readers are gone: whatever one thread can read with
// the directory and one stat file open, the parallel scan reads too.
TEST(ParallelScan, ReadsWhatTheOneThreadScanReadsWhenDescriptorsRunShort) {
  ProcTree tree;
  build_tree(tree);
  const char* root = tree.root.path.c_str();
  const std::vector<ScanOptions> options = shortage_readers(ScanOptions{});
  const std::string everything = describe_scan(scan_processes_with(root, options[0]));
  for (int spare : {1, 2, 3, 6}) {
    SCOPED_TRACE("descriptors free: " + std::to_string(spare));
    std::string error;
    const std::vector<std::string> texts = scan_with_spare_descriptors(root, spare, options, error);
    ASSERT_EQ(texts.size(), options.size()) << error;
    auto counts = [](const std::string& text) { return text.substr(0, text.find('\n')); };
    if (spare == 1)  // the directory takes the only one
      EXPECT_EQ(counts(texts[0]), "error 0, scanned 0, threads 0, unreadable 3000 (Too many open files)");
    else
      EXPECT_EQ(texts[0], everything);
    for (std::size_t k = 1; k < texts.size(); ++k) {
      ASSERT_EQ(counts(texts[k]), counts(texts[0])) << "options " << k;
      EXPECT_EQ(texts[k], texts[0]) << "options " << k;
    }
  }
}

TEST(ParallelScan, UsesTwoThreadsPerAvailableCpuUpToTheCapAndOneOnOneCpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int cpus = CPU_COUNT(&set);
  EXPECT_EQ(reader_threads_for_this_process(), cpus == 1 ? 1 : std::min(2 * cpus, 12));
}

// Idle children: /bin/cat blocked reading a pipe whose write end only this
// process holds, so they end when it closes the pipe or dies.
struct IdleChildren {
  int write_fd = -1;
  std::vector<pid_t> pids;
  std::string error;
  ~IdleChildren() {
    if (write_fd >= 0) close(write_fd);
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids)
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
  }
  bool start(int count) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    write_fd = fds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("/bin/cat"), nullptr};
    bool ok = true;
    for (int i = 0; i < count; ++i) {
      pid_t pid = -1;
      int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
      if (rc != 0) {
        error = "posix_spawn after " + std::to_string(pids.size()) + " children: " + std::strerror(rc);
        ok = false;
        break;
      }
      pids.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    return ok;
  }
};

// The entries of result that belong to pids, in the result's order.
std::vector<ProcInfo> only(const ScanResult& result, const std::set<pid_t>& pids) {
  std::vector<ProcInfo> kept;
  for (const ProcInfo& p : result.unusual)
    if (pids.count(p.pid)) kept.push_back(p);
  return kept;
}

TEST(ParallelScan, GivesTheSequentialResultForSpawnedProcessesOnTheRealProc) {
  IdleChildren children;
  ASSERT_TRUE(children.start(3000)) << children.error;
  // Every seventh child reniced, with a nice value of its own: listed by both scans.
  std::set<pid_t> mine(children.pids.begin(), children.pids.end());
  std::set<pid_t> reniced;
  for (std::size_t i = 0; i < children.pids.size(); i += 7) {
    int nice = 1 + static_cast<int>(i / 7) % 19;
    ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(children.pids[i]), nice), 0)
        << std::strerror(errno);
    reniced.insert(children.pids[i]);
  }

  ScanOptions one;
  one.reader_threads = 1;
  ScanOptions eight;
  eight.reader_threads = 8;
  const ScanResult sequential = scan_processes_with("/proc", one);
  const ScanResult parallel = scan_processes("/proc");
  const ScanResult forced = scan_processes_with("/proc", eight);

  const std::vector<ProcInfo> expected = only(sequential, mine);
  ASSERT_EQ(expected.size(), reniced.size());
  for (const ProcInfo& p : expected) {
    EXPECT_TRUE(reniced.count(p.pid)) << describe(p);
    EXPECT_EQ(p.name, "cat");
  }
  for (const ScanResult* result : {&parallel, &forced}) {
    EXPECT_EQ(result->error_number, 0);
    EXPECT_GE(result->scanned, children.pids.size());
    ScanResult kept;
    kept.scanned = sequential.scanned;  // other processes come and go between the scans
    kept.unusual = only(*result, mine);
    ScanResult want;
    want.scanned = sequential.scanned;
    want.unusual = expected;
    expect_same_result(kept, want);
  }
}

}  // namespace
