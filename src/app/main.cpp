// Process entry: parse the common options, then run one front-end.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/run_result.h"
#include "gui/main_window.h"
#include "gui/themes.h"
#include "monitor/console.h"
#include "monitor/example.h"

namespace {

AppDeclarations prioscope_declarations() {
  AppDeclarations app;
  app.name = "prioscope";
  app.version = "1.0.0";
  app.app_options_help =
      "app options: --logic --selftest (common options come first; --logic ... is verbatim)";
  app.app_options = {"--logic", "--logic=", "--selftest", "--selftest="};
  app.metric_names = {"process_count", "procs_running"};
  return app;
}

int print_and_return(const RunResult& result) {
  print_run_result(result);
  return result.status;
}

int unknown_logic_command() {
  std::fputs("prioscope: unknown logic command\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A standard stream closed at start would be taken by the next file opened
  // (the display connection, a log) and every report written into that.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDWR);  // the lowest free descriptor: fd itself
    if (opened > fd) {
      dup2(opened, fd);
      close(opened);
    }
  }

  // Before any other Xlib call: the sampler thread shares the display connection.
  XInitThreads();

  const AppDeclarations app = prioscope_declarations();
  switch (parse_common_options(argc, argv, app, common_options)) {
    case 0:
      break;
    case 1:
      return 0;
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
    if (std::getenv("DISPLAY") != nullptr) return gui_main();
    return print_and_return(run_console({}));
  }
  if (rest[0] != "--logic") return print_and_return(run_console(rest));
  if (rest.size() < 2) return unknown_logic_command();
  const std::string& command = rest[1];
  if (command == "mock") return print_and_return(example_report());
  if (command == "selftest") return print_and_return(run_console({"--selftest"}));
  if (command == "run") return print_and_return(run_console({rest.begin() + 2, rest.end()}));
  return unknown_logic_command();
}
