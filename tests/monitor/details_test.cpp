/*
 * Checks the details shown for a listed task, from plain text helpers up to calls into the running
 * kernel. Parsers and formatters get literal values from tables, and full_details() supplies a
 * record with everything set for the text, JSON and watch tests to alter. The DetailsTree fixture
 * writes a fake /proc and reads it through a DetailsSource marked as not this kernel's, so the
 * files alone decide the results. The last tests use the real /proc and ask about this very
 * process. Slices take two steps: they are counted into a SliceCensus, and each task is then
 * compared with the usual one.
 */
#include <gtest/gtest.h>

#include "monitor/details.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "files.h"
#include "proc_stat.h"
#include "temp_dir.h"

namespace {

using namespace std::string_literals;

// A unit is used only when it divides the value without a rest, so nothing is rounded: 2800000 ns
// would be 2.8 ms and is written 2800us, and 1000001 stays in ns. Zero takes the form 0ms, and the
// largest 64-bit value is still written in full.
TEST(DetailsTexts, WritesTimesExactlyInTheLargestWholeUnit) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0ms"},          {1000000, "1ms"},
      {10000000, "10ms"},  {2800000, "2800us"},
      {100000, "100us"},   {1000, "1us"},
      {1500, "1500ns"},    {999, "999ns"},
      {1, "1ns"},          {1000001, "1000001ns"},
      {1001000, "1001us"}, {18446744073709551615ull, "18446744073709551615ns"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(duration_text(ns), text) << ns;
}

// Neighbouring numbers join into a range, even if there are only two of them, and a gap starts a
// new part: 0, 1, 3, 4, 5, 7 becomes 0-1,3-5,7. No CPUs give an empty text.
TEST(DetailsTexts, WritesCpuSetsInTheKernelsListSyntax) {
  const std::pair<std::vector<std::uint32_t>, const char*> cases[] = {
      {{}, ""},
      {{3}, "3"},
      {{0, 1, 2, 3, 8}, "0-3,8"},
      {{0, 2, 4}, "0,2,4"},
      {{1, 2}, "1-2"},
      {{0, 1, 3, 4, 5, 7}, "0-1,3-5,7"},
      {{9, 10, 11, 1023}, "9-11,1023"},
  };
  for (const auto& [cpus, text] : cases) EXPECT_EQ(cpu_list_text(cpus), text) << text;
}

// The class sits in the bits from 13 up and the level in the lowest three. So 0x2003 is class 1
// with level 3, and 0x200b gives the same level because 0xb & 7 is 3. 0x8000 would be class 4,
// which does not exist.
TEST(DetailsTexts, ReadsTheIoClassAndLevelFromAnIoprioValue) {
  struct Case {
    int value;
    std::optional<IoPriority> io;
  };
  const Case cases[] = {
      {0, std::nullopt},                                  // never set
      {0x0003, std::nullopt},                             // no class: the level means nothing
      {0x2003, IoPriority{IoClass::realtime, 3}},         // ionice -c1 -n3
      {0x2000, IoPriority{IoClass::realtime, 0}},         //
      {0x4007, IoPriority{IoClass::best_effort, 7}},      // ionice -c2 -n7
      {0x4004, IoPriority{IoClass::best_effort, 4}},      //
      {0x6007, IoPriority{IoClass::idle, std::nullopt}},  // ionice -c3
      {0x6000, IoPriority{IoClass::idle, std::nullopt}},  //
      {0x200b, IoPriority{IoClass::realtime, 3}},         // a hint bit above the level
      {0x8000, std::nullopt},                             // no such class
      {0xe001, std::nullopt},                             //
  };
  for (const Case& c : cases) EXPECT_EQ(parse_ioprio(c.value), c.io) << std::hex << c.value;
  // Compares the characters; a plain equality check on C strings would compare addresses.
  EXPECT_STREQ(io_class_name(IoClass::realtime), "realtime");
  EXPECT_STREQ(io_class_name(IoClass::best_effort), "best-effort");
  EXPECT_STREQ(io_class_name(IoClass::idle), "idle");
}

// A line is id:controllers:path and only its first two colons separate, since a path may hold
// more. The line with id 0 and no controllers wins wherever it stands in the file. A line with an
// empty path gives an empty string, which is not the same as finding no line.
TEST(DetailsTexts, TakesTheV2CgroupLineElseTheSystemdOne) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"0::/system.slice/cron.service\n", "/system.slice/cron.service"},
      // This machine's v1 hierarchies with the v2 line last: the v2 path wins.
      {"9:name=systemd:/user.slice\n8:pids:/\n1:cpu:/\n0::/\n", "/"},
      {"0::/a\n12:name=systemd:/b\n", "/a"},
      // v1 only: the name=systemd line, also among other controllers.
      {"3:cpu,cpuacct:/x\n1:name=systemd:/user.slice/user-0.slice/session-4.scope\n",
       "/user.slice/user-0.slice/session-4.scope"},
      {"2:cpu,name=systemd:/p", "/p"},  // no final line feed
      {"1:cpu:/\n2:memory:/m\n", std::nullopt},
      {"", std::nullopt},
      {"garbage\n:\n0:\n", std::nullopt},
      {"0::/a:b:c\n", "/a:b:c"},                              // a path may hold colons
      {"0:cpu:/x\n", std::nullopt},                           // id 0 with controllers is not the v2 line
      {"1:name=systemdx:/x\n", std::nullopt},                 // names compared whole
      {"0::/../../outside.scope\n", "/../../outside.scope"},  // outside this cgroup namespace
      {"0::\n", ""},
  };
  for (const auto& [content, path] : cases) EXPECT_EQ(parse_cgroup_path(content), path) << content;
}

