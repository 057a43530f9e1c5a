// The manual page: formatted by man without a warning, and in agreement with
// the built binary's help texts, version and environment variables.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "packaging_support.h"
#include "run_binary.h"

namespace fs = std::filesystem;

namespace {

// The copy in the source tree, which need not be installed: run_man passes this path to man, and
// the title test reads the same file unformatted.
const std::string page = std::string(PRIOSCOPE_SOURCE_DIR) + "/man/prioscope.1";

ChildResult run_man(const std::string& locale, int width, bool warnings) {
  std::vector<std::string> argv = {program_path("man")};
  if (warnings) argv.push_back("--warnings");
  // With -l man takes the argument as a local file instead of searching the manual path for it.
  argv.insert(argv.end(), {"-l", page});
  // The three names without "=" are unset in the child, so a developer's own settings can neither
  // add options nor leave formatting escapes in the captured text that sections() parses.
  return run_binary(argv, ChildEnv{{"LC_ALL=" + locale, "MANWIDTH=" + std::to_string(width), "MANOPT",
                                    "MAN_KEEP_FORMATTING", "GROFF_SGR"}});
}

// The formatted page as plain ASCII text.
std::string formatted_page() {
  // Locale and width are fixed because the parsers below depend on the indentation and wrapping of
  // this output.
  const ChildResult man = run_man("C", 100, false);
  EXPECT_EQ(man.status, 0) << man.err;
  return man.out;
}

// Lines of the formatted page by section ("OPTIONS") and subsection
// ("OPTIONS/Console options"); a subsection's lines also count for its section.
std::map<std::string, std::vector<std::string>> sections(const std::string& text) {
  std::map<std::string, std::vector<std::string>> found;
  std::string section, subsection;
  for (const std::string& line : split_lines(text)) {
    // Text in column 0 counts as a heading, so the page's header and footer lines become keys of
    // their own, which no test looks up.
    if (!line.empty() && line[0] != ' ') {
      section = line;
      subsection.clear();
      // Creates the entry even if no text follows, so that count() finds a section that is empty.
      found[section];
      continue;
    }
    // Exactly three blanks mark a subsection: "   Console options" under OPTIONS gives the key
    // "OPTIONS/Console options". Text indented by seven has a blank at index 3 and falls through.
    if (line.rfind("   ", 0) == 0 && line.size() > 3 && line[3] != ' ') {
      subsection = section + "/" + line.substr(3);
      found[subsection];
      continue;
    }
    found[section].push_back(line);
    if (!subsection.empty()) found[subsection].push_back(line);
  }
  return found;
}

// Tag lines of a definition list: indented by seven blanks, not wrapped text.
std::vector<std::string> tags(const std::vector<std::string>& lines) {
  std::vector<std::string> found;
  // Ordinary paragraphs of a section share this indent and are returned too, so callers must match
  // on content.
  for (const std::string& line : lines)
    if (line.rfind("       ", 0) == 0 && line.size() > 7 && line[7] != ' ') found.push_back(line.substr(7));
  return found;
}

// The term of each tag line: a short term shares its line with the text.
std::vector<std::string> terms(const std::vector<std::string>& tag_lines) {
  std::vector<std::string> found;
  for (const std::string& tag : tag_lines) found.push_back(tag.substr(0, tag.find(' ')));
  return found;
}

// The pattern has to match the whole tag line, so callers allow for trailing text explicitly.
bool has_tag(const std::vector<std::string>& tag_lines, const std::regex& pattern) {
  for (const std::string& tag : tag_lines)
    if (std::regex_match(tag, pattern)) return true;
  return false;
}

// Puts a backslash before each regex metacharacter, so "a.b" becomes "a\.b" and matches only
// itself.
std::string escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Each option of the help text has a tag of its own in the subsection, and
// one taking a value is shown in both forms, "--opt VALUE" and "--opt=VALUE".
void expect_options_documented(const std::vector<HelpOption>& options,
                               const std::vector<std::string>& tag_lines, const std::string& where) {
  // Without this an empty list would skip the loop and pass. It leaves only this function, so the
  // caller still checks its other groups.
  ASSERT_FALSE(options.empty()) << "no option parsed from the help for " << where;
  for (const HelpOption& option : options) {
    SCOPED_TRACE(where + ": " + option.name);
    const std::string name = escaped(option.name);
    // The name must end the line or be followed by a blank, comma or "=", so a tag "--logic" does
    // not count for an option "--log".
    EXPECT_TRUE(has_tag(tag_lines, std::regex(name + "([ ,=].*)?")));
    if (option.takes_value) {
      // The value must follow after a single blank; a description set off by two blanks is not
      // taken for one.
      EXPECT_TRUE(has_tag(tag_lines, std::regex(name + " [A-Za-z<][^ ]*( .*)?")));
      // No tail is allowed here: the "=" form has to end its tag line.
      EXPECT_TRUE(has_tag(tag_lines, std::regex(name + "=[A-Za-z<][^ ]*")));
    }
  }
}

TEST(ManPage, FormatsWithoutAWarningAtUsualWidthsAndLocales) {
  ASSERT_FALSE(program_path("man").empty()) << "man is not installed (man-db)";
  for (const std::string locale : {"C", "C.UTF-8"})
    for (int width : {60, 80, 132}) {
      SCOPED_TRACE(locale + " width " + std::to_string(width));
      const ChildResult man = run_man(locale, width, true);
      EXPECT_EQ(man.status, 0);
      EXPECT_EQ(man.err, "");
      // Guards against a run that succeeds but prints nothing.
      EXPECT_NE(man.out.find("prioscope"), std::string::npos);
    }
}

TEST(ManPage, DocumentsEveryOptionOfTheCommonAndTheConsoleHelp) {
  const ChildResult common = run_binary({prioscope_path(), "--help"});
  const ChildResult console = run_binary({prioscope_path(), "--logic", "run", "--help"});
  ASSERT_EQ(common.status, 0);
  ASSERT_EQ(console.status, 0);
  // Not const, since operator[] is used for the lookups: a missing subsection yields no tags, and
  // each of its options then fails by name.
  auto found = sections(formatted_page());

  expect_options_documented(help_column_options(common.out), tags(found["OPTIONS/Common options"]),
                            "common options");
  expect_options_documented(help_app_options(common.out), tags(found["OPTIONS/Application options"]),
                            "application options");
  expect_options_documented(help_column_options(console.out), tags(found["OPTIONS/Console options"]),
                            "console options");
}

TEST(ManPage, HasTheUsualSectionsAndTheLogicCommands) {
  auto found = sections(formatted_page());
  // Must come before the found[...] lookups below, which would create a missing section and make
  // count() succeed.
  for (const std::string section : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "LOGIC COMMANDS", "WINDOW",
                                    "FILES", "ENVIRONMENT", "EXIT STATUS", "EXAMPLES", "SEE ALSO"})
    EXPECT_TRUE(found.count(section)) << section;
  const std::vector<std::string> logic = tags(found["LOGIC COMMANDS"]);
  for (const std::string command : {"mock", "selftest", "run"})
    EXPECT_TRUE(has_tag(logic, std::regex("--logic " + command + "( .*)?"))) << command;
  const std::vector<std::string> statuses = terms(tags(found["EXIT STATUS"]));
  // Compares the full list in order, so a paragraph at tag indent in this section would add its
  // first word and fail the test.
  EXPECT_EQ(statuses, (std::vector<std::string>{"0", "1", "2", "3", "128+N"}));

