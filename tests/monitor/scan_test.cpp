#include <gtest/gtest.h>

#include "monitor/scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "files.h"
#include "proc_stat.h"
#include "temp_dir.h"

namespace {

struct ParseCase {
  const char* what;
  std::string content;
  bool parsed;
  std::string name;
  Sched expected;
};

TEST(ParseStat, ReadsNameAndSchedulingFieldsFromEveryLineShape) {
  const std::string long_name(300, 'n');
  std::string no_line_feed = stat_line(4242, "nolf", {20, 0, 0, 2}, 41);
  no_line_feed.pop_back();
  const ParseCase cases[] = {
      {"plain name", stat_line(4242, "bash", {20, 0, 0, 0}), true, "bash", {20, 0, 0, 0}},
      {"negative values",
       stat_line(4242, "kworker/0:0H", {0, -20, 0, 0}),
       true,
       "kworker/0:0H",
       {0, -20, 0, 0}},
      {"real-time", stat_line(4242, "irq/9-acpi", {-51, 0, 50, 1}), true, "irq/9-acpi", {-51, 0, 50, 1}},
      {"parentheses and \") \" in the name",
       stat_line(4242, "a) (b) c", {25, 5, 0, 0}),
       true,
       "a) (b) c",
       {25, 5, 0, 0}},
      {"blanks in the name",
       stat_line(4242, "Web Content", {39, 19, 0, 3}),
       true,
       "Web Content",
       {39, 19, 0, 3}},
      {"line feed in the name", stat_line(4242, "a\nb", {23, 3, 0, 0}), true, "a\nb", {23, 3, 0, 0}},
      {"line feed and \") \" in the name",
       stat_line(4242, "x\n) 1 2\n", {10, -10, 0, 0}),
       true,
       "x\n) 1 2\n",
       {10, -10, 0, 0}},
      {"runs of blanks between fields",
       stat_line(4242, "sp", {30, 10, 5, 2}, 52, "   "),
       true,
       "sp",
       {30, 10, 5, 2}},
      {"old kernel: 39 fields", stat_line(4242, "old", {15, -5, 7, 7}, 39), true, "old", {15, -5, 0, 0}},
      {"line ends at field 18", stat_line(4242, "cut", {12, 4, 1, 1}, 18), true, "cut", {12, 0, 0, 0}},
      {"line ends after the name", "7 (bare)", true, "bare", {0, 0, 0, 0}},
      {"empty name", stat_line(4242, "", {20, 1, 0, 0}), true, "", {20, 1, 0, 0}},
      {"name over 255 bytes",
       stat_line(4242, long_name, {20, 2, 0, 0}),
       true,
       long_name.substr(0, 255),
       {20, 2, 0, 0}},
      {"last field without line feed", no_line_feed, true, "nolf", {20, 0, 0, 2}},
      {"no opening parenthesis", "1 bash) S 1", false, "", {}},
      {"no closing parenthesis", "1 (bash S 1", false, "", {}},
      {"closing before opening", "1 )bash( S 1", false, "", {}},
      {"empty content", "", false, "", {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ProcInfo> info = parse_stat(4242, c.content);
    ASSERT_EQ(info.has_value(), c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(info->pid, 4242);
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->priority, c.expected.priority);
    EXPECT_EQ(info->nice, c.expected.nice);
    EXPECT_EQ(info->rt_priority, c.expected.rt_priority);
    EXPECT_EQ(info->policy, c.expected.policy);
  }
}

// Flags words as the kernel writes them: a user process (PF_RANDOMIZE |
// PF_FORKNOEXEC), kthreadd and a kworker; the others are built around the bit.
constexpr const char* user_flags = "4194560";      // 0x00400100
constexpr const char* kthreadd_flags = "2129984";  // 0x00208040
constexpr const char* kworker_flags = "69238880";  // 0x04208060

TEST(ParseStat, TellsAKernelThreadByThePfKthreadBitOfItsFlagsAlone) {
  struct Case {
    const char* what;
    std::string content;
    bool kernel;
    bool whole_line = true;  // the line reaches the scheduling fields
  };
  const Sched fifo{-100, 0, 99, 1};
  auto with = [&](const char* flags) {
    return Sched{fifo.priority, fifo.nice, fifo.rt_priority, fifo.policy, flags};
  };
  const Case cases[] = {
      {"user process", stat_line(4242, "migration/0", with(user_flags)), false},
      {"kernel thread, same values", stat_line(4242, "migration/0", with(kthreadd_flags)), true},
      {"kworker", stat_line(4242, "kworker/0:0H", with(kworker_flags)), true},
      {"the bit alone", stat_line(4242, "k", with("2097152")), true},
      {"no flag at all", stat_line(4242, "k", with("0")), false},
      {"the bit among others and the top bit of 32", stat_line(4242, "k", with("2149580864")),
       true},  // 0x80200040
      // A signed 32-bit clamp would read this as 0x7FFFFFFF, which has the bit.
      {"the top bit of 32 without the bit", stat_line(4242, "k", with("2151678208")), false},  // 0x80400100
      {"every bit of 32", stat_line(4242, "k", with("4294967295")), true},
      {"line ends right after the flags", stat_line(4242, "cut", with("2097152"), 9), true, false},
      {"line ends before the flags", stat_line(4242, "cut", with("2097152"), 8), false, false},
      {"a fake flags word in the name", stat_line(4242, "x) S 1 2 3 4 5 2097152", with(user_flags)), false},
      {"malformed: more than 32 bits", stat_line(4242, "k", with("4297064448")), false},  // 0x100200000
      {"malformed: a sign", stat_line(4242, "k", with("+2097152")), false},
      {"malformed: negative", stat_line(4242, "k", with("-2097152")), false},
      {"malformed: trailing bytes", stat_line(4242, "k", with("2097152x")), false},
      {"malformed: hexadecimal", stat_line(4242, "k", with("0x200000")), false},
      {"malformed: not a number", stat_line(4242, "k", with("kthread")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ProcInfo> info = parse_stat(4242, c.content);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->kernel, c.kernel);
    // The flags word never changes how the other fields are read.
    if (c.whole_line) {
      EXPECT_EQ(info->priority, fifo.priority);
      EXPECT_EQ(info->rt_priority, fifo.rt_priority);
      EXPECT_EQ(info->policy, fifo.policy);
    }
  }
}

TEST(IsUnusual, ListsNonDefaultNicePolicyOrRealTimePriority) {
  struct Case {
    std::int32_t nice, rt_priority, policy;
    bool unusual;
  };
  const Case cases[] = {
      {0, 0, 0, false}, {-20, 0, 0, true}, {19, 0, 0, true},
      {0, 0, 1, true},  {0, 10, 0, true},  {0, 0, 5, true},
  };
  for (const Case& c : cases) {
    ProcInfo info{1, "p", c.nice, 20, c.rt_priority, c.policy};
    EXPECT_EQ(is_unusual(info), c.unusual) << c.nice << " " << c.rt_priority << " " << c.policy;
  }
}

TEST(ScanProcesses, CountsReadableStatFilesAndListsUnusualOnesInDirectoryOrder) {
  TempDir root{"prioscope-scan"};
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
  EXPECT_EQ(result.scanned, 5u);

  std::vector<std::string> expected_order;
  for (const std::string& name : directory_order(root.path))
    if (name == "20" || name == "300" || name == "4000") expected_order.push_back(name);
  std::vector<std::string> order;
  for (const ProcInfo& p : result.unusual) order.push_back(std::to_string(p.pid));
  EXPECT_EQ(order, expected_order);

  ASSERT_EQ(result.unusual.size(), 3u);
  std::vector<ProcInfo> by_pid = result.unusual;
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

TEST(ScanProcesses, MarksKernelThreadsOnEveryReadingPath) {
  TempDir root{"prioscope-scan"};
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
    EXPECT_EQ(result.scanned, 4u);
    EXPECT_EQ(result.threads_scanned, 1u);
    std::map<std::int32_t, bool> kernel;
    for (const ProcInfo& p : result.unusual) kernel[p.pid] = p.kernel;
    EXPECT_EQ(kernel, (std::map<std::int32_t, bool>{{5, true}, {700, false}, {701, false}, {800, false}}));
  }
}

TEST(ScanProcesses, SucceedsWithNothingScannedWhenNoStatFileIsReadable) {
  TempDir root{"prioscope-scan"};
  root.write("12/stat", "");
  root.write("self/stat", stat_line(4242, "self", {0, 5, 0, 0}));
  ScanResult result = scan_processes(root.path.c_str());
  EXPECT_EQ(result.error_number, 0);
  EXPECT_EQ(result.scanned, 0u);
  EXPECT_TRUE(result.unusual.empty());
}

TEST(ScanProcesses, ReportsTheErrorNumberWhenTheRootCannotBeOpened) {
  TempDir root{"prioscope-scan"};
  root.write("file", "x");
  struct Case {
    std::filesystem::path path;
    int error_number;
  };
  const Case cases[] = {{root.path / "missing", ENOENT}, {root.path / "file", ENOTDIR}};
  for (const Case& c : cases) {
    ScanResult result = scan_processes(c.path.c_str());
    EXPECT_EQ(result.error_number, c.error_number) << c.path;
    EXPECT_EQ(result.scanned, 0u);
    EXPECT_TRUE(result.unusual.empty());
  }
}

TEST(ScanProcesses, ReadsTheRunningKernelsProcessTable) {
  ScanResult result = scan_processes("/proc");
  ASSERT_EQ(result.error_number, 0);
  EXPECT_GT(result.scanned, 0u);  // at least this test process
  for (const ProcInfo& p : result.unusual) EXPECT_TRUE(is_unusual(p)) << p.pid;
}

TEST(SampleProcMetrics, CountsDigitEntriesAndReadsProcsRunning) {
  TempDir root{"prioscope-scan"};
  for (const char* pid : {"1", "2", "33", "444"}) root.write(std::string(pid) + "/stat", "x");
  root.write("self/stat", "x");
  root.write("sys/x", "x");
  root.write("stat", "cpu  1 2 3 4\nintr " + std::string(600, '1') +
                         "\nprocs_blocked 2\nprocs_running 3\nprocs_running 8\n");
  EXPECT_EQ(sample_proc_metrics(root.path.c_str()), (std::vector<std::string>{"4", "3"}));
}

TEST(SampleProcMetrics, CountsWhatCannotBeReadAsZero) {
  TempDir root{"prioscope-scan"};
  root.write("5/stat", "x");
  root.write("stat", "cpu 1 2 3\nprocs_blocked 0\n");
  EXPECT_EQ(sample_proc_metrics(root.path.c_str()), (std::vector<std::string>{"1", "0"}));
  EXPECT_EQ(sample_proc_metrics((root.path / "missing").c_str()), (std::vector<std::string>{"0", "0"}));
}

}  // namespace
