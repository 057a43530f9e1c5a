// --no-kernel through the console front-end on fixture process tables:
// kernel threads told apart by their flags word alone, left out of the list
// and counted on their own line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "monitor/console.h"
#include "monitor/report.h"
#include "proc_stat.h"
#include "temp_dir.h"

namespace {

using Args = std::vector<std::string>;

constexpr const char* top_bit_kernel = "2149580864";  // 0x80200040: the bit among others, top bit set
constexpr const char* top_bit_user = "2151678208";    // 0x80400100: top bit set, not the bit

// One task of a fixture table: "PID/stat", or "PID/task/TID/stat" for a thread.
struct FixtureTask {
  int pid;
  int tid;  // 0: the process itself
  std::string name;
  Sched sched;
  bool kernel;  // what the flags word in sched makes it
};

// A kernel thread and a user process with the same name and values, the top
// bit of the flags word with and without PF_KTHREAD, a malformed flags word,
// usual tasks of both kinds and a user thread with values of its own.
const std::vector<FixtureTask>& mixed_tasks() {
  static const std::vector<FixtureTask> tasks = {
      {1, 0, "init", {20, 0, 0, 0, user_flags}, false},
      {2, 0, "kthreadd", {20, 0, 0, 0, kthreadd_flags}, false},
      {10, 0, "migration/0", {-100, 0, 99, 1, kthreadd_flags}, true},
      {11, 0, "migration/0", {-100, 0, 99, 1, user_flags}, false},
      {11, 15, "worker", {23, 3, 0, 0, user_flags}, false},
      {12, 0, "kworker/0:0H", {0, -20, 0, 0, top_bit_kernel}, true},
      {13, 0, "boosted", {0, -20, 0, 0, top_bit_user}, false},
      {14, 0, "odd-flags", {25, 5, 0, 7, "2097152x"}, false},
  };
  return tasks;
}

// The fixture table of tasks under a scratch root, and its report lines in directory order.
struct Fixture {
  TempDir root{"prioscope-kernel"};
  std::vector<FixtureTask> tasks;

