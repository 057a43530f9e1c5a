// The common option parser: rules, values, messages and side effects.
#include <gtest/gtest.h>

#include "app/options.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/declarations.h"
#include "app/render_mode.h"
#include "expected_texts.h"
#include "gui/themes.h"
#include "scoped_env.h"

namespace {

// The whole help expected from plain_app(): no app options, and a closing note in place of the CSV
// columns. Error tests compare against it in full, so a change of wording in the parser has to be
// repeated here.
const std::string plain_help = "usage: viewer [common options] [app options]\n" +
                               expected_common_option_lines +
                               "  --logging/--interval   not supported by this app: one-shot file/content\n"
                               "operation, no sampled state (see README)\n";

// prioscope's own declarations, as main passes them.
AppDeclarations prioscope_app() { return app_declarations(); }

// An application without a CSV log and without options of its own.
AppDeclarations plain_app() { return {"viewer", "2.3", "", {}, {}}; }

// Everything a stream received, collected in memory.
struct Capture {
  // The order of these members matters. open_memstream keeps the addresses of buffer and size, and
  // initializers run in declaration order; with stream first, the later nullptr and 0 would
  // overwrite what the stream had stored there.
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  // Closing comes first because it flushes the stream and brings buffer and size up to date. The
  // explicit size keeps any zero bytes in the text, and the buffer belongs to the caller of
  // open_memstream, hence the free. It may be called only once per Capture, since it closes the
  // stream and frees the memory.
  std::string finish() {
    std::fclose(stream);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
  }
};

// The outcome of one parser call. The tests below expect 0 to go on, 1 when the parser has already
// given the answer, 2 for a usage error and 3 when the answer could not be written; -1 is none of
// these, so it cannot pass for a real result.
struct Parsed {
  int result = -1;
  std::string out, err;
  CommonOptions options;
};

// Parses args; what goes to out is captured, unless out_instead is given.
Parsed parse(const std::vector<std::string>& args, const AppDeclarations& app = prioscope_app(),
             std::FILE* out_instead = nullptr) {
  // argv will point into these strings, so the vector is filled completely before the first
  // pointer is taken; growing it later could move them. The program name takes index 0, as in
  // main.
  std::vector<std::string> storage{"prioscope"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  // main's argument vector ends with a null pointer, and so does this one. The count passed on is
  // that of storage, which leaves the null out.
  argv.push_back(nullptr);
  Capture out, err;
  Parsed parsed;
  parsed.result = parse_common_options_to(static_cast<int>(storage.size()), argv.data(), app, parsed.options,
                                          out_instead ? out_instead : out.stream, err.stream);
  // Both captures are finished on every call, also when out_instead took the output, because
  // finish() is what closes the stream and frees its buffer. In that case out is simply empty.
  parsed.out = out.finish();
  parsed.err = err.finish();
  return parsed;
}

// The expected listing is taken from list_themes itself, so the theme tests check when and on
// which stream it appears, not its wording, and a new theme does not break them.
std::string listing() {
  Capture capture;
  list_themes(capture.stream);
  return capture.finish();
}

// The brackets keep argument boundaries visible in a failure trace: {"nord "} shows as [nord ] and
// an empty argument as [].
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += "[" + arg + "]";
  return text;
}

// Every test starts with no theme, the look off, a known render mode and no
// theme variables; the process-wide state is put back afterwards.
class CommonOptionsTest : public ::testing::Test {
 protected:
  // The mode is saved before a test can change it. The two ScopedEnv members are constructed with
  // the fixture object, so the theme variables are already out of the way when this runs, and they
  // are destroyed only after TearDown.
  void SetUp() override {
    saved_mode_ = current_render_mode();
    current_theme = nullptr;
    rounded_look = RoundedLook{};
  }
  void TearDown() override {
    current_render_mode() = saved_mode_;
    current_theme = nullptr;
    rounded_look = RoundedLook{};
  }