TEST(DetailsTexts, FindsTheUnitAsTheLastServiceOrScopeComponent) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/system.slice/cron.service", "cron.service"},
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/app-x-12.scope", "app-x-12.scope"},
      {"/system.slice/docker.service/payload", "docker.service"},  // a delegated subtree below it
      {"/init.scope", "init.scope"},
      {"/a.servicex/b.slice", std::nullopt},
      {"/user.slice", std::nullopt},
      {"/../../outside.scope", "outside.scope"},
      {"/x/.scope", ".scope"},
  };
  for (const auto& [path, unit] : cases) EXPECT_EQ(unit_of(path), unit) << path;
}

// A NUL ends an argument, and the last argument may lack one: "x\0y" gives two, a single NUL gives
// one empty argument, and empty content gives none.
TEST(DetailsTexts, SplitsCommandLinesAtNuls) {
  // The s suffix keeps the NULs inside the strings; a plain literal would end at the first one.
  // "sleep\0" and "1000\0" are separate literals because an octal escape takes up to three digits
  // and would swallow the 10.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {"sleep\0"
       "1000\0"s,
       {"sleep", "1000"}},
      {"a\0\0"s, {"a", ""}},
      {"nginx: worker process"s, {"nginx: worker process"}},  // a title written over the arguments
      {"\0"s, {""}},
      {"x\0y"s, {"x", "y"}},
  };
  for (const auto& [content, argv] : cases) EXPECT_EQ(parse_cmdline(content), argv);
}

// Arguments are joined by blanks, empty ones at the end are dropped, and the text is cut after 60
// bytes with three dots added. In the row with x and y, 30 bytes, one blank and 29 of the 40 y
// make up the 60. Control bytes and the bytes 0xff and 0x80 each become one question mark.
TEST(DetailsTexts, JoinsCutsAndCleansTheCommandText) {
  // The parentheses matter: with braces this would be a string of two characters, the one with
  // code 60 and an a.
  const std::string sixty(60, 'a');
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"sleep", "1000"}, "sleep 1000"},
      {{sixty}, sixty},                // exactly 60 bytes: whole
      {{sixty + "b"}, sixty + "..."},  // one more: cut
      {{std::string(30, 'x'), std::string(40, 'y')},
       std::string(30, 'x') + " " + std::string(29, 'y') + "..."},
      {{"a", "", "b"}, "a  b"},          // an empty argument in the middle stays
      {{"title", "", "", ""}, "title"},  // padding at the end does not
      {{"tab\there", "nl\n", "\x1b[31m"}, "tab?here nl? ?[31m"},
      {{"\xff\x80"}, "??"},
      {{""}, ""},
      {{}, ""},
  };
  for (const auto& [argv, text] : cases) EXPECT_EQ(command_text(argv), text) << text;
}

// The number of tasks decides, not the order in which they were counted, so both tie rows must
// give the smaller slice.
TEST(DetailsSlices, TheUsualSliceIsTheMostCommonAndTheSmallerOnATie) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> slices;
    std::optional<std::uint64_t> usual;
  };
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"one", {1000000}, 1000000},
      {"most", {2800000, 1000000, 2800000, 2800000, 1000000}, 2800000},
      {"tie, larger first", {2000000, 2000000, 1000000, 1000000}, 1000000},
      {"tie, smaller first", {1000000, 2000000, 1000000, 2000000}, 1000000},
      {"three-way tie", {3, 2, 1}, 1},
  };
  for (const Case& c : cases) {
    SliceCensus census;
    for (std::uint64_t slice : c.slices) count_slice(census, slice);
    EXPECT_EQ(usual_slice(census), c.usual) << c.what;
  }
  // Parts counted apart add up to the whole.
  SliceCensus a, b;
  // Taken alone, a would give 1000000, with three tasks against one. Adding b brings 2800000 to 1
  // + 3 = 4, so the merged census must give the other answer.
  for (int i = 0; i < 3; ++i) count_slice(a, 1000000);
  count_slice(a, 2800000);
  for (int i = 0; i < 3; ++i) count_slice(b, 2800000);
  count_slice(b, 5);
  add_census(a, b);
  EXPECT_EQ(usual_slice(a), 2800000u);
  // Adding to an empty census must reproduce the counts exactly.
  SliceCensus whole;
  add_census(whole, a);
  EXPECT_EQ(whole.counts, a.counts);
}

