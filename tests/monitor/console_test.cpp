/*
 * Runs the console call on argument lists and compares its status, output text and error lines
 * with literal expectations. The RunConsole fixture builds a two-process tree in a temporary
 * directory, run() hands its root to run_console_in, and expect() walks a table of cases. A test
 * may point root elsewhere first, because it is read at each run. Relative log and metrics paths
 * land in the temporary directory, since that is the working directory, and the tests read the
 * files back from there. The parser, the option table and the window-only check are also called
 * directly, without a process tree.
 */
#include <gtest/gtest.h>

#include "monitor/console.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "expected_texts.h"
#include "files.h"
#include "scratch_cwd_test.h"

namespace {

using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;

// Bound by reference, not copied: a copy made during static initialization could read a string of
// another translation unit before it is constructed.
const std::string& help = expected_console_help;
const std::string version = "prioscope 0.1.0\n";
// The report of the fixture below.
const std::string report =
    "    20 worker               nice +5  priority 25  rt_priority 0  policy OTHER\n"
    "2 processes scanned, 1 with unusual nice/priority (0 real-time)\n";
// The self-test line is added after the ordinary report and repeats its count of 2.
const std::string selftest = report + "selftest: ok (2 scanned)\n";
// With --threads: the fixture's processes have no task directories.
const std::string no_threads = "0 other threads scanned, 0 with unusual nice/priority (0 real-time)\n";
// The thread summary follows the process summary and comes before any self-test line, so the
// longer texts are built up in this order.
const std::string threads_report = report + no_threads;
const std::string threads_selftest = threads_report + "selftest: ok (2 scanned)\n";

// Labels a failing case with its arguments. The brackets keep blanks and empty arguments visible:
// {"--logging", ""} becomes [--logging][], and no arguments give an empty label.
std::string shown(const Args& args) {
  std::string text;
  for (const std::string& a : args) text += "[" + a + "]";
  return text;
}

// Builds the one line of a stat file. The pid in it is 1 for both processes, so the 20 expected in
// the report has to come from the directory name.
std::string stat_line(const std::string& name, int priority, int nice) {
  std::string line = "1 (" + name + ") S";
  // Fields 18 and 19 carry priority and nice; those from 40 on, which include rt_priority and
  // policy, are 0. The others hold their own number, so for worker the line runs "... 17 25 5 20
  // ..." and a parser that is one field off picks up a wrong value.
  for (int field = 4; field <= 52; ++field)
    line += " " + std::to_string(field == 18 ? priority : field == 19 ? nice : field >= 40 ? 0 : field);
  return line + "\n";
}

// One call and the exact results it must give. The errors are whole lines in order, without their
// line feeds.
struct Case {
  Args args;
  int status;
  std::string output;
  Lines errors;
};

// A fixture process table with one usual and one unusual process, in a
// private temp dir that is also the working directory during the test.
class RunConsole : public ScratchCwdTest {
 protected:
  RunConsole() : ScratchCwdTest("prioscope-console") {}
  // The process tree that run() scans. Tests reassign it to try a missing or an empty one.
  std::filesystem::path root;

  void SetUp() override {
    ScratchCwdTest::SetUp();
    // A fatal failure in the base class returns only from that function. Without this check the
    // tree would be built even though the directory or the change into it had failed.
    if (HasFatalFailure()) return;
    root = dir / "proc";
    // The directories must exist before the streams open: an ofstream creates no directories and
    // would fail without a word.
    std::filesystem::create_directories(root / "1");
    std::filesystem::create_directories(root / "20");
    // Each temporary stream is closed at the end of its statement, so both files are complete
    // before a scan. Init has the usual nice 0 and priority 20; worker has nice 5 and 20 + 5 = 25.
    std::ofstream(root / "1" / "stat") << stat_line("init", 20, 0);
    std::ofstream(root / "20" / "stat") << stat_line("worker", 25, 5);
  }
  RunResult run(const Args& args) { return run_console_in(args, root.c_str()); }
  // The cases run in table order on the same tree and working directory, so a file written by one
  // is still there for the next. The checks are not fatal: after a mismatch the remaining cases
  // still run.
  void expect(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(shown(c.args));
      RunResult result = run(c.args);
      EXPECT_EQ(result.status, c.status);
      EXPECT_EQ(result.output, c.output);
      EXPECT_EQ(result.errors, c.errors);
    }
  }
};

