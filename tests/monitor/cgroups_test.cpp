/*
 * Checks the path from a mountinfo text to the answer which cgroup governs a task's CPU share. The
 * first tests feed strings to the parsers; the later ones read directory trees built in a TempDir,
 * or a tree assembled in memory. A CpuTree links its cgroups by index (parent, cpu_cgroup,
 * by_path, member_of), so the order of its cgroups matters. Member lists are filled in after the
 * tree is read, and placing tasks relies on them: plan_lists chooses which further lists to read,
 * and runs_in_root_group answers from what was collected.
 */
#include <gtest/gtest.h>

#include "monitor/cgroups.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

// This machine's mountinfo lines for its cgroups (cpu on v1, an empty unified hierarchy).
constexpr const char* v1_machine =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "38 36 0:34 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
    "45 36 0:41 / /sys/fs/cgroup/systemd rw,relatime - cgroup cgroup rw,name=systemd\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

// Sets both the v2 weight and the v1 shares, since CgroupCpu carries the two side by side and the
// hierarchy's version decides which one counts. An empty quota means no cap.
CgroupCpu cpu_with(std::uint64_t weight, std::uint64_t shares, bool idle, std::optional<std::uint64_t> quota,
                   std::uint64_t period = 100000) {
  CgroupCpu cpu;
  cpu.weight = weight;
  cpu.shares = shares;
  cpu.idle = idle;
  cpu.quota_us = quota;
  cpu.period_us = period;
  return cpu;
}

