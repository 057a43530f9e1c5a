// --baseline and --expect on the built binary: a baseline of tasks of every class
// expects them again, in a private PID namespace and on the machine's own /proc,
// and a renice, a kill and a new real-time task are told as drift, once and in a
// watch as they happen.
#include <gtest/gtest.h>

#include <pwd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "live_child.h"
#include "pid_namespace.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

// Bound for each wait on the live shell. It is longer than the 500 sleeps of 0.01 s, about 5 s,
// that wait_exec spends sleeping on one pid that never execs.
constexpr int step_limit_ms = 10000;

// A regex fragment, not a time: it is joined into larger patterns, so it carries no anchors of its
// own.
const char* const timestamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ";

// Right-aligns a pid in six columns as the text reports do: 42 becomes four blanks and "42". A
// longer pid is not cut, since the width is a minimum, and 16 bytes hold any 32-bit int.
std::string id6(int pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%6d", pid);
  return text;
}

// The JSON with its "scanned" count (how many processes the namespace holds at that moment) as N.
std::string any_scanned(const std::string& json) {
  return std::regex_replace(json, std::regex("\"scanned\":\\d+"), "\"scanned\":N");
}

// A shell function that waits until each pid named has exec'd the program given first.
const char* const wait_exec =
    "wait_exec() { want=$1; shift; for p in \"$@\"; do i=0; "
    "while [ \"$(cat /proc/$p/comm 2>/dev/null)\" != \"$want\" ] && [ $i -lt 500 ]; do sleep 0.01; "
    "i=$((i+1)); "
    "done; "
    "done; }\n";

