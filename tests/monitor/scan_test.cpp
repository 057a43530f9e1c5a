#include <gtest/gtest.h>

#include "monitor/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "descriptor_limit.h"
#include "files.h"
#include "monitor/details.h"
#include "monitor/proc_dir.h"
#include "monitor/task_read.h"
#include "proc_stat.h"
#include "temp_dir.h"

namespace {

// Listed entries must come in the order the directory gives them, which is not numeric and differs
// between file systems. The test therefore compares the order with the directory's own listing,
// and checks the values on a copy sorted by pid.
TEST(ScanProcesses, CountsReadableStatFilesAndListsUnusualOnesInDirectoryOrder) {
  TempDir root{"prioscope-scan"};
  // The lines carry 4242 while the directories have other numbers. The pids expected below are the
  // directory names, so a scan that took the pid from the text would fail.
  root.write("1/stat", stat_line(4242, "init", {20, 0, 0, 0}));
  root.write("20/stat", stat_line(4242, "nice5", {25, 5, 0, 0}));
  root.write("300/stat", stat_line(4242, "a\nb\033c", {23, 3, 0, 0}));
  root.write("4000/stat", stat_line(4242, "fifo", {-11, 0, 10, 1}));
  root.write("5/stat", stat_line(4242, "old", {20, 0, 0, 0}, 39));
  // Entries that must be skipped without being counted.
  root.write("self/stat", stat_line(4242, "self", {0, -20, 0, 0}));
  root.write("sys/stat", stat_line(4242, "sys", {0, -20, 0, 0}));
  root.write("cpuinfo", "processor : 0\n");
  root.write("6/stat", "");                                       // empty
  root.write("7/stat", "7 no parentheses S 1\n");                 // malformed
  std::filesystem::create_directories(root.path / "8");           // no stat file
  std::filesystem::create_directories(root.path / "9" / "stat");  // stat unreadable (a directory)
  root.write("10", "not a directory");

  ScanResult result = scan_processes(root.path.c_str());
  EXPECT_EQ(result.error_number, 0);
  // The five are 1, 20, 300, 4000 and 5. The line of 39 fields under 5 counts as scanned, though
  // it has nothing unusual to list.
  EXPECT_EQ(result.scanned, 5u);

  std::vector<std::string> expected_order;
  for (const std::string& name : directory_order(root.path))
    if (name == "20" || name == "300" || name == "4000") expected_order.push_back(name);
  std::vector<std::string> order;
  for (const ProcInfo& p : result.unusual) order.push_back(std::to_string(p.pid));
  EXPECT_EQ(order, expected_order);

  // Stops the test on a wrong size, since the checks below index entries 0 to 2.
  ASSERT_EQ(result.unusual.size(), 3u);
  std::vector<ProcInfo> by_pid = result.unusual;
  // After sorting, index 0 is pid 20, index 1 is pid 300 and index 2 is pid 4000.
  std::sort(by_pid.begin(), by_pid.end(), [](const ProcInfo& a, const ProcInfo& b) { return a.pid < b.pid; });
  EXPECT_EQ(by_pid[0].name, "nice5");
  EXPECT_EQ(by_pid[0].nice, 5);
  EXPECT_EQ(by_pid[0].priority, 25);
  EXPECT_EQ(by_pid[1].name, "a\nb\033c");  // raw bytes are kept
  EXPECT_EQ(by_pid[1].nice, 3);
  EXPECT_EQ(by_pid[2].name, "fifo");
  EXPECT_EQ(by_pid[2].priority, -11);
  EXPECT_EQ(by_pid[2].rt_priority, 10);
  EXPECT_EQ(by_pid[2].policy, 1);
}

// Runs the same tree through one reader and through four, with threads included, so the kernel
// mark and the counts must not depend on how the reading is shared out.
TEST(ScanProcesses, MarksKernelThreadsOnEveryReadingPath) {
  TempDir root{"prioscope-scan"};
  // Nice -20 gets an entry listed whether it is a kernel thread or not. The two values differ in
  // their flags alone.
  const Sched boosted{0, -20, 0, 0, user_flags};
  const Sched boosted_kernel{0, -20, 0, 0, kworker_flags};
  root.write("2/stat", stat_line(2, "kthreadd", {20, 0, 0, 0, kthreadd_flags}));  // counted, not listed
  root.write("5/stat", stat_line(5, "kworker/R-rcu_gp", boosted_kernel));
  root.write("5/task/5/stat", stat_line(5, "kworker/R-rcu_gp", boosted_kernel));
  root.write("700/stat", stat_line(700, "kworker/R-rcu_gp", boosted));  // a user process named like one
  root.write("700/task/700/stat", stat_line(700, "kworker/R-rcu_gp", boosted));
  root.write("700/task/701/stat", stat_line(701, "worker", boosted));
  root.write("800/stat", stat_line(800, "top-bit", {0, -20, 0, 0, "2151678208"}));
  ScanOptions sequential;
  sequential.reader_threads = 1;
  sequential.task_threads = true;
  ScanOptions parallel = sequential;
  parallel.reader_threads = 4;
  parallel.entries_per_reader = 0;  // every reader from the first entry
  for (const ScanOptions& options : {sequential, parallel}) {
    SCOPED_TRACE(*options.reader_threads);
    ScanResult result = scan_processes_with(root.path.c_str(), options);
    // Directories 2, 5, 700 and 800 make four processes. The one thread is 701: the entries
    // 5/task/5 and 700/task/700 stand for the processes themselves and are not counted again.
    EXPECT_EQ(result.scanned, 4u);
    EXPECT_EQ(result.threads_scanned, 1u);
    EXPECT_EQ(result.kernel_scanned, 2u) << "kthreadd, listed or not, and the kworker";
    std::map<std::int32_t, bool> kernel;
    for (const ProcInfo& p : result.unusual) kernel[p.pid] = p.kernel;
    EXPECT_EQ(kernel, (std::map<std::int32_t, bool>{{5, true}, {700, false}, {701, false}, {800, false}}));
  }
}

// A table with nothing readable is a result, not a failure: the error number stays 0. The nice 5
// under self would be listed if names that are not numbers were taken for processes.
TEST(ScanProcesses, SucceedsWithNothingScannedWhenNoStatFileIsReadable) {
  TempDir root{"prioscope-scan"};
  root.write("12/stat", "");
  root.write("self/stat", stat_line(4242, "self", {0, 5, 0, 0}));
  ScanResult result = scan_processes(root.path.c_str());
  EXPECT_EQ(result.error_number, 0);
  EXPECT_EQ(result.scanned, 0u);
  EXPECT_TRUE(result.unusual.empty());
}

TEST(ScanProcesses, ReportsTheErrorNumberWhenTheRootCannotBeOpenedWithAnyReaderCount) {
  TempDir root{"prioscope-scan"};
  root.write("file", "x");
  struct Case {
    std::filesystem::path path;
    int error_number;
  };
  const Case cases[] = {{root.path / "missing", ENOENT}, {root.path / "file", ENOTDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<ScanResult> results = {scan_processes(c.path.c_str())};
    for (int threads : {1, 2, 8}) {
      ScanOptions options;
      options.reader_threads = threads;
      options.entries_per_reader = 0;
      results.push_back(scan_processes_with(c.path.c_str(), options));
    }
    for (const ScanResult& result : results) {
      EXPECT_EQ(result.error_number, c.error_number);
      EXPECT_EQ(result.scanned, 0u);
      EXPECT_TRUE(result.unusual.empty());
    }
  }
}

TEST(ScanProcesses, ReadsTheRunningKernelsProcessTable) {
  ScanResult result = scan_processes("/proc");
  ASSERT_EQ(result.error_number, 0);
  EXPECT_GT(result.scanned, 0u);  // at least this test process
  // What runs on the machine is unknown, so the list is checked against the rule itself and may
  // well be empty.
  for (const ProcInfo& p : result.unusual) EXPECT_TRUE(is_unusual(p)) << p.pid;
}

// The result is two strings, the number of entries named by digits and then the procs_running
// value. Here 1, 2, 33 and 444 make "4", while self and sys do not count.
TEST(SampleProcMetrics, CountsDigitEntriesAndReadsProcsRunning) {
  TempDir root{"prioscope-scan"};
  for (const char* pid : {"1", "2", "33", "444"}) root.write(std::string(pid) + "/stat", "x");
  root.write("self/stat", "x");
  root.write("sys/x", "x");
  // The line of 600 digits pushes procs_running well into the file, so a reader that stops after a
  // few hundred bytes would miss it. With two such lines the first one decides, hence 3 and not 8.
  root.write("stat", "cpu  1 2 3 4\nintr " + std::string(600, '1') +
                         "\nprocs_blocked 2\nprocs_running 3\nprocs_running 8\n");
  EXPECT_EQ(sample_proc_metrics(root.path.c_str()), (std::vector<std::string>{"4", "3"}));
}

// The two values fail independently: without a procs_running line the process count is still 1,
// and a missing root gives 0 for both.
TEST(SampleProcMetrics, CountsWhatCannotBeReadAsZero) {
  TempDir root{"prioscope-scan"};
  root.write("5/stat", "x");
  root.write("stat", "cpu 1 2 3\nprocs_blocked 0\n");
  EXPECT_EQ(sample_proc_metrics(root.path.c_str()), (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(sample_proc_metrics((root.path / "missing").c_str()), (std::vector<std::string>{"0", "0"}));
}

}  // namespace

namespace {

// A scheduling setting a child gives itself, or one of its threads.
struct ClassSetting {
  const char* label;
  int nice;
  int policy;  // with SCHED_RESET_ON_FORK where asked
  int rt_priority;
  // When set, apply_setting ignores nice, policy and rt_priority and uses fixed deadline values.
  bool deadline = false;
};

// Linux's sched_setattr record, for SCHED_DEADLINE.
struct DeadlineAttr {
  // Handed to the kernel as raw memory, so the order and widths of the members must match its
  // record: 4 + 4 + 8 + 4 + 4 + 3 * 8 = 48 bytes, with no padding. The size member tells the
  // kernel how much of the record it is given.
  std::uint32_t size, policy;
  std::uint64_t flags;
  std::int32_t nice;
  std::uint32_t priority;
  std::uint64_t runtime, deadline, period;
};

// Returns whether the kernel took the setting. It must run on the thread that is to change: tid is
// used for the nice value alone, and the other calls pass 0, which means the calling thread.
bool apply_setting(const ClassSetting& s, pid_t tid) {
  if (s.deadline) {
    cpu_set_t all;
    CPU_ZERO(&all);
    // The bound of CPU_SETSIZE keeps CPU_SET inside the fixed-size set on machines with more
    // processors than it holds.
    for (int cpu = 0; cpu < CPU_SETSIZE && cpu < sysconf(_SC_NPROCESSORS_CONF); ++cpu) CPU_SET(cpu, &all);
    sched_setaffinity(0, sizeof all, &all);  // the kernel admits deadline tasks on every CPU only
    // Times are in nanoseconds: 1 ms of running time in each period of 10 ms, with the deadline at
    // the end of the period. The 6 is SCHED_DEADLINE.
    DeadlineAttr attr{sizeof(DeadlineAttr), 6, 0, 0, 0, 1000000, 10000000, 10000000};
    return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
  }
  // On Linux a thread id here changes that thread alone, not its whole process. Going below the
  // current nice value needs a privilege, so a refusal is an expected result and is returned as
  // false.
  if (s.nice != 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), s.nice) != 0) return false;
  if (s.policy == 0) return true;
  sched_param param{};
  param.sched_priority = s.rt_priority;
  // The kernel wants priority 0 for BATCH and IDLE and 1 to 99 for FIFO and RR, so the table must
  // pair them that way.
  return sched_setscheduler(0, s.policy, &param) == 0;
}

// Closes the pipe that holds children (when open), kills and reaps them.
void end_children(int release, const std::vector<pid_t>& pids) {
  if (release >= 0) close(release);
  for (pid_t pid : pids) kill(pid, SIGKILL);
  for (pid_t pid : pids)
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Children that give themselves (and two threads of the last one) the
// settings and block on a pipe; killed and reaped on destruction.
struct ClassedChildren {
  std::vector<pid_t> pids;
  std::vector<bool> applied;  // per setting: the kernel took it
  int release = -1;
  ~ClassedChildren() { end_children(release, pids); }
  bool start(const std::vector<ClassSetting>& settings, const std::vector<ClassSetting>& thread_settings) {
    int hold[2], ready[2];
    if (pipe(hold) != 0 || pipe(ready) != 0) return false;
    release = hold[1];
    for (std::size_t i = 0; i < settings.size(); ++i) {
      const pid_t pid = fork();
      if (pid < 0) return false;
      if (pid == 0) {
        close(hold[1]);
        char ok = apply_setting(settings[i], getpid()) ? 'y' : 'n';
        if (i + 1 == settings.size()) {
          for (const ClassSetting& t : thread_settings) {
            std::thread([&t, &ok, fd = hold[0]] {
              if (!apply_setting(t, static_cast<pid_t>(gettid()))) ok = 'n';
              char byte;
              while (read(fd, &byte, 1) < 0 && errno == EINTR) {
              }
            }).detach();
          }
          usleep(200000);  // the threads have set themselves by then, or ok says no
        }
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        char byte;
        while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
      }
      pids.push_back(pid);
    }
    close(hold[0]);
    close(ready[1]);
    for (std::size_t i = 0; i < settings.size(); ++i) {
      char ok = 'n';
      if (read(ready[0], &ok, 1) != 1) return false;
      applied.push_back(ok == 'y');
    }
    close(ready[0]);
    return true;
  }
};

// Turns the entries of the given processes into text, one line each, so that two scans can be
// compared as strings. A thread belongs by its thread_of, a process by its own pid. Others are
// left out, as they may change between the two scans.
std::string describe_entries(const ScanResult& result, const std::vector<pid_t>& pids) {
  std::string text;
  for (const ProcInfo& p : result.unusual) {
    const bool mine =
        std::find(pids.begin(), pids.end(), p.thread_of != 0 ? p.thread_of : p.pid) != pids.end();
    if (!mine) continue;
    text += std::to_string(p.pid) + " [" + p.name + "] nice " + std::to_string(p.nice) + " prio " +
            std::to_string(p.priority) + " rt " + std::to_string(p.rt_priority) + " policy " +
            std::to_string(p.policy) + " of " + std::to_string(p.thread_of) + (p.kernel ? " kernel" : "") +
            "\n";
  }
  return text;
}

}  // namespace

// The verdict whether the calls are worth asking: judged over each reader's
// own windows of 64 entries, shared by all; a window with more than half of
// its entries unusual turns the calls off, one with at most half back on.
TEST(CallsVerdict, TurnsTheCallsOffForEveryReaderWhenMostOfOneWindowIsUnusual) {
  using proc_scan::judge_entry;
  struct Step {
    int reader;   // whose window
    int entries;  // judged in a row
    int unusual;  // of them, the first ones
    bool asking;  // the shared verdict afterwards
  };
  const Step steps[] = {
      {0, 63, 63, true},                      // no window full yet
      {0, 1, 0, false},                       // 63 of 64 unusual
      {1, 64, 32, true},                      // half of another reader's window: back on for both
      {1, 64, 33, false},                     // more than half
      {0, 32, 0, false},                      // reader 0's new window is half full
      {1, 64, 0, true},   {0, 32, 32, true},  // reader 0's window: 32 of 64
  };
  proc_scan::CallsVerdict verdict;
  proc_scan::VerdictWindow windows[2];
  for (const Step& s : steps) {
    for (int i = 0; i < s.entries; ++i) judge_entry(verdict, windows[s.reader], i < s.unusual);
    EXPECT_EQ(proc_scan::worth_asking(verdict), s.asking)
        << "reader " << s.reader << ", " << s.unusual << " of " << s.entries;
  }
}

// In this process's own /proc the scheduling calls decide which stat files to
// read; what is listed is what the stat path lists, for every class, with
// reset-on-fork, for threads, with one reader and several.
TEST(ScanProcesses, TheSchedulingCallsListWhatEveryStatFileListsOnTheRealProc) {
  const std::vector<ClassSetting> settings = {
      {"plain", 0, 0, 0},
      {"nice 5", 5, 0, 0},
      {"nice -3", -3, 0, 0},
      {"batch", 0, SCHED_BATCH, 0},
      {"batch, nice 4, reset on fork", 4, SCHED_BATCH | SCHED_RESET_ON_FORK, 0},
      {"idle", 0, SCHED_IDLE, 0},
      {"fifo 10", 0, SCHED_FIFO, 10},
      {"fifo 12, reset on fork", 0, SCHED_FIFO | SCHED_RESET_ON_FORK, 12},
      {"fifo 3, nice 6", 6, SCHED_FIFO, 3},
      {"rr 5", 0, SCHED_RR, 5},
      {"rr 2, nice -4", -4, SCHED_RR, 2},
      {"idle, nice 3", 3, SCHED_IDLE, 0},
      {"deadline", 0, 0, 0, true},
      {"plain, with threads", 0, 0, 0},
  };
  const std::vector<ClassSetting> thread_settings = {{"thread nice 7", 7, 0, 0},
                                                     {"thread idle", 0, SCHED_IDLE, 0}};
  ClassedChildren children;
  ASSERT_TRUE(children.start(settings, thread_settings)) << std::strerror(errno);
  for (bool task_threads : {false, true}) {
    for (std::optional<int> readers : {std::optional<int>(1), std::optional<int>(8), std::optional<int>()}) {
      SCOPED_TRACE(std::string(task_threads ? "threads, " : "") + "readers " +
                   ::testing::PrintToString(readers));
      ScanOptions by_calls;
      by_calls.reader_threads = readers;
      by_calls.entries_per_reader = 0;
      by_calls.task_threads = task_threads;
      ScanOptions by_stat = by_calls;
      by_stat.need_every_stat_line = true;
      const std::string listed = describe_entries(scan_processes_with("/proc", by_calls), children.pids);
      EXPECT_EQ(listed, describe_entries(scan_processes_with("/proc", by_stat), children.pids));
      // Every setting the kernel took is listed (and the plain ones are not).
      for (std::size_t i = 0; i < settings.size(); ++i) {
        const bool plain = settings[i].nice == 0 && settings[i].policy == 0 && !settings[i].deadline;
        const bool shown = listed.find(std::to_string(children.pids[i]) + " [") != std::string::npos;
        if (children.applied[i]) {
          EXPECT_EQ(shown, !plain) << settings[i].label << "\n" << listed;
        }
      }
      if (task_threads && children.applied.back()) {
        EXPECT_NE(listed.find(" of " + std::to_string(children.pids.back())), std::string::npos) << listed;
      }
    }
  }
}

// Keeping ids, the scan keeps what its calls told of each task they asked (policy, slice,
// clamps, I/O class) with its id: a listed process's policy is the one its line shows, the
// I/O class is asked beside it, and clamps and slices are told as the kernel tells them for
// this process (where most of a stretch of the table is unusual the scan reads stat files
// alone and asks nothing there); a stat-path scan asks nothing at all. Asking each task
// again would race with other tests changing their tasks' classes meanwhile.
TEST(ScanProcesses, KeepsWhatTheCallsToldWithEachId) {
  const std::vector<ClassSetting> settings = {
      {"plain", 0, 0, 0}, {"batch", 0, SCHED_BATCH, 0}, {"idle", 0, SCHED_IDLE, 0}, {"nice 5", 5, 0, 0}};
  ClassedChildren children;
  ASSERT_TRUE(children.start(settings, {})) << std::strerror(errno);
  // An I/O class of its own for one of them (idle: any owner may set it).
  ASSERT_EQ(syscall(SYS_ioprio_set, 1, children.pids[0], 3 << 13), 0) << std::strerror(errno);
  int error = 0;
  const std::optional<SchedAttr> self = ask_sched_attr(0, error);
  ASSERT_TRUE(self) << std::strerror(error);
  ScanOptions options;
  options.keep_task_ids = true;
  const ScanResult result = scan_processes_with("/proc", options);
  std::map<std::int32_t, const ProcInfo*> listed;
  for (const ProcInfo& info : result.unusual)
    if (info.thread_of == 0) listed.emplace(info.pid, &info);
  std::size_t compared = 0, policies = 0, slices = 0;
  for (const TaskId& id : result.task_ids) {
    if (!id.asked || id.thread_of != 0) continue;
    ++compared;
    if (const auto line = listed.find(id.pid); line != listed.end()) {
      ++policies;
      EXPECT_EQ(id.policy, line->second->policy) << id.pid;
    }
    if (id.slice_ns != 0) ++slices;
    EXPECT_EQ(id.clamps_told, self->uclamp.has_value()) << id.pid;
    EXPECT_GE(id.ioprio, 0) << id.pid;
    if (id.pid == children.pids[0]) {
      EXPECT_EQ(parse_ioprio(id.ioprio), (IoPriority{IoClass::idle, std::nullopt}));
    }
  }
  EXPECT_GT(compared, 0u) << "the calls asked no task";
  EXPECT_GT(policies, 0u) << "no listed process was asked";
  if (self->runtime_ns != 0) {
    EXPECT_GT(slices, 0u) << "no asked task's slice was kept";
  }
  options.need_every_stat_line = true;  // the stat path
  for (const TaskId& id : scan_processes_with("/proc", options).task_ids) {
    EXPECT_FALSE(id.asked) << id.pid;
    EXPECT_EQ(id.ioprio, -1) << id.pid;
  }
}

// A task the calls find unusual whose stat file then finds no descriptor free is
// read again once the readers are gone, and the calls asked again: its slice is
// counted once, with the task, as a task read at the first go is.
TEST(ReadItem, CountsTheSliceOfATaskReadAgainAfterADescriptorShortageOnce) {
  int call_error = 0;
  const std::optional<SchedAttr> own = ask_sched_attr(0, call_error);
  if (!own || own->runtime_ns == 0) GTEST_SKIP() << "this kernel tells no slice of a fair task";
  ClassedChildren children;
  ASSERT_TRUE(children.start({{"nice 5", 5, 0, 0}}, {})) << std::strerror(errno);
  ASSERT_TRUE(children.applied[0]);
  const int root_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root_fd, 0);
  std::string error;
  const std::vector<std::string> got = texts_from_child(
      [&](std::vector<std::string>& texts) {
        proc_scan::Source source{root_fd, true, true, nullptr};
        proc_scan::CallsVerdict verdict;
        auto reader = std::make_unique<proc_scan::TaskReader>(source, verdict);
        proc_scan::Tally tally;
        const proc_scan::StatItem item{children.pids[0], 0};
        if (!leave_spare_descriptors(0)) return false;
        const proc_scan::Outcome first = proc_scan::read_item(*reader, item, tally, true);
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur += 1;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
        const proc_scan::Outcome second = proc_scan::read_item(*reader, item, tally, false);
        std::uint32_t slices = 0;
        for (const auto& [slice, count] : tally.slices.counts) slices += count;
        texts.push_back(std::to_string(static_cast<int>(first)) + " " +
                        std::to_string(static_cast<int>(second)) + " scanned " +
                        std::to_string(tally.scanned) + " entries " + std::to_string(tally.entries.size()) +
                        " slices " + std::to_string(slices));
        return true;
      },
      error);
  close(root_fd);
  ASSERT_EQ(got.size(), 1u) << error;
  const std::string later = std::to_string(static_cast<int>(proc_scan::Outcome::later));
  const std::string read = std::to_string(static_cast<int>(proc_scan::Outcome::read));
  EXPECT_EQ(got[0], later + " " + read + " scanned 1 entries 1 slices 1");
}

// While processes change class and end during the scan, whatever is listed
// comes from the stat line read for it: every listed entry is unusual by its
// own values.
TEST(ScanProcesses, ListsOnlyWhatItsStatLineShowsUnusualWhileProcessesChange) {
  std::vector<pid_t> churners;
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int round = 0;; ++round) {
        setpriority(PRIO_PROCESS, 0, round % 2 == 0 ? 0 : 19);  // only ever up: no privilege needed
        sched_param param{};
        // Nice repeats every 2 rounds and the policy every 3, so the requests repeat every 6: nice
        // 0 with BATCH, 19 with OTHER, 0 with OTHER, 19 with BATCH, 0 with OTHER, 19 with OTHER.
        // An entry can thus turn from unusual to usual while a scan is under way.
        sched_setscheduler(0, round % 3 == 0 ? SCHED_BATCH : SCHED_OTHER, &param);
        if (fork() == 0) _exit(0);  // short-lived processes come and go
        // WNOHANG collects the children that have ended without holding up the churn. Without it
        // they would pile up as zombies.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
      }
    }
    churners.push_back(pid);
  }
  for (int round = 0; round < 30; ++round) {
    ScanOptions options;
    options.task_threads = round % 2 == 1;
    // Threads follow odd rounds and the single reader each third one. Rounds 0 to 3 already cover
    // the four combinations: round 0 one reader without threads, 1 eight with, 2 eight without, 3
    // one with.
    options.reader_threads = round % 3 == 0 ? 1 : 8;
    options.entries_per_reader = 0;
    const ScanResult result = scan_processes_with("/proc", options);
    // A process that ends between the directory listing and the read of its stat file must not
    // turn into an error of the whole scan.
    EXPECT_EQ(result.error_number, 0);
    EXPECT_GT(result.scanned, 0u);
    for (const ProcInfo& p : result.unusual) EXPECT_TRUE(is_unusual(p)) << p.pid << " " << p.name;
  }
  // The churners loop without end, so the waits below would never return without the signal.
  for (pid_t pid : churners) kill(pid, SIGKILL);
  for (pid_t pid : churners)
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