// Every item set, each to something other than its default.
TaskDetails full_details() {
  TaskDetails d;
  d.uid = 0;
  d.user = "root";
  d.cgroup = "/system.slice/cron.service";
  d.unit = "cron.service";
  d.reset_on_fork = true;
  // Runtime, deadline and period in nanoseconds, in this order: 1 ms in every 10 ms.
  d.deadline = DeadlineParams{1000000, 10000000, 10000000};
  d.slice_ns = 1000000;
  d.slice_applies = true;
  // A slice value alone is not shown in the text; this flag lets it appear. The clamps and the CPU
  // list have flags of their own for the same purpose.
  d.slice_differs = true;
  d.uclamp = UtilClamp{128, 512};
  d.uclamp_differs = true;
  d.io = IoPriority{IoClass::realtime, 3};
  d.cpus = "3";
  d.fewer_cpus = true;
  d.argv = std::vector<std::string>{"sleep", "1000"};
  return d;
}

// Each case begins with the full record, and its change either leaves that alone or replaces it by
// an empty one and fills in a few members. Items stand between brackets after two blanks, joined
// by commas; when no item applies, the brackets are left out as well.
TEST(DetailsTexts, ListsEachItemInOrderOnlyWhereItApplies) {
  struct Case {
    const char* what;
    std::function<void(TaskDetails&)> change;
    std::string text;
  };
  const Case cases[] = {
      {"every item", [](TaskDetails&) {},
       "  [user root, unit cron.service, reset-on-fork, runtime 1ms deadline 10ms period 10ms, slice 1ms, "
       "uclamp 128-512, io realtime 3, cpus 3, cmd sleep 1000]"},
      {"nothing read", [](TaskDetails& d) { d = TaskDetails{}; }, ""},
      {"only the owner",
       [](TaskDetails& d) {
         d = TaskDetails{};
         d.uid = 1000;
         d.user = "alice";
       },
       "  [user alice]"},
      {"no name for the uid",
       [](TaskDetails& d) {
         d = TaskDetails{};
         // No user name is set, so the number stands in for it.
         d.uid = 65534;
       },
       "  [user 65534]"},
      {"a name with control bytes",
       [](TaskDetails& d) {
         d = TaskDetails{};
         d.uid = 7;
         d.user = "a\nb";
       },
       "  [user a?b]"},
      {"no unit: the cgroup path",
       [](TaskDetails& d) {
         d = TaskDetails{};
         // The path appears only when there is no unit, and it is cleaned of control bytes like a
         // user name.
         d.cgroup = "/my\tgroup";
       },
       "  [cgroup /my?group]"},
      {"the root cgroup says nothing",
       [](TaskDetails& d) {
         d = TaskDetails{};
         d.cgroup = "/";
       },
       ""},
      {"the usual slice is not shown",
       [](TaskDetails& d) {
         d = TaskDetails{};
         d.slice_ns = 2800000;
         // The differs flag stays false in a new record, so the slice counts as the usual one.
         d.slice_applies = true;
       },
       ""},
      {"a slice in microseconds",
       [](TaskDetails& d) {
         d = TaskDetails{};
         d.slice_ns = 100000;
         d.slice_applies = true;
         d.slice_differs = true;
       },
       "  [slice 100us]"},
      {"default clamps",
       [](TaskDetails& d) {
         d = TaskDetails{};
         // The values are set but uclamp_differs is not, and that is what keeps them out of the
         // line.
         d.uclamp = UtilClamp{0, 1024};
         d.reset_on_fork = false;
       },
       ""},
      {"idle I/O has no level, best-effort has",
       [](TaskDetails& d) {
         d = TaskDetails{};
         d.io = IoPriority{IoClass::idle, std::nullopt};
       },
       "  [io idle]"},
      {"best-effort",
       [](TaskDetails& d) {
         d = TaskDetails{};
         d.io = IoPriority{IoClass::best_effort, 7};
       },
       "  [io best-effort 7]"},
      {"every CPU",
       [](TaskDetails& d) {
         d = TaskDetails{};
         // Without fewer_cpus the list is left out, however it reads.
         d.cpus = "0-14";
       },
       ""},
      {"a kernel thread's empty command line",
       [](TaskDetails& d) {
         d = TaskDetails{};
         d.argv = std::vector<std::string>{""};
       },
       ""},
      {"a long command line",
       [](TaskDetails& d) {
         d = TaskDetails{};
         // The name and its blank take 8 of the 60 bytes, which leaves 52 for the z before the
         // dots.
         d.argv = std::vector<std::string>{"python3", std::string(70, 'z')};
       },
       "  [cmd python3 " + std::string(52, 'z') + "...]"},
  };
  for (const Case& c : cases) {
    TaskDetails d = full_details();
    c.change(d);
    // Starts with some text, to show that the details are appended and what was there is kept.
    std::string out = "line";
    append_details_text(out, d);
    EXPECT_EQ(out, "line" + c.text) << c.what;
  }
}