// getpwuid gives null for a uid without an entry; the number itself then stands in as text.
std::string user_name(uid_t uid) {
  const passwd* entry = getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

// One shell starts ten sleepers and a helper with three threads, writes a baseline of them, then
// holds the same tasks to it three times: as text, as JSON and without threads. Nothing changes in
// between, so each run must find no drift.
TEST(Expect, ABaselineOfEveryClassExpectsItsOwnStateInAPrivatePidNamespace) {
  std::string why;
  if (!namespaces_allowed(why))
    GTEST_SKIP() << "unshare --pid --fork --mount-proc is not permitted here: " << why;
  // Nice value and class pass to children. A test started at nice 5 would turn "nice -n 5" into 10
  // and make the shell itself an unusual task with a rule of its own.
  if (!runs_with_default_values()) GTEST_SKIP() << "the tasks would inherit this test's nice value or class";
  TempDir dir{"prioscope-expect-e2e"};
  // After "sh -c script" the first argument becomes $0, the built binary, then $1 is the directory
  // and $2 the helper. The waits must come before the baseline: until a child has exec'd sleep it
  // still bears the name of the shell, nice or chrt, and its class may not be set yet.
  const std::string script =
      std::string(wait_exec) +
      "d=$1; helper=$2\n"
      "nice -n 5 sleep 600 & p1=$!\n"
      "nice -n 19 sleep 600 & p2=$!\n"
      "nice -n -5 sleep 600 & p3=$!\n"
      "chrt -f 10 sleep 600 & p4=$!\n"
      "chrt -r 20 sleep 600 & p5=$!\n"
      "chrt -b 0 sleep 600 & p6=$!\n"
      "chrt -i 0 sleep 600 & p7=$!\n"
      // A deadline task must be free to run on every CPU, whatever affinity the test runs with.
      "taskset -c \"$(cat /sys/devices/system/cpu/online)\" "
      "chrt -d --sched-runtime 1000000 --sched-deadline 10000000 --sched-period 10000000 0 sleep 600 & "
      "p8=$!\n"
      "chrt -R -f 5 sleep 600 & p9=$!\n"
      "setpriv --reuid=65534 nice -n 3 sleep 600 & p10=$!\n"
      "\"$helper\" \"$d/ready\" fifo:10 nice:5 batch & h=$!\n"
      "wait_exec sleep $p1 $p2 $p3 $p4 $p5 $p6 $p7 $p8 $p9 $p10\n"
      "i=0; while [ ! -e \"$d/ready\" ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done\n"
      "\"$0\" --threads --baseline \"$d/base.rules\" >\"$d/baseline.out\"; echo \"baseline $?\"\n"
      "\"$0\" --threads --expect \"$d/base.rules\"; echo \"expect $?\"\n"
      "\"$0\" --threads --expect \"$d/base.rules\" --json; echo \"json $?\"\n"
      "\"$0\" --expect \"$d/base.rules\"; echo \"no threads $?\"\n";
  // The shell is the first process of the new namespace, so the kernel kills the remaining
  // sleepers when it ends; the script needs no kill of its own.
  const ChildResult run =
      run_binary({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "/bin/sh", "-c",
                  script, prioscope_path(), dir.path.string(), THREAD_HELPER},
                 {}, 60000);
  // This is the status of the script's last echo. The binary's own exit codes are printed by the
  // script and compared in run.out below.
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string ready = read_file(dir.file("ready"));
  // Without one of its values the helper would lack a thread that the expected rules name, so a
  // refusal skips the test.
  if (ready.find("refused") != std::string::npos) GTEST_SKIP() << "a thread's value was refused: " << ready;
  const Lines rules = split_lines(read_file(dir.file("base.rules")));
  ASSERT_FALSE(rules.empty()) << run.out << run.err;
  EXPECT_TRUE(
      std::regex_match(rules[0], std::regex(std::string("# prioscope baseline of .+ at ") + timestamp)))
      << rules[0];
  // The rules hold the full path of the executable, so sleep must resolve to /usr/bin/sleep, and
  // the test must run as root.
  const std::string sleep = "process name=sleep exe=/usr/bin/sleep user=root ";
  const std::string helper = std::string(" exe=") + THREAD_HELPER + " user=root ";
  // Process rules come first, in the order the sleepers were started, then thread rules. The
  // helper process has no line, only its three threads. An ordinary task is told by its nice
  // value, the other classes by policy, with rt= just for FIFO and RR.
  const Lines expected = {
      sleep + "nice=5 count=1",
      sleep + "nice=19 count=1",
      sleep + "nice=-5 count=1",
      sleep + "policy=FIFO rt=10 count=1",
      sleep + "policy=RR rt=20 count=1",
      sleep + "policy=BATCH count=1",
      sleep + "policy=IDLE count=1",
      sleep + "policy=DEADLINE count=1",
      sleep + "policy=FIFO rt=5 reset-on-fork count=1",
      "process name=sleep exe=/usr/bin/sleep user=" + user_name(65534) + " nice=3 count=1",
      "thread name=t-fifo10" + helper + "policy=FIFO rt=10 count=1",
      "thread name=t-nice5" + helper + "nice=5 count=1",
      "thread name=t-batch" + helper + "policy=BATCH count=1",
  };
  EXPECT_EQ(Lines(rules.begin() + 1, rules.end()), expected) << read_file(dir.file("base.rules"));
  const std::string report = read_file(dir.file("baseline.out"));
  // Threads stay out of this count: 13 rules less 3 threads leaves 10. The four real-time ones are
  // FIFO 10, RR 20, DEADLINE and FIFO 5.
  EXPECT_NE(report.find("10 with unusual nice/priority (4 real-time)\n"), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with("baseline: 13 rules written to " + dir.file("base.rules") + "\n")) << report;
  // The baseline's report went to a file, so only its exit code shows here. In the last run the
  // three thread rules are left out of the count, 10 against 10, instead of being told as missing.
  EXPECT_EQ(any_scanned(run.out),
            "baseline 0\n"
            "13 tasks checked against 13 rules: 0 unexpected, 0 missing, 0 changed\n"
            "expect 0\n"
            "{\"scanned\":N,\"checked\":13,\"rules\":13,\"unexpected\":0,\"missing\":0,\"changed\":0,"
            "\"drift\":[]}\n"
            "json 0\n"
            "10 tasks checked against 10 rules: 0 unexpected, 0 missing, 0 changed\n"
            "no threads 0\n")
      << run.err;
  // A chrt, nice or setpriv that was refused would have left its message here.
  EXPECT_EQ(run.err, "");
}

// The machine keeps changing (other work starts and ends niced tasks), so a run whose
// expectation found drift is tried again; kernel threads are there and held to the rules.
TEST(Expect, ABaselineOfThisMachineExpectsItsStateWithKernelThreads) {
  TempDir dir{"prioscope-expect-real"};
  const std::string file = dir.file("machine.rules");
  std::string tries;
  // Each attempt writes a new baseline to the same file, so a change that spoiled one attempt is
  // part of the state the next one expects.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const ChildResult baseline = run_binary({prioscope_path(), "--baseline", file});
    ASSERT_TRUE(baseline.status == 0 || baseline.status == 1) << baseline.err;
    const std::string rules = read_file(file);
    ASSERT_NE(rules.find("\nkernel "), std::string::npos) << "no kernel thread rule:\n" << rules;
    const ChildResult expect = run_binary({prioscope_path(), "--expect", file});
    const std::regex clean("\\d+ tasks checked against \\d+ rules: 0 unexpected, 0 missing, 0 changed\n");
    // The regex must match the whole output, so one drift line before the summary is enough to
    // fail the attempt.
    if (expect.status == 0 && std::regex_match(expect.out, clean)) return;
    ASSERT_TRUE(expect.status == 3 || expect.status == 1) << expect.out << expect.err;
    tries += "attempt " + std::to_string(attempt) + ":\n" + expect.out + expect.err + rules;
  }
  FAIL() << "every attempt found drift:\n" << tries;
}

