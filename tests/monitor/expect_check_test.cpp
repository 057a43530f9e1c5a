/*
 * Checks expectation rules against a process tree, from the scan to the printed drift, on small
 * /proc-like trees in temporary directories. build() writes a tree, drift_of() parses rules, scans
 * the tree and prints its drift, and in_directory_order() rearranges a handwritten answer to fit
 * the order in which readdir returns the ids. One test feeds a generated baseline back in as rules
 * and expects no drift. The baseline and owner tests need root, since their rules expect
 * directories owned by root and one is handed to another owner.
 */
#include <gtest/gtest.h>

#include "monitor/expect_check.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "monitor/report.h"
#include "monitor/scan.h"
#include "proc_stat.h"
#include "temp_dir.h"

namespace {

// The values are priority, nice, rt_priority and policy number. A normal task shows priority 20 +
// nice, so nice 5 gives 25; a FIFO task shows -1 - rt, so rt 10 gives -11.
const Sched plain{20, 0, 0, 0};
const Sched niced5{25, 5, 0, 0};
const Sched niced7{27, 7, 0, 0};
const Sched fifo10{-11, 0, 10, 1};

// One process of a fixture tree: its stat line, and the files a rule may read.
struct FixtureTask {
  int pid;
  std::string name;
  Sched sched;
  std::string exe;      // the exe link's target; "" for none
  std::string cmdline;  // NUL-separated
  std::string cgroup;   // the cgroup file
  std::vector<std::pair<int, Sched>> threads = {};
};

void build(const TempDir& root, const std::vector<FixtureTask>& tasks) {
  for (const FixtureTask& t : tasks) {
    const std::string dir = std::to_string(t.pid);
    root.write(dir + "/stat", stat_line(t.pid, t.name, t.sched));
    root.write(dir + "/cmdline", t.cmdline);
    root.write(dir + "/cgroup", t.cgroup);
    // The link may dangle, as create_symlink does not look for its target, so the fixture paths
    // need not exist on the test machine. Its directory must exist by now, which the writes above
    // see to.
    if (!t.exe.empty()) std::filesystem::create_symlink(t.exe, root.path / dir / "exe");
    // A thread gets the process name plus "-w", so a rule on the name can tell it from its
    // process.
    for (const auto& [tid, sched] : t.threads)
      root.write(dir + "/task/" + std::to_string(tid) + "/stat", stat_line(tid, t.name + "-w", sched));
  }
}

// The drift of the tree's listed tasks (as a scan lists them) against the rules, as text.
std::string drift_of(const TempDir& root, const std::string& file, bool threads = false) {
  std::vector<ExpectRule> rules;
  std::string error;
  EXPECT_TRUE(parse_expect_file(file, "rules", rules, error)) << error;
  // The report refers to rules by position, so the check and the printing below must both get this
  // filtered list. The summary then counts the rules that apply, not those in the file.
  rules = applicable_rules(rules, threads, false);
  ScanOptions options;
  options.task_threads = threads;
  const ScanResult scan = scan_processes_with(root.path.c_str(), options);
  const ExpectCheck check = check_scan(root.path.c_str(), rules, scan, threads, false);
  std::string out;
  append_drift_report(out, check.report, rules, check.tasks, [](std::string& line, const ExpectTask& t) {
    append_report_line(line, t.info);
    // The report line ends in a newline, which has to go because a changed task's line continues
    // with what was expected.
    line.pop_back();
  });
  return out;
}

// The expected drift with its task lines in the tree's directory order (where readdir
// meets each id), as the check reports them; the missing lines and the summary stay last.
std::string in_directory_order(const TempDir& root, const std::string& drift) {
  std::vector<std::int32_t> order;
  // Threads are read too, so that a thread's line also finds its place.
  for (const ProcInfo& info : read_every_task(root.path.c_str(), true)) order.push_back(info.pid);
  std::vector<std::string> task_lines, rest;
  std::istringstream in(drift);
  for (std::string line; std::getline(in, line);)
    (line.starts_with("unexpected") || line.starts_with("changed") ? task_lines : rest)
        .push_back(line + "\n");
  auto place = [&](const std::string& line) {
    // The id is right-aligned in the six columns from offset 11, after the padded drift word:
    // "unexpected     20 python3" gives "    20", and stoi skips the blanks. A change of the
    // report's column widths must be followed here.
    const int pid = std::stoi(line.substr(11, 6));
    return std::find(order.begin(), order.end(), pid) - order.begin();
  };
  // An id absent from the tree gets the end position and sorts last.
  std::stable_sort(task_lines.begin(), task_lines.end(),
                   [&](const std::string& a, const std::string& b) { return place(a) < place(b); });
  std::string out;
  for (const std::string& line : task_lines) out += line;
  for (const std::string& line : rest) out += line;
  return out;
}

TEST(ExpectCheck, DriftOnAFixtureTree) {
  const std::string v2 = "0::/system.slice/app.service\n";
  // In the v1 form the unit comes from the name=systemd line, not the cpu one: session-1.scope is
  // what lets process 21 match unit=*.scope below.
  const std::string v1 = "12:cpu,cpuacct:/x\n1:name=systemd:/user.slice/user-0.slice/session-1.scope\n";
  // The command lines hold NULs, so their lengths are given; a plain literal would end at the
  // first one. Init and thread 32 have default values and are not listed by the scan, which leaves
  // 20, 21, 30 and thread 31: the 4 tasks of the first case.
  const std::vector<FixtureTask> machine = {
      {1, "init", plain, "/sbin/init", std::string("/sbin/init\0splash\0", 18), v2},
      {20, "python3", niced5, "/usr/bin/python3", std::string("python3\0/srv/worker.py\0", 23), v2},
      {21, "python3", niced7, "/usr/bin/python3", std::string("python3\0/srv/server.py\0", 23), v1},
      {30, "rt", fifo10, "/opt/rt", std::string("rt\0", 3), v2, {{31, fifo10}, {32, plain}}},
  };
  const std::string expected =
      "process name=python3 cmd=*worker.py nice=5 count=1\n"
      "process name=python3 exe=/usr/bin/* unit=*.scope nice=7\n"
      "process name=rt cgroup=/system.slice/* unit=app.service policy=FIFO rt=10\n"
      "thread name=rt-w policy=FIFO rt=10 count=1\n";
  struct Case {
    const char* what;
    std::string rules;
    bool threads;
    std::string drift;
  };
  // In the third case worker.py runs at nice 5 and server.py at 7, the reverse of their rules.
  // Name and values alone would pair them without drift, so two changes show that the command line
  // decides. In the fourth, init is not listed, yet its rule is one task short and claims it,
  // which makes 4 tasks checked instead of 3.
  const Case cases[] = {
      {"exact", expected, true, "4 tasks checked against 4 rules: 0 unexpected, 0 missing, 0 changed\n"},
      {"thread rules apart without --threads", expected, false,
       "3 tasks checked against 3 rules: 0 unexpected, 0 missing, 0 changed\n"},
      {"told apart by the command line: each of them reniced",
       "process name=python3 cmd=*server.py nice=5 count=1\nprocess name=python3 cmd=*worker.py nice=7 "
       "count=1\n"
       "process name=rt policy=FIFO rt=10\n",
       false,
       "changed        20 python3              nice +5  priority 25  rt_priority 0  policy OTHER  expected "
       "policy "
       "OTHER rt 0 nice +7 (line 2)\n"
       "changed        21 python3              nice +7  priority 27  rt_priority 0  policy OTHER  expected "
       "policy "
       "OTHER rt 0 nice +5 (line 1)\n"
       "3 tasks checked against 3 rules: 0 unexpected, 0 missing, 2 changed\n"},
      {"a task at the defaults is the one a short rule meant",
       "process name=init exe=/sbin/init cmd=*splash nice=-5 count=1\n" + expected, false,
       "changed         1 init                 nice +0  priority 20  rt_priority 0  policy OTHER  expected "
       "policy "
       "OTHER rt 0 nice -5 (line 1)\n"
       "4 tasks checked against 4 rules: 0 unexpected, 0 missing, 1 changed\n"},
      {"a rule on an exe that is not there", "process name=python3 exe=/usr/bin/python2 nice=5\n", false,
       "unexpected     20 python3              nice +5  priority 25  rt_priority 0  policy OTHER\n"
       "unexpected     21 python3              nice +7  priority 27  rt_priority 0  policy OTHER\n"
       "unexpected     30 rt                   nice +0  priority -11  rt_priority 10  policy FIFO\n"
       "missing    line 1: process name=python3 exe=/usr/bin/python2 nice=5: 0 tasks, expected 1+\n"
       "3 tasks checked against 1 rules: 3 unexpected, 1 missing, 0 changed\n"},
  };
  TempDir root{"prioscope-expect"};
  build(root, machine);
  for (const Case& c : cases)
    EXPECT_EQ(drift_of(root, c.rules, c.threads), in_directory_order(root, c.drift)) << c.what;
}

TEST(ExpectCheck, ABaselineOfAFixtureTreeExpectsItsState) {
  TempDir root{"prioscope-expect"};
  const std::string v2 = "0::/system.slice/app.service\n";
  // Processes 20 and 21 share name, exe and values and fold into one rule with count=2, while 22
  // differs in its exe and gets its own. Process 30 has no exe link, so its rule has no exe
  // matcher. Init has default values and yields no rule.
  build(root, {{1, "init", plain, "/sbin/init", "", v2},
               {20, "python3", niced5, "/usr/bin/python3", "", v2},
               {21, "python3", niced5, "/usr/bin/python3", "", v2},
               {22, "python3", niced5, "/usr/bin/python2", "", v2},
               {30, "rt", fifo10, "", "", v2, {{31, fifo10}}}});
  ScanOptions options;
  options.task_threads = true;
  const ScanResult scan = scan_processes_with(root.path.c_str(), options);
  int rules = 0;
  const std::string file = scan_baseline_text(root.path.c_str(), scan, false, "2027-01-04T17:00:00Z", rules);
  EXPECT_EQ(rules, 4);
  std::vector<std::string> lines;
  // Skips the first line, which is a header and not a rule.
  std::istringstream in(file.substr(file.find('\n') + 1));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());  // written in directory order, which readdir picks here
  EXPECT_EQ(lines,
            (std::vector<std::string>{"process name=python3 exe=/usr/bin/python2 user=root nice=5 count=1",
                                      "process name=python3 exe=/usr/bin/python3 user=root nice=5 count=2",
                                      "process name=rt user=root policy=FIFO rt=10 count=1",
                                      "thread name=rt-w user=root policy=FIFO rt=10 count=1"}));
  // The baseline must parse as a rules file and claim the 5 listed tasks it was made from, thread
  // 31 included.
  EXPECT_EQ(drift_of(root, file, true),
            "5 tasks checked against 4 rules: 0 unexpected, 0 missing, 0 changed\n");
}

