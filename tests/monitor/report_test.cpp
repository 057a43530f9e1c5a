/*
 * Checks the text of the process report and the functions it is built from: the row formatter, the
 * counts, the policy names, the real-time test, the printf-style helper and the fixed example
 * report. Most tests build a list of process rows by hand, run the formatter and compare the
 * result with a literal, so a change of one space or word in the report shows up here. Small
 * helpers render a report into a fresh string, cut out its first line, or mark a row as a thread
 * or as a kernel thread. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "monitor/report.h"

#include <optional>
#include <string>
#include <vector>

#include "expected_texts.h"
#include "monitor/example.h"

namespace {

// Renders into an empty string, because format_report appends to what it is given. The two
// trailing flags of format_report, for leaving out kernel threads and for unreadable entries, stay
// at their defaults; tests that need them call format_report directly.
std::string report(const std::vector<ProcInfo>& rows, std::uint32_t scanned, bool selftest,
                   std::optional<std::uint32_t> threads_scanned = std::nullopt) {
  std::string out;
  format_report(out, rows, scanned, selftest, threads_scanned);
  return out;
}

// The process line of a one-row report.
std::string first_line(const ProcInfo& info) {
  // Rows come before the summary, so the first line is the row itself. The + 1 keeps its line feed
  // in the comparison. If the text had no line feed, npos + 1 would wrap to 0 and give an empty
  // string, which matches no expected line.
  std::string out = report({info}, 1, false);
  return out.substr(0, out.find('\n') + 1);
}

// Runs each row through a one-row report and compares the complete line. ProcInfo is filled by
// position: pid, name, nice, priority, rt_priority, policy.
TEST(FormatReport, FormatsEachProcessLine) {
  struct Case {
    const char* what;
    ProcInfo info;
    std::string line;
  };
  // The pid is right-aligned to 6 columns and grows past that; the name takes exactly 20, padded
  // or cut. The markers are tested on both sides of their limits: -1 is boosted and 0 is not, 11
  // is deprioritized and 10 is not. Unprintable bytes are replaced one for one, so the two bytes
  // \xc3\xa9 give two question marks. The name with a NUL needs an explicit length of 3, or the
  // string would end at "x". In the last case 19 digits and one escape fill the 20 columns and the
  // other two escapes are cut.
  const Case cases[] = {
      {"nice -1 is boosted",
       {42, "boosted", -1, 19, 0, 0},
       "    42 boosted              nice -1  priority 19  rt_priority 0  policy OTHER  <-- negative nice "
       "(boosted)\n"},
      {"nice 0 with FIFO has no marker",
       {7, "fifo", 0, -11, 10, 1},
       "     7 fifo                 nice +0  priority -11  rt_priority 10  policy FIFO\n"},
      {"nice 5 is signed",
       {8, "five", 5, 25, 0, 0},
       "     8 five                 nice +5  priority 25  rt_priority 0  policy OTHER\n"},
      {"nice -5",
       {9, "minus", -5, 15, 0, 0},
       "     9 minus                nice -5  priority 15  rt_priority 0  policy OTHER  <-- negative nice "
       "(boosted)\n"},
      {"nice 10 has no marker",
       {10, "ten", 10, 30, 0, 0},
       "    10 ten                  nice +10  priority 30  rt_priority 0  policy OTHER\n"},
      {"nice 11 is deprioritized",
       {11, "eleven", 11, 31, 0, 0},
       "    11 eleven               nice +11  priority 31  rt_priority 0  policy OTHER  <-- heavily "
       "deprioritized\n"},
      {"RR",
       {12, "rr", 0, -6, 5, 2},
       "    12 rr                   nice +0  priority -6  rt_priority 5  policy RR\n"},
      {"policy 3 is BATCH",
       {13, "batch", 0, 20, 0, 3},
       "    13 batch                nice +0  priority 20  rt_priority 0  policy BATCH\n"},
      {"policy 6 is DEADLINE",
       {14, "deadline", 0, -101, 0, 6},
       "    14 deadline             nice +0  priority -101  rt_priority 0  policy DEADLINE\n"},
      {"policy 7 is EXT",
       {22, "ext", 0, 20, 0, 7},
       "    22 ext                  nice +0  priority 20  rt_priority 0  policy EXT\n"},
      {"policy 4 is unknown",
       {21, "four", 0, 20, 0, 4},
       "    21 four                 nice +0  priority 20  rt_priority 0  policy ?\n"},
      {"25-character name is cut to 20",
       {15, "abcdefghijklmnopqrstuvwxy", 1, 21, 0, 0},
       "    15 abcdefghijklmnopqrst nice +1  priority 21  rt_priority 0  policy OTHER\n"},
      {"3-character name is padded",
       {16, "abc", 1, 21, 0, 0},
       "    16 abc                  nice +1  priority 21  rt_priority 0  policy OTHER\n"},
      {"7-digit pid widens the line",
       {1234567, "wide", 2, 22, 0, 0},
       "1234567 wide                 nice +2  priority 22  rt_priority 0  policy OTHER\n"},
      {"line feed and escape become ?",
       {17, "a\nb\033c", 3, 23, 0, 0},
       "    17 a?b?c                nice +3  priority 23  rt_priority 0  policy OTHER\n"},
      {"tab, carriage return, DEL and high bytes become ?",
       {18, "\t\r\x7f\xc3\xa9~ ", 3, 23, 0, 0},
       "    18 ?????~               nice +3  priority 23  rt_priority 0  policy OTHER\n"},
      {"NUL byte becomes ? and does not end the name",
       {19, std::string("x\0y", 3), 3, 23, 0, 0},
       "    19 x?y                  nice +3  priority 23  rt_priority 0  policy OTHER\n"},
      {"control bytes in a long name are cut with it",
       {20, "0123456789012345678\033\033\033", 3, 23, 0, 0},
       "    20 0123456789012345678? nice +3  priority 23  rt_priority 0  policy OTHER\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_line(c.info), c.line) << c.what;
}

TEST(FormatReport, SummarisesListedAndRealTimeProcessesInListOrder) {
  // The pids are deliberately out of order (30, 10, 20, 40), so a formatter that sorted its rows
  // would fail. Two of the four are real-time: 20 through its rt_priority and 40 through its
  // policy.
  const std::vector<ProcInfo> rows = {
      {30, "third", 4, 24, 0, 0},
      {10, "first", 0, 20, 0, 3},     // BATCH is not real-time
      {20, "second", 0, 20, 10, 0},   // rt_priority alone counts as real-time
      {40, "fourth", 0, -101, 0, 6},  // DEADLINE is, without an rt_priority
  };
  EXPECT_EQ(report(rows, 250, true),
            "    30 third                nice +4  priority 24  rt_priority 0  policy OTHER\n"
            "    10 first                nice +0  priority 20  rt_priority 0  policy BATCH\n"
            "    20 second               nice +0  priority 20  rt_priority 10  policy OTHER\n"
            "    40 fourth               nice +0  priority -101  rt_priority 0  policy DEADLINE\n"
            "250 processes scanned, 4 with unusual nice/priority (2 real-time)\n"
            "selftest: ok (250 scanned)\n");
}

// The closing sentence needs three things: no row listed, at least one process scanned and every
// entry read. This is the case where all three hold; the next two tests each take one away.
TEST(FormatReport, ReassuresWhenNothingIsListed) {
  EXPECT_EQ(report({}, 97, false),
            "97 processes scanned, 0 with unusual nice/priority (0 real-time)\n"
            "all processes run at the default nice 0 / normal policy\n");
}

TEST(FormatReport, VouchesForNothingWhenNothingWasScanned) {
  // With nothing scanned an empty list proves nothing, so both the reassurance and the selftest
  // line are withheld and the text is the same with and without selftest.
  const std::string summary = "0 processes scanned, 0 with unusual nice/priority (0 real-time)\n";
  EXPECT_EQ(report({}, 0, false), summary);
  EXPECT_EQ(report({}, 0, true), summary);
}

TEST(FormatReport, VouchesForNothingWhenNotEveryEntryCouldBeRead) {
  const std::string summary = "97 processes scanned, 0 with unusual nice/priority (0 real-time)\n";
  for (bool selftest : {false, true}) {
    std::string out;
    // The last argument says whether every entry could be read. When it is false the report ends
    // after the summary, even though 97 processes were scanned and none is listed.
    format_report(out, {}, 97, selftest, std::nullopt, false, false);
    EXPECT_EQ(out, summary) << selftest;
  }
}

TEST(FormatReport, AppendsToExistingText) {
  std::string out = "before\n";
  format_report(out, {}, 1, false);
  // rfind with position 0 can only match at the very start, so this is a prefix check: it returns
  // 0 when the text begins this way and npos otherwise.
  EXPECT_EQ(out.rfind("before\n1 processes scanned", 0), 0u);
}

// A thread of pid (thread_of set), with the process line's values.
ProcInfo thread_of(std::int32_t pid, ProcInfo info) {
  // The row is taken by value, so the mark goes on a copy and the caller's row stays a plain
  // process.
  info.thread_of = pid;
  return info;
}

TEST(FormatReport, ListsThreadsWithTheirProcessAfterThePolicyAndBeforeTheMarker) {
  struct Case {
    const char* what;
    ProcInfo info;
    std::string line;
  };
  // The thread note sits between the policy and the marker, and the pid and name columns follow
  // the same rules as for processes: the 22-character "compositor-thread-main" loses its last two
  // characters.
  const Case cases[] = {
      {"FIFO thread, no marker", thread_of(1297, {1302, "data-loop.0", 0, -21, 20, 1}),
       "  1302 data-loop.0          nice +0  priority -21  rt_priority 20  policy FIFO  thread of 1297\n"},
      {"deprioritized BATCH thread", thread_of(1297, {1310, "indexer", 15, 35, 0, 3}),
       "  1310 indexer              nice +15  priority 35  rt_priority 0  policy BATCH  thread of 1297  <-- "
       "heavily deprioritized\n"},
      {"boosted thread, long name cut", thread_of(7, {1234567, "compositor-thread-main", -4, 16, 0, 0}),
       "1234567 compositor-thread-ma nice -4  priority 16  rt_priority 0  policy OTHER  thread of 7  <-- "
       "negative nice (boosted)\n"},
      {"name bytes made printable", thread_of(40, {41, "a\nb", 0, 20, 0, 5}),
       "    41 a?b                  nice +0  priority 20  rt_priority 0  policy IDLE  thread of 40\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_line(c.info), c.line) << c.what;
}

TEST(FormatReport, CountsThreadsOnTheirOwnLineAfterTheProcessSummary) {
  // One process and three threads. The process is not real-time, yet two of the threads are (FIFO
  // and DEADLINE), so mixing the two groups would show in either summary. The thread of 50 counts
  // although no row for 50 exists.
  const std::vector<ProcInfo> rows = {
      {30, "proc", 4, 24, 0, 0},
      thread_of(30, {31, "rt", 0, -11, 10, 1}),
      thread_of(30, {33, "low", 19, 39, 0, 5}),
      thread_of(50, {52, "dl", 0, -101, 0, 6}),  // its process is not listed
  };
  // Fixes the order of the closing lines: processes, other threads, selftest. The selftest line
  // repeats the process count of 120 and does not add the 900 threads.
  EXPECT_EQ(
      report(rows, 120, true, 900),
      "    30 proc                 nice +4  priority 24  rt_priority 0  policy OTHER\n"
      "    31 rt                   nice +0  priority -11  rt_priority 10  policy FIFO  thread of 30\n"
      "    33 low                  nice +19  priority 39  rt_priority 0  policy IDLE  thread of 30  <-- "
      "heavily deprioritized\n"
      "    52 dl                   nice +0  priority -101  rt_priority 0  policy DEADLINE  thread of 50\n"
      "120 processes scanned, 1 with unusual nice/priority (0 real-time)\n"
      "900 other threads scanned, 3 with unusual nice/priority (2 real-time)\n"
      "selftest: ok (120 scanned)\n");
}

// A kernel thread (kernel set) with the values given.
ProcInfo kernel_thread(ProcInfo info) {
  // Only the flag marks a kernel thread here; name and pid play no part. Combined with thread_of
  // it marks a thread of a kernel process.
  info.kernel = true;
  return info;
}

TEST(FormatReport,
     ReassuresOnlyWhenNeitherAProcessNorAThreadIsListedAndNamesUsersWhenKernelThreadsWereLeftOut) {
  // no_kernel comes last with a default, so cases that do not leave kernel threads out can omit
  // it.
  struct Case {
    const char* what;
    std::vector<ProcInfo> rows;
    std::uint32_t scanned;
    std::optional<std::uint32_t> threads;
    std::string text;
    bool no_kernel = false;
  };
  const std::string none = "5 processes scanned, 0 with unusual nice/priority (0 real-time)\n";
  const std::string fine = "all processes run at the default nice 0 / normal policy\n";
  const std::string users_fine = "all user processes run at the default nice 0 / normal policy\n";
  const ProcInfo boosted_kernel = kernel_thread({3, "k", -20, 0, 0, 0});
  const std::string one_left_out = "1 kernel threads with unusual nice/priority not listed (0 real-time)\n";
  const std::string none_left_out = "0 kernel threads with unusual nice/priority not listed (0 real-time)\n";
  // An unset thread count drops the thread line, while a count of 0 still prints it. The kernel
  // line appears whenever no_kernel is set, even with a count of 0 or with nothing scanned. The
  // reassurance narrows to "all user processes" only if a kernel row was really left out; with
  // none left out it keeps the general wording. A left-out row does not block the reassurance, but
  // a listed user process or thread does.
  const Case cases[] = {
      {"threads scanned, none listed",
       {},
       5,
       40,
       none + "40 other threads scanned, 0 with unusual nice/priority (0 real-time)\n" + fine},
      {"a thread listed",
       {thread_of(2, {3, "t", 1, 21, 0, 0})},
       5,
       40,
       "     3 t                    nice +1  priority 21  rt_priority 0  policy OTHER  thread of 2\n" + none +
           "40 other threads scanned, 1 with unusual nice/priority (0 real-time)\n"},
      {"no other thread at all",
       {},
       5,
       0,
       none + "0 other threads scanned, 0 with unusual nice/priority (0 real-time)\n" + fine},
      {"threads not asked for", {}, 5, std::nullopt, none + fine},
      {"nothing scanned",
       {},
       0,
       0,
       "0 processes scanned, 0 with unusual nice/priority (0 real-time)\n"
       "0 other threads scanned, 0 with unusual nice/priority (0 real-time)\n"},
      {"kernel threads left out", {boosted_kernel}, 5, std::nullopt, none + one_left_out + users_fine, true},
      {"nothing to leave out", {}, 5, std::nullopt, none + none_left_out + fine, true},
      {"kernel threads left out, threads scanned",
       {boosted_kernel},
       5,
       40,
       none + "40 other threads scanned, 0 with unusual nice/priority (0 real-time)\n" + one_left_out +
           users_fine,
       true},
      {"a user process listed",
       {boosted_kernel, {4, "u", 1, 21, 0, 0}},
       5,
       std::nullopt,
       "     4 u                    nice +1  priority 21  rt_priority 0  policy OTHER\n"
       "5 processes scanned, 1 with unusual nice/priority (0 real-time)\n" +
           one_left_out,
       true},
      {"nothing scanned, kernel threads asked for",
       {},
       0,
       std::nullopt,
       "0 processes scanned, 0 with unusual nice/priority (0 real-time)\n" + none_left_out,
       true},
  };
  for (const Case& c : cases) {
    std::string out;
    // Called directly because the report helper has no parameter for no_kernel.
    format_report(out, c.rows, c.scanned, false, c.threads, c.no_kernel);
    EXPECT_EQ(out, c.text) << c.what;
  }
}

TEST(PolicyName, NamesTheDocumentedClassesAndCountsOnlyFifoRrAndDeadlineAsRealTime) {
  struct Case {
    std::int32_t policy;
    const char* name;
    int real_time;  // the count in the summary of a one-process report with rt_priority 0
  };
  // Covers the known policy numbers, the gap at 4 and values outside the range on both sides,
  // which must give "?" and not read past a table.
  const Case cases[] = {{0, "OTHER", 0}, {1, "FIFO", 1}, {2, "RR", 1},       {3, "BATCH", 0},
                        {4, "?", 0},     {5, "IDLE", 0}, {6, "DEADLINE", 1}, {7, "EXT", 0},
                        {8, "?", 0},     {-1, "?", 0},   {1000, "?", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    EXPECT_STREQ(policy_name(c.policy), c.name);
    // With rt_priority 0 the policy alone decides whether the row is real-time.
    const ProcInfo info{5, "p", 0, 20, 0, c.policy};
    EXPECT_EQ(is_real_time(info), c.real_time == 1);
    // The row has nice 0, and with policy 0 nothing about it is unusual, yet it is printed and
    // counted. The formatter lists the rows it is given; choosing them is the caller's job.
    EXPECT_EQ(report({info}, 9, false),
              format_text("     5 p                    nice +0  priority 20  rt_priority 0  policy %s\n"
                          "9 processes scanned, 1 with unusual nice/priority (%d real-time)\n",
                          c.name, c.real_time));
    // A real-time priority makes any class real-time.
    EXPECT_TRUE(is_real_time(ProcInfo{5, "p", 0, -2, 1, c.policy}));
  }
}

TEST(CountReport, CountsProcessesAndThreadsApartAndRealTimeByPolicyOrPriority) {
  ProcInfo thread{30, "t", 0, -51, 50, 1};
  thread.thread_of = 3;
  ProcInfo batch_thread{31, "b", 0, 20, 0, 3};
  batch_thread.thread_of = 3;
  // Expected from these rows: three processes, of which fifo and deadline are real-time, and two
  // threads, of which only the FIFO one is.
  const std::vector<ProcInfo> rows = {
      {3, "fifo", 0, -11, 10, 1},
      {4, "nice", 5, 25, 0, 0},
      {5, "deadline", 0, -101, 0, 6},
      thread,
      batch_thread,
  };
  const ReportCounts counts = count_report(rows);
  EXPECT_EQ(counts.listed, 3);
  EXPECT_EQ(counts.real_time, 2);
  EXPECT_EQ(counts.threads_listed, 2);
  EXPECT_EQ(counts.threads_real_time, 1);
  // The summaries print exactly these counts.
  const std::string text = report(rows, 9, false, 4);
  EXPECT_NE(text.find("9 processes scanned, 3 with unusual nice/priority (2 real-time)\n"),
            std::string::npos);
  EXPECT_NE(text.find("4 other threads scanned, 2 with unusual nice/priority (1 real-time)\n"),
            std::string::npos);
  const ReportCounts empty = count_report({});
  EXPECT_EQ(empty.listed + empty.real_time + empty.threads_listed + empty.threads_real_time, 0);
}

TEST(CountReport, CountsKernelThreadsApartOnlyWhenTheyAreLeftOut) {
  // Without the option the kernel flag is ignored: 10, 11 and 12 are processes (two real-time), 13
  // and 14 threads (one real-time). With it, 11, 12 and 14 move to the kernel counts, two of them
  // real-time, leaving one process and one thread.
  const std::vector<ProcInfo> rows = {
      {10, "migration/0", 0, -100, 99, 1},
      kernel_thread({11, "migration/0", 0, -100, 99, 1}),
      kernel_thread({12, "kworker/0:0H", -20, 0, 0, 0}),
      thread_of(10, {13, "t", 5, 25, 0, 0}),
      kernel_thread(thread_of(12, {14, "k", 0, -51, 50, 1})),  // counted as a kernel thread, not a thread
  };
  // listed, real-time, threads listed, threads real-time, kernel not listed, of them real-time
  auto fields = [](const ReportCounts& c) {
    // Putting the six counts in one vector lets a single comparison check them together and print
    // them all on a failure.
    return std::vector<int>{c.listed,
                            c.real_time,
                            c.threads_listed,
                            c.threads_real_time,
                            c.kernel_not_listed,
                            c.kernel_not_listed_real_time};
  };
  EXPECT_EQ(fields(count_report(rows)), (std::vector<int>{3, 2, 2, 1, 0, 0}));
  EXPECT_EQ(fields(count_report(rows, true)), (std::vector<int>{1, 1, 1, 0, 3, 2}));
}

TEST(FormatReport, LeavesKernelThreadsOutOnlyWhenAskedAndSaysHowManyAfterTheSummaries) {
  // Rows 10 and 11 have the same name and values and differ only in pid and the kernel flag, so
  // leaving rows out by name would fail here.
  const std::vector<ProcInfo> rows = {
      {10, "migration/0", 0, -100, 99, 1},
      kernel_thread({11, "migration/0", 0, -100, 99, 1}),
      kernel_thread({12, "kworker/0:0H", -20, 0, 0, 0}),
      {13, "ext", 0, 20, 0, 7},
  };
  const std::string user_lines =
      "    10 migration/0          nice +0  priority -100  rt_priority 99  policy FIFO\n";
  const std::string kernel_lines =
      "    11 migration/0          nice +0  priority -100  rt_priority 99  policy FIFO\n"
      "    12 kworker/0:0H         nice -20  priority 0  rt_priority 0  policy OTHER  <-- negative nice "
      "(boosted)\n";
  const std::string ext = "    13 ext                  nice +0  priority 20  rt_priority 0  policy EXT\n";
  std::string plain, left_out, with_threads;
  format_report(plain, rows, 50, true);
  format_report(left_out, rows, 50, true, std::nullopt, true);
  format_report(with_threads, rows, 50, false, 7, true);
  // Without the option the kernel field changes nothing.
  EXPECT_EQ(plain, user_lines + kernel_lines + ext +
                       "50 processes scanned, 4 with unusual nice/priority (2 real-time)\n"
                       "selftest: ok (50 scanned)\n");
  // Rows 11 and 12 vanish from both the list and the process count, which drops from 4 to 2, and
  // the real-time count splits into 1 and 1. The selftest line still reports all 50 scanned.
  EXPECT_EQ(left_out, user_lines + ext +
                          "50 processes scanned, 2 with unusual nice/priority (1 real-time)\n"
                          "2 kernel threads with unusual nice/priority not listed (1 real-time)\n"
                          "selftest: ok (50 scanned)\n");
  // The kernel line comes after the thread summary, and that summary stays at 0 because the
  // left-out rows are not threads of a process.
  EXPECT_EQ(with_threads, user_lines + ext +
                              "50 processes scanned, 2 with unusual nice/priority (1 real-time)\n"
                              "7 other threads scanned, 0 with unusual nice/priority (0 real-time)\n"
                              "2 kernel threads with unusual nice/priority not listed (1 real-time)\n");
}

TEST(FormatText, FormatsLikePrintfAndCutsAt8191Characters) {
  EXPECT_EQ(format_text("%s=%d %+ld %g", "x", 7, 0L, 0.5), "x=7 +0 0.5");
  EXPECT_EQ(format_text("plain"), "plain");
  const std::string big(10000, 'a');
  // The full text would be 10002 characters. The cut keeps "<" and 8190 letters, 8191 in all, and
  // the closing ">" is lost; overlong text is shortened at the end, not dropped.
  const std::string cut = format_text("<%s>", big.c_str());
  EXPECT_EQ(cut.size(), 8191u);
  EXPECT_EQ(cut, "<" + big.substr(0, 8190));
}

TEST(ExampleReport, IsTheFixedFourRowReport) {
  RunResult first = example_report();
  // The expected text is a shared constant from a header, so a change to the example's rows or to
  // the row format must be carried over there too.
  EXPECT_EQ(first.output, expected_example_report);
  EXPECT_TRUE(first.errors.empty());
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(example_report().output, expected_example_report);  // identical on every call
}

}  // namespace