// The kernel gives a real-time task that asked for no clamps the minimum of its
// sched_util_clamp_min_rt_default (1024 unless set), a DEADLINE task that or 0 by
// its version, every other one 0-1024: only other clamps are shown.
TEST(DetailsClamps, OnlyClampsOtherThanTheKernelGivesUnaskedAreShown) {
  struct Case {
    const char* what;
    std::int32_t policy;
    // The kernel's current minimum for real-time tasks, which each case sets for itself so that
    // the setting of the running system has no influence.
    std::uint32_t rt_min;
    UtilClamp clamp;
    bool shown;
  };
  // The same clamps can be usual for one policy and special for another: 0-1024 is the default for
  // OTHER but a request of its own for FIFO. A FIFO task still at 1024 after the setting went down
  // to 300 is shown, because it is compared with the current value. For DEADLINE both a minimum of
  // 0 and the real-time one pass as unasked.
  const Case cases[] = {
      {"OTHER, unasked", SCHED_OTHER, 1024, {0, 1024}, false},
      {"BATCH, unasked", SCHED_BATCH, 1024, {0, 1024}, false},
      {"IDLE, unasked", SCHED_IDLE, 1024, {0, 1024}, false},
      {"OTHER with a raised minimum", SCHED_OTHER, 1024, {128, 1024}, true},
      {"OTHER with a lowered maximum", SCHED_OTHER, 1024, {0, 512}, true},
      {"OTHER with the real-time minimum", SCHED_OTHER, 1024, {1024, 1024}, true},
      {"FIFO, unasked", SCHED_FIFO, 1024, {1024, 1024}, false},
      {"RR, unasked", SCHED_RR, 1024, {1024, 1024}, false},
      {"FIFO, unasked, the default set to 300", SCHED_FIFO, 300, {300, 1024}, false},
      {"FIFO, unasked, the default set to 0", SCHED_FIFO, 0, {0, 1024}, false},
      {"FIFO that asked for 0-1024", SCHED_FIFO, 1024, {0, 1024}, true},
      {"RR that asked for 128-512", SCHED_RR, 1024, {128, 512}, true},
      {"FIFO, a lowered maximum", SCHED_FIFO, 1024, {1024, 512}, true},
      {"FIFO of the old default, now 300", SCHED_FIFO, 300, {1024, 1024}, true},
      {"DEADLINE, unasked, fair clamps", SCHED_DEADLINE, 1024, {0, 1024}, false},
      {"DEADLINE, unasked, real-time clamps", SCHED_DEADLINE, 1024, {1024, 1024}, false},
      {"DEADLINE with 128-512", SCHED_DEADLINE, 1024, {128, 512}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_default_uclamp(c.clamp, c.policy, c.rt_min), !c.shown);
    TaskDetails d;
    d.uclamp = c.clamp;
    // The judgement is made once and stored as a flag; the text follows the flag and knows nothing
    // of the policy.
    d.uclamp_differs = !is_default_uclamp(c.clamp, c.policy, c.rt_min);
    std::string out;
    append_details_text(out, d);
    EXPECT_EQ(out, c.shown
                       ? "  [uclamp " + std::to_string(c.clamp.min) + "-" + std::to_string(c.clamp.max) + "]"
                       : "");
  }
}

// Three things must hold before a slice can differ: the rule covers the task, its slice is known,
// and there is a usual slice to compare with. Whether it is shorter or longer makes no difference.
TEST(DetailsSlices, OnlyTasksOfTheRuleWithAnotherSliceThanTheUsualDiffer) {
  struct Case {
    const char* what;
    bool applies;
    std::optional<std::uint64_t> slice, usual;
    bool differs;
  };
  const Case cases[] = {
      {"shorter", true, 1000000, 2800000, true},
      {"longer", true, 100000000, 2800000, true},
      {"the usual one", true, 2800000, 2800000, false},
      {"a kernel thread, an IDLE task", false, 1000000, 2800000, false},
      {"no slice told", true, std::nullopt, 2800000, false},
      {"no fair task counted", true, 1000000, std::nullopt, false},
  };
  for (const Case& c : cases) {
    TaskDetails d;
    d.slice_applies = c.applies;
    d.slice_ns = c.slice;
    d.slice_differs = !c.differs;  // set either way
    apply_usual_slice(d, c.usual);
    EXPECT_EQ(d.slice_differs, c.differs) << c.what;
  }
  // The ids ascend, as kernel_thread_ids returns them. Those that must not be found lie before the
  // first, in the gaps and after the last.
  const std::vector<std::int32_t> kernel_ids = {2, 3, 9, 40};
  for (std::int32_t id : {2, 3, 9, 40}) EXPECT_TRUE(is_kernel_thread_id(kernel_ids, id)) << id;
  for (std::int32_t id : {1, 4, 39, 41}) EXPECT_FALSE(is_kernel_thread_id(kernel_ids, id)) << id;
}

