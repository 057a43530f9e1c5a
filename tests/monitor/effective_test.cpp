/*
 * Checks how the reasons a task's real CPU or I/O share differs from what its nice value suggests
 * are found, written and counted. The first tests take the layers one at a time: parsing autogroup
 * text, wording one reason, walking a cgroup tree, and choosing the reasons that hold for a task.
 * The pass tests then build a fake /proc and cgroup tree in a temporary directory and run
 * scan_effective over a hand-made scan result. The last group hands ready-made entries to the text
 * report, the JSON, the metrics and the change detection. Small builders at namespace scope supply
 * the inputs, and each test builds its own data.
 */
#include <gtest/gtest.h>

#include "monitor/effective.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "monitor/json_report.h"
#include "monitor/metrics.h"
#include "monitor/report.h"
#include "monitor/watch.h"
#include "proc_stat.h"
#include "temp_dir.h"

namespace {

// Leaves every field but the kind at its default, so a test sets just the fields that its kind of
// reason prints.
EffectiveReason reason(ReasonKind kind) {
  EffectiveReason r;
  r.kind = kind;
  return r;
}

EffectiveReason in_cgroup(ReasonKind kind, const char* cgroup) {
  EffectiveReason r = reason(kind);
  r.cgroup = cgroup;
  return r;
}

TEST(EffectiveTexts, ReadsAutogroupFiles) {
  // The parser has to match the whole content: the final newline may be missing, as in the third
  // entry, but a missing leading slash, a group that is not a number, no nice value or an extra
  // field after it gives no autogroup rather than a partial one.
  const std::pair<const char*, std::optional<Autogroup>> cases[] = {
      {"/autogroup-32 nice 0\n", Autogroup{32, 0}},
      {"/autogroup-7 nice 10\n", Autogroup{7, 10}},
      {"/autogroup-1190 nice -5", Autogroup{1190, -5}},
      {"", std::nullopt},  // a task in no autogroup (init, kernel threads) has an empty file
      {"\n", std::nullopt},
      {"/autogroup-x nice 1\n", std::nullopt},
      {"/autogroup-3 nice\n", std::nullopt},
      {"/autogroup-3 nice 1 2\n", std::nullopt},
      {"autogroup-3 nice 1\n", std::nullopt},
  };
  for (const auto& [content, group] : cases) EXPECT_EQ(parse_autogroup(content), group) << content;
}

TEST(EffectiveTexts, WritesEachReasonAsTextAndJson) {
  struct Case {
    EffectiveReason reason;
    const char* text;
    const char* json;
  };
  // The order matters: the checks after the loop pick entries 0 (autogroup 32), 4 (shares) and 15
  // (I/O idle) by index, so a case inserted in the middle shifts them. Add new cases at the end or
  // adjust those indices.
  std::vector<Case> cases;
  EffectiveReason r = reason(ReasonKind::nice_within_autogroup);
  r.autogroup = 32;
  cases.push_back(
      {r, "nice only within autogroup 32", R"({"reason":"nice_within_autogroup","autogroup":32})"});
  r = reason(ReasonKind::autogroup_nice);
  r.autogroup = 32;
  r.nice = 10;
  cases.push_back({r, "autogroup 32 nice +10", R"({"reason":"autogroup_nice","autogroup":32,"nice":10})"});
  // Only the nice changes, and autogroup 32 carries over from the case above. The text prints an
  // explicit sign for both directions (+10, -4), while JSON has the plain number 10 or -4.
  r.nice = -4;
  cases.push_back({r, "autogroup 32 nice -4", R"({"reason":"autogroup_nice","autogroup":32,"nice":-4})"});
  r = in_cgroup(ReasonKind::cgroup_weight, "/user.slice/a b");
  r.value = 50;
  cases.push_back({r, "cgroup /user.slice/a b weight 50",
                   R"({"reason":"cgroup_weight","cgroup":"/user.slice/a b","weight":50})"});
  r = in_cgroup(ReasonKind::cgroup_shares, "/low");
  r.value = 10;
  cases.push_back({r, "cgroup /low shares 10", R"({"reason":"cgroup_shares","cgroup":"/low","shares":10})"});
  r = in_cgroup(ReasonKind::cgroup_idle, "/bg\t\x1b");  // a path's control bytes cannot reach the terminal
  cases.push_back({r, "cgroup /bg?? idle", R"({"reason":"cgroup_idle","cgroup":"/bg\u0009\u001b"})"});
  r = in_cgroup(ReasonKind::cpu_max, "/capped");
  r.quota_us = 10000;
  r.period_us = 100000;
  cases.push_back({r, "cgroup /capped cpu.max 10000/100000 (10%)",
                   R"({"reason":"cpu_max","cgroup":"/capped","quota_us":10000,"period_us":100000})"});
  // With v1 set the text says "quota" instead of "cpu.max", because cgroup v1 has no file of that
  // name. The JSON reason stays cpu_max, so its readers handle one kind for both versions.
  r.v1 = true;
  // 33333 of 100000 is 33.333%, and the text drops the fraction to give 33%.
  r.quota_us = 33333;
  cases.push_back({r, "cgroup /capped quota 33333/100000 (33%)",
                   R"({"reason":"cpu_max","cgroup":"/capped","quota_us":33333,"period_us":100000})"});
  // A quota above its period is valid and means more than one CPU's worth of time: 250000/100000
  // is printed as 250%, not capped at 100%.
  r.quota_us = 250000;
  cases.push_back({r, "cgroup /capped quota 250000/100000 (250%)",
                   R"({"reason":"cpu_max","cgroup":"/capped","quota_us":250000,"period_us":100000})"});
  r = in_cgroup(ReasonKind::throttled, "/capped");
  r.nr_throttled = 20;
  r.nr_periods = 21;
  cases.push_back({r, "throttled 20 of 21 periods",
                   R"({"reason":"throttled","cgroup":"/capped","nr_throttled":20,"nr_periods":21})"});
  r = reason(ReasonKind::uclamp);
  r.uclamp = {128, 512};
  cases.push_back({r, "uclamp 128-512", R"({"reason":"uclamp","min":128,"max":512})"});
  r = reason(ReasonKind::slice);
  // 1000000 ns is a whole number of milliseconds and prints as 1ms. The 2800000 ns below is not,
  // so it prints as 2800us instead of a rounded 2ms or 3ms. JSON gives nanoseconds in both cases.
  r.slice_ns = 1000000;
  cases.push_back({r, "slice 1ms", R"({"reason":"slice","slice_ns":1000000})"});
  r.slice_ns = 2800000;
  cases.push_back({r, "slice 2800us", R"({"reason":"slice","slice_ns":2800000})"});
  r = reason(ReasonKind::io);
  r.io = {IoClass::realtime, 3};
  cases.push_back({r, "io realtime 3", R"({"reason":"io","class":"realtime","level":3})"});
  r.io = {IoClass::best_effort, 7};
  cases.push_back({r, "io best-effort 7", R"({"reason":"io","class":"best-effort","level":7})"});
  // The idle class comes without a level here: the text leaves it out, and JSON writes null so
  // that the key is still present.
  r.io = {IoClass::idle, std::nullopt};
  cases.push_back({r, "io idle", R"({"reason":"io","class":"idle","level":null})"});
  for (const Case& c : cases) {
    EXPECT_EQ(reason_text(c.reason), c.text);
    std::string json;
    // The function takes a list, so a single reason comes out wrapped in brackets, which the
    // expected string adds around c.json.
    append_effective_json(json, {c.reason});
    EXPECT_EQ(json, std::string("[") + c.json + "]") << c.text;
  }

  // With no reasons the text gains nothing, not even an empty bracket, so an ordinary task's line
  // is unchanged. JSON still writes an empty array.
  std::string text = "line";
  append_effective_text(text, {});
  EXPECT_EQ(text, "line");
  append_effective_text(text, {cases[0].reason, cases[4].reason, cases[15].reason});
  EXPECT_EQ(text, "line  [effective: nice only within autogroup 32; cgroup /low shares 10; io idle]");
  std::string json;
  append_effective_json(json, {});
  EXPECT_EQ(json, "[]");
  // The string was not cleared and already holds "[]", so the expected value starts with "[][".
  // This shows that the function appends and leaves what was there alone.
  append_effective_json(json, {cases[0].reason, cases[4].reason});
  EXPECT_EQ(
      json,
      R"([][{"reason":"nice_within_autogroup","autogroup":32},{"reason":"cgroup_shares","cgroup":"/low","shares":10}])");
}

// A v2 tree of nested limits: /a (weight 50, capped 50%, throttled) over /a/b (idle,
// capped 20%, never throttled) over /a/b/c (defaults, the controller off below it).
CpuTree nested_tree() {
  CpuTree tree;
  tree.mount = CgroupMount{true, "/sys/fs/cgroup", "/"};
  // Appends a cgroup and returns its index. A parent has to be added before its children, since a
  // node with the controller off copies its parent's cpu_cgroup: /a/b/c/d at index 4 gets 3, the
  // index of /a/b/c. The root has no parent to copy from and so must be added with has_cpu true.
  // Its parent of -1 also makes applies false, which keeps it from giving reasons.
  auto add = [&](const char* path, int parent, bool has_cpu) {
    CpuCgroup node;
    node.path = path;
    node.parent = parent;
    node.has_cpu = has_cpu;
    node.applies = parent >= 0;
    const int index = static_cast<int>(tree.cgroups.size());
    node.cpu_cgroup = has_cpu ? index : tree.cgroups[parent].cpu_cgroup;
    tree.cgroups.push_back(node);
    return index;
  };
  add("/", -1, true);
  const int a = add("/a", 0, true);
  tree.cgroups[a].cpu.weight = 50;
  tree.cgroups[a].cpu.quota_us = 50000;
  // Periods come first, then throttled ones: this is 3 of 40. The 12 periods and 0 throttled ones
  // of /a/b below make it a capped cgroup that never hit its cap.
  tree.cgroups[a].stat = {40, 3};
  const int b = add("/a/b", a, true);
  tree.cgroups[b].cpu.idle = true;
  tree.cgroups[b].cpu.quota_us = 20000;
  tree.cgroups[b].stat = {12, 0};
  const int c = add("/a/b/c", b, true);
  add("/a/b/c/d", c, false);
  return tree;
}

TEST(EffectiveRules, GivesEveryLimitFromTheTasksCgroupUpNearestFirst) {
  // Index 4 is /a/b/c/d, whose own controller is off, so the walk starts from /a/b/c. That one is
  // at its defaults and adds nothing, then /a/b gives idle and its cap, and /a its weight and cap.
  // No period is set in the tree, so the 100000 in the texts is the field's default.
  const CpuTree tree = nested_tree();
  std::vector<std::string> texts;
  for (const EffectiveReason& r : cgroup_reasons(tree, 4)) texts.push_back(reason_text(r));
  // The nearest capped cgroup (/a/b) was never throttled: no throttling reason, though /a was.
  const std::vector<std::string> expected = {"cgroup /a/b idle", "cgroup /a/b cpu.max 20000/100000 (20%)",
                                             "cgroup /a weight 50", "cgroup /a cpu.max 50000/100000 (50%)"};
  EXPECT_EQ(texts, expected);

  // Seen from /a itself, the nearest capped cgroup is /a, so its 3 throttled periods of 40 now do
  // become a reason, after its weight and cap.
  texts.clear();
  for (const EffectiveReason& r : cgroup_reasons(tree, 1)) texts.push_back(reason_text(r));
  EXPECT_EQ(texts, (std::vector<std::string>{"cgroup /a weight 50", "cgroup /a cpu.max 50000/100000 (50%)",
                                             "throttled 3 of 40 periods"}));
  EXPECT_TRUE(cgroup_reasons(tree, 0).empty());  // the root sets nothing
  // A tree with no cgroups at all must give an empty list, though index 0 is past its end.
  EXPECT_TRUE(cgroup_reasons(CpuTree{}, 0).empty());
}

TEST(EffectiveRules, AppliesEachReasonOnlyWhereTheKernelWouldUseIt) {
  CpuTree tree = nested_tree();
  // Three reasons from /a: weight, cap and throttling. Cases that pass this chain for a task whose
  // policy ignores cgroup shares must still come out empty.
  const Reasons chain = cgroup_reasons(tree, 1);
  // The flag says whether autogroups are enabled and the number is the usual slice in nanoseconds,
  // so the two rule sets differ in the autogroup switch alone.
  const ShareRules on{true, 2800000};
  const ShareRules off{false, 2800000};
  // The policy is the Linux number: 0 OTHER, 1 FIFO, 2 RR, 3 BATCH, 5 IDLE, 6 DEADLINE. Clamps,
  // slice and I/O class stay at their defaults unless a case sets them afterwards.
  auto share = [](std::int32_t policy, std::int32_t nice, std::optional<Autogroup> group, bool root) {
    TaskShare s;
    s.policy = policy;
    s.nice = nice;
    s.autogroup = group;
    s.root_cgroup = root;
    return s;
  };
  auto kinds = [](const Reasons& reasons) {
    std::vector<ReasonKind> out;
    for (const EffectiveReason& r : reasons) out.push_back(r.kind);
    return out;
  };
  using K = ReasonKind;
  struct Case {
    const char* what;
    TaskShare share;
    // A reference, and one case below binds it to a temporary ShareRules. Brace-initializing the
    // array extends that temporary's life to the array's; moving the cases into a std::vector
    // would leave the reference dangling.
    const ShareRules& rules;
    const Reasons& chain;
    std::vector<ReasonKind> kinds;
  };
  const Reasons none;
  TaskShare clamped = share(0, 0, std::nullopt, true);
  clamped.uclamp = UtilClamp{0, 512};
  TaskShare unclamped = clamped;
  unclamped.uclamp = UtilClamp{};
  // A BATCH task with a 1 ms slice where the usual one is 2.8 ms. The three copies that follow
  // each change one thing (the slice, the kernel flag, the policy) that should make the slice
  // reason vanish.
  TaskShare short_slice = share(3, 0, std::nullopt, true);
  short_slice.slice_ns = 1000000;
  TaskShare usual_slice = short_slice;
  usual_slice.slice_ns = 2800000;
  TaskShare kernel_slice = short_slice;
  kernel_slice.kernel = true;
  TaskShare idle_policy_slice = short_slice;
  idle_policy_slice.policy = 5;
  TaskShare io_idle = share(1, 0, std::nullopt, true);  // FIFO: still has its I/O class
  io_idle.io = IoPriority{IoClass::idle, std::nullopt};
  // Autogroup reasons need a fair policy, autogroups switched on, an autogroup and the root
  // cgroup. The task's own nice and the group's nice then count separately: nice -2 in a group at
  // +10 gives both reasons, nice 0 in the same group gives only the group's.
  const Case cases[] = {
      {"nice in an autogroup", share(0, 5, Autogroup{3, 0}, true), on, none, {K::nice_within_autogroup}},
      {"and the autogroup's nice",
       share(3, -2, Autogroup{3, 10}, true),
       on,
       none,
       {K::nice_within_autogroup, K::autogroup_nice}},
      {"autogroup nice alone", share(5, 0, Autogroup{3, 10}, true), on, none, {K::autogroup_nice}},
      {"autogroups off", share(0, 5, Autogroup{3, 10}, true), off, none, {}},
      {"in a cgroup: no autogroup",
       share(0, 5, Autogroup{3, 10}, false),
       on,
       chain,
       {K::cgroup_weight, K::cpu_max, K::throttled}},
      {"in no autogroup", share(0, 5, std::nullopt, true), on, none, {}},
      {"real-time: neither autogroup nor cgroup", share(2, 5, Autogroup{3, 10}, true), on, chain, {}},
      {"deadline", share(6, 0, std::nullopt, false), on, chain, {}},
      {"clamped", clamped, on, none, {K::uclamp}},
      {"clamps at their defaults", unclamped, on, none, {}},
      {"a slice off the usual one", short_slice, on, none, {K::slice}},
      {"the usual slice", usual_slice, on, none, {}},
      {"a kernel thread's slice", kernel_slice, on, none, {}},
      {"an IDLE task's slice", idle_policy_slice, on, none, {}},
      {"no usual slice known", short_slice, ShareRules{true, std::nullopt}, none, {}},
      {"an I/O class", io_idle, on, none, {K::io}},
  };
  for (const Case& c : cases) EXPECT_EQ(kinds(share_reasons(c.share, c.rules, c.chain)), c.kinds) << c.what;

  // Everything at once comes in line order.
  TaskShare all = share(0, 5, Autogroup{3, 10}, true);
  all.uclamp = UtilClamp{0, 512};
  all.slice_ns = 1000000;
  all.io = IoPriority{IoClass::best_effort, 7};
  std::string text;
  append_effective_text(text, share_reasons(all, on, none));
  EXPECT_EQ(text,
            "  [effective: nice only within autogroup 3; autogroup 3 nice +10; uclamp 0-512; slice 1ms; io "
            "best-effort 7]");
}

// A /proc tree and a v2 hierarchy beside it; the pass reads the files only (no calls).
struct PassFixture {
  // Must stay the first member: proc and mount below call dir.file in their initializers, and
  // members are initialized in the order they are declared.
  TempDir dir{"prioscope-effective"};
  std::string proc = dir.file("proc");
  std::optional<CgroupMount> mount = CgroupMount{true, dir.file("cg"), "/"};

