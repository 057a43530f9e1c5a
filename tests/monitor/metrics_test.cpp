// The metrics file: what is counted per kind and policy, the exposition's
// shape, and the atomic write against directories that refuse it.
#include <gtest/gtest.h>

#include "monitor/metrics.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "monitor/console.h"
#include "proc_stat.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Checks metrics from counting through formatting to the file on disk. Hand-built tasks and scan
// results go through the counting functions and are compared cell by cell. Formatted text is read
// back by a strict parser that gathers problems instead of stopping, so a test can compare whole
// sets of families and series. The file tests share a fixture with a temporary directory and, for
// root, private tmpfs mounts; they compare directory listings to show that a refused or failed
// write leaves no extra file. The last tests join the steps, first from a scan result and then
// through a console run over a fixture process table.
ProcInfo task(std::int32_t nice, std::int32_t rt_priority, std::int32_t policy, std::int32_t thread_of = 0,
              bool kernel = false) {
  return proc_info(100, "t", nice, 20, rt_priority, policy, thread_of, kernel);
}

// The kinds as plain integers, because the counts are arrays subscripted by kind first and policy
// or nothing second.
constexpr int process = static_cast<int>(TaskKind::process);
constexpr int kernel = static_cast<int>(TaskKind::kernel);
constexpr int thread = static_cast<int>(TaskKind::thread);

// Finds a policy's column by its label, so the expectations don't depend on the order of
// metric_policies. It returns -1 for a label that isn't in the table, and callers use the result
// directly as a subscript, so pass only labels the table holds.
int policy_at(const char* label) {
  for (int i = 0; i < metric_policy_count; ++i)
    if (std::string(metric_policies[i]) == label) return i;
  return -1;
}

TEST(MetricCounting, EachPolicyHasItsLabelAndEveryOtherValueIsUnknown) {
  // The unknown cases cover a gap inside the known range (4, between BATCH and IDLE) as well as
  // values below and above it. INT32_MIN shows that a large negative policy also ends in the
  // unknown column and is not used as a subscript.
  const std::pair<std::int32_t, const char*> cases[] = {
      {0, "OTHER"}, {1, "FIFO"},    {2, "RR"},       {3, "BATCH"},    {5, "IDLE"},           {6, "DEADLINE"},
      {7, "EXT"},   {4, "unknown"}, {-1, "unknown"}, {99, "unknown"}, {INT32_MIN, "unknown"}};
  for (const auto& [policy, label] : cases)
    EXPECT_EQ(metric_policies[metric_policy_index(policy)], std::string(label)) << policy;
}