// Two kinds of refusal meet here. A GUI option or a bad value ends the call at once, while an
// unknown word is held back until the parsing is done. That is why "foo -h --version" still
// answers with the help and status 0, and why "--verbose foo" tells its options before it refuses
// foo.
TEST_F(RunConsole, AnswersEveryOptionFormWithItsExactTextAndStatus) {
  // The refusal names the option only up to its equals sign, so --theme and --theme=nord give the
  // same line. Names are compared whole, which leaves --themenord an unknown word.
  const std::string gui = "prioscope: error: console-only app: GUI option ";
  // The bytes 0x1b, 0x9b and the line feed each come out as one question mark. The literal with
  // \x9b is split because a hex escape takes in every hex digit after it, here the 2. Of the
  // intervals, 1e309 is beyond the largest double (about 1.8e308) and refused, while 1e308 still
  // passes; 1e-3 is told as 0.001s.
  const std::vector<Case> cases = {
      {{}, 0, report, {}},
      {{"--selftest"}, 0, selftest, {}},
      {{"--selftest", "--selftest"}, 0, selftest, {}},
      {{"--threads"}, 0, threads_report, {}},
      {{"--threads", "--threads"}, 0, threads_report, {}},
      {{"--threads", "--selftest"}, 0, threads_selftest, {}},
      {{"--selftest", "--threads", "--selftest"}, 0, threads_selftest, {}},
      {{"--quiet", "--threads", "--interval", "2"}, 0, threads_report, {}},
      {{"--threads=x"}, 2, "", {"prioscope: unknown option --threads=x"}},
      {{"--threads", "--Threads"}, 2, "", {"prioscope: unknown option --Threads"}},
      // graphical options, named without their value
      {{"--theme"}, 2, "", {gui + "--theme is not supported"}},
      {{"--theme=nord"}, 2, "", {gui + "--theme is not supported"}},
      {{"--geometry=10x10"}, 2, "", {gui + "--geometry is not supported"}},
      {{"--fullscreen"}, 2, "", {gui + "--fullscreen is not supported"}},
      {{"--screenshot", "x.png"}, 2, "", {gui + "--screenshot is not supported"}},
      {{"--themenord"}, 2, "", {"prioscope: unknown option --themenord"}},
      // shown without the bytes a terminal would act on
      {{"--\x1b[31mred"}, 2, "", {"prioscope: unknown option --?[31mred"}},
      {{"word\x9b"
        "2J\n"},
       2,
       "",
       {"prioscope: unknown option word?2J?"}},
      // --logging without a usable value
      {{"--logging"}, 2, "", {"prioscope: error: --logging needs a file"}},
      {{"--logging="}, 2, "", {"prioscope: error: --logging needs a file"}},
      {{"--logging", ""}, 2, "", {"prioscope: error: --logging needs a file"}},
      // --interval
      {{"--interval"}, 2, "", {"prioscope: error: --interval needs a value (seconds > 0)"}},
      {{"--interval="}, 2, "", {"prioscope: error: invalid --interval '' (want seconds > 0)"}},
      {{"--interval", "1e309"}, 2, "", {"prioscope: error: invalid --interval '1e309' (want seconds > 0)"}},
      {{"--interval", "inf"}, 2, "", {"prioscope: error: invalid --interval 'inf' (want seconds > 0)"}},
      {{"--interval=nan"}, 2, "", {"prioscope: error: invalid --interval 'nan' (want seconds > 0)"}},
      {{"--interval", "0"}, 2, "", {"prioscope: error: invalid --interval '0' (want seconds > 0)"}},
      {{"--interval", "-2"}, 2, "", {"prioscope: error: invalid --interval '-2' (want seconds > 0)"}},
      {{"--interval=3x"}, 2, "", {"prioscope: error: invalid --interval '3x' (want seconds > 0)"}},
      // decimal only: no hexadecimal, no leading blank
      {{"--interval", "0x10"}, 2, "", {"prioscope: error: invalid --interval '0x10' (want seconds > 0)"}},
      {{"--interval=0x1p-2"}, 2, "", {"prioscope: error: invalid --interval '0x1p-2' (want seconds > 0)"}},
      {{"--interval= 1"}, 2, "", {"prioscope: error: invalid --interval ' 1' (want seconds > 0)"}},
      {{"--interval", "\t1"}, 2, "", {"prioscope: error: invalid --interval '\t1' (want seconds > 0)"}},
      {{"--interval", "+.5"}, 0, report, {}},
      {{"--interval", "--verbose"},
       2,
       "",
       {"prioscope: error: invalid --interval '--verbose' (want seconds > 0)"}},
      {{"--interval", "0.5"}, 0, report, {}},
      {{"--interval=1e-3", "--selftest"}, 0, selftest, {}},
      {{"--interval", "1e308"}, 0, report, {}},
      // the first error ends the call
      {{"--theme", "--interval", "0"}, 2, "", {gui + "--theme is not supported"}},
      // verbosity
      {{"--verbose"}, 0, report, {"prioscope: console options: logging=off interval=5s verbosity=1"}},
      {{"--verbose", "--quiet"}, 0, report, {}},
      {{"--quiet", "--verbose", "--interval", "0.5"},
       0,
       report,
       {"prioscope: console options: logging=off interval=0.5s verbosity=1"}},
      {{"--verbose", "--interval=1e-3"},
       0,
       report,
       {"prioscope: console options: logging=off interval=0.001s verbosity=1"}},
      {{"--quiet"}, 0, report, {}},
      // help and version: whichever comes first
      {{"--help"}, 0, help, {}},
      {{"-h"}, 0, help, {}},
      {{"--version"}, 0, version, {}},
      {{"--version", "--help"}, 0, version, {}},
      {{"--help", "--version"}, 0, help, {}},
      {{"foo", "-h", "--version"}, 0, help, {}},
      {{"--selftest", "--version"}, 0, version, {}},
      {{"--interval", "--help"}, 2, "", {"prioscope: error: invalid --interval '--help' (want seconds > 0)"}},
      // anything else
      {{"foo"}, 2, "", {"prioscope: unknown option foo"}},
      {{"--selftest", "-x"}, 2, "", {"prioscope: unknown option -x"}},
      {{"--logic"}, 2, "", {"prioscope: unknown option --logic"}},
      {{"--verbose", "foo"},
       2,
       "",
       {"prioscope: console options: logging=off interval=5s verbosity=1", "prioscope: unknown option foo"}},
  };
  expect(cases);
}

