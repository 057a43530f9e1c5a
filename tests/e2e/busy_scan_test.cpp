// The built binary in a private PID namespace of 300 sleeping processes, where
// the scan spreads over reader threads: the report is the same on one CPU
// (one thread) and on several, under small descriptor limits and, with
// --threads, without the scan's own readers.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "private_namespace.h"
#include "run_binary.h"
#include "sections.h"
#include "temp_dir.h"

namespace {

// CPU lists for taskset: the first CPU this test may use alone, the first
// two, and all of them.
std::vector<std::string> cpu_sets() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  std::vector<std::string> lists;
  if (cpus.empty()) return lists;
  lists.push_back(std::to_string(cpus[0]));
  if (cpus.size() >= 2) lists.push_back(lists[0] + "," + std::to_string(cpus[1]));
  if (cpus.size() > 2) {
    std::string all;
    for (int cpu : cpus) all += (all.empty() ? "" : ",") + std::to_string(cpu);
    lists.push_back(all);
  }
  return lists;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// Inside the namespace, with only the standard streams open: count sleeping
// processes (every 50th at nice 3), all of them waited for until they run
// sleep, then the program once per descriptor limit and CPU list at the given
// nice value; each run's standard output after "== LIMIT CPUS", its status in
// "== rc LIMIT CPUS STATUS" and its standard error after "== err LIMIT CPUS".
const std::string busy_script =
    std::string(namespace_script_start) +
    "prog=$0 limits=$1 cpusets=$2 nice=$3 count=$4; shift 4\n"
    "err=$(mktemp) || exit 3\n"
    "i=0 pids=\n"
    "while [ $i -lt $count ]; do\n"
    "  if [ $((i % 50)) -eq 0 ]; then nice -n 3 sleep 600 & else sleep 600 & fi\n"
    "  pids=\"$pids $!\" i=$((i + 1))\n"
    "done\n"
    "wait_for_sleep\n"
    "for lim in $limits; do for cpus in $cpusets; do\n"
    "  echo \"== $lim $cpus\"\n"
    "  (ulimit -n $lim && exec nice -n $nice taskset -c $cpus \"$prog\" --logic run \"$@\") 2>\"$err\"\n"
    "  echo \"== rc $lim $cpus $?\"; echo \"== err $lim $cpus\"; cat \"$err\"\n"
    "done; done\n"
    "rm -f \"$err\"\n";

// Runs the script; skips when namespaces are not permitted here.
ChildResult run_busy(const std::vector<std::string>& limits, const std::vector<std::string>& cpus, int nice,
                     const std::vector<std::string>& args, int count = 300) {
  std::vector<std::string> argv = {"/usr/bin/unshare",
                                   "--pid",
                                   "--fork",
                                   "--mount-proc",
                                   "/bin/sh",
                                   "-c",
                                   busy_script,
                                   prioscope_path(),
                                   joined(limits),
                                   joined(cpus),
                                   std::to_string(nice),
                                   std::to_string(count)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_binary(argv, {}, 120000);
}

TEST(BusyScan, EveryCpuCountGivesTheOneThreadReportAtSmallDescriptorLimits) {
  if (const std::string why = why_no_known_namespace(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> cpus = cpu_sets();
  ASSERT_FALSE(cpus.empty());
  // Standard streams, /proc and one stat file (or task directory, one at a
  // time: the processes have no other threads) fit in 5. Where they do not
  // fit, the report still comes, vouches for nothing, and the run fails
  // saying why.
  const std::string processes = "302 processes scanned, 6 with unusual nice/priority (0 real-time)\n";
  const std::string threads = "0 other threads scanned, 0 with unusual nice/priority (0 real-time)\n";
  const std::string out_of_descriptors =
      "prioscope: error: 302 processes could not be read: Too many open files\n";
  struct Case {
    std::vector<std::string> limits;
    std::vector<std::string> args;
    std::string summary;  // the end of the output
    std::string errors;
    int status;
  };
  const Case cases[] = {
      {{"5", "6", "9", "64"}, {}, processes, "", 0},
      {{"5", "7", "10", "64"}, {"--threads"}, processes + threads, "", 0},
      // The scheduling calls need no descriptor: only the listed processes'
      // stat files (and with --threads every task directory) cannot be read.
      {{"4"},
       {"--selftest"},
       "302 processes scanned, 0 with unusual nice/priority (0 real-time)\n",
       "prioscope: error: 6 processes could not be read: Too many open files\n",
       1},
      {{"4"},
       {"--threads", "--selftest"},
       "302 processes scanned, 0 with unusual nice/priority (0 real-time)\n" + threads,
       "prioscope: error: 302 processes could not be read: Too many open files\n",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const ChildResult run = run_busy(c.limits, cpus, 0, c.args);
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const std::map<std::string, std::string> parts = sections(run.out);
    const std::string& first = parts.at(c.limits[0] + " " + cpus[0]);
    ASSERT_GE(first.size(), c.summary.size()) << first;
    EXPECT_EQ(first.substr(first.size() - c.summary.size()), c.summary) << first;
    for (const std::string& limit : c.limits) {
      for (const std::string& list : cpus) {
        const std::string name = limit + " " + list;
        SCOPED_TRACE("ulimit -n " + limit + ", taskset -c " + list);
        ASSERT_EQ(parts.count(name), 1u) << run.out;
        EXPECT_EQ(parts.at(name), first);
        EXPECT_EQ(parts.count("rc " + name + " " + std::to_string(c.status)), 1u) << run.out;
        EXPECT_EQ(parts.at("err " + name), c.errors);
      }
    }
  }
}

// 3000 processes: beside the one-thread walk (one CPU), the walk of /proc in
// parts from seek positions (several CPUs: more than a first read's worth of
// entries, spread over ids up to about 3000), and, where the descriptors do
// not leave room for the parts, one walk again; the same report every time,
// by the calls and (with --metrics) by every stat file.
TEST(BusyScan, ALargeTableWalkedInPartsGivesTheOneThreadReport) {
  if (const std::string why = why_no_known_namespace(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> cpus = cpu_sets();
  ASSERT_FALSE(cpus.empty());
  const std::vector<std::string> limits = {"1024", "16", "8"};
  const std::string processes = "3002 processes scanned, 60 with unusual nice/priority (0 real-time)\n";
  const TempDir scratch{"prioscope-busy"};
  ASSERT_FALSE(scratch.path.empty());
  const std::vector<std::vector<std::string>> arg_sets = {{}, {"--metrics", scratch.file("busy.prom")}};
  for (const std::vector<std::string>& args : arg_sets) {
    SCOPED_TRACE(joined(args));
    const ChildResult run = run_busy(limits, cpus, 0, args, 3000);
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const std::map<std::string, std::string> parts = sections(run.out);
    const std::string& first = parts.at(limits[0] + " " + cpus[0]);
    ASSERT_GE(first.size(), processes.size()) << first;
    EXPECT_EQ(first.substr(first.size() - processes.size()), processes) << first;
    for (const std::string& limit : limits) {
      for (const std::string& list : cpus) {
        const std::string name = limit + " " + list;
        SCOPED_TRACE("ulimit -n " + limit + ", taskset -c " + list);
        ASSERT_EQ(parts.count(name), 1u) << run.out;
        EXPECT_EQ(parts.at(name), first);
        EXPECT_EQ(parts.count("rc " + name + " 0"), 1u) << run.out;
        EXPECT_EQ(parts.at("err " + name), "");
      }
    }
  }
}

// At every descriptor limit where one thread reads the whole table of 3000,
// so does every CPU count, by the calls and by every stat file, with and
// without threads: the walk in parts gives its descriptors back as each part
// is walked, before what ran short of them is read again. The one thread
// needs the standard streams, /proc and one stat file or task directory.
TEST(BusyScan, EveryLimitThatSufficesForOneThreadSufficesForEveryCpuCount) {
  if (const std::string why = why_no_known_namespace(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> cpus = cpu_sets();
  ASSERT_FALSE(cpus.empty());
  std::vector<std::string> limits;
  for (int limit = 4; limit <= 16; ++limit) limits.push_back(std::to_string(limit));
  limits.push_back("24");
  const TempDir scratch{"prioscope-limits"};
  ASSERT_FALSE(scratch.path.empty());
  const std::string metrics = scratch.file("limits.prom");
  struct Case {
    std::vector<std::string> args;
    int least;  // the smallest limit at which one thread reads everything
  };
  const Case cases[] = {
      {{}, 5},
      {{"--metrics", metrics}, 5},
      {{"--threads"}, 5},  // a task directory holding only the main thread: no stat file in it
      {{"--threads", "--metrics", metrics}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const ChildResult run = run_busy(limits, cpus, 0, c.args, 3000);
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const std::map<std::string, std::string> parts = sections(run.out);
    std::size_t least = 0;
    while (least < limits.size() && (parts.count("rc " + limits[least] + " " + cpus[0] + " 0") == 0 ||
                                     parts.at("err " + limits[least] + " " + cpus[0]) != ""))
      ++least;
    ASSERT_LT(least, limits.size()) << run.out;
    EXPECT_EQ(limits[least], std::to_string(c.least)) << run.out;
    const std::string& first = parts.at(limits[least] + " " + cpus[0]);
    EXPECT_NE(first.find("3002 processes scanned, 60 with unusual nice/priority (0 real-time)\n"),
              std::string::npos)
        << first;
    for (std::size_t i = least; i < limits.size(); ++i) {
      for (const std::string& list : cpus) {
        const std::string name = limits[i] + " " + list;
        SCOPED_TRACE("ulimit -n " + limits[i] + ", taskset -c " + list);
        ASSERT_EQ(parts.count(name), 1u) << run.out;
        EXPECT_EQ(parts.at(name), first);
        EXPECT_EQ(parts.count("rc " + name + " 0"), 1u) << run.out;
        EXPECT_EQ(parts.at("err " + name), "");
      }
    }
  }
}

// The report with the program's own process id (new in every run) as "PID".
std::string without_own_pid(const std::string& report) {
  std::istringstream in(report);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 6 && line.compare(6, 11, " prioscope ") == 0) line.replace(0, 6, "   PID");
    kept += line + "\n";
  }
  return kept;
}

// Under nice 5 the scan's reader threads run at nice 5 too: they must not be
// listed as threads of the program, nor counted.
TEST(BusyScan, ThreadsLeaveTheScansOwnReadersOutOnEveryCpuCount) {
  if (const std::string why = why_no_known_namespace(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<std::string> cpus = cpu_sets();
  ASSERT_FALSE(cpus.empty());
  const ChildResult run = run_busy({"1024"}, cpus, 5, {"--threads"});
  ASSERT_FALSE(run.timed_out) << run.out << run.err;
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  const std::map<std::string, std::string> parts = sections(run.out);
  const std::string first = without_own_pid(parts.at("1024 " + cpus[0]));
  EXPECT_NE(first.find("   PID prioscope            nice +5  priority 25  rt_priority 0  policy OTHER\n"),
            std::string::npos)
      << first;
  const std::string summary =
      "302 processes scanned, 7 with unusual nice/priority (0 real-time)\n"
      "0 other threads scanned, 0 with unusual nice/priority (0 real-time)\n";
  ASSERT_GE(first.size(), summary.size()) << first;
  EXPECT_EQ(first.substr(first.size() - summary.size()), summary) << first;
  for (const std::string& list : cpus) {
    SCOPED_TRACE("taskset -c " + list);
    EXPECT_EQ(without_own_pid(parts.at("1024 " + list)), first);
    EXPECT_EQ(parts.count("rc 1024 " + list + " 0"), 1u) << run.out;
    EXPECT_EQ(parts.at("err 1024 " + list), "");
  }
}

}  // namespace