// In a private PID namespace: a baseline of two niced sleepers, then a watch, then each
// change in turn, each seen as its watch line before the next; the one-shot report in text
// and JSON when all three are there; then the reniced one back and the watch says so.
TEST(Expect, AReniceAKillAndANewFifoTaskAreOneChangedOneMissingAndOneUnexpected) {
  std::string why;
  if (!namespaces_allowed(why))
    GTEST_SKIP() << "unshare --pid --fork --mount-proc is not permitted here: " << why;
  if (!runs_with_default_values())
    GTEST_SKIP() << "the sleepers would inherit this test's nice value or class";
  TempDir dir{"prioscope-expect-drift"};
  // Both watches run in the background while the shell evals commands from its input. Eval keeps
  // $a, $b and $n alive between commands and lets "wait" reap the sleepers, which are the shell's
  // own children. Ids and "rc" lines go to stderr, which leaves stdout to the text watch. End of
  // input ends the loop, and only then are the watches stopped.
  const std::string script =
      std::string(wait_exec) +
      "d=$1\n"
      "nice -n 5 sleep 600 & a=$!\n"
      "nice -n 7 sleep 600 & b=$!\n"
      "wait_exec sleep $a $b\n"
      "\"$0\" --baseline \"$d/r\" >/dev/null || echo \"baseline failed\" >&2\n"
      "\"$0\" --expect \"$d/r\" --watch --interval 0.1 & w=$!\n"
      "\"$0\" --expect \"$d/r\" --watch --interval 0.1 --json >\"$d/watch.json\" & j=$!\n"
      "echo \"ids $a $b\" >&2\n"
      "while read -r cmd; do eval \"$cmd\"; echo \"rc $?\" >&2; done\n"
      "kill -TERM $w $j; wait $w; echo \"watch-status $?\" >&2; wait $j\n";
  LiveChild shell;
  ASSERT_TRUE(start_live_child(shell, {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                                       "/bin/sh", "-c", script, prioscope_path(), dir.path.string()}));
  const std::string clean = "2 tasks checked against 2 rules: 0 unexpected, 0 missing, 0 changed\n";
  // The first report must be out before anything is changed; otherwise the renice could fall into
  // that report and never appear as a watch line.
  ASSERT_TRUE(read_child_until(
      shell, [&](const LiveChild& c) { return c.out.find(clean) != std::string::npos; }, step_limit_ms))
      << "no first drift report; out:\n"
      << shell.out << "\nerr:\n"
      << shell.err;
  EXPECT_EQ(shell.out, clean);
  int a = 0, b = 0;
  // The match starts at the first byte of stderr, so an earlier "baseline failed" makes this fail
  // and is shown.
  ASSERT_EQ(std::sscanf(shell.err.c_str(), "ids %d %d", &a, &b), 2) << shell.err;
  const std::string rule_a = "process name=sleep exe=/usr/bin/sleep user=root nice=5 count=1";
  const std::string rule_b = "process name=sleep exe=/usr/bin/sleep user=root nice=7 count=1";
  EXPECT_EQ(read_file(dir.file("r")).substr(read_file(dir.file("r")).find('\n') + 1),
            rule_a + "\n" + rule_b + "\n");
  // The kernel shows an ordinary task's priority as 20 plus nice, hence 30 for nice 10.
  const std::string changed_a =
      "changed    " + id6(a) +
      " sleep                nice +10  priority 30  rt_priority 0  policy OTHER  expected policy "
      "OTHER rt 0 nice +5 (line 2)";
  const std::string missing_b = "missing    line 3: " + rule_b + ": 0 tasks, expected 1";
  // Sends one command and waits for the shell's "rc N" line after it (the shell may say
  // "Terminated" about a killed job first); that line.
  auto replies = [](const std::string& err) {
    Lines rc;
    for (const std::string& line : split_lines(err))
      if (line.starts_with("rc ")) rc.push_back(line);
    return rc;
  };
  auto run_step = [&](const std::string& command) {
    // Counted before sending, so the reply to an earlier command can't be taken for this one's.
    const std::size_t before = replies(shell.err).size();
    send_to_child(shell, command + "\n");
    const bool done = read_child_until(
        shell, [&](const LiveChild& c) { return replies(c.err).size() > before; }, step_limit_ms);
    EXPECT_TRUE(done) << command << " never finished: " << shell.err;
    // "none" equals no expected reply, so a command that timed out also fails the caller's
    // comparison.
    return done ? replies(shell.err).back() : std::string("none");
  };
  // Every line the watch should have printed so far. The whole list is compared after each step,
  // so a drift told twice is caught as well as a wrong one.
  Lines expected;
  // The watch's lines after its report, without their times; a scan that meets the killed
  // sleeper as a zombie (killed, not yet reaped: its exe no longer reads) says it is
  // unexpected and then ok: those lines are left out.
  auto watch_lines = [&](const std::string& out) {
    Lines lines;
    for (std::string l : split_lines(out)) {
      // The opening report is the one line without a time. It is kept for now so that the list is
      // no longer empty and a second such line would fail the time check; it is erased at the end.
      if (lines.empty() && l == clean.substr(0, clean.size() - 1) && !l.empty()) {
        lines.push_back(l);
        continue;
      }
      EXPECT_TRUE(std::regex_search(l, std::regex(std::string("^") + timestamp + " "))) << l;
      l = l.substr(l.find(' ') + 1);
      // Looks for the pid column followed by the name. The missing-rule line for the same sleeper
      // quotes no pid, so it stays.
      if (l.find(id6(b) + " sleep") == std::string::npos) lines.push_back(l);
    }
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
  };
  auto see = [&](const std::string& line, const std::string& after) {
    expected.push_back(line);
    const bool seen = read_child_until(
        shell, [&](const LiveChild& c) { return watch_lines(c.out).size() >= expected.size(); },
        step_limit_ms);
    ASSERT_TRUE(seen) << "no line after " << after << "; so far:\n" << shell.out;
    EXPECT_EQ(watch_lines(shell.out), expected) << "after " << after;
  };
  // The value is absolute: nice goes from 5 to 10, not to 15.
  ASSERT_EQ(run_step("renice -n 10 -p $a >/dev/null"), "rc 0");
  see(changed_a, "the renice");
  // 143 is 128 plus 15, SIGTERM, as returned by wait. The wait also reaps the sleeper, so it
  // doesn't linger in /proc as a zombie.
  ASSERT_EQ(run_step("kill $b; wait $b"), "rc 143");
  see(missing_b, "the kill");
  ASSERT_EQ(run_step("chrt -f 10 tail -f /dev/null & n=$!; wait_exec tail $n; echo \"new $n\" >&2"), "rc 0");
  int n = 0;
  // The shell writes "new" before the "rc" line that run_step waited for, so the text is already
  // here.
  ASSERT_EQ(std::sscanf(shell.err.substr(shell.err.rfind("new ")).c_str(), "new %d", &n), 1) << shell.err;
  // A real-time task's priority is shown as -1 minus its rt_priority: -11 for 10. No rule fits the
  // task, so no expected values follow.
  const std::string unexpected_n =
      "unexpected " + id6(n) + " tail                 nice +0  priority -11  rt_priority 10  policy FIFO";
  see(unexpected_n, "the new task");

  // The binary's status goes to a file because "rc" reports the echo that follows it: 0 here,
  // though the run itself ends with 3.
  ASSERT_EQ(run_step("\"$0\" --expect \"$d/r\" >\"$d/text\"; echo \"status $?\" >\"$d/text.status\""),
            "rc 0");
  // Drifting tasks come first, then rules short of tasks. The two checked are the reniced sleeper
  // and tail. The sleeper still fills its rule as changed, so that rule isn't also missing.
  EXPECT_EQ(read_file(dir.file("text")),
            changed_a + "\n" + unexpected_n + "\n" + missing_b +
                "\n2 tasks checked against 2 rules: 1 unexpected, 1 missing, 1 changed\n");
  EXPECT_EQ(read_file(dir.file("text.status")), "status 3\n");
  ASSERT_EQ(run_step("\"$0\" --expect \"$d/r\" --json >\"$d/json\"; echo \"status $?\" >\"$d/json.status\""),
            "rc 0");
  // Only the changed entry has an "expected" object, and the missing one has no pid. "found" is a
  // number while "count" is a string.
  EXPECT_EQ(
      any_scanned(read_file(dir.file("json"))),
      "{\"scanned\":N,\"checked\":2,\"rules\":2,\"unexpected\":1,\"missing\":1,\"changed\":1,\"drift\":["
      "{\"drift\":\"changed\",\"rule_line\":2,\"pid\":" +
          std::to_string(a) +
          ",\"name\":\"sleep\",\"nice\":10,\"priority\":30,\"rt_priority\":0,\"policy\":\"OTHER\","
          "\"policy_id\":0,\"real_time\":false,\"kernel\":false,\"expected\":{\"policy\":\"OTHER\","
          "\"rt_priority\":0,\"nice\":5}},"
          "{\"drift\":\"unexpected\",\"pid\":" +
          std::to_string(n) +
          ",\"name\":\"tail\",\"nice\":0,\"priority\":-11,\"rt_priority\":10,\"policy\":\"FIFO\","
          "\"policy_id\":1,\"real_time\":true,\"kernel\":false},"
          "{\"drift\":\"missing\",\"rule_line\":3,\"rule\":\"" +
          rule_b + "\",\"found\":0,\"count\":\"1\"}]}\n");
  EXPECT_EQ(read_file(dir.file("json.status")), "status 3\n");

  ASSERT_EQ(run_step("renice -n 5 -p $a >/dev/null"), "rc 0");
  // When a drift ends the line holds just the pid and the padded name, without values or a rule.
  see("ok " + id6(a) + " sleep               ", "the renice back");
  ASSERT_EQ(run_step("kill $n; wait $n"), "rc 143");
  see("ok " + id6(n) + " tail                ", "the new task's end");
  // End of input ends the shell's read loop, which then sends SIGTERM to both watches; the text
  // watch must answer it with status 0.
  close_child_input(shell);
  ASSERT_TRUE(wait_for_child(shell, step_limit_ms)) << shell.out << shell.err;
  EXPECT_NE(shell.err.find("watch-status 0\n"), std::string::npos) << shell.err;

  Lines json;
  // Leaves out the killed sleeper's zombie lines, as watch_lines does for the text.
  for (const std::string& line : split_lines(read_file(dir.file("watch.json"))))
    if (line.find("\"pid\":" + std::to_string(b) + ",") == std::string::npos) json.push_back(line);
  // The opening report and one line for each of the five changes seen above.
  ASSERT_EQ(json.size(), 6u) << read_file(dir.file("watch.json"));
  EXPECT_EQ(any_scanned(json[0]),
            "{\"scanned\":N,\"checked\":2,\"rules\":2,\"unexpected\":0,\"missing\":0,\"changed\":0,"
            "\"drift\":[]}");
  const std::string t = std::string("\\{\"time\":\"") + timestamp + "\",";
  // In the order of the steps above. An "ok" line names the kind of drift that has ended, and its
  // pattern runs to the closing brace, so it can hold no further fields.
  const std::string kinds[] = {
      "\"drift\":\"changed\",\"rule_line\":2,\"pid\":" + std::to_string(a) + ",",
      "\"drift\":\"missing\",\"rule_line\":3,\"rule\":",
      "\"drift\":\"unexpected\",\"pid\":" + std::to_string(n) + ",",
      "\"ok\":\"changed\",\"pid\":" + std::to_string(a) + ",\"name\":\"sleep\"\\}",
      "\"ok\":\"unexpected\",\"pid\":" + std::to_string(n) + ",\"name\":\"tail\"\\}"};
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_TRUE(std::regex_search(json[i + 1], std::regex("^" + t + kinds[i]))) << json[i + 1];
}

}  // namespace
