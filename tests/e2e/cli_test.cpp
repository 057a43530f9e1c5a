// The built binary's command line: common options, messages, dispatch and
// exit statuses, seen from outside the process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "expected_texts.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

// Expected stderr of a usage error: the message, then the whole help text, so one comparison pins
// both. These errors start with "error: " and no program name, while the console front-end's start
// with "prioscope: "; the prefix tells which parser refused the words.
std::string option_error(const std::string& message) {
  return "error: " + message + "\n" + expected_prioscope_help;
}

// A bad theme name is answered with the theme listing in place of the help. The quotes keep odd
// names visible: an empty name gives "unknown theme ''" and "nord " keeps its trailing space.
std::string unknown_theme(const std::string& name) {
  return "error: unknown theme '" + name + "'\n" + expected_theme_listing;
}

// Puts the binary's path in front as argv[0], so callers list just the words a user would type.
// Environment entries are whole "NAME=value" strings; the cases that give no DISPLAY expect the
// program to find it unset.
ChildResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{prioscope_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_binary(argv, ChildEnv{env});
}

// Each argument stands in its own brackets, so an empty one or one with spaces can be told apart
// in a failure: {"--logic", ""} reads "prioscope [--logic] []".
std::string describe(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::string text;
  for (const std::string& e : env) text += e + " ";
  text += "prioscope";
  for (const std::string& a : args) text += " [" + a + "]";
  return text;
}

// One run and what must come of it. For the two streams an empty string is a demand that nothing
// was printed, while nullopt leaves the stream unchecked, as for reports that depend on the
// machine.
struct Case {
  std::vector<std::string> args;
  std::vector<std::string> env;
  int status;
  std::optional<std::string> out;  // nullopt: not checked
  std::optional<std::string> err;
};

// A timed-out child ends this function through the ASSERT, but not the caller's loop, so the
// remaining cases still run. The trace carries the command line, since every case fails at the
// same source lines.
void check(const Case& c) {
  SCOPED_TRACE(describe(c.args, c.env));
  const ChildResult result = run(c.args, c.env);
  ASSERT_FALSE(result.timed_out);
  EXPECT_EQ(result.status, c.status);
  if (c.out) {
    EXPECT_EQ(result.out, *c.out);
  }
  if (c.err) {
    EXPECT_EQ(result.err, *c.err);
  }
}

// The first option that ends parsing decides: "--help --bogus" prints the help and never complains
// about the second word. "--theme" lists the themes when nothing follows it, and also when
// "--fullscreen" does, which is not taken as a name.
TEST(CommandLine, HelpVersionAndThemeListingPrintOnStdoutAndExitZero) {
  const Case cases[] = {
      {{"--help"}, {}, 0, expected_prioscope_help, ""},
      {{"-h"}, {}, 0, expected_prioscope_help, ""},
      {{"--help", "--bogus"}, {}, 0, expected_prioscope_help, ""},
      {{"--version"}, {}, 0, "prioscope 1.0.0\n", ""},
      {{"--theme"}, {}, 0, expected_theme_listing, ""},
      {{"--theme", "--fullscreen"}, {}, 0, expected_theme_listing, ""},
      // Parsing ends before the variable would be looked at.
      {{"--help"}, {"TESSERA_THEME=bogus"}, 0, expected_prioscope_help, ""},
      {{"--theme"}, {"TESSERA_THEME=bogus"}, 0, expected_theme_listing, ""},
      // Help and version end parsing even with DISPLAY set: no window.
      {{"--version"}, {"DISPLAY=:bogus"}, 0, "prioscope 1.0.0\n", ""},
  };
  for (const Case& c : cases) check(c);
}