 private:
  // This initial value is replaced in SetUp before it is used.
  RenderMode saved_mode_ = RenderMode::retained;
  ScopedEnv theme_env_{"TESSERA_THEME", nullptr};
  ScopedEnv rounded_env_{"TESSERA_ROUNDED", nullptr};
};

// The list of metric names decides how the help ends: with names it describes the CSV columns, and
// an empty list gives the note that logging is unsupported.
TEST_F(CommonOptionsTest, HelpTextNamesTheCsvColumnsOrSaysLoggingIsUnsupported) {
  EXPECT_EQ(common_help_text("prioscope", prioscope_app().app_options_help, prioscope_app().metric_names),
            expected_prioscope_help);
  EXPECT_EQ(common_help_text("viewer", "", {}), plain_help);
}

// Arguments are judged from left to right and the scan stops at the first one that settles the
// outcome. So --help before --bogus is a success with result 1, and the 1x1 after -h is never
// checked although it would be refused alone.
TEST_F(CommonOptionsTest, HelpAndVersionGoToStdoutAndTheFirstDecisiveArgumentWins) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--help"}, expected_prioscope_help},
      {{"-h"}, expected_prioscope_help},
      {{"--help", "--bogus"}, expected_prioscope_help},
      {{"--fullscreen", "-h", "--geometry", "1x1"}, expected_prioscope_help},
      {{"--version"}, "prioscope 1.0.0\n"},
      {{"--version", "--help"}, "prioscope 1.0.0\n"},
      {{"--version", "--theme", "nope"}, "prioscope 1.0.0\n"},
      {{"--help", "--version"}, expected_prioscope_help},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const Parsed parsed = parse(c.args);
    EXPECT_EQ(parsed.result, 1);
    EXPECT_EQ(parsed.out, c.out);
    EXPECT_EQ(parsed.err, "");
  }
  // The printed name and version come from the declarations, not from argv[0]: parse() passes
  // "prioscope" there for this app as well.
  const Parsed plain = parse({"--version"}, plain_app());
  EXPECT_EQ(plain.out, "viewer 2.3\n");
  EXPECT_EQ(parse({"--help"}, plain_app()).out, plain_help);
}

// What the parser prints itself is the whole answer: lost, it is an error
// (result 3, exit 1) told on err with the system's reason.
TEST_F(CommonOptionsTest, HelpVersionOrListingThatCannotBeWrittenIsToldAndGivesResultThree) {
  struct Case {
    std::vector<std::string> args;
    int result;
    std::string err;
  };
  // The tail is the system's text for ENOSPC, the error that Linux gives for each write to
  // /dev/full.
  const std::string lost = "prioscope: error: cannot write output: No space left on device\n";
  const Case cases[] = {
      {{"--help"}, 3, lost},
      {{"-h"}, 3, lost},
      {{"--version"}, 3, lost},
      {{"--theme"}, 3, lost},
      {{"--theme", "--fullscreen"}, 3, lost},
      // nothing for out: the results stay
      {{"--fullscreen"}, 0, ""},
      {{"--logic", "run", "--help"}, 0, ""},
      {{"--bogus"}, 2, "error: unknown option --bogus\n" + expected_prioscope_help},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    // Opening /dev/full succeeds and only writing fails. A line as short as the version fits into
    // the stream's buffer, so the loss shows only on a flush, and the parser has to flush before
    // it can return 3. Each case opens a new stream, because an error mark or unwritten text would
    // carry over to the next one.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    const Parsed parsed = parse(c.args, prioscope_app(), full);
    std::fclose(full);
    EXPECT_EQ(parsed.result, c.result);
    EXPECT_EQ(parsed.err, c.err);
  }
  // The prefix of the message is the declared name, so the other application is told as "viewer"
  // and not as argv[0].
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(parse({"--version"}, plain_app(), full).err,
            "viewer: error: cannot write output: No space left on device\n");
  std::fclose(full);
}

// The first bad argument ends the scan, so --geometry 1x1 before --help is an error and prints no
// help on stdout. Options that take no value are matched whole, which makes --fullscreen=1 and
// --threads=x unknown. In an unknown name each control or non-ASCII byte becomes one '?': 0x7f and
// the two bytes of an accented letter give three.
TEST_F(CommonOptionsTest, ErrorsPrintTheMessageAndTheFullHelpOnStderr) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--geometry"}, "--geometry needs WxH"},
      {{"--geometry=1x1"}, "invalid --geometry '1x1' (want WxH, 200x150..7680x4320)"},
      {{"--screenshot"}, "--screenshot needs a file"},
      {{"--screenshot="}, "--screenshot needs a file"},
      {{"--logging"}, "--logging needs a file"},
      {{"--logging="}, "--logging needs a file"},
      {{"--interval"}, "--interval needs seconds"},
      {{"--interval=5s"}, "invalid --interval '5s' (must be a number > 0)"},
      {{"--render-mode"}, "--render-mode needs immediate|dirty|retained"},
      {{"--render-mode="}, "--render-mode needs immediate|dirty|retained"},
      {{"--render-mode", "Dirty"}, "invalid --render-mode 'Dirty' (want immediate|dirty|retained)"},
      {{"--render-mode=fast"}, "invalid --render-mode 'fast' (want immediate|dirty|retained)"},
      {{"--bogus"}, "unknown option --bogus"},
      {{"--"}, "unknown option --"},
      {{"--selftestx"}, "unknown option --selftestx"},
      {{"--threads=x"}, "unknown option --threads=x"},
      {{"--threads="}, "unknown option --threads="},
      {{"--threadsx"}, "unknown option --threadsx"},
      {{"--Help"}, "unknown option --Help"},
      {{"--help=yes"}, "unknown option --help=yes"},
      {{"--fullscreen=1"}, "unknown option --fullscreen=1"},
      {{"--themes"}, "unknown option --themes"},
      {{"--bogus", "--help"}, "unknown option --bogus"},
      {{"--geometry", "1x1", "--help"}, "invalid --geometry '1x1' (want WxH, 200x150..7680x4320)"},
      {{"word", "--verbose", "--quiet=1"}, "unknown option --quiet=1"},
      {{"--watch=1"}, "unknown option --watch=1"},
      {{"--metricsx"}, "unknown option --metricsx"},
      // what a terminal would act on is not shown as it is
      {{"--\x1b[2J\x1b]0;owned\x07"}, "unknown option --?[2J?]0;owned?"},
      {{"--bad\rword\x7f\xc3\xa9"}, "unknown option --bad?word???"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const Parsed parsed = parse(c.args);
    EXPECT_EQ(parsed.result, 2);
    EXPECT_EQ(parsed.out, "");
    EXPECT_EQ(parsed.err, "error: " + c.message + "\n" + expected_prioscope_help);
  }
}

