// The bash completion, driven through bash as readline would: COMP_WORDS and
// COMP_CWORD set, the function that `complete -p prioscope` names called.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "packaging_support.h"
#include "run_binary.h"

namespace fs = std::filesystem;

namespace {

const std::string completion_file = std::string(PRIOSCOPE_SOURCE_DIR) + "/completion/prioscope.bash";

// Runs in the directory $1: loads the completion $2, prints its `complete -p`
// line, then completes the words that follow (the last one is the word at
// the cursor) and prints COMPREPLY one entry a line.
const char* const driver = R"sh(
cd "$1" || exit 90
source "$2" || exit 91
shift 2
registration=$(complete -p prioscope) || exit 92
printf '%s\n' "$registration"
[[ $registration =~ -F\ ([^ ]+) ]] || exit 93
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
COMPREPLY=()
"${BASH_REMATCH[1]}" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "${COMPREPLY[@]}"
)sh";

struct Completed {
  std::string registration;          // the `complete -p prioscope` line
  std::vector<std::string> replies;  // COMPREPLY, sorted
  ChildResult run;
};

Completed complete_words(const fs::path& dir, const std::vector<std::string>& words) {
  std::vector<std::string> argv = {program_path("bash"), "--norc",       "--noprofile", "-c", driver, "bash",
                                   dir.string(),         completion_file};
  argv.insert(argv.end(), words.begin(), words.end());
  Completed completed;
  completed.run = run_binary(argv);
  std::vector<std::string> lines = split_lines(completed.run.out);
  if (!lines.empty()) {
    completed.registration = lines.front();
    lines.erase(lines.begin());
  }
  std::erase(lines, "");  // printf prints one empty line for an empty COMPREPLY
  std::sort(lines.begin(), lines.end());
  completed.replies = lines;
  return completed;
}

std::vector<std::string> sorted(std::vector<std::string> words) {
  std::sort(words.begin(), words.end());
  return words;
}

std::vector<std::string> without(std::vector<std::string> words, const std::string& word) {
  std::erase(words, word);
  return words;
}

std::vector<std::string> names(const std::vector<HelpOption>& options) {
  std::vector<std::string> found;
  for (const HelpOption& option : options) found.push_back(option.name);
  return found;
}

// Theme names of the program's listing: the first word of each indented line.
std::vector<std::string> listed_themes(const std::string& listing) {
  std::vector<std::string> found;
  for (const std::string& line : split_lines(listing))
    if (line.rfind("  ", 0) == 0) found.push_back(line.substr(2, line.find(' ', 2) - 2));
  return found;
}

// A directory with files to complete and a stand-in program whose listing
// has one theme that prioscope does not have.
struct CompletionDir {
  TempDir scratch{"prioscope-pkg"};
  fs::path fake_program;
  CompletionDir() {
    for (const char* file :
         {"a.csv", "b.png", "notes.txt", "two words.csv", "logs/day.csv", "logs/old.png", "logs/node.prom"})
      scratch.write(file, "x\n");
    fake_program = scratch.path / "fake-prioscope";
    scratch.write("fake-prioscope",
                  "#!/bin/sh\n"
                  "[ \"$1\" = --theme ] || exit 2\n"
                  "echo 'Available themes (--theme <name> or TESSERA_THEME=<name>):'\n"
                  "echo '  zz-only              A theme of the stand-in. (dark)'\n");
    chmod(fake_program.c_str(), 0755);
  }
};

struct Case {
  std::vector<std::string> words;  // after the program; the last is at the cursor
  std::vector<std::string> expected;
};

// Completes each case's words after the program and compares the replies.
void expect_completions(const CompletionDir& dir, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::vector<std::string> words = {prioscope_path()};
    words.insert(words.end(), c.words.begin(), c.words.end());
    std::string shown;
    for (const std::string& word : c.words) shown += "[" + word + "] ";
    SCOPED_TRACE("prioscope " + shown);
    const Completed completed = complete_words(dir.scratch.path, words);
    ASSERT_EQ(completed.run.status, 0) << completed.run.err;
    EXPECT_EQ(completed.run.err, "");
    EXPECT_EQ(completed.replies, sorted(c.expected));
  }
}

// The options the built binary's two help texts list: the common ones with the
// app options, and the console's.
struct ListedOptions {
  std::vector<std::string> common, console;
};

ListedOptions listed_options() {
  const ChildResult common_help = run_binary({prioscope_path(), "--help"});
  const ChildResult console_help = run_binary({prioscope_path(), "--logic", "run", "--help"});
  EXPECT_EQ(common_help.status, 0);
  EXPECT_EQ(console_help.status, 0);
  ListedOptions listed{names(help_column_options(common_help.out)),
                       names(help_column_options(console_help.out))};
  for (const std::string& option : names(help_app_options(common_help.out))) listed.common.push_back(option);
  return listed;
}