// Values are tried both as the next word and after "=", where an empty one is an error too. The
// width 4294968096 is 2^32 + 800: cut to 32 bits it would pass as a valid 800, so the case shows
// that the range is checked on the full number. "--bogus --help" shows that an error met first
// wins over the help.
TEST(CommandLine, OptionErrorsPrintTheMessageAndHelpOnStderrAndExitTwo) {
  const Case cases[] = {
      {{"--bogus", "--help"}, {}, 2, "", option_error("unknown option --bogus")},
      {{"--"}, {}, 2, "", option_error("unknown option --")},
      {{"--selftestx"}, {}, 2, "", option_error("unknown option --selftestx")},
      {{"--threads=x"}, {}, 2, "", option_error("unknown option --threads=x")},
      {{"--no-kernel=x"}, {}, 2, "", option_error("unknown option --no-kernel=x")},
      {{"--geometry", "800X600"},
       {},
       2,
       "",
       option_error("invalid --geometry '800X600' (want WxH, 200x150..7680x4320)")},
      {{"--geometry=4294968096x600"},
       {},
       2,
       "",
       option_error("invalid --geometry '4294968096x600' (want WxH, 200x150..7680x4320)")},
      {{"--geometry"}, {}, 2, "", option_error("--geometry needs WxH")},
      {{"--interval", "inf"}, {}, 2, "", option_error("invalid --interval 'inf' (must be a number > 0)")},
      {{"--interval="}, {}, 2, "", option_error("invalid --interval '' (must be a number > 0)")},
      {{"--logging"}, {}, 2, "", option_error("--logging needs a file")},
      {{"--screenshot="}, {}, 2, "", option_error("--screenshot needs a file")},
      {{"--render-mode", "Dirty"},
       {},
       2,
       "",
       option_error("invalid --render-mode 'Dirty' (want immediate|dirty|retained)")},
      {{"--render-mode"}, {}, 2, "", option_error("--render-mode needs immediate|dirty|retained")},
  };
  for (const Case& c : cases) check(c);
}

// Names are compared exactly, with no folding of case and no trimming. "-x" after "--theme" counts
// as a name, and a bad name in the variable stops console runs as well, before any logic command
// starts.
TEST(CommandLine, UnknownThemesPrintTheListingOnStderrWithoutHelp) {
  const Case cases[] = {
      {{"--theme", "Nord"}, {}, 2, "", unknown_theme("Nord")},
      {{"--theme", "-x"}, {}, 2, "", unknown_theme("-x")},
      {{"--theme="}, {}, 2, "", unknown_theme("")},
      {{}, {"TESSERA_THEME=bogus"}, 2, "", unknown_theme("bogus")},
      {{"--selftest"}, {"TESSERA_THEME=bogus"}, 2, "", unknown_theme("bogus")},
      {{"--logic", "mock"}, {"TESSERA_THEME=nord "}, 2, "", unknown_theme("nord ")},
  };
  for (const Case& c : cases) check(c);
}

