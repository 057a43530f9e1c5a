// --no-kernel on the machine's own /proc: the listed tasks, the ones left out
// and the counts, held against the kernel's flags words read by this test.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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

// A stat file in one read; empty when the process is gone (a stream would throw on ESRCH).
std::string read_stat(const char* pid) {
  const int fd = open((std::string("/proc/") + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  close(fd);
  return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
}

// Every process of /proc as its stat file reads now.
std::map<long, Task> read_proc() {
  std::map<long, Task> tasks;
  DIR* dir = opendir("/proc");
  if (!dir) return tasks;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string stat = read_stat(entry->d_name);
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

// Tasks read the same in both reads of /proc (same id, name, flag and class),
// and how many came, went or changed in between (churn).
struct Stable {
  std::map<long, Task> tasks;
  long churn = 0;
};

Stable stable_between(const std::map<long, Task>& before, const std::map<long, Task>& after) {
  Stable s;
  for (const auto& [pid, task] : before) {
    auto it = after.find(pid);
    if (it != after.end() && it->second == task)
      s.tasks[pid] = task;
    else
      ++s.churn;
  }
  for (const auto& [pid, task] : after) s.churn += before.count(pid) == 0;
  return s;
}

// What one plain run and one --no-kernel run, between two reads of /proc,
// show that the reads do not explain: empty when they agree. A task stable
// between the reads is checked one by one; each count may be off by at most
// the churn. Failures that no churn explains are reported at once.
std::vector<std::string> compare_runs() {
  std::vector<std::string> unexplained;
  const std::map<long, Task> before = read_proc();
  const ChildResult plain_run = run_binary({prioscope_path(), "--logic", "run"});
  const ChildResult run = run_binary({prioscope_path(), "--logic", "run", "--no-kernel"});
  const Stable stable = stable_between(before, read_proc());
  EXPECT_EQ(plain_run.status, 0) << plain_run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const Report plain = parse(plain_run.out);
  const Report nk = parse(run.out);
  EXPECT_GE(nk.kernel_left_out, 0) << run.out;
  EXPECT_EQ(plain.kernel_left_out, -1) << "the plain run has no kernel line";
  EXPECT_EQ(static_cast<long>(nk.listed.size()), nk.unusual);

  // A task's flag never changes, so no line of --no-kernel may be a stable kernel thread.
  for (long pid : nk.listed) {
    auto it = stable.tasks.find(pid);
    if (it != stable.tasks.end()) {
      EXPECT_FALSE(it->second.kernel) << pid << " " << it->second.name << " listed by --no-kernel";
    }
  }
  // Values can change between the runs (another program renicing a task back
  // and forth): what follows is only unexplained, and the caller tries again.
  auto note = [&](const std::string& what) { unexplained.push_back(what); };
  long kernel = 0, kernel_rt = 0, user = 0, user_rt = 0;
  for (const auto& [pid, task] : stable.tasks) {
    if (!task.unusual) continue;
    const std::string who = std::to_string(pid) + " (" + task.name + ")";
    if (!plain.listed.count(pid)) note(who + " not in the plain run");
    if (!task.kernel && !nk.listed.count(pid)) note(who + " left out by --no-kernel without the flag");
    (task.kernel ? kernel : user)++;
    if (task.real_time) (task.kernel ? kernel_rt : user_rt)++;
  }
  for (long pid : plain.listed) {
    auto it = stable.tasks.find(pid);
    if (it != stable.tasks.end() && !it->second.kernel && !nk.listed.count(pid))
      note(std::to_string(pid) + " (" + it->second.name + ") in the plain run only, without the flag");
  }
  auto near = [&](const char* what, long got, long want) {
    if (std::labs(got - want) > stable.churn)
      note(std::string(what) + ": " + std::to_string(got) + " against " + std::to_string(want) + ", churn " +
           std::to_string(stable.churn));
  };
  near("kernel threads left out", nk.kernel_left_out, kernel);
  near("of them real-time", nk.kernel_real_time, kernel_rt);
  near("listed by --no-kernel", nk.unusual, user);
  near("of them real-time", nk.real_time, user_rt);
  // The two runs add up: what --no-kernel lists and leaves out is what the plain run lists.
  near("listed and left out against the plain list", nk.unusual + nk.kernel_left_out, plain.unusual);
  near("real-time listed and left out against the plain run's", nk.real_time + nk.kernel_real_time,
       plain.real_time);
  near("scanned against the plain run's", nk.scanned, plain.scanned);  // every process still counts
  if (kernel == 0) note("no stable kernel thread with unusual values");
  return unexplained;
}

// Processes change between runs, so the two runs are compared with reads of
// /proc taken right before and after them (see compare_runs); a comparison
// that churn cannot explain is taken again, up to five times. A task told
// apart wrongly is told apart wrongly every time.
TEST(NoKernelOnTheRealProc, LeavesOutExactlyTheTasksWithTheKernelFlag) {
  long kernel_threads = 0;
  for (const auto& [pid, task] : read_proc()) kernel_threads += task.kernel;
  if (kernel_threads == 0)
    GTEST_SKIP() << "no kernel thread is visible here (a private PID namespace shows none)";
  std::vector<std::string> unexplained;
  int attempts = 0;
  do {
    unexplained = compare_runs();
    ++attempts;
  } while (!unexplained.empty() && !HasFailure() && attempts < 5);
  RecordProperty("attempts", attempts);
  for (const std::string& what : unexplained) ADD_FAILURE() << what;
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
