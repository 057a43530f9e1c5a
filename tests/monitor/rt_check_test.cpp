// The real-time check on fixture trees: each fact's line from the files it is
// read from (absent, unreadable, each value that changes the words), the cpu
// cgroup mount from mountinfo lines, the warnings for a list of tasks, the
// whole text, JSON and metrics of one fixture machine, and the console's run
// with --rt-check on a fixture process table and system.
#include <gtest/gtest.h>

#include "monitor/rt_check.h"

#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "monitor/cgroups.h"
#include "monitor/console.h"
#include "proc_stat.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Handed to read_rt_facts as the version text, so that a fixture's kernel line does not depend on
// the kernel the test runs on. With no realtime file in the tree, its word alone gives "not
// PREEMPT_RT (PREEMPT_DYNAMIC)".
constexpr const char* dynamic_version = "#1 SMP PREEMPT_DYNAMIC Tue Jan  1 00:00:00 UTC 1980";

// A fixture machine: sys/, proc-sys/ and a cpu cgroup mount at cgroup/, all optional.
struct FixtureMachine {
  // The paths given to write, unreadable and put are relative to this directory, so their first
  // component (sys, proc-sys or cgroup) chooses the root that the file is read from.
  TempDir temp{"prioscope-rt"};
  // The three paths are set whether or not anything was written below them. That is how a test
  // gets a machine without a cpu cgroup: cgroup names a directory that does not exist, and group
  // scheduling then reads as unknown rather than off. cgroup_shown stays at its default, so
  // cgroups are named from the mount's own root.
  RtRoots roots() const {
    RtRoots r;
    r.sys = temp.file("sys");
    r.proc_sys = temp.file("proc-sys");
    r.cgroup = temp.file("cgroup");
    return r;
  }
  void write(const std::string& relative, const std::string& content) const { temp.write(relative, content); }
  // A directory where a file is expected: reading it fails with EISDIR, also for root.
  void unreadable(const std::string& relative) const { fs::create_directories(temp.path / relative); }
  // A file of a case's table: nullptr leaves it absent, "DIR" makes it unreadable.
  void put(const std::string& relative, const char* content) const {
    // The null test must come first, because building a std::string from nullptr is undefined. An
    // empty string is not null: it writes an empty file, which the readers tell from an absent one
    // ("not a number" against "No such file or directory" for the throttling files).
    if (content && std::string(content) == "DIR")
      unreadable(relative);
    else if (content)
      write(relative, content);
  }
};

// The lines of the facts alone.
std::string fact_lines(const RtFacts& facts) {
  std::string out;
  // The empty list stands for the warnings, so the text ends with the last fact.
  append_rt_lines(out, facts, {});
  return out;
}

// The one line of facts that starts with prefix.
std::string line_of(const RtFacts& facts, const std::string& prefix) {
  const std::string text = fact_lines(facts);
  // The newline in front ties the match to the start of a line, so a prefix that turns up inside
  // another line's text is not taken. The first line has no newline before it, which is why
  // starts_with covers it on its own.
  const std::size_t at = text.find("\n" + prefix);
  // When no line has the prefix, start becomes the size of the text. substr accepts that position
  // and gives "", so a missing line shows up as a failed comparison and not as an exception.
  const std::size_t start = text.starts_with(prefix) ? 0 : at == std::string::npos ? text.size() : at + 1;
  return text.substr(start, text.find('\n', start) - start);
}

TEST(RtKernel, PreemptionWordOfTheVersionText) {
  // The word has to stand alone: NOPREEMPT and PREEMPTED give none. The older spelling with a
  // space, "PREEMPT RT", counts as PREEMPT_RT, and PREEMPT_RT wins even when another preemption
  // word comes before it in the text.
  const std::pair<const char*, const char*> cases[] = {
      {dynamic_version, "PREEMPT_DYNAMIC"},
      {"#1 SMP PREEMPT_RT Debian 6.1.69-1 (2023-12-30)", "PREEMPT_RT"},
      {"#1 SMP PREEMPT RT Mon Jun 1 2020", "PREEMPT_RT"},
      {"#1 SMP PREEMPT Thu Mar 3 2022", "PREEMPT"},
      {"#1 SMP PREEMPT_LAZY Fri Feb 7 2025", "PREEMPT_LAZY"},
      {"#1 SMP PREEMPT_DYNAMIC PREEMPT_RT", "PREEMPT_RT"},
      {"#1 SMP Tue Jan 1 1980", "none"},
      {"#1 SMP NOPREEMPT PREEMPTED", "none"},
      {"", "none"},
  };
  for (const auto& [version, word] : cases) EXPECT_EQ(preempt_word(version), word) << version;
}