TEST(MetricCounting, CountsEachTaskUnderItsKindWhateverAListLeavesOut) {
  const std::vector<ProcInfo> unusual = {
      task(-5, 0, 0),            // process, boosted
      task(11, 0, 0),            // process, deprioritized
      task(10, 0, 0),            // process, neither
      task(0, 10, 1),            // process, FIFO, real-time
      task(0, 0, 6),             // process, DEADLINE, real-time
      task(0, 0, 3),             // process, BATCH
      task(0, 0, 4),             // process, unknown, not real-time
      task(0, 5, 0),             // process, OTHER with an rt priority: real-time
      task(0, 99, 1, 0, true),   // kernel, FIFO
      task(-20, 0, 0, 0, true),  // kernel, boosted
      task(19, 0, 5, 200),       // thread, IDLE, deprioritized
      task(0, 1, 2, 200),        // thread, RR
      task(0, 1, 2, 200, true),  // a thread is a thread, whatever its flags
  };
  MetricCounts counts;
  count_unusual(counts, unusual);
  // Starts at zero so that the loop below also checks the cells not named here: a task counted
  // under a second policy or kind would show up as a nonzero cell.
  std::uint32_t expected[task_kinds][metric_policy_count] = {};
  // The four are the tasks with nice -5, 11 and 10, and the one with policy 0 and real-time
  // priority 5. That last task counts as real-time but stays under its own policy, OTHER.
  expected[process][policy_at("OTHER")] = 4;
  expected[process][policy_at("FIFO")] = 1;
  expected[process][policy_at("DEADLINE")] = 1;
  expected[process][policy_at("BATCH")] = 1;
  expected[process][policy_at("unknown")] = 1;
  expected[kernel][policy_at("FIFO")] = 1;
  expected[kernel][policy_at("OTHER")] = 1;
  expected[thread][policy_at("IDLE")] = 1;
  // The second RR task has both a thread_of and the kernel flag set. It is expected here and not
  // in the kernel row, so being a thread takes precedence over the flag.
  expected[thread][policy_at("RR")] = 2;
  for (int k = 0; k < task_kinds; ++k)
    for (int p = 0; p < metric_policy_count; ++p)
      EXPECT_EQ(counts.unusual[k][p], expected[k][p]) << "kind " << k << " policy " << metric_policies[p];
  // Indexed by kind in the order process, kernel, thread. The three real-time processes are the
  // FIFO one, the DEADLINE one (its rt priority is 0) and the OTHER one with rt priority 5. Nice
  // 11 counts as deprioritized and nice 10 does not, which pins the boundary between them.
  const std::uint32_t real_time[] = {3, 1, 2}, boosted[] = {1, 1, 0}, deprioritized[] = {1, 0, 1};
  for (int k = 0; k < task_kinds; ++k) {
    SCOPED_TRACE("kind " + std::to_string(k));
    EXPECT_EQ(counts.real_time[k], real_time[k]);
    EXPECT_EQ(counts.boosted[k], boosted[k]);
    EXPECT_EQ(counts.deprioritized[k], deprioritized[k]);
  }
}

TEST(MetricCounting, SplitsTheScannedProcessesIntoUserProcessesAndKernelThreads) {
  ScanResult scan;
  // The scanned total includes the kernel threads, so user processes are 10 - 4 = 6. Threads have
  // a total of their own, and the 7 is neither added to nor taken from the 10.
  scan.scanned = 10;
  scan.kernel_scanned = 4;
  scan.threads_scanned = 7;
  scan.unreadable = 3;
  scan.unusual = {task(0, 99, 1, 0, true), task(5, 0, 0)};
  // The flag is only carried into the result: the counts must be the same with it on or off,
  // thread totals included. Leaving the thread series out is the formatter's work.
  for (bool threads : {false, true}) {
    SCOPED_TRACE(threads);
    const MetricCounts counts = metric_counts(scan, threads);
    EXPECT_EQ(counts.threads, threads);
    EXPECT_EQ(counts.scanned[process], 6u);
    EXPECT_EQ(counts.scanned[kernel], 4u);
    EXPECT_EQ(counts.scanned[thread], 7u);
    EXPECT_EQ(counts.unreadable, 3u);
    EXPECT_EQ(counts.unusual[kernel][policy_at("FIFO")], 1u);
    EXPECT_EQ(counts.unusual[process][policy_at("OTHER")], 1u);
  }
}

// --- the exposition ---

struct Exposition {
  std::vector<std::string> families;           // in # TYPE order
  std::map<std::string, std::string> samples;  // series (name{labels}) -> value
  std::vector<std::string> problems;
};