TEST(ExpectCheck, OwnersAreMatchedByNameOrUid) {
  TempDir root{"prioscope-expect"};
  build(root, {{40, "daemon", niced5, "", "", ""}, {41, "job", niced5, "", "", ""}});
  // The owner of a task is the owner of its directory, so chown is enough to give job another
  // user.
  ASSERT_EQ(chown((root.path / "41").c_str(), 65534, 65534), 0) << "the test runs as root";
  const std::string nobody = getpwuid(65534) != nullptr ? getpwuid(65534)->pw_name : "65534";
  EXPECT_EQ(drift_of(root, "process name=daemon user=root nice=5\nprocess name=job user=" + nobody +
                               " nice=5\nprocess name=job user=65534 nice=5 count=0-1\n"),
            "2 tasks checked against 3 rules: 0 unexpected, 0 missing, 0 changed\n");
  EXPECT_EQ(drift_of(root, "process user=0 nice=5 count=2\n"),
            "unexpected     41 job                  nice +5  priority 25  rt_priority 0  policy OTHER\n"
            "missing    line 1: process user=0 nice=5 count=2: 1 tasks, expected 2\n"
            "2 tasks checked against 1 rules: 1 unexpected, 1 missing, 0 changed\n");
}

TEST(ExpectCheck, EveryTaskIsReadInDirectoryOrderWithThreadsAfterTheirProcess) {
  TempDir root{"prioscope-expect"};
  build(root, {{7, "a", plain, "", "", "", {{8, niced5}, {9, plain}}}, {10, "b", niced5, "", "", ""}});
  // A directory whose name is not a number must be skipped even though it has a stat file.
  root.write("self-not-a-task/stat", "x");
  std::vector<std::string> seen;
  for (const ProcInfo& info : read_every_task(root.path.c_str(), true))
    seen.push_back(std::to_string(info.pid) + "/" + std::to_string(info.thread_of));
  std::sort(seen.begin(), seen.end());
  // Tasks at default values are read as well, unlike in a scan's list. The second number is the
  // owning process, 0 for a process itself. The sort is by text, so "10/0" comes before "7/0".
  EXPECT_EQ(seen, (std::vector<std::string>{"10/0", "7/0", "8/7", "9/7"}));
  EXPECT_EQ(read_every_task(root.path.c_str(), false).size(), 2u);
  // Ids in a fixture tree are made up and may belong to unrelated live processes, so the kernel is
  // asked just for the real /proc.
  EXPECT_FALSE(expect_source(root.path.c_str()).ask_kernel);
  EXPECT_TRUE(expect_source("/proc").ask_kernel);
}

}  // namespace
