// The stat line parser on its own: every line shape the kernel writes and
// some it must survive, the kernel-thread flag, and the unusual-task rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "monitor/scan.h"
#include "proc_stat.h"

namespace {

// One row of the table below. When parsed is false, name and expected are placeholders that the
// loop never compares.
struct ParseCase {
  const char* what;
  std::string content;
  bool parsed;
  std::string name;
  // The four values stand in the order priority, nice, real-time priority, policy, which are
  // fields 18, 19, 40 and 41 of a stat line.
  Sched expected;
};

TEST(ParseStat, ReadsNameAndSchedulingFieldsFromEveryLineShape) {
  // 300 bytes exceed the 255 that the parser keeps, so the row using this name expects its first
  // 255 bytes and still expects the fields behind the name to be read correctly.
  const std::string long_name(300, 'n');
  // The line is built up to field 41, the policy. Dropping its last byte makes the policy digit 2
  // the very end of the content, so the number has to end without a separator after it.
  std::string no_line_feed = stat_line(4242, "nolf", {20, 0, 0, 2}, 41);
  no_line_feed.pop_back();
  // A field that the line does not reach is expected as 0, whatever was asked of stat_line: {15,
  // -5, 7, 7} cut at 39 fields gives {15, -5, 0, 0}, and {12, 4, 1, 1} cut at field 18 gives {12,
  // 0, 0, 0}. Only content without a name in parentheses is refused.
  const ParseCase cases[] = {
      {"plain name", stat_line(4242, "bash", {20, 0, 0, 0}), true, "bash", {20, 0, 0, 0}},
      {"negative values",
       stat_line(4242, "kworker/0:0H", {0, -20, 0, 0}),
       true,
       "kworker/0:0H",
       {0, -20, 0, 0}},
      {"real-time", stat_line(4242, "irq/9-acpi", {-51, 0, 50, 1}), true, "irq/9-acpi", {-51, 0, 50, 1}},
      {"parentheses and \") \" in the name",
       stat_line(4242, "a) (b) c", {25, 5, 0, 0}),
       true,
       "a) (b) c",
       {25, 5, 0, 0}},
      {"blanks in the name",
       stat_line(4242, "Web Content", {39, 19, 0, 3}),
       true,
       "Web Content",
       {39, 19, 0, 3}},
      {"line feed in the name", stat_line(4242, "a\nb", {23, 3, 0, 0}), true, "a\nb", {23, 3, 0, 0}},
      {"line feed and \") \" in the name",
       stat_line(4242, "x\n) 1 2\n", {10, -10, 0, 0}),
       true,
       "x\n) 1 2\n",
       {10, -10, 0, 0}},
      {"runs of blanks between fields",
       stat_line(4242, "sp", {30, 10, 5, 2}, 52, "   "),
       true,
       "sp",
       {30, 10, 5, 2}},
      {"old kernel: 39 fields", stat_line(4242, "old", {15, -5, 7, 7}, 39), true, "old", {15, -5, 0, 0}},
      {"line ends at field 18", stat_line(4242, "cut", {12, 4, 1, 1}, 18), true, "cut", {12, 0, 0, 0}},
      {"line ends after the name", "7 (bare)", true, "bare", {0, 0, 0, 0}},
      {"empty name", stat_line(4242, "", {20, 1, 0, 0}), true, "", {20, 1, 0, 0}},
      {"name over 255 bytes",
       stat_line(4242, long_name, {20, 2, 0, 0}),
       true,
       long_name.substr(0, 255),
       {20, 2, 0, 0}},
      {"last field without line feed", no_line_feed, true, "nolf", {20, 0, 0, 2}},
      {"no opening parenthesis", "1 bash) S 1", false, "", {}},
      {"no closing parenthesis", "1 (bash S 1", false, "", {}},
      {"closing before opening", "1 )bash( S 1", false, "", {}},
      {"empty content", "", false, "", {}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ProcInfo> info = parse_stat(4242, c.content);
    // A fatal check, because the lines below dereference info; going on with an empty optional
    // would be undefined behaviour.
    ASSERT_EQ(info.has_value(), c.parsed);
    if (!c.parsed) continue;
    // The pid comes from the argument, not from the text: the row "7 (bare)" also expects 4242.
    EXPECT_EQ(info->pid, 4242);
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->priority, c.expected.priority);
    EXPECT_EQ(info->nice, c.expected.nice);
    EXPECT_EQ(info->rt_priority, c.expected.rt_priority);
    EXPECT_EQ(info->policy, c.expected.policy);
  }
}

TEST(ParseStat, TellsAKernelThreadByThePfKthreadBitOfItsFlagsAlone) {
  // whole_line is false for the rows cut at field 8 or 9, which end before the priority in field
  // 18.
  struct Case {
    const char* what;
    std::string content;
    bool kernel;
    bool whole_line = true;  // the line reaches the scheduling fields
  };
  // User and kernel rows share these real-time values, so neither the priority nor the policy can
  // give the answer; only the flags differ.
  const Sched fifo{-100, 0, 99, 1};
  // Takes the flags as text, so that rows can also hold words that are no valid number.
  auto with = [&](const char* flags) {
    return Sched{fifo.priority, fifo.nice, fifo.rt_priority, fifo.policy, flags};
  };
  // The bit is 0x200000, decimal 2097152, in field 9. The fake word sits in the name where a
  // parser stopping at the first closing parenthesis would find field 9: S is field 3, 1 to 5 are
  // fields 4 to 8. The value 4297064448 would show the bit if it were cut to its low 32 bits, yet
  // counts as malformed and gives false.
  const Case cases[] = {
      {"user process", stat_line(4242, "migration/0", with(user_flags)), false},
      {"kernel thread, same values", stat_line(4242, "migration/0", with(kthreadd_flags)), true},
      {"kworker", stat_line(4242, "kworker/0:0H", with(kworker_flags)), true},
      {"the bit alone", stat_line(4242, "k", with("2097152")), true},
      {"no flag at all", stat_line(4242, "k", with("0")), false},
      {"the bit among others and the top bit of 32", stat_line(4242, "k", with("2149580864")),
       true},  // 0x80200040
      // A signed 32-bit clamp would read this as 0x7FFFFFFF, which has the bit.
      {"the top bit of 32 without the bit", stat_line(4242, "k", with("2151678208")), false},  // 0x80400100
      {"every bit of 32", stat_line(4242, "k", with("4294967295")), true},
      {"line ends right after the flags", stat_line(4242, "cut", with("2097152"), 9), true, false},
      {"line ends before the flags", stat_line(4242, "cut", with("2097152"), 8), false, false},
      {"a fake flags word in the name", stat_line(4242, "x) S 1 2 3 4 5 2097152", with(user_flags)), false},
      {"malformed: more than 32 bits", stat_line(4242, "k", with("4297064448")), false},  // 0x100200000
      {"malformed: a sign", stat_line(4242, "k", with("+2097152")), false},
      {"malformed: negative", stat_line(4242, "k", with("-2097152")), false},
      {"malformed: trailing bytes", stat_line(4242, "k", with("2097152x")), false},
      {"malformed: hexadecimal", stat_line(4242, "k", with("0x200000")), false},
      {"malformed: not a number", stat_line(4242, "k", with("kthread")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<ProcInfo> info = parse_stat(4242, c.content);
    // A malformed or absent flags word does not refuse the line; it only leaves the kernel flag
    // false.
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->kernel, c.kernel);
    // The flags word never changes how the other fields are read.
    if (c.whole_line) {
      EXPECT_EQ(info->priority, fifo.priority);
      EXPECT_EQ(info->rt_priority, fifo.rt_priority);
      EXPECT_EQ(info->policy, fifo.policy);
    }
  }
}

TEST(ParseStat, ReadsTheStateTheThreadCountAndTheStartTime) {
  struct Case {
    const char* what;
    std::string content;
    char state;
    std::int32_t num_threads;
    std::uint64_t start_time;
  };
  // Fields 3, 20 and 22 of an otherwise numbered line.
  auto line = [](const char* state, const char* threads, const char* start, int last = 52) {
    std::string text = "77 (task) ";
    text += state;
    // Every other field holds its own number, so reading a neighbour shows up at once: field 21
    // taken for the thread count would give 21.
    for (int field = 4; field <= last; ++field)
      text += " " + (field == 20   ? std::string(threads)
                     : field == 22 ? std::string(start)
                                   : std::to_string(field));
    return text + "\n";
  };
  // Digits are taken while the value fits 64 bits. 18446744073709551616 is one above the maximum,
  // so its last 6 is dropped and 1844674407370955161 remains; 184467440737095516159 reaches the
  // maximum exactly before its final 9 is dropped. Fields that are absent read as 0, the state as
  // a zero byte.
  const Case cases[] = {
      {"sleeping", line("S", "1", "4711"), 'S', 1, 4711},
      {"running, many threads", line("R", "250", "123456789"), 'R', 250, 123456789},
      {"zombie", line("Z", "1", "9"), 'Z', 1, 9},
      {"a start time beyond 32 bits", line("D", "3", "18446744073709551615"), 'D', 3,
       18446744073709551615ull},
      {"a digit that would pass 64 bits ends the number", line("S", "1", "18446744073709551616"), 'S', 1,
       1844674407370955161ull},
      {"digits beyond 64 bits are dropped", line("I", "1", "184467440737095516159"), 'I', 1,
       18446744073709551615ull},
      {"the line ends before field 22", line("S", "2", "5", 21), 'S', 2, 0},
      {"the line ends after the name", "77 (task)", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<ProcInfo> info = parse_stat(77, c.content);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->state, c.state);
    EXPECT_EQ(info->num_threads, c.num_threads);
    EXPECT_EQ(info->start_time, c.start_time);
  }
}

TEST(IsUnusual, ListsNonDefaultNicePolicyOrRealTimePriority) {
  struct Case {
    std::int32_t nice, rt_priority, policy;
    bool unusual;
  };
  // Each unusual row moves a single value away from 0, so each of the three conditions must
  // suffice alone; nice is tried at both ends of its range.
  const Case cases[] = {
      {0, 0, 0, false}, {-20, 0, 0, true}, {19, 0, 0, true},
      {0, 0, 1, true},  {0, 10, 0, true},  {0, 0, 5, true},
  };
  for (const Case& c : cases) {
    // The initializers are positional, and nice comes before priority here, the reverse of Sched.
    // The priority stays at 20 in every row.
    ProcInfo info{1, "p", c.nice, 20, c.rt_priority, c.policy};
    // The three values are printed to identify the failing row, since this loop sets no trace.
    EXPECT_EQ(is_unusual(info), c.unusual) << c.nice << " " << c.rt_priority << " " << c.policy;
  }
}

}  // namespace