// A root that cannot be opened ends the run with status 1 and no summary. The message says /proc
// whatever root was passed. Help and version are answered without a scan, so they still succeed.
TEST_F(RunConsole, FailsWithTheSystemErrorWhenProcIsMissing) {
  // The tree made by SetUp stays in place but is not scanned: only the path changes, to one that
  // nothing creates.
  root = dir / "no-proc";
  const std::vector<Case> cases = {
      {{}, 1, "", {"prioscope: /proc: No such file or directory"}},
      {{"--selftest"}, 1, "", {"prioscope: /proc: No such file or directory"}},
      {{"--threads"}, 1, "", {"prioscope: /proc: No such file or directory"}},
      {{"--verbose"},
       1,
       "",
       {"prioscope: console options: logging=off interval=5s verbosity=1",
        "prioscope: /proc: No such file or directory"}},
      {{"--help"}, 0, help, {}},
      {{"--version"}, 0, version, {}},
  };
  expect(cases);
}

// A tree that can be opened but yields no process is another failure than a missing one: the
// summary with its zeros is still printed, then the error line follows and the status is 1.
TEST_F(RunConsole, KeepsOnlyTheSummaryAndFailsWhenNoProcessCouldBeRead) {
  const std::string summary = "0 processes scanned, 0 with unusual nice/priority (0 real-time)\n";
  const std::string nothing = "prioscope: error: no process could be read from /proc";
  // Empty, and holding only what is not a readable process.
  std::filesystem::create_directories(dir / "empty-proc");
  // The word self is not a number, so it is no process directory. The numbered 42 lacks its stat
  // file, as a process that ended in mid-scan would, and the stat file one level up belongs to no
  // process.
  std::filesystem::create_directories(dir / "hidden-proc" / "self");
  std::filesystem::create_directories(dir / "hidden-proc" / "42");  // no stat file
  std::ofstream(dir / "hidden-proc" / "stat") << "procs_running 1\n";
  for (const char* name : {"empty-proc", "hidden-proc"}) {
    SCOPED_TRACE(name);
    // Both trees must give the same results, so one table serves for each; the trace tells which
    // tree a failure belongs to.
    root = dir / name;
    const std::vector<Case> cases = {
        {{}, 1, summary, {nothing}},
        {{"--selftest"}, 1, summary, {nothing}},
        // The thread counts follow the process counts; still no default or self-test line.
        {{"--threads", "--selftest"},
         1,
         summary + "0 other threads scanned, 0 with unusual nice/priority (0 real-time)\n",
         {nothing}},
        {{"--verbose", "--selftest"},
         1,
         summary,
         {"prioscope: console options: logging=off interval=5s verbosity=1", nothing}},
    };
    expect(cases);
  }
}

