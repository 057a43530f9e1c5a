// The built binary's --rt-check on this machine: user tasks at FIFO 10, FIFO 50
// and RR 60 in a private PID namespace (no interrupt thread visible there) and
// on the machine's own /proc (its interrupt threads named), the fact lines held
// against this test's own reading of the same files, and a scratch cpu cgroup
// with no real-time budget that refuses a real-time task.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "pid_namespace.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// A file's content without its line end; nullopt when it is not there.
std::optional<std::string> file_value(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  return trim(read_file(path));
}

// --- this test's own reading of the machine's real-time set-up ---

// The mount point of the v1 cpu hierarchy, else of cgroup2, from /proc/self/mountinfo.
std::optional<std::string> cpu_mount() {
  std::optional<std::string> v2;
  for (const std::string& line : split_lines(read_file("/proc/self/mountinfo"))) {
    std::smatch m;
    static const std::regex fields(R"(^\S+ \S+ \S+ \S+ (\S+) .* - (\S+) \S+ (\S+)$)");
    if (!std::regex_match(line, m, fields)) continue;
    const std::string options = "," + m[3].str() + ",";
    if (m[2] == "cgroup" && options.find(",cpu,") != std::string::npos) return m[1].str();
    if (m[2] == "cgroup2" && !v2) v2 = m[1].str();
  }
  return v2;
}

// The cgroups under mount with cpu.rt_runtime_us 0 and a task in them, sorted.
Lines refusing_cgroups(const std::string& mount) {
  Lines refused;
  std::error_code error;
  std::vector<fs::path> dirs = {mount};
  for (fs::recursive_directory_iterator it(mount, error), end; !error && it != end; it.increment(error))
    if (it->is_directory(error) && !it->is_symlink(error)) dirs.push_back(it->path());
  for (const fs::path& dir : dirs) {
    if (file_value(dir / "cpu.rt_runtime_us") != "0") continue;
    const std::string tasks = read_file(dir / "tasks") + read_file(dir / "cgroup.procs");
    if (trim(tasks).empty()) continue;
    const std::string relative = dir.string().substr(mount.size());
    refused.push_back(relative.empty() ? "/" : relative);
  }
  std::sort(refused.begin(), refused.end());
  return refused;
}

std::string json_list(const Lines& items) {
  std::string out = "[";
  for (const std::string& item : items) out += (out.size() > 1 ? ",\"" : "\"") + item + "\"";
  return out + "]";
}

// The five fact lines and the JSON object's keys before "warnings", as this test reads them.
struct ExpectedFacts {
  std::string lines;
  std::string json;  // "rt":{..., up to and including "warnings":[
  bool throttled = false;
  std::string throttling_words;  // "R of every P us"
  bool isolated = false;
};

