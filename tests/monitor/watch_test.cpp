/*
 * Checks how a watch over a proc tree finds the tasks that changed between two scans, prints them,
 * times its scans and ends. Change detection, the output lines and the slot arithmetic are tested
 * on hand-built values, while settling and the loop read stat files from a temporary directory. In
 * the loop tests watch_loop scans and writes through a FakeWatch, and each wait runs one step that
 * edits the tree, the clocks or the UTC text for the next scan. A run ends when the steps are used
 * up, or earlier when the scan, the output or the metrics file fails.
 */
#include <gtest/gtest.h>

#include "monitor/watch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "monitor/details.h"
#include "monitor/stop_signals.h"
#include "monitor/watch_loop.h"
#include "proc_stat.h"
#include "temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

// A stat line with the state (field 3), the flags (9), the thread count (20) and the start
// time (22) set.
std::string task_line(int pid, const std::string& name, Sched sched, char state = 'S', int threads = 1,
                      unsigned long long start = 100, unsigned flags = 0x00400100) {
  const std::string line = stat_line(pid, name, sched);
  // Starts after the last ')' because a task name may itself hold spaces or parentheses, which
  // would shift a split of the whole line. The 2 skips the ')' and the space after it.
  const std::size_t fields = line.rfind(')') + 2;
  std::istringstream in(line.substr(fields));
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  // The split begins at field 3, so field n is words[n - 3]: the state is words[0] and the start
  // time words[19]. The line from stat_line therefore needs at least 20 words after the name, or
  // these writes run past the vector.
  words[3 - 3] = std::string(1, state);
  words[9 - 3] = std::to_string(flags);
  words[20 - 3] = std::to_string(threads);
  words[22 - 3] = std::to_string(start);
  std::string out = line.substr(0, fields);
  // Joins with single spaces and none before the first word, as the prefix already ends in one.
  // The split dropped any line end, so the return adds exactly one.
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + words[i];
  return out + "\n";
}

// The values stand in the order priority, nice, rt_priority, policy. Under a normal policy the
// priority is 20 + nice, so nice 10 gives 30 and nice -10 gives 10. Under FIFO it is -1 -
// rt_priority, so 10 gives -11. The tests treat plain as the default and the others as unusual.
const Sched plain{20, 0, 0, 0};
const Sched niced5{25, 5, 0, 0};
const Sched niced10{30, 10, 0, 0};
const Sched boosted{10, -10, 0, 0};
const Sched fifo10{-11, 0, 10, 1};

// Builds the entry a scan would give for one task. A thread_of of 0 means a process, any other
// value is the id of the process the thread belongs to. The kernel mark and the details keep their
// initial values, so a test that needs them sets them afterwards.
ProcInfo task(std::int32_t pid, const std::string& name, Sched s, std::uint64_t start = 100,
              std::int32_t thread_of = 0) {
  ProcInfo info;
  info.pid = pid;
  info.name = name;
  info.priority = s.priority;
  info.nice = s.nice;
  info.rt_priority = s.rt_priority;
  info.policy = s.policy;
  info.start_time = start;
  info.thread_of = thread_of;
  return info;
}

// Reduces changes to a string such as "gone:5 unusual:5 ", so one comparison covers kinds, ids and
// order. Each item ends in a space, also the last, and the expected strings must have it too.
std::string kinds_and_ids(const std::vector<TaskChange>& changes) {
  std::string out;
  for (const TaskChange& c : changes)
    out += std::string(change_kind_name(c.kind)) + ":" + std::to_string(c.task.pid) + " ";
  return out;
}

