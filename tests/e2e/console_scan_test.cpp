// The built binary's console runs, checked against processes with known
// scheduling values and against ps and /proc as independent sources.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "expected_texts.h"
#include "files.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

// The line feeds are dropped and a final one adds no empty entry: "a\nb\n" gives two lines, and
// empty text gives none. Callers rely on this to find the summary as the last element.
Lines split_lines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sleeps for 10 ms. A signal may cut the wait short, which does no harm because the caller just
// polls again.
void pause_briefly() {
  timespec wait{0, 10 * 1000 * 1000};
  nanosleep(&wait, nullptr);
}

// A started child process, killed and reaped when the owner goes away.
struct StartedProcess {
  pid_t pid = -1;
  StartedProcess() = default;
  explicit StartedProcess(pid_t p) : pid(p) {}
  // Two owners of one pid would both kill and reap it, and by the second time the number could
  // belong to another process.
  StartedProcess(const StartedProcess&) = delete;
  StartedProcess& operator=(const StartedProcess&) = delete;
  ~StartedProcess() {
    // This guard also matters for kill(): a pid of -1 would signal every process the user may
    // reach, and 0 the test's own process group.
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    // Waiting after the kill keeps the child from staying behind as a zombie; a wait interrupted
    // by a signal is started again.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // True while the child has not ended (a refused chrt exits at once).
  bool running() {
    int status = 0;
    // With WNOHANG, waitpid returns 0 while the child lives and its pid once it has ended. Call
    // this just while pid holds a real child, since -1 would make waitpid accept any child.
    if (waitpid(pid, &status, WNOHANG) != pid) return true;
    // The child has been reaped here, so its number may be reused; clearing it stops the
    // destructor from killing a stranger.
    pid = -1;
    return false;
  }
};

void quiet_stdio() {
  // Opened for reading and writing so that one descriptor can serve as stdin, stdout and stderr.
  int devnull = open("/dev/null", O_RDWR);
  if (devnull < 0) return;
  dup2(devnull, 0);
  dup2(devnull, 1);
  dup2(devnull, 2);
}

// Forks and execs argv with its standard streams on /dev/null.
pid_t spawn(const Lines& argv) {
  pid_t pid = fork();
  // The parent returns here with the child's pid, or with -1 when fork failed, which the caller
  // has to check. Everything below runs in the child.
  if (pid != 0) return pid;
  quiet_stdio();
  std::vector<char*> args;
  // execvp takes non-const pointers but does not change the strings, and argv keeps them alive
  // until the exec.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Searches PATH, so the cases can name nice, chrt and sh without a directory.
  execvp(args[0], args.data());
  // Reached when exec failed. _exit skips the exit handlers and buffered output copied from the
  // test process, and 127 is the shell's status for a command not found.
  _exit(127);
}

// The kernel ends the name with a line feed, so callers compare against the name plus "\n".
std::string comm_of(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/comm"); }

// Waits until the child runs a program named comm (the wrappers have applied
// their settings by then); false when it ended first or never got there.
bool wait_for_comm(StartedProcess& process, const std::string& comm) {
  // Each exec resets the name, so a child started through nice shows "nice" and then "sleep" under
  // the same pid. The loop gives up after 1000 waits of 10 ms, about ten seconds, while a child
  // that has already ended is noticed on the next round.
  for (int tries = 0; tries < 1000; ++tries) {
    if (!process.running()) return false;
    if (comm_of(process.pid) == comm + "\n") return true;
    pause_briefly();
  }
  return false;
}

// Scheduling values as ps shows them ("-" where ps prints no value).
struct PsRow {
  // Kept as text because a "-" has to be told apart from a number.
  std::string priority, nice, rtprio, sched;
};

std::optional<PsRow> ps_row(pid_t pid) {
  // The "=" after each column name leaves its heading empty, so ps prints the values without a
  // header line.
  ChildResult ps =
      run_binary({"/usr/bin/ps", "-o", "pid=,priority=,ni=,rtprio=,sched=", "-p", std::to_string(pid)});
  std::istringstream in(ps.out);
  std::string id;
  PsRow row;
  // A process that has gone gives no output and fails the extraction; comparing the id makes sure
  // that the row belongs to the process asked for.
  if (!(in >> id >> row.priority >> row.nice >> row.rtprio >> row.sched) || id != std::to_string(pid))
    return std::nullopt;
  return row;
}

// Fields 18, 19, 40 and 41 of /proc/PID/stat, counted after the last ")".
std::optional<std::vector<long>> kernel_fields(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may itself contain spaces or ")", so the search runs from the right
  // end.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat.substr(close + 1));
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  // Field n sits at index n - 3, so 18, 19, 40 and 41 are at 15, 16, 37 and 38, and the highest
  // index needs 39 words. The result holds priority, nice, rt_priority and policy in that order.
  if (words.size() < 39) return std::nullopt;  // words[0] is field 3
  return std::vector<long>{std::stol(words[15]), std::stol(words[16]), std::stol(words[37]),
                           std::stol(words[38])};
}

// One parsed report line.
struct ReportLine {
  long pid;
  std::string name;  // the 20 name columns
  long nice, priority, rt_priority;
  std::string policy, marker;
};

// The captures are pid, padded name, nice, priority, rt_priority, policy and marker. The sign of
// nice is required, so zero appears as "+0". The outer marker group always takes part in a match
// and is empty for an unmarked process, so its text can be read without a check.
const std::regex process_line(
    R"(^ *(\d+) (.{20}) nice ([+-]\d+)  priority (-?\d+)  rt_priority (\d+)  policy (OTHER|FIFO|RR|BATCH|IDLE|DEADLINE|EXT|\?)((  <-- negative nice \(boosted\)|  <-- heavily deprioritized)?)$)");
const std::regex summary_line(R"(^\d+ processes scanned, \d+ with unusual nice/priority \(\d+ real-time\)$)");

// The report lines of a console run; every line must be a process line or
// the summary, so no process can spread over several lines.
std::map<long, std::vector<ReportLine>> parse_report(const std::string& out) {
  // Keeps a list per pid so that a process printed twice shows up as two entries instead of one
  // overwriting the other.
  std::map<long, std::vector<ReportLine>> rows;
  Lines lines = split_lines(out);
  // A non-fatal check, because gtest's ASSERT macros can be used just in functions that return
  // void.
  EXPECT_FALSE(lines.empty());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    // The last line has to be the summary; it is checked here and not stored.
    if (i + 1 == lines.size()) {
      EXPECT_TRUE(std::regex_match(lines[i], summary_line)) << lines[i];
      continue;
    }
    if (!std::regex_match(lines[i], m, process_line)) {
      // Records the failure and carries on, so one run reports all malformed lines.
      ADD_FAILURE() << "not a process line: " << lines[i];
      continue;
    }
    ReportLine r{std::stol(m[1]), m[2], std::stol(m[3]), std::stol(m[4]), std::stol(m[5]), m[6], m[7]};
    rows[r.pid].push_back(r);
  }
  return rows;
}

std::string expected_policy_name(long policy) {
  // The index is the kernel's policy number. Number 4 has no name here and gives "?", as does
  // anything outside 0 to 7.
  const char* names[] = {"OTHER", "FIFO", "RR", "BATCH", "?", "IDLE", "DEADLINE", "EXT"};
  return policy >= 0 && policy <= 7 ? names[policy] : "?";
}

std::string expected_marker(long nice) {
  // Both limits are strict: nice 0 to 10 has no marker, -1 is already boosted, and 11 is the first
  // deprioritized value.
  return nice < 0 ? "  <-- negative nice (boosted)" : nice > 10 ? "  <-- heavily deprioritized" : "";
}

// The name must have at most 20 bytes: the subtraction is unsigned, so a longer one would wrap
// round to a huge count. "sleep" gets 15 spaces.
std::string padded(const std::string& name) { return name + std::string(20 - name.size(), ' '); }

constexpr const char* online_cpus_file = "/sys/devices/system/cpu/online";
// chrt takes these in nanoseconds: 1 ms of run time in each 10 ms period. The kernel requires
// runtime <= deadline <= period.
constexpr const char* deadline_parameters =
    "--sched-runtime 1000000 --sched-deadline 10000000 --sched-period 10000000";

// The numbers are the expected values, with policy as the kernel's number. The label also becomes
// part of the test name, so it must be unique and consist of letters, digits or underscores.
struct ScheduledCase {
  const char* label;
  Lines argv;
  long nice, rt_priority, policy;
};

// Keeps gtest from printing the case as raw bytes in test listings.
void PrintTo(const ScheduledCase& c, std::ostream* os) { *os << c.label; }

class ScheduledProcess : public ::testing::TestWithParam<ScheduledCase> {};

TEST_P(ScheduledProcess, IsListedWithTheValuesPsAndTheKernelShow) {
  const ScheduledCase& c = GetParam();
  StartedProcess process(spawn(c.argv));
  ASSERT_GT(process.pid, 0);
  // A wrapper that could not set the class ends without starting sleep. That depends on the
  // machine's privileges, so the test is skipped and does not fail.
  if (!wait_for_comm(process, "sleep")) GTEST_SKIP() << "the kernel refused: " << c.label;
  // nice runs the command unchanged when the kernel refuses the value.
  std::optional<std::vector<long>> before = kernel_fields(process.pid);
  ASSERT_TRUE(before.has_value());
  // Index 1 is nice and index 3 is policy, as kernel_fields returns them.
  if ((*before)[1] != c.nice || (*before)[3] != c.policy) GTEST_SKIP() << "the kernel refused: " << c.label;

  ChildResult run = run_binary({prioscope_path(), "--logic", "run"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  std::optional<PsRow> ps = ps_row(process.pid);
  std::optional<std::vector<long>> kernel = kernel_fields(process.pid);
  ASSERT_TRUE(ps.has_value());
  ASSERT_TRUE(kernel.has_value());

  std::map<long, std::vector<ReportLine>> rows = parse_report(run.out);
  // Looking up a pid that is not in the map creates an empty list, so a missing process fails here
  // as size 0 before the next line takes its first element.
  ASSERT_EQ(rows[process.pid].size(), 1u) << run.out;
  const ReportLine& line = rows[process.pid][0];
  EXPECT_EQ(line.name, padded("sleep"));

  // The values the process was started with.
  EXPECT_EQ(line.nice, c.nice);
  EXPECT_EQ(line.rt_priority, c.rt_priority);
  EXPECT_EQ(line.policy, expected_policy_name(c.policy));
  EXPECT_EQ(line.marker, expected_marker(c.nice));
  // ps: nice is "-" outside the normal and batch policies, rtprio "-" under the normal one.
  EXPECT_EQ(std::to_string(line.priority), ps->priority);
  // Where ps prints "-", the kernel's value stands in, so nice is still compared for the real-time
  // and deadline cases.
  EXPECT_EQ(ps->nice == "-" ? std::to_string((*kernel)[1]) : ps->nice, std::to_string(line.nice));
  EXPECT_EQ(ps->rtprio == "-" ? "0" : ps->rtprio, std::to_string(line.rt_priority));
  EXPECT_EQ(ps->sched, std::to_string(c.policy));
  // The kernel's own stat fields 18, 19, 40, 41.
  EXPECT_EQ((*kernel)[0], line.priority);
  EXPECT_EQ((*kernel)[1], line.nice);
  EXPECT_EQ((*kernel)[2], line.rt_priority);
  EXPECT_EQ((*kernel)[3], c.policy);
}

// Each wrapper ends by exec, even the chain from sh through taskset and chrt to sleep, so the pid
// returned by spawn is the one that finally runs sleep.
INSTANTIATE_TEST_SUITE_P(
    KnownValues, ScheduledProcess,
    ::testing::Values(ScheduledCase{"nice5", {"nice", "-n", "5", "sleep", "60"}, 5, 0, 0},
                      ScheduledCase{"niceMinus7", {"nice", "-n", "-7", "sleep", "60"}, -7, 0, 0},
                      ScheduledCase{"nice15", {"nice", "-n", "15", "sleep", "60"}, 15, 0, 0},
                      ScheduledCase{"fifo10", {"chrt", "-f", "10", "sleep", "60"}, 0, 10, 1},
                      ScheduledCase{"rr5", {"chrt", "-r", "5", "sleep", "60"}, 0, 5, 2},
                      ScheduledCase{"batch", {"chrt", "-b", "0", "sleep", "60"}, 0, 0, 3},
                      ScheduledCase{"idle", {"chrt", "-i", "0", "sleep", "60"}, 0, 0, 5},
                      // The kernel admits a deadline task only with affinity to every online
                      // CPU, which a run under taskset has narrowed.
                      ScheduledCase{"deadline",
                                    {"sh", "-c",
                                     std::string("exec taskset -c \"$(cat ") + online_cpus_file +
                                         ")\" chrt -d " + deadline_parameters + " 0 sleep 60"},
                                    0,
                                    0,
                                    6}),
    [](const ::testing::TestParamInfo<ScheduledCase>& info) { return std::string(info.param.label); });

TEST(ConsoleScan, ShowsARenamedProcessWithControlBytesOnExactlyOneLine) {
  const std::string comm = "a\nb\033c";
  // The child writes one byte when its new name is in place, so the scan cannot start before the
  // rename.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // Renames itself and waits; exec would reset the name.
    close(ready[0]);
    // Raising nice needs no privilege, and the value 3 gives the report something besides the name
    // to be checked against.
    if (setpriority(PRIO_PROCESS, 0, 3) != 0) _exit(1);
    int fd = open("/proc/self/comm", O_WRONLY);
    if (fd < 0 || write(fd, comm.data(), comm.size()) != static_cast<ssize_t>(comm.size())) _exit(1);
    close(fd);
    if (write(ready[1], "r", 1) != 1) _exit(1);
    for (;;) pause();
  }
  StartedProcess process(pid);
  // With the parent's write end closed, a child that exits early makes the read below return 0
  // instead of blocking for good.
  close(ready[1]);
  char byte = 0;
  bool started = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  ASSERT_TRUE(started);
  ASSERT_EQ(comm_of(pid), comm + "\n");  // the kernel kept the line feed and the escape

  ChildResult run = run_binary({prioscope_path(), "--logic", "run"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find('\033'), std::string::npos);
  std::map<long, std::vector<ReportLine>> rows = parse_report(run.out);
  ASSERT_EQ(rows[pid].size(), 1u) << run.out;
  // Each control byte becomes one "?", so the name keeps its length and the columns stay aligned.
  EXPECT_EQ(rows[pid][0].name, padded("a?b?c"));
  EXPECT_EQ(rows[pid][0].nice, 3);
  EXPECT_EQ(rows[pid][0].policy, "OTHER");
}

// Inside a private PID namespace the program, started last, and four sleeping
// processes, one per class, are all there is, so the whole report is known.
// The shell prints the four ids on the first line, then becomes the program.
TEST(ConsoleScan, NamesEachClassAndCountsOnlyFifoRrAndDeadlineAsRealTimeInAPrivatePidNamespace) {
  // The sleeping processes inherit nice and class from here, and the expected lines are written
  // for nice +0.
  if (getpriority(PRIO_PROCESS, 0) != 0 || sched_getscheduler(0) != SCHED_OTHER)
    GTEST_SKIP() << "this test runs with a nice value or class that the program would inherit";
  // Trying the namespace with /bin/true first separates a machine that forbids it from a real
  // failure of the program.
  const ChildResult probe = run_binary({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/true"});
  if (probe.status != 0)
    GTEST_SKIP() << "unshare --pid --fork --mount-proc is not permitted here: " << probe.err;
  // Status 77 means that a class was refused and leads to a skip: a refused chrt stays a zombie,
  // state Z, until the shell reaps it. Status 3 means that a process never became sleep within
  // 3000 rounds of 10 ms, and fails the test. $0 is the program's path, passed after the script.
  const std::string script =
      std::string("online=$(cat ") + online_cpus_file +
      ")\n"
      "chrt -b 0 sleep 60 & b=$!\n"
      "chrt -i 0 sleep 60 & i=$!\n"
      "taskset -c \"$online\" chrt -d " +
      deadline_parameters +
      " 0 sleep 60 & d=$!\n"
      "chrt -f 10 sleep 60 & f=$!\n"
      "for p in $b $i $d $f; do\n"
      "  n=0\n"
      "  until [ \"$(cat /proc/$p/comm)\" = sleep ]; do\n"
      "    [ \"$(cut -d' ' -f3 /proc/$p/stat)\" = Z ] && exit 77\n"  // chrt refused
      "    n=$((n + 1)); [ $n -gt 3000 ] && { echo \"$p never started\" >&2; exit 3; }\n"
      "    sleep 0.01\n"
      "  done\n"
      "done\n"
      "echo $b $i $d $f\n"
      "exec \"$0\" --logic run\n";
  const ChildResult run = run_binary(
      {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c", script, prioscope_path()});
  if (run.status == 77) GTEST_SKIP() << "the kernel refused a scheduling class: " << run.err;
  ASSERT_FALSE(run.timed_out);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  std::istringstream ids(run.out);
  long batch = 0, idle = 0, deadline = 0, fifo = 0;
  ASSERT_TRUE(ids >> batch >> idle >> deadline >> fifo) << run.out;
  // Rebuilds a report line by hand: pid right-aligned to six columns, "sleep" padded to 20, then a
  // space before nice.
  auto line = [](long pid, const char* values) {
    char text[160];
    std::snprintf(text, sizeof text, "%6ld sleep                nice +0  %s\n", pid, values);
    return std::string(text);
  };
  // Skips the line of ids and compares all the rest. The pids rise in the order the processes were
  // started, which is the expected order of the lines. The program itself is the fifth process,
  // counted but not listed because its values are normal. FIFO at rt_priority 10 shows priority -1
  // - 10 = -11, and FIFO and DEADLINE make up the two real-time ones.
  EXPECT_EQ(run.out.substr(run.out.find('\n') + 1),
            line(batch, "priority 20  rt_priority 0  policy BATCH") +
                line(idle, "priority 20  rt_priority 0  policy IDLE") +
                line(deadline, "priority -101  rt_priority 0  policy DEADLINE") +
                line(fifo, "priority -11  rt_priority 10  policy FIFO") +
                "5 processes scanned, 4 with unusual nice/priority (2 real-time)\n");
}

// /proc replaced, in a private mount namespace, by an empty file system that
// keeps only "self" (the sanitizers read their own maps through it).
TEST(ConsoleScan, AProcWithoutProcessesKeepsOnlyTheSummaryAndFails) {
  const ChildResult probe =
      run_binary({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"});
  if (probe.status != 0) GTEST_SKIP() << "unshare --mount is not permitted here: " << probe.err;
  // mkdtemp replaces the X characters in place, so the directory's real name is copied from
  // pattern after the call.
  std::string pattern = (std::filesystem::temp_directory_path() / "prioscope-noproc-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string real_proc = pattern;
  // The real /proc is bound to the directory first, so the "self" link can still reach it once the
  // tmpfs covers /proc. The private propagation in the unshare call keeps both mounts out of the
  // rest of the system.
  const std::string script =
      "d=$1; shift\n"
      "mount --bind /proc \"$d\" && mount -t tmpfs none /proc && ln -s \"$d/self\" /proc/self || exit 77\n"
      "exec \"$0\" \"$@\"\n";
  const std::string summary = "0 processes scanned, 0 with unusual nice/priority (0 real-time)\n";
  const std::string nothing = "prioscope: error: no process could be read from /proc\n";
  struct Case {
    Lines args;
    int status;
    std::string out, err;
  };
  // The summary is still printed when nothing could be read, and the error and status 1 come on
  // top of it. The mock command succeeds because its fixed report does not need /proc.
  const Case cases[] = {
      {{}, 1, summary, nothing},
      {{"--selftest"}, 1, summary, nothing},
      {{"--logic", "run"}, 1, summary, nothing},
      {{"--logic", "selftest"}, 1, summary, nothing},
      {{"--logic", "mock"}, 0, expected_example_report, ""},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    Lines argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                  prioscope_path(),   real_proc};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ChildResult run = run_binary(argv);
    if (run.status == 77) {
      // GTEST_SKIP returns from the test, so the directory has to be removed first.
      std::filesystem::remove(real_proc);
      GTEST_SKIP() << "/proc cannot be replaced here: " << run.err;
    }
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
  std::filesystem::remove(real_proc);  // empty again outside the namespace
}

TEST(ConsoleScan, SelftestEndsWithItsConfirmationLine) {
  // Three routes to the same self-test: the common option, the logic command with a word it
  // ignores, and the console's own option.
  const Lines argvs[] = {
      {"--selftest"}, {"--logic", "selftest", "ignored"}, {"--logic", "run", "--selftest"}};
  for (const Lines& args : argvs) {
    Lines argv = {prioscope_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    SCOPED_TRACE(args[0] + " " + args.back());
    ChildResult run = run_binary(argv);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    Lines lines = split_lines(run.out);
    // The code below reads the last two lines, so there must be at least two.
    ASSERT_GE(lines.size(), 2u);
    std::smatch summary, confirmation;
    ASSERT_TRUE(std::regex_match(lines[lines.size() - 2], summary,
                                 std::regex(R"((\d+) processes scanned, \d+ with unusual.*)")));
    ASSERT_TRUE(
        std::regex_match(lines.back(), confirmation, std::regex(R"(selftest: ok \((\d+) scanned\))")));
    // The two counts are captured from separate lines and must agree, so the confirmation has to
    // refer to the scan that was just printed.
    EXPECT_EQ(summary[1], confirmation[1]);
    EXPECT_GT(std::stol(confirmation[1]), 0);
  }
}

TEST(ConsoleScan, MainConsolePathsPrintExactTextsAndExitStatuses) {
  const std::string& help = expected_console_help;
  const std::string& example = expected_example_report;
  struct Case {
    Lines args;
    int status;
    std::string out, err;
  };
  // Words after "run" follow the console's own rules: --theme is refused and a bad --interval is
  // worded differently from the common parser's message. With --verbose the settings line is
  // printed before the error about the later word, showing the defaults logging=off and
  // interval=5s.
  const Case cases[] = {
      {{"--logic", "run", "--help"}, 0, help, ""},
      {{"--logic", "run", "-h", "--version"}, 0, help, ""},
      {{"--logic", "run", "--version"}, 0, "prioscope 0.1.0\n", ""},
      {{"--logic", "run", "--theme=nord"},
       2,
       "",
       "prioscope: error: console-only app: GUI option --theme is not supported\n"},
      {{"--logic", "run", "--logging"}, 2, "", "prioscope: error: --logging needs a file\n"},
      {{"--logic", "run", "--interval"}, 2, "", "prioscope: error: --interval needs a value (seconds > 0)\n"},
      {{"--logic", "run", "--interval", "inf"},
       2,
       "",
       "prioscope: error: invalid --interval 'inf' (want seconds > 0)\n"},
      {{"--logic", "run", "bogus"}, 2, "", "prioscope: unknown option bogus\n"},
      {{"--logic", "run", "--verbose", "bogus"},
       2,
       "",
       "prioscope: console options: logging=off interval=5s verbosity=1\nprioscope: unknown option bogus\n"},
      {{"bogus"}, 2, "", "prioscope: unknown option bogus\n"},
      {{"--logic", "mock"}, 0, example, ""},
      {{"--logic", "mock", "more", "words"}, 0, example, ""},
  };
  for (const Case& c : cases) {
    Lines argv = {prioscope_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    ChildResult run = run_binary(argv);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(ConsoleScan, LoggingRunLeavesHeaderSampleAndOneShutdownRow) {
  const TempDir temp{"prioscope-e2e"};
  ASSERT_FALSE(temp.path.empty());
  const std::filesystem::path dir = temp.path;
  // The test does not create "logs" itself, so the run has to make the directory before it can
  // write the file.
  const std::string path = (dir / "logs" / "run.csv").string();
  ChildResult first = run_binary({prioscope_path(), "--logic", "run", "--logging", path, "--verbose"});
  // The second run uses the "=" form on the same path and must append to the first run's rows.
  ChildResult second = run_binary({prioscope_path(), "--logic", "run", "--logging=" + path});
  Lines lines = split_lines(read_file(path));

  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "prioscope: console options: logging=" + path + " interval=5s verbosity=1\n");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "");
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
  // One header plus a sample and a shutdown row from each of the two runs: 1 + 2 * 2 = 5. A second
  // header or a truncated file would change the count.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            "timestamp,app,event,processes_total,processes_running,processes_sleeping,processes_zombie,"
            "threads_total");
  // The samples are at 1 and 3 and the shutdown rows at 2 and 4. The five commas after the event
  // leave the five count columns empty, so each row still has the header's eight fields.
  for (std::size_t i : {1u, 3u})
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(stamp + ",prioscope,sample,,,,,")));
  for (std::size_t i : {2u, 4u})
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(stamp + ",prioscope,shutdown,,,,,")));
}

}  // namespace