// Reads the text format strictly: each family's # HELP then # TYPE gauge, then
// its samples; a sample is "series value" with no timestamp.
Exposition parse(const std::string& text) {
  Exposition e;
  // The patterns are deliberately narrow. Names take lower-case letters and underscores, the only
  // type is gauge, and a value is digits and points with an optional minus. A value in exponent
  // form, such as 1.76661e+09, therefore matches nothing and is reported as a problem.
  const std::regex help(R"(# HELP ([a-z_]+) [^\n]+)"), type(R"(# TYPE ([a-z_]+) gauge)"),
      sample(R"(([a-z_]+)(\{[^ }]*\})? (-?[0-9.]+))");
  std::istringstream in(text);
  // helped and family carry over from line to line: the name in the last HELP line and the name in
  // the last TYPE line. Both start empty, so a TYPE or sample line that comes too early cannot
  // match them.
  std::string line, family, helped;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, help)) {
      helped = m[1];
    } else if (std::regex_match(line, m, type)) {
      if (m[1] != helped) e.problems.push_back("TYPE without its HELP: " + line);
      // The family becomes current even after a problem, so one misplaced TYPE line doesn't make
      // each of its samples a problem too.
      family = m[1];
      for (const std::string& known : e.families)
        if (known == family) e.problems.push_back("family twice: " + family);
      e.families.push_back(family);
    } else if (std::regex_match(line, m, sample)) {
      if (m[1] != family) e.problems.push_back("sample outside its family: " + line);
      const std::string series = m[1].str() + m[2].str();
      // emplace doesn't overwrite, so a repeated series keeps its first value and is reported.
      if (!e.samples.emplace(series, m[3]).second) e.problems.push_back("series twice: " + series);
    } else {
      e.problems.push_back("not a line of the format: " + line);
    }
  }
  // getline yields the same last line with or without a final line feed, so the loop cannot notice
  // a missing one and the text itself is checked.
  if (text.empty() || text.back() != '\n') e.problems.push_back("no line feed at the end");
  return e;
}

TEST(MetricExposition, WritesEverySeriesOfEveryKindZerosIncluded) {
  for (bool threads : {false, true}) {
    SCOPED_TRACE(threads ? "threads" : "processes");
    MetricCounts counts;
    counts.threads = threads;
    counts.scanned[process] = 120;
    counts.scanned[kernel] = 84;
    // The thread counts are filled in on both passes. With threads off, the expected map has no
    // thread series at all, so nonzero thread numbers must still be left out of the text.
    counts.scanned[thread] = 300;
    counts.unusual[kernel][policy_at("FIFO")] = 17;
    counts.unusual[thread][policy_at("unknown")] = 2;
    counts.real_time[kernel] = 17;
    counts.boosted[process] = 3;
    counts.deprioritized[thread] = 4;
    counts.unreadable = 5;
    // Chosen to show the fixed number of decimals: three for the timestamp, giving 1766606400.250,
    // and six for the duration, giving 0.012500. The quarter second is exact in a double, so no
    // rounding enters the comparison.
    counts.scan_timestamp_seconds = 1766606400.25;
    counts.scan_duration_seconds = 0.0125;
    const Exposition e = parse(format_metrics(counts));
    EXPECT_TRUE(e.problems.empty()) << ::testing::PrintToString(e.problems);
    EXPECT_EQ(e.families,
              (std::vector<std::string>{
                  "prioscope_scanned_tasks", "prioscope_unusual_tasks", "prioscope_real_time_tasks",
                  "prioscope_boosted_tasks", "prioscope_deprioritized_tasks", "prioscope_unreadable_tasks",
                  "prioscope_scan_timestamp_seconds", "prioscope_scan_duration_seconds"}));

    std::vector<std::string> kinds = {"process", "kernel"};
    if (threads) kinds.push_back("thread");
    // Filled with zeros for each series first, then overwritten where a count was set. Comparing
    // whole maps catches missing and surplus series alike: each kind has 4 + 8 = 12 series and
    // three more have no kind, so 27 without threads and 39 with them.
    std::map<std::string, std::string> expected;
    for (const std::string& kind : kinds) {
      const std::string label = "{kind=\"" + kind + "\"}";
      for (const char* family : {"prioscope_scanned_tasks", "prioscope_real_time_tasks",
                                 "prioscope_boosted_tasks", "prioscope_deprioritized_tasks"})
        expected[family + label] = "0";
      for (const char* policy : {"OTHER", "FIFO", "RR", "BATCH", "IDLE", "DEADLINE", "EXT", "unknown"})
        expected["prioscope_unusual_tasks{kind=\"" + kind + "\",policy=\"" + policy + "\"}"] = "0";
    }
    expected["prioscope_scanned_tasks{kind=\"process\"}"] = "120";
    expected["prioscope_scanned_tasks{kind=\"kernel\"}"] = "84";
    expected["prioscope_unusual_tasks{kind=\"kernel\",policy=\"FIFO\"}"] = "17";
    expected["prioscope_real_time_tasks{kind=\"kernel\"}"] = "17";
    expected["prioscope_boosted_tasks{kind=\"process\"}"] = "3";
    if (threads) {
      expected["prioscope_scanned_tasks{kind=\"thread\"}"] = "300";
      expected["prioscope_unusual_tasks{kind=\"thread\",policy=\"unknown\"}"] = "2";
      expected["prioscope_deprioritized_tasks{kind=\"thread\"}"] = "4";
    }
    expected["prioscope_unreadable_tasks"] = "5";
    expected["prioscope_scan_timestamp_seconds"] = "1766606400.250";
    expected["prioscope_scan_duration_seconds"] = "0.012500";
    EXPECT_EQ(e.samples, expected);
  }
}

