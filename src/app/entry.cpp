#include "app/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/declarations.h"
#include "app/options.h"
#include "app/run_result.h"
#include "gui/themes.h"
#include "monitor/console.h"
#include "monitor/example.h"
#include "monitor/stop_signals.h"

namespace {

// A console run that holds its log open caught the stop signals: one that came
// ends it as the signal would have (its exit status), the log's shutdown row
// written by the exit handler; a reader that went away ends it as SIGPIPE would.
int print_while_stop_signals_caught(const RunResult& result) {
  std::string reason;
  // Nothing is written once a stop has come (see write_output).
  const WriteOutcome written = write_output(STDOUT_FILENO, result.output, reason);
  if (const int signal_number = stop_signal_caught()) return 128 + signal_number;
  if (written == WriteOutcome::reader_gone) return 128 + SIGPIPE;
  for (const std::string& line : result.errors) std::fprintf(stderr, "%s\n", line.c_str());
  if (written == WriteOutcome::written) return result.status;
  std::fprintf(stderr, "prioscope: error: cannot write output: %s\n", reason.c_str());
  return 1;
}

// Prints a console result; output that could not be written fails the run.
int print_and_return(const RunResult& result) {
  if (stop_signals_active()) return print_while_stop_signals_caught(result);
  std::string reason;
  if (write_run_result(result, stdout, stderr, reason)) return result.status;
  std::fprintf(stderr, "prioscope: error: cannot write output: %s\n", reason.c_str());
  return 1;
}

// A console run, refused while a window-only option would be left unserved.
template <typename Run>
int console_path(Run run) {
  const RunResult refused = check_window_only_options(
      !common_options.screenshot.empty(), !common_options.logging.empty(), std::getenv("DISPLAY") != nullptr);
  return print_and_return(refused.status != 0 ? refused : run());
}

// The console's arguments for a run from the top level: the common --interval
// first, in the console's own form (exact to the bit), so that --watch scans at it.
std::vector<std::string> top_level_console_args(const std::vector<std::string>& rest) {
  char interval[64];
  std::snprintf(interval, sizeof interval, "--interval=%.17g", common_options.interval);
  std::vector<std::string> args = {interval};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

int unknown_logic_command() {
  std::fputs("prioscope: unknown logic command\n", stderr);
  return 2;
}

}  // namespace

int run_program(int argc, char** argv, int (*start_window)(char** argv)) {
  // A standard stream closed at start would be taken by the next file opened
  // (the display connection, a log) and every report written into that. A
  // closed standard output gets /dev/null for reading only: every write to it
  // still fails with EBADF, so a console run reports its output as lost, as
  // for a full device, and the window ignores it as it ignores any write error.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened =
        open("/dev/null", fd == 1 ? O_RDONLY : O_RDWR);  // the lowest free descriptor: fd itself
    if (opened > fd) {
      dup2(opened, fd);
      close(opened);
    }
  }

  signal(SIGXFSZ, SIG_IGN);  // a file-size limit fails the write (EFBIG) instead of killing the run

  const AppDeclarations app = app_declarations();
  switch (parse_common_options(argc, argv, app, common_options)) {
    case 0:
      break;
    case 1:
      return 0;
    case 3:
      return 1;
    default:
      return 2;
  }
  current_theme = common_options.theme;

  // Program path plus the passed-through arguments; lives until exit.
  static std::vector<const char*> app_argv;
  app_argv.push_back(argv[0]);
  for (const std::string& arg : common_options.app_args) app_argv.push_back(arg.c_str());
  const std::vector<std::string> rest(app_argv.begin() + 1, app_argv.end());

  if (rest.empty()) {
    if (std::getenv("DISPLAY") != nullptr) return start_window(argv);
    return console_path([] { return run_console({}); });
  }
  if (rest[0] != "--logic") return console_path([&] { return run_console(top_level_console_args(rest)); });
  if (rest.size() < 2) return unknown_logic_command();
  const std::string& command = rest[1];
  if (command == "mock") return console_path([] { return example_report(); });
  if (command == "selftest") return console_path([] { return run_console({"--selftest"}); });
  if (command == "run") return console_path([&] { return run_console({rest.begin() + 2, rest.end()}); });
  return unknown_logic_command();
}