TEST(DetectChanges, ListsLeftEntriesInPreviousOrderThenNewAndChangedInThisScansOrder) {
  struct Case {
    const char* what;
    std::vector<ProcInfo> previous;
    std::vector<ProcInfo> listed;
    std::string expected;
  };
  // A task is matched by id, start time and thread_of together, so the same id with start 900
  // instead of 100 is one task gone and another new. In "orders", 3 and 2 left and come first in
  // the previous order. Then 9, 4 and 8 follow as listed now, and 1 is left out because nothing
  // about it changed.
  const Case cases[] = {
      {"nothing changed", {task(5, "a", niced5)}, {task(5, "a", niced5)}, ""},
      {"new task", {}, {task(7, "c", fifo10)}, "unusual:7 "},
      {"other nice", {task(5, "a", niced5)}, {task(5, "a", niced10)}, "changed:5 "},
      {"other policy", {task(5, "a", niced5)}, {task(5, "a", fifo10)}, "changed:5 "},
      {"other name (exec)", {task(5, "a", niced5)}, {task(5, "b", niced5)}, "changed:5 "},
      {"left the list", {task(5, "a", niced5)}, {}, "gone:5 "},
      {"id reused", {task(5, "a", niced5, 100)}, {task(5, "a", niced5, 900)}, "gone:5 unusual:5 "},
      {"orders",
       {task(3, "c", niced5), task(1, "a", niced5), task(2, "b", niced5), task(4, "d", niced5)},
       {task(9, "n", fifo10), task(4, "d", niced10), task(8, "m", boosted), task(1, "a", niced5)},
       "gone:3 gone:2 unusual:9 changed:4 unusual:8 "},
      {"a thread changed, its process not",
       {task(5, "a", niced5), task(51, "a-worker", fifo10, 120, 5)},
       {task(5, "a", niced5), task(51, "a-worker", niced5, 120, 5)},
       "changed:51 "},
      {"a thread and a process with the same id are two tasks",
       {task(51, "t", niced5, 120, 5)},
       {task(51, "t", niced5, 120, 0)},
       "gone:51 unusual:51 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kinds_and_ids(detect_changes(c.previous, c.listed)), c.expected);
  }
}

// With details, a line that shows another item is a change, also where the task kept
// its values and only the scan's usual slice moved (its slice item shows or goes);
// another command line alone is not.
TEST(DetectChanges, AnotherDetailsItemOnTheLineIsAChangeAnotherCommandLineIsNot) {
  TaskDetails base;
  base.uid = 0;
  base.user = "root";
  base.slice_ns = 1000000;
  base.slice_applies = true;
  base.argv = std::vector<std::string>{"sleep", "60"};
  // Every call allocates its own TaskDetails, so two entries made from the same base hold
  // different pointers. The case with the same details thus passes only if the contents are
  // compared.
  const auto with = [](const TaskDetails& d) {
    ProcInfo info = task(5, "a", niced5);
    info.details = std::make_shared<const TaskDetails>(d);
    return info;
  };
  // Each variant departs from base in one respect, so a case can fail for one reason only. A
  // pinned task needs both the list of CPUs and the mark that they are fewer.
  TaskDetails sliced = base;
  sliced.slice_differs = true;
  TaskDetails retitled = base;
  retitled.argv = std::vector<std::string>{"sleep", "61"};
  TaskDetails pinned = base;
  pinned.cpus = "3";
  pinned.fewer_cpus = true;
  struct Case {
    const char* what;
    ProcInfo before, after;
    std::string expected;
  };
  // The slice item is tried in both directions, since a line that loses an item must be printed
  // again just like one that gains it. Here before and after share id, start time, name and
  // scheduling values, so the details alone decide.
  const Case cases[] = {
      {"the same details", with(base), with(base), ""},
      {"the usual slice moved away from the task's", with(base), with(sliced), "changed:5 "},
      {"the usual slice moved to the task's", with(sliced), with(base), "changed:5 "},
      {"pinned", with(base), with(pinned), "changed:5 "},
      {"another command line", with(base), with(retitled), ""},
      {"details where there were none", task(5, "a", niced5), with(base), "changed:5 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kinds_and_ids(detect_changes({c.before}, {c.after})), c.expected);
  }
}

// A left task still there with its start time is back to the defaults; one that is not
// there, or whose id another task now has, is gone. The other changes stay as they are.
TEST(SettleLeftTasks, TellsTasksStillThereFromTasksGoneByIdAndStartTime) {
  // The tree holds three tasks: process 5 under a new name, its thread 51, and a process 7 that
  // started at 900. Ids 52, 6 and 8 have no stat file, and 51 exists only below 5/task, not as a
  // process.
  TempDir root{"prioscope-settle"};
  root.write("5/stat", task_line(5, "renamed", plain, 'S', 3, 100));
  root.write("5/task/51/stat", task_line(51, "worker", plain, 'S', 1, 120));
  root.write("7/stat", task_line(7, "reused", plain, 'S', 1, 900));
  // A thread is looked up below its process and a process at the top of the tree, so 51 is back to
  // default as a thread of 5 but gone as a process. Task 7 is gone because its start time of 100
  // does not match the 900 in the tree. Task 8 stays unusual although it has no stat file, as only
  // entries marked gone are looked up.
  std::vector<TaskChange> changes = {
      {ChangeKind::gone, task(5, "proc", niced5, 100)},
      {ChangeKind::gone, task(51, "worker", niced5, 120, 5)},
      {ChangeKind::gone, task(52, "exited", niced5, 130, 5)},
      {ChangeKind::gone, task(6, "exited", niced5, 100)},
      {ChangeKind::gone, task(7, "before", niced5, 100)},
      {ChangeKind::gone, task(51, "not a process", niced5, 120)},
      {ChangeKind::unusual, task(8, "new", niced5, 100)},
  };
  settle_left_tasks(changes, root.path.c_str());
  EXPECT_EQ(kinds_and_ids(changes), "default:5 default:51 gone:52 gone:6 gone:7 gone:51 unusual:8 ");
  EXPECT_EQ(changes[0].task.name, "proc") << "a left task's line shows what the scan before read";
}

// Each change in both formats: the text line and the JSON line.
TEST(ChangeLine, HasTheTimeAndTheKindThenTheEntryOrItsIdAndNameAsTextAndAsJson) {
  // The kernel mark shows in the JSON line alone. The text line for this task looks like that of
  // any other process.
  ProcInfo kernel = task(7, "kworker/0:1H", boosted);
  kernel.kernel = true;
  struct Case {
    ChangeKind kind;
    ProcInfo task;
    std::string text;
    std::string json;
  };
  // In the text the id is padded to 6 places and the name to 20. A longer id such as 1234567 is
  // not cut but pushes the rest of its line to the right. The JSON line has thread_of only for a
  // thread, and a task that left has just its id and name in both formats, without scheduling
  // values.
  const Case cases[] = {
      {ChangeKind::unusual, task(1234, "sleep", fifo10),
       "T +   1234 sleep                nice +0  priority -11  rt_priority 10  policy FIFO\n",
       "{\"time\":\"T\",\"change\":\"unusual\",\"pid\":1234,\"name\":\"sleep\",\"nice\":0,\"priority\":-11,"
       "\"rt_priority\":10,\"policy\":\"FIFO\",\"policy_id\":1,\"real_time\":true,\"kernel\":false}\n"},
      {ChangeKind::changed, task(1234, "sleep", boosted),
       "T ~   1234 sleep                nice -10  priority 10  rt_priority 0  policy OTHER"
       "  <-- negative nice (boosted)\n",
       "{\"time\":\"T\",\"change\":\"changed\",\"pid\":1234,\"name\":\"sleep\",\"nice\":-10,\"priority\":10,"
       "\"rt_priority\":0,\"policy\":\"OTHER\",\"policy_id\":0,\"real_time\":false,\"kernel\":false}\n"},
      {ChangeKind::unusual, task(1240, "worker", fifo10, 1, 1234),
       "T +   1240 worker               nice +0  priority -11  rt_priority 10  policy FIFO  thread of 1234\n",
       "{\"time\":\"T\",\"change\":\"unusual\",\"pid\":1240,\"thread_of\":1234,\"name\":\"worker\",\"nice\":"
       "0,"
       "\"priority\":-11,\"rt_priority\":10,\"policy\":\"FIFO\",\"policy_id\":1,\"real_time\":true,"
       "\"kernel\":false}\n"},
      {ChangeKind::changed, kernel,
       "T ~      7 kworker/0:1H         nice -10  priority 10  rt_priority 0  policy OTHER"
       "  <-- negative nice (boosted)\n",
       "{\"time\":\"T\",\"change\":\"changed\",\"pid\":7,\"name\":\"kworker/0:1H\",\"nice\":-10,"
       "\"priority\":10,\"rt_priority\":0,\"policy\":\"OTHER\",\"policy_id\":0,\"real_time\":false,"
       "\"kernel\":true}\n"},
      {ChangeKind::back_to_default, task(1234, "sleep", plain),
       "T -   1234 sleep                back to default\n",
       "{\"time\":\"T\",\"change\":\"default\",\"pid\":1234,\"name\":\"sleep\"}\n"},
      {ChangeKind::gone, task(1234, "sleep", niced5), "T -   1234 sleep                gone\n",
       "{\"time\":\"T\",\"change\":\"gone\",\"pid\":1234,\"name\":\"sleep\"}\n"},
      {ChangeKind::gone, task(1240, "w\\x", niced5, 1, 1234),
       "T -   1240 w\\x                  gone  thread of 1234\n",
       "{\"time\":\"T\",\"change\":\"gone\",\"pid\":1240,\"thread_of\":1234,\"name\":\"w\\\\x\"}\n"},
      // Names: display-safe and cut to 20 in the text, every byte kept in the JSON.
      {ChangeKind::back_to_default, task(1240, "w\x1b[2J-long-name-cut-here", plain, 1, 1234),
       "T -   1240 w?[2J-long-name-cut- back to default  thread of 1234\n",
       "{\"time\":\"T\",\"change\":\"default\",\"pid\":1240,\"thread_of\":1234,"
       "\"name\":\"w\\u001b[2J-long-name-cut-here\"}\n"},
      {ChangeKind::unusual, task(1234567, "sl\"eep\x01", niced5),
       "T + 1234567 sl\"eep?              nice +5  priority 25  rt_priority 0  policy OTHER\n",
       "{\"time\":\"T\",\"change\":\"unusual\",\"pid\":1234567,\"name\":\"sl\\\"eep\\u0001\",\"nice\":5,"
       "\"priority\":25,\"rt_priority\":0,\"policy\":\"OTHER\",\"policy_id\":0,\"real_time\":false,"
       "\"kernel\":false}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both functions append to the string they are given, so each case starts with empty ones.
    // Otherwise the lines of earlier cases would be compared as well.
    std::string text, json;
    append_change_line(text, "T", {c.kind, c.task});
    append_json_change_line(json, "T", {c.kind, c.task});
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(json, c.json);
  }
}

TEST(NextScanSlot, KeepsToTheGridRunsALateScanAtOnceAndMakesUpNoMissedSlot) {
  struct Case {
    const char* what;
    double slot, started, ended, interval;
    double index, at;
  };
  // The columns are slot, start, end and interval, then the expected index and time, in seconds
  // since the watch began. A scan of slot 2 that ends at 5.5 with interval 1 is followed at 5.5 by
  // slot 5, so 3 and 4 are dropped. With the tiny interval the index is where the clock stands,
  // 0.0001 / 1e-17 = 1e13, while the time is the least gap of 0.001 after the start. A start at
  // 6.002 still leads to 7, not 7.002, so small delays do not add up.
  const Case cases[] = {
      {"on time", 0, 0, 0.03, 1, 1, 1},
      {"a later slot on time", 6, 6.002, 6.5, 1, 7, 7},
      {"ended exactly at the next slot", 0, 0, 1, 1, 1, 1},
      {"overran its slot: at once", 2, 2, 3.4, 1, 3, 3.4},
      {"overran three slots: at once, in the slot the clock is in", 2, 2, 5.5, 1, 5, 5.5},
      {"a tiny interval: not closer than the least gap", 0, 0, 0.0001, 1e-17, 1e13, 0.001},
      {"a huge interval", 0, 0, 0.01, 1e300, 1, 1e300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScanSlot next = next_scan_slot(c.slot, c.started, c.ended, c.interval);
    EXPECT_DOUBLE_EQ(next.index, c.index);
    EXPECT_DOUBLE_EQ(next.at, c.at);
  }
}

// The loop's environment in a test: a clock that only moves when the loop
// waits (or a step moves it, or tick is set), a step that rewrites the fixture
// tree between two scans, and the output kept as text. The watch stops when
// the steps run out.
struct FakeWatch {
  // Starts at 1000 rather than 0, so a deadline that is not counted from the loop's first reading
  // gives a wrong value in deadlines.
  timespec clock{1000, 0};
  double tick = 0;               // seconds the clock moves on at every reading
  timespec wall{1700000000, 0};  // the wall clock, still
  std::vector<std::function<void(FakeWatch&)>> steps;
  std::size_t next_step = 0;
  std::vector<double> deadlines;  // seconds after the start, as asked for
  std::string output;
  std::vector<std::string> writes;
  int fail_write = -1;  // the write with this index fails with fail_error
  int fail_error = 0;

  // Returns the time before moving the clock on, so two readings in a row are exactly one tick
  // apart. With tick 0 a scan takes no time at all.
  timespec now() {
    const timespec read = clock;
    clock = time_after(clock, tick);
    return read;
  }
  timespec wall_now() { return wall; }
  bool stop_requested() { return false; }
  // Stands for the pause between two scans. The deadline is recorded before the check for
  // remaining steps, so a run through n steps leaves n + 1 deadlines. Returning false ends the
  // watch, which is how a test stops the loop.
  bool wait_until(const timespec& deadline) {
    deadlines.push_back(seconds_between(timespec{1000, 0}, deadline));
    // Moves the clock forward only. If a step or the ticks have already taken it past the
    // deadline, it stays where it is, as a real clock would.
    if (seconds_between(clock, deadline) > 0) clock = deadline;
    if (next_step == steps.size()) return false;
    // The index goes up before the step runs, so next_step counts the steps started. Tests use it
    // to see how far the loop got.
    steps[next_step++](*this);
    return true;
  }
  // Plays the output. A write that fails still adds an empty entry to writes, which keeps the
  // index in step with the number of attempts, but adds nothing to output. EPIPE is reported as a
  // reader that went away and sets no reason, any other error gives its strerror text.
  WriteOutcome write(std::string_view text, std::string& reason) {
    if (static_cast<int>(writes.size()) == fail_write) {
      writes.emplace_back();
      if (fail_error == EPIPE) return WriteOutcome::reader_gone;
      reason = std::strerror(fail_error);
      return WriteOutcome::failed;
    }
    writes.emplace_back(text);
    output += text;
    return WriteOutcome::written;
  }
  // Stays the same until a step changes it, so the next scan's lines and rows carry the new time.
  std::string utc = "T";  // the UTC time, as the change lines and the log rows show it
  std::string utc_now() { return utc; }
};

// Gives each test a new directory with an empty proc tree and default settings. The helpers write
// stat files into that tree, and a test uses them before the run for the first scan and inside
// steps for the later ones.
class WatchLoop : public ::testing::Test {
 protected:
  TempDir dir{"prioscope-watch"};
  std::string root;
  WatchSettings settings;

  void SetUp() override {
    // A failed assertion in SetUp keeps the test body from running, so nothing is written through
    // paths built on an empty directory name.
    ASSERT_FALSE(dir.path.empty());
    root = dir.file("proc");
    std::filesystem::create_directories(root);
    // The root is a member and not a local, so the characters behind c_str() last as long as the
    // test. Do not assign to it after this line.
    settings.proc_root = root.c_str();
    settings.interval = 0.5;
  }
  // Writing an id again with the default start time changes the same task. Passing another start
  // time puts a new task under the old id.
  void put(int pid, const std::string& name, Sched s, unsigned long long start = 100, char state = 'S',
           int threads = 1) {
    dir.write("proc/" + std::to_string(pid) + "/stat", task_line(pid, name, s, state, threads, start));
  }
  // Differs from put in the flags value, which makes the scan take the task for a kernel thread,
  // and in the idle state. The start time is fixed at 5, so a second call for an id changes that
  // task and does not replace it.
  void put_kernel_thread(int pid, const std::string& name, Sched s) {
    dir.write("proc/" + std::to_string(pid) + "/stat", task_line(pid, name, s, 'I', 1, 5, 0x04208060));
  }
  // Writes the thread's stat file only. The process needs its own through put, and the thread
  // count there is set by hand.
  void put_thread(int pid, int tid, const std::string& name, Sched s, unsigned long long start = 100) {
    dir.write("proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat",
              task_line(tid, name, s, 'S', 1, start));
  }
  void drop(int pid) { std::filesystem::remove_all(dir.path / "proc" / std::to_string(pid)); }
  // The lines of one scan, each keyed by its id, in the order a directory listing gives the ids.
  static std::string in_order(const Lines& order, std::vector<std::pair<int, std::string>> lines) {
    // Gives the position of an id in the listing. The order of a directory listing depends on the
    // file system, so expected lines are sorted by it and not by number. An id that is not listed
    // gets the position after the last one, and the stable sort keeps such lines as they were
    // passed.
    auto place = [&](int pid) {
      for (std::size_t i = 0; i < order.size(); ++i)
        if (order[i] == std::to_string(pid)) return i;
      return order.size();
    };
    std::stable_sort(lines.begin(), lines.end(),
                     [&](const auto& a, const auto& b) { return place(a.first) < place(b.first); });
    std::string text;
    for (const auto& line : lines) text += line.second;
    return text;
  }
  // Reads the order as it is now, so a step calls this after its own edits, when the tree is as
  // the next scan will find it.
  Lines order() const { return directory_order(root); }
};

TEST_F(WatchLoop, PrintsTheReportThenOneLinePerChangeAndNothingForAScanWithoutChanges) {
  put(10, "steady", niced5);
  put(11, "usual", plain);
  put(12, "sleeper", plain);
  put(13, "reniced", boosted);
  // Entry 0 belongs to the first scan and each step adds one, so orders[n] is the listing seen by
  // the scan after step n.
  std::vector<Lines> orders = {order()};
  FakeWatch env;
  env.steps = {
      [&](FakeWatch&) { orders.push_back(order()); },  // no change
      [&](FakeWatch&) {
        put(12, "sleeper", niced10);  // renice
        put(14, "newcomer", fifo10);  // a new task
        orders.push_back(order());
      },
      [&](FakeWatch&) {
        put(12, "sleeper", fifo10);  // chrt -f 10
        put(13, "reniced", plain);   // back to nice 0
        drop(10);                    // exited
        orders.push_back(order());
      },
      [&](FakeWatch&) {
        put(14, "reused", fifo10, 777);  // another task under the same id
        orders.push_back(order());
      },
  };
  const RunResult result = watch_loop(env, settings);
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.errors.empty());
  // Five scans give four writes, because the scan after the first step finds no change and writes
  // nothing. From there on the index of a write is one behind that of its scan.
  ASSERT_EQ(env.writes.size(), 4u) << env.output;
  EXPECT_EQ(env.writes[0],
            in_order(orders[0],
                     {{10, "    10 steady               nice +5  priority 25  rt_priority 0  policy OTHER\n"},
                      {13,
                       "    13 reniced              nice -10  priority 10  rt_priority 0  policy OTHER"
                       "  <-- negative nice (boosted)\n"}}) +
                "4 processes scanned, 2 with unusual nice/priority (0 real-time)\n");
  EXPECT_EQ(
      env.writes[1],
      in_order(
          orders[2],
          {{12, "T +     12 sleeper              nice +10  priority 30  rt_priority 0  policy OTHER\n"},
           {14, "T +     14 newcomer             nice +0  priority -11  rt_priority 10  policy FIFO\n"}}));
  // Tasks that left come in the order of the scan before, hence orders[2], and ahead of the
  // changed one. Task 13 still has its stat file with the same start time, so it is back to
  // default, while 10 was removed and is gone.
  EXPECT_EQ(env.writes[2],
            in_order(orders[2], {{10, "T -     10 steady               gone\n"},
                                 {13, "T -     13 reniced              back to default\n"}}) +
                "T ~     12 sleeper              nice +0  priority -11  rt_priority 10  policy FIFO\n");
  EXPECT_EQ(env.writes[3],
            "T -     14 newcomer             gone\n"
            "T +     14 reused               nice +0  priority -11  rt_priority 10  policy FIFO\n");
}

TEST_F(WatchLoop, WithThreadsATasksThreadsChangeOnTheirOwnLines) {
  settings.threads = true;
  // The count of 3 is the process itself and its two threads. The process has default values, so
  // it is scanned but not listed, and the report gives the other threads a count of their own.
  put(20, "player", plain, 100, 'S', 3);
  put_thread(20, 21, "player-audio", fifo10, 150);
  put_thread(20, 22, "player-ui", plain, 160);
  FakeWatch env;
  // Thread 21 goes from FIFO to nice 5, which is still unusual and so a change, while 22 becomes
  // unusual for the first time. Then 21 returns to the default and 22 is removed. The start times
  // 150 and 160 are repeated because another value would make a new thread.
  env.steps = {
      [&](FakeWatch&) {
        put_thread(20, 21, "player-audio", niced5, 150);  // demoted
        put_thread(20, 22, "player-ui", boosted, 160);    // boosted
      },
      [&](FakeWatch&) {
        put_thread(20, 21, "player-audio", plain, 150);
        std::filesystem::remove_all(dir.path / "proc/20/task/22");
      },
  };
  const RunResult result = watch_loop(env, settings);
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(env.writes.size(), 3u) << env.output;
  EXPECT_EQ(env.writes[0],
            "    21 player-audio         nice +0  priority -11  rt_priority 10  policy FIFO  thread of 20\n"
            "1 processes scanned, 0 with unusual nice/priority (0 real-time)\n"
            "2 other threads scanned, 1 with unusual nice/priority (1 real-time)\n");
  const Lines task_order = directory_order(dir.path / "proc/20/task");
  EXPECT_EQ(env.writes[1],
            in_order(task_order,
                     {{21,
                       "T ~     21 player-audio         nice +5  priority 25  rt_priority 0  policy OTHER"
                       "  thread of 20\n"},
                      {22,
                       "T +     22 player-ui            nice -10  priority 10  rt_priority 0  policy OTHER"
                       "  thread of 20  <-- negative nice (boosted)\n"}}));
  EXPECT_EQ(env.writes[2],
            in_order(task_order, {{21, "T -     21 player-audio         back to default  thread of 20\n"},
                                  {22, "T -     22 player-ui            gone  thread of 20\n"}}));
}

TEST_F(WatchLoop, AsksForEachScanOnItsSlotAndRunsALateOneAtOnceWithoutCatchingUp) {
  put(10, "steady", niced5);
  FakeWatch env;
  auto nothing = [](FakeWatch&) {};
  // The wait for 1.0 leaves the clock at 1.0, and this step adds 1.7, so scan 2 starts at 2.7.
  // With interval 0.5 that lies in slot 5, as 2.7 / 0.5 = 5.4, so slots 3 and 4 are skipped and
  // slot 6 is due at 3.0. The fifth deadline belongs to the wait that ends the watch.
  env.steps = {nothing, [](FakeWatch& e) { e.clock = time_after(e.clock, 1.7); }, nothing, nothing};
  watch_loop(env, settings);
  // Scan 2 began 1.7 s late, at 2.7 (here it takes no time): the next one at once, the least
  // gap after it, then on the grid again from slot 6.
  const std::vector<double> expected = {0.5, 1.0, 2.7 + min_scan_gap_seconds, 3.0, 3.5};
  ASSERT_EQ(env.deadlines.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(env.deadlines[i], expected[i], 1e-9) << i;
}

TEST_F(WatchLoop, WritesASampleRowWithTheCountsAfterEveryScanAndOneShutdownRowLast) {
  settings.logging = dir.file("logs/watch.csv");
  put(1, "init", plain, 1, 'S', 1);
  put(2, "busy", niced5, 2, 'R', 4);
  put(3, "disk", plain, 3, 'D', 1);
  put(4, "kworker", plain, 4, 'I', 1);
  FakeWatch env;
  env.utc = "2023-11-14T22:13:20Z";
  env.steps = {
      [&](FakeWatch& e) {
        put(5, "defunct", plain, 5, 'Z', 1);
        put(6, "stopped", plain, 6, 'T', 2);
        e.utc = "2023-11-14T22:13:21Z";
      },
      [&](FakeWatch& e) {
        drop(2);
        e.utc = "2023-11-14T22:13:22Z";
      },
  };
  const RunResult result = watch_loop(env, settings);
  EXPECT_EQ(result.status, 0);
  const std::string log = read_file(settings.logging);
  Lines stamps;
  const std::regex row("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ,prioscope,(sample|shutdown),(.*)");
  Lines events;
  std::istringstream in(log);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line,
            "timestamp,app,event,processes_total,processes_running,processes_sleeping,processes_zombie,"
            "threads_total");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, row)) << line;
    events.push_back(m[1].str() + " " + m[2].str());
    stamps.push_back(line.substr(0, line.find(',')));
  }
  // The numbers are total, running, sleeping, zombie and threads. The second scan adds a zombie
  // with 1 thread and a stopped task with 2, so the total is 6 and the threads are 10. The stopped
  // task is in the total but in no state column. Dropping task 2 takes away the running one and
  // its 4 threads. The shutdown row leaves all five columns empty.
  EXPECT_EQ(events, (Lines{"sample 4,1,3,0,7", "sample 6,1,3,1,10", "sample 5,0,3,1,6", "shutdown ,,,,"}));
  EXPECT_EQ(stamps, (Lines{"2023-11-14T22:13:20Z", "2023-11-14T22:13:21Z", "2023-11-14T22:13:22Z",
                           "2023-11-14T22:13:22Z"}))
      << "each row has the time of its turn from the loop's clock";
}