// Whether the application has metrics is checked before the value, so a bare --logging gives the
// same message as one with a file and never asks for one. --selftest is unknown here because
// plain_app() declares no options of its own.
TEST_F(CommonOptionsTest, AppWithoutMetricsRefusesLoggingAndIntervalBeforeLookingAtTheValue) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--logging", "log.csv"}, "--logging not supported by this app"},
      {{"--logging"}, "--logging not supported by this app"},
      {{"--interval=2"}, "--interval not supported by this app (logging is N/A, see README)"},
      {{"--interval"}, "--interval not supported by this app (logging is N/A, see README)"},
      {{"--selftest"}, "unknown option --selftest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const Parsed parsed = parse(c.args, plain_app());
    EXPECT_EQ(parsed.result, 2);
    EXPECT_EQ(parsed.out, "");
    EXPECT_EQ(parsed.err, "error: " + c.message + "\n" + plain_help);
  }
}

// A width and height of 0 cannot come from --geometry, whose smallest accepted size is 200x150, so
// they tell that no size was given. In the same way an empty logging or screenshot cannot come
// from the command line, which refuses an empty file name.
TEST_F(CommonOptionsTest, NoArgumentsPrintNothingAndKeepTheDefaults) {
  const Parsed parsed = parse({});
  EXPECT_EQ(parsed.result, 0);
  EXPECT_EQ(parsed.out, "");
  EXPECT_EQ(parsed.err, "");
  const CommonOptions& o = parsed.options;
  EXPECT_EQ(o.theme, nullptr);
  EXPECT_EQ(o.width, 0);
  EXPECT_EQ(o.height, 0);
  EXPECT_FALSE(o.fullscreen);
  EXPECT_EQ(o.screenshot, "");
  EXPECT_EQ(o.verbosity, 0);
  EXPECT_EQ(o.logging, "");
  EXPECT_EQ(o.interval, 5.0);
  EXPECT_EQ(o.render_mode, "");
  EXPECT_FALSE(o.prerender);
  EXPECT_TRUE(o.app_args.empty());
  EXPECT_EQ(current_theme, nullptr);
  EXPECT_FALSE(rounded_look.enabled);
}

