// The built binary's --watch on the real kernel, and the stop signals of a
// console run that holds its log open: changes made to real tasks, stops at
// random moments, readers that go away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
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

// Limits for a loaded two-core machine: what should take a fraction of a second.
constexpr int line_limit_ms = 5000;
// For a child to end, as opposed to printing its next line.
constexpr int end_limit_ms = 10000;

const char* const timestamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ";
// The time, a sign, the task's number, its name padded to exactly 20 characters, and the rest. A
// line cut before the end of the name cannot match.
const std::regex change_line(std::string(timestamp) + " ([-+~]) +(\\d+) (.{20}) (.*)");
// The sign of nice is required, even for +0, while priority may be negative, as it is for
// real-time tasks. The two optional tails are the owner of a thread and the marker for a notable
// nice value.
const std::regex report_line(
    " *\\d+ .{20} nice [-+]\\d+  priority -?\\d+  rt_priority \\d+  policy \\S+(  thread of \\d+)?(  <-- "
    ".*)?");
const std::regex summary_line(
    "\\d+ (processes|other threads) scanned, \\d+ with unusual nice/priority \\(\\d+ real-time\\)");
// Written without its newline because it is compared with split lines. It also tells a test that
// the first report of an all-default system has arrived.
const char* const all_default = "all processes run at the default nice 0 / normal policy";

// Every line is a report line, a summary, the all-default line or a change line, and the last one ends.
void expect_whole_lines(const std::string& out) {
  // No output has no cut line, and back() must not be called on an empty string.
  if (out.empty()) return;
  EXPECT_EQ(out.back(), '\n') << "a cut last line: ..."
                              << out.substr(out.size() > 200 ? out.size() - 200 : 0);
  for (const std::string& line : split_lines(out)) {
    // regex_match must cover the whole line, so two lines run together or half a line fail even if
    // a valid part is inside.
    const bool known = std::regex_match(line, change_line) || std::regex_match(line, report_line) ||
                       std::regex_match(line, summary_line) || line == all_default;
    EXPECT_TRUE(known) << "not a whole line: [" << line << "]";
  }
}

// The log: its header, whole sample rows, and one shutdown row, the last. counts: the
// sample rows carry the five count columns.
void expect_whole_log(const std::string& log, bool counts, std::size_t least_samples = 1) {
  const Lines rows = split_lines(log);
  // The header, the samples and the shutdown row: three rows at the default of one sample. A
  // failed assertion here ends only this function, and the calling test goes on.
  ASSERT_GE(rows.size(), 1 + least_samples + 1) << log;
  EXPECT_EQ(rows[0],
            "timestamp,app,event,processes_total,processes_running,processes_sleeping,processes_zombie,"
            "threads_total");
  // Without counts the five columns are still there but empty, so the row has as many fields as
  // the header.
  const std::regex sample(std::string(timestamp) +
                          (counts ? ",prioscope,sample,\\d+,\\d+,\\d+,\\d+,\\d+" : ",prioscope,sample,,,,,"));
  const std::regex shutdown(std::string(timestamp) + ",prioscope,shutdown,,,,,");
  // Stops before the last row, so a shutdown row anywhere in the middle is reported as a bad
  // sample.
  for (std::size_t i = 1; i + 1 < rows.size(); ++i) EXPECT_TRUE(std::regex_match(rows[i], sample)) << rows[i];
  EXPECT_TRUE(std::regex_match(rows.back(), shutdown)) << log;
  EXPECT_EQ(log.back(), '\n');
}

// The change lines of the output, without their time.
Lines change_lines(const std::string& out) {
  Lines changes;
  for (const std::string& line : split_lines(out)) {
    std::smatch m;
    // The time holds no blank, so the text after the first blank starts with the sign. Order and
    // repeats are kept, which lets a caller notice a change that was printed twice.
    if (std::regex_match(line, m, change_line)) changes.push_back(line.substr(line.find(' ') + 1));
  }
  return changes;
}