// A stat file that cannot be read (here a directory in its place) makes the
// run fail after the report, which then vouches for nothing; a task directory
// that cannot be read counts with --threads only.
TEST_F(RunConsole, ReportsWhatCouldNotBeReadAndFailsWithoutVouching) {
  // A directory can be opened for reading, but reading it fails with EISDIR. This works for root
  // too, whom permission bits would not stop. Process 30 is then missing from the count: 2
  // scanned, not 3.
  std::filesystem::create_directories(root / "30" / "stat");
  // The thread with the process's own id is its main thread, already counted as the process. The
  // thread summary therefore stays at 0 other threads.
  std::filesystem::create_directories(root / "1" / "task" / "1");
  std::ofstream(root / "1" / "task" / "1" / "stat") << stat_line("init", 20, 0);
  // A plain file in place of the directory gives ENOTDIR, but only when threads are asked for. So
  // 1 process is unreadable by default, and 2 with --threads: 30 and 20.
  std::ofstream(root / "20" / "task") << "not a directory\n";
  const std::string worker =
      "    20 worker               nice +5  priority 25  rt_priority 0  policy OTHER\n";
  const std::string summary = "2 processes scanned, 1 with unusual nice/priority (0 real-time)\n";
  const std::string threads = "0 other threads scanned, 0 with unusual nice/priority (0 real-time)\n";
  const std::vector<Case> cases = {
      {{}, 1, worker + summary, {"prioscope: error: 1 processes could not be read: Is a directory"}},
      {{"--selftest"},
       1,
       worker + summary,
       {"prioscope: error: 1 processes could not be read: Is a directory"}},
      {{"--threads"}, 1, worker + summary + threads, {"prioscope: error: 2 processes could not be read: "}},
  };
  // This loop stands in for expect() because the error line is compared only as far as the
  // expected text goes. The expectation for --threads stops before the reason.
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.args));
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.output, c.output);
    // Fatal, because the next check indexes the first error line.
    ASSERT_EQ(result.errors.size(), 1u);
    // Which of the two comes first is the directory's order.
    EXPECT_EQ(result.errors[0].substr(0, c.errors[0].size()), c.errors[0]);
  }
  // Without that directory, 30 has no stat file at all and is skipped silently, like 42 in the
  // test above. Only the task file of 20 is left to fail, so now the whole line is certain.
  std::filesystem::remove(root / "30" / "stat");
  EXPECT_EQ(run({"--threads"}).errors,
            std::vector<std::string>{"prioscope: error: 1 processes could not be read: Not a directory"});
}