TEST_F(WatchLoop, EndsOnAnOutputFailureWithItsReasonAndQuietlyWhenTheReaderWentAway) {
  struct Case {
    int error;
    int status;
    Lines errors;
  };
  const Case cases[] = {
      {ENOSPC, 1, {"prioscope: error: cannot write output: No space left on device"}},
      {EIO, 1, {"prioscope: error: cannot write output: Input/output error"}},
      {EPIPE, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // One log per case, so the check for the shutdown row sees the rows of its own run only.
    settings.logging = dir.file("out-" + std::to_string(c.error) + ".csv");
    // Puts the task back to the default, since the case before left it at nice 5. Without this the
    // first step would change nothing and the failing write would not come after it.
    put(12, "sleeper", plain);
    FakeWatch env;
    env.fail_write = 1;  // the first line of changes
    env.fail_error = c.error;
    env.steps = {[&](FakeWatch&) { put(12, "sleeper", niced5); },
                 [&](FakeWatch&) { put(12, "sleeper", niced10); }};
    const RunResult result = watch_loop(env, settings);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(env.next_step, 1u) << "the watch went on after the failed write";
    const std::string log = read_file(settings.logging);
    // The first shutdown row must sit where the last row of any kind sits. A second shutdown row
    // or a sample after it would make the two positions differ.
    EXPECT_EQ(log.find(",prioscope,shutdown,"), log.rfind(",prioscope,"))
        << log;  // one shutdown row, the last
  }
}

TEST_F(WatchLoop, EndsWhenTheProcTreeCanNoLongerBeReadOrNothingCouldBeReadAtFirst) {
  put(12, "sleeper", niced5);
  FakeWatch env;
  env.steps = {[&](FakeWatch&) { std::filesystem::remove_all(root); }, [](FakeWatch&) {}};
  RunResult result = watch_loop(env, settings);
  EXPECT_EQ(result.status, 1);
  // The message says /proc although the watch reads the fixture's tree.
  EXPECT_EQ(result.errors, Lines{"prioscope: /proc: No such file or directory"});
  // The report is the only write. A scan that cannot read the tree ends the watch and does not
  // print task 12 as gone.
  EXPECT_EQ(env.writes.size(), 1u);

  // Now the root exists but is empty. The report with its zero counts is still written, then the
  // watch ends with status 1 before its first wait, so no step runs.
  std::filesystem::create_directories(root);
  FakeWatch empty;
  empty.steps = {[](FakeWatch&) {}};
  result = watch_loop(empty, settings);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.errors, Lines{"prioscope: error: no process could be read from /proc"});
  EXPECT_EQ(empty.output, "0 processes scanned, 0 with unusual nice/priority (0 real-time)\n");
  EXPECT_EQ(empty.next_step, 0u);
}