TEST(Completion, IsRegisteredForPrioscopeThroughAFunction) {
  CompletionDir dir;
  const Completed completed = complete_words(dir.scratch.path, {prioscope_path(), ""});
  ASSERT_EQ(completed.run.status, 0) << completed.run.err;
  EXPECT_EQ(completed.registration, "complete -F _prioscope prioscope");
  EXPECT_EQ(completed.run.err, "");
}

TEST(Completion, OffersOptionsCommandsThemesModesAndFilesByPosition) {
  CompletionDir dir;
  const ListedOptions listed = listed_options();
  const std::vector<std::string>&common_options = listed.common, &console_options = listed.console;
  const ChildResult listing = run_binary({prioscope_path(), "--theme"});
  ASSERT_EQ(listing.status, 0);
  const std::vector<std::string> themes = listed_themes(listing.out);
  ASSERT_EQ(themes.size(), 12u) << listing.out;
  const std::vector<std::string> csv_files = {"a.csv", "logs", "two words.csv"};

  const std::vector<Case> cases = {
      // Options as the two help texts list them.
      {{"--"}, common_options},
      {{"--logic", "run", "--"}, console_options},
      {{"--th"}, {"--theme", "--threads"}},
      {{"--logic", "run", "--v"}, {"--verbose", "--version"}},
      {{"--logic", "run", "--th"}, {"--threads"}},
      {{"--thr"}, {"--threads"}},
      {{"--logic", "run", "--selftest", "--t"}, {"--threads"}},
      {{"--threads", "--s"}, {"--screenshot", "--selftest"}},
      {{"--selftest", "--"}, without(without(common_options, "--logic"), "--selftest")},
      {{"--logic", "run", "--w"}, {"--watch"}},
      {{"--w"}, {"--watch"}},
      {{"--metrics", "logs/"}, {"logs/node.prom"}},
      {{"--watch", "--metrics=l"}, {"--metrics=logs"}},
      {{"--theme", "nord", "--fu"}, {"--fullscreen"}},
      {{"--geometry", "800x600", "--pre"}, {"--prerender"}},
      // The three commands after --logic, nothing after mock or selftest.
      {{"--logic", ""}, {"mock", "run", "selftest"}},
      {{"--quiet", "--logic", "s"}, {"selftest"}},
      {{"--logic", "mock", ""}, {}},
      {{"--logic", "selftest", "--"}, {}},
      // Themes from the listing, in all three spellings of the value.
      {{"--theme", ""}, themes},
      {{"--theme", "so"}, {"solarized-dark", "solarized-light"}},
      {{"--theme", "=", "gr"}, {"gruvbox-dark"}},
      {{"--theme", "="}, themes},
      {{"--theme=cat"}, {"--theme=catppuccin-latte", "--theme=catppuccin-mocha"}},
      // Render modes.
      {{"--render-mode", ""}, {"dirty", "immediate", "prerender", "retained"}},
      {{"--render-mode", "=", "i"}, {"immediate"}},
      {{"--render-mode=re"}, {"--render-mode=retained"}},
      // Files: *.csv after --logging, *.png after --screenshot, directories.
      {{"--logging", ""}, csv_files},
      {{"--logging", "logs/"}, {"logs/day.csv"}},
      {{"--screenshot", ""}, {"b.png", "logs"}},
      {{"--screenshot", "=", "logs/"}, {"logs/old.png"}},
      {{"--logging=t"}, {"--logging=two words.csv"}},
      {{"--logic", "run", "--logging", ""}, csv_files},
      {{"--logic", "run", "--metrics", "logs/"}, {"logs/node.prom"}},
      {{"--logic", "run", "--json", "--metrics=l"}, {"--metrics=logs"}},
      // Any file after --expect and --baseline: a rules file has no extension of its own.
      {{"--expect", "n"}, {"notes.txt"}},
      {{"--expect=n"}, {"--expect=notes.txt"}},
      {{"--logic", "run", "--baseline", "logs/"}, {"logs/day.csv", "logs/node.prom", "logs/old.png"}},
      {{"--logic", "run", "--expect", "=", "t"}, {"two words.csv"}},
      {{"--logic", "run", "--screenshot", ""}, console_options},  // not a console option: no value
      // No suggestion for free values.
      {{"--geometry", ""}, {}},
      {{"--interval", ""}, {}},
      {{"--logic", "run", "--interval", ""}, {}},
  };
  expect_completions(dir, cases);
}