// Both limits are inclusive. Blanks, a plus sign and leading zeros are accepted before either
// number, but nothing may stand before the x or after the last digit. 0x800x600 is not
// hexadecimal: it reads as 0 by 800 with a tail. Numbers past the range of int must be refused
// before they are narrowed; the row starting with 18446744073709552416 is 2^64 + 800, which would
// wrap to 800 in 64 bits as well.
TEST_F(CommonOptionsTest, GeometryAcceptsWhatWxHScanningAcceptsAndRefusesOverflow) {
  struct Case {
    std::string value;
    bool accepted;
    int width, height;
  };
  const Case cases[] = {
      {"7680x4320", true, 7680, 4320},
      {"200x150", true, 200, 150},
      {"800x600", true, 800, 600},
      {" 800x600", true, 800, 600},
      {"\t800x600", true, 800, 600},
      {"+800x600", true, 800, 600},
      {"800x 600", true, 800, 600},
      {"800x+600", true, 800, 600},
      {"0800x0600", true, 800, 600},
      {"199x150", false, 0, 0},
      {"200x149", false, 0, 0},
      {"7681x4320", false, 0, 0},
      {"7680x4321", false, 0, 0},
      {"7681x100", false, 0, 0},
      {"800x600x", false, 0, 0},
      {"800x600 ", false, 0, 0},
      {"0x800x600", false, 0, 0},
      {"800X600", false, 0, 0},
      {"800 x600", false, 0, 0},
      {"800*600", false, 0, 0},
      {"x600", false, 0, 0},
      {"800x", false, 0, 0},
      {"800", false, 0, 0},
      {"", false, 0, 0},
      {"+x600", false, 0, 0},
      {"+-800x600", false, 0, 0},
      {"-800x600", false, 0, 0},
      {"800x-600", false, 0, 0},
      {"2147483648x600", false, 0, 0},
      {"800x2147483648", false, 0, 0},
      {"-2147483649x600", false, 0, 0},
      // 2^32 + 800 and 2^32 + 600: wrap to an accepted size if truncated.
      {"4294968096x600", false, 0, 0},
      {"800x4294967896", false, 0, 0},
      {"18446744073709552416x600", false, 0, 0},
      {"99999999999999999999999999999999x600", false, 0, 0},
  };
  for (const Case& c : cases) {
    // Each value goes through both spellings, --geometry=V and --geometry V, which must agree in
    // the result and in the value quoted by the message.
    for (const bool joined_form : {false, true}) {
      const std::vector<std::string> args = joined_form ? std::vector<std::string>{"--geometry=" + c.value}
                                                        : std::vector<std::string>{"--geometry", c.value};
      SCOPED_TRACE(joined(args));
      const Parsed parsed = parse(args);
      if (c.accepted) {
        EXPECT_EQ(parsed.result, 0);
        EXPECT_EQ(parsed.err, "");
        EXPECT_EQ(parsed.options.width, c.width);
        EXPECT_EQ(parsed.options.height, c.height);
      } else {
        EXPECT_EQ(parsed.result, 2);
        EXPECT_EQ(parsed.err, "error: invalid --geometry '" + c.value + "' (want WxH, 200x150..7680x4320)\n" +
                                  expected_prioscope_help);
      }
    }
  }
}

// The range is open at 0 and closed at a billion: 1e9 passes and 1000000001 does not. 1e400 is too
// large for a double and converts to infinity, so it is refused like inf. The message names only
// the lower limit, whatever the reason for the refusal.
TEST_F(CommonOptionsTest, IntervalAcceptsPositiveFiniteSecondsUpToABillion) {
  struct Case {
    std::string value;
    std::optional<double> seconds;  // nullopt: refused
  };
  const Case cases[] = {
      {"0.25", 0.25},
      {"1e-3", 1e-3},
      {"5", 5.0},
      {"1e9", 1e9},
      {"1000000000", 1e9},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"5s", std::nullopt},
      {"5 ", std::nullopt},
      {"", std::nullopt},
      {"seconds", std::nullopt},
      {"nan", std::nullopt},
      {"NAN", std::nullopt},
      {"inf", std::nullopt},
      {"infinity", std::nullopt},
      {"1e400", std::nullopt},
      {"1000000001", std::nullopt},
      {"1e10", std::nullopt},
      // decimal only: what strtod would also take is refused
      {"0x10", std::nullopt},
      {"0X1p3", std::nullopt},
      {"-0x1", std::nullopt},
      {" 1", std::nullopt},
      {"\t2", std::nullopt},
      {"\n0.5", std::nullopt},
      {"+2", 2.0},
      {".5", 0.5},
      {"2.", 2.0},
      {"25E-2", 0.25},
  };
  for (const Case& c : cases) {
    for (const bool joined_form : {false, true}) {
      const std::vector<std::string> args = joined_form ? std::vector<std::string>{"--interval=" + c.value}
                                                        : std::vector<std::string>{"--interval", c.value};
      SCOPED_TRACE(joined(args));
      const Parsed parsed = parse(args);
      if (c.seconds) {
        EXPECT_EQ(parsed.result, 0);
        EXPECT_EQ(parsed.err, "");
        // Exact comparison is sound here, since the text and the literal in the table convert to
        // the same nearest double.
        EXPECT_EQ(parsed.options.interval, *c.seconds);
      } else {
        EXPECT_EQ(parsed.result, 2);
        EXPECT_EQ(parsed.err, "error: invalid --interval '" + c.value + "' (must be a number > 0)\n" +
                                  expected_prioscope_help);
      }
    }
  }
}