TEST_F(WatchLoop, WithoutKernelThreadsTheirChangesAreNotShown) {
  settings.no_kernel = true;
  put(30, "app", niced5);
  put_kernel_thread(31, "kworker/0:1H", boosted);
  FakeWatch env;
  env.steps = {
      [&](FakeWatch&) {
        put_kernel_thread(31, "kworker/0:1H", fifo10);
        put_kernel_thread(32, "irq/9-acpi", fifo10);
        put(30, "app", niced10);
      },
      [&](FakeWatch&) { drop(31); },
  };
  const RunResult result = watch_loop(env, settings);
  EXPECT_EQ(result.status, 0);
  // The first step changes kernel thread 31 and adds 32, yet only the line for app is written. The
  // scan after the second step finds just the hidden 31 gone and writes nothing, so there are two
  // writes and not three.
  ASSERT_EQ(env.writes.size(), 2u) << env.output;
  // The hidden thread still counts as scanned, which gives 2, but not as unusual. The last line of
  // the report counts it instead.
  EXPECT_EQ(env.writes[0],
            "    30 app                  nice +5  priority 25  rt_priority 0  policy OTHER\n"
            "2 processes scanned, 1 with unusual nice/priority (0 real-time)\n"
            "1 kernel threads with unusual nice/priority not listed (0 real-time)\n");
  EXPECT_EQ(env.writes[1],
            "T ~     30 app                  nice +10  priority 30  rt_priority 0  policy OTHER\n");
}

