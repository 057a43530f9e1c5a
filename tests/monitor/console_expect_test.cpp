/*
 * Runs the console and the watch loop against a fake proc tree in a temporary directory and
 * compares their exact output, errors and exit status. The fixture writes one stat file per
 * process, and each test adds rules files and passes their paths on the command line, or for the
 * watch hands over parsed rules. The statuses checked are 0 for no drift, 1 for a failed scan or
 * baseline write, 2 for a refused command line or rules file, and 3 for drift. The watch test
 * swaps clock, waiting and output for a scripted environment, so it needs no real time.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "monitor/console.h"
#include "monitor/watch_loop.h"
#include "proc_stat.h"
#include "temp_dir.h"

namespace {

// Fields run priority, nice, rt_priority, policy. For a normal task the kernel reports priority as
// 20 plus nice, so nice 5 gives 25 and nice 7 gives 27.
const Sched plain{20, 0, 0, 0};
const Sched niced5{25, 5, 0, 0};
const Sched niced7{27, 7, 0, 0};
// A real-time task's priority in stat is -1 minus its rt_priority: 10 gives -11. Policy 1 is FIFO.
const Sched fifo10{-11, 0, 10, 1};

// The exact listing text, padding included, for the pid 10 and pid 11 that SetUp writes; a change
// to either there must be made here too.
const std::string steady_line =
    "    10 steady               nice +5  priority 25  rt_priority 0  policy OTHER";
const std::string rt_line = "    11 rt                   nice +0  priority -11  rt_priority 10  policy FIFO";

// A tree of three processes, two listed, and the rules files beside it.
class ConsoleExpect : public ::testing::Test {
 protected:
  // Must be declared before root, whose initializer calls dir.file.
  TempDir dir{"prioscope-console-expect"};
  std::string root = dir.file("proc");

  // Pid 12 has nice 0 and a normal policy, so it counts as scanned but is neither listed nor
  // checked against rules. That is why the tests expect 3 scanned and 2 checked. The empty
  // directory serves as a proc root where no process can be read.
  void SetUp() override {
    put(10, "steady", niced5);
    put(11, "rt", fifo10);
    put(12, "idle", plain);
    std::filesystem::create_directories(dir.path / "empty");
  }
  // Calling it again for the same pid gives that process a new state, which the watch test uses to
  // make drift begin and end.
  void put(int pid, const std::string& name, Sched sched) {
    dir.write("proc/" + std::to_string(pid) + "/stat", stat_line(pid, name, sched));
  }
  // Returns the path, not the content, so the result can go straight into the arguments.
  std::string rules(const std::string& name, const std::string& content) {
    dir.write(name, content);
    return dir.file(name);
  }
  RunResult run(std::vector<std::string> args) { return run_console_in(args, root.c_str()); }
};

// Lets two texts be compared without regard to line order, so a test using it must check
// separately any order that matters.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(ConsoleExpect, PrintsOnlyTheDriftAndItsStatus) {
  const std::string exact =
      rules("exact.rules", "process name=steady nice=5\nprocess name=rt policy=FIFO rt=10\n");
  const std::string reniced = rules(
      "reniced.rules", "# steady was at 6\nprocess name=steady nice=6\nprocess name=rt policy=FIFO rt=*\n");
  // Holds three rules, yet the expected summary says 2: a process scan leaves the thread rule out
  // of the count and does not report it as missing.
  const std::string threads = rules("threads.rules", "thread name=x nice=1\n" + read_file(exact));
  struct Case {
    std::vector<std::string> args;
    std::string output;
    int status;
  };
  const Case cases[] = {
      {{"--expect", exact}, "2 tasks checked against 2 rules: 0 unexpected, 0 missing, 0 changed\n", 0},
      {{"--expect=" + exact, "--no-kernel"},
       "2 tasks checked against 2 rules: 0 unexpected, 0 missing, 0 changed\n",
       0},
      {{"--expect", threads}, "2 tasks checked against 2 rules: 0 unexpected, 0 missing, 0 changed\n", 0},
      {{"--expect", reniced},
       "changed    " + steady_line +
           "  expected policy OTHER rt 0 nice +6 (line 2)\n"
           "2 tasks checked against 2 rules: 0 unexpected, 0 missing, 1 changed\n",
       3},
      {{"--json", "--expect", exact},
       "{\"scanned\":3,\"checked\":2,\"rules\":2,\"unexpected\":0,\"missing\":0,\"changed\":0,\"drift\":[]}"
       "\n",
       0},
      {{"--expect", reniced, "--json"},
       "{\"scanned\":3,\"checked\":2,\"rules\":2,\"unexpected\":0,\"missing\":0,\"changed\":1,\"drift\":["
       "{\"drift\":\"changed\",\"rule_line\":2,\"pid\":10,\"name\":\"steady\",\"nice\":5,\"priority\":25,"
       "\"rt_priority\":0,\"policy\":\"OTHER\",\"policy_id\":0,\"real_time\":false,\"kernel\":false,"
       "\"expected\":{\"policy\":\"OTHER\",\"rt_priority\":0,\"nice\":6}}]}\n",
       3},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    EXPECT_EQ(result.output, c.output) << c.args[0];
    EXPECT_EQ(result.status, c.status) << c.args[0];
    // The message after << is evaluated only when the check fails, so errors[0] is not touched
    // while the list is empty.
    EXPECT_TRUE(result.errors.empty()) << result.errors[0];
  }
}

// Status 2 with empty output shows that nothing was scanned or reported. The bad rules file gives
// the same error with --watch, so it is parsed before the watch starts.
TEST_F(ConsoleExpect, ABadFileOrAFormThatSaysSomethingElseStopsTheRunBeforeTheScan) {
  const std::string bad = rules("bad.rules", "process name=steady\nprocess nice=99\n");
  const std::string good = rules("good.rules", "process\n");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--expect", bad}, "prioscope: error: " + bad + ":2: bad number '99' for nice (want -20 to 19 or *)"},
      {{"--expect", dir.file("none.rules")},
       "prioscope: error: cannot read " + dir.file("none.rules") + ": No such file or directory"},
      {{"--expect"}, "prioscope: error: --expect needs a file"},
      {{"--expect="}, "prioscope: error: --expect needs a file"},
      {{"--baseline"}, "prioscope: error: --baseline needs a file"},
      {{"--expect", good, "--selftest"}, "prioscope: error: --expect cannot be combined with --selftest"},
      {{"--baseline", dir.file("b"), "--expect", good},
       "prioscope: error: --expect cannot be combined with --baseline"},
      {{"--baseline", dir.file("b"), "--watch"},
       "prioscope: error: --baseline cannot be combined with --watch"},
      {{"--expect", bad, "--watch"},
       "prioscope: error: " + bad + ":2: bad number '99' for nice (want -20 to 19 or *)"},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, 2) << c.error;
    EXPECT_EQ(result.output, "") << c.error;
    EXPECT_EQ(result.errors, std::vector<std::string>{c.error});
  }
  // The refused combinations named this path as a baseline, and none of them may have created it.
  EXPECT_FALSE(std::filesystem::exists(dir.file("b")));
}

// The rule's count=1 is unmet with 0 tasks, so the report shows one missing. The status is still
// 1, not 3: a failed scan outranks the drift it causes.
TEST_F(ConsoleExpect, AScanThatReadNothingFailsAndSaysWhatIsMissing) {
  const std::string file = rules("r.rules", "process name=steady nice=5 count=1\n");
  const RunResult result = run_console_in({"--expect", file}, dir.file("empty").c_str());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.errors, std::vector<std::string>{"prioscope: error: no process could be read from /proc"});
  EXPECT_EQ(result.output,
            "missing    line 1: process name=steady nice=5 count=1: 0 tasks, expected 1\n"
            "0 tasks checked against 1 rules: 0 unexpected, 1 missing, 0 changed\n");
}

TEST_F(ConsoleExpect, TheBaselineIsWrittenAfterTheReportAndExpectsTheSameState) {
  const std::string file = dir.file("base.rules");
  const RunResult written = run({"--baseline", file});
  EXPECT_EQ(written.status, 0);
  EXPECT_TRUE(written.errors.empty());
  EXPECT_EQ(sorted_lines(written.output),
            sorted_lines(steady_line + "\n" + rt_line + "\n" +
                         "3 processes scanned, 2 with unusual nice/priority (1 real-time)\n"
                         "baseline: 2 rules written to " +
                         file + "\n"));
  // Sorting hid the order, so this checks that the baseline line comes after the whole report.
  EXPECT_TRUE(written.output.ends_with("baseline: 2 rules written to " + file + "\n"));
  const std::string content = read_file(file);
  EXPECT_TRUE(content.starts_with("# prioscope baseline of ")) << content;
  std::vector<std::string> lines = sorted_lines(content);
  // '#' sorts before 'p', so the header comment is the first sorted line. It is dropped because
  // its full text is not fixed here; only its start is checked above.
  lines.erase(lines.begin());
  EXPECT_EQ(lines, (std::vector<std::string>{"process name=rt user=root policy=FIFO rt=10 count=1",
                                             "process name=steady user=root nice=5 count=1"}));
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // Round trip: the written baseline, read back as rules against the unchanged tree, must give no
  // drift.
  const RunResult again = run({"--expect", file});
  EXPECT_EQ(again.output, "2 tasks checked against 2 rules: 0 unexpected, 0 missing, 0 changed\n");
  EXPECT_EQ(again.status, 0);

  // With --json the line goes to standard error: the output stays one JSON document.
  const RunResult json = run({"--json", "--baseline", file});
  EXPECT_EQ(json.output.find("baseline:"), std::string::npos);
  EXPECT_EQ(std::count(json.output.begin(), json.output.end(), '\n'), 1);
  EXPECT_EQ(json.errors, std::vector<std::string>{"baseline: 2 rules written to " + file});
}

TEST_F(ConsoleExpect, ABaselineThatCannotBeWrittenFailsTheRunAndLeavesWhatWasThere) {
  const std::string nowhere = dir.file("no/such/dir/base.rules");
  const RunResult missing = run({"--baseline", nowhere});
  EXPECT_EQ(missing.status, 1);
  // The report is still printed in full when the baseline write fails afterwards.
  EXPECT_NE(missing.output.find("3 processes scanned"), std::string::npos);
  EXPECT_EQ(missing.errors, std::vector<std::string>{"prioscope: error: cannot write baseline " + nowhere +
                                                     ": No such file or directory"});
  const RunResult device = run({"--baseline", "/dev/null"});
  EXPECT_EQ(device.status, 1);
  EXPECT_EQ(device.errors, std::vector<std::string>{
                               "prioscope: error: cannot write baseline /dev/null: Not a regular file"});
  struct stat null_device {};
  // Still a character device, so the refused write did not replace it with a regular file.
  ASSERT_EQ(stat("/dev/null", &null_device), 0);
  EXPECT_TRUE(S_ISCHR(null_device.st_mode));
  // A scan that read nothing keeps an earlier baseline.
  dir.write("kept.rules", "process\n");
  const RunResult empty = run_console_in({"--baseline", dir.file("kept.rules")}, dir.file("empty").c_str());
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(read_file(dir.file("kept.rules")), "process\n");
}

TEST_F(ConsoleExpect, TheMetricsFileCarriesTheDriftGauges) {
  // Gives one drift of each kind: steady has nice 5 where 6 is expected, no process is called
  // gone, and rt matches neither rule. The idle process is not listed, so it does not add to
  // unexpected.
  const std::string file = rules("r.rules", "process name=steady nice=6\nprocess name=gone nice=1\n");
  const std::string metrics = dir.file("m.prom");
  const RunResult result = run({"--expect", file, "--metrics", metrics});
  EXPECT_EQ(result.status, 3);
  const std::string content = read_file(metrics);
  for (const char* line : {"prioscope_expect_drift_tasks{drift=\"unexpected\"} 1\n",
                           "prioscope_expect_drift_tasks{drift=\"missing\"} 1\n",
                           "prioscope_expect_drift_tasks{drift=\"changed\"} 1\n",
                           "prioscope_expect_rules 2\n", "prioscope_scanned_tasks{kind=\"process\"} 3\n"})
    EXPECT_NE(content.find(line), std::string::npos) << line << " in\n" << content;
  // Without --expect the file is as before.
  const RunResult plain_run = run({"--metrics", metrics});
  EXPECT_EQ(read_file(metrics).find("prioscope_expect"), std::string::npos);
  EXPECT_EQ(plain_run.status, 0);
}

// The watch's environment: a clock that stands still, a change of the tree before each
// later scan, and the output kept.
struct StepWatch {
  // One step runs before each scan after the first, so three steps give four scans.
  std::vector<std::function<void()>> steps;
  std::size_t next = 0;
  std::string output;
  timespec now() { return {1000, 0}; }
  timespec wall_now() { return {1700000000, 0}; }
  bool stop_requested() { return false; }
  bool wait_until(const timespec&) {
    // Running out of steps is what ends the watch, since stop_requested always returns false.
    if (next == steps.size()) return false;
    steps[next++]();
    return true;
  }
  WriteOutcome write(std::string_view text, std::string&) {
    output += text;
    return WriteOutcome::written;
  }
  // A fixed stamp, so the expected event lines can begin with a literal T.
  std::string utc_now() { return "T"; }
};

TEST_F(ConsoleExpect, AWatchSaysWhenEachDriftBeginsAndEnds) {
  std::vector<ExpectRule> rules;
  std::string error;
  ASSERT_TRUE(parse_expect_file("process name=steady nice=5\nprocess name=rt policy=FIFO rt=10 count=1\n",
                                "r", rules, error));
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    // Both passes share one tree, and the text pass ends with pid 11 removed, so the starting
    // state is written again.
    put(10, "steady", niced5);
    put(11, "rt", fifo10);
    StepWatch env;
    // The first scan matches both rules and prints only the summary. Then nice 7 against 5 prints
    // changed, removing pid 11 leaves 0 tasks where count=1 wants one and prints missing, and nice
    // 5 again prints ok. A drift that lasts into the next scan is not repeated: steady is still at
    // 7 when pid 11 goes.
    env.steps = {[&] { put(10, "steady", niced7); },
                 [&] { std::filesystem::remove_all(dir.path / "proc" / "11"); },
                 [&] { put(10, "steady", niced5); }};
    WatchSettings settings;
    settings.proc_root = root.c_str();
    settings.interval = 1;
    settings.json = json;
    settings.expect = rules;
    const RunResult result = watch_loop(env, settings);
    EXPECT_EQ(result.status, 0);
    // The ok line ends in spaces because the name is padded to its column width; they are part of
    // the expected text.
    const std::string text =
        "2 tasks checked against 2 rules: 0 unexpected, 0 missing, 0 changed\n"
        "T changed        10 steady               nice +7  priority 27  rt_priority 0  policy OTHER  "
        "expected "
        "policy OTHER rt 0 nice +5 (line 1)\n"
        "T missing    line 2: process name=rt policy=FIFO rt=10 count=1: 0 tasks, expected 1\n"
        "T ok     10 steady              \n";
    const std::string lines =
        "{\"scanned\":3,\"checked\":2,\"rules\":2,\"unexpected\":0,\"missing\":0,\"changed\":0,\"drift\":[]}"
        "\n"
        "{\"time\":\"T\",\"drift\":\"changed\",\"rule_line\":1,\"pid\":10,\"name\":\"steady\",\"nice\":7,"
        "\"priority\":27,\"rt_priority\":0,\"policy\":\"OTHER\",\"policy_id\":0,\"real_time\":false,"
        "\"kernel\":false,\"expected\":{\"policy\":\"OTHER\",\"rt_priority\":0,\"nice\":5}}\n"
        "{\"time\":\"T\",\"drift\":\"missing\",\"rule_line\":2,\"rule\":\"process name=rt policy=FIFO rt=10 "
        "count=1\",\"found\":0,\"count\":\"1\"}\n"
        "{\"time\":\"T\",\"ok\":\"changed\",\"pid\":10,\"name\":\"steady\"}\n";
    EXPECT_EQ(env.output, json ? lines : text);
  }
}

}  // namespace