namespace {

// Makes the listed system calls fail with EPERM in this process from now on,
// as a seccomp filter of a container would.
bool refuse_calls(const std::vector<int>& calls) {
  std::vector<sock_filter> program = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (int call : calls) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

// What a scan with options lists of pids, taken in a child process that first
// refuses the given calls; "refused filter" when the filter could not be set.
std::string listed_in_child(const std::vector<int>& refused, const ScanOptions& options,
                            const std::vector<pid_t>& pids) {
  int out[2];
  if (pipe(out) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(out[0]);
    const std::string text = refused.empty() || refuse_calls(refused)
                                 ? describe_entries(scan_processes_with("/proc", options), pids)
                                 : "refused filter";
    const char* at = text.data();
    for (std::size_t left = text.size(); left > 0;) {
      const ssize_t n = write(out[1], at, left);
      if (n <= 0) _exit(1);
      at += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "child failed";
}

}  // namespace

// Where a seccomp filter refuses sched_getattr the three older calls decide,
// and where it refuses those too every stat file is read: the list is the
// stat path's either way.
TEST(ScanProcesses, RefusedSchedulingCallsGiveTheStatPathsList) {
  const std::vector<ClassSetting> settings = {
      {"plain", 0, 0, 0},           {"nice 5", 5, 0, 0},        {"batch, nice 2", 2, SCHED_BATCH, 0},
      {"fifo 4", 0, SCHED_FIFO, 4}, {"idle", 0, SCHED_IDLE, 0}, {"plain, with threads", 0, 0, 0},
  };
  ClassedChildren children;
  ASSERT_TRUE(children.start(settings, {{"thread nice 7", 7, 0, 0}})) << std::strerror(errno);
  ScanOptions by_stat;
  by_stat.need_every_stat_line = true;
  by_stat.task_threads = true;
  const std::string expected = describe_entries(scan_processes_with("/proc", by_stat), children.pids);
  ASSERT_NE(expected.find(std::to_string(children.pids[1]) + " ["), std::string::npos) << expected;
  const std::vector<std::vector<int>> filters = {
      {},
      {SYS_sched_getattr},
      {SYS_sched_getattr, SYS_getpriority, SYS_sched_getscheduler, SYS_sched_getparam},
  };
  for (const std::vector<int>& refused : filters) {
    for (std::optional<int> readers : {std::optional<int>(1), std::optional<int>(4)}) {
      SCOPED_TRACE(::testing::PrintToString(refused.size()) + " calls refused, readers " +
                   ::testing::PrintToString(readers));
      ScanOptions by_calls;
      by_calls.reader_threads = readers;
      by_calls.entries_per_reader = 0;
      by_calls.task_threads = true;
      EXPECT_EQ(listed_in_child(refused, by_calls, children.pids), expected);
    }
  }
}

namespace {

// Children with a given number of threads each, some at nice values of their
// own, and one more that keeps starting and ending threads at nice 5. All
// block on a pipe until destruction, which kills and reaps them.
struct ThreadedChild {
  int tasks;      // the main thread and tasks - 1 others
  int main_nice;  // the main thread's nice value
  int step;       // every step-th other thread k at nice 1 + k % 19; 0: none
};

// One other thread of a child: sets its nice value, says so, and blocks.
struct ThreadArg {
  int nice;
  std::atomic<int>* set;
  int fd;
};

void* hold_thread(void* p) {
  const ThreadArg& a = *static_cast<ThreadArg*>(p);
  if (a.nice != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), a.nice);
  a.set->fetch_add(1);
  char byte;
  while (read(a.fd, &byte, 1) < 0 && errno == EINTR) {
  }
  return nullptr;
}

// A child's own life: its threads started and set, a 'y' on ready, then blocked on hold.
[[noreturn]] void run_threaded_child(const ThreadedChild& c, int hold, int ready) {
  setpriority(PRIO_PROCESS, 0, c.main_nice);
  std::atomic<int> set{0};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  std::vector<ThreadArg> args;
  args.reserve(static_cast<std::size_t>(c.tasks));
  for (int k = 1; k < c.tasks; ++k) {
    args.push_back({c.step > 0 && k % c.step == 0 ? 1 + k % 19 : 0, &set, hold});
    pthread_t thread;
    if (pthread_create(&thread, &attr, hold_thread, &args.back()) != 0) _exit(1);
  }
  while (set.load() < c.tasks - 1) usleep(1000);
  if (write(ready, "y", 1) != 1) _exit(1);
  char byte;
  while (read(hold, &byte, 1) < 0 && errno == EINTR) {
  }
  _exit(0);
}

[[noreturn]] void run_churner(int ready) {
  if (write(ready, "y", 1) != 1) _exit(1);
  for (;;) {
    std::thread([] {
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 5);
      usleep(100);
    }).detach();
    std::thread([] { setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 5); }).join();
    usleep(50);
  }
}

struct ThreadedChildren {
  std::vector<pid_t> pids;  // one per ThreadedChild, then the churner
  int release = -1;
  ~ThreadedChildren() { end_children(release, pids); }
  bool start(const std::vector<ThreadedChild>& children) {
    int hold[2], ready[2];
    if (pipe(hold) != 0 || pipe(ready) != 0) return false;
    release = hold[1];
    for (std::size_t i = 0; i <= children.size(); ++i) {
      const pid_t pid = fork();
      if (pid < 0) return false;
      if (pid == 0) {
        close(hold[1]);
        close(ready[0]);
        if (i == children.size()) run_churner(ready[1]);
        run_threaded_child(children[i], hold[0], ready[1]);
      }
      pids.push_back(pid);
    }
    close(hold[0]);
    close(ready[1]);
    for (std::size_t i = 0; i <= children.size(); ++i) {
      char ok = 'n';
      if (read(ready[0], &ok, 1) != 1 || ok != 'y') return false;
    }
    close(ready[0]);
    return true;
  }
};

// The unusual tasks of pid as this test finds them: its own stat line, then
// every other entry of its task directory, listed and read one by one.
std::string listed_by_hand(pid_t pid) {
  ScanResult by_hand;
  if (std::optional<ProcInfo> own = read_task("/proc", pid); own && is_unusual(*own))
    by_hand.unusual.push_back(*own);
  for (const std::string& name : directory_order("/proc/" + std::to_string(pid) + "/task")) {
    if (name.empty() || name[0] < '0' || name[0] > '9' || name == std::to_string(pid)) continue;
    if (std::optional<ProcInfo> thread = read_task("/proc", std::atoi(name.c_str()), pid);
        thread && is_unusual(*thread))
      by_hand.unusual.push_back(*thread);
  }
  return describe_entries(by_hand, std::vector<pid_t>{pid});
}

}  // namespace