TEST_F(CommonOptionsTest, ValuedOptionsTakeTheNextArgumentWhateverItIsAndLaterOnesWin) {
  {
    // --quiet is consumed as the file name, so it must not count as an option too; verbosity
    // staying 0 shows that.
    const Parsed p = parse({"--logging", "--quiet"});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.options.logging, "--quiet");
    EXPECT_EQ(p.options.verbosity, 0);
  }
  {
    // Here --help is only a file name: no help is printed and the result is 0, not 1.
    const Parsed p = parse({"--screenshot", "--help"});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.options.screenshot, "--help");
  }
  {
    // Only the first '=' separates the value.
    const Parsed p = parse({"--logging=a=b.csv", "--screenshot=shot=1.png"});
    EXPECT_EQ(p.options.logging, "a=b.csv");
    EXPECT_EQ(p.options.screenshot, "shot=1.png");
  }
  {
    // A repeated option replaces the earlier value, whichever spelling either one uses: the
    // interval goes from 2 to 0.5. --verbose and --quiet set the verbosity and do not add up, so
    // this order ends at -1 and not at 0.
    const Parsed p = parse({"--geometry", "800x600", "--geometry=1024x768", "--logging", "a.csv", "--logging",
                            "b.csv", "--interval", "2", "--interval=0.5", "--verbose", "--quiet",
                            "--fullscreen", "--prerender", "--screenshot", "x.png"});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.options.width, 1024);
    EXPECT_EQ(p.options.height, 768);
    EXPECT_EQ(p.options.logging, "b.csv");
    EXPECT_EQ(p.options.interval, 0.5);
    EXPECT_EQ(p.options.verbosity, -1);
    EXPECT_TRUE(p.options.fullscreen);
    EXPECT_TRUE(p.options.prerender);
    EXPECT_EQ(p.options.screenshot, "x.png");
    EXPECT_TRUE(p.options.app_args.empty());
  }
  // The same two flags in the other order end at 1, the value of the last one.
  EXPECT_EQ(parse({"--quiet", "--verbose"}).options.verbosity, 1);
}

// app_args keeps what the parser does not consume, in its original order, with common options and
// their values taken out. --logic ends the scan and is itself passed on, so even --bogus after it
// is no error. --metrics takes one argument along unseen: in --metrics --interval 2 the option
// --interval is its value and 2 a plain word, while after --metrics=m.prom the same --interval 2
// is consumed as a common option. A --metrics without a value is passed on, not refused here.
TEST_F(CommonOptionsTest, PassesThroughWordsAppOptionsAndEverythingFromLogicOn) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> app_args;
  };
  const Case cases[] = {
      {{"word", "-v", "-", "-x=1"}, {"word", "-v", "-", "-x=1"}},
      {{"--selftest"}, {"--selftest"}},
      {{"--selftest=", "--selftest=abc"}, {"--selftest=", "--selftest=abc"}},
      {{"--threads", "--selftest", "--threads"}, {"--threads", "--selftest", "--threads"}},
      {{"--logic=x"}, {"--logic=x"}},
      {{"--logic", "--help", "--bogus", "--theme"}, {"--logic", "--help", "--bogus", "--theme"}},
      {{"--verbose", "--logic", "run", "--verbose"}, {"--logic", "run", "--verbose"}},
      {{"a", "--fullscreen", "b", "--logic", "--geometry", "1x1"},
       {"a", "b", "--logic", "--geometry", "1x1"}},
      {{"--logging", "f.csv", "--interval", "2", "x", "--quiet"}, {"x"}},
      {{"--logic"}, {"--logic"}},
      // the console's forms at the top level: --metrics takes the next argument with it
      {{"--watch", "--json"}, {"--watch", "--json"}},
      {{"--metrics", "m.prom", "--watch"}, {"--metrics", "m.prom", "--watch"}},
      {{"--metrics=m.prom", "--interval", "2"}, {"--metrics=m.prom"}},
      {{"--metrics", "--help", "--quiet"}, {"--metrics", "--help"}},
      {{"--metrics", "--interval", "2"}, {"--metrics", "--interval", "2"}},
      {{"--quiet", "--metrics"}, {"--metrics"}},
      {{"--metrics="}, {"--metrics="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const Parsed parsed = parse(c.args);
    EXPECT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.out, "");
    EXPECT_EQ(parsed.err, "");
    EXPECT_EQ(parsed.options.app_args, c.app_args);
  }
  // Options after --logic are not applied.
  const Parsed logic = parse({"--logic", "--verbose", "--theme", "nord"});
  EXPECT_EQ(logic.options.verbosity, 0);
  EXPECT_EQ(logic.options.theme, nullptr);
}

