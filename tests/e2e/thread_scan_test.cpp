// The built binary's --threads on the real kernel, in a private PID namespace
// where the listed set is exact: a helper process whose threads set their own
// nice value or class, checked against the kernel's /proc/PID/task/TID/stat.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "run_binary.h"
#include "sections.h"
#include "temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

// One thread as the kernel shows it in its task stat file.
struct KernelTask {
  long tid = 0;
  std::string name;
  // Kept signed, because the kernel prints priority below zero for a real-time thread: a FIFO
  // thread at rt_priority 20 shows priority -21.
  long priority = 0, nice = 0, rt_priority = 0, policy = 0;
};

// Cuts the name out between the first "(" and the last ")", since a thread name may itself hold
// blanks or brackets that would shift a plain split into words. Returns false when the brackets
// are missing or too few fields follow them.
bool parse_task(const std::string& stat, KernelTask& task) {
  std::size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  task.tid = std::atol(stat.c_str());
  task.name = stat.substr(open + 1, close - open - 1);
  std::istringstream in(stat.substr(close + 1));
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.size() < 39) return false;  // words[0] is field 3
  // An index here is the kernel's field number less 3: priority is field 18, so words[15]; nice is
  // 19, rt_priority 40 and policy 41. The last of these, words[38], is why at least 39 words are
  // needed above.
  task.priority = std::stol(words[15]);
  task.nice = std::stol(words[16]);
  task.rt_priority = std::stol(words[37]);
  task.policy = std::stol(words[38]);
  return true;
}

// Builds the report line expected for a thread from the kernel's values alone, so that the
// program's output is compared with something it did not produce. The column widths and double
// blanks matter, as the result is compared byte for byte.
std::string thread_line(const KernelTask& t, long pid) {
  // Indexed by the kernel's policy number. The "?" holds the place of number 4, so that IDLE stays
  // at 5.
  const char* names[] = {"OTHER", "FIFO", "RR", "BATCH", "?", "IDLE", "DEADLINE", "EXT"};
  const char* policy = t.policy >= 0 && t.policy <= 7 ? names[t.policy] : "?";
  // The limits are exclusive: nice 5 and nice 10 get no marker, nice 15 is marked as deprioritized
  // and nice -3 as boosted.
  const char* marker = t.nice < 0    ? "  <-- negative nice (boosted)"
                       : t.nice > 10 ? "  <-- heavily deprioritized"
                                     : "";
  char text[256];
  std::snprintf(text, sizeof text,
                "%6ld %-20.20s nice %+ld  priority %ld  rt_priority %ld  policy %s  thread of %ld%s\n", t.tid,
                t.name.c_str(), t.nice, t.priority, t.rt_priority, policy, pid, marker);
  return text;
}