// The text leaves out what does not apply, but the JSON always has the same keys, with null for
// what is not known. The flags that steer the text, such as slice_differs, are not written.
TEST(DetailsJson, WritesEveryKeyInOrderWithNullWhereNothingIsKnown) {
  std::string full;
  append_details_json(full, full_details());
  EXPECT_EQ(
      full,
      "{\"uid\":0,\"user\":\"root\",\"cgroup\":\"/system.slice/cron.service\",\"unit\":\"cron.service\","
      "\"reset_on_fork\":true,\"deadline\":{\"runtime_ns\":1000000,\"deadline_ns\":10000000,"
      "\"period_ns\":10000000},\"slice_ns\":1000000,\"uclamp\":{\"min\":128,\"max\":512},"
      "\"io\":{\"class\":\"realtime\",\"level\":3},\"cpus\":\"3\",\"argv\":[\"sleep\",\"1000\"]}");
  std::string empty;
  append_details_json(empty, TaskDetails{});
  EXPECT_EQ(
      empty,
      "{\"uid\":null,\"user\":null,\"cgroup\":null,\"unit\":null,\"reset_on_fork\":null,\"deadline\":null,"
      "\"slice_ns\":null,\"uclamp\":null,\"io\":null,\"cpus\":null,\"argv\":null}");
  TaskDetails odd;
  odd.uid = 65534;
  odd.reset_on_fork = false;
  odd.io = IoPriority{IoClass::idle, std::nullopt};
  odd.cgroup = "/a\"b\\c\n";
  odd.argv = std::vector<std::string>{"x\x01", ""};
  std::string text;
  append_details_json(text, odd);
  EXPECT_EQ(text,
            "{\"uid\":65534,\"user\":null,\"cgroup\":\"/a\\\"b\\\\c\\u000a\",\"unit\":null,"
            "\"reset_on_fork\":false,\"deadline\":null,\"slice_ns\":null,\"uclamp\":null,"
            "\"io\":{\"class\":\"idle\",\"level\":null},\"cpus\":null,\"argv\":[\"x\\u0001\",\"\"]}");
}

// Each change touches a single member, so a comparison that forgets one is named by its case. The
// command line is the exception: a process that only rewrites its title does not count as changed.
TEST(DetailsWatch, EveryItemButTheCommandLineIsAChange) {
  // Some changes write through an optional, as in d.deadline->period_ns. That is valid only
  // because full_details() sets every one of them.
  const std::pair<const char*, std::function<void(TaskDetails&)>> changes[] = {
      {"uid", [](TaskDetails& d) { d.uid = 1; }},
      {"user", [](TaskDetails& d) { d.user = "daemon"; }},
      {"cgroup", [](TaskDetails& d) { d.cgroup = "/other"; }},
      {"unit", [](TaskDetails& d) { d.unit.reset(); }},
      {"reset-on-fork", [](TaskDetails& d) { d.reset_on_fork = false; }},
      {"deadline", [](TaskDetails& d) { d.deadline->period_ns = 20000000; }},
      {"slice", [](TaskDetails& d) { d.slice_ns = 2800000; }},
      {"slice rule", [](TaskDetails& d) { d.slice_applies = false; }},
      {"uclamp", [](TaskDetails& d) { d.uclamp->max = 1024; }},
      {"uclamp now the default", [](TaskDetails& d) { d.uclamp_differs = false; }},
      {"io level", [](TaskDetails& d) { d.io->level = 4; }},
      {"io class", [](TaskDetails& d) { d.io->io_class = IoClass::best_effort; }},
      {"cpus", [](TaskDetails& d) { d.cpus = "2-3"; }},
  };
  const TaskDetails before = full_details();
  // Two records built separately must be equal first; otherwise the differences found below would
  // prove nothing.
  EXPECT_TRUE(same_details(before, full_details()));
  for (const auto& [what, change] : changes) {
    TaskDetails after = full_details();
    change(after);
    EXPECT_FALSE(same_details(before, after)) << what;
  }
  // The scan's usual slice moved to the task's own: the line loses its slice item.
  TaskDetails usual_now = full_details();
  usual_now.slice_differs = false;
  EXPECT_FALSE(same_details(before, usual_now));
  // Checked in both directions, since a comparison that looks only at what the first record shows
  // could miss one of them.
  EXPECT_FALSE(same_details(usual_now, before));
  TaskDetails retitled = full_details();
  retitled.argv = std::vector<std::string>{"sleep", "2000"};
  EXPECT_TRUE(same_details(before, retitled));
}

// A fake /proc of a few tasks, read as a tree that is not this kernel's.
struct DetailsTree : ::testing::Test {
  // Declared before root_fd because members are initialized in this order and the open needs the
  // path.
  TempDir dir{"prioscope-details"};
  int root_fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The body runs before the members are destroyed, so the descriptor is closed while dir still
  // exists.
  ~DetailsTree() override { close(root_fd); }
  // The false says that the tree is not this kernel's, and there is no record of kernel facts to
  // go with it. The descriptor stays the fixture's to close.
  DetailsSource source() const { return {root_fd, false, nullptr}; }

  // Writes the three files of one task at a path relative to the root: "40" for a process,
  // "40/task/41" for a thread of it.
  void write_task(const std::string& at, int pid, const std::string& cgroup, const std::string& cmdline) {
    dir.write(at + "/stat", stat_line(pid, "task", {}));
    dir.write(at + "/cgroup", cgroup);
    dir.write(at + "/cmdline", cmdline);
  }
};

// Makes the entry a scan would have listed. Its start time equals the one in the stat file from
// write_task, so entry and file describe the same task. A thread_of of 0 stands for a process;
// otherwise it is the id of the thread's process.
ProcInfo listed(std::int32_t pid, std::int32_t thread_of = 0) {
  ProcInfo info = proc_info(pid, "task", 5, 25, 0, 0, thread_of);
  info.start_time = 22;  // stat_line's field 22
  return info;
}