// Parsing succeeds even with an unknown word: the first one is stored in the record and the caller
// decides about it. Help and version work the same way, the first of them staying as the answer.
TEST(ConsoleOptionParse, FillsOneRecordAndKeepsTheFirstAnswerAndTheFirstUnknownWord) {
  struct Case {
    Args args;
    std::string logging;
    double interval;
    int verbosity;
    bool selftest, task_threads;
    ConsoleAnswer answer;
    // Unset means that every word was known. An empty argument is an unknown word too, so the
    // empty string has to differ from unset.
    std::optional<std::string> unknown;
  };
  // These names hide the file's help and version strings inside this test.
  const ConsoleAnswer none = ConsoleAnswer::none, help = ConsoleAnswer::help,
                      version = ConsoleAnswer::version;
  // The untouched values are interval 5 and verbosity 0; --quiet gives -1 and --verbose gives 1.
  // In the row with "--logging --help" the second word is the file name, so no answer is recorded.
  // In the last row "--selftest=" is not taken for the switch, and selftest stays false.
  const Case cases[] = {
      {{}, "", 5.0, 0, false, false, none, std::nullopt},
      {{"--selftest", "--threads"}, "", 5.0, 0, true, true, none, std::nullopt},
      {{"--logging=a.csv", "--interval", "2", "--quiet"}, "a.csv", 2.0, -1, false, false, none, std::nullopt},
      {{"--logging", "--help", "--interval=0.5", "--verbose"},
       "--help",
       0.5,
       1,
       false,
       false,
       none,
       std::nullopt},
      {{"foo", "--version", "-h", "bar"}, "", 5.0, 0, false, false, version, "foo"},
      {{"-h", "--version"}, "", 5.0, 0, false, false, help, std::nullopt},
      {{"", "--selftest=", "x"}, "", 5.0, 0, false, false, none, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.args));
    // A new record for each case, so that nothing set by one row carries over into the next.
    ConsoleOptions options;
    std::string error;
    ASSERT_TRUE(parse_console_options(c.args, options, error)) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(options.logging, c.logging);
    // Compared exactly, which works because 5, 2 and 0.5 have exact binary forms.
    EXPECT_EQ(options.interval, c.interval);
    EXPECT_EQ(options.verbosity, c.verbosity);
    EXPECT_EQ(options.selftest, c.selftest);
    EXPECT_EQ(options.task_threads, c.task_threads);
    EXPECT_EQ(options.answer, c.answer);
    EXPECT_EQ(options.unknown, c.unknown);
  }
}

// In the first row neither foo nor --help stops the parsing. It goes on to --fullscreen=1 and ends
// there, so the --logging without a file behind it is not mentioned.
TEST(ConsoleOptionParse, RefusesAtTheFirstBadOptionInArgumentOrder) {
  const std::pair<Args, std::string> cases[] = {
      {{"foo", "--help", "--fullscreen=1", "--logging"},
       "prioscope: error: console-only app: GUI option --fullscreen is not supported"},
      {{"--interval", "0", "--theme"}, "prioscope: error: invalid --interval '0' (want seconds > 0)"},
      {{"--selftest", "--logging="}, "prioscope: error: --logging needs a file"},
      {{"--interval"}, "prioscope: error: --interval needs a value (seconds > 0)"},
  };
  for (const auto& [args, line] : cases) {
    SCOPED_TRACE(line);
    ConsoleOptions options;
    std::string error;
    EXPECT_FALSE(parse_console_options(args, options, error));
    EXPECT_EQ(error, line);
  }
}

