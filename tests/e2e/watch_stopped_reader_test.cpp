// A watch whose reader has stopped reading (stopped with SIGSTOP, say) and
// that is then told to stop: what went into the pipe ends at a line's end,
// every line whole, a JSON line as much as a report line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "live_child.h"
#include "pid_namespace.h"
#include "run_binary.h"

namespace {

constexpr int step_limit_ms = 10000;

const char* const timestamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ";
const std::regex change_line(std::string(timestamp) + " [-+~] +\\d+ .{20} .*");
const std::regex summary_line("\\d+ processes scanned, \\d+ with unusual nice/priority \\(\\d+ real-time\\)");
const std::regex json_report_line("\\{\"scanned\":\\d+,.*\\}");
const std::regex json_change_line(std::string("\\{\"time\":\"") + timestamp +
                                  "\",\"change\":\"[a-z]+\",.*\\}");

// What is in the pipe now, without waiting.
std::string drain(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

int unread(int fd) {
  int bytes = 0;
  return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
}

// Waits until the shell has answered count lines on standard error.
bool shell_answered(LiveChild& shell, std::size_t count) {
  return read_child_until(
      shell,
      [&](const LiveChild& c) {
        return static_cast<std::size_t>(std::count(c.err.begin(), c.err.end(), '\n')) >= count;
      },
      step_limit_ms);
}

// In a private PID namespace 300 sleepers at nice 0 are reniced three times
// while the watch prints into a pipe that the test does not read: the changes
// (about 27 KB a round as text, more as JSON) fill it and the watch waits on
// it. Then a stop signal: the watch ends with status 0 and the pipe holds
// whole lines only.
TEST(Watch, StoppedWhileItsReaderIsStoppedLeavesOnlyWholeLinesInThePipe) {
  const ChildResult probe = run_binary({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/true"});
  if (probe.status != 0)
    GTEST_SKIP() << "unshare --pid --fork --mount-proc is not permitted here: " << probe.err;
  const std::string script =
      "i=0; pids=; while [ $i -lt 300 ]; do sleep 600 & pids=\"$pids $!\"; i=$((i + 1)); done\n"
      "\"$0\" --watch --interval 0.1 $1 & w=$!\n"
      "echo started >&2\n"
      "while read -r cmd; do eval \"$cmd\"; echo \"rc $?\" >&2; done\n";
  struct Row {
    int signal_number;
    const char* form;  // "" or "--json"
  };
  const Row rows[] = {{SIGINT, ""}, {SIGTERM, "--json"}, {SIGHUP, ""}, {SIGINT, "--json"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(strsignal(row.signal_number)) + " " + row.form);
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    LiveChild shell;
    const bool started =
        start_live_child(shell, namespace_shell(script, {row.form}), {}, false, pipe_ends[1]);
    close(pipe_ends[1]);
    ASSERT_TRUE(started);
    fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
    ASSERT_TRUE(shell_answered(shell, 1)) << shell.err;
    // The first report, then the changes of three rounds.
    const long long first_by = monotonic_ms() + step_limit_ms;
    while (unread(pipe_ends[0]) <= 0 && monotonic_ms() < first_by) usleep(10000);
    ASSERT_GT(unread(pipe_ends[0]), 0) << "no first report; err:\n" << shell.err;
    send_to_child(shell, "for n in 5 6 7; do renice -n $n -p $pids >/dev/null; sleep 0.3; done\n");
    ASSERT_TRUE(shell_answered(shell, 2)) << shell.err;
    // Full: nothing more comes in for half a second.
    int level = unread(pipe_ends[0]);
    for (long long still_since = monotonic_ms(); monotonic_ms() - still_since < 500;) {
      usleep(20000);
      const int now = unread(pipe_ends[0]);
      if (now != level) still_since = monotonic_ms();
      level = now;
    }
    EXPECT_GT(level, 32768) << "the pipe did not fill; err:\n" << shell.err;

    send_to_child(
        shell, "kill -" + std::to_string(row.signal_number) + " $w; wait $w; echo \"watch-status $?\" >&2\n");
    ASSERT_TRUE(read_child_until(
        shell, [](const LiveChild& c) { return c.err.find("watch-status") != std::string::npos; },
        step_limit_ms))
        << "the watch did not end: " << shell.err;
    EXPECT_NE(shell.err.find("watch-status 0\n"), std::string::npos) << shell.err;
    const std::string out = drain(pipe_ends[0]);
    close(pipe_ends[0]);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << "cut after " << out.size() << " bytes: ..."
                                << out.substr(out.size() > 200 ? out.size() - 200 : 0);
    std::istringstream lines(out);
    std::size_t number = 0;
    for (std::string line; std::getline(lines, line); ++number) {
      const bool whole = *row.form != '\0'
                             ? std::regex_match(line, number == 0 ? json_report_line : json_change_line)
                             : std::regex_match(line, change_line) || std::regex_match(line, summary_line) ||
                                   line == "all processes run at the default nice 0 / normal policy";
      EXPECT_TRUE(whole) << "line " << number + 1 << " is not whole: [" << line << "]";
      if (!whole) break;
    }
    close_child_input(shell);
    wait_for_child(shell, step_limit_ms);
  }
}

}  // namespace