// Uses the monotonic clock, so a correction of the system time during a test cannot distort a
// measured delay or a limit.
double now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// In a private PID namespace the shell (1), two sleepers and the watch are all there is; the
// test sends the shell one command at a time and waits for its change line before the next.
TEST(Watch, PrintsEachChangeOfARealTaskInOrderInAPrivatePidNamespace) {
  std::string why;
  if (!namespaces_allowed(why))
    GTEST_SKIP() << "unshare --pid --fork --mount-proc is not permitted here: " << why;
  if (!runs_with_default_values())
    GTEST_SKIP() << "the sleepers would inherit this test's nice value or class";
  TempDir dir{"prioscope-watch-e2e"};
  const std::string log = dir.file("watch.csv");
  const std::string script =
      "sleep 600 & a=$!\n"
      "sleep 600 & b=$!\n"
      "\"$0\" --logic run --watch --interval 0.1 --logging \"$1\" & w=$!\n"
      "echo \"ids $a $b\" >&2\n"
      "while read -r cmd; do eval \"$cmd\"; echo \"rc $?\" >&2; done\n"
      "kill -TERM $w; wait $w; echo \"watch-status $?\" >&2\n";
  LiveChild shell;
  ASSERT_TRUE(start_live_child(shell, namespace_shell(script, {log})));
  ASSERT_TRUE(read_child_until_out_holds(shell, all_default, line_limit_ms)) << "no first report; out:\n"
                                                                             << shell.out << "\nerr:\n"
                                                                             << shell.err;
  int a = 0, b = 0;
  ASSERT_EQ(std::sscanf(shell.err.c_str(), "ids %d %d", &a, &b), 2) << shell.err;
  const auto id = pid_column;
  struct Step {
    std::string command;
    std::string change;  // the whole change line after its time
    bool needs_privilege;
  };
  const Step steps[] = {
      {"renice -n 5 -p $a >/dev/null",
       "+ " + id(a) + " sleep                nice +5  priority 25  rt_priority 0  policy OTHER", false},
      {"chrt -f -p 10 $a",
       "~ " + id(a) + " sleep                nice +5  priority -11  rt_priority 10  policy FIFO", true},
      {"chrt -o -p 0 $a",
       "~ " + id(a) + " sleep                nice +5  priority 25  rt_priority 0  policy OTHER", true},
      {"chrt -b -p 0 $b",
       "+ " + id(b) + " sleep                nice +0  priority 20  rt_priority 0  policy BATCH", false},
      {"chrt -o -p 0 $b", "- " + id(b) + " sleep                back to default", false},
      {"kill $a; wait $a", "- " + id(a) + " sleep                gone", false},
  };
  Lines expected;
  std::string latencies;
  for (const Step& step : steps) {
    const double sent = now_ms();
    ASSERT_TRUE(send_and_read_reply(shell, step.command, line_limit_ms))
        << step.command << " never finished: " << shell.err;
    const std::string reply = split_lines(shell.err).back();
    if (step.needs_privilege && reply != "rc 0")
      GTEST_SKIP() << step.command << " was refused: " << shell.err;
    expected.push_back(step.change);
    const bool seen = read_child_until(
        shell, [&](const LiveChild& c) { return change_lines(c.out).size() >= expected.size(); },
        line_limit_ms);
    latencies += " " + std::to_string(static_cast<int>(now_ms() - sent)) + " ms";
    ASSERT_TRUE(seen) << "no line for " << step.command << "; changes so far:\n" << shell.out;
    EXPECT_EQ(change_lines(shell.out), expected) << "after " << step.command;
  }
  std::printf("command to line:%s\n", latencies.c_str());
  ASSERT_TRUE(wait_for_child(shell, end_limit_ms)) << shell.out << shell.err;
  EXPECT_NE(shell.err.find("watch-status 0\n"), std::string::npos) << shell.err;
  expect_whole_lines(shell.out);
  expect_whole_log(read_file(log), true);
}