// With the threads, processes of one, two and 800 threads and one whose
// threads come and go: in this process's own /proc, where a task directory's
// link count tells a single-threaded process, the scan lists what reading
// every task directory by hand lists, by the calls and by the stat lines,
// with one reader and several.
TEST(ScanProcesses, ThreadsOfTheRealProcAreListedAsEveryTaskDirectoryShowsThem) {
  const int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(proc, 0);
  EXPECT_TRUE(proc_scan::task_links_count_threads(proc))
      << "this kernel's task directories count their threads";
  close(proc);
  const std::vector<ThreadedChild> specs = {{1, 0, 0}, {1, 4, 0}, {2, 0, 1}, {2, 3, 0}, {800, 0, 100}};
  ThreadedChildren children;
  ASSERT_TRUE(children.start(specs)) << std::strerror(errno);
  const std::vector<pid_t> steady(children.pids.begin(), children.pids.end() - 1);
  const pid_t churner = children.pids.back();
  errno = 0;
  const int inherited = getpriority(PRIO_PROCESS, 0);
  std::string expected;
  for (pid_t pid : steady) expected += listed_by_hand(pid);
  // What was set is there to be found: the reniced single thread, and threads of the others.
  EXPECT_NE(expected.find(std::to_string(steady[1]) + " ["), std::string::npos) << expected;
  for (std::size_t i : {2, 3, 4})
    EXPECT_NE(expected.find(" of " + std::to_string(steady[i]) + "\n"), std::string::npos) << i << "\n"
                                                                                           << expected;
  for (bool every_stat_line : {false, true}) {
    for (std::optional<int> readers : {std::optional<int>(1), std::optional<int>(8), std::optional<int>()}) {
      SCOPED_TRACE(std::string(every_stat_line ? "every stat line, " : "by the calls, ") + "readers " +
                   ::testing::PrintToString(readers));
      ScanOptions options;
      options.reader_threads = readers;
      options.task_threads = true;
      options.need_every_stat_line = every_stat_line;
      const ScanResult result = scan_processes_with("/proc", options);
      EXPECT_EQ(describe_entries(result, steady), expected);
      // A churner's thread not yet at nice 5 has the nice value it inherited.
      for (const ProcInfo& p : result.unusual) {
        if (p.thread_of == churner) {
          EXPECT_TRUE(p.nice == 5 || p.nice == inherited) << p.pid << " at nice " << p.nice;
        }
      }
    }
  }
}