// The app-options lines and the console's usage line are built from their
// tables: each row appears by itself, and a full set of rows wraps into the
// layout of two lines of options.
TEST(HelpLines, WrapTheRowsOfTheirTablesIntoTheirLayout) {
  // The expected text is written out instead of being built from the table, so a row added to the
  // table fails here until the layout is updated.
  EXPECT_EQ(app_options_help_line(),
            "app options: --logic --selftest --threads --no-kernel --json --metrics FILE --watch\n"
            "             --details --effective --rt-check --expect FILE --baseline FILE\n"
            "             (common options come first; --logic ... is verbatim)");
  // An option and its FILE form one word, so a line break cannot separate them.
  const std::vector<std::string> app_words = {
      "--logic", "--selftest", "--threads",   "--no-kernel", "--json",        "--metrics FILE",
      "--watch", "--details",  "--effective", "--rt-check",  "--expect FILE", "--baseline FILE"};
  // The width is inclusive: the first line is exactly 83 characters long, 12 for the head and 71
  // for the words with their blanks. Later lines are indented by the head's length plus one, here
  // 13, so that the words line up.
  EXPECT_EQ(wrapped_words("app options:", app_words, 83),
            "app options: --logic --selftest --threads --no-kernel --json --metrics FILE --watch\n"
            "             --details --effective --rt-check --expect FILE --baseline FILE");
  const std::vector<std::string> usage_words = {
      "[--selftest]", "[--threads]",   "[--no-kernel]", "[--json]",        "[--metrics FILE]", "[--watch]",
      "[--details]",  "[--effective]", "[--rt-check]",  "[--expect FILE]", "[--baseline FILE]"};
  // Again the first line fills the width exactly, at 91 characters, and the indent of 17 follows
  // from the longer head.
  EXPECT_EQ(wrapped_words("Usage: prioscope", usage_words, 91),
            "Usage: prioscope [--selftest] [--threads] [--no-kernel] [--json] [--metrics FILE] [--watch]\n"
            "                 [--details] [--effective] [--rt-check] [--expect FILE] [--baseline FILE]");
  // A word longer than the width still goes on a line of its own, never on an empty one.
  EXPECT_EQ(wrapped_words("head:", {"a", "a-very-long-word", "b"}, 10),
            "head: a\n      a-very-long-word\n      b");
  // Without words the head stands alone, with no blank after it.
  EXPECT_EQ(wrapped_words("head:", {}, 10), "head:");
}

// A bare --theme, or one followed by an argument that starts with two dashes, asks for the listing
// on stdout with result 1. A single dash does not count, so -x is looked up as a name and fails.
// An unknown name prints the listing on stderr where other errors print the help. In the last row
// the failed lookup also replaces the nord found before it, so no theme remains.
TEST_F(CommonOptionsTest, ThemeOptionSelectsListsOrReportsAnUnknownName) {
  // Themes are compared by address, which relies on find_theme returning the same pointer for the
  // same name each time.
  const Theme* nord = find_theme("nord");
  ASSERT_NE(nord, nullptr);
  struct Case {
    std::vector<std::string> args;
    int result;
    const Theme* theme;
    std::string out;
    std::string err;
  };
  const std::string list = listing();
  const Case cases[] = {
      {{"--theme", "nord"}, 0, nord, "", ""},
      {{"--theme=nord"}, 0, nord, "", ""},
      {{"--theme=dracula", "--theme", "nord"}, 0, nord, "", ""},
      {{"--theme"}, 1, nullptr, list, ""},
      {{"--theme", "--fullscreen"}, 1, nullptr, list, ""},
      {{"--theme", "--"}, 1, nullptr, list, ""},
      {{"--theme", "-x"}, 2, nullptr, "", "error: unknown theme '-x'\n" + list},
      {{"--theme="}, 2, nullptr, "", "error: unknown theme ''\n" + list},
      {{"--theme", "Nord"}, 2, nullptr, "", "error: unknown theme 'Nord'\n" + list},
      {{"--theme", "nord "}, 2, nullptr, "", "error: unknown theme 'nord '\n" + list},
      {{"--theme=nord=x"}, 2, nullptr, "", "error: unknown theme 'nord=x'\n" + list},
      {{"--theme", "nord", "--theme", "nope"}, 2, nullptr, "", "error: unknown theme 'nope'\n" + list},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    // The theme is process-wide, so without this reset the nord of an earlier row would still be
    // set in the rows that expect none.
    current_theme = nullptr;
    const Parsed parsed = parse(c.args);
    EXPECT_EQ(parsed.result, c.result);
    EXPECT_EQ(parsed.out, c.out);
    EXPECT_EQ(parsed.err, c.err);
    EXPECT_EQ(parsed.options.theme, c.theme);
    EXPECT_EQ(current_theme, c.theme);
  }
  // "--fullscreen" after a bare --theme is never applied.
  EXPECT_FALSE(parse({"--theme", "--fullscreen"}).options.fullscreen);
}