  PassFixture() {
    dir.write("proc/sys/kernel/sched_autogroup_enabled", "1\n");
    // create_symlink does not make missing parents, so the directory comes first. The link points
    // at this process's real cgroup namespace entry, so the fake tree reports the same namespace
    // as the process running the tests.
    std::filesystem::create_directories(dir.path / "proc/self/ns");
    std::filesystem::create_symlink("/proc/self/ns/cgroup", dir.path / "proc/self/ns/cgroup");
    dir.write("cg/cgroup.controllers", "cpu\n");
    dir.write("cg/cgroup.subtree_control", "cpu\n");
    dir.write("cg/cgroup.procs", "32\n33\n35\n36\n38\n39\n");  // 37's is in another namespace
    // The one limited cgroup of the fixture. It has both a weight below the default 100 and a cap,
    // so it counts under two limits.
    dir.write("cg/slow/cpu.weight", "50\n");
    dir.write("cg/slow/cpu.max", "10000 100000\n");
    dir.write("cg/slow/cpu.stat", "nr_periods 21\nnr_throttled 20\n");
    dir.write("cg/slow/cgroup.procs", "30\n31\n");
    // Everything here is at its default, so it gives no reason itself, but its members are out of
    // the root cgroup and their autogroup therefore does not count.
    dir.write("cg/plain/cpu.weight", "100\n");
    dir.write("cg/plain/cpu.max", "max 100000\n");
    dir.write("cg/plain/cgroup.procs", "34\n");
  }