// --- the atomic write ---

std::set<std::string> entries(const fs::path& dir) {
  // A set, because the tests care about which names exist and not about directory order. Hidden
  // names are kept, so a leftover temporary file shows whatever it is called.
  std::set<std::string> names;
  for (const std::string& name : directory_order(dir))
    if (name != "." && name != "..") names.insert(name);
  return names;
}

std::string cannot_write(const std::string& path, int error_number) {
  return "prioscope: error: cannot write metrics file " + path + ": " + std::strerror(error_number);
}

class MetricsFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(temp.path.empty()); }
  void TearDown() override {
    // Unmounts newest first, so a mount inside another goes before its parent. This happens in
    // TearDown because temp, a member, is destroyed only afterwards, when its directory should no
    // longer hold a mount.
    for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }

  // A tmpfs at dir (made), in a mount namespace of this test process alone;
  // "" on success, else why not.
  std::string mount_tmpfs(const fs::path& dir, const std::string& options) {
    if (geteuid() != 0) return "not root";
    // One namespace serves all mounts of a test. The flag is set only after both steps below have
    // succeeded.
    if (!in_namespace) {
      if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
      // A new mount namespace starts as a copy whose mounts may still be shared with the one it
      // came from. Making the whole tree private keeps the tmpfs from spreading back to the rest
      // of the system.
      if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("private /: ") + std::strerror(errno);
      in_namespace = true;
    }
    fs::create_directories(dir);
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
      return std::string("mount tmpfs: ") + std::strerror(errno);
    // Recorded only once mounted, so TearDown never detaches something this test did not mount.
    mounted.push_back(dir.string());
    return "";
  }

  TempDir temp{"prioscope-metrics"};
  std::vector<std::string> mounted;
  bool in_namespace = false;
};