// A theme is stored as soon as its option is read, but the rounded look is switched on only after
// the whole command line has been accepted. The later --bogus therefore leaves the theme set and
// the look off.
TEST_F(CommonOptionsTest, ThemeFoundBeforeALaterErrorStaysRecorded) {
  const Parsed parsed = parse({"--theme", "nord", "--bogus"});
  EXPECT_EQ(parsed.result, 2);
  EXPECT_EQ(parsed.options.theme, find_theme("nord"));
  EXPECT_EQ(current_theme, find_theme("nord"));
  EXPECT_FALSE(rounded_look.enabled);
}

// The variable is consulted only after the scan, and only if no --theme was given. Help, version
// and listing end the call before that, so a bogus value does not disturb them, but it does fail a
// run with plain words or --logic. An empty variable counts as no theme.
TEST_F(CommonOptionsTest, ThemeVariableIsTheFallbackAndIsNotReadWhenTheOptionIsGiven) {
  const std::string list = listing();
  struct Case {
    const char* env;
    std::vector<std::string> args;
    int result;
    const char* theme;  // nullptr: none
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"nord", {}, 0, "nord", "", ""},
      {"", {}, 0, nullptr, "", ""},
      {"bogus", {}, 2, nullptr, "", "error: unknown theme 'bogus'\n" + list},
      {"bogus", {"word"}, 2, nullptr, "", "error: unknown theme 'bogus'\n" + list},
      {"bogus", {"--logic", "run"}, 2, nullptr, "", "error: unknown theme 'bogus'\n" + list},
      {"bogus", {"--theme", "nord"}, 0, "nord", "", ""},
      {"nord", {"--theme=dracula"}, 0, "dracula", "", ""},
      {"bogus", {"--help"}, 1, nullptr, expected_prioscope_help, ""},
      {"bogus", {"--version"}, 1, nullptr, "prioscope 1.0.0\n", ""},
      {"bogus", {"--theme"}, 1, nullptr, list, ""},
  };
  for (const Case& c : cases) {
    // Every row has a non-null env, which this concatenation needs.
    SCOPED_TRACE(std::string("TESSERA_THEME=") + c.env + " " + joined(c.args));
    // This guard lives for one row and nests inside the fixture's own, which keeps the variable
    // unset for the rest of the test.
    ScopedEnv env("TESSERA_THEME", c.env);
    current_theme = nullptr;
    const Parsed parsed = parse(c.args);
    // Null in a row means that no theme is expected, so it is not passed to find_theme as a name.
    const Theme* expected = c.theme != nullptr ? find_theme(c.theme) : nullptr;
    EXPECT_EQ(parsed.result, c.result);
    EXPECT_EQ(parsed.out, c.out);
    EXPECT_EQ(parsed.err, c.err);
    EXPECT_EQ(parsed.options.theme, expected);
    EXPECT_EQ(current_theme, expected);
  }
}

// The shadow opacity and the backdrop are the ones expected for this light theme; they show that
// the look is filled in from the chosen theme and not merely enabled.
TEST_F(CommonOptionsTest, SuccessfulParseSwitchesTheRoundedLookOnForTheChosenTheme) {
  const Parsed themed = parse({"--theme", "github-light"});
  ASSERT_EQ(themed.result, 0);
  EXPECT_TRUE(rounded_look.enabled);
  EXPECT_EQ(rounded_look.shadow_opacity, 0.18);
  EXPECT_EQ(rounded_look.backdrop, (RgbTriple{0xff, 0xff, 0xff}));

  // The first parse has switched the look on. Without this reset, the check below would see that
  // state and could not tell whether the variable had prevented anything.
  rounded_look = RoundedLook{};
  ScopedEnv off("TESSERA_ROUNDED", "off");
  const Parsed vetoed = parse({"--theme=nord"});
  // The variable vetoes only the look; the theme itself is still selected.
  EXPECT_EQ(vetoed.options.theme, find_theme("nord"));
  EXPECT_FALSE(rounded_look.enabled);
}