// A name listed twice (--help has a line in both help blocks) must parse the
// same either way, every help line names its own option first, and a switch
// sets its flag.
TEST(ConsoleOptionTable, RowsOfOneNameAgreeHelpLinesStartWithTheNameAndSwitchesSetTheirFlag) {
  const auto table = console_option_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const ConsoleOption& row = table[i];
    SCOPED_TRACE(std::string(row.name));
    // Fatal, because an empty name would pass the prefix check below without testing anything.
    ASSERT_FALSE(row.name.empty());
    // A row has a column and a text exactly when it belongs to a help block.
    EXPECT_EQ(row.help == ConsoleHelp::none, row.column.empty());
    EXPECT_EQ(row.help == ConsoleHelp::none, row.text.empty());
    if (row.help != ConsoleHelp::none) {
      EXPECT_EQ(row.column.substr(0, row.name.size()), row.name);
      // Its line: the column, at least one blank, the text.
      const std::regex line(
          "  " + std::regex_replace(std::string(row.column), std::regex(R"([.*+?/()\[\]])"), R"(\$&)") +
          " +" + std::regex_replace(std::string(row.text), std::regex(R"([.*+?/()\[\]])"), R"(\$&)"));
      // The pattern has the punctuation of both parts escaped by a backslash, so brackets or dots
      // in a help text stand for themselves. It must match a complete line, so trailing text would
      // count as a mismatch.
      bool found = false;
      std::istringstream lines(console_help_text());
      // Once a line has matched, the short circuit keeps found true and spares the later lines the
      // regex.
      for (std::string text; std::getline(lines, text);) found = found || std::regex_match(text, line);
      EXPECT_TRUE(found);
    }
    // A row with a flag is a switch: its name alone, without a value, must parse and set that
    // member.
    if (row.flag != nullptr) {
      ConsoleOptions options;
      std::string error;
      EXPECT_TRUE(parse_console_options({std::string(row.name)}, options, error));
      // The flag is a pointer to a member of ConsoleOptions. The dot binds tighter than the
      // member-pointer operator, so row.flag is read first and then applied to options.
      EXPECT_TRUE(options.*row.flag);
    }
    // Starting behind row i compares each pair of rows once.
    for (std::size_t j = i + 1; j < table.size(); ++j)
      if (table[j].name == row.name) {
        EXPECT_EQ(table[j].takes_value, row.takes_value);
        EXPECT_EQ(table[j].apply, row.apply);
        EXPECT_EQ(table[j].flag, row.flag);
      }
  }
  EXPECT_EQ(console_help_text(), expected_console_help);
}

// The reason depends on the display alone: without one DISPLAY is blamed, with one the extra
// arguments are. Each option asked for gets its own line, --screenshot first, and with neither
// option the check passes with status 0.
TEST(WindowOnlyOptions, RefuseAConsoleRunNamingEachOptionAndWhyThereIsNoWindow) {
  const std::string no_display = " needs the window (DISPLAY is not set)";
  const std::string arguments = " needs the window (not opened when arguments follow the common options)";
  struct Case {
    bool screenshot, logging, display_set;
    int status;
    Lines errors;
  };
  const Case cases[] = {
      {false, false, false, 0, {}},
      {false, false, true, 0, {}},
      {true, false, false, 1, {"prioscope: error: --screenshot" + no_display}},
      {false, true, false, 1, {"prioscope: error: --logging" + no_display}},
      {true, false, true, 1, {"prioscope: error: --screenshot" + arguments}},
      {false, true, true, 1, {"prioscope: error: --logging" + arguments}},
      {true,
       true,
       false,
       1,
       {"prioscope: error: --screenshot" + no_display, "prioscope: error: --logging" + no_display}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.screenshot << c.logging << c.display_set);
    const RunResult result = check_window_only_options(c.screenshot, c.logging, c.display_set);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.errors, c.errors);
  }
}

// A row has eight columns like the header, hence seven commas: time, app and event are filled in
// and the five counts stay empty. The time has whole seconds and ends in Z.
const std::regex sample_row(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ,prioscope,sample,,,,,)");
const std::string console_header =
    "timestamp,app,event,processes_total,processes_running,processes_sleeping,processes_zombie,threads_total";