// The v1 line comes first in the file of 40, yet the v2 path must be taken. The thread has a
// cgroup below its process's, and its unit is found one component further up.
TEST_F(DetailsTree, ReadsOwnerCgroupAndCommandLineOfATaskAndItsThreads) {
  write_task("40", 40, "1:cpu:/\n0::/system.slice/cron.service\n", "cron\0-f\0"s);
  write_task("40/task/41", 41, "0::/system.slice/cron.service/worker\n", "cron\0-f\0"s);
  // Only the directory changes its owner, not the files in it, so the uid has to come from the
  // directory. Giving it away needs root.
  ASSERT_EQ(chown(dir.file("40").c_str(), 65534, 65534), 0);
  const std::optional<TaskDetails> process = read_task_details(source(), listed(40));
  ASSERT_TRUE(process);
  EXPECT_EQ(process->uid, 65534u);
  EXPECT_EQ(process->cgroup, "/system.slice/cron.service");
  EXPECT_EQ(process->unit, "cron.service");
  EXPECT_EQ(process->argv, (std::vector<std::string>{"cron", "-f"}));
  // Not this kernel's tasks: nothing is asked of the scheduling calls.
  EXPECT_EQ(process->reset_on_fork, std::nullopt);
  EXPECT_EQ(process->io, std::nullopt);
  EXPECT_EQ(process->cpus, std::nullopt);
  // Id 41 exists only below 40/task, so a thread must be looked up through its process.
  const std::optional<TaskDetails> thread = read_task_details(source(), listed(41, 40));
  ASSERT_TRUE(thread);
  EXPECT_EQ(thread->cgroup, "/system.slice/cron.service/worker");
  EXPECT_EQ(thread->unit, "cron.service");
}

// An empty command line file leaves argv unset, not set to an empty list.
TEST_F(DetailsTree, ARootCgroupAndAnEmptyCommandLineGiveNoUnitAndNoArguments) {
  write_task("50", 50, "0::/\n", "");
  const std::optional<TaskDetails> d = read_task_details(source(), listed(50));
  ASSERT_TRUE(d);
  // The directory belongs to whoever runs the test, so this expects a run as root.
  EXPECT_EQ(d->uid, 0u);
  EXPECT_EQ(d->cgroup, "/");
  EXPECT_EQ(d->unit, std::nullopt);
  EXPECT_EQ(d->argv, std::nullopt);  // a kernel thread, or a zombie
}

TEST_F(DetailsTree, ATaskGoneIsNotListed) {
  write_task("60", 60, "0::/\n", "a\0"s);
  // Reading works at first, so the refusals that follow come from what is missing and not from the
  // entry itself.
  EXPECT_TRUE(read_task_details(source(), listed(60)));
  EXPECT_FALSE(read_task_details(source(), listed(61))) << "no directory";
  // A missing file means that the task went away in mid-read, and the whole entry is dropped. A
  // file that is there but empty is accepted, as in the test above.
  std::filesystem::remove(dir.file("60/cmdline"));
  EXPECT_FALSE(read_task_details(source(), listed(60))) << "a file of its own gone";
}

// Of the 300 ids, the 43 multiples of 7 get no files. Their places in the result must stay, empty,
// so that each answer keeps the index of its task.
TEST_F(DetailsTree, ReadsManyTasksInListOrderAndNamesTheirUsers) {
  std::vector<ProcInfo> tasks;
  for (int pid = 100; pid < 400; ++pid) {
    if (pid % 7 != 0)
      write_task(std::to_string(pid), pid, "0::/u" + std::to_string(pid) + ".scope\n", "x\0"s);
    tasks.push_back(listed(pid));
  }
  // The pointers are taken only after the list is complete, because a growing vector may move its
  // elements.
  std::vector<const ProcInfo*> pointers;
  for (const ProcInfo& task : tasks) pointers.push_back(&task);
  UserNames names;
  const std::vector<std::optional<TaskDetails>> details = read_listed_details(source(), pointers, names);
  ASSERT_EQ(details.size(), tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const int pid = tasks[i].pid;
    if (pid % 7 == 0) {
      EXPECT_FALSE(details[i]) << pid;
      continue;
    }
    ASSERT_TRUE(details[i]) << pid;
    // Each task has a unit with its own id in the name, which would reveal answers stored in the
    // wrong place.
    EXPECT_EQ(details[i]->unit, "u" + std::to_string(pid) + ".scope");
    EXPECT_EQ(details[i]->user, "root");
  }
  EXPECT_EQ(names.by_uid.size(), 1u) << "each uid looked up once";
}

