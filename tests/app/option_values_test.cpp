// The option forms, values and seconds shared by the common options and the console.
#include <gtest/gtest.h>

#include "app/option_values.h"

#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

// Only the end of the argument or an '=' may follow the name, so --loggingx is refused although it
// starts with the name, and --logging== still matches.
TEST(OptionValues, FormIsTheBareNameOrTheNameFollowedByAnEqualsSign) {
  struct Case {
    const char* arg;
    bool matches;
  };
  const Case cases[] = {
      {"--logging", true},   {"--logging=a.csv", true}, {"--logging=", true}, {"--logging==", true},
      {"--loggingx", false}, {"--loggin", false},       {"-logging", false},  {"", false},
      {"--logging ", false}, {"x--logging", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_option_form(c.arg, "--logging"), c.matches) << c.arg;
}

// The index moves only when the next argument is consumed: --a followed by --b leaves it at 1, so
// a caller's loop can step past the value. --a=b=c leaves it at 0, and so does a lone --a, which
// yields nullopt. An empty value is still a value and differs from nullopt.
TEST(OptionValues, ValueFollowsTheFirstEqualsSignOrIsTheNextArgumentWhateverItIs) {
  struct Case {
    std::vector<std::string> args;  // the option at index 0
    std::optional<std::string> value;
    std::size_t index_after;
  };
  const Case cases[] = {
      {{"--a=b=c", "next"}, "b=c", 0}, {{"--a=", "next"}, "", 0},
      {{"--a", "--b"}, "--b", 1},      {{"--a", ""}, "", 1},
      {{"--a"}, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    std::size_t index = 0;
    EXPECT_EQ(option_value(c.args, index), c.value) << c.args[0];
    EXPECT_EQ(index, c.index_after) << c.args[0];

    // The same from an argument vector, as main receives it.
    std::vector<char*> argv;
    // An argument vector needs writable char pointers and c.args is const, so the strings are
    // copied. The copies must outlive argv, which only points into them.
    std::vector<std::string> copies = c.args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    std::size_t argv_index = 0;
    EXPECT_EQ(option_value(std::span<char* const>(argv), argv_index), c.value) << c.args[0];
    EXPECT_EQ(argv_index, c.index_after) << c.args[0];
  }
}

// The bound is inclusive: 1e9 passes against 1e9, while 1.5e9 is refused there and passes against
// 1e308. A tail is refused too, yet the number before it is stored, so "5s" leaves 5.
TEST(OptionValues, SecondsAreAWholeDecimalNumberAboveZeroUpToTheCallersBoundAndStoredEvenWhenRefused) {
  struct Case {
    const char* text;
    double longest;
    bool accepted;
    double stored;  // NaN: a NaN is stored
  };
  const Case cases[] = {
      {"5", 1e9, true, 5},
      {" 0.25", 1e9, false, 0.25},
      {"1e9", 1e9, true, 1e9},
      {"1.5e9", 1e9, false, 1.5e9},
      {"1.5e9", 1e308, true, 1.5e9},
      {"0", 1e9, false, 0},
      {"-1", 1e9, false, -1},
      {"5s", 1e9, false, 5},
      {"5 ", 1e9, false, 5},
      {"", 1e9, false, 0},
      {"inf", 1e308, false, INFINITY},
      {"nan", 1e308, false, NAN},
      {"1e308", 1e308, true, 1e308},
      // decimal only: strtod's hexadecimal and leading blanks are refused (the value still stored)
      {"0x10", 1e9, false, 16},
      {"0x1p-2", 1e9, false, 0.25},
      {"\t1", 1e9, false, 1},
      {"+.5", 1e9, true, 0.5},
      {"2E1", 1e9, true, 20},
  };
  for (const Case& c : cases) {
    // No row expects -7, so a call that leaves the output untouched fails the comparison below.
    double seconds = -7;
    EXPECT_EQ(parse_seconds(c.text, c.longest, seconds), c.accepted) << c.text;
    // A NaN is unequal even to itself, so EXPECT_EQ could not confirm that row.
    if (std::isnan(c.stored))
      EXPECT_TRUE(std::isnan(seconds)) << c.text;
    else
      EXPECT_EQ(seconds, c.stored) << c.text;
  }
}

}  // namespace