TEST_F(MetricsFile, ReplacesTheFileWholeWithMode0644AndLeavesNothingElse) {
  const std::string path = temp.file("prioscope.prom");
  write_file(path, "old content\n");
  // Set to a mode other than 0644, so the check below cannot pass by the old file's mode being
  // kept.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // With this mask, a file merely created with mode 0644 would come out as 0600, so the check
  // fails unless the mode is set explicitly.
  const mode_t old_mask = umask(077);  // the mode is the file's own, whatever the umask
  std::string error;
  const bool written = write_metrics_file(path, "prioscope_scan_duration_seconds 0.5\n", error);
  // The mask belongs to the whole process, and a failing ASSERT returns from the test at once, so
  // it is put back before the first one.
  umask(old_mask);
  ASSERT_TRUE(written) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(read_file(path), "prioscope_scan_duration_seconds 0.5\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(entries(temp.path), std::set<std::string>{"prioscope.prom"});

  // A relative name lands in the working directory.
  const fs::path old_cwd = fs::current_path();
  // The working directory is shared by the whole process. The write is checked with EXPECT, not
  // ASSERT, so that a failure still reaches the line that restores it.
  fs::current_path(temp.path);
  EXPECT_TRUE(write_metrics_file("relative.prom", "x 1\n", error)) << error;
  fs::current_path(old_cwd);
  EXPECT_EQ(read_file(temp.path / "relative.prom"), "x 1\n");
  EXPECT_EQ(entries(temp.path), (std::set<std::string>{"prioscope.prom", "relative.prom"}));
}

TEST_F(MetricsFile, AMissingDirectoryIsNotCreated) {
  const std::string path = temp.file("missing/prioscope.prom");
  std::string error;
  EXPECT_FALSE(write_metrics_file(path, "x 1\n", error));
  EXPECT_EQ(error, cannot_write(path, ENOENT));
  EXPECT_FALSE(fs::exists(temp.path / "missing"));
  EXPECT_TRUE(entries(temp.path).empty());
}

TEST_F(MetricsFile, ADirectoryAtTheNameStaysAndNoTemporaryFileIsLeft) {
  const fs::path target = temp.path / "prioscope.prom";
  // The directory is not empty, so its entry shows afterwards whether the directory was removed or
  // replaced.
  fs::create_directories(target / "inside");
  std::string error;
  EXPECT_FALSE(write_metrics_file(target.string(), "x 1\n", error));
  EXPECT_EQ(error, cannot_write(target.string(), EISDIR));
  EXPECT_EQ(entries(temp.path), std::set<std::string>{"prioscope.prom"});
  EXPECT_EQ(entries(target), std::set<std::string>{"inside"});
}

// A pipe, a device or a socket at the name (or behind a link there) is left
// as it is: renaming over it would have replaced /dev/null for everyone.
TEST_F(MetricsFile, APipeOrADeviceAtTheNameIsRefusedAndLeftAsItIs) {
  const fs::path fifo = temp.path / "fifo.prom";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);
  const fs::path link = temp.path / "link.prom";
  fs::create_symlink(fifo, link);
  std::vector<fs::path> targets = {fifo, link};
  const fs::path device = temp.path / "null.prom";
  // Making a device node takes root and can be refused even then, so the device joins the targets
  // only if it was created. The pipe and the link are tested either way.
  if (geteuid() == 0 && mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) targets.push_back(device);
  const std::set<std::string> before = entries(temp.path);
  for (const fs::path& target : targets) {
    SCOPED_TRACE(target.string());
    std::string error;
    EXPECT_FALSE(write_metrics_file(target.string(), "x 1\n", error));
    EXPECT_EQ(error,
              "prioscope: error: cannot write metrics file " + target.string() + ": Not a regular file");
    EXPECT_EQ(entries(temp.path), before);
  }
  // symlink_status looks at the name itself. A call that follows links would report the link as a
  // pipe and miss its being replaced.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  if (targets.size() == 3) {
    EXPECT_TRUE(fs::is_character_file(fs::symlink_status(device)));
  }
}

TEST_F(MetricsFile, AReadOnlyDirectoryKeepsTheOldFile) {
  const fs::path dir = temp.path / "collector";
  const std::string path = (dir / "prioscope.prom").string();
  // The expected error depends on the way the directory is closed to writing: EACCES from its mode
  // bits for an ordinary user, EROFS from the read-only mount for root.
  int expected_error = EACCES;
  if (geteuid() == 0) {
    // Root writes through mode bits: a read-only file system instead.
    const std::string why = mount_tmpfs(dir, "size=64k");
    if (!why.empty()) GTEST_SKIP() << "root without a private tmpfs: " << why;
    // The old file has to be written before the remount, which keeps the mount's contents but ends
    // all writing to it.
    write_file(path, "old 1\n");
    ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    expected_error = EROFS;
  } else {
    fs::create_directories(dir);
    write_file(path, "old 1\n");
    ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
  }
  std::string error;
  EXPECT_FALSE(write_metrics_file(path, "new 2\n", error));
  EXPECT_EQ(error, cannot_write(path, expected_error));
  EXPECT_EQ(read_file(path), "old 1\n");
  EXPECT_EQ(entries(dir), std::set<std::string>{"prioscope.prom"});
  // Gives write permission back, without which an ordinary user could not delete the file inside
  // when the temporary directory is cleaned up.
  if (geteuid() != 0) chmod(dir.c_str(), 0755);
}