// The caller's own cgroup file decides which hierarchy is wanted, and the mount table tells where
// it is. With a v2 line but no v2 mount there is no falling back to the systemd one, whose paths
// would not be those the cgroup file shows. Mounts of a subdirectory and mount points with an
// escaped blank are passed over.
TEST(DetailsCgroups, FindsTheHierarchyWhosePathsTheCgroupFileShows) {
  // The shared:9 is an optional field that the other two lines lack, so the file system type has
  // to be found from the dash and not by counting fields.
  const std::string v2 = "30 25 0:26 / /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 cgroup2 rw\n";
  const std::string systemd =
      "31 25 0:27 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,xattr,name=systemd\n";
  const std::string cpu = "32 25 0:28 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
  struct Case {
    const char* what;
    std::string mountinfo, own_cgroup;
    std::optional<std::string> mount;
    bool v2;
  };
  const Case cases[] = {
      {"v2 first", cpu + systemd + v2, "1:cpu:/\n0::/\n", "/sys/fs/cgroup/unified", true},
      {"v1 only: name=systemd", cpu + systemd, "1:cpu:/\n2:name=systemd:/x\n", "/sys/fs/cgroup/systemd",
       false},
      {"a v2 line but v2 mounted elsewhere", cpu + systemd, "0::/a\n", std::nullopt, false},
      {"no such hierarchy", cpu, "1:cpu:/\n", std::nullopt, false},
      {"a mount below the root", "30 25 0:26 /sub /mnt/cg rw - cgroup2 cgroup2 rw\n", "0::/\n", std::nullopt,
       false},
      {"an escaped mount point", "30 25 0:26 / /mnt/a\\040b rw - cgroup2 cgroup2 rw\n", "0::/\n",
       std::nullopt, false},
      {"empty", "", "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    const std::optional<CgroupHierarchy> found = path_hierarchy(c.mountinfo, c.own_cgroup);
    // Fatal on a mismatch, so past this point both are set or both are empty, and the next line
    // leaves the empty pairs.
    ASSERT_EQ(found.has_value(), c.mount.has_value()) << c.what;
    if (!found) continue;
    EXPECT_EQ(found->mount, *c.mount) << c.what;
    EXPECT_EQ(found->v2, c.v2) << c.what;
  }
}

// Paths are told from the mount point down, with "/" for the top. A cgroup whose list is empty
// adds nothing, and a directory with a leading dot is not entered, so 99 must be missing from the
// result.
TEST(DetailsCgroups, ListsTheTasksOfEveryCgroupOfAHierarchyByTheirPaths) {
  TempDir tree{"prioscope-cgroups"};
  tree.write("cgroup.threads", "1\n2\n");
  tree.write("system.slice/cgroup.threads", "");
  tree.write("system.slice/cron.service/cgroup.threads", "40\n41\n");
  tree.write("user.slice/user-0.slice/session-3.scope/cgroup.threads", "77\n");
  tree.write("user.slice/cgroup.threads", "2\n");  // moved while read: the first path stays
  std::filesystem::create_directories(tree.path / ".hidden");
  tree.write(".hidden/cgroup.threads", "99\n");
  const std::unordered_map<std::int32_t, std::string> tasks = cgroups_by_task({tree.path.string(), true});
  const std::unordered_map<std::int32_t, std::string> expected = {
      {1, "/"},
      {2, "/"},
      {40, "/system.slice/cron.service"},
      {41, "/system.slice/cron.service"},
      {77, "/user.slice/user-0.slice/session-3.scope"}};
  EXPECT_EQ(tasks, expected);
  // With the v2 mark off only the tasks file counts: the result holds just 5, although the
  // cgroup.threads files are still there.
  tree.write("tasks", "5\n");
  EXPECT_EQ(cgroups_by_task({tree.path.string(), false}),
            (std::unordered_map<std::int32_t, std::string>{{5, "/"}}))
      << "v1 lists them in tasks";
  // A mount point that does not exist gives an empty map and no error.
  EXPECT_TRUE(cgroups_by_task({tree.file("none"), true}).empty());
}

TEST_F(DetailsTree, ACgroupKnownFromTheHierarchyIsNotReadAgain) {
  write_task("70", 70, "0::/from-the-file\n", "x\0"s);
  const std::unordered_map<std::int32_t, std::string> known = {{70, "/from/the/hierarchy.service"}};
  DetailsSource with = source();
  // The source holds only a pointer, so the map must live as long as the source is used.
  with.cgroups = &known;
  const std::optional<TaskDetails> d = read_task_details(with, listed(70));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->cgroup, "/from/the/hierarchy.service");
  EXPECT_EQ(d->unit, "hierarchy.service");
  // This map lacks 70. An entry for another task must not keep the file from being read.
  const std::unordered_map<std::int32_t, std::string> other = {{71, "/elsewhere"}};
  with.cgroups = &other;
  EXPECT_EQ(read_task_details(with, listed(70))->cgroup, "/from-the-file")
      << "a task not in it reads its file";
}

TEST(DetailsUsers, NamesAUidOnceAndLeavesOutOneWithoutAnEntry) {
  UserNames names;
  // The result refers to the entry stored in names, so the same address on the second call proves
  // that the stored one was returned.
  const std::optional<std::string>& root = user_name(names, 0);
  EXPECT_EQ(root, "root");
  EXPECT_EQ(&user_name(names, 0), &root) << "looked up again";
  // An id without an entry gives no name. The reference above is not used again after this call
  // adds to the store.
  EXPECT_EQ(user_name(names, 4000000000u), std::nullopt);
}

