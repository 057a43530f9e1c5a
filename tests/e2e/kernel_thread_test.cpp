// --no-kernel on the machine's own /proc: the listed tasks, the ones left out
// and the counts, held against the kernel's flags words read by this test.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "run_binary.h"

namespace {

constexpr std::uint64_t pf_kthread = 0x00200000;

// What this test reads of one stat file: the name and the fields that decide
// whether the task is a kernel thread and whether it is listed.
struct Task {
  std::string name;
  bool kernel = false;
  bool unusual = false;
  bool real_time = false;
  bool operator==(const Task& other) const {
    return name == other.name && kernel == other.kernel && unusual == other.unusual &&
           real_time == other.real_time;
  }
};

std::optional<Task> read_task(const std::string& stat) {
  const std::size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream in(stat.substr(close + 1));
  std::vector<std::string> words;  // words[0] is field 3
  for (std::string w; in >> w;) words.push_back(w);
  if (words.size() < 39) return std::nullopt;
  Task task;
  task.name = stat.substr(open + 1, close - open - 1);
  task.kernel = (std::stoull(words[6]) & pf_kthread) != 0;
  const long nice = std::stol(words[16]), rt_priority = std::stol(words[37]), policy = std::stol(words[38]);
  task.unusual = nice != 0 || policy != 0 || rt_priority > 0;
  task.real_time = rt_priority > 0 || policy == 1 || policy == 2 || policy == 6;
  return task;
}

// Every process of /proc as its stat file reads now.
std::map<long, Task> read_proc() {
  std::map<long, Task> tasks;
  DIR* dir = opendir("/proc");
  if (!dir) return tasks;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string stat = read_file(std::string("/proc/") + entry->d_name + "/stat");
    if (std::optional<Task> task = read_task(stat)) tasks[std::atol(entry->d_name)] = *task;
  }
  closedir(dir);
  return tasks;
}

// One console run's listed ids and its counting lines.
struct Report {
  std::set<long> listed;  // processes, not threads
  long scanned = -1, unusual = -1, real_time = -1;
  long kernel_left_out = -1, kernel_real_time = -1;  // the --no-kernel line
  // Where the counting lines stand (line numbers from 0; -1 when absent).
  int summary_line = -1, thread_summary_line = -1, kernel_line = -1, selftest_line = -1;
};