TEST_F(WatchLoop, WithJsonPrintsTheJsonReportThenOneJsonLinePerChange) {
  settings.json = true;
  put(40, "app", niced5);
  FakeWatch env;
  env.steps = {[&](FakeWatch&) { put(40, "app", plain); }};
  const RunResult result = watch_loop(env, settings);
  EXPECT_EQ(result.status, 0);
  ASSERT_EQ(env.writes.size(), 2u) << env.output;
  // The whole report is one object on one line, as each change is, so a reader can parse the
  // output line by line.
  EXPECT_EQ(
      env.writes[0],
      "{\"scanned\":1,\"listed\":1,\"real_time\":0,\"unusual\":[{\"pid\":40,\"name\":\"app\",\"nice\":5,"
      "\"priority\":25,\"rt_priority\":0,\"policy\":\"OTHER\",\"policy_id\":0,\"real_time\":false,"
      "\"kernel\":false}]}\n");
  EXPECT_EQ(env.writes[1], "{\"time\":\"T\",\"change\":\"default\",\"pid\":40,\"name\":\"app\"}\n");
}

// The metrics file after each scan shows that scan's counts; the watch reads it between scans.
TEST_F(WatchLoop, RewritesTheMetricsFileAfterEveryScanAndEndsWhenItCannot) {
  settings.metrics = dir.file("prioscope.prom");
  put(50, "app", niced5);
  std::vector<std::string> seen;
  FakeWatch env;
  // A step runs after one scan's file is complete and before the next scan, so seen[0] shows the
  // first scan and seen[1] the second. The second step puts a directory in place of the file,
  // which makes the rewrite after the third scan fail.
  env.steps = {
      [&](FakeWatch&) {
        seen.push_back(read_file(settings.metrics));
        put(51, "rt", fifo10);
      },
      [&](FakeWatch&) {
        seen.push_back(read_file(settings.metrics));
        std::filesystem::remove(settings.metrics);
        std::filesystem::create_directory(settings.metrics);  // a directory cannot be renamed over
      },
  };
  const RunResult result = watch_loop(env, settings);
  ASSERT_EQ(seen.size(), 2u);
  const std::string process_fifo = "prioscope_unusual_tasks{kind=\"process\",policy=\"FIFO\"} ";
  // A policy without tasks is written with the value 0 and not left out.
  EXPECT_NE(seen[0].find(process_fifo + "0\n"), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find(process_fifo + "1\n"), std::string::npos) << seen[1];
  EXPECT_NE(seen[1].find("prioscope_scanned_tasks{kind=\"process\"} 2\n"), std::string::npos) << seen[1];
  EXPECT_EQ(result.status, 1);
  ASSERT_EQ(result.errors.size(), 1u);
  // rfind with position 0 tests that the message starts with this text. The system's reason after
  // the colon is not compared.
  EXPECT_EQ(
      result.errors[0].rfind("prioscope: error: cannot write metrics file " + settings.metrics + ": ", 0), 0u)
      << result.errors[0];
  EXPECT_EQ(env.next_step, 2u);
}