// The log is opened and its row written before the unknown word is refused, so a call that ends
// with status 2 still leaves a trace. Nothing in the test creates the logs directory; the call has
// to.
TEST_F(RunConsole, WritesTheSampleRowBeforeRefusingAnUnknownWord) {
  RunResult result = run({"--logging", "logs/run.csv", "--verbose", "bogus"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.errors, (Lines{"prioscope: console options: logging=logs/run.csv interval=5s verbosity=1",
                                  "prioscope: unknown option bogus"}));
  std::istringstream file(read_file(dir / "logs" / "run.csv"));
  std::string header, row, extra;
  std::getline(file, header);
  std::getline(file, row);
  EXPECT_EQ(header, console_header);
  EXPECT_TRUE(std::regex_match(row, sample_row)) << row;
  // Reading a third line must fail: the file holds the header and one row.
  EXPECT_FALSE(std::getline(file, extra)) << extra;
}

// The option takes its next argument before that word could be matched as an option itself. The
// log then appears in the working directory under the name --version.
TEST_F(RunConsole, TakesTheWordAfterLoggingAsThePathEvenWhenItIsAnOption) {
  RunResult result = run({"--logging", "--version"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, report);  // no version line: the word was the log path
  EXPECT_TRUE(result.errors.empty());
  std::string content = read_file(dir / "--version");
  // A search from the back limited to position 0 finds the text only at the very start, so this
  // asks whether the file begins with the header.
  EXPECT_EQ(content.rfind(console_header + "\n", 0), 0u) << content;
}

// The log is checked before the options line is told: even with --verbose the refusal is the only
// error line.
TEST_F(RunConsole, RefusesALogWithAnotherHeaderAndLeavesItUntouched) {
  // The first three columns are the expected ones, so comparing just the beginning of the header
  // would let this file through.
  const std::string foreign = "timestamp,app,event,other\n1,2,3,4\n";
  std::ofstream(dir / "foreign.csv", std::ios::binary) << foreign;
  RunResult result = run({"--logging=foreign.csv", "--verbose"});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.errors, (Lines{"prioscope: error: logging file foreign.csv exists with different header "
                                  "'timestamp,app,event,other', expected '" +
                                  console_header + "'; refusing to append/truncate"}));
  EXPECT_EQ(read_file(dir / "foreign.csv"), foreign);
}

// The processes of the running system are not known beforehand, so the pattern fixes only the last
// two lines and leaves the rows before them open.
TEST_F(RunConsole, ScansTheRealProcWhenNoRootIsGiven) {
  RunResult result = run_console({"--selftest"});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.errors.empty());
  // The match refers into result.output, which has to stay alive and unchanged while m is used.
  std::smatch m;
  EXPECT_TRUE(std::regex_search(
      result.output, m,
      std::regex(
          R"((\d+) processes scanned, \d+ with unusual nice/priority \(\d+ real-time\)\nselftest: ok \((\d+) scanned\)\n$)")))
      << result.output;
  // The check above does not stop the test, and without a match there are no groups to compare.
  // The count in the summary and the one in the self-test line must be the same number.
  if (!m.empty()) {
    EXPECT_EQ(m[1].str(), m[2].str());
  }
}

}  // namespace