ExpectedFacts expected_facts() {
  ExpectedFacts e;
  const ChildResult uname = run_binary({"/bin/uname", "-v"});
  std::smatch m;
  const std::string version = trim(uname.out);
  static const std::regex word(R"((^| )(PREEMPT(_[A-Z]+)?)( |$))");
  std::string preempt = std::regex_search(version, m, word) ? m[2].str() : "none";
  if (file_value("/sys/kernel/realtime") == "1" || version.find(" PREEMPT_RT") != std::string::npos)
    preempt = "PREEMPT_RT";
  e.lines =
      preempt == "PREEMPT_RT" ? "rt: kernel: PREEMPT_RT\n" : "rt: kernel: not PREEMPT_RT (" + preempt + ")\n";

  const long long runtime = std::stoll(file_value("/proc/sys/kernel/sched_rt_runtime_us").value_or("0"));
  const long long period = std::stoll(file_value("/proc/sys/kernel/sched_rt_period_us").value_or("1"));
  e.throttled = runtime >= 0 && runtime < period;
  e.throttling_words = std::to_string(runtime) + " of every " + std::to_string(period) + " us";
  if (runtime < 0) {
    e.lines += "rt: throttling: off (sched_rt_runtime_us " + std::to_string(runtime) + ")\n";
  } else if (!e.throttled) {
    e.lines += "rt: throttling: off (sched_rt_runtime_us " + std::to_string(runtime) +
               " of sched_rt_period_us " + std::to_string(period) + ")\n";
  } else {
    const long long tenths = runtime * 1000 / period;
    e.lines += "rt: throttling: real-time tasks may use " + e.throttling_words + " (" +
               std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + "%)\n";
  }

  const std::optional<std::string> mount = cpu_mount();
  const bool group_on = mount && fs::exists(*mount + "/cpu.rt_runtime_us");
  const Lines refused = group_on ? refusing_cgroups(*mount) : Lines{};
  e.lines += std::string("rt: RT group scheduling: ") + (group_on ? "on" : "off");
  for (std::size_t i = 0; i < refused.size(); ++i)
    e.lines += (i ? ", " : "; real-time refused in cgroup ") + refused[i];
  e.lines += "\n";

  const std::optional<std::string> isolated = file_value("/sys/devices/system/cpu/isolated");
  std::optional<std::string> nohz = file_value("/sys/devices/system/cpu/nohz_full");
  if (nohz == "(null)") nohz = "";
  e.isolated = isolated && !isolated->empty();
  e.lines += "rt: isolated CPUs: " + (e.isolated ? *isolated : std::string("none")) + "; nohz_full: " +
             (!nohz           ? "not built"
              : nohz->empty() ? "none"
                              : *nohz) +
             "\n";

  const std::optional<std::string> state = file_value("/sys/kernel/sched_ext/state");
  const std::string ops = file_value("/sys/kernel/sched_ext/root/ops").value_or("");
  e.lines += "rt: sched_ext: " +
             (!state                ? "not built"
              : *state == "enabled" ? "enabled (" + ops + ")"
                                    : *state) +
             "\n";

  e.json = "\"rt\":{\"preempt\":\"" + preempt + "\",\"rt_runtime_us\":" + std::to_string(runtime) +
           ",\"rt_period_us\":" + std::to_string(period) +
           ",\"rt_group_sched\":" + (group_on ? "true" : "false") +
           ",\"rt_refused_cgroups\":" + json_list(refused) + ",\"isolated\":\"" + isolated.value_or("") +
           "\",\"nohz_full\":" + (nohz ? "\"" + *nohz + "\"" : "null") + ",\"sched_ext\":\"" +
           (!state                ? "not built"
            : *state == "enabled" ? ops
                                  : *state) +
           "\",\"warnings\":[";
  return e;
}

// The lowest priority of the FIFO and RR kernel threads named irq/..., read from their stat files.
std::optional<std::pair<std::string, long>> interrupt_threads_floor() {
  std::optional<std::pair<std::string, long>> floor;
  DIR* dir = opendir("/proc");
  if (!dir) return floor;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string stat = read_file(std::string("/proc/") + entry->d_name + "/stat");
    const std::size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 1));
    std::vector<std::string> words;  // words[0] is field 3
    for (std::string w; in >> w;) words.push_back(w);
    if (words.size() < 39 || !(std::stoull(words[6]) & 0x00200000)) continue;
    if (stat.compare(open + 1, 4, "irq/") != 0) continue;
    const long priority = std::stol(words[37]), policy = std::stol(words[38]);
    if (policy != 1 && policy != 2) continue;
    if (!floor || priority < floor->second) floor = {policy == 1 ? "FIFO" : "RR", priority};
  }
  closedir(dir);
  return floor;
}

// --- the runs ---

// Starts three sleeping user tasks at FIFO 10, FIFO 50 and RR 60, waits until each runs
// sleep, writes their ids to $d/ids and runs the program ($0) on them: $d/text, $d/json and
// $d/top (the top-level form); exit 77 when a scheduling class was refused.
constexpr const char* three_tasks_script =
    "d=$1\n"
    "s=$(readlink -f /bin/sleep)\n"
    "chrt -f 10 sleep 60 & p1=$!\n"
    "chrt -f 50 sleep 60 & p2=$!\n"
    "chrt -r 60 sleep 60 & p3=$!\n"
    "ids=\"$p1 $p2 $p3\"\n"
    "for p in $ids; do\n"
    "  n=0\n"
    "  until [ \"$(readlink /proc/$p/exe)\" = \"$s\" ]; do\n"
    "    [ -e /proc/$p/exe ] || exit 77\n"
    "    n=$((n + 1)); [ $n -gt 3000 ] && { echo \"$p never started\" >&2; exit 3; }\n"
    "    sleep 0.01\n"
    "  done\n"
    "done\n"
    "echo $ids > \"$d/ids\"\n"
    "\"$0\" --logic run --rt-check > \"$d/text\" 2> \"$d/text.err\"; echo $? > \"$d/text.rc\"\n"
    "\"$0\" --logic run --rt-check --json > \"$d/json\"\n"
    "\"$0\" --rt-check > \"$d/top\"\n"
    "kill $ids\n";