// The metrics file's two times come from the environment: the scan's end on the wall clock
// and its length on the monotonic one (three readings apart: before, after, and the wait's).
TEST_F(WatchLoop, TheMetricsFileTakesItsTimesFromTheEnvironmentsClocks) {
  settings.metrics = dir.file("prioscope.prom");
  put(50, "app", niced5);
  std::vector<std::string> seen;
  FakeWatch env;
  // 0.125 is exact in binary and in nanoseconds, so the duration can be compared as text.
  env.tick = 0.125;
  env.wall = {1700000000, 987654321};
  // The new wall time is set after the first file was read, so only the second scan can show it.
  // No step is left after that scan, so its file is read once the watch has ended.
  env.steps = {[&](FakeWatch& e) {
    seen.push_back(read_file(settings.metrics));
    e.wall = {1700000005, 250000000};
  }};
  const RunResult result = watch_loop(env, settings);
  EXPECT_EQ(result.status, 0);
  seen.push_back(read_file(settings.metrics));
  ASSERT_EQ(seen.size(), 2u);
  // The wall time is rounded to milliseconds: 987654321 ns becomes .988, where cutting it off
  // would give .987.
  EXPECT_NE(seen[0].find("prioscope_scan_timestamp_seconds 1700000000.988\n"), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("prioscope_scan_duration_seconds 0.125000\n"), std::string::npos) << seen[0];
  EXPECT_NE(seen[1].find("prioscope_scan_timestamp_seconds 1700000005.250\n"), std::string::npos) << seen[1];
  EXPECT_NE(seen[1].find("prioscope_scan_duration_seconds 0.125000\n"), std::string::npos) << seen[1];
}

}  // namespace