Report parse(const std::string& out) {
  Report r;
  const std::regex entry(R"(^ *(\d+) .{20} nice [+-]\d+  priority .*)");
  const std::regex summary(
      R"(^(\d+) processes scanned, (\d+) with unusual nice/priority \((\d+) real-time\)$)");
  const std::regex threads(
      R"(^\d+ other threads scanned, \d+ with unusual nice/priority \(\d+ real-time\)$)");
  const std::regex kernel(
      R"(^(\d+) kernel threads with unusual nice/priority not listed \((\d+) real-time\)$)");
  const std::regex selftest(R"(^selftest: ok \(\d+ scanned\)$)");
  const std::regex fine(R"(^all (user )?processes run at the default nice 0 / normal policy$)");
  std::istringstream in(out);
  std::smatch m;
  int number = 0;
  for (std::string line; std::getline(in, line); ++number) {
    if (std::regex_match(line, m, summary)) {
      r.summary_line = number;
      r.scanned = std::stol(m[1]);
      r.unusual = std::stol(m[2]);
      r.real_time = std::stol(m[3]);
    } else if (std::regex_match(line, threads)) {
      r.thread_summary_line = number;
    } else if (std::regex_match(line, m, kernel)) {
      r.kernel_line = number;
      r.kernel_left_out = std::stol(m[1]);
      r.kernel_real_time = std::stol(m[2]);
    } else if (std::regex_match(line, selftest)) {
      r.selftest_line = number;
    } else if (std::regex_match(line, m, entry)) {
      if (line.find("  thread of ") == std::string::npos) r.listed.insert(std::stol(m[1]));
    } else if (!std::regex_match(line, fine)) {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  return r;
}

// The plain run and the --no-kernel run between two reads of /proc. A task is
// stable when both reads show it under the same id with the same name, flag
// and class; only those are checked one by one. Tasks that came, went or
// changed in between (churn) are counted, and every count may be off by at
// most their number.
TEST(NoKernelOnTheRealProc, LeavesOutExactlyTheTasksWithTheKernelFlag) {
  const std::map<long, Task> before = read_proc();
  long kernel_threads = 0;
  for (const auto& [pid, task] : before) kernel_threads += task.kernel;
  if (kernel_threads == 0)
    GTEST_SKIP() << "no kernel thread is visible here (a private PID namespace shows none)";

  const ChildResult plain_run = run_binary({prioscope_path(), "--logic", "run"});
  const ChildResult run = run_binary({prioscope_path(), "--logic", "run", "--no-kernel"});
  const std::map<long, Task> after = read_proc();
  ASSERT_EQ(plain_run.status, 0) << plain_run.err;
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const Report plain = parse(plain_run.out);
  const Report nk = parse(run.out);
  ASSERT_GE(nk.kernel_left_out, 0) << run.out;
  EXPECT_EQ(plain.kernel_left_out, -1) << "the plain run has no kernel line";

  std::map<long, Task> stable;
  long churn = 0;
  for (const auto& [pid, task] : before) {
    auto it = after.find(pid);
    if (it != after.end() && it->second == task)
      stable[pid] = task;
    else
      ++churn;
  }
  for (const auto& [pid, task] : after) churn += before.count(pid) == 0;

  long stable_kernel = 0, stable_kernel_rt = 0, stable_user = 0, stable_user_rt = 0;
  for (const auto& [pid, task] : stable) {
    if (!task.unusual) continue;
    SCOPED_TRACE(std::to_string(pid) + " (" + task.name + ")");
    EXPECT_EQ(plain.listed.count(pid), 1u);
    EXPECT_EQ(nk.listed.count(pid), task.kernel ? 0u : 1u);
    (task.kernel ? stable_kernel : stable_user)++;
    if (task.real_time) (task.kernel ? stable_kernel_rt : stable_user_rt)++;
  }
  // Every line of --no-kernel is a task without the flag, and every task of
  // the plain list that --no-kernel left out has it, unless it was not stable.
  for (long pid : nk.listed) {
    auto it = stable.find(pid);
    if (it != stable.end()) {
      EXPECT_FALSE(it->second.kernel) << pid << " " << it->second.name;
    }
  }
  for (long pid : plain.listed) {
    auto it = stable.find(pid);
    if (it != stable.end() && !nk.listed.count(pid)) {
      EXPECT_TRUE(it->second.kernel) << pid << " " << it->second.name;
    }
  }

  EXPECT_GT(stable_kernel, 0) << "kernel threads with unusual values are expected on a real machine";
  EXPECT_NEAR(nk.kernel_left_out, stable_kernel, churn);
  EXPECT_NEAR(nk.kernel_real_time, stable_kernel_rt, churn);
  EXPECT_NEAR(nk.unusual, stable_user, churn);
  EXPECT_NEAR(nk.real_time, stable_user_rt, churn);
  // The two runs add up: what --no-kernel lists and leaves out is what the plain run lists.
  EXPECT_NEAR(nk.unusual + nk.kernel_left_out, plain.unusual, churn);
  EXPECT_NEAR(nk.real_time + nk.kernel_real_time, plain.real_time, churn);
  EXPECT_NEAR(nk.scanned, plain.scanned, churn);  // every process is still counted
  EXPECT_EQ(static_cast<long>(nk.listed.size()), nk.unusual);
  EXPECT_EQ(static_cast<long>(plain.listed.size()), plain.unusual);
  RecordProperty("churn", std::to_string(churn));
}

// At the top level --no-kernel is an application option: it runs the console
// report even with DISPLAY set, in any order with the other two, repeated as once.
TEST(NoKernelOption, RunsTheConsoleFromTheTopLevelInAnyOrder) {
  const std::vector<std::string> argvs[] = {
      {"--no-kernel"},
      {"--no-kernel", "--no-kernel"},
      {"--quiet", "--threads", "--no-kernel"},
      {"--no-kernel", "--selftest", "--threads"},
      {"--logic", "run", "--selftest", "--no-kernel"},
  };
  for (const std::vector<std::string>& args : argvs) {
    std::vector<std::string> argv{prioscope_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string shown;
    for (const std::string& a : args) shown += " " + a;
    SCOPED_TRACE(shown);
    const ChildResult run = run_binary(argv, ChildEnv{{"DISPLAY=:bogus"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const Report report = parse(run.out);
    const bool selftest = std::find(args.begin(), args.end(), "--selftest") != args.end();
    const bool threads = std::find(args.begin(), args.end(), "--threads") != args.end();
    // The summary, the thread summary when asked, the kernel line, the self-test line when asked.
    ASSERT_GE(report.kernel_line, 0) << run.out;
    EXPECT_EQ(report.kernel_line, report.summary_line + (threads ? 2 : 1)) << run.out;
    EXPECT_EQ(report.thread_summary_line, threads ? report.summary_line + 1 : -1) << run.out;
    EXPECT_EQ(report.selftest_line >= 0, selftest) << run.out;
    if (selftest) {
      EXPECT_GT(report.selftest_line, report.kernel_line) << run.out;
    }
  }
}

}  // namespace