TEST_F(MetricsFile, AFullFileSystemKeepsTheOldFileAndTheNextWriteSucceeds) {
  const fs::path dir = temp.path / "full";
  const std::string why = mount_tmpfs(dir, "size=32k");
  if (!why.empty()) GTEST_SKIP() << "no private tmpfs: " << why;
  const std::string path = (dir / "prioscope.prom").string();
  // Written before the filler takes the remaining space, so there is an old file to keep.
  write_file(path, "old 1\n");
  ASSERT_TRUE(fill_up(dir / "filler"));
  const std::string content = format_metrics(MetricCounts{});
  std::string error;
  EXPECT_FALSE(write_metrics_file(path, content, error));
  EXPECT_EQ(error, cannot_write(path, ENOSPC));
  EXPECT_EQ(read_file(path), "old 1\n");
  EXPECT_EQ(entries(dir), (std::set<std::string>{"filler", "prioscope.prom"}));

  // Only the filler is removed. The same content then fits, which shows that the failed attempt
  // left nothing behind that hinders the next one.
  fs::remove(dir / "filler");
  EXPECT_TRUE(write_metrics_file(path, content, error)) << error;
  EXPECT_EQ(read_file(path), content);
  EXPECT_EQ(entries(dir), std::set<std::string>{"prioscope.prom"});
}

// Names that can only be a directory's: refused as one, with nothing made for
// them; a missing one is not made either.
TEST_F(MetricsFile, ADirectorysNameIsRefusedAsADirectoryAndNothingIsMade) {
  // The working directory sits one level down so that \"..\" leads to temp.path, whose entries are
  // checked too, and not to a directory the test doesn't own.
  const fs::path work = temp.path / "work";
  fs::create_directories(work / "dir.prom");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(work);
  // Names that lead to an existing directory expect EISDIR, and those that pass through the
  // missing \"new\" expect ENOENT. \"new/..\" belongs to the second group: it is not shortened as
  // text to the working directory.
  const std::pair<const char*, int> cases[] = {
      {".", EISDIR},        {"/", EISDIR},         {"..", EISDIR},
      {"dir.prom", EISDIR}, {"dir.prom/", EISDIR}, {"dir.prom/.", EISDIR},
      {"new/", ENOENT},     {"new/.", ENOENT},     {"new/..", ENOENT},
  };
  const std::set<std::string> in_root = entries("/");
  for (const auto& [path, error_number] : cases) {
    SCOPED_TRACE(path);
    std::string error;
    EXPECT_FALSE(write_metrics_file(path, "x 1\n", error));
    EXPECT_EQ(error, cannot_write(path, error_number));
    EXPECT_EQ(entries(work), std::set<std::string>{"dir.prom"});
    EXPECT_TRUE(entries(work / "dir.prom").empty());
    EXPECT_EQ(entries(temp.path), std::set<std::string>{"work"});
  }
  fs::current_path(old_cwd);
  EXPECT_EQ(entries("/"), in_root);
}