TEST(ThreadScanE2E, ListsTheThreadsThatSetTheirOwnValuesAsTheKernelShowsThem) {
  // Nice value and class pass on to children. Started under nice 5, for example, the helper's main
  // thread would no longer be at the default and the counts expected below would be wrong.
  if (getpriority(PRIO_PROCESS, 0) != 0 || sched_getscheduler(0) != SCHED_OTHER)
    GTEST_SKIP() << "this test runs with a nice value or class that the helper would inherit";
  // Tries the same unshare options on a command that does nothing, so that a missing permission
  // skips the test and a later failure of the real script counts as a failure.
  const ChildResult probe = run_binary({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/true"});
  if (probe.status != 0)
    GTEST_SKIP() << "unshare --pid --fork --mount-proc is not permitted here: " << probe.err;
  const TempDir temp{"prioscope-threads"};
  ASSERT_FALSE(temp.path.empty());
  const std::string dir = temp.path.string();

  // Inside the namespace: the shell (1), the helper and the program are all
  // the processes there are while the program runs.
  const std::string script =
      "d=$1; helper=$2\n"
      "\"$helper\" \"$d/ready\" plain nice:5 nice:15 batch idle fifo:20 nice:-3 & h=$!\n"
      "n=0\n"
      "until [ -e \"$d/ready\" ]; do\n"
      "  kill -0 $h 2>/dev/null || { echo 'the helper ended' >&2; exit 3; }\n"
      "  n=$((n + 1)); [ $n -gt 12000 ] && { echo 'the helper never got ready' >&2; exit 3; }\n"
      "  sleep 0.01\n"
      "done\n"
      "echo \"== helper $h\"; cat \"$d/ready\"\n"
      "echo '== plain'; \"$0\" --logic run; echo \"== plain rc $?\"\n"
      "echo '== threads'; \"$0\" --logic run --threads; echo \"== threads rc $?\"\n"
      "echo '== top level'; \"$0\" --threads; echo \"== top level rc $?\"\n"
      "echo '== tasks'; for t in $(ls -U /proc/$h/task); do cat /proc/$h/task/$t/stat; done\n"
      "kill $h\n";
  // Its idle-class thread reaches the barrier late on a busy machine: minutes, not seconds.
  const ChildResult run = run_binary({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
                                      script, prioscope_path(), dir, THREAD_HELPER},
                                     {}, 300000);
  ASSERT_FALSE(run.timed_out) << run.out << run.err;
  // The script leaves with 3 when the helper ends early or never gets ready; otherwise this is the
  // status of its last command, the kill.
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");

  const std::map<std::string, std::string> parts = sections(run.out);
  long helper = 0;
  // The helper's PID is known only inside the namespace, so the script puts it into the section
  // name; the number starts after the 7 characters of "helper ". PID 1 is the shell, hence the
  // check for more than 1.
  for (const auto& [name, text] : parts)
    if (name.rfind("helper ", 0) == 0) helper = std::atol(name.c_str() + 7);
  ASSERT_GT(helper, 1) << run.out;
  const std::string ready = parts.at("helper " + std::to_string(helper));
  // What an unprivileged thread may do to itself must have worked.
  for (const char* name : {"t-nice5 ok", "t-nice15 ok", "t-batch ok", "t-idle ok", "t-plain ok"})
    EXPECT_NE(ready.find(std::string(name) + "\n"), std::string::npos) << name << " in\n" << ready;

  // The kernel's values, in task-directory order.
  std::vector<KernelTask> tasks;
  // The script lists the task directory with ls -U, unsorted. The expected lines are built in this
  // order, so sorting the tasks here would break the comparison of the whole output.
  std::istringstream stats(parts.at("tasks"));
  for (std::string stat; std::getline(stats, stat);) {
    KernelTask task;
    ASSERT_TRUE(parse_task(stat, task)) << stat;
    tasks.push_back(task);
  }
  // The main thread and one thread for each of the seven settings, including those whose setting
  // was refused.
  ASSERT_EQ(tasks.size(), 8u) << parts.at("tasks");
  // The names differ because the helper drops just the colon: nice:-3 becomes t-nice-3. A name
  // that is not there yields a zeroed task, which fails the checks for nonzero values below.
  std::map<std::string, KernelTask> by_name;
  for (const KernelTask& t : tasks) by_name[t.name] = t;
  EXPECT_EQ(by_name["t-nice5"].nice, 5);
  EXPECT_EQ(by_name["t-nice15"].nice, 15);
  EXPECT_EQ(by_name["t-batch"].policy, 3);
  EXPECT_EQ(by_name["t-idle"].policy, 5);
  // A real-time class and a negative nice value may need privilege. When refused, the thread keeps
  // its defaults and is left out of the expected list further down.
  if (ready.find("t-fifo20 ok\n") != std::string::npos) {
    EXPECT_EQ(by_name["t-fifo20"].policy, 1);
    EXPECT_EQ(by_name["t-fifo20"].rt_priority, 20);
  }
  if (ready.find("t-nice-3 ok\n") != std::string::npos) {
    EXPECT_EQ(by_name["t-nice-3"].nice, -3);
  }
  // Only the threads changed: the main thread keeps the values it started with.
  ASSERT_EQ(tasks.front().tid, helper);
  // The first task is the main thread, whose id equals the PID.
  EXPECT_EQ(tasks.front().nice, 0);
  EXPECT_EQ(tasks.front().policy, 0);

  std::string thread_lines;
  int listed = 0, real_time = 0;
  for (const KernelTask& t : tasks) {
    // The main thread stands for the process and is not listed as a thread. Threads with default
    // values, such as t-plain or a refused t-fifo20, are not listed either.
    if (t.tid == helper || (t.nice == 0 && t.policy == 0 && t.rt_priority <= 0)) continue;
    thread_lines += thread_line(t, helper);
    ++listed;
    // The policy is tested as well as the priority, because a DEADLINE thread (6) counts as
    // real-time with rt_priority 0.
    if (t.rt_priority > 0 || t.policy == 1 || t.policy == 2 || t.policy == 6) ++real_time;
  }
  // nice5, nice15, batch and idle need no privilege, so four lines are certain; with fifo20 and
  // nice-3 allowed there are six, one of them real-time.
  EXPECT_GE(listed, 4);
  // No process counts as unusual although its threads do, since the helper's main thread stays at
  // the default.
  const std::string processes = "3 processes scanned, 0 with unusual nice/priority (0 real-time)\n";
  char counts[128];
  std::snprintf(counts, sizeof counts,
                "7 other threads scanned, %d with unusual nice/priority (%d real-time)\n", listed, real_time);
  EXPECT_EQ(parts.at("plain"), processes + "all processes run at the default nice 0 / normal policy\n");
  EXPECT_EQ(parts.at("threads"), thread_lines + processes + counts);
  // --threads without --logic run must print exactly the same report.
  EXPECT_EQ(parts.at("top level"), thread_lines + processes + counts);
  for (const char* rc : {"plain rc 0", "threads rc 0", "top level rc 0"})
    EXPECT_EQ(parts.count(rc), 1u) << rc;
}

}  // namespace