// The version text shows who answered: "prioscope 0.1.0" comes from the console front-end,
// "prioscope 1.0.0" from the common options. A missing, empty or differently cased command gets
// the same refusal with status 2.
TEST(CommandLine, LogicCommandsAreExactWordsAndOtherwiseRefused) {
  const std::string unknown = "prioscope: unknown logic command\n";
  const Case cases[] = {
      {{"--logic"}, {}, 2, "", unknown},
      {{"--logic", "Run"}, {}, 2, "", unknown},
      {{"--logic", "MOCK"}, {}, 2, "", unknown},
      {{"--logic", "--help"}, {}, 2, "", unknown},
      {{"--logic", ""}, {}, 2, "", unknown},
      // The console front-end answers with its own version line.
      {{"--logic", "run", "--version"}, {}, 0, "prioscope 0.1.0\n", ""},
      // Words after --logic never reach the common parser.
      {{"--verbose", "--logic", "run", "--version"}, {}, 0, "prioscope 0.1.0\n", ""},
      {{"--logic", "mock"}, {}, 0, std::nullopt, ""},
      {{"--logic", "selftest", "x"}, {}, 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) check(c);
}

// Words that are no common option are refused with the front-end's "prioscope: " prefix and
// without the help. The last case also shows that a theme on the command line wins over the
// variable: with "nord" given, the bogus value in the environment is not reported.
TEST(CommandLine, WordsTheCommonParserLetsThroughReachTheConsoleFrontEnd) {
  const Case cases[] = {
      {{"word"}, {}, 2, "", "prioscope: unknown option word\n"},
      {{"-v"}, {}, 2, "", "prioscope: unknown option -v\n"},
      {{"--logic=x"}, {}, 2, "", "prioscope: unknown option --logic=x\n"},
      {{"--quiet", "--logic=x"}, {}, 2, "", "prioscope: unknown option --logic=x\n"},
      {{"--selftest"}, {}, 0, std::nullopt, std::nullopt},
      // An argument remains, so the console runs even with DISPLAY set.
      {{"--selftest"}, {"DISPLAY=:bogus"}, 0, std::nullopt, std::nullopt},
      {{"--theme", "nord", "--selftest"}, {"TESSERA_THEME=bogus"}, 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) check(c);
}

// The two runs are compared with each other. The check that the output is not empty is needed,
// since two runs that print nothing would be equal as well.
TEST(CommandLine, AnythingAfterMockIsIgnored) {
  const ChildResult plain = run({"--logic", "mock"});
  const ChildResult extra = run({"--logic", "mock", "more", "--bogus"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(extra.status, 0);
  EXPECT_FALSE(plain.out.empty());
  EXPECT_EQ(extra.out, plain.out);
  EXPECT_EQ(extra.err, plain.err);
}

// What counts is whether DISPLAY is present, not its value. The window's failure gives status 1
// and its own message, with no fallback to the console report; that report comes when the variable
// is absent.
TEST(CommandLine, WithoutArgumentsDisplayChoosesTheWindowEvenWhenEmpty) {
  // DISPLAY set (even empty) starts the window, which cannot open a display here.
  for (const char* display : {"DISPLAY=", "DISPLAY=:bogus"}) {
    SCOPED_TRACE(display);
    const ChildResult gui = run({}, {display});
    EXPECT_EQ(gui.status, 1);
    EXPECT_EQ(gui.out, "");
    EXPECT_EQ(gui.err, "prioscope: cannot open display\n");  // the window's own message
  }
  const ChildResult console = run({});
  EXPECT_EQ(console.status, 0);
  EXPECT_FALSE(console.out.empty());
}

// A run that could not produce the promised file must fail rather than leave it out silently. Each
// refused option gets its own line with the reason, so two options give two lines. An unknown
// logic command is reported first, with status 2, but a stray word such as "word" is not: there
// the refusal comes first, with status 1.
TEST(CommandLine, WindowOnlyOptionsRefuseEveryConsoleRunAndWriteNoFile) {
  const TempDir dir{"prioscope-cli"};
  ASSERT_FALSE(dir.path.empty());
  const std::string shot = dir.file("shot.png"), csv = dir.file("log.csv"), run_csv = dir.file("run.csv");
  const std::string screenshot = "prioscope: error: --screenshot needs the window ";
  const std::string logging = "prioscope: error: --logging needs the window ";
  const std::string unset = "(DISPLAY is not set)\n";
  const std::string args_follow = "(not opened when arguments follow the common options)\n";
  // A display name only for its presence: the console paths never open it.
  const std::string dummy = "DISPLAY=:bogus";
  const Case cases[] = {
      {{"--screenshot", shot}, {}, 1, "", screenshot + unset},
      {{"--logging", csv}, {}, 1, "", logging + unset},
      {{"--logging", csv, "--interval", "0.25"}, {}, 1, "", logging + unset},
      {{"--logging=" + csv, "--logic", "run"}, {}, 1, "", logging + unset},
      {{"--screenshot=" + shot, "--logging", csv, "--selftest"},
       {},
       1,
       "",
       screenshot + unset + logging + unset},
      {{"--screenshot", shot, "--logic", "mock"}, {}, 1, "", screenshot + unset},
      {{"--screenshot", shot, "--logic", "run"}, {dummy}, 1, "", screenshot + args_follow},
      {{"--logging", csv, "--logic", "selftest"}, {dummy}, 1, "", logging + args_follow},
      {{"--logging", csv, "--selftest"}, {dummy}, 1, "", logging + args_follow},
      // the console's own log behind --logic run is not written either
      {{"--logging", csv, "--logic", "run", "--logging", run_csv}, {dummy}, 1, "", logging + args_follow},
      // usage errors keep their own message and status
      {{"--logging", csv, "--logic", "bogus"}, {}, 2, "", "prioscope: unknown logic command\n"},
      {{"--logging", csv, "word"}, {}, 1, "", logging + unset},
  };
  for (const Case& c : cases) check(c);
  // The cases share these three paths, so one look after the loop is enough: a file written by any
  // of them would still be there.
  EXPECT_FALSE(std::filesystem::exists(shot));
  EXPECT_FALSE(std::filesystem::exists(csv));
  EXPECT_FALSE(std::filesystem::exists(run_csv));
}

// The counterpart of the refusals above: options that only shape the window do not stop a console
// run. The mock report is fixed text and can be compared whole, also with DISPLAY set.
TEST(CommandLine, OptionsThatPromiseNoFileAreStillIgnoredByTheConsole) {
  const Case cases[] = {
      {{"--theme", "nord"}, {}, 0, std::nullopt, ""},
      {{"--geometry", "800x600", "--fullscreen", "--logic", "mock"}, {}, 0, expected_example_report, ""},
      {{"--render-mode", "dirty", "--prerender", "--interval", "2", "--logic", "mock"},
       {"DISPLAY=:bogus"},
       0,
       expected_example_report,
       ""},
  };
  for (const Case& c : cases) check(c);
}

// The program with its standard output redirected by the shell: ">/dev/full",
// where every write fails, or ">&-", closed.
ChildResult run_with_stdout(const std::string& redirection, const std::vector<std::string>& args) {
  // After "-c" and the script, the shell takes the next word as $0 and the rest as "$@", so the
  // arguments reach the program unchanged. Only the redirection becomes shell text. Through exec
  // the program replaces the shell, and the status seen is its own.
  std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" " + redirection, prioscope_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_binary(argv);
}

// A closed standard output fails as a full device does, with its own reason;
// whatever was asked for, the answer was not written.
TEST(CommandLine, OutputThatCannotBeWrittenFailsTheRunWithTheSystemsReason) {
  // A way to make writing fail, with the system's text for the error it causes.
  struct Output {
    const char* redirection;
    const char* reason;
  };
  const Output outputs[] = {{">/dev/full", "No space left on device"}, {">&-", "Bad file descriptor"}};
  struct FullCase {
    std::vector<std::string> args;
    int status;
    std::string err_before;  // what comes before the "cannot write output" line
    bool lost = true;        // false: nothing for standard output, no such line
  };
  // A lost answer turns a successful run into status 1. Usage errors keep status 2 and get no
  // second line, because they had nothing to write to standard output.
  const FullCase cases[] = {
      {{}, 1, ""},              // the report
      {{"--selftest"}, 1, ""},  // the self-test
      {{"--threads"}, 1, ""},
      {{"--logic", "run"}, 1, ""},
      {{"--logic", "selftest"}, 1, ""},
      {{"--logic", "mock"}, 1, ""},  // the example report
      {{"--logic", "run", "--version"}, 1, ""},
      {{"--logic", "run", "--help"}, 1, ""},
      {{"--logic", "run", "--verbose"},
       1,
       "prioscope: console options: logging=off interval=5s verbosity=1\n"},
      // what the common options print themselves
      {{"--help"}, 1, ""},
      {{"-h"}, 1, ""},
      {{"--version"}, 1, ""},
      {{"--theme"}, 1, ""},
      {{"--theme", "--fullscreen"}, 1, ""},
      // nothing for standard output: only the run's own error
      {{"--logic", "run", "bogus"}, 2, "prioscope: unknown option bogus\n", false},
      {{"--logic", "bogus"}, 2, "prioscope: unknown logic command\n", false},
  };
  for (const Output& output : outputs) {
    for (const FullCase& c : cases) {
      SCOPED_TRACE(describe(c.args, {}) + " " + output.redirection);
      const ChildResult result = run_with_stdout(output.redirection, c.args);
      ASSERT_FALSE(result.timed_out);
      EXPECT_EQ(result.status, c.status);
      const std::string lost =
          c.lost ? "prioscope: error: cannot write output: " + std::string(output.reason) + "\n" : "";
      // Standard error is compared whole, so the line about the lost output must come once and
      // after the program's other messages.
      EXPECT_EQ(result.err, c.err_before + lost);
      EXPECT_EQ(result.out, "");
    }
  }
}

}  // namespace