  explicit Fixture(std::vector<FixtureTask> t) : tasks(std::move(t)) {
    for (const FixtureTask& task : tasks) {
      const int id = task.tid != 0 ? task.tid : task.pid;
      const std::string path = std::to_string(task.pid) +
                               (task.tid != 0 ? "/task/" + std::to_string(task.tid) : std::string()) +
                               "/stat";
      root.write(path, stat_line(id, task.name, task.sched));
      if (task.tid == 0)
        root.write(std::to_string(task.pid) + "/task/" + std::to_string(task.pid) + "/stat",
                   stat_line(id, task.name, task.sched));
    }
  }
  // The entry lines of the listed tasks, processes in directory order, each
  // process's threads after it; with_kernel keeps kernel threads in.
  std::string lines(bool with_threads, bool with_kernel) const {
    std::string out;
    for (const std::string& name : directory_order(root.path)) {
      for (const FixtureTask& task : tasks) {
        if (std::to_string(task.pid) != name) continue;
        if (task.tid != 0 && !with_threads) continue;
        if (!is_unusual(ProcInfo{0, "", task.sched.nice, 0, task.sched.rt_priority, task.sched.policy}))
          continue;
        if (task.kernel && !with_kernel) continue;
        const ProcInfo info{task.tid != 0 ? task.tid : task.pid,
                            task.name,
                            task.sched.nice,
                            task.sched.priority,
                            task.sched.rt_priority,
                            task.sched.policy,
                            task.tid != 0 ? task.pid : 0,
                            task.kernel};
        std::string one;
        format_report(one, {info}, 1, false);
        out += one.substr(0, one.find('\n') + 1);
      }
    }
    return out;
  }
  RunResult run(const Args& args) const { return run_console_in(args, root.path.c_str()); }
};

TEST(NoKernel, LeavesOutOnlyTasksWithTheKernelFlagAndCountsThemOnTheirOwnLine) {
  const Fixture fixture(mixed_tasks());
  const std::string all = "7 processes scanned, 5 with unusual nice/priority (2 real-time)\n";
  const std::string users = "7 processes scanned, 3 with unusual nice/priority (1 real-time)\n";
  const std::string left_out = "2 kernel threads with unusual nice/priority not listed (1 real-time)\n";
  const std::string threads = "1 other threads scanned, 1 with unusual nice/priority (0 real-time)\n";
  const std::string selftest = "selftest: ok (7 scanned)\n";
  struct Case {
    Args args;
    std::string output;
  };
  const Case cases[] = {
      {{}, fixture.lines(false, true) + all},
      {{"--no-kernel"}, fixture.lines(false, false) + users + left_out},
      {{"--no-kernel", "--no-kernel"}, fixture.lines(false, false) + users + left_out},
      {{"--selftest", "--no-kernel"}, fixture.lines(false, false) + users + left_out + selftest},
      {{"--no-kernel", "--selftest", "--quiet"}, fixture.lines(false, false) + users + left_out + selftest},
      {{"--threads"}, fixture.lines(true, true) + all + threads},
      {{"--threads", "--no-kernel"}, fixture.lines(true, false) + users + threads + left_out},
      {{"--no-kernel", "--selftest", "--threads"},
       fixture.lines(true, false) + users + threads + left_out + selftest},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    const RunResult result = fixture.run(c.args);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, std::vector<std::string>{});
    EXPECT_EQ(result.output, c.output);
  }
  // The kernel thread and the user process of the same name and values: only the user process stays.
  const std::string text = fixture.run({"--no-kernel"}).output;
  EXPECT_NE(text.find("    11 migration/0          nice +0  priority -100  rt_priority 99  policy FIFO\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("    10 migration/0"), std::string::npos) << text;
  EXPECT_NE(text.find("policy EXT"), std::string::npos) << "the malformed flags word stays a user task";
}

TEST(NoKernel, IsASwitchNamedExactly) {
  const Fixture fixture(mixed_tasks());
  for (const char* word : {"--no-kernel=x", "--no-kernel=", "--No-kernel", "--no-kernelx", "--nokernel"}) {
    SCOPED_TRACE(word);
    const RunResult result = fixture.run({"--no-kernel", word});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors, std::vector<std::string>{std::string("prioscope: unknown option ") + word});
  }
}

TEST(NoKernel, SaysAllUserProcessesOnlyWhenKernelThreadsWereLeftOut) {
  const std::string kernel_only_summary = "2 processes scanned, 0 with unusual nice/priority (0 real-time)\n";
  const std::string users_fine = "all user processes run at the default nice 0 / normal policy\n";
  const std::string all_fine = "all processes run at the default nice 0 / normal policy\n";
  struct Case {
    const char* what;
    std::vector<FixtureTask> tasks;
    Args args;
    int status;
    std::string output;  // after the entry lines of the plain run
  };
  const FixtureTask usual_user{1, 0, "init", {20, 0, 0, 0, user_flags}, false};
  const FixtureTask usual_kernel{2, 0, "kthreadd", {20, 0, 0, 0, kthreadd_flags}, false};
  const FixtureTask fifo_kernel{3, 0, "migration/0", {-100, 0, 99, 1, kthreadd_flags}, true};
  const FixtureTask reniced_thread{1, 7, "worker", {25, 5, 0, 0, user_flags}, false};
  const Case cases[] = {
      {"kernel threads left out, nothing listed",
       {usual_user, fifo_kernel},
       {"--no-kernel"},
       0,
       kernel_only_summary + "1 kernel threads with unusual nice/priority not listed (1 real-time)\n" +
           users_fine},
      {"the same without --no-kernel",
       {usual_user, fifo_kernel},
       {},
       0,
       "2 processes scanned, 1 with unusual nice/priority (1 real-time)\n"},
      {"nothing to leave out",
       {usual_user, usual_kernel},
       {"--no-kernel", "--selftest"},
       0,
       "2 processes scanned, 0 with unusual nice/priority (0 real-time)\n"
       "0 kernel threads with unusual nice/priority not listed (0 real-time)\n" +
           all_fine + "selftest: ok (2 scanned)\n"},
      {"a user thread is listed",
       {usual_user, reniced_thread, fifo_kernel},
       {"--threads", "--no-kernel"},
       0,
       kernel_only_summary + "1 other threads scanned, 1 with unusual nice/priority (0 real-time)\n" +
           "1 kernel threads with unusual nice/priority not listed (1 real-time)\n"},
      {"threads scanned, none listed",
       {usual_user, fifo_kernel},
       {"--no-kernel", "--threads"},
       0,
       kernel_only_summary + "0 other threads scanned, 0 with unusual nice/priority (0 real-time)\n" +
           "1 kernel threads with unusual nice/priority not listed (1 real-time)\n" + users_fine},
      {"nothing scanned",
       {},
       {"--no-kernel", "--selftest"},
       1,
       "0 processes scanned, 0 with unusual nice/priority (0 real-time)\n"
       "0 kernel threads with unusual nice/priority not listed (0 real-time)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Fixture fixture(c.tasks);
    const RunResult result = fixture.run(c.args);
    const bool threads = std::find(c.args.begin(), c.args.end(), "--threads") != c.args.end();
    const bool kernel = std::find(c.args.begin(), c.args.end(), "--no-kernel") == c.args.end();
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.output, fixture.lines(threads, kernel) + c.output);
    EXPECT_EQ(result.errors, c.status == 0 ? std::vector<std::string>{}
                                           : std::vector<std::string>{
                                                 "prioscope: error: no process could be read from /proc"});
  }
}

}  // namespace
