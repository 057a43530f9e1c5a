// --effective of the built binary against tasks set up in a private PID
// namespace: a session whose autogroup nice is 10, a task in a cpu cgroup made
// for the test (shares or weight 10, a 10% quota, throttled by a busy sibling),
// a task in the idle I/O class; every line exact, in text and in JSON; and a
// watch that sees a task come to be listed for its share, change and leave.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "live_child.h"
#include "pid_namespace.h"
#include "run_binary.h"

namespace {

using Lines = std::vector<std::string>;

constexpr int line_limit_ms = 10000;

Lines words_of(const std::string& line) {
  Lines words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Why the namespace's own tasks (its shell, the report itself) would be listed too; empty
// when they run with every default the tasks under test are compared against.
std::string inherited_settings() {
  if (!runs_with_default_values()) return "this test runs with a nice value or class of its own";
  if (syscall(SYS_ioprio_get, 1, 0) > 0) return "this test runs in an I/O class of its own";
  const std::string group = read_file("/proc/self/autogroup");
  if (group.find(" nice 0") == std::string::npos)
    return "this test's autogroup has a nice of its own: " + group;
  if (read_file("/proc/sys/kernel/sched_autogroup_enabled") != "1\n") return "autogroups are off here";
  return "";
}

// Where the cpu controller is, as mountinfo and this process's cgroup file say (read here
// on their own, not by the program's reader).
struct CpuPlace {
  bool v2 = false;
  std::string mount;  // the mount point; empty: no cpu controller
  std::string path;   // this process's cgroup in it
};

CpuPlace cpu_place() {
  CpuPlace v1, v2;
  for (const std::string& line : split_lines(read_file("/proc/self/mountinfo"))) {
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    const Lines head = words_of(line.substr(0, dash));
    const Lines tail = words_of(line.substr(dash + 3));
    if (head.size() < 5 || tail.size() < 3) continue;
    const std::string options = "," + tail[2] + ",";
    if (tail[0] == "cgroup" && options.find(",cpu,") != std::string::npos) v1.mount = head[4];
    if (tail[0] == "cgroup2" && v2.mount.empty()) v2.mount = head[4];
  }
  for (const std::string& line : split_lines(read_file("/proc/self/cgroup"))) {
    const std::size_t first = line.find(':'), second = line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    if (controllers.find(",cpu,") != std::string::npos) v1.path = line.substr(second + 1);
    if (line.rfind("0::", 0) == 0) v2.path = line.substr(3);
  }
  if (!v1.mount.empty()) return v1;
  v2.v2 = true;
  if (v2.mount.empty() || read_file(v2.mount + "/cgroup.controllers").find("cpu") == std::string::npos)
    v2.mount.clear();
  return v2;
}

std::string under(const std::string& path, const std::string& name) {
  return (path == "/" ? "" : path) + "/" + name;
}

// A cpu cgroup of the test's own below its cgroup, removed at the end once its tasks are
// gone (they die with the namespace), even when the test fails.
struct ScratchCgroup {
  std::string dir;    // where it is; empty when it could not be made
  std::string path;   // as /proc/PID/cgroup names it
  std::string error;  // why not
  ScratchCgroup(const CpuPlace& place, const std::string& name) {
    const std::string at = place.mount + under(place.path, name);
    if (mkdir(at.c_str(), 0755) != 0) {
      error = "mkdir " + at + ": " + std::strerror(errno);
      return;
    }
    dir = at;
    path = under(place.path, name);
  }
  ~ScratchCgroup() {
    if (dir.empty()) return;
    for (int i = 0; i < 500 && rmdir(dir.c_str()) != 0 && errno == EBUSY; ++i) usleep(10000);
  }
  ScratchCgroup(const ScratchCgroup&) = delete;
  ScratchCgroup& operator=(const ScratchCgroup&) = delete;

  bool set(const std::string& file, const std::string& value) {
    std::ofstream out(dir + "/" + file);
    out << value;
    out.flush();
    if (out) return true;
    error = "cannot write " + value + " to " + dir + "/" + file;
    return false;
  }
};

// The namespace's script: the three tasks, the busy sibling run to its end, what the test
// compares with printed first ("A=..", the autogroup file, the cgroup's cpu.stat), then the
// two reports and cpu.stat again. $1 the binary, $2 the cgroup's directory.
// clang-format off
const char* const script = R"sh(P=$1; CG=$2
setsid sleep 1000 & A=$!
until [ "$(cut -d' ' -f6 /proc/$A/stat)" = "$A" ]; do sleep 0.01; done
echo 10 > /proc/$A/autogroup
sh -c 'echo $$ > "$1/cgroup.procs" && exec sleep 1000' sh "$CG" & B=$!
sh -c 'echo $$ > "$1/cgroup.procs" && exec timeout 0.3 sh -c "while :; do :; done"' sh "$CG" & BUSY=$!
ionice -c3 sleep 1000 & C=$!
wait $BUSY
for t in $B $C; do until [ "$(cat /proc/$t/comm)" = sleep ]; do sleep 0.01; done; done
sleep 0.3
echo "ids $A $B $C"
echo "autogroup $(cat /proc/$A/autogroup)"
echo "stat $(grep -E '^nr_(periods|throttled) ' "$CG/cpu.stat" | tr '\n' ' ')"
echo "=== text"
"$P" --effective; echo "rc $?"
echo "=== json"
"$P" --effective --json; echo "rc $?"
echo "stat $(grep -E '^nr_(periods|throttled) ' "$CG/cpu.stat" | tr '\n' ' ')"
)sh";
// clang-format on

struct Seen {
  int a = 0, b = 0, c = 0;
  std::string autogroup;  // N of "/autogroup-N nice 10"
  long periods = -1, throttled = -1;
  std::string stat_before, stat_after;
  Lines text, json;
};

Seen parse_run(const std::string& out) {
  Seen seen;
  Lines* section = nullptr;
  for (const std::string& line : split_lines(out)) {
    if (line == "=== text") section = &seen.text;
    if (line == "=== json") section = &seen.json;
    if (line.rfind("=== ", 0) == 0) continue;
    if (line.rfind("ids ", 0) == 0) std::sscanf(line.c_str(), "ids %d %d %d", &seen.a, &seen.b, &seen.c);
    if (line.rfind("autogroup /autogroup-", 0) == 0)
      seen.autogroup = line.substr(21, line.find(' ', 21) - 21);
    if (line.rfind("stat ", 0) == 0) {
      (seen.stat_before.empty() ? seen.stat_before : seen.stat_after) = line;
      if (seen.periods < 0)
        std::sscanf(line.c_str(), "stat nr_periods %ld nr_throttled %ld", &seen.periods, &seen.throttled);
      section = nullptr;
      continue;
    }
    if (section) section->push_back(line);
  }
  return seen;
}

std::string id(int pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%6d", pid);
  return text;
}

const std::string sleep_line = " sleep                nice +0  priority 20  rt_priority 0  policy OTHER";

std::string sleep_entry(int pid, const std::string& effective) {
  return "{\"pid\":" + std::to_string(pid) +
         ",\"name\":\"sleep\",\"nice\":0,\"priority\":20,\"rt_priority\":0,\"policy\":\"OTHER\",\"policy_"
         "id\":0,"
         "\"real_time\":false,\"kernel\":false,\"effective\":[" +
         effective + "]}";
}

// Runs the script with the cgroup the caller set up; compares both reports line by line.
void expect_exact_reports(const ScratchCgroup& cgroup, bool v2) {
  const ChildResult run = run_binary({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
                                      script, "sh", prioscope_path(), cgroup.dir},
                                     {}, 60000);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const Seen seen = parse_run(run.out);
  ASSERT_GT(seen.c, 0) << run.out << run.err;
  ASSERT_FALSE(seen.autogroup.empty()) << run.out;
  ASSERT_GE(seen.periods, 0) << run.out;
  EXPECT_EQ(seen.stat_before, seen.stat_after) << "the counters moved while the reports ran";

  const std::string cg = cgroup.path;
  std::string cgroup_text = v2 ? "cgroup " + cg + " weight 10; cgroup " + cg + " cpu.max 10000/100000 (10%)"
                               : "cgroup " + cg + " shares 10; cgroup " + cg + " quota 10000/100000 (10%)";
  std::string cgroup_json = (v2 ? "{\"reason\":\"cgroup_weight\",\"cgroup\":\"" + cg + "\",\"weight\":10}"
                                : "{\"reason\":\"cgroup_shares\",\"cgroup\":\"" + cg + "\",\"shares\":10}") +
                            ",{\"reason\":\"cpu_max\",\"cgroup\":\"" + cg +
                            "\",\"quota_us\":10000,\"period_us\":100000}";
  if (seen.throttled > 0) {
    cgroup_text +=
        "; throttled " + std::to_string(seen.throttled) + " of " + std::to_string(seen.periods) + " periods";
    cgroup_json += ",{\"reason\":\"throttled\",\"cgroup\":\"" + cg +
                   "\",\"nr_throttled\":" + std::to_string(seen.throttled) +
                   ",\"nr_periods\":" + std::to_string(seen.periods) + "}";
  }
  // The shell (1), the three sleepers and the report itself; nothing of theirs is unusual.
  const Lines text = {
      id(seen.a) + sleep_line + "  [effective: autogroup " + seen.autogroup + " nice +10]",
      id(seen.b) + sleep_line + "  [effective: " + cgroup_text + "]",
      id(seen.c) + sleep_line + "  [effective: io idle]",
      "5 processes scanned, 0 with unusual nice/priority (0 real-time)",
      "3 more listed for what autogroups, cgroups, clamps, slices or I/O classes change",
      "rc 0",
  };
  EXPECT_EQ(seen.text, text) << run.out << run.err;
  const Lines json = {
      "{\"scanned\":5,\"listed\":0,\"real_time\":0,\"effective_listed\":3,\"unusual\":[" +
          sleep_entry(seen.a,
                      "{\"reason\":\"autogroup_nice\",\"autogroup\":" + seen.autogroup + ",\"nice\":10}") +
          "," + sleep_entry(seen.b, cgroup_json) + "," +
          sleep_entry(seen.c, "{\"reason\":\"io\",\"class\":\"idle\",\"level\":null}") + "]}",
      "rc 0",
  };
  EXPECT_EQ(seen.json, json) << run.out << run.err;
}

TEST(EffectiveE2E, ListsAnAutogroupAV1CgroupAndAnIoClassExactlyInTextAndJson) {
  std::string why;
  if (!namespaces_allowed(why))
    GTEST_SKIP() << "unshare --pid --fork --mount-proc is not permitted here: " << why;
  if (const std::string inherited = inherited_settings(); !inherited.empty()) GTEST_SKIP() << inherited;
  const CpuPlace place = cpu_place();
  if (place.mount.empty() || place.v2)
    GTEST_SKIP() << "no cgroup v1 hierarchy carries the cpu controller here";
  if (place.path != "/")
    GTEST_SKIP() << "this test runs in cpu cgroup " << place.path << ", whose limits its tasks share";
  ScratchCgroup cgroup(place, "prioscope-e2e-" + std::to_string(getpid()));
  ASSERT_FALSE(cgroup.dir.empty()) << cgroup.error;
  ASSERT_TRUE(cgroup.set("cpu.shares", "10") && cgroup.set("cpu.cfs_period_us", "100000") &&
              cgroup.set("cpu.cfs_quota_us", "10000"))
      << cgroup.error;
  // A small real-time budget where RT group scheduling gives a new cgroup none, so that a
  // real-time check running beside this test does not find a cgroup refusing real-time.
  if (std::ifstream(cgroup.dir + "/cpu.rt_runtime_us")) cgroup.set("cpu.rt_runtime_us", "1000");
  expect_exact_reports(cgroup, false);
}

TEST(EffectiveE2E, ListsAV2CgroupsWeightAndCapExactlyInTextAndJson) {
  std::string why;
  if (!namespaces_allowed(why))
    GTEST_SKIP() << "unshare --pid --fork --mount-proc is not permitted here: " << why;
  if (const std::string inherited = inherited_settings(); !inherited.empty()) GTEST_SKIP() << inherited;
  const CpuPlace place = cpu_place();
  if (!place.v2)
    GTEST_SKIP() << "the cpu controller is on cgroup v1 here (" << place.mount
                 << "), so the unified hierarchy has none; the v2 files are tested on fixture trees";
  if (place.mount.empty()) GTEST_SKIP() << "no hierarchy here has the cpu controller";
  // A cgroup's cpu files exist once its parent hands the controller down.
  const std::string own = place.mount + (place.path == "/" ? "" : place.path);
  {
    std::ofstream control(own + "/cgroup.subtree_control");
    control << "+cpu";
    control.flush();
    if (!control)
      GTEST_SKIP() << "cannot enable cpu in " << own
                   << "/cgroup.subtree_control (a cgroup with tasks of its own)";
  }
  ScratchCgroup cgroup(place, "prioscope-e2e-" + std::to_string(getpid()));
  ASSERT_FALSE(cgroup.dir.empty()) << cgroup.error;
  ASSERT_TRUE(cgroup.set("cpu.weight", "10") && cgroup.set("cpu.max", "10000 100000")) << cgroup.error;
  expect_exact_reports(cgroup, true);
}

// The shell (1), one sleeper and the watch: the sleeper's I/O class set, changed and taken
// away, each change waited for before the next command.
TEST(EffectiveE2E, AWatchShowsATaskComingToBeListedForItsShareChangingAndLeaving) {
  std::string why;
  if (!namespaces_allowed(why))
    GTEST_SKIP() << "unshare --pid --fork --mount-proc is not permitted here: " << why;
  if (const std::string inherited = inherited_settings(); !inherited.empty()) GTEST_SKIP() << inherited;
  const std::string watch_script =
      "sleep 600 & a=$!\n"
      "\"$0\" --logic run --watch --effective --interval 0.1 & w=$!\n"
      "echo \"ids $a\" >&2\n"
      "while read -r cmd; do eval \"$cmd\"; echo \"rc $?\" >&2; done\n"
      "kill -TERM $w; wait $w; echo \"watch-status $?\" >&2\n";
  LiveChild shell;
  ASSERT_TRUE(start_live_child(shell, namespace_shell(watch_script)));
  const std::string first_summary =
      "0 more listed for what autogroups, cgroups, clamps, slices or I/O classes change";
  ASSERT_TRUE(read_child_until_out_holds(shell, first_summary, line_limit_ms)) << "no first report; out:\n"
                                                                               << shell.out << "\nerr:\n"
                                                                               << shell.err;
  int a = 0;
  ASSERT_EQ(std::sscanf(shell.err.c_str(), "ids %d", &a), 1) << shell.err;
  struct Step {
    std::string command;
    std::string change;  // the change line after its time
  };
  const Step steps[] = {
      {"ionice -c3 -p $a", "+ " + id(a) + sleep_line + "  [effective: io idle]"},
      {"ionice -c2 -n7 -p $a", "~ " + id(a) + sleep_line + "  [effective: io best-effort 7]"},
      {"ionice -c0 -p $a", "- " + id(a) + " sleep                back to default"},
  };
  auto changes = [](const std::string& out) {
    Lines found;
    for (const std::string& line : split_lines(out))
      if (line.size() > 21 && line[4] == '-' && line[10] == 'T' && line[19] == 'Z')
        found.push_back(line.substr(21));
    return found;
  };
  Lines expected;
  for (const Step& step : steps) {
    ASSERT_TRUE(send_and_read_reply(shell, step.command, line_limit_ms))
        << step.command << " never finished: " << shell.err;
    ASSERT_EQ(split_lines(shell.err).back(), "rc 0") << step.command << ": " << shell.err;
    expected.push_back(step.change);
    ASSERT_TRUE(read_child_until(
        shell, [&](const LiveChild& c) { return changes(c.out).size() >= expected.size(); }, line_limit_ms))
        << "no line for " << step.command << "; out so far:\n"
        << shell.out;
    EXPECT_EQ(changes(shell.out), expected) << "after " << step.command;
  }
  close_child_input(shell);
  ASSERT_TRUE(wait_for_child(shell, line_limit_ms)) << shell.out << shell.err;
  EXPECT_NE(shell.err.find("watch-status 0\n"), std::string::npos) << shell.err;
}

}  // namespace