struct ThreeTasks {
  std::vector<long> ids;
  std::string text, json, top, errors;
  int status = -1;
};

// Runs the script (in a private PID namespace when asked); nullopt, with the test failed and
// what it captured, when the kernel refused the classes or the tasks did not start.
std::optional<ThreeTasks> run_three_tasks(const TempDir& temp, bool private_namespace) {
  Lines argv;
  if (private_namespace) argv = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};
  for (const std::string& word : {std::string("/bin/sh"), std::string("-c"), std::string(three_tasks_script),
                                  std::string(prioscope_path()), temp.path.string()})
    argv.push_back(word);
  const ChildResult run = run_binary(argv, {}, 120000);
  if (run.status == 77) {
    ADD_FAILURE() << "the kernel refused FIFO or RR as root: " << run.err;
    return std::nullopt;
  }
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  ThreeTasks tasks;
  std::istringstream ids(read_file(temp.path / "ids"));
  for (long id; ids >> id;) tasks.ids.push_back(id);
  if (tasks.ids.size() != 3) {
    ADD_FAILURE() << "ids: " << read_file(temp.path / "ids") << run.err;
    return std::nullopt;
  }
  tasks.text = read_file(temp.path / "text");
  tasks.json = read_file(temp.path / "json");
  tasks.top = read_file(temp.path / "top");
  tasks.errors = read_file(temp.path / "text.err");
  tasks.status = std::atoi(read_file(temp.path / "text.rc").c_str());
  return tasks;
}

std::string report_line(long pid, long rt_priority, const char* policy) {
  char line[160];
  std::snprintf(line, sizeof line, "%6ld %-20.20s nice +0  priority %ld  rt_priority %ld  policy %s\n", pid,
                "sleep", -1 - rt_priority, rt_priority, policy);
  return line;
}

std::string json_entry(long pid, long rt_priority, const char* policy, int policy_id) {
  return "{\"pid\":" + std::to_string(pid) +
         ",\"name\":\"sleep\",\"nice\":0,\"priority\":" + std::to_string(-1 - rt_priority) +
         ",\"rt_priority\":" + std::to_string(rt_priority) + ",\"policy\":\"" + policy +
         "\",\"policy_id\":" + std::to_string(policy_id) + ",\"real_time\":true,\"kernel\":false}";
}

// The warnings for the three tasks, at or above floor (policy, priority), as text and JSON.
struct ExpectedWarnings {
  std::string text, json;
};

ExpectedWarnings expected_warnings(const std::vector<long>& ids, const ExpectedFacts& facts,
                                   const std::string& floor_policy, long floor, bool assumed) {
  struct Task {
    long pid, rt_priority;
    const char* policy;
  };
  const Task tasks[] = {{ids[0], 10, "FIFO"}, {ids[1], 50, "FIFO"}, {ids[2], 60, "RR"}};
  ExpectedWarnings w;
  const auto add = [&](const Task& t, const std::string& rule, const std::string& words,
                       const std::string& extra) {
    w.text += "rt: warning: " + std::to_string(t.pid) + " sleep " + t.policy + " " +
              std::to_string(t.rt_priority) + " " + words + "\n";
    w.json += std::string(w.json.empty() ? "" : ",") + "{\"rule\":\"" + rule +
              "\",\"pid\":" + std::to_string(t.pid) + ",\"name\":\"sleep\"" + extra + "}";
  };
  for (const Task& t : tasks) {
    if (t.rt_priority >= floor)
      add(t, "above_irq_threads",
          "at or above the interrupt threads (" + floor_policy + " " + std::to_string(floor) +
              (assumed ? " assumed)" : ")"),
          ",\"irq_priority\":" + std::to_string(floor));
    // Started without an affinity of their own, they may run on every CPU.
    if (facts.isolated) add(t, "not_isolated", "may run on CPUs that are not isolated", "");
    if (facts.throttled && &t == &tasks[0])
      add(t, "throttled", "is throttled to " + facts.throttling_words, "");
  }
  return w;
}

// What one try found wrong; told only when no try went right.
struct Mismatches {
  std::string text;
  void expect_equal(const char* what, const std::string& got, const std::string& want) {
    if (got != want) text += std::string(what) + "\n--- got:\n" + got + "\n--- wanted:\n" + want + "\n";
  }
};