// A realtime file of 1 settles the matter, even against a version text that says plain PREEMPT.
// With 0 or no file, the word of the version text is shown. An unreadable or odd file makes the
// fact unknown, except where the version text itself says PREEMPT_RT, which is proof enough.
TEST(RtKernel, RealtimeFileDecidesWhereTheVersionTextDoesNot) {
  struct Case {
    const char* what;
    const char* realtime;  // nullptr: absent; "DIR": unreadable
    const char* version;
    const char* line;
  };
  const Case cases[] = {
      {"absent", nullptr, dynamic_version, "rt: kernel: not PREEMPT_RT (PREEMPT_DYNAMIC)"},
      {"absent, no word", nullptr, "#1 SMP", "rt: kernel: not PREEMPT_RT (none)"},
      {"1", "1\n", "#1 SMP PREEMPT", "rt: kernel: PREEMPT_RT"},
      {"0", "0\n", dynamic_version, "rt: kernel: not PREEMPT_RT (PREEMPT_DYNAMIC)"},
      {"1 and the word", "1\n", "#1 SMP PREEMPT_RT", "rt: kernel: PREEMPT_RT"},
      {"unreadable, the word says", "DIR", "#1 SMP PREEMPT_RT", "rt: kernel: PREEMPT_RT"},
      {"unreadable", "DIR", dynamic_version, "rt: kernel: unknown (/sys/kernel/realtime: Is a directory)"},
      {"garbage", "yes\n", dynamic_version, "rt: kernel: unknown (/sys/kernel/realtime: neither 0 nor 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FixtureMachine machine;
    machine.put("sys/kernel/realtime", c.realtime);
    // The message names /sys/kernel/realtime although the file lies in the fixture tree, so the
    // expected lines need no temporary path.
    EXPECT_EQ(line_of(read_rt_facts(machine.roots(), c.version), "rt: kernel:"), c.line);
  }
}

// Throttling is on only for a runtime from 0 up to just below the period. A runtime of -1, equal
// to the period or above it is off, and 0 is on with a share of 0%. The share keeps at most one
// decimal and drops a zero one: 333333 of 1000000 is 33.3333% and prints as 33.3%, while 950000
// prints as 95%. A period of 0 is refused, since no share can be taken of it.
TEST(RtThrottling, EachRuntimeOfThePeriodHasItsWords) {
  struct Case {
    const char* runtime;  // nullptr: absent; "DIR": unreadable
    const char* period;
    const char* line;
    bool on;
  };
  const Case cases[] = {
      {"-1\n", "1000000\n", "rt: throttling: off (sched_rt_runtime_us -1)", false},
      {"950000\n", "1000000\n", "rt: throttling: real-time tasks may use 950000 of every 1000000 us (95%)",
       true},
      {"1000000\n", "1000000\n",
       "rt: throttling: off (sched_rt_runtime_us 1000000 of sched_rt_period_us 1000000)", false},
      {"1200000", "1000000",
       "rt: throttling: off (sched_rt_runtime_us 1200000 of sched_rt_period_us 1000000)", false},
      {"0\n", "1000000\n", "rt: throttling: real-time tasks may use 0 of every 1000000 us (0%)", true},
      {"333333\n", "1000000\n", "rt: throttling: real-time tasks may use 333333 of every 1000000 us (33.3%)",
       true},
      // Cut, not rounded: a limit just below the period is not 100%.
      {"999999\n", "1000000\n", "rt: throttling: real-time tasks may use 999999 of every 1000000 us (99.9%)",
       true},
      {nullptr, "1000000\n", "rt: throttling: unknown (sched_rt_runtime_us: No such file or directory)",
       false},
      {"DIR", "1000000\n", "rt: throttling: unknown (sched_rt_runtime_us: Is a directory)", false},
      {"950000\n", "DIR", "rt: throttling: unknown (sched_rt_period_us: Is a directory)", false},
      {"95 0000\n", "1000000\n", "rt: throttling: unknown (sched_rt_runtime_us: not a number)", false},
      {"", "1000000\n", "rt: throttling: unknown (sched_rt_runtime_us: not a number)", false},
      {"0\n", "0\n", "rt: throttling: unknown (sched_rt_period_us: not a period)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const FixtureMachine machine;
    // Writes sched_rt_runtime_us and sched_rt_period_us from the two columns. Both go through put,
    // so either can be absent or unreadable without touching the other.
    for (const auto& [name, value] : {std::pair{"runtime", c.runtime}, std::pair{"period", c.period}}) {
      machine.put(std::string("proc-sys/kernel/sched_rt_") + name + "_us", value);
    }
    const RtFacts facts = read_rt_facts(machine.roots(), dynamic_version);
    EXPECT_EQ(line_of(facts, "rt: throttling:"), c.line);
    // Checked apart from the words, because off and unknown both give false here while their lines
    // differ.
    EXPECT_EQ(throttling_on(facts.throttling), c.on);
  }
}

// The result is one flag per CPU number, so "3,1" and "1,3" mean the same set. The highest number
// accepted is 65535, which bounds the size of that vector for any input. Backward ranges, empty
// items, signs, spaces and hexadecimal refuse the whole text instead of giving a partial list.
// Empty text is refused too, so the reader of the isolated and nohz_full files has to treat an
// empty mask before it parses.
TEST(RtCpuLists, ParsedInTheKernelsSyntax) {
  struct Case {
    const char* text;
    std::vector<int> cpus;  // {-1}: refused
  };
  const Case cases[] = {
      {"0", {0}},      {"2-3", {2, 3}}, {"0-1,4,6-7", {0, 1, 4, 6, 7}},
      {"3,1", {1, 3}}, {"5-5", {5}},    {"65535", {65535}},
      {"65536", {-1}}, {"3-2", {-1}},   {"1,", {-1}},
      {",1", {-1}},    {"1,,2", {-1}},  {"-1", {-1}},
      {"1-", {-1}},    {"a", {-1}},     {"1 2", {-1}},
      {"", {-1}},      {"1--3", {-1}},  {"0x1", {-1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<std::vector<bool>> cpus = parse_cpu_list(c.text);
    // -1 can mark a refusal because a CPU number is never negative, so it cannot be mistaken for
    // an expected list.
    if (c.cpus == std::vector<int>{-1}) {
      EXPECT_FALSE(cpus.has_value());
      continue;
    }
    ASSERT_TRUE(cpus.has_value());
    // Turns the flags back into ascending numbers. Comparing numbers and not the vectors leaves
    // open how many unset flags the parser keeps after the last CPU.
    std::vector<int> listed;
    for (std::size_t cpu = 0; cpu < cpus->size(); ++cpu)
      if ((*cpus)[cpu]) listed.push_back(static_cast<int>(cpu));
    EXPECT_EQ(listed, c.cpus);
  }
}

// The two files differ when absent: a missing isolated file means none, a missing nohz_full file
// means the kernel was built without it. An unreadable file, or a list that does not parse such as
// "2-x", is unknown with its reason, and a failure of one half leaves the other half's words
// alone.
TEST(RtCpuLists, IsolatedAndNohzFullSayNoneNotBuiltOrTheList) {
  struct Case {
    const char* isolated;  // nullptr: absent; "DIR": unreadable
    const char* nohz_full;
    const char* line;
  };
  const Case cases[] = {
      {"\n", nullptr, "rt: isolated CPUs: none; nohz_full: not built"},
      {nullptr, nullptr, "rt: isolated CPUs: none; nohz_full: not built"},
      {"2-3\n", "2-3\n", "rt: isolated CPUs: 2-3; nohz_full: 2-3"},
      {"2-3\n", "\n", "rt: isolated CPUs: 2-3; nohz_full: none"},
      // Kernels built with nohz_full but booted without it print an empty mask so.
      {"\n", "(null)\n", "rt: isolated CPUs: none; nohz_full: none"},
      {"1,4-5\n", "4-5\n", "rt: isolated CPUs: 1,4-5; nohz_full: 4-5"},
      {"DIR", "DIR",
       "rt: isolated CPUs: unknown (isolated: Is a directory); nohz_full: unknown (nohz_full: Is a "
       "directory)"},
      {"2-x\n", nullptr, "rt: isolated CPUs: unknown (isolated: not a CPU list); nohz_full: not built"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const FixtureMachine machine;
    for (const auto& [name, value] :
         {std::pair{"isolated", c.isolated}, std::pair{"nohz_full", c.nohz_full}}) {
      machine.put(std::string("sys/devices/system/cpu/") + name, value);
    }
    EXPECT_EQ(line_of(read_rt_facts(machine.roots(), dynamic_version), "rt: isolated CPUs:"), c.line);
  }
}

// The name in root/ops matters only in the state "enabled": "enabling" without that file is
// reported as it is, while "enabled" without it is unknown. The name comes from a loaded
// scheduler, so its control bytes are replaced before printing: the escape byte in front of "[2J"
// becomes "?" and cannot clear the terminal.
TEST(RtSchedExt, EachStateHasItsWords) {
  struct Case {
    const char* state;  // nullptr: absent; "DIR": unreadable
    const char* ops;
    const char* line;
  };
  const Case cases[] = {
      {nullptr, nullptr, "rt: sched_ext: not built"},
      {"disabled\n", nullptr, "rt: sched_ext: disabled"},
      {"enabled\n", "scx_rusty\n", "rt: sched_ext: enabled (scx_rusty)"},
      {"enabling\n", nullptr, "rt: sched_ext: enabling"},
      {"enabled\n", nullptr, "rt: sched_ext: unknown (sched_ext/root/ops: No such file or directory)"},
      {"DIR", nullptr, "rt: sched_ext: unknown (sched_ext/state: Is a directory)"},
      {"enabled\n", "scx\x1b[2J\n", "rt: sched_ext: enabled (scx?[2J)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const FixtureMachine machine;
    machine.put("sys/kernel/sched_ext/state", c.state);
    machine.put("sys/kernel/sched_ext/root/ops", c.ops);
    EXPECT_EQ(line_of(read_rt_facts(machine.roots(), dynamic_version), "rt: sched_ext:"), c.line);
  }
}

// A v1 cpu hierarchy: cgroups with their budgets and task lists.
struct Cgroup {
  std::string path;     // relative to the mount, "" for its root
  const char* runtime;  // cpu.rt_runtime_us; nullptr: absent, "DIR": unreadable
  const char* tasks;    // the "tasks" file; nullptr: absent
};

// Lays the cgroups out below cgroup/, which is created even for an empty list. Each path is "" or
// starts with a slash, so it can be appended as it stands. list_file is the name of the task list,
// "tasks" for v1 or "cgroup.procs" as in v2. Nothing is removed first, so a second call adds to
// the tree.
void write_cgroups(const FixtureMachine& machine, const std::vector<Cgroup>& cgroups, const char* list_file) {
  fs::create_directories(machine.temp.path / "cgroup");
  for (const Cgroup& g : cgroups) {
    const std::string dir = "cgroup" + g.path;
    fs::create_directories(machine.temp.path / dir);
    machine.put(dir + "/cpu.rt_runtime_us", g.runtime);
    // A null task list writes no file at all, whereas "" writes an empty one, which is a cgroup
    // without tasks.
    if (g.tasks) machine.write(dir + "/" + list_file, g.tasks);
  }
}

// A cgroup is named only when its budget is 0 and its task list is not empty. An empty one is
// passed over, but its children are still visited: /system.slice is left out while both services
// below it are listed. The names come out sorted, so a.service precedes b.service although it was
// created later. Without a budget file in the root, group scheduling counts as off.
TEST(RtGroupScheduling, NamesTheCgroupsThatHoldTasksWithNoRealTimeBudget) {
  struct Case {
    const char* what;
    std::vector<Cgroup> cgroups;
    const char* list_file;
    std::string shown;
    const char* line;
  };
  // An unreadable budget is treated by where it lies. In the root it makes the whole fact unknown.
  // Further down the walk goes on: with /a and /c unreadable, /b is still reported as refusing,
  // and only the first failure, that of /a, is given after the list.
  const Case cases[] = {
      {"no budgets: off",
       {{"", nullptr, "1\n"}, {"/a", nullptr, "5\n"}},
       "tasks",
       "",
       "rt: RT group scheduling: off"},
      {"on, nothing refused", {{"", "950000\n", "1\n2\n"}}, "tasks", "", "rt: RT group scheduling: on"},
      {"a v1 cgroup with rt_runtime_us 0 holding a task",
       {{"", "950000\n", "1\n"}, {"/user.slice", "0\n", "4242\n"}},
       "tasks",
       "",
       "rt: RT group scheduling: on; real-time refused in cgroup /user.slice"},
      {"empty, budgeted and nested cgroups",
       {{"", "950000\n", "1\n"},
        {"/system.slice", "0\n", ""},
        {"/system.slice/b.service", "0\n", "77\n"},
        {"/system.slice/a.service", "0\n", "76\n"},
        {"/rt", "100000\n", "78\n"},
        {"/z", "0\n", "79\n"}},
       "tasks",
       "",
       "rt: RT group scheduling: on; real-time refused in cgroup /system.slice/a.service, "
       "/system.slice/b.service, /z"},
      {"the root itself",
       {{"", "0\n", "1\n"}},
       "tasks",
       "",
       "rt: RT group scheduling: on; real-time refused in cgroup /"},
      {"task lists of v2",
       {{"", "950000\n", "1\n"}, {"/x", "0\n", "9\n"}},
       "cgroup.procs",
       "",
       "rt: RT group scheduling: on; real-time refused in cgroup /x"},
      {"a mount bound from below",
       {{"", "0\n", "1\n"}, {"/x", "0\n", "9\n"}},
       "tasks",
       "/docker/abc",
       "rt: RT group scheduling: on; real-time refused in cgroup /docker/abc, /docker/abc/x"},
      {"the root unreadable",
       {{"", "DIR", "1\n"}},
       "tasks",
       "",
       "rt: RT group scheduling: unknown (cpu.rt_runtime_us: Is a directory)"},
      {"a cgroup below unreadable",
       {{"", "950000\n", "1\n"}, {"/a", "DIR", "3\n"}, {"/b", "0\n", "4\n"}, {"/c", "DIR", "5\n"}},
       "tasks",
       "",
       "rt: RT group scheduling: on; real-time refused in cgroup /b; unknown (/a: cpu.rt_runtime_us: Is a "
       "directory)"},
      {"a name with control bytes",
       {{"", "950000\n", "1\n"}, {"/a\x1b]0;x", "0\n", "3\n"}},
       "tasks",
       "",
       "rt: RT group scheduling: on; real-time refused in cgroup /a?]0;x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FixtureMachine machine;
    write_cgroups(machine, c.cgroups, c.list_file);
    RtRoots roots = machine.roots();
    // The path that the mount's root has in the whole hierarchy, put in front of each name. With
    // "/docker/abc" the cgroup /x is shown as /docker/abc/x and the mount's root as /docker/abc;
    // with "" the root is shown as "/".
    roots.cgroup_shown = c.shown;
    EXPECT_EQ(line_of(read_rt_facts(roots, dynamic_version), "rt: RT group scheduling:"), c.line);
  }
}

TEST(RtGroupScheduling, LinksAreNotFollowedAndMissingMountsAreUnknown) {
  const FixtureMachine machine;
  write_cgroups(machine, {{"", "950000\n", "1\n"}}, "tasks");
  // A link to a refusing cgroup elsewhere: not a cgroup of this hierarchy.
  write_cgroups(machine, {}, "tasks");
  // This directory lies beside cgroup/ and would count as refusing, with a budget of 0 and a task.
  // If the walk went through the link made below, the line would name /link and the comparison
  // would fail. Not following links also keeps the walk from running in circles.
  machine.write("elsewhere/cpu.rt_runtime_us", "0\n");
  machine.write("elsewhere/tasks", "5\n");
  fs::create_directory_symlink(machine.temp.path / "elsewhere", machine.temp.path / "cgroup/link");
  EXPECT_EQ(line_of(read_rt_facts(machine.roots(), dynamic_version), "rt: RT group scheduling:"),
            "rt: RT group scheduling: on");

  RtRoots none = machine.roots();
  // An empty path with no reason stored means that mountinfo was read but held no cpu mount, which
  // has its own words, unlike the failed read checked next.
  none.cgroup.clear();
  EXPECT_EQ(line_of(read_rt_facts(none, dynamic_version), "rt: RT group scheduling:"),
            "rt: RT group scheduling: unknown (no cpu cgroup mounted)");
  // rt_roots does not fail when mountinfo cannot be read. It keeps the reason, and the group
  // scheduling line prints it later, naming /proc/self/mountinfo whatever proc directory was
  // passed in.
  const RtRoots unreadable = rt_roots(machine.temp.file("no-proc").c_str(), "/sys");
  EXPECT_EQ(line_of(read_rt_facts(unreadable, dynamic_version), "rt: RT group scheduling:"),
            "rt: RT group scheduling: unknown (/proc/self/mountinfo: No such file or directory)");
}

TEST(RtRoots, TheCpuControllersMountFromMountinfo) {
  // cpu, cpuacct and cpuset are mounted apart here, so a search for the bare text "cpu" would
  // match three of these lines. Only the one whose options hold cpu as a whole item is right.
  const std::string this_machine =
      "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "38 36 0:34 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
      "39 36 0:35 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
      "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  struct Case {
    const char* what;
    std::string mountinfo;
    std::optional<CgroupMount> mount;
  };
  // A v1 mount with the cpu controller wins over cgroup2 in whichever order they come, and cgroup2
  // is used only when there is no such mount. The filesystem type is compared as well, so a tmpfs
  // whose source is called cpu does not match. The number of optional fields such as "shared:4
  // master:1" varies, so type and options must be found from the " - " separator. In the mount
  // point, \040 is octal for 32, a space. Lines with too few fields are skipped.
  const Case cases[] = {
      {"v1 cpu before cgroup2", this_machine, CgroupMount{false, "/sys/fs/cgroup/cpu", "/"}},
      {"cpuset and cpuacct alone are not cpu",
       "38 36 0:34 / /a rw - cgroup cgroup rw,cpuacct\n39 36 0:35 / /b rw - cgroup cgroup rw,cpuset\n",
       std::nullopt},
      {"v1 cpu,cpuacct after cgroup2",
       "46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
       "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n",
       CgroupMount{false, "/sys/fs/cgroup/cpu,cpuacct", "/"}},
      {"cgroup2 only, with optional fields",
       "30 1 0:26 / /sys/fs/cgroup rw,nosuid shared:4 master:1 - cgroup2 cgroup2 rw,nsdelegate\n",
       CgroupMount{true, "/sys/fs/cgroup", "/"}},
      {"escaped mount point, bound root",
       "37 36 0:33 /docker/abc /mnt/cpu\\040groups rw - cgroup cgroup rw,cpuacct,cpu\n",
       CgroupMount{false, "/mnt/cpu groups", "/docker/abc"}},
      {"a tmpfs whose source says cpu", "36 27 0:32 / /x rw - tmpfs cpu rw\n", std::nullopt},
      {"short lines", "37 36 0:33 / /x\n - cgroup\n\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse_cpu_mount(c.mountinfo), c.mount);
  }

  // The same parsing through rt_roots, which reads self/mountinfo below the given proc directory
  // and takes the sysctl files from its sys/ directory. The mount point is used exactly as written
  // in mountinfo, not placed below the fixture, so a fixture that wants its own cgroups read must
  // write their full path there.
  const TempDir temp{"prioscope-rt-mountinfo"};
  temp.write("proc/self/mountinfo", "37 36 0:33 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n");
  const RtRoots roots = rt_roots(temp.file("proc").c_str(), "/fixture-sys");
  EXPECT_EQ(roots.sys, "/fixture-sys");
  EXPECT_EQ(roots.proc_sys, temp.file("proc") + "/sys");
  EXPECT_EQ(roots.cgroup, "/sys/fs/cgroup/cpu");
  EXPECT_EQ(roots.cgroup_shown, "/docker/abc");
  EXPECT_EQ(roots.cgroup_unknown, "");
}

// --- warnings ---

ProcInfo kernel_thread(std::int32_t pid, const char* name, std::int32_t rt_priority, std::int32_t policy) {
  // The priority follows /proc's numbering for real-time tasks, -1 minus the real-time priority,
  // so FIFO 50 has -51 and 99 has -100. The closing true marks a kernel thread, which is what
  // separates this from user_task.
  return proc_info(pid, name, 0, -1 - rt_priority, rt_priority, policy, 0, true);
}

// thread_of is the process that a thread belongs to, or 0 for a process itself. It decides where
// the affinity is read: 24 as a thread of 23 has its status at 23/task/24/status.
ProcInfo user_task(std::int32_t pid, const char* name, std::int32_t rt_priority, std::int32_t policy,
                   std::int32_t thread_of = 0) {
  return proc_info(pid, name, 0, -1 - rt_priority, rt_priority, policy, thread_of);
}

// Runs the rules and prints the result, then keeps the warning lines alone. Tests of one rule thus
// check its decision and its wording together, without repeating the fact lines.
std::string warning_lines(const RtFacts& facts, const std::vector<ProcInfo>& unusual, const char* proc_root) {
  std::string all;
  append_rt_lines(all, facts, rt_warnings(facts, unusual, proc_root));
  std::string lines;
  for (std::size_t at = all.find("rt: warning: "); at != std::string::npos;
       at = all.find("rt: warning: ", at + 1))
    lines += all.substr(at, all.find('\n', at) + 1 - at);
  return lines;
}

// The floor is the lowest real-time priority among kernel threads whose names start with "irq/". A
// user task called irq/fake does not count, nor does irq_work/0, whose 1 would otherwise put
// nearly every real-time task above the floor. The policy of the lowest thread is kept for the
// message, and if none is found FIFO 50 is used and marked as assumed.
TEST(RtWarnings, InterruptThreadsTheLowestVisibleOrFifty) {
  struct Case {
    const char* what;
    std::vector<ProcInfo> kernel;
    IrqFloor floor;
  };
  const Case cases[] = {
      {"none visible", {}, {50, 1, true}},
      {"the lowest",
       {kernel_thread(132, "irq/24-ACPI:Ged", 50, 1), kernel_thread(140, "irq/9-acpi", 40, 1)},
       {40, 1, false}},
      {"an RR one",
       {kernel_thread(140, "irq/9-acpi", 55, 2), kernel_thread(141, "irq/10-x", 60, 1)},
       {55, 2, false}},
      {"not interrupt threads",
       {kernel_thread(18, "migration/0", 99, 1), kernel_thread(19, "irq_work/0", 1, 1),
        kernel_thread(20, "ksoftirqd/0", 0, 0), proc_info(21, "irq/fake", 0, -2, 1, 1)},
       {50, 1, true}},
      // Moved to a normal policy, it preempts nothing real-time.
      {"one at OTHER",
       {proc_info(30, "irq/5-x", 0, 20, 0, 0, 0, true), kernel_thread(31, "irq/6-y", 45, 1)},
       {45, 1, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const IrqFloor floor = irq_thread_floor(c.kernel);
    EXPECT_EQ(floor.priority, c.floor.priority);
    EXPECT_EQ(floor.policy, c.floor.policy);
    EXPECT_EQ(floor.assumed, c.floor.assumed);
  }
}

TEST(RtWarnings, AtOrAboveTheInterruptThreads) {
  const RtFacts quiet;  // nothing isolated, throttling unknown: only this rule speaks
  // One task for each side of the rule: below the floor, exactly at it, above it, a deadline task
  // with real-time priority 0, a merely niced task, and a kernel thread at 99. Equal counts as a
  // warning; the deadline task and the kernel thread do not get one.
  const std::vector<ProcInfo> tasks = {
      user_task(10, "low", 10, 1),         user_task(11, "at", 50, 1),
      user_task(12, "above", 60, 2),       user_task(13, "deadline", 0, 6),
      proc_info(14, "nice", -5, 15, 0, 0), kernel_thread(15, "migration/0", 99, 1)};
  EXPECT_EQ(warning_lines(quiet, tasks, "/nonexistent"),
            "rt: warning: 11 at FIFO 50 at or above the interrupt threads (FIFO 50 assumed)\n"
            "rt: warning: 12 above RR 60 at or above the interrupt threads (FIFO 50 assumed)\n");
  std::vector<ProcInfo> with_irq = tasks;
  // A visible interrupt thread at 55 replaces the assumed 50. The task at 50 is now below it and
  // drops out, the one at 60 stays, and "assumed" disappears from the text.
  with_irq.push_back(kernel_thread(132, "irq/24-ACPI:Ged", 55, 1));
  EXPECT_EQ(warning_lines(quiet, with_irq, "/nonexistent"),
            "rt: warning: 12 above RR 60 at or above the interrupt threads (FIFO 55)\n");
}

TEST(RtWarnings, NotIsolatedFromTheTasksAffinity) {
  const TempDir proc{"prioscope-rt-proc"};
  // The list is surrounded by its neighbours in a real status file. Cpus_allowed begins with the
  // same letters and holds a hexadecimal mask (c is CPUs 2 and 3), so a reader that matched too
  // little of the name would take the mask for the list.
  const auto status = [&](const std::string& dir, const char* cpus) {
    proc.write(dir + "/status", std::string("Name:\tx\nCpus_allowed:\tc\nCpus_allowed_list:\t") + cpus +
                                    "\nMems_allowed_list:\t0\n");
  };
  status("20", "2-3");
  status("21", "0-3");
  status("22", "3");
  status("23/task/24", "1");
  status("25", "bad");
  RtFacts facts;
  // The text and the parsed set are separate fields, and a test that fills the facts by hand has
  // to keep them equal. The rule compares against the set.
  facts.isolated.list = "2-3";
  facts.isolated.cpus = *parse_cpu_list("2-3");
  // A task is warned about when at least one CPU it may use is not isolated: 0-3 brings in 0 and
  // 1, and the thread sits on CPU 1. CPU 3 alone lies within 2-3. A list that does not parse (25)
  // and a task without a status file (26) give no warning, since a task can end between the scan
  // and this read. The priorities of 10 keep the interrupt thread rule quiet.
  const std::vector<ProcInfo> tasks = {user_task(20, "inside", 10, 1),     user_task(21, "spread", 10, 1),
                                       user_task(22, "one", 10, 2),        user_task(24, "thread", 10, 1, 23),
                                       user_task(25, "unreadable", 10, 1), user_task(26, "gone", 10, 1)};
  EXPECT_EQ(warning_lines(facts, tasks, proc.path.c_str()),
            "rt: warning: 21 spread FIFO 10 may run on CPUs that are not isolated\n"
            "rt: warning: 24 thread FIFO 10 may run on CPUs that are not isolated\n");
  // tasks[1] is 21, whose whole list must come back, including the CPUs that are not isolated.
  EXPECT_EQ(task_affinity(proc.path.c_str(), tasks[1]), parse_cpu_list("0-3"));

  facts.isolated = {};  // nothing isolated: no affinity is read
  EXPECT_EQ(warning_lines(facts, tasks, proc.path.c_str()), "");
}

TEST(RtWarnings, ThrottledOnceForTheFirstRealTimeUserTask) {
  RtFacts facts;
  facts.throttling = {950000, 1000000, ""};
  // The limit covers real-time tasks together, so one warning is enough. It goes to the first
  // match in list order, not to the highest priority: 4 at RR 10 is named ahead of 5 at FIFO 20.
  // The kernel thread and the niced task before it are passed over.
  const std::vector<ProcInfo> tasks = {kernel_thread(2, "watchdogd", 50, 1),
                                       proc_info(3, "nice", 5, 25, 0, 0), user_task(4, "first", 10, 2),
                                       user_task(5, "second", 20, 1)};
  EXPECT_EQ(warning_lines(facts, tasks, "/nonexistent"),
            "rt: warning: 4 first RR 10 is throttled to 950000 of every 1000000 us\n");
  // Three ways of not being throttled: no limit, a limit as large as the period, and files that
  // could not be read. An unknown setting must not produce a warning.
  for (const RtThrottling& off : {RtThrottling{-1, 1000000, ""}, RtThrottling{1000000, 1000000, ""},
                                  RtThrottling{0, 0, "sched_rt_runtime_us: Permission denied"}}) {
    facts.throttling = off;
    EXPECT_EQ(warning_lines(facts, tasks, "/nonexistent"), "");
  }
}

// --- one whole fixture machine ---

// Throttled, isolated, with a refusing cgroup and sched_ext running; three user tasks
// and two interrupt threads.
struct WholeMachine {
  FixtureMachine machine;
  TempDir proc{"prioscope-rt-proc"};
  // The interrupt threads come first and set the floor at a real FIFO 50, so no message says
  // "assumed". The quote in at"50 is there for the JSON output, which has to escape it, while the
  // text prints it as it is.
  std::vector<ProcInfo> unusual = {kernel_thread(132, "irq/24-ACPI:Ged", 50, 1),
                                   kernel_thread(133, "irq/25-ACPI:Ged", 50, 1), user_task(200, "low", 10, 1),
                                   user_task(201, "at\"50", 50, 1), user_task(202, "above", 60, 2)};
  WholeMachine() {
    machine.write("sys/kernel/sched_ext/state", "enabled\n");
    machine.write("sys/kernel/sched_ext/root/ops", "scx_simple\n");
    machine.write("sys/devices/system/cpu/isolated", "2-3\n");
    machine.write("sys/devices/system/cpu/nohz_full", "2-3\n");
    machine.write("proc-sys/kernel/sched_rt_runtime_us", "950000\n");
    machine.write("proc-sys/kernel/sched_rt_period_us", "1000000\n");
    write_cgroups(machine, {{"", "950000\n", "1\n"}, {"/user.slice", "0\n", "300\n"}}, "tasks");
    // The third character of the pid picks out 201, which gets CPU 2 and so stays within the
    // isolated 2-3. 200 and 202 get 0-3 and are warned about. That gives each task its own mix:
    // 200 is throttled and not isolated, 201 only reaches the floor, and 202 is above it and not
    // isolated.
    for (const char* pid : {"200", "201", "202"})
      proc.write(std::string(pid) + "/status",
                 std::string("Cpus_allowed_list:\t") + (pid[2] == '1' ? "2" : "0-3") + "\n");
  }
  // Reads the tree anew on each call, so two calls can be compared with each other. The
  // constructor writes no realtime file, which leaves the kernel line to dynamic_version.
  RtFacts facts() const { return read_rt_facts(machine.roots(), dynamic_version); }
};

TEST(RtOutput, TheWholeTextOfOneMachine) {
  const WholeMachine m;
  const RtFacts facts = m.facts();
  std::string out;
  append_rt_lines(out, facts, rt_warnings(facts, m.unusual, m.proc.path.c_str()));
  // The facts have a fixed order and the warnings follow the tasks in list order. Within one task
  // the order is interrupt threads, isolation, throttling, and the throttling warning appears
  // once, with 200 as the first real-time user task.
  EXPECT_EQ(out,
            "rt: kernel: not PREEMPT_RT (PREEMPT_DYNAMIC)\n"
            "rt: throttling: real-time tasks may use 950000 of every 1000000 us (95%)\n"
            "rt: RT group scheduling: on; real-time refused in cgroup /user.slice\n"
            "rt: isolated CPUs: 2-3; nohz_full: 2-3\n"
            "rt: sched_ext: enabled (scx_simple)\n"
            "rt: warning: 200 low FIFO 10 may run on CPUs that are not isolated\n"
            "rt: warning: 200 low FIFO 10 is throttled to 950000 of every 1000000 us\n"
            "rt: warning: 201 at\"50 FIFO 50 at or above the interrupt threads (FIFO 50)\n"
            "rt: warning: 202 above RR 60 at or above the interrupt threads (FIFO 50)\n"
            "rt: warning: 202 above RR 60 may run on CPUs that are not isolated\n");
}

TEST(RtOutput, FactsReadOnAThreadOfTheirOwnAreTheSame) {
  const WholeMachine m;
  // get() waits for the reading thread and hands over its result; a std::future gives it only
  // once, so the facts are kept in a variable for both checks.
  std::future<RtFacts> reading = read_rt_facts_async(m.machine.roots(), dynamic_version);
  const RtFacts facts = reading.get();
  EXPECT_EQ(fact_lines(facts), fact_lines(m.facts()));
  // Equal texts alone would also pass if both reads had failed in the same way. This shows that
  // the tree was really read.
  EXPECT_EQ(facts.group.refused, std::vector<std::string>{"/user.slice"});
}

TEST(RtOutput, TheWholeJsonOfOneMachineAndItsUnknowns) {
  const WholeMachine m;
  const RtFacts facts = m.facts();
  std::string out;
  append_rt_json(out, facts, rt_warnings(facts, m.unusual, m.proc.path.c_str()));
  // The object ends with a comma because the console puts it in front of another key of the same
  // JSON object. Only the above_irq_threads rule carries irq_priority, the floor it was compared
  // with.
  EXPECT_EQ(
      out, R"("rt":{"preempt":"PREEMPT_DYNAMIC","rt_runtime_us":950000,"rt_period_us":1000000,)"
           R"("rt_group_sched":true,"rt_refused_cgroups":["/user.slice"],"isolated":"2-3","nohz_full":"2-3",)"
           R"("sched_ext":"scx_simple","warnings":[)"
           R"({"rule":"not_isolated","pid":200,"name":"low"},)"
           R"({"rule":"throttled","pid":200,"name":"low"},)"
           R"({"rule":"above_irq_threads","pid":201,"name":"at\"50","irq_priority":50},)"
           R"({"rule":"above_irq_threads","pid":202,"name":"above","irq_priority":50},)"
           R"({"rule":"not_isolated","pid":202,"name":"above"}]},)");

  // An empty machine: absent files give their words, unreadable ones null.
  const FixtureMachine bare;
  bare.unreadable("sys/kernel/realtime");
  bare.unreadable("sys/devices/system/cpu/isolated");
  out.clear();
  append_rt_json(out, read_rt_facts(bare.roots(), dynamic_version), {});
  EXPECT_EQ(
      out,
      R"("rt":{"preempt":null,"rt_runtime_us":null,"rt_period_us":null,"rt_group_sched":null,)"
      R"("rt_refused_cgroups":[],"isolated":null,"nohz_full":null,"sched_ext":"not built","warnings":[]},)");
  bare.write("sys/kernel/sched_ext/state", "disabled\n");
  // An empty mask is the string "", whereas the absent file before it gave null, so a reader of
  // the JSON can tell "none" from "not built". The realtime and isolated files are still
  // unreadable here: isolated stays null, but preempt is known this time because the version text
  // says PREEMPT_RT.
  bare.write("sys/devices/system/cpu/nohz_full", "\n");
  write_cgroups(bare, {{"", "950000\n", "1\n"}}, "tasks");
  out.clear();
  append_rt_json(out, read_rt_facts(bare.roots(), "#1 SMP PREEMPT_RT"), {});
  EXPECT_EQ(
      out,
      R"("rt":{"preempt":"PREEMPT_RT","rt_runtime_us":null,"rt_period_us":null,"rt_group_sched":true,)"
      R"("rt_refused_cgroups":[],"isolated":null,"nohz_full":"","sched_ext":"disabled","warnings":[]},)");
}

TEST(RtOutput, TheMetricsOfOneMachineAndOfUnknowns) {
  const WholeMachine m;
  const RtFacts facts = m.facts();
  std::string out;
  append_rt_metrics(out, facts, rt_warnings(facts, m.unusual, m.proc.path.c_str()));
  // The ratio is 950000 / 1000000 = 0.95 and the isolated list 2-3 counts as 2 CPUs. The warnings
  // add up by rule over all tasks: two at or above the interrupt threads, two not isolated, one
  // throttled.
  EXPECT_EQ(
      out,
      "# HELP prioscope_rt_warnings Warnings of the real-time check about user tasks, by rule.\n"
      "# TYPE prioscope_rt_warnings gauge\n"
      "prioscope_rt_warnings{rule=\"above_irq_threads\"} 2\n"
      "prioscope_rt_warnings{rule=\"not_isolated\"} 2\n"
      "prioscope_rt_warnings{rule=\"throttled\"} 1\n"
      "# HELP prioscope_preempt_rt 1 when the kernel is PREEMPT_RT, else 0.\n"
      "# TYPE prioscope_preempt_rt gauge\n"
      "prioscope_preempt_rt 0\n"
      "# HELP prioscope_rt_runtime_ratio Share of every period that real-time tasks may use; 1 when they "
      "are not throttled.\n"
      "# TYPE prioscope_rt_runtime_ratio gauge\n"
      "prioscope_rt_runtime_ratio 0.95\n"
      "# HELP prioscope_isolated_cpus CPUs isolated from the scheduler's balancing.\n"
      "# TYPE prioscope_isolated_cpus gauge\n"
      "prioscope_isolated_cpus 2\n");

  const FixtureMachine bare;
  bare.unreadable("sys/kernel/realtime");
  bare.unreadable("sys/devices/system/cpu/isolated");
  out.clear();
  append_rt_metrics(out, read_rt_facts(bare.roots(), dynamic_version), {});
  // Unknown facts are NaN, so they cannot be taken for a real 0, while a rule without warnings
  // still prints its 0 and keeps its series. The newline in front makes the match a sample line
  // and not the HELP or TYPE line that names the same metric; the last text starts in mid-line and
  // has none.
  for (const char* line : {"\nprioscope_preempt_rt NaN\n", "\nprioscope_rt_runtime_ratio NaN\n",
                           "\nprioscope_isolated_cpus NaN\n", "{rule=\"throttled\"} 0\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
  // The directory that stood in for an unreadable file has to go before a file of the same name
  // can be written.
  fs::remove_all(bare.temp.path / "sys/kernel/realtime");
  bare.write("sys/kernel/realtime", "1\n");
  bare.write("proc-sys/kernel/sched_rt_runtime_us", "-1\n");
  bare.write("proc-sys/kernel/sched_rt_period_us", "1000000\n");
  out.clear();
  append_rt_metrics(out, read_rt_facts(bare.roots(), dynamic_version), {});
  EXPECT_NE(out.find("\nprioscope_preempt_rt 1\n"), std::string::npos) << out;
  // A runtime of -1 means no limit, so the share is 1 and not a negative ratio.
  EXPECT_NE(out.find("\nprioscope_rt_runtime_ratio 1\n"), std::string::npos) << out;
}

// --- the console's run with --rt-check on a fixture machine ---

// A process table (init, a FIFO 60 and an RR 10 user task) with its sys/ and self/mountinfo,
// a cpu hierarchy with a refusing cgroup, and a /sys with CPUs 2-3 isolated.
struct ConsoleMachine {
  TempDir temp{"prioscope-rt-console"};
  ConsoleMachine() {
    temp.write("proc/1/stat", stat_line(1, "init", {}));
    // Priority -61 is -1 minus 60, in step with rt_priority. At 60 this task is above the assumed
    // floor of 50, and its CPUs 0-3 reach outside the isolated 2-3, so it meets both of those
    // rules. 41 at RR 10 on CPUs 2-3 meets neither and can only get the throttling warning.
    temp.write("proc/40/stat", stat_line(40, "rtapp", {.priority = -61, .rt_priority = 60, .policy = 1}));
    temp.write("proc/40/status", "Cpus_allowed_list:\t0-3\n");
    temp.write("proc/41/stat", stat_line(41, "rrapp", {.priority = -11, .rt_priority = 10, .policy = 2}));
    temp.write("proc/41/status", "Cpus_allowed_list:\t2-3\n");
    temp.write("proc/sys/kernel/sched_rt_runtime_us", "950000\n");
    temp.write("proc/sys/kernel/sched_rt_period_us", "1000000\n");
    // The mount point is the fixture's own cgroup/ with its full path, so the console walks this
    // tree and not the cgroups of the machine that runs the test.
    temp.write("proc/self/mountinfo", "37 36 0:33 / " + temp.file("cgroup") + " rw - cgroup cgroup rw,cpu\n");
    temp.write("cgroup/cpu.rt_runtime_us", "950000\n");
    temp.write("cgroup/tasks", "1\n40\n");
    // The one refusing cgroup: a budget of 0 and task 41 in it. The root above has a budget, so
    // group scheduling reads as on and only /batch is named.
    temp.write("cgroup/batch/cpu.rt_runtime_us", "0\n");
    temp.write("cgroup/batch/tasks", "41\n");
    temp.write("sys/devices/system/cpu/isolated", "2-3\n");
    temp.write("sys/kernel/sched_ext/state", "disabled\n");
  }
  RunResult run(const std::vector<std::string>& args) const {
    // Both strings need names here, since the options hold bare pointers into them that must stay
    // valid until run_console_at returns.
    const std::string proc = temp.file("proc"), sys = temp.file("sys");
    return run_console_at(args, {.proc = proc.c_str(), .sys = sys.c_str()});
  }
  // The two real-time tasks in the order the directory lists them, as the scan meets them.
  bool fifo_first() const {
    // The order in which a directory lists its entries is up to the filesystem. The console prints
    // the tasks in that order, so the expected texts are built from what this directory really
    // gives instead of assuming that 40 comes first.
    for (const std::string& name : directory_order(temp.path / "proc"))
      if (name == "40" || name == "41") return name == "40";
    return true;
  }
  std::string report() const {
    const std::string fifo =
        "    40 rtapp                nice +0  priority -61  rt_priority 60  policy FIFO\n";
    const std::string rr = "    41 rrapp                nice +0  priority -11  rt_priority 10  policy RR\n";
    // Three scanned are 1, 40 and 41; the sys and self directories beside them are not processes.
    // init has default values and is counted but not listed.
    return (fifo_first() ? fifo + rr : rr + fifo) +
           "3 processes scanned, 2 with unusual nice/priority (2 real-time)\n";
  }
  // The first of them is the one the throttling warning names.
  std::string throttled() const { return fifo_first() ? "40 rtapp FIFO 60" : "41 rrapp RR 10"; }
};

// This kernel's line: the one fact that comes from outside the fixture.
std::string kernel_line() {
  // The console takes the version text from the running kernel, and the fixture has no realtime
  // file to overrule it. The expected line is therefore worked out from the same text, so the test
  // passes on any kernel.
  const std::string word = preempt_word(kernel_version_text());
  return word == "PREEMPT_RT" ? "rt: kernel: PREEMPT_RT\n" : "rt: kernel: not PREEMPT_RT (" + word + ")\n";
}

TEST(RtConsole, TheLinesComeBeforeTheSelfTestLineAndTheStatusStays) {
  const ConsoleMachine machine;
  const std::string throttled =
      "rt: warning: " + machine.throttled() + " is throttled to 950000 of every 1000000 us\n";
  // Warnings follow the order of the tasks, and the throttling one goes with the first of them. If
  // 41 is listed first, it stands before both warnings of 40; if 40 is first, it comes after them,
  // as the last rule of that task.
  const std::string rt_lines =
      kernel_line() +
      "rt: throttling: real-time tasks may use 950000 of every 1000000 us (95%)\n"
      "rt: RT group scheduling: on; real-time refused in cgroup /batch\n"
      "rt: isolated CPUs: 2-3; nohz_full: not built\n"
      "rt: sched_ext: disabled\n" +
      (machine.fifo_first() ? "" : throttled) +
      "rt: warning: 40 rtapp FIFO 60 at or above the interrupt threads (FIFO 50 assumed)\n"
      "rt: warning: 40 rtapp FIFO 60 may run on CPUs that are not isolated\n" +
      (machine.fifo_first() ? throttled : "");
  const std::string report = machine.report();
  const RunResult plain = machine.run({"--rt-check"});
  EXPECT_EQ(plain.output, report + rt_lines);
  // Warnings are advice and leave the exit status at 0.
  EXPECT_EQ(plain.status, 0);
  EXPECT_TRUE(plain.errors.empty());
  const RunResult selftest = machine.run({"--selftest", "--rt-check", "--no-kernel"});
  // The real-time lines go between the counts and the selftest line, which stays last. The fixture
  // has no kernel threads, so the count of those not listed is 0.
  EXPECT_EQ(selftest.output, report +
                                 "0 kernel threads with unusual nice/priority not listed (0 real-time)\n" +
                                 rt_lines + "selftest: ok (3 scanned)\n");
  EXPECT_EQ(selftest.status, 0);
  // Without it, not a byte of it.
  EXPECT_EQ(machine.run({}).output, report);
}

TEST(RtConsole, JsonHoldsTheObjectBeforeUnusualAndTheMetricsFileTheGauges) {
  const ConsoleMachine machine;
  const std::string metrics = machine.temp.file("prioscope.prom");
  const RunResult run = machine.run({"--json", "--selftest", "--rt-check", "--metrics", metrics});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.errors.empty());
  const std::string word = preempt_word(kernel_version_text());
  // The same shift as in the text output: the throttling entry belongs to whichever task the
  // directory lists first, and stands before or after the two entries of 40.
  const std::string throttled = machine.fifo_first() ? R"({"rule":"throttled","pid":40,"name":"rtapp"})"
                                                     : R"({"rule":"throttled","pid":41,"name":"rrapp"})";
  const std::string fifo = R"({"rule":"above_irq_threads","pid":40,"name":"rtapp","irq_priority":50},)"
                           R"({"rule":"not_isolated","pid":40,"name":"rtapp"})";
  // Compares everything ahead of the task array, which also proves that the object stands before
  // it. nohz_full is null because the fixture has no such file.
  EXPECT_EQ(run.output.substr(0, run.output.find("\"unusual\":")),
            R"({"scanned":3,"listed":2,"real_time":2,"selftest":"ok","rt":{"preempt":")" + word +
                R"(","rt_runtime_us":950000,"rt_period_us":1000000,"rt_group_sched":true,)"
                R"("rt_refused_cgroups":["/batch"],"isolated":"2-3","nohz_full":null,"sched_ext":"disabled",)"
                R"("warnings":[)" +
                (machine.fifo_first() ? fifo + "," + throttled : throttled + "," + fifo) + "]},");
  const std::string file = read_file(metrics);
  const std::size_t rt_at = file.find("# HELP prioscope_rt_warnings ");
  ASSERT_NE(rt_at, std::string::npos) << file;
  // If the scan's family were missing, find would give npos, the largest value, and the comparison
  // would fail as well. It thus checks both presence and order.
  EXPECT_LT(file.find("# HELP prioscope_scan_duration_seconds "), rt_at) << "after the scan's families";
  for (const char* line : {"\nprioscope_rt_warnings{rule=\"above_irq_threads\"} 1\n",
                           "\nprioscope_rt_warnings{rule=\"not_isolated\"} 1\n",
                           "\nprioscope_rt_warnings{rule=\"throttled\"} 1\n",
                           "\nprioscope_rt_runtime_ratio 0.95\n", "\nprioscope_isolated_cpus 2\n"})
    EXPECT_NE(file.find(line), std::string::npos) << line << " in\n" << file;
  // Without it the file has none of them.
  ASSERT_EQ(machine.run({"--metrics", metrics}).status, 0);
  // The second run writes to the same path, so this also shows that the file is replaced and no
  // gauges from the earlier run are left in it.
  EXPECT_EQ(read_file(metrics).find("prioscope_rt_"), std::string::npos);
}

TEST(RtConsole, NothingScannedStillTellsTheSetUpAndAWatchRefusesIt) {
  const ConsoleMachine machine;
  const TempDir empty{"prioscope-rt-empty"};
  const std::string sys = machine.temp.file("sys");
  // An empty proc directory together with the fixture's sys/. Finding no process gives status 1,
  // yet the facts are still printed: those read from proc are unknown with their reasons, and
  // those from sys/ are complete.
  const RunResult run = run_console_at({"--rt-check"}, {.proc = empty.path.c_str(), .sys = sys.c_str()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output,
            "0 processes scanned, 0 with unusual nice/priority (0 real-time)\n" + kernel_line() +
                "rt: throttling: unknown (sched_rt_runtime_us: No such file or directory)\n"
                "rt: RT group scheduling: unknown (/proc/self/mountinfo: No such file or directory)\n"
                "rt: isolated CPUs: 2-3; nohz_full: not built\n"
                "rt: sched_ext: disabled\n");
  // The combination is turned down before anything is scanned or printed, with status 2 to tell
  // wrong usage from the failed run above.
  const RunResult watch = machine.run({"--watch", "--rt-check"});
  EXPECT_EQ(watch.status, 2);
  EXPECT_EQ(watch.output, "");
  EXPECT_EQ(watch.errors,
            std::vector<std::string>{"prioscope: error: --watch cannot be combined with --rt-check"});
}

}  // namespace