// Rows that give a mode start from a different one, so a parser that did nothing would fail them;
// rows without a mode must keep what was there. --prerender puts retained into the cell whether it
// comes before or after --render-mode, while the option keeps the keyword as typed. That is why
// stored can say "immediate" where after is retained.
TEST_F(CommonOptionsTest, CommandLineRenderModeOverwritesTheCellOnlyWhenGiven) {
  struct Case {
    std::vector<std::string> args;
    RenderMode before;
    RenderMode after;
    std::string stored;
  };
  const Case cases[] = {
      {{"--render-mode", "dirty"}, RenderMode::retained, RenderMode::dirty, "dirty"},
      {{"--render-mode=immediate"}, RenderMode::retained, RenderMode::immediate, "immediate"},
      {{"--render-mode", "retained"}, RenderMode::immediate, RenderMode::retained, "retained"},
      {{"--render-mode", "prerender"}, RenderMode::immediate, RenderMode::retained, "prerender"},
      {{"--prerender", "--render-mode", "immediate"}, RenderMode::dirty, RenderMode::retained, "immediate"},
      {{"--render-mode=dirty", "--prerender"}, RenderMode::immediate, RenderMode::retained, "dirty"},
      {{"--prerender"}, RenderMode::immediate, RenderMode::retained, ""},
      {{"--render-mode", "immediate", "--render-mode", "dirty"},
       RenderMode::retained,
       RenderMode::dirty,
       "dirty"},
      {{}, RenderMode::dirty, RenderMode::dirty, ""},
      {{"--fullscreen"}, RenderMode::immediate, RenderMode::immediate, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    // current_render_mode() returns a reference to the process-wide cell, so assigning to the call
    // sets the state that the parser finds.
    current_render_mode() = c.before;
    const Parsed parsed = parse(c.args);
    EXPECT_EQ(parsed.result, 0);
    EXPECT_EQ(parsed.options.render_mode, c.stored);
    EXPECT_EQ(current_render_mode(), c.after);
  }
  // A failed parse leaves the cell alone.
  current_render_mode() = RenderMode::immediate;
  // Unlike the theme, the mode is applied only once the scan has succeeded: dirty was read before
  // --bogus, yet the cell still holds immediate.
  EXPECT_EQ(parse({"--render-mode", "dirty", "--bogus"}).result, 2);
  EXPECT_EQ(current_render_mode(), RenderMode::immediate);
}

// Anything but an exact keyword falls back to retained without an error, including other letter
// case, surrounding blanks, an empty value and null for an unset variable. The command line is
// stricter and refuses such a word with result 2.
TEST(RenderModeVariable, NamesAModeOnlyByAnExactKeyword) {
  struct Case {
    const char* value;
    RenderMode mode;
  };
  const Case cases[] = {
      {"immediate", RenderMode::immediate}, {"dirty", RenderMode::dirty},
      {"retained", RenderMode::retained},   {"prerender", RenderMode::retained},
      {"Immediate", RenderMode::retained},  {"DIRTY", RenderMode::retained},
      {" dirty", RenderMode::retained},     {"dirty ", RenderMode::retained},
      {"", RenderMode::retained},           {nullptr, RenderMode::retained},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    EXPECT_EQ(render_mode_from_env_value(c.value), c.mode);
  }
}

// The cell reads TESSERA_RENDER_MODE once per process, so each case runs in a
// freshly started copy of this test program.
TEST(RenderModeVariable, FirstUseOfTheCellReadsTheVariableAndTheCommandLineWins) {
  // The threadsafe style starts the test program anew for each death test, where a plain fork
  // would inherit a cell that earlier tests have already read. For the same reason this is not a
  // CommonOptionsTest: its SetUp calls current_render_mode(), which would read the variable before
  // the child has set it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* env;  // nullptr: unset
    std::vector<std::string> args;
    RenderMode mode;
  };
  const Case cases[] = {
      {"immediate", {}, RenderMode::immediate},
      {"dirty", {"--fullscreen"}, RenderMode::dirty},
      {"prerender", {}, RenderMode::retained},
      {"Immediate", {}, RenderMode::retained},
      {nullptr, {}, RenderMode::retained},
      {"immediate", {"--render-mode", "dirty"}, RenderMode::dirty},
      {"dirty", {"--prerender"}, RenderMode::retained},
      {"immediate", {"--render-mode=retained"}, RenderMode::retained},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env != nullptr ? c.env : "(unset)") + " " + joined(c.args));
    // The child sets the variable before anything touches the cell, and removes the theme variable
    // because an unknown theme there would fail the parse. It reports the mode as its exit code:
    // 10 plus the enumerator's number, so that no mode can be mistaken for the 1 of a failed parse
    // or the 0 of an ordinary exit. The empty pattern accepts whatever the child writes to stderr.
    EXPECT_EXIT(
        {
          ScopedEnv::set("TESSERA_RENDER_MODE", c.env);
          unsetenv("TESSERA_THEME");
          const Parsed parsed = parse(c.args);
          std::_Exit(parsed.result == 0 ? 10 + static_cast<int>(current_render_mode()) : 1);
        },
        ::testing::ExitedWithCode(10 + static_cast<int>(c.mode)), "");
  }
}

}  // namespace