  // Writes a task's own files only. The cgroup.procs lists are written separately and have to name
  // the same pid in the same cgroup, or the two ways of placing tasks would disagree. The default
  // cgroup line is the v2 form for the root.
  void task(int pid, const std::string& name, Sched s, const char* autogroup, const char* cgroup = "0::/\n") {
    dir.write("proc/" + std::to_string(pid) + "/stat", stat_line(pid, name, s));
    dir.write("proc/" + std::to_string(pid) + "/autogroup", autogroup);
    dir.write("proc/" + std::to_string(pid) + "/cgroup", cgroup);
  }
};

std::vector<std::string> texts_of(const Reasons& reasons) {
  std::vector<std::string> texts;
  for (const EffectiveReason& r : reasons) texts.push_back(reason_text(r));
  return texts;
}

// Each task asking whether it runs in the root cgroup has its own cgroup file read; with
// more of them than cgroups, and every cgroup in view (the fixture's namespace is this
// process's, the initial one as tests run), every cgroup's member list is read instead.
class EffectivePass : public testing::TestWithParam<int> {};

TEST_P(EffectivePass, ListsTasksForTheirReasonsBesideTheUnusualOnes) {
  PassFixture fx;
  for (int i = 0; i < GetParam(); ++i) {
    fx.dir.write("cg/spare" + std::to_string(i) + "/cpu.weight", "100\n");
    fx.dir.write("cg/spare" + std::to_string(i) + "/cgroup.procs", "");
  }
  fx.task(30, "slowed", {}, "/autogroup-4 nice 0\n", "0::/slow\n");
  // Priorities follow /proc's stat: 20 plus nice for normal tasks, so nice 3 gives 23, and -1
  // minus rt_priority for real-time ones, so the FIFO task at 50 gives -51.
  fx.task(31, "slowed-nice", {.priority = 23, .nice = 3}, "/autogroup-4 nice 0\n", "0::/slow\n");
  fx.task(32, "nice-at-root", {.priority = 25, .nice = 5}, "/autogroup-5 nice 0\n");
  fx.task(33, "group-nice", {}, "/autogroup-6 nice 10\n");
  fx.task(34, "group-nice-in-cg", {}, "/autogroup-6 nice 10\n", "0::/plain\n");  // a cgroup: no autogroup
  fx.task(35, "no-autogroup", {.priority = 22, .nice = 2}, "");
  fx.task(36, "fifo", {.priority = -51, .nice = 0, .rt_priority = 50, .policy = 1}, "/autogroup-6 nice 10\n");
  // Outside this namespace's view; where the lists are read, in a cgroup at its defaults.
  const bool lists = GetParam() == 0;
  fx.task(37, "elsewhere", {.priority = 24, .nice = 4}, "/autogroup-7 nice 0\n",
          lists ? "0::/plain\n" : "0::/../other\n");
  if (lists) fx.dir.write("cg/plain/cgroup.procs", "34\n37\n");
  fx.task(38, "plain", {}, "/autogroup-8 nice 0\n");
  // An exiting task has left its cgroup for the root and has no share any more.
  fx.task(39, "zombie", {}, "/autogroup-6 nice 10\n");
  std::string zombie = stat_line(39, "zombie", {});
  // Searching for the closing parenthesis too anchors the match to the state field right after the
  // name. Without the Z state this task would be listed just like 33: it is in the root and its
  // autogroup has nice 10.
  zombie.replace(zombie.find(") S"), 3, ") Z");
  fx.dir.write("proc/39/stat", zombie);
  // The scan as it would have come back: its listed entries and every task it counted (40 has
  // gone since).
  ScanResult scanned;
  scanned.unusual = {proc_info(31, "slowed-nice", 3, 23, 0, 0), proc_info(32, "nice-at-root", 5, 25, 0, 0),
                     proc_info(35, "no-autogroup", 2, 22, 0, 0), proc_info(36, "fifo", 0, -51, 50, 1),
                     proc_info(37, "elsewhere", 4, 24, 0, 0)};
  for (std::int32_t pid = 30; pid <= 40; ++pid) scanned.task_ids.push_back({pid, 0});
  const EffectiveSource source{fx.proc.c_str(), false, false, &fx.mount};
  const EffectiveScan scan = scan_effective(source, scanned);

  // The reasons run parallel to the scan's unusual entries, so the sizes have to match before
  // anything is indexed.
  ASSERT_EQ(scan.of_unusual.size(), scanned.unusual.size());
  const std::vector<std::string> slowed = {
      "cgroup /slow weight 50", "cgroup /slow cpu.max 10000/100000 (10%)", "throttled 20 of 21 periods"};
  // Task 31 has nice 3 and an autogroup, yet only its cgroup's reasons show, since a task outside
  // the root cgroup is not scheduled through its autogroup.
  EXPECT_EQ(texts_of(scan.of_unusual[0]), slowed);
  EXPECT_EQ(texts_of(scan.of_unusual[1]), std::vector<std::string>{"nice only within autogroup 5"});
  EXPECT_TRUE(scan.of_unusual[2].empty()) << "in no autogroup";
  EXPECT_TRUE(scan.of_unusual[3].empty()) << "real-time";
  EXPECT_TRUE(scan.of_unusual[4].empty()) << "in a cgroup, or outside the view: not known to be in the root";

  // Read from their stat files, each placed where the scan's order puts it among the others.
  ASSERT_EQ(scan.extra.size(), 2u);
  ASSERT_EQ(scan.of_extra.size(), 2u);
  EXPECT_EQ(scan.extra[0].pid, 30);
  EXPECT_EQ(scan.extra[0].name, "slowed");
  EXPECT_EQ(texts_of(scan.of_extra[0]), slowed);
  EXPECT_EQ(scan.extra[1].pid, 33);
  EXPECT_EQ(texts_of(scan.of_extra[1]), std::vector<std::string>{"autogroup 6 nice +10"});
  // Each number is the index in the unusual list before which the extra task goes. The unusual
  // pids are 31, 32, 35, 36, 37, so 30 goes before index 0 and 33 before index 2, where 35 stands.
  EXPECT_EQ(scan.extra_at, (std::vector<std::size_t>{0, 2}));
  // These count cgroups, not tasks: /slow holds two tasks but adds one to weight and one to max.
  EXPECT_EQ(scan.limited.weight, 1u);
  EXPECT_EQ(scan.limited.max, 1u);
  EXPECT_EQ(scan.limited.idle, 0u);
}

// Many tasks that could ask whether they run in the root cgroup (more than the sessions are
// asked first for): the pass places them first, by the lists of the side a few tasks' own
// cgroup files show to cost less, and lists exactly the tasks in the root whose autogroup
// has a nice of its own, whether most of them run in the root or outside it.
class EffectivePassPlacingFirst : public testing::TestWithParam<bool> {};

TEST_P(EffectivePassPlacingFirst, ListsExactlyTheRootsTasksFromEitherSidesLists) {
  const bool most_in_root = GetParam();
  PassFixture fx;
  constexpr int first = 100, count = 600, few = 10;
  std::string root_procs, plain_procs;
  ScanResult scanned;
  std::vector<int> expected;
  for (int pid = first; pid < first + count; ++pid) {
    // True for the first 590 pids (100 to 689) when most are in the root, and for just the last 10
    // (690 to 699) when most are outside it. Comparing with the flag swaps the two groups.
    const bool in_root = (pid < first + count - few) == most_in_root;
    fx.task(pid, "t" + std::to_string(pid), {}, "/autogroup-9 nice 10\n", in_root ? "0::/\n" : "0::/plain\n");
    (in_root ? root_procs : plain_procs) += std::to_string(pid) + "\n";
    if (in_root) expected.push_back(pid);
    scanned.task_ids.push_back({pid, 0});
  }
  // Replaces the fixture's lists, whose pids in the thirties have no files here. The plain list
  // must agree with the cgroup files written above, and /slow is emptied but keeps its limits.
  fx.dir.write("cg/cgroup.procs", root_procs);
  fx.dir.write("cg/plain/cgroup.procs", plain_procs);
  fx.dir.write("cg/slow/cgroup.procs", "");
  const EffectiveSource source{fx.proc.c_str(), false, false, &fx.mount};
  const EffectiveScan scan = scan_effective(source, scanned);
  std::vector<int> listed;
  for (std::size_t i = 0; i < scan.extra.size(); ++i) {
    listed.push_back(scan.extra[i].pid);
    EXPECT_EQ(texts_of(scan.of_extra[i]), std::vector<std::string>{"autogroup 9 nice +10"})
        << scan.extra[i].pid;
  }
  // No task was passed in as unusual, so each one listed is an extra. The comparison covers order
  // as well: both lists rise by pid.
  EXPECT_EQ(listed, expected);
  // /slow still counts as limited although it has no members left.
  EXPECT_EQ(scan.limited.weight, 1u);
}

INSTANTIATE_TEST_SUITE_P(MostInTheRootOrOutside, EffectivePassPlacingFirst, testing::Bool());

// --- the report's entries ---

ProcInfo with_reasons(ProcInfo info, Reasons reasons, bool for_share) {
  info.effective = std::make_shared<const EffectiveShare>(EffectiveShare{std::move(reasons)});
  info.for_share = for_share;
  return info;
}

// An unusual entry with a reason, one without, a task listed for its share alone, and a
// kernel thread listed for its share alone (left out with --no-kernel).
std::vector<ProcInfo> report_entries() {
  EffectiveReason idle_io = reason(ReasonKind::io);
  idle_io.io = {IoClass::idle, std::nullopt};
  EffectiveReason group = reason(ReasonKind::autogroup_nice);
  group.autogroup = 7;
  group.nice = 10;
  EffectiveReason within = reason(ReasonKind::nice_within_autogroup);
  within.autogroup = 7;
  ProcInfo kernel = proc_info(2, "kworker/0:1", 0, 20, 0, 0, 0, true);
  return {with_reasons(proc_info(10, "make", 5, 25, 0, 0), {within, group}, false),
          with_reasons(proc_info(11, "irq", 0, -51, 50, 1), {}, false),
          with_reasons(proc_info(12, "cc1", 0, 20, 0, 0), {group}, true),
          with_reasons(kernel, {idle_io}, true)};
}

TEST(EffectiveReport, CountsTasksListedForTheirShareApartInTextAndJson) {
  const std::vector<ProcInfo> entries = report_entries();
  const std::string make = "    10 make                 nice +5  priority 25  rt_priority 0  policy OTHER";
  const std::string irq = "    11 irq                  nice +0  priority -51  rt_priority 50  policy FIFO";
  const std::string cc1 = "    12 cc1                  nice +0  priority 20  rt_priority 0  policy OTHER";
  const std::string kworker = "     2 kworker/0:1          nice +0  priority 20  rt_priority 0  policy OTHER";
  std::string text;
  // Of the four entries, make and irq count as unusual, one of them real-time, and cc1 and the
  // kernel thread make up the "2 more". The irq line has no bracket because its list of reasons is
  // empty.
  format_report(text, entries, 40, false, std::nullopt, false, true, {}, true);
  EXPECT_EQ(text, make + "  [effective: nice only within autogroup 7; autogroup 7 nice +10]\n" + irq + "\n" +
                      cc1 + "  [effective: autogroup 7 nice +10]\n" + kworker +
                      "  [effective: io idle]\n"
                      "40 processes scanned, 2 with unusual nice/priority (1 real-time)\n"
                      "2 more listed for what autogroups, cgroups, clamps, slices or I/O classes change\n");
  text.clear();
  // Leaving out kernel threads drops the kworker line and lowers the "more listed" count from 2 to
  // 1. It does not add to the kernel threads not listed, which stays 0, because that line counts
  // unusual ones and this thread was there for its share alone.
  format_report(text, entries, 40, false, std::nullopt, true, true, {}, true);
  EXPECT_EQ(text, make + "  [effective: nice only within autogroup 7; autogroup 7 nice +10]\n" + irq + "\n" +
                      cc1 +
                      "  [effective: autogroup 7 nice +10]\n"
                      "40 processes scanned, 2 with unusual nice/priority (1 real-time)\n"
                      "0 kernel threads with unusual nice/priority not listed (0 real-time)\n"
                      "1 more listed for what autogroups, cgroups, clamps, slices or I/O classes change\n");

  // Nothing unusual, but something listed: no all-default line; nothing at all: it comes back.
  const std::vector<ProcInfo> share_only = {entries[2]};
  text.clear();
  format_report(text, share_only, 40, false, std::nullopt, false, true, {}, true);
  EXPECT_EQ(text, cc1 +
                      "  [effective: autogroup 7 nice +10]\n"
                      "40 processes scanned, 0 with unusual nice/priority (0 real-time)\n"
                      "1 more listed for what autogroups, cgroups, clamps, slices or I/O classes change\n");
  text.clear();
  format_report(text, {}, 40, true, std::nullopt, false, true, {}, true);
  EXPECT_EQ(text,
            "40 processes scanned, 0 with unusual nice/priority (0 real-time)\n"
            "0 more listed for what autogroups, cgroups, clamps, slices or I/O classes change\n"
            "all processes run at the default nice 0 / normal policy\n"
            "selftest: ok (40 scanned)\n");

  ReportScope scope;
  scope.scanned = 40;
  scope.effective = true;
  scope.no_kernel = true;
  // The array named "unusual" also carries entries listed for their share, so its one element goes
  // with "listed" 0 and "effective_listed" 1. A reader has to add the two to get the array's
  // length.
  EXPECT_EQ(
      json_report(share_only, scope),
      R"({"scanned":40,"listed":0,"real_time":0,"kernel_not_listed":0,"kernel_not_listed_real_time":0,)"
      R"("effective_listed":1,"unusual":[{"pid":12,"name":"cc1","nice":0,"priority":20,"rt_priority":0,)"
      R"("policy":"OTHER","policy_id":0,"real_time":false,"kernel":false,"effective":[{"reason":)"
      R"("autogroup_nice","autogroup":7,"nice":10}]}]})"
      "\n");
}

TEST(EffectiveReport, MetricsCountEveryReasonByKindAndTheLimitingCgroups) {
  ScanResult scan;
  scan.scanned = 40;
  scan.kernel_scanned = 5;
  scan.unusual = report_entries();
  // In order: weight, idle, max, as the three expected gauge lines show.
  const LimitedCgroups limited{3, 1, 2};
  const std::string metrics = format_metrics(metric_counts(scan, false, &limited));
  // Reasons are counted, not tasks: make adds one to each of its two kinds, and cc1 brings
  // autogroup_nice to 2. Combinations that nobody has are still written with 0, so the series do
  // not come and go.
  for (const char* line : {
           "prioscope_effective_tasks{kind=\"process\",reason=\"nice_within_autogroup\"} 1\n",
           "prioscope_effective_tasks{kind=\"process\",reason=\"autogroup_nice\"} 2\n",
           "prioscope_effective_tasks{kind=\"process\",reason=\"io\"} 0\n",
           "prioscope_effective_tasks{kind=\"kernel\",reason=\"io\"} 1\n",
           "prioscope_effective_tasks{kind=\"kernel\",reason=\"slice\"} 0\n",
           "prioscope_cpu_limited_cgroups{limit=\"weight\"} 3\n",
           "prioscope_cpu_limited_cgroups{limit=\"idle\"} 1\n",
           "prioscope_cpu_limited_cgroups{limit=\"max\"} 2\n",
           // Listed for their share alone, cc1 and the kernel thread are not unusual.
           "prioscope_unusual_tasks{kind=\"process\",policy=\"OTHER\"} 1\n",
           "prioscope_unusual_tasks{kind=\"kernel\",policy=\"OTHER\"} 0\n",
       })
    EXPECT_NE(metrics.find(line), std::string::npos) << line;
  EXPECT_EQ(metrics.find("kind=\"thread\""), std::string::npos);
  const std::string plain = format_metrics(metric_counts(scan, false));
  // Two families' HELP and TYPE, every kind x reason, three limits; nothing without the pass.
  EXPECT_EQ(std::count(metrics.begin(), metrics.end(), '\n') - std::count(plain.begin(), plain.end(), '\n'),
            4 + 2 * reason_kinds + 3);
  EXPECT_EQ(plain.find("effective"), std::string::npos);
}

TEST(EffectiveReport, AWatchSeesTasksComeGoAndChangeForTheirShare) {
  EffectiveReason group = reason(ReasonKind::autogroup_nice);
  group.autogroup = 7;
  group.nice = 10;
  EffectiveReason lower = group;
  lower.nice = 5;
  const ProcInfo cc1 = proc_info(12, "cc1", 0, 20, 0, 0);
  const ProcInfo ld = proc_info(13, "ld", 0, 20, 0, 0);
  // Between the two lists, 12 keeps its nice and priority and differs only in its autogroup's nice
  // (10, then 5), 13 disappears and 14 is new. So a change in the reasons alone has to be enough
  // to report a task.
  const std::vector<ProcInfo> before = {with_reasons(cc1, {group}, true), with_reasons(ld, {group}, true)};
  const std::vector<ProcInfo> after = {with_reasons(cc1, {lower}, true),
                                       with_reasons(proc_info(14, "as", 0, 20, 0, 0), {group}, true)};
  const std::vector<TaskChange> changes = detect_changes(before, after);
  // Changes come grouped by kind and not by pid: tasks gone first, then changed, then new ones,
  // hence 13, 12, 14.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].kind, ChangeKind::gone);
  EXPECT_EQ(changes[0].task.pid, 13);
  EXPECT_EQ(changes[1].kind, ChangeKind::changed);
  EXPECT_EQ(changes[1].task.pid, 12);
  EXPECT_EQ(changes[2].kind, ChangeKind::unusual);
  EXPECT_EQ(changes[2].task.pid, 14);
  std::string line;
  // The line shows the task as it is now, with the autogroup at +5 and not the earlier +10, and
  // the ~ marks a change.
  append_change_line(line, "2027-01-04T17:00:00Z", changes[1]);
  EXPECT_EQ(
      line,
      "2027-01-04T17:00:00Z ~     12 cc1                  nice +0  priority 20  rt_priority 0  policy OTHER  "
      "[effective: autogroup 7 nice +5]\n");
  EXPECT_TRUE(detect_changes(before, before).empty());
}

// The value is the number of spare cgroups. With 0 there are just the root, /slow and /plain, few
// enough that reading their member lists is chosen; 4 more make seven, and each task's own file is
// read. Both must give the same result.
INSTANTIATE_TEST_SUITE_P(ByMemberListsAndByEachTasksFile, EffectivePass, testing::Values(0, 4));

}  // namespace