  std::string see_also;
  // The lines keep their indentation, so words do not run together at the joins.
  for (const std::string& line : found["SEE ALSO"]) see_also += line;
  for (const std::string reference : {"ps(1)", "top(1)", "chrt(1)", "sched(7)", "proc(5)"})
    EXPECT_NE(see_also.find(reference), std::string::npos) << reference;
}

// Every variable the program reads with getenv has its entry.
TEST(ManPage, EnvironmentNamesEveryVariableTheSourcesRead) {
  std::set<std::string> variables;
  // Only calls with a literal upper-case name match; group 1 is the name. The "re" delimiter is
  // needed because the pattern itself contains )".
  const std::regex getenv_call(R"re(getenv\("([A-Z_][A-Z0-9_]*)"\))re");
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(fs::path(PRIOSCOPE_SOURCE_DIR) / "src")) {
    if (!entry.is_regular_file()) continue;
    // Needs to be a named string: the regex iterators point into it throughout the loop.
    const std::string text = read_file(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), getenv_call), end; it != end; ++it)
      variables.insert((*it)[1]);
  }
  // Two variables expected in the sources show that the scan works; an empty set would pass the
  // loop below unchecked.
  ASSERT_TRUE(variables.count("DISPLAY"));
  ASSERT_TRUE(variables.count("TESSERA_THEME"));

  auto found = sections(formatted_page());
  const std::vector<std::string> documented = terms(tags(found["ENVIRONMENT"]));
  for (const std::string& variable : variables)
    EXPECT_NE(std::find(documented.begin(), documented.end(), variable), documented.end()) << variable;
}

TEST(ManPage, TitleLineCarriesTheVersionTheProgramPrints) {
  const ChildResult version = run_binary({prioscope_path(), "--version"});
  ASSERT_EQ(version.status, 0);
  std::string first_title;
  for (const std::string& line : split_lines(read_file(page)))
    if (line.rfind(".TH ", 0) == 0) first_title = line;
  ASSERT_FALSE(first_title.empty());
  const std::string program_version = version.out.substr(0, version.out.find('\n'));
  // The surrounding quotes make the version match as a whole argument, so "1.2" is not found
  // inside "1.2.1".
  EXPECT_NE(first_title.find("\"" + program_version + "\""), std::string::npos) << first_title;
}

}  // namespace