// Changes keep coming (a short-lived niced sleeper after another) while a stop signal comes
// at a random moment after the watch began to print.
TEST(Watch, AStopSignalAtARandomMomentEndsItWithStatusZeroWholeLinesAndOneShutdownRowLast) {
  TempDir dir{"prioscope-watch-stop"};
  LiveChild churn;
  // Processes with nice 7 that live about 0.03 s keep appearing and ending between scans 0.1 s
  // apart, which gives the watch something to write when the signal comes.
  ASSERT_TRUE(start_live_child(churn, {"/bin/sh", "-c", "while :; do nice -n 7 sleep 0.03; done"}, {}, true));
  std::random_device seed_source;
  // New on each run and shown in the trace of a failure, so the same series of delays can be drawn
  // again.
  const unsigned seed = seed_source();
  std::mt19937 random(seed);
  // Up to 0.4 s, about four scan intervals, so stops can fall into a scan, a write or the wait
  // between them.
  std::uniform_int_distribution<int> delay_us(0, 400000);
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  std::string stop_times;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    // Each round has its own log. In a shared one, the shutdown row of an earlier round would
    // stand among the samples and fail the check.
    const std::string log = dir.file("stop-" + std::to_string(round) + ".csv");
    LiveChild watch;
    ASSERT_TRUE(start_live_child(
        watch, {prioscope_path(), "--logic", "run", "--watch", "--interval", "0.1", "--logging", log}, {},
        true));
    ASSERT_TRUE(read_child_until(
        watch, [](const LiveChild& c) { return !c.out.empty(); }, line_limit_ms))
        << watch.err;
    // At most 400000 * 1000 ns, which stays below the full second that tv_nsec must not reach.
    const timespec pause{0, delay_us(random) * 1000L};
    nanosleep(&pause, nullptr);
    const double sent = now_ms();
    // Takes the signals in turn: over 20 rounds SIGINT and SIGTERM come seven times each, SIGHUP
    // six times.
    signal_child(watch, signals[round % 3]);
    ASSERT_TRUE(wait_for_child(watch, end_limit_ms)) << "still running after the stop signal";
    stop_times += " " + std::to_string(static_cast<int>(now_ms() - sent));
    // A stopped watch ends with 0, unlike a stopped one-shot run, which ends with 128 plus the
    // signal.
    EXPECT_EQ(watch.status, 0) << watch.err;
    EXPECT_EQ(watch.err, "");
    expect_whole_lines(watch.out);
    expect_whole_log(read_file(log), true);
  }
  std::printf("stop signal to end (ms):%s\n", stop_times.c_str());
}