// The machine's cgroups change while other tests run (their scratch cgroups come and go):
// up to three tries, each against the facts read just before it; a fault shows in all of
// them. A try returns false when it failed outright (then it has said why).
template <typename Try>
void in_up_to_three_tries(const Try& attempt) {
  std::string last;
  for (int i = 0; i < 3; ++i) {
    Mismatches found;
    if (!attempt(expected_facts(), found) || found.text.empty()) return;
    last = found.text;
  }
  ADD_FAILURE() << last;
}

TEST(RtCheckE2E, ThreeUserTasksInAPrivatePidNamespaceAgainstTheAssumedFifty) {
  if (!runs_with_default_values())
    GTEST_SKIP() << "this test runs with a nice value or class the tasks would inherit";
  std::string why;
  if (!namespaces_allowed(why))
    GTEST_SKIP() << "unshare --pid --fork --mount-proc is not permitted here: " << why;
  in_up_to_three_tries([&](const ExpectedFacts& facts, Mismatches& found) {
    const TempDir temp{"prioscope-rt-e2e"};
    const std::optional<ThreeTasks> run = run_three_tasks(temp, true);
    if (!run) return false;
    // The shell (pid 1), the three sleeps and the program are all the namespace holds.
    const ExpectedWarnings warnings = expected_warnings(run->ids, facts, "FIFO", 50, true);
    const std::string text = report_line(run->ids[0], 10, "FIFO") + report_line(run->ids[1], 50, "FIFO") +
                             report_line(run->ids[2], 60, "RR") +
                             "5 processes scanned, 3 with unusual nice/priority (3 real-time)\n" +
                             facts.lines + warnings.text;
    found.expect_equal("text", run->text, text);
    found.expect_equal("status and errors", std::to_string(run->status) + " " + run->errors, "0 ");
    found.expect_equal("top-level form", run->top, text);
    found.expect_equal("json", run->json,
                       "{\"scanned\":5,\"listed\":3,\"real_time\":3," + facts.json + warnings.json +
                           "]},\"unusual\":[" + json_entry(run->ids[0], 10, "FIFO", 1) + "," +
                           json_entry(run->ids[1], 50, "FIFO", 1) + "," +
                           json_entry(run->ids[2], 60, "RR", 2) + "]}\n");
    return true;
  });
}

// The warning objects of a JSON report that name one of ids, joined by commas.
std::string json_warnings_of(const std::string& json, const std::vector<long>& ids) {
  std::string ours;
  std::size_t at = json.find("\"warnings\":[");
  while (at != std::string::npos && (at = json.find("{\"rule\":", at)) != std::string::npos) {
    const std::string object = json.substr(at, json.find('}', at) + 1 - at);
    for (long id : ids)
      if (object.find(",\"pid\":" + std::to_string(id) + ",") != std::string::npos)
        ours += (ours.empty() ? "" : ",") + object;
    at += object.size();
  }
  return ours;
}

TEST(RtCheckE2E, ThreeUserTasksOnThisMachineAgainstItsInterruptThreads) {
  if (!runs_with_default_values())
    GTEST_SKIP() << "this test runs with a nice value or class the tasks would inherit";
  const std::optional<std::pair<std::string, long>> floor = interrupt_threads_floor();
  in_up_to_three_tries([&](const ExpectedFacts& facts, Mismatches& found) {
    const TempDir temp{"prioscope-rt-e2e"};
    const std::optional<ThreeTasks> run = run_three_tasks(temp, false);
    if (!run) return false;
    const ExpectedWarnings warnings =
        expected_warnings(run->ids, facts, floor ? floor->first : "FIFO", floor ? floor->second : 50, !floor);
    // Other real-time tasks of the machine may have warnings of their own: the fact
    // lines come right after the report, and the three tasks' warnings in their order.
    const std::size_t facts_at = std::min(run->text.find("rt: kernel: "), run->text.size());
    found.expect_equal("fact lines", run->text.substr(facts_at, facts.lines.size()), facts.lines);
    std::string ours;
    for (const std::string& line : split_lines(run->text.substr(facts_at)))
      for (long id : run->ids)
        if (line.starts_with("rt: warning: " + std::to_string(id) + " ")) ours += line + "\n";
    found.expect_equal("the three tasks' warnings", ours, warnings.text);
    found.expect_equal("status and errors", std::to_string(run->status) + " " + run->errors, "0 ");
    const std::size_t json_facts_at = std::min(run->json.find("\"rt\":{"), run->json.size());
    found.expect_equal("json facts", run->json.substr(json_facts_at, facts.json.size()), facts.json);
    found.expect_equal("the three tasks' json warnings", json_warnings_of(run->json, run->ids),
                       warnings.json);
    return true;
  });
}