namespace {

// A repeated --metrics keeps the last file, unlike help and version, where the first counts.
// "--metrics --json" uses up the second word as the file name, so json stays false. With a value
// attached, --json=1 is not the switch but an unknown word.
TEST(ConsoleOptionParse, TakesJsonAsASwitchAndTheMetricsFileInEitherForm) {
  struct Case {
    Args args;
    bool json;
    std::string metrics;
    std::optional<std::string> unknown;
  };
  const Case cases[] = {
      {{"--json"}, true, "", std::nullopt},
      {{"--metrics", "a.prom"}, false, "a.prom", std::nullopt},
      {{"--metrics=b.prom", "--json", "--json"}, true, "b.prom", std::nullopt},
      {{"--metrics", "--json"}, false, "--json", std::nullopt},  // the next argument, whatever it is
      {{"--metrics=x", "--metrics", "y"}, false, "y", std::nullopt},
      {{"--json=1", "--Metrics"}, false, "", "--json=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(shown(c.args));
    ConsoleOptions options;
    std::string error;
    ASSERT_TRUE(parse_console_options(c.args, options, error)) << error;
    EXPECT_EQ(options.json, c.json);
    EXPECT_EQ(options.metrics, c.metrics);
    EXPECT_EQ(options.unknown, c.unknown);
  }
  // A missing value is refused whether no argument follows or nothing stands after the equals
  // sign, and a good option in front does not change that.
  for (const Args& args : {Args{"--metrics"}, Args{"--metrics="}, Args{"--json", "--metrics="}}) {
    SCOPED_TRACE(shown(args));
    ConsoleOptions options;
    std::string error;
    EXPECT_FALSE(parse_console_options(args, options, error));
    EXPECT_EQ(error, "prioscope: error: --metrics needs a file");
  }
}

// JSON replaces the whole text report, and the self-test result becomes a key in it. The thread
// keys appear only with --threads.
TEST_F(RunConsole, PrintsJsonInPlaceOfTheTextAndWritesTheMetricsFileAfterTheScan) {
  const std::string worker =
      R"({"pid":20,"name":"worker","nice":5,"priority":25,"rt_priority":0,"policy":"OTHER","policy_id":0,"real_time":false,"kernel":false})";
  // The directory of a metrics file is not created, unlike that of a log, so the open fails with
  // ENOENT.
  const std::string cannot =
      "prioscope: error: cannot write metrics file missing/m.prom: No such file or directory";
  const std::vector<Case> cases = {
      {{"--json"}, 0, R"({"scanned":2,"listed":1,"real_time":0,"unusual":[)" + worker + "]}\n", {}},
      {{"--threads", "--json", "--selftest"},
       0,
       R"({"scanned":2,"listed":1,"real_time":0,"threads_scanned":0,"threads_listed":0,"threads_real_time":0,"selftest":"ok","unusual":[)" +
           worker + "]}\n",
       {}},
      {{"--metrics", "m.prom"}, 0, report, {}},
      // The report stays when the file cannot be written.
      {{"--metrics=missing/m.prom"}, 1, report, {cannot}},
      {{"--json", "--metrics", "missing/m.prom"},
       1,
       R"({"scanned":2,"listed":1,"real_time":0,"unusual":[)" + worker + "]}\n",
       {cannot}},
      // Nothing is written when the run ends before its scan.
      {{"--metrics", "early.prom", "bogus"}, 2, "", {"prioscope: unknown option bogus"}},
      {{"--json", "--help"}, 0, help, {}},
  };
  expect(cases);
  // The table has run by now: neither the call with the unknown word nor the ones with the missing
  // directory may have left anything behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "early.prom"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  const std::string metrics = read_file(dir / "m.prom");
  // The samples include the line feed, so a value of 1 is not found in a 10. The FIFO sample shows
  // that a policy without tasks is still written, with 0.
  for (const char* sample : {"prioscope_scanned_tasks{kind=\"process\"} 2\n",
                             "prioscope_unusual_tasks{kind=\"process\",policy=\"OTHER\"} 1\n",
                             "prioscope_unusual_tasks{kind=\"process\",policy=\"FIFO\"} 0\n",
                             "prioscope_deprioritized_tasks{kind=\"process\"} 0\n"})
    EXPECT_NE(metrics.find(sample), std::string::npos) << sample << " in\n" << metrics;
  // The file comes from a run without --threads, which leaves out the thread samples instead of
  // writing zeros.
  EXPECT_EQ(metrics.find("kind=\"thread\""), std::string::npos);

  // A scan that cannot start leaves no metrics file either, and JSON prints nothing in place of
  // its object.
  root = dir / "no-proc";
  const std::vector<Case> missing = {
      {{"--json", "--metrics", "never.prom"}, 1, "", {"prioscope: /proc: No such file or directory"}}};
  expect(missing);
  EXPECT_FALSE(std::filesystem::exists(dir / "never.prom"));
}

}  // namespace