// An option already on the line is not offered again, in any of its spellings;
// what stands before "--logic run" belongs to the common options, not the console's.
TEST(Completion, OffersNoOptionTwiceOnOneLine) {
  CompletionDir dir;
  const ListedOptions listed = listed_options();
  const std::vector<std::string>&common_options = listed.common, &console_options = listed.console;
  auto minus = [](std::vector<std::string> words, const std::vector<std::string>& given) {
    for (const std::string& word : given) std::erase(words, word);
    return words;
  };
  const std::vector<Case> cases = {
      {{"--logic", "run", "--watch", "--"}, minus(console_options, {"--watch"})},
      {{"--logic", "run", "--watch", "--selftest", "--"}, minus(console_options, {"--watch", "--selftest"})},
      {{"--logic", "run", "--watch", "--w"}, {}},
      {{"--logic", "run", "--json", "--metrics=a.prom", "--"},
       minus(console_options, {"--json", "--metrics"})},
      {{"--logic", "run", "--metrics", "=", "a.prom", "--interval", "2", "--"},
       minus(console_options, {"--metrics", "--interval"})},
      {{"--logic", "run", "--verbose", "--"}, minus(console_options, {"--verbose"})},
      {{"--quiet", "--fullscreen", "--logic", "run", "--"}, console_options},
      {{"--threads", "--"}, minus(common_options, {"--threads", "--logic"})},
      {{"--theme", "nord", "--fullscreen", "--"}, minus(common_options, {"--theme", "--fullscreen"})},
      {{"--theme=nord", "--geometry", "=", "800x600", "--"},
       minus(common_options, {"--theme", "--geometry"})},
      {{"--quiet", "--q"}, {}},
  };
  expect_completions(dir, cases);
}

// "--logic" is a command only as the first argument the common options pass
// on: offered while none stands before the cursor, and then the program
// takes it; after one, not offered, and the program refuses it.
TEST(Completion, OffersLogicOnlyWhereTheProgramTakesItAsACommand) {
  CompletionDir dir;
  struct LogicCase {
    std::vector<std::string> before;  // the words between the program and the cursor
    std::string refused;              // the word the program refuses; empty: it takes --logic
  };
  const std::vector<LogicCase> cases = {
      {{}, ""},
      {{"--quiet"}, ""},
      {{"--theme", "nord", "--fullscreen"}, ""},
      {{"--theme", "=", "nord"}, ""},
      {{"--theme=nord", "--geometry", "800x600"}, ""},
      {{"--render-mode", "dirty", "--prerender", "--interval=2"}, ""},
      {{"--selftest"}, "--logic"},
      {{"--threads"}, "--logic"},
      {{"--json", "--no-kernel"}, "--logic"},
      {{"--quiet", "--threads", "--verbose"}, "--logic"},
      {{"--selftest=x"}, "--selftest=x"},
      {{"word"}, "word"},
      {{"-v"}, "-v"},
      {{"--theme", "nord", "-"}, "-"},
  };
  for (const LogicCase& c : cases) {
    std::string shown;
    for (const std::string& word : c.before) shown += "[" + word + "] ";
    SCOPED_TRACE("prioscope " + shown);
    const bool logic_taken = c.refused.empty();

    std::vector<std::string> words = {prioscope_path()};
    words.insert(words.end(), c.before.begin(), c.before.end());
    words.push_back("--lo");
    const Completed offered = complete_words(dir.scratch.path, words);
    ASSERT_EQ(offered.run.status, 0) << offered.run.err;
    const std::vector<std::string> expected = logic_taken ? std::vector<std::string>{"--logging", "--logic"}
                                                          : std::vector<std::string>{"--logging"};
    EXPECT_EQ(offered.replies, expected);

    // After --logic: its commands where the program takes it, nothing where it refuses it.
    words.back() = "--logic";
    words.push_back("");
    const Completed commands = complete_words(dir.scratch.path, words);
    ASSERT_EQ(commands.run.status, 0) << commands.run.err;
    const std::vector<std::string> commands_expected =
        logic_taken ? std::vector<std::string>{"mock", "run", "selftest"} : std::vector<std::string>{};
    EXPECT_EQ(commands.replies, commands_expected);

    // The program agrees (bash splits "--opt=VALUE" into three words; the
    // command line has one).
    std::vector<std::string> argv = {prioscope_path()};
    bool glue = false;
    for (const std::string& word : c.before) {
      if (word == "=" || glue) {
        argv.back() += word;
        glue = word == "=";
      } else {
        argv.push_back(word);
      }
    }
    argv.push_back("--logic");
    argv.push_back("mock");
    const ChildResult run = run_binary(argv);
    if (logic_taken) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.out.find("example processes, nothing was scanned"), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.status, 2) << run.out;
      EXPECT_EQ(run.err, "prioscope: unknown option " + c.refused + "\n");
    }
  }
}

// The names come from the program being completed, at completion time.
TEST(Completion, AsksTheCompletedProgramForItsThemes) {
  CompletionDir dir;
  const Completed completed = complete_words(dir.scratch.path, {dir.fake_program.string(), "--theme", ""});
  ASSERT_EQ(completed.run.status, 0) << completed.run.err;
  EXPECT_EQ(completed.replies, std::vector<std::string>{"zz-only"});
}

}  // namespace