// A scratch cgroup of the v1 cpu hierarchy: a new one has no real-time budget. Removed
// at the end, its tasks (this test's own) killed and moved back first.
struct ScratchCgroup {
  fs::path mount, dir;
  explicit ScratchCgroup(const std::string& cpu_mount) : mount(cpu_mount) {
    std::string pattern = (mount / "prioscope-rt-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) dir = pattern;
  }
  ScratchCgroup(const ScratchCgroup&) = delete;
  ScratchCgroup& operator=(const ScratchCgroup&) = delete;
  ~ScratchCgroup() {
    if (dir.empty()) return;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::istringstream tasks(read_file(dir / "tasks"));
      for (long pid; tasks >> pid;) {
        kill(static_cast<pid_t>(pid), SIGKILL);
        std::ofstream(mount / "tasks") << pid << "\n";
      }
      if (rmdir(dir.c_str()) == 0 || errno != EBUSY) return;
      usleep(10000);
    }
  }
};

TEST(RtCheckE2E, AScratchCgroupWithNoBudgetRefusesRealTimeAndIsNamed) {
  const std::optional<std::string> mount = cpu_mount();
  if (!mount || !fs::exists(*mount + "/cpu.rt_runtime_us") || !fs::exists(*mount + "/tasks"))
    GTEST_SKIP() << "no v1 cpu hierarchy with RT group scheduling here";
  const ScratchCgroup cgroup(*mount);
  ASSERT_FALSE(cgroup.dir.empty()) << "cannot make a cgroup under " << *mount << ": " << std::strerror(errno);
  ASSERT_EQ(file_value(cgroup.dir / "cpu.rt_runtime_us"), "0");
  const TempDir temp{"prioscope-rt-cgroup"};
  // The task joins the cgroup, tries FIFO 10 there, then sleeps in it.
  const char* script =
      "cg=$1; d=$2\n"
      "s=$(readlink -f /bin/sleep)\n"
      "sh -c 'echo $$ > \"$1/tasks\" && { chrt -f 10 true 2> \"$2/chrt.err\"; echo $? > \"$2/chrt.rc\"; "
      "exec sleep 60; }' sh \"$cg\" \"$d\" & p=$!\n"
      "n=0\n"
      "until [ \"$(readlink /proc/$p/exe)\" = \"$s\" ]; do\n"
      "  [ -e /proc/$p/exe ] || { echo \"$p ended\" >&2; exit 3; }\n"
      "  n=$((n + 1)); [ $n -gt 3000 ] && { echo \"$p never slept\" >&2; exit 3; }\n"
      "  sleep 0.01\n"
      "done\n"
      "\"$0\" --logic run --rt-check > \"$d/text\"\n"
      "\"$0\" --logic run --rt-check --json > \"$d/json\"\n"
      "kill $p\n";
  const ChildResult run = run_binary(
      {"/bin/sh", "-c", script, prioscope_path(), cgroup.dir.string(), temp.path.string()}, {}, 120000);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(file_value(temp.path / "chrt.rc"), "0") << "FIFO 10 was allowed in a cgroup with no budget";
  EXPECT_NE(read_file(temp.path / "chrt.err").find("Operation not permitted"), std::string::npos)
      << read_file(temp.path / "chrt.err");
  const std::string name = "/" + cgroup.dir.filename().string();
  const std::string text = read_file(temp.path / "text");
  std::string group_line;
  for (const std::string& line : split_lines(text))
    if (line.starts_with("rt: RT group scheduling: ")) group_line = line;
  ASSERT_TRUE(group_line.starts_with("rt: RT group scheduling: on; real-time refused in cgroup ")) << text;
  // Other tests may hold scratch cgroups of their own at the same time.
  bool named = false;
  std::istringstream items(
      group_line.substr(std::strlen("rt: RT group scheduling: on; real-time refused in cgroup ")));
  for (std::string item; std::getline(items, item, ',');) named |= trim(item.substr(item[0] == ' ')) == name;
  EXPECT_TRUE(named) << group_line;
  const std::string json = read_file(temp.path / "json");
  EXPECT_NE(json.find("\"rt_group_sched\":true,\"rt_refused_cgroups\":["), std::string::npos) << json;
  EXPECT_NE(json.find("\"" + name + "\""), std::string::npos) << json;
}

}  // namespace