TEST(CgroupMount, FindsTheHierarchyThatCarriesTheCpuController) {
  struct Case {
    const char* what;
    std::string mountinfo;
    std::optional<CgroupMount> mount;
  };
  // The expected mount holds the v2 flag, the mount point and the mount's root within the
  // hierarchy. A v1 mount carrying cpu wins over a unified one, and a mount whose root is "/" wins
  // over an earlier one that shows a subtree.
  const Case cases[] = {
      {"v1 cpu beside an empty unified one", v1_machine, CgroupMount{false, "/sys/fs/cgroup/cpu", "/"}},
      {"cpu and cpuacct together",
       "30 25 0:26 / /sys/fs/cgroup/cpu,cpuacct rw shared:11 - cgroup cgroup rw,cpu,cpuacct\n",
       CgroupMount{false, "/sys/fs/cgroup/cpu,cpuacct", "/"}},
      {"cpuacct alone is not cpu, so the unified one",
       "38 36 0:34 / /c rw - cgroup cgroup rw,cpuacct\n29 23 0:25 / /sys/fs/cgroup rw shared:4 - cgroup2 "
       "cgroup2 rw,nsdelegate\n",
       CgroupMount{true, "/sys/fs/cgroup", "/"}},
      {"a container's namespace root", "1200 1100 0:25 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup rw\n",
       CgroupMount{true, "/sys/fs/cgroup", "/docker/abc"}},
      {"blanks in paths come escaped", "40 36 0:33 /a\\040b /mnt/my\\040cg rw - cgroup none rw,cpu\n",
       CgroupMount{false, "/mnt/my cg", "/a b"}},
      {"the first unified mount", "1 0 0:1 / /u1 rw - cgroup2 x rw\n2 0 0:1 / /u2 rw - cgroup2 x rw\n",
       CgroupMount{true, "/u1", "/"}},
      {"the whole hierarchy over a bind of a subtree",
       "1 0 0:1 /s /u2 rw - cgroup2 x rw\n2 0 0:1 / /u1 rw - cgroup2 x rw\n3 0 0:2 /a /c1 rw - cgroup c "
       "rw,cpu\n"
       "4 0 0:2 / /c2 rw - cgroup c rw,cpu\n",
       CgroupMount{false, "/c2", "/"}},
      {"no cgroups at all", "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n", std::nullopt},
      {"a line cut short", "37 36 0:33 / - cgroup cgroup rw,cpu\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_cpu_mount(c.mountinfo), c.mount) << c.what;
  // The controller has to be a whole word: "cpuset" begins with cpu but does not count.
  EXPECT_TRUE(controllers_have_cpu("cpuset cpu io memory pids\n"));
  EXPECT_TRUE(controllers_have_cpu("cpu"));
  EXPECT_FALSE(controllers_have_cpu("cpuset io memory hugetlb\n"));
  EXPECT_FALSE(controllers_have_cpu(""));
}

TEST(CgroupMount, TakesTheTasksPathOfTheCpuHierarchy) {
  struct Case {
    std::string content;
    bool v2;
    std::optional<std::string> path;
  };
  // For v2 the line beginning "0::" is taken, for v1 the line whose comma-separated controllers
  // include cpu, in whatever position. The path is all that follows the second colon, so "0::/a:b"
  // gives "/a:b".
  const Case cases[] = {
      {"0::/\n", true, "/"},
      {"0::/user.slice/user-0.slice/session-3.scope\n", true, "/user.slice/user-0.slice/session-3.scope"},
      // This machine: the v1 cpu line among the others, the unified line last.
      {"9:name=systemd:/\n4:memory:/api/79a5\n2:cpuacct:/x\n1:cpu:/prioscope\n0::/\n", false, "/prioscope"},
      {"9:name=systemd:/\n1:cpu:/prioscope\n0::/\n", true, "/"},
      {"3:cpu,cpuacct:/batch\n", false, "/batch"},
      {"3:cpuacct,cpu:/batch", false, "/batch"},  // no final line feed
      {"2:cpuset:/a\n3:cpuacct:/b\n", false, std::nullopt},
      {"1:cpu:/a\n", true, std::nullopt},                       // v2 asked, only v1 lines
      {"0::/a:b\n", true, "/a:b"},                              // a ':' in the path
      {"0::/../../other.slice\n", true, "/../../other.slice"},  // outside the namespace: resolved later
      {"", true, std::nullopt},
      {"garbage\n", false, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_task_cgroup(c.content, c.v2), c.path) << c.content;
}

TEST(CgroupMount, ResolvesPathsAgainstTheMountsRoot) {
  const CgroupMount whole{true, "/sys/fs/cgroup", "/"};
  const CgroupMount subtree{false, "/mnt/cpu", "/docker/abc"};
  struct Case {
    // A reference, so the mounts above must outlive the table of cases.
    const CgroupMount& mount;
    const char* path;
    std::optional<std::string> dir;
  };
  // The result is relative to the mount point: under root /docker/abc, the path /docker/abc/web
  // gives "web". An empty string means the mount's own directory and differs from nullopt, which
  // means the path cannot be reached through this mount. A path with ".." is refused even where it
  // would stay inside, as in /a/../b.
  const Case cases[] = {
      {whole, "/", ""},
      {whole, "/a/b", "a/b"},
      {whole, "/../../x", std::nullopt},  // another namespace's cgroup
      {whole, "/a/../b", std::nullopt},
      {whole, "a", std::nullopt},
      {whole, "", std::nullopt},
      {subtree, "/docker/abc", ""},
      {subtree, "/docker/abc/web", "web"},
      {subtree, "/docker/abcd", std::nullopt},  // beside the root, not below it
      {subtree, "/docker", std::nullopt},
      {subtree, "/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cgroup_dir(c.mount, c.path), c.dir) << c.mount.root << " " << c.path;
}

TEST(CgroupFiles, ReadsLimitsAndCountersFromFileContents) {
  CgroupCpu cpu;
  // "max" means no quota, and 100000 is the default period, so the result equals a default
  // CgroupCpu.
  ASSERT_TRUE(parse_cpu_max("max 100000\n", cpu));
  EXPECT_EQ(cpu, CgroupCpu{});
  ASSERT_TRUE(parse_cpu_max("10000 100000\n", cpu));
  EXPECT_EQ(cpu.quota_us, 10000u);
  EXPECT_EQ(cpu.period_us, 100000u);
  ASSERT_TRUE(parse_cpu_max("max 50000", cpu));  // back to no cap, the period kept
  EXPECT_EQ(cpu.quota_us, std::nullopt);
  EXPECT_EQ(cpu.period_us, 50000u);
  // A refused line must leave the struct as it was, so a caller never sees half of a new limit.
  // Among the refused are a missing period, a period of 0, a third field and a negative quota.
  for (const char* bad : {"max", "", "x 100000", "10000 0", "10000 100000 1", "-5 100000"}) {
    CgroupCpu untouched;
    EXPECT_FALSE(parse_cpu_max(bad, untouched)) << bad;
    EXPECT_EQ(untouched, CgroupCpu{}) << bad;
  }

  // The two versions name their throttled time differently, but share nr_periods and nr_throttled,
  // which are the two counters kept.
  const char* v1_stat =
      "nr_periods 21\nnr_throttled 20\nthrottled_time 1883412215\nnr_bursts 0\nburst_time 0\n";
  const char* v2_stat =
      "usage_usec 31008\nuser_usec 30999\nsystem_usec 9\nnr_periods 7\nnr_throttled 6\nthrottled_usec "
      "552410\n";
  EXPECT_EQ(parse_cpu_stat(v1_stat), (CpuStat{21, 20}));
  EXPECT_EQ(parse_cpu_stat(v2_stat), (CpuStat{7, 6}));
  EXPECT_EQ(parse_cpu_stat("usage_usec 5\n"), CpuStat{});  // no cap was ever set
  EXPECT_EQ(parse_cpu_stat(""), CpuStat{});

  // One trailing line feed is accepted, a trailing blank is not. The value -1 must parse, because
  // v1 writes it as the quota when there is no cap.
  EXPECT_EQ(parse_cgroup_number("1024\n"), 1024);
  EXPECT_EQ(parse_cgroup_number("-1\n"), -1);
  EXPECT_EQ(parse_cgroup_number(""), std::nullopt);
  EXPECT_EQ(parse_cgroup_number("10 \n"), std::nullopt);
  // An empty line is skipped rather than ending the list or adding an id.
  EXPECT_EQ(parse_id_list("12\n7\n\n3000000\n"), (std::vector<std::int32_t>{12, 7, 3000000}));
  EXPECT_EQ(parse_id_list(""), std::vector<std::int32_t>{});

  // The percentage is rounded down: 99999 of 100000 gives 99, and 1 of 3 gives 33. It may pass 100
  // when the quota spans several CPUs, as 250000 of 100000 gives 250, and a period of 0 yields 0
  // instead of a division by zero.
  const std::pair<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> percents[] = {
      {{10000, 100000}, 10}, {{99999, 100000}, 99}, {{1, 3}, 33}, {{250000, 100000}, 250}, {{5, 0}, 0}};
  for (const auto& [quota, percent] : percents) EXPECT_EQ(quota_percent(quota.first, quota.second), percent);

  // The second argument says whether the hierarchy is v2. Weight 50 with shares 1024 is a default
  // under v1 but not under v2; weight 100 with shares 10 is not a default under v1. A quota counts
  // as a setting even when it equals the period.
  EXPECT_TRUE(at_defaults(CgroupCpu{}, true));
  EXPECT_TRUE(at_defaults(cpu_with(50, 1024, false, std::nullopt), false));  // v1: shares decide
  EXPECT_FALSE(at_defaults(cpu_with(50, 1024, false, std::nullopt), true));
  EXPECT_FALSE(at_defaults(cpu_with(100, 10, false, std::nullopt), false));
  EXPECT_FALSE(at_defaults(cpu_with(100, 1024, true, std::nullopt), true));
  EXPECT_FALSE(at_defaults(cpu_with(100, 1024, false, 100000), false));
}

// A v2 hierarchy as a directory tree: the root (no cpu.weight of its own), /batch
// (weight 50, its subtree without the controller below /batch/jobs), /capped (a
// quota, throttled), /plain (defaults) with /plain/cap (a cap without throttling).
struct V2Fixture {
  TempDir dir{"prioscope-cgroups"};
  // Initialised from dir, so it must stay declared after it.
  std::string root = dir.file("cg");

  V2Fixture() {
    dir.write("cg/cgroup.controllers", "cpuset cpu io memory pids\n");
    // Without cpu in this list the cgroups below the root are not walked at all; a later test
    // overwrites the file to show that.
    dir.write("cg/cgroup.subtree_control", "cpu io\n");
    dir.write("cg/cgroup.procs", "1\n2\n");
    dir.write("cg/cpu.stat", "usage_usec 1\n");
    cgroup("batch", "50", "max 100000\n", "0\n", "usage_usec 1\n", "10\n11\n");
    dir.write("cg/batch/jobs/cgroup.procs", "12\n");  // no cpu files: not enabled below /batch
    cgroup("capped", "100", "10000 100000\n", "1\n", "usage_usec 5\nnr_periods 21\nnr_throttled 20\n",
           "13\n");
    cgroup("plain", "100", "max 100000\n", "0\n", "usage_usec 1\n", "14\n");
    cgroup("plain/cap", "100", "200000 100000\n", "0\n", "nr_periods 3\nnr_throttled 0\n", "15\n");
  }

  // Writes the same ids to cgroup.procs and cgroup.threads, so a test that wants a thread's id in
  // one list alone overwrites that file afterwards. Changes to the files count only if made before
  // the tree is read.
  void cgroup(const std::string& path, const char* weight, const char* max, const char* idle,
              const char* stat, const char* procs) {
    dir.write("cg/" + path + "/cpu.weight", weight);
    dir.write("cg/" + path + "/cpu.max", max);
    dir.write("cg/" + path + "/cpu.idle", idle);
    dir.write("cg/" + path + "/cpu.stat", stat);
    dir.write("cg/" + path + "/cgroup.procs", procs);
    dir.write("cg/" + path + "/cgroup.threads", procs);
  }
};

// The tree with its affected cgroups' members, as the effective pass reads them.
CpuTree tree_with_members(const CgroupMount& mount, bool threads) {
  CpuTree tree = read_cpu_tree(mount);
  // Records which kind of id member_of holds; it has to agree with the flag given to read_members
  // below.
  tree.members_are_threads = threads;
  // The position in cgroups is the value stored for each id, so the tree must not be reordered
  // afterwards. Cgroups that are not affected are passed over, and their tasks stay absent from
  // member_of.
  for (std::size_t i = 0; i < tree.cgroups.size(); ++i)
    if (tree.cgroups[i].affected)
      for (const std::int32_t id : read_members(tree, static_cast<int>(i), threads))
        tree.member_of[id] = static_cast<int>(i);
  return tree;
}

// A path that is not in the tree fails the test but falls back to cgroup 0, so the remaining
// checks still run; with an empty tree at() throws. The reference points into the tree passed in,
// which must therefore outlive it.
const CpuCgroup& at_path(const CpuTree& tree, const std::string& path) {
  const auto found = tree.by_path.find(path);
  EXPECT_NE(found, tree.by_path.end()) << path;
  return tree.cgroups.at(found == tree.by_path.end() ? 0 : static_cast<std::size_t>(found->second));
}

TEST(CgroupTree, ReadsAV2FixtureTree) {
  V2Fixture fx;
  const CpuTree tree = tree_with_members(CgroupMount{true, fx.root, "/"}, false);
  // The root, /batch, /batch/jobs, /capped, /plain and /plain/cap.
  ASSERT_EQ(tree.cgroups.size(), 6u);
  EXPECT_EQ(tree.cgroups[0].path, "/");
  // The fixture's root has no cpu.weight, so there are no settings to apply there.
  EXPECT_FALSE(tree.cgroups[0].applies);
  // A parent's index is below its child's, so one forward pass can hand settings down from parent
  // to child.
  for (std::size_t i = 1; i < tree.cgroups.size(); ++i)
    EXPECT_LT(tree.cgroups[i].parent, static_cast<int>(i)) << "parents come first";

  const CpuCgroup& batch = at_path(tree, "/batch");
  EXPECT_EQ(batch.cpu.weight, 50u);
  EXPECT_TRUE(batch.affected);
  // Without cpu files of its own, jobs runs under /batch: cpu_cgroup points there, and the weight
  // of 50 makes jobs affected too.
  const CpuCgroup& jobs = at_path(tree, "/batch/jobs");
  EXPECT_FALSE(jobs.has_cpu);
  EXPECT_TRUE(jobs.affected);
  EXPECT_EQ(jobs.cpu_cgroup, tree.by_path.at("/batch"));
  const CpuCgroup& capped = at_path(tree, "/capped");
  EXPECT_EQ(capped.cpu.quota_us, 10000u);
  EXPECT_TRUE(capped.cpu.idle);
  EXPECT_EQ(capped.stat, (CpuStat{21, 20}));
  // A limit works downwards only: the cap on /plain/cap does not make its parent affected.
  EXPECT_FALSE(at_path(tree, "/plain").affected);
  EXPECT_TRUE(at_path(tree, "/plain/cap").affected);
  EXPECT_EQ(at_path(tree, "/plain/cap").stat, (CpuStat{3, 0}));

  // Only the affected cgroups' members are read; the root's and /plain's are not.
  std::vector<std::pair<std::int32_t, std::string>> members;
  for (const auto& [id, index] : tree.member_of) members.emplace_back(id, tree.cgroups[index].path);
  // Sorted so that the comparison does not depend on the order in which member_of is iterated.
  std::sort(members.begin(), members.end());
  const std::vector<std::pair<std::int32_t, std::string>> expected = {
      {10, "/batch"}, {11, "/batch"}, {12, "/batch/jobs"}, {13, "/capped"}, {15, "/plain/cap"}};
  EXPECT_EQ(members, expected);

  // Counts the cgroups that carry a setting, not those that inherit it: weight is /batch alone
  // without jobs, idle is /capped, and max is /capped plus /plain/cap.
  const LimitedCgroups limited = count_limited(tree);
  EXPECT_EQ(limited.weight, 1u);
  EXPECT_EQ(limited.idle, 1u);
  EXPECT_EQ(limited.max, 2u);
}

TEST(CgroupTree, ReadsAV1FixtureTree) {
  TempDir dir{"prioscope-cgroups"};
  // The v1 root has every file too, at its defaults; only a bind mount of a subtree applies.
  for (const char* at : {"cg", "cg/low", "cg/low/inner"}) {
    dir.write(std::string(at) + "/cpu.shares", "1024\n");
    dir.write(std::string(at) + "/cpu.cfs_quota_us", "-1\n");
    dir.write(std::string(at) + "/cpu.cfs_period_us", "100000\n");
    dir.write(std::string(at) + "/cpu.stat", "nr_periods 0\nnr_throttled 0\nthrottled_time 0\n");
    dir.write(std::string(at) + "/cgroup.procs", "");
    dir.write(std::string(at) + "/tasks", "");
  }
  // These writes replace the defaults from the loop for /low alone. /low/inner keeps shares of
  // 1024 and no quota, so it can be affected only through its parent.
  dir.write("cg/low/cpu.shares", "10\n");
  dir.write("cg/low/cpu.cfs_quota_us", "10000\n");
  dir.write("cg/low/cpu.cfs_period_us", "50000\n");
  dir.write("cg/low/cpu.stat", "nr_periods 21\nnr_throttled 20\nthrottled_time 1883412215\n");
  dir.write("cg/low/cgroup.procs", "40\n");
  dir.write("cg/low/tasks", "40\n41\n");
  dir.write("cg/low/inner/cgroup.procs", "42\n");
  const CpuTree tree = tree_with_members(CgroupMount{false, dir.file("cg"), "/"}, false);
  ASSERT_EQ(tree.cgroups.size(), 3u);
  // The root's files exist here, but at the hierarchy's own root they are not taken as settings
  // that apply.
  EXPECT_FALSE(tree.cgroups[0].applies);
  const CpuCgroup& low = at_path(tree, "/low");
  // The weight stays at its default of 100, as v1 has shares instead.
  EXPECT_EQ(low.cpu, cpu_with(100, 10, false, 10000, 50000));
  EXPECT_EQ(low.stat, (CpuStat{21, 20}));
  EXPECT_EQ(tree.member_of.at(40), tree.by_path.at("/low"));
  EXPECT_EQ(tree.member_of.at(42), tree.by_path.at("/low/inner"));  // below a limited cgroup
  EXPECT_FALSE(tree.member_of.contains(41));                        // a thread: only with threads
  EXPECT_EQ(tree_with_members(CgroupMount{false, dir.file("cg"), "/"}, true).member_of.at(41),
            tree.by_path.at("/low"));

  // Mounting /low as the root changes two things: its settings now apply although it is cgroup 0,
  // and paths start with the mount's root, so the directory inner becomes /docker/low/inner.
  const CpuTree bound = tree_with_members(CgroupMount{false, dir.file("cg/low"), "/docker/low"}, false);
  ASSERT_EQ(bound.cgroups.size(), 2u);
  EXPECT_EQ(bound.cgroups[0].path, "/docker/low");
  EXPECT_TRUE(bound.cgroups[0].applies);
  EXPECT_EQ(bound.cgroups[1].path, "/docker/low/inner");
}

TEST(CgroupTree, BelowAV2RootThatHandsNoCpuDownNothingIsWalked) {
  V2Fixture fx;
  fx.dir.write("cg/cgroup.subtree_control", "io memory\n");
  const CpuTree tree = tree_with_members(CgroupMount{true, fx.root, "/"}, false);
  // The directories with weights and quotas are still on disk, but without the controller handed
  // down they must not appear, nor be counted as limited.
  ASSERT_EQ(tree.cgroups.size(), 1u);  // every task runs in the root group
  EXPECT_TRUE(tree.member_of.empty());
  EXPECT_EQ(count_limited(tree).weight, 0u);
}

TEST(CgroupTree, ANamespaceRootWithSettingsOfItsOwnCounts) {
  V2Fixture fx;
  // The presence of cpu.weight is what tells this root from the one in the plain fixture, where
  // applies is false.
  fx.dir.write("cg/cpu.weight", "200\n");  // the mount's root is some cgroup, not the hierarchy's root
  fx.dir.write("cg/cpu.max", "max 100000\n");
  const CpuTree tree = tree_with_members(CgroupMount{true, fx.root, "/"}, false);
  ASSERT_FALSE(tree.cgroups.empty());
  EXPECT_TRUE(tree.cgroups[0].applies);
  EXPECT_EQ(tree.cgroups[0].cpu.weight, 200u);
  EXPECT_EQ(tree.member_of.at(1), 0);  // the root's own tasks are under its weight now
  // The root with 200 and /batch with 50.
  EXPECT_EQ(count_limited(tree).weight, 2u);
}

TEST(CgroupTree, FindsTheMountAndEachTasksCgroupThroughAFixtureProc) {
  V2Fixture fx;
  // The proc directory is a fixture as well, so the lookups do not depend on the machine's own
  // processes. Its mountinfo names the fixture tree as the mount point.
  const std::string proc = fx.dir.file("proc");
  fx.dir.write("proc/self/mountinfo", "29 23 0:25 / " + fx.root + " rw - cgroup2 cgroup2 rw\n");
  const std::optional<CgroupMount> mount = find_cpu_mount(proc.c_str());
  ASSERT_EQ(mount, (CgroupMount{true, fx.root, "/"}));
  const CpuTree tree = tree_with_members(*mount, false);
  fx.dir.write("proc/20/cgroup", "0::/plain\n");
  fx.dir.write("proc/21/cgroup", "0::/batch/jobs/new\n");  // made after the walk: the nearest one seen
  fx.dir.write("proc/22/cgroup", "0::/../elsewhere\n");
  fx.dir.write("proc/23/cgroup", "0::/\n");
  fx.dir.write("proc/24/task/25/cgroup", "0::/capped\n");  // a thread's own file
  EXPECT_EQ(task_cpu_cgroup(tree, proc.c_str(), 20, 0), tree.by_path.at("/plain"));
  // The nearest cgroup seen is /batch/jobs, but that one has no cpu files, so the answer moves on
  // up to /batch.
  EXPECT_EQ(task_cpu_cgroup(tree, proc.c_str(), 21, 0), tree.by_path.at("/batch"));
  // A path outside the mount gives no answer, which differs from index 0, the answer for a task in
  // the root.
  EXPECT_EQ(task_cpu_cgroup(tree, proc.c_str(), 22, 0), std::nullopt);
  EXPECT_EQ(task_cpu_cgroup(tree, proc.c_str(), 23, 0), 0);
  // The last argument is the process a thread belongs to: 25 under 24 is read from
  // proc/24/task/25/cgroup. A value of 0 means the id is a process of its own.
  EXPECT_EQ(task_cpu_cgroup(tree, proc.c_str(), 25, 24), tree.by_path.at("/capped"));
  EXPECT_EQ(task_cpu_cgroup(tree, proc.c_str(), 26, 0), std::nullopt);  // gone

  // A unified hierarchy without the controller is no cpu hierarchy; nor is a missing file.
  fx.dir.write("cg/cgroup.controllers", "memory pids\n");
  EXPECT_EQ(find_cpu_mount(proc.c_str()), std::nullopt);
  EXPECT_EQ(find_cpu_mount(fx.dir.file("nowhere").c_str()), std::nullopt);
  // With no mount the tree is empty and lacks even a root, so callers must not assume that index 0
  // exists.
  EXPECT_TRUE(read_cpu_tree(std::nullopt).cgroups.empty());
}

TEST(CgroupTree, ReadsThreadIdsWhenThreadsAreListed) {
  V2Fixture fx;
  // Id 30 is in cgroup.threads and not in cgroup.procs, so finding it shows which of the two files
  // was read.
  fx.dir.write("cg/batch/cgroup.threads", "10\n11\n30\n");
  const CpuTree tree = tree_with_members(CgroupMount{true, fx.root, "/"}, true);
  EXPECT_EQ(tree.member_of.at(30), tree.by_path.at("/batch"));
  EXPECT_FALSE(tree_with_members(CgroupMount{true, fx.root, "/"}, false).member_of.contains(30));
}

// Read in parts (the root, each top's subtree in any order, grafted in the tops' order) the
// tree is the one walk's: the same cgroups, parents, groups and indices.
TEST(CgroupTree, ReadInPartsItIsTheSameTree) {
  V2Fixture fx;
  fx.cgroup("plain/deep", "100", "max 100000\n", "0\n", "", "16\n");
  fx.dir.write("cg/plain/deep/inner/cgroup.procs", "17\n");  // no cpu files: runs under /plain/deep
  const CgroupMount mount{true, fx.root, "/"};
  const CpuTree whole = read_cpu_tree(mount);
  std::vector<std::string> tops;
  CpuTree parts = read_cpu_root(mount, tops);
  ASSERT_EQ(parts.cgroups.size(), 1u);
  // A copy is sorted for the comparison, because the order of tops itself must stay as read: it
  // pairs each name with its subtree and sets the order of grafting.
  std::vector<std::string> sorted = tops;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"batch", "capped", "plain"}));
  std::vector<CpuTree> subtrees(tops.size());
  // Read from last to first to show that the order of reading is free; each result goes to the
  // slot of its own name. The condition tests k before lowering it, so the unsigned counter
  // handles the last index, 0, and then stops. Grafting has to wait until the subtrees are read
  // against the root alone.
  for (std::size_t k = tops.size(); k-- > 0;) subtrees[k] = read_cpu_subtree(parts, tops[k]);
  for (CpuTree& subtree : subtrees) graft_cpu_subtree(parts, std::move(subtree));
  ASSERT_EQ(parts.cgroups.size(), whole.cgroups.size());
  // Compared index by index rather than by path, since parent, cpu_cgroup and by_path hold
  // positions that agree only if both trees have the same order.
  for (std::size_t i = 0; i < whole.cgroups.size(); ++i) {
    const CpuCgroup &a = parts.cgroups[i], &b = whole.cgroups[i];
    EXPECT_EQ(a.path, b.path);
    EXPECT_EQ(a.dir, b.dir);
    EXPECT_EQ(a.parent, b.parent) << a.path;
    EXPECT_EQ(a.cpu_cgroup, b.cpu_cgroup) << a.path;
    EXPECT_EQ(a.has_cpu, b.has_cpu) << a.path;
    EXPECT_EQ(a.applies, b.applies) << a.path;
    EXPECT_EQ(a.affected, b.affected) << a.path;
    EXPECT_EQ(a.cpu, b.cpu) << a.path;
    EXPECT_EQ(a.stat, b.stat) << a.path;
  }
  EXPECT_EQ(parts.by_path, whole.by_path);
  EXPECT_EQ(at_path(parts, "/plain/deep/inner").cpu_cgroup, parts.by_path.at("/plain/deep"));
  EXPECT_TRUE(read_cpu_subtree(read_cpu_root(std::nullopt, tops), "batch").cgroups.empty());
}

// Whichever side's lists are read beside the affected cgroups', every listed task gets the
// same answer to whether it runs in the root group.
TEST(CgroupLists, EitherSideGivesEveryTaskTheSamePlace) {
  V2Fixture fx;
  // /spare is at its defaults and outside the root, so its tasks are in no affected list and can
  // be placed only through the side that is read next.
  fx.cgroup("spare", "100", "max 100000\n", "0\n", "", "16\n17\n");
  fx.dir.write("cg/spare/sub/cgroup.procs", "18\n");  // no cpu files: runs under /spare
  const CgroupMount mount{true, fx.root, "/"};
  const std::vector<std::int32_t> ids = {1, 2, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  const std::vector<std::int32_t> in_root = {1, 2};
  std::vector<std::vector<bool>> answers;
  for (const ListedSide wanted : {ListedSide::root_group, ListedSide::outside_root}) {
    CpuTree tree = tree_with_members(mount, false);
    PlacingPlan plan;
    plan.lists_tell = true;
    plan.candidates = ids.size();
    // Where the sampled tasks run tells which side costs less.
    const int sampled = wanted == ListedSide::root_group ? tree.by_path.at("/spare") : 0;
    plan.sampled.assign(4, sampled);
    // Besides returning the cgroups to read, this sets plan.lists, which runs_in_root_group needs
    // below to tell what a missing or present id means.
    const std::vector<int> side = plan_lists(tree, plan);
    ASSERT_EQ(plan.lists, wanted);
    std::vector<std::string> paths;
    // The lists of this side are added to the affected members already in the tree; together they
    // cover all of ids. That is why /batch, /batch/jobs, /capped and /plain/cap are missing from
    // the expected paths.
    for (const int cgroup : side) {
      paths.push_back(tree.cgroups[static_cast<std::size_t>(cgroup)].path);
      for (const std::int32_t id : read_members(tree, cgroup, false)) tree.member_of[id] = cgroup;
    }
    if (wanted == ListedSide::root_group)
      EXPECT_EQ(paths, std::vector<std::string>{"/"});
    else
      EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
                (std::set<std::string>{"/plain", "/spare", "/spare/sub"}));
    std::vector<bool> answer;
    for (const std::int32_t id : ids) {
      // The answer must exist before it is dereferenced, hence the fatal check first.
      const std::optional<bool> root = runs_in_root_group(tree, plan.lists, id);
      ASSERT_TRUE(root.has_value()) << id;
      EXPECT_EQ(*root, std::count(in_root.begin(), in_root.end(), id) == 1) << id;
      answer.push_back(*root);
    }
    answers.push_back(answer);
    EXPECT_EQ(runs_in_root_group(tree, ListedSide::none, 99), std::nullopt) << "in no list, no side read";
  }
  // Compares the two sides with each other, in the order of ids.
  EXPECT_EQ(answers[0], answers[1]);
}

// A tree made by hand: the root group, two cgroups at their defaults, one affected.
CpuTree plan_tree() {
  CpuTree tree;
  tree.mount = CgroupMount{false, "/cg", "/"};
  // The first call makes the root, with parent -1 and applies false; later ones hang directly
  // below it. The index is taken from the size before the push, so cpu_cgroup and by_path point at
  // the node being added.
  const auto node = [&tree](const char* path, bool affected) {
    CpuCgroup c;
    c.path = path;
    c.parent = tree.cgroups.empty() ? -1 : 0;
    c.has_cpu = true;
    c.applies = !tree.cgroups.empty();
    c.cpu_cgroup = static_cast<int>(tree.cgroups.size());
    c.affected = affected;
    tree.by_path.emplace(path, static_cast<int>(tree.cgroups.size()));
    tree.cgroups.push_back(c);
  };
  // The order of these calls fixes the indices 0 to 3 on which the plan's test relies.
  node("/", false);
  node("/a", false);
  node("/b", false);
  node("/limited", true);
  return tree;
}

// The side whose lists the kernel steps through fewer tasks for, by the estimate: the root
// group's counts the machine's unseen tasks and the kernel's threads; none where lists do
// not tell; no samples, or nothing outside: the lists outside the root.
TEST(CgroupLists, ThePlanReadsTheSideThatCostsLess) {
  const CpuTree tree = plan_tree();
  // Indices into plan_tree: "/" is 0, "/a" is 1 and "/limited" is 3.
  const std::optional<int> root = 0, outside = 1, limited = 3;
  struct Case {
    const char* what;
    bool lists_tell;
    std::size_t machine, scanned, kernel;
    std::vector<std::optional<int>> sampled;
    ListedSide side;
  };
  // The numbers are the machine's tasks, the scanned ones and the kernel's. With 40000 on the
  // machine and 8000 scanned, 32000 are unseen and outweigh four samples that all ran outside the
  // root; with 8200 only 200 are unseen and the samples decide. In the kernel case 290 of the 300
  // scanned tasks are kernel threads, enough to make the root the costly side.
  const Case cases[] = {
      {"lists do not tell", false, 0, 8000, 0, {outside, outside}, ListedSide::none},
      {"most run outside the root",
       true,
       8200,
       8000,
       0,
       {outside, outside, root, outside},
       ListedSide::root_group},
      {"most run in the root", true, 8200, 8000, 0, {root, root, outside, root}, ListedSide::outside_root},
      {"unseen tasks weigh on the root",
       true,
       40000,
       8000,
       0,
       {outside, outside, outside, outside},
       ListedSide::outside_root},
      {"and so do kernel threads", true, 0, 300, 290, {outside, limited}, ListedSide::outside_root},
      {"affected samples count on neither side",
       true,
       0,
       8000,
       0,
       {limited, limited, outside},
       ListedSide::root_group},
      {"no sample read", true, 0, 8000, 0, {std::nullopt, std::nullopt}, ListedSide::outside_root},
      {"no samples", true, 0, 8000, 0, {}, ListedSide::outside_root},
  };
  for (const Case& c : cases) {
    PlacingPlan plan;
    plan.lists_tell = c.lists_tell;
    plan.candidates = c.scanned;
    plan.machine_tasks = c.machine;
    plan.scanned_tasks = c.scanned;
    plan.kernel_tasks = c.kernel;
    plan.sampled = c.sampled;
    const std::vector<int> side = plan_lists(tree, plan);
    EXPECT_EQ(plan.lists, c.side) << c.what;
    // Index 3 is affected, so it is left out of the outside side: its list has already been read.
    const std::vector<int> expected = c.side == ListedSide::root_group     ? std::vector<int>{0}
                                      : c.side == ListedSide::outside_root ? std::vector<int>{1, 2}
                                                                           : std::vector<int>{};
    EXPECT_EQ(side, expected) << c.what;
  }
  // Every cgroup outside the root affected: the affected lists already tell, nothing more is read.
  CpuTree all_limited = plan_tree();
  // Starts at 1, leaving the root unaffected.
  for (std::size_t i = 1; i < all_limited.cgroups.size(); ++i) all_limited.cgroups[i].affected = true;
  PlacingPlan plan;
  plan.lists_tell = true;
  plan.sampled = {root, root};
  // Nothing to read is not the same as ListedSide::none: the plan still names outside_root, so an
  // id found in no list can be told apart from one that was never looked for.
  EXPECT_TRUE(plan_lists(all_limited, plan).empty());
  EXPECT_EQ(plan.lists, ListedSide::outside_root);
}

}  // namespace