// head -n 2 goes away after two lines: the watch ends quietly, whether it was writing (a long
// report on the real /proc) or waiting with nothing to say (a two-line report in a namespace).
TEST(Watch, EndsWithStatusZeroAndOneShutdownRowWhenItsReaderGoesAway) {
  TempDir dir{"prioscope-watch-head"};
  // A pipeline's status is that of head, its last command. The braces therefore let the shell
  // write the watch's own status to stderr, past the pipe.
  const std::string script =
      "{ \"$0\" --logic run --watch --interval 0.1 --logging \"$1\"; echo \"watch-status $?\" >&2; } | head "
      "-n 2\n";
  std::string why;
  const bool isolated = namespaces_allowed(why) && runs_with_default_values();
  for (const bool in_namespace : {false, true}) {
    SCOPED_TRACE(in_namespace ? "private PID namespace" : "real /proc");
    // Leaves out just this half, so the run on the real /proc is tested even where namespaces are
    // refused.
    if (in_namespace && !isolated) continue;
    const std::string log = dir.file(in_namespace ? "head-ns.csv" : "head.csv");
    std::vector<std::string> argv = {"/bin/sh", "-c", script, prioscope_path(), log};
    // Puts unshare in front of the same shell command, so both rounds run an identical script.
    if (in_namespace) argv.insert(argv.begin(), {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"});
    LiveChild run;
    ASSERT_TRUE(start_live_child(run, argv, {}, true));
    // The shell waits for both ends of the pipe, so a watch that misses its reader's end shows up
    // here as a timeout.
    ASSERT_TRUE(wait_for_child(run, end_limit_ms)) << "the watch went on after its reader left:\n" << run.out;
    EXPECT_EQ(run.status, 0) << run.err;
    // Compared exactly: the watch must add no message of its own about the broken pipe.
    EXPECT_EQ(run.err, "watch-status 0\n");
    const Lines lines = split_lines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run.out;
    // The content is known only in the namespace; on the real /proc the first two lines depend on
    // what else is running.
    if (in_namespace) {
      EXPECT_TRUE(std::regex_match(lines[0], summary_line)) << lines[0];
      EXPECT_EQ(lines[1], all_default);
    }
    expect_whole_log(read_file(log), true);
  }
}

TEST(WatchOption, IsRefusedWithTheSelfTestBeforeAnythingIsScannedOrLogged) {
  TempDir dir{"prioscope-watch-selftest"};
  const std::string log = dir.file("never.csv");
  const ChildResult run =
      run_binary({prioscope_path(), "--logic", "run", "--watch", "--logging", log, "--selftest"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "prioscope: error: --watch cannot be combined with --selftest\n");
  // Opening a log creates the file, so its absence shows that the refusal came first.
  EXPECT_FALSE(std::filesystem::exists(log));
}

// A one-shot run with a log: its shutdown row is written however the run ends.
TEST(OneShotLog, IntoAClosedPipeEndsAsSigpipeWouldWithoutAMessageAndTheLogWhole) {
  TempDir dir{"prioscope-oneshot-pipe"};
  const std::string log = dir.file("closed.csv");
  int ends[2];
  // Close-on-exec keeps a stray copy of the read end out of the child; with one, the pipe would
  // still have a reader.
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  // No reader is left before the run starts, so its very first write to the pipe fails.
  close(ends[0]);
  LiveChild run;
  ASSERT_TRUE(
      start_live_child(run, {prioscope_path(), "--logic", "run", "--logging", log}, {}, true, ends[1]));
  close(ends[1]);
  ASSERT_TRUE(wait_for_child(run, end_limit_ms));
  // 128 + 13 = 141, the status a shell shows for a process ended by SIGPIPE.
  EXPECT_EQ(run.status, 128 + SIGPIPE);
  EXPECT_EQ(run.err, "");
  expect_whole_log(read_file(log), false);
  // expect_whole_log sets only a lower limit; a one-shot run has exactly a header, one sample and
  // one shutdown row.
  EXPECT_EQ(split_lines(read_file(log)).size(), 3u);
}

// The run is held in its write by a full pipe that nobody reads (sixty niced sleepers make the
// report longer than the pipe), then stopped.
TEST(OneShotLog, StoppedWhileItsReaderDoesNotReadEndsWithTheSignalsStatusAndTheLogWhole) {
  TempDir dir{"prioscope-oneshot-stop"};
  LiveChild sleepers;
  ASSERT_TRUE(start_live_child(
      sleepers, {"/bin/sh", "-c", "for i in $(seq 60); do nice -n 5 sleep 600 & done; echo started; wait"},
      {}, true));
  ASSERT_TRUE(read_child_until(
      sleepers, [](const LiveChild& c) { return c.out == "started\n"; }, line_limit_ms));
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    const std::string log = dir.file("stopped-" + std::to_string(signal_number) + ".csv");
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_GE(fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
    LiveChild run;
    ASSERT_TRUE(
        start_live_child(run, {prioscope_path(), "--logic", "run", "--logging", log}, {}, true, ends[1]));
    close(ends[1]);
    // Full: the next report line (under 128 bytes) no longer fits beside what is in.
    int queued = 0;
    const double start = now_ms();
    while (ioctl(ends[0], FIONREAD, &queued) == 0 && queued <= 4096 - 128 &&
           now_ms() - start < line_limit_ms) {
      const timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
    }
    ASSERT_GT(queued, 4096 - 128) << "the report did not fill the pipe";
    signal_child(run, signal_number);
    ASSERT_TRUE(wait_for_child(run, end_limit_ms)) << "still running after the stop signal";
    // What went into the pipe ends at a line's end.
    std::string in_pipe(8192, '\0');
    in_pipe.resize(
        static_cast<std::size_t>(std::max<ssize_t>(0, read(ends[0], in_pipe.data(), in_pipe.size()))));
    close(ends[0]);
    ASSERT_FALSE(in_pipe.empty());
    EXPECT_EQ(in_pipe.back(), '\n') << in_pipe.substr(in_pipe.size() > 200 ? in_pipe.size() - 200 : 0);
    EXPECT_EQ(run.status, 128 + signal_number);
    EXPECT_EQ(run.err, "");
    expect_whole_log(read_file(log), false);
    EXPECT_EQ(split_lines(read_file(log)).size(), 3u);
  }
}

}  // namespace