TEST_F(DetailsTree, KernelThreadsAreKthreaddAndItsChildren) {
  dir.write("2/stat", stat_line(2, "kthreadd", {.flags = "2129984"}));
  // The ids are out of order on purpose: the result must be sorted and include 2 itself.
  dir.write("2/task/2/children", "3 4 10 7 ");
  EXPECT_EQ(kernel_thread_ids(dir.path.c_str()), (std::vector<std::int32_t>{2, 3, 4, 7, 10}));
  // Without a list of children, kthreadd alone is still recognized.
  std::filesystem::remove(dir.file("2/task/2/children"));
  EXPECT_EQ(kernel_thread_ids(dir.path.c_str()), (std::vector<std::int32_t>{2}));
  // In a private PID namespace id 2 is an ordinary process.
  dir.write("2/stat", stat_line(2, "sh", {}));
  // The children are listed again, so the empty result can only come from the stat line of 2,
  // which is no longer a kernel thread's.
  dir.write("2/task/2/children", "3 4\n");
  EXPECT_EQ(kernel_thread_ids(dir.path.c_str()), std::vector<std::int32_t>{});
  // With no process 2 at all the list is empty as well, and that is not treated as an error.
  std::filesystem::remove_all(dir.file("2"));
  EXPECT_EQ(kernel_thread_ids(dir.path.c_str()), std::vector<std::int32_t>{});
}

TEST(DetailsCalls, AsksThisKernelAboutTheCallerItself) {
  DetailsKernel kernel;
  probe_details_kernel(kernel);
  const std::string rt_min = read_file("/proc/sys/kernel/sched_util_clamp_min_rt_default");
  // Where the kernel has no such setting, the text is empty and 1024 is expected. Otherwise the
  // number is read up to its line feed.
  EXPECT_EQ(kernel.rt_uclamp_min, rt_min.empty() ? 1024u : std::stoul(rt_min));
  int error = 0;
  const std::optional<SchedAttr> own = ask_sched_attr(getpid(), error);
  ASSERT_TRUE(own) << std::strerror(error);
  EXPECT_EQ(own->policy, sched_getscheduler(0));
  error = 0;
  // No task has a negative id, so the kernel refuses with EINVAL; error was reset to 0 to make
  // sure that it is set here.
  EXPECT_FALSE(ask_sched_attr(-1, error));
  EXPECT_EQ(error, EINVAL);
  SliceCensus census;
  // The true marks the task as a kernel thread, which is left out of the census although the call
  // would succeed. The second call is refused and must add nothing either.
  census_task(census, getpid(), true);
  census_task(census, -1, false);
  EXPECT_TRUE(census.counts.empty()) << "a kernel thread, a refused call";
  census_task(census, getpid(), false);
  ASSERT_EQ(census.counts.size(), 1u);
  EXPECT_EQ(census.counts[0].first, own->runtime_ns);
  // The calls ask the task the scan saw: this process, through the real /proc.
  ProcInfo self = proc_info(getpid(), "self", 0, 20, 0, 0);
  const std::optional<ProcInfo> stat = read_task("/proc", getpid());
  ASSERT_TRUE(stat);
  // The start time comes from the real stat file, so that the entry names this very process and
  // not another one with the same id.
  self.start_time = stat->start_time;
  const int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(proc_fd, 0);
  // The true allows the scheduling calls, which the fake trees above leave out; that is why
  // reset_on_fork and cpus must now be set.
  const DetailsSource source{proc_fd, true, &kernel};
  const std::optional<TaskDetails> d = read_task_details(source, self);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->uid, geteuid());
  EXPECT_TRUE(d->reset_on_fork.has_value());
  EXPECT_TRUE(d->cpus.has_value());
  ASSERT_TRUE(d->argv.has_value());
  EXPECT_FALSE(d->argv->empty());
  close(proc_fd);
}

// The CPUs a task may use are judged against the CPUs online at each call: a count
// kept from an earlier scan of a watch (CPUs since taken offline) shows no false "cpus".
TEST(DetailsCalls, JudgesATasksCpusAgainstTheCpusOnlineAtEachCall) {
  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // A process held to fewer CPUs would be marked as such with good reason, and the test could not
  // tell that from a wrong count.
  if (CPU_COUNT(&own) != online) GTEST_SKIP() << "this process may not run on every CPU online";
  const std::optional<ProcInfo> self = read_task("/proc", getpid());
  ASSERT_TRUE(self);
  // Kept over both rounds, as a watch keeps it from one scan to the next.
  DetailsRun run;
  // The 0 stands for a first scan with no count set by hand. The other value is a stale count:
  // with 8 CPUs online it is 16, and a task allowed on all 8 would wrongly look restricted if it
  // were still used.
  for (std::uint32_t earlier : {0u, static_cast<std::uint32_t>(online) + 8}) {
    SCOPED_TRACE("CPUs online before: " + std::to_string(earlier));
    if (earlier != 0) run.kernel.online_cpus = earlier;
    // A new copy each round, because add_details writes the details into the entries it is given.
    std::vector<ProcInfo> listed = {*self};
    add_details(listed, false, "/proc", SliceCensus{}, run);
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_TRUE(listed[0].details);
    EXPECT_TRUE(listed[0].details->cpus.has_value());
    EXPECT_FALSE(listed[0].details->fewer_cpus) << *listed[0].details->cpus;
    // The count left behind must be the current one, so the stale number was replaced and not just
    // ignored.
    EXPECT_EQ(run.kernel.online_cpus, static_cast<std::uint32_t>(online));
  }
}

}  // namespace