// A link at the name, or on the way to it, is followed: the rename goes over
// the file it leads to (made when missing) and the link stays a link.
TEST_F(MetricsFile, ALinkIsFollowedAndTheFileItLeadsToIsReplaced) {
  const fs::path elsewhere = temp.path / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "target.prom", "old 1\n");
  // A relative link is resolved from the directory that holds it, not from the working directory.
  // chain.prom leads through this link, so it takes two steps to reach the file.
  fs::create_symlink("elsewhere/target.prom", temp.path / "relative.prom");
  fs::create_symlink(elsewhere / "target.prom", temp.path / "absolute.prom");
  fs::create_symlink("relative.prom", temp.path / "chain.prom");
  fs::create_symlink("elsewhere/new.prom", temp.path / "dangling.prom");
  fs::create_symlink("elsewhere", temp.path / "dirlink");
  struct Case {
    const char* name;   // in temp.path
    const char* lands;  // in elsewhere
  };
  const Case cases[] = {{"relative.prom", "target.prom"},
                        {"absolute.prom", "target.prom"},
                        {"chain.prom", "target.prom"},
                        {"dirlink/target.prom", "target.prom"},
                        {"dangling.prom", "new.prom"}};
  // This listing also contains the real directory \"elsewhere\", which is why the loop below
  // leaves that name out when it checks for links.
  const std::set<std::string> links = entries(temp.path);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four of the cases land in the same file, so each round writes its own text; otherwise a
    // write that did nothing could pass on the previous round's content.
    const std::string content = "round " + std::to_string(++round) + "\n";
    std::string error;
    ASSERT_TRUE(write_metrics_file((temp.path / c.name).string(), content, error)) << error;
    EXPECT_EQ(read_file(elsewhere / c.lands), content);
    EXPECT_EQ(entries(temp.path), links);
    for (const std::string& name : links)
      if (name != "elsewhere") {
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status(temp.path / name))) << name;
      }
    struct stat st {};
    ASSERT_EQ(stat((elsewhere / c.lands).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
  EXPECT_EQ(entries(elsewhere), (std::set<std::string>{"new.prom", "target.prom"}));
}

TEST_F(MetricsFile, AnotherUsersLinkInASharedDirectoryIsRefusedAndTheFileBehindItKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  constexpr uid_t nobody = 65534;
  const fs::path shared = temp.path / "shared";
  ASSERT_EQ(chmod(temp.path.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  // mkdir's mode is reduced by the umask, so the world-writable and sticky bits are set by a
  // separate chmod.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);  // as /tmp
  write_file(temp.path / "victim", "root:secret\n");
  ASSERT_EQ(symlink("../victim", (shared / "planted.prom").c_str()), 0);
  // lchown changes the owner of the link itself, where chown would follow it and give away the
  // file behind it.
  ASSERT_EQ(lchown((shared / "planted.prom").c_str(), nobody, nobody), 0);
  // Lies in the same shared directory and differs in who owns it, so the refusal must depend on
  // the link's owner and not on the directory alone. Its target doesn't exist yet and is made by
  // the write.
  ASSERT_EQ(symlink("../own.prom", (shared / "own.prom").c_str()), 0);  // the caller's own: followed
  std::string error;
  EXPECT_FALSE(write_metrics_file((shared / "planted.prom").string(), "x 1\n", error));
  EXPECT_EQ(error, "prioscope: error: cannot write metrics file " + (shared / "planted.prom").string() +
                       ": refusing to follow a symbolic link in a shared directory");
  EXPECT_EQ(read_file(temp.path / "victim"), "root:secret\n");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(shared / "planted.prom")));
  EXPECT_TRUE(write_metrics_file((shared / "own.prom").string(), "x 2\n", error)) << error;
  EXPECT_EQ(read_file(temp.path / "own.prom"), "x 2\n");
  EXPECT_EQ(entries(shared), (std::set<std::string>{"own.prom", "planted.prom"}));
}

// A link whose text names no file (a descriptor's link to a deleted file) has
// no file to rename over: refused, nothing made.
TEST_F(MetricsFile, ALinkToNoNameIsNotARegularFile) {
  const fs::path gone = temp.path / "gone.prom";
  write_file(gone, "old 1\n");
  // The open descriptor keeps the deleted file alive and its link in /proc present. Linux then
  // shows the old path with \" (deleted)\" appended, so a writer that trusted this text would
  // create a file by that name, which the empty listing at the end rules out.
  const int fd = open(gone.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink(gone.c_str()), 0);
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  std::string error;
  EXPECT_FALSE(write_metrics_file(path, "x 1\n", error));
  // Closed only after the write, because the link in /proc exists only while the descriptor is
  // open.
  close(fd);
  EXPECT_EQ(error, "prioscope: error: cannot write metrics file " + path + ": Not a regular file");
  EXPECT_TRUE(entries(temp.path).empty());
}

// --- the metrics of a scan ---

ScanResult scan_of(std::uint32_t scanned, std::uint32_t unreadable) {
  ScanResult scan;
  scan.scanned = scanned;
  scan.unreadable = unreadable;
  scan.unreadable_error = unreadable != 0 ? EACCES : 0;
  return scan;
}

TEST_F(MetricsFile, AScanThatReadNothingLeavesTheOldFileToAgeAndOneThatReadSomeTellsWhatItMissed) {
  const std::string path = temp.file("prioscope.prom");
  struct Case {
    const char* what;
    ScanResult scan;
    const char* unreadable;  // the gauge written; nullptr: the file is not replaced
  };
  // What decides is whether anything was scanned: with 0 scanned the old file stays, however many
  // were unreadable, and the call still returns true with an empty error. With 3 scanned and 2
  // unreadable, the file is replaced and reports the 2.
  const Case cases[] = {
      {"nothing read, nothing found unreadable", scan_of(0, 0), nullptr},
      {"nothing read, all unreadable", scan_of(0, 4), nullptr},
      {"every task read", scan_of(3, 0), "0"},
      {"some not read", scan_of(3, 2), "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Restored for each case, so \"old 1\" afterwards means this round left the file alone.
    write_file(path, "old 1\n");
    std::string error;
    EXPECT_TRUE(write_scan_metrics(path, c.scan, false, 1766606400, 0.5, error)) << error;
    EXPECT_EQ(error, "");
    // In the rounds that keep the old file, this parses \"old 1\", so its result is used only in
    // the branch where the file was replaced.
    const Exposition e = parse(read_file(path));
    if (c.unreadable == nullptr) {
      EXPECT_EQ(read_file(path), "old 1\n");
    } else {
      EXPECT_TRUE(e.problems.empty()) << ::testing::PrintToString(e.problems);
      EXPECT_EQ(e.samples.at("prioscope_unreadable_tasks"), c.unreadable);
      EXPECT_EQ(e.samples.at("prioscope_scan_timestamp_seconds"), "1766606400.000");
    }
  }
  fs::remove(path);
  std::string error;
  EXPECT_TRUE(write_scan_metrics(path, scan_of(0, 1), false, 1766606400, 0.5, error));
  EXPECT_TRUE(entries(temp.path).empty()) << "no file is made for a scan that read nothing";
}

// The same through a console run over a fixture table: a stat file that cannot
// be read (a directory in its place).
TEST_F(MetricsFile, TheConsoleRunKeepsTheOldFileWhenItReadNothingAndCountsWhatItCouldNotRead) {
  const fs::path proc = temp.path / "proc";
  // Entry 30 is the only process and its stat is a directory, so this first run reads nothing.
  fs::create_directories(proc / "30" / "stat");
  const std::string path = temp.file("m.prom");
  write_file(path, "old 1\n");
  const RunResult none = run_console_in({"--metrics", path}, proc.c_str());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(read_file(path), "old 1\n");
  EXPECT_EQ(entries(temp.path), (std::set<std::string>{"m.prom", "proc"}));

  fs::create_directories(proc / "1");
  write_file(proc / "1" / "stat", stat_line(1, "init", Sched{}));
  // One process is now readable and one still is not. The file is replaced, yet the status stays
  // 1: a successful metrics write doesn't hide the unreadable entry.
  const RunResult some = run_console_in({"--metrics", path}, proc.c_str());
  EXPECT_EQ(some.status, 1);
  EXPECT_EQ(parse(read_file(path)).samples["prioscope_unreadable_tasks"], "1");
  // Leaves the directory 30 without a stat file, which looks like a process that ended during the
  // scan. It no longer counts as unreadable, so the gauge falls to 0 and the status becomes 0.
  fs::remove(proc / "30" / "stat");
  const RunResult all = run_console_in({"--metrics", path}, proc.c_str());
  EXPECT_EQ(all.status, 0) << ::testing::PrintToString(all.errors);
  EXPECT_EQ(parse(read_file(path)).samples["prioscope_unreadable_tasks"], "0");
}

}  // namespace
