/*
 * Turns lists of made-up tasks into baseline rules and checks that the rules describe those same
 * tasks. The helpers fill in ExpectTask values, and roundtrip_drift sends them through
 * baseline_rules, baseline_text, parse_expect_file and check_drift, so a name that is badly
 * escaped on writing shows up as a parse error or as drift. The glob tests pin the spelling of a
 * pattern and also that it still matches the name it came from. Rule order is part of the expected
 * results, because one glob can match another group's tasks.
 */
#include <gtest/gtest.h>

#include "monitor/baseline.h"

#include <string>
#include <vector>

#include "monitor/expect.h"
#include "proc_stat.h"

namespace {

// The policy comes before rt here, while proc_info takes rt before policy; swapping them compiles
// without complaint, as both are std::int32_t. The fourth argument to proc_info follows from nice:
// -20 gives 0 and 5 gives 25.
ExpectTask task(std::int32_t pid, std::string name, std::int32_t nice, std::int32_t policy = 0,
                std::int32_t rt = 0, bool kernel = false) {
  ExpectTask t;
  t.info = proc_info(pid, std::move(name), nice, 20 + nice, rt, policy, 0, kernel);
  // Different pids get different start times: pid 20 starts at 520, pid 21 at 521.
  t.info.start_time = 500 + static_cast<std::uint64_t>(pid);
  return t;
}

ExpectTask kthread(std::int32_t pid, std::string name, std::int32_t nice, std::int32_t policy = 0,
                   std::int32_t rt = 0) {
  return task(pid, std::move(name), nice, policy, rt, true);
}

// The exe, uid and user are independently optional, so a test can leave out one detail and keep
// the others, such as a uid without a user name.
ExpectTask user_task(std::int32_t pid, std::string name, std::int32_t nice, std::optional<std::string> exe,
                     std::optional<std::uint32_t> uid, std::optional<std::string> user) {
  ExpectTask t = task(pid, std::move(name), nice);
  t.exe = std::move(exe);
  t.uid = uid;
  t.user = std::move(user);
  return t;
}

// The drift of the tasks against the baseline written from them, as text ("" when none).
std::string roundtrip_drift(const std::vector<ExpectTask>& tasks, int cpus) {
  const std::string file = baseline_text(baseline_rules(tasks, cpus), "host", "2027-01-04T16:00:00Z");
  std::vector<ExpectRule> rules;
  std::string error;
  if (!parse_expect_file(file, "baseline", rules, error)) return error + "\n" + file;
  const DriftReport report = check_drift(rules, tasks, cpus);
  // An empty string is the sole success value; a parse error and drift both come back with the
  // file's text, so a failed expectation shows the rules that caused it.
  if (report.drift.empty()) return "";
  std::string out;
  append_drift_report(out, report, rules, tasks, [](std::string& line, const ExpectTask& t) {
    line += std::to_string(t.info.pid) + " " + t.info.name;
  });
  return out + file;
}

TEST(BaselineGlob, KernelNamesLoseTheirNumbersAndKworkerTheirWork) {
  // Runs of digits become '*', while a blank becomes '?' and the glob characters get a backslash.
  // The text after the dash is dropped just for names that begin with kworker/, even when it is
  // empty: "kworker/1:2-" ends in "-*", but "x-kworker/1-a" keeps its "-a".
  const std::pair<const char*, const char*> cases[] = {
      {"kworker/3:1H-kblockd", "kworker/*:*H-*"},
      {"kworker/u16:2-events_unbound", "kworker/u*:*-*"},
      {"kworker/0:0H", "kworker/*:*H"},
      {"kworker/1:2-", "kworker/*:*-*"},
      {"migration/12", "migration/*"},
      {"irq/9-acpi", "irq/*-acpi"},
      {"irq/124-nvme0q3", "irq/*-nvme*q*"},
      {"rcu_preempt", "rcu_preempt"},
      {"x-kworker/1-a", "x-kworker/*-a"},
      {"a*b?[c]\\", "a\\*b\\?\\[c]\\\\"},
      {"two words", "two?words"},
  };
  for (const auto& [name, glob] : cases) {
    EXPECT_EQ(kernel_name_glob(name), glob) << name;
    EXPECT_TRUE(glob_matches(make_glob(kernel_name_glob(name)), name)) << name;
  }
  // Unlike kernel_name_glob, literal_glob keeps digits. Blanks and control bytes become one '?'
  // each, and the bytes of a UTF-8 letter pass through unchanged.
  const std::pair<std::string, std::string> literals[] = {
      {"Web Content", "Web?Content"}, {"a\tb\nc\x7f", "a?b?c?"}, {"x[1]*", "x\\[1]\\*"}, {"\\", "\\\\"},
      {"caf\xc3\xa9", "caf\xc3\xa9"}, {"#1 a=b", "#1?a=b"},
  };
  for (const auto& [bytes, glob] : literals) {
    EXPECT_EQ(literal_glob(bytes), glob);
    EXPECT_TRUE(glob_matches(make_glob(literal_glob(bytes)), bytes)) << glob;
  }
}

TEST(BaselineFile, GroupsKernelThreadsByGlobAndUserTasksByNameExeAndUser) {
  std::vector<ExpectTask> tasks = {
      kthread(11, "migration/0", 0, 1, 99),
      kthread(12, "kworker/0:0H-kblockd", -20),
      kthread(13, "migration/1", 0, 1, 99),
      kthread(14, "kworker/1:1H", -20),
      kthread(15, "kworker/u8:1H-x", -20),
      kthread(16, "irq/9-acpi", 0, 1, 50),
      task(17, "idle", 0),  // at the defaults: not in the baseline
      user_task(20, "sleep", 5, "/usr/bin/sleep", 0, "root"),
      user_task(21, "sleep", 5, "/usr/bin/sleep", 0, "root"),
      user_task(22, "sleep", 5, "/usr/bin/sleep", 1000, "alice"),
      user_task(23, "sleep", 5, std::nullopt, 65534, std::nullopt),
      user_task(24, "Web Content", -3, "/usr/lib/firefox/firefox", 1000, "alice"),
      user_task(25, "rt", 0, "/opt/rt", 0, "root"),
  };
  // Index 6 is "idle", which therefore yields no rule; index 12 is "rt", whose policy 2 and rt 40
  // come out as RR rt=40. Inserting a task above shifts these indices.
  tasks[6].listed = false;
  tasks[12].info.policy = 2;
  tasks[12].info.rt_priority = 40;
  tasks[12].reset_on_fork = true;
  // The two migration threads equal the CPU count of 2, so they get count=cpus, and the other
  // kernel groups get 1+. User groups carry exact counts, and uid 65534 is written as a number
  // because it has no user name.
  const std::vector<std::string> expected = {
      "kernel name=migration/* policy=FIFO rt=99 count=cpus",
      // After the u8 group: its glob would also claim kworker/u8:1H-x.
      "kernel name=kworker/u*:*H-* nice=-20 count=1+",
      "kernel name=kworker/*:*H-* nice=-20 count=1+",
      "kernel name=kworker/*:*H nice=-20 count=1+",
      "kernel name=irq/*-acpi policy=FIFO rt=50 count=1+",
      "process name=sleep exe=/usr/bin/sleep user=root nice=5 count=2",
      "process name=sleep exe=/usr/bin/sleep user=alice nice=5 count=1",
      "process name=sleep user=65534 nice=5 count=1",
      "process name=Web?Content exe=/usr/lib/firefox/firefox user=alice nice=-3 count=1",
      "process name=rt exe=/opt/rt user=root policy=RR rt=40 reset-on-fork count=1",
  };
  EXPECT_EQ(baseline_rules(tasks, 2), expected);
  EXPECT_EQ(roundtrip_drift(tasks, 2), "");
  // The line feed in the host name becomes '?', which keeps the header on one comment line.
  EXPECT_EQ(baseline_text({"kernel count=1+"}, "box\n1", "2027-01-04T16:00:00Z"),
            "# prioscope baseline of box?1 at 2027-01-04T16:00:00Z\nkernel count=1+\n");
}

TEST(BaselineFile, KernelGlobsThatClaimEachOthersThreadsGiveWayToExactNames) {
  // "ab?*" and "ab??" each match the other's thread: no order serves both.
  const std::vector<ExpectTask> tasks = {kthread(2, "ab 1", -20), kthread(3, "ab  ", -20),
                                         kthread(4, "cd 7", -20)};
  EXPECT_EQ(baseline_rules(tasks, 4), (std::vector<std::string>{"kernel name=ab?1 nice=-20 count=1+",
                                                                "kernel name=ab?? nice=-20 count=1+",
                                                                "kernel name=cd?* nice=-20 count=1+"}));
  EXPECT_EQ(roundtrip_drift(tasks, 4), "");
}

TEST(BaselineFile, ExpectsNoDriftOnTheTasksItWasWrittenFrom) {
  // Names whose globs overlap, details that could not be read, values the file cannot
  // hold exactly, threads, and one per CPU or not.
  std::vector<ExpectTask> tasks;
  int pid = 100;
  // "a1a" becomes a*a, which also matches "aa" and "a1a1a", so these three groups depend on the
  // order of their rules.
  for (const char* name : {"kworker/0:1H-kblockd", "kworker/u9:0H-a", "kworker/1:1H", "kworker/2:2H-b",
                           "ksoftirqd/0", "ksoftirqd/1", "ksoftirqd/2", "a1a", "aa", "a1a1a", "irq/5-x y"})
    tasks.push_back(kthread(pid++, name, -20));
  // Here "a b" is written as a?b, which also matches "a?b" and "a_b"; the tighter patterns must
  // claim their tasks first.
  for (const char* name : {"", "*", "a b", "a?b", "a_b", "[x]", "-", "x=y"}) {
    tasks.push_back(user_task(pid++, name, 3, std::nullopt, std::nullopt, std::nullopt));
    tasks.push_back(user_task(pid++, name, 3, "/bin/" + std::string(name), 7, "u7"));
    tasks.push_back(user_task(pid++, name, 3, "/bin/x", std::nullopt, std::nullopt));
    tasks.push_back(user_task(pid++, name, 3, std::nullopt, 0, "123"));  // a name that reads as a uid
  }
  ExpectTask odd = task(pid++, "odd", 0, 4, 250);  // a policy without a name, rt out of range
  odd.exe = "/x (deleted)";
  tasks.push_back(odd);
  // Two tasks share the name and nice value and differ in thread_of, so the round trip has to cope
  // with a thread beside a process of the same name.
  ExpectTask thread = task(pid++, "worker", 2);
  thread.info.thread_of = 100;
  tasks.push_back(thread);
  tasks.push_back(task(pid++, "worker", 2));
  // The three ksoftirqd threads equal the CPU count just at 3, so the loop covers counts below, at
  // and above a group's size.
  for (int cpus : {1, 2, 3, 4}) EXPECT_EQ(roundtrip_drift(tasks, cpus), "") << cpus << " CPUs";
}

}  // namespace
