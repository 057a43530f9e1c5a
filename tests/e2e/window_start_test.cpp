// The one command's two executables: the console one maps no window library,
// and hands the window over to the window executable found beside its own
// file, with the arguments unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// bin/prioscope (a copy of the built console executable) in a scratch tree,
// with or without the probe as its window executable.
struct ScratchInstall {
  TempDir dir{"prioscope-window-start"};
  fs::path console, window;

  explicit ScratchInstall(bool with_window) {
    if (dir.path.empty()) return;
    console = dir.path / "bin/prioscope";
    window = dir.path / "bin" / WINDOW_RELATIVE;
    fs::create_directories(console.parent_path());
    fs::copy_file(prioscope_path(), console);
    if (with_window) {
      fs::create_directories(window.parent_path());
      fs::copy_file(ARGV_PROBE, window);
    }
  }
};

std::string lines(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& entry : entries) text += entry + "\n";
  return text;
}

std::string describe(const ChildResult& run) { return "stdout:\n" + run.out + "stderr:\n" + run.err; }

TEST(ConsoleExecutable, LoadsNeitherTheWindowLibrariesNorADynamicCppRuntime) {
  // The dynamic loader lists what it maps and exits, running nothing of the program.
  const ChildResult traced = run_binary({prioscope_path()}, ChildEnv{{"LD_TRACE_LOADED_OBJECTS=1"}});
  ASSERT_EQ(traced.status, 0) << describe(traced);
  ASSERT_NE(traced.out.find("libc.so"), std::string::npos) << describe(traced);
  for (const char* library : {"libX11", "libxcb", "libXau", "libXdmcp"})
    EXPECT_EQ(traced.out.find(library), std::string::npos) << library << "\n" << traced.out;
  if (CONSOLE_CXX_RUNTIME_STATIC) {
    for (const char* library : {"libstdc++", "libgcc_s"})
      EXPECT_EQ(traced.out.find(library), std::string::npos) << library << "\n" << traced.out;
  }
}

TEST(WindowStart, TheWindowExecutableBesideTheProgramGetsTheArgumentsUnchanged) {
  ScratchInstall tree(true);
  ASSERT_FALSE(tree.dir.path.empty());
  // A decoy on PATH: only the program's own file decides what runs.
  tree.dir.write("decoy/prioscope", "#!/bin/sh\necho decoy\n");
  fs::permissions(tree.dir.path / "decoy/prioscope", fs::perms::owner_all);
  // Started through a link elsewhere: the program's file, not argv[0], is where the window is looked for.
  const fs::path link = tree.dir.path / "elsewhere/prioscope";
  fs::create_directories(link.parent_path());
  fs::create_symlink(tree.console, link);
  const ChildEnv env{{"DISPLAY=:bogus", "PATH=" + (tree.dir.path / "decoy").string()}};
  struct Row {
    std::string path;                // how the program is started
    std::vector<std::string> words;  // its arguments; each starts the window
  };
  const std::vector<Row> rows = {
      {tree.console.string(), {}},
      {link.string(), {}},
      {tree.console.string(), {"--theme", "nord", "--verbose", "--geometry=640x480"}},
      {tree.console.string(), {"--logging", "samples.csv", "--interval", "2", "--render-mode", "dirty"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv{row.path};
    argv.insert(argv.end(), row.words.begin(), row.words.end());
    SCOPED_TRACE(lines(argv));
    const ChildResult run = run_binary(argv, env);
    EXPECT_EQ(run.status, 7) << describe(run);
    EXPECT_EQ(run.out, lines(argv));
    EXPECT_EQ(run.err, "");
  }
  // What the console answers itself never reaches the window executable.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"--version"}, {"--theme", "no-such-theme"}, {"--logic", "mock"}}) {
    std::vector<std::string> argv{tree.console.string()};
    argv.insert(argv.end(), words.begin(), words.end());
    SCOPED_TRACE(lines(argv));
    const ChildResult run = run_binary(argv, env);
    EXPECT_NE(run.status, 7) << describe(run);
    EXPECT_NE(run.out, lines(argv)) << describe(run);
    EXPECT_FALSE(run.out.empty() && run.err.empty()) << "the console's own answer";
  }
}

TEST(WindowStart, AMissingWindowExecutableIsReportedAndTheConsoleStillRuns) {
  ScratchInstall tree(false);
  ASSERT_FALSE(tree.dir.path.empty());
  const ChildResult window = run_binary({tree.console.string()}, ChildEnv{{"DISPLAY=:bogus"}});
  EXPECT_EQ(window.status, 1);
  EXPECT_EQ(window.out, "");
  EXPECT_EQ(window.err, "prioscope: error: cannot start the window: " + tree.window.string() +
                            ": No such file or directory\n");

  const ChildResult report =
      run_binary({tree.console.string(), "--logic", "run"}, ChildEnv{{"DISPLAY=:bogus"}});
  EXPECT_EQ(report.status, 0) << describe(report);
  EXPECT_NE(report.out.find(" processes scanned, "), std::string::npos) << describe(report);
}

}  // namespace
