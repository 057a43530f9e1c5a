// The built binary's --json and --metrics: a private PID namespace with one
// process per class (and one with a name of hostile bytes) checked field by
// field against the kernel's stat files, each JSON key set, and the metrics
// file refused by directories that cannot take it.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Python reads a JSON report and prints "keys k1,k2,..." (in document order),
// "value KEY V" for every summary key, then one line per entry:
// pid thread_of hex(name bytes) nice priority rt_priority policy policy_id real_time kernel.
constexpr const char* decode_script = R"(import json, sys
pairs = json.load(open(sys.argv[1], encoding='ascii'), object_pairs_hook=lambda p: p)
report = dict(pairs)
print('keys', ','.join(k for k, _ in pairs))
for k, v in pairs:
    if k != 'unusual':
        print('value', k, v)
for e in report['unusual']:
    e = dict(e)
    print(e['pid'], e.get('thread_of', 0), bytes(ord(c) for c in e['name']).hex() or '-', e['nice'],
          e['priority'], e['rt_priority'], e['policy'], e['policy_id'], int(e['real_time']), int(e['kernel']))
)";

struct JsonEntry {
  long pid = 0, thread_of = 0;
  std::string name;
  long nice = 0, priority = 0, rt_priority = 0;
  std::string policy;
  long policy_id = 0;
  bool real_time = false, kernel = false;
};

struct DecodedReport {
  std::string keys;  // "scanned,listed,..."
  std::map<std::string, std::string> values;
  std::vector<JsonEntry> entries;
};

std::string unhex(const std::string& hex) {
  std::string bytes;
  if (hex == "-") return bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// The JSON report in file, decoded by Python; fails the test when Python refuses it.
DecodedReport decode(const fs::path& file) {
  DecodedReport report;
  const ChildResult python = run_binary({"/usr/bin/python3", "-c", decode_script, file.string()});
  EXPECT_EQ(python.status, 0) << python.err << "document: " << read_file(file);
  std::istringstream in(python.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "keys") {
      words >> report.keys;
    } else if (first == "value") {
      std::string key, value;
      words >> key >> value;
      report.values[key] = value;
    } else {
      JsonEntry e;
      e.pid = std::stol(first);
      std::string hex;
      int real_time = 0, kernel = 0;
      words >> e.thread_of >> hex >> e.nice >> e.priority >> e.rt_priority >> e.policy >> e.policy_id >>
          real_time >> kernel;
      e.name = unhex(hex);
      e.real_time = real_time != 0;
      e.kernel = kernel != 0;
      report.entries.push_back(e);
    }
  }
  return report;
}

// A task as its stat file shows it.
struct StatLine {
  std::string name;
  unsigned long flags = 0;
  long priority = 0, nice = 0, rt_priority = 0, policy = 0;
};

bool parse_stat_file(const std::string& stat, StatLine& line) {
  const std::size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  line.name = stat.substr(open + 1, close - open - 1);
  std::istringstream in(stat.substr(close + 1));
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.size() < 39) return false;  // words[0] is field 3
  line.flags = std::stoul(words[6]);    // field 9
  line.priority = std::stol(words[15]);
  line.nice = std::stol(words[16]);
  line.rt_priority = std::stol(words[37]);
  line.policy = std::stol(words[38]);
  return true;
}

std::string expected_policy_name(long policy) {
  const char* names[] = {"OTHER", "FIFO", "RR", "BATCH", "?", "IDLE", "DEADLINE", "EXT"};
  return policy >= 0 && policy <= 7 ? names[policy] : "?";
}

bool namespace_allowed(std::string& why) {
  const ChildResult probe = run_binary({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/true"});
  why = probe.err;
  return probe.status == 0;
}

constexpr const char* deadline_parameters =
    "--sched-runtime 1000000 --sched-deadline 10000000 --sched-period 10000000";

// In a private PID namespace: the shell, eight sleeping processes (one per
// class, one renamed to bytes a JSON writer must escape) and the program are
// all there is. The stat files are copied while the sleepers still run.
TEST(JsonE2E, EachListedEntryHoldsTheKernelsValuesInAPrivatePidNamespace) {
  if (getpriority(PRIO_PROCESS, 0) != 0 || sched_getscheduler(0) != SCHED_OTHER)
    GTEST_SKIP() << "this test runs with a nice value or class that the program would inherit";
  std::string why;
  if (!namespace_allowed(why))
    GTEST_SKIP() << "unshare --pid --fork --mount-proc is not permitted here: " << why;
  const TempDir temp{"prioscope-json-e2e"};
  ASSERT_FALSE(temp.path.empty());
  const std::string dir = temp.path.string();
  // The kernel names a process after the file it ran: here a link to sleep.
  const std::string odd_name = "q\"b\\\n\tx\x01\xff";
  fs::create_symlink("/bin/sleep", temp.path / odd_name);
  const std::string script =
      std::string(
          "d=$1; odd=$2\n"
          "online=$(cat /sys/devices/system/cpu/online)\n"
          "s=$(readlink -f /bin/sleep)\n"
          "nice -n 5 sleep 60 & p1=$!\n"
          "nice -n 15 sleep 60 & p2=$!\n"
          "chrt -f 10 sleep 60 & p3=$!\n"
          "chrt -r 5 sleep 60 & p4=$!\n"
          "chrt -b 0 sleep 60 & p5=$!\n"
          "chrt -i 0 sleep 60 & p6=$!\n"
          "taskset -c \"$online\" chrt -d ") +
      deadline_parameters +
      " 0 sleep 60 & p7=$!\n"
      "nice -n 3 \"$odd\" 60 & p8=$!\n"
      "ids=\"$p1 $p2 $p3 $p4 $p5 $p6 $p7 $p8\"\n"
      "for p in $ids; do\n"
      "  n=0\n"
      "  until [ \"$(readlink /proc/$p/exe)\" = \"$s\" ]; do\n"
      "    [ -e /proc/$p/exe ] || exit 77\n"  // a refused chrt has ended
      "    n=$((n + 1)); [ $n -gt 3000 ] && { echo \"$p never started\" >&2; exit 3; }\n"
      "    sleep 0.01\n"
      "  done\n"
      "done\n"
      "echo $ids > \"$d/ids\"\n"
      "\"$0\" --logic run --json > \"$d/plain.json\"; echo $? > \"$d/plain.rc\"\n"
      "\"$0\" --logic run > \"$d/plain.txt\"\n"
      "\"$0\" --logic run --threads --json > \"$d/threads.json\"\n"
      "\"$0\" --logic run --json --selftest > \"$d/selftest.json\"\n"
      "\"$0\" --logic run --no-kernel --json > \"$d/no-kernel.json\"\n"
      "for p in $ids; do cp /proc/$p/stat \"$d/stat.$p\"; done\n"
      "kill $ids\n";
  const ChildResult run = run_binary({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
                                      script, prioscope_path(), dir, (temp.path / odd_name).string()});
  if (run.status == 77) GTEST_SKIP() << "the kernel refused a scheduling class: " << run.err;
  ASSERT_FALSE(run.timed_out);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(read_file(temp.path / "plain.rc"), "0\n");

  std::vector<long> ids;
  std::istringstream id_words(read_file(temp.path / "ids"));
  for (long id; id_words >> id;) ids.push_back(id);
  ASSERT_EQ(ids.size(), 8u);

  const std::string plain_text = read_file(temp.path / "plain.json");
  ASSERT_FALSE(plain_text.empty());
  EXPECT_EQ(plain_text.find('\n'), plain_text.size() - 1) << "one line: " << plain_text;
  const DecodedReport plain = decode(temp.path / "plain.json");
  EXPECT_EQ(plain.keys, "scanned,listed,real_time,unusual");
  ASSERT_EQ(plain.entries.size(), ids.size()) << plain_text;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const JsonEntry& e = plain.entries[i];
    SCOPED_TRACE("pid " + std::to_string(e.pid));
    EXPECT_EQ(e.pid, ids[i]) << "in the order of /proc";
    StatLine stat;
    ASSERT_TRUE(parse_stat_file(read_file(temp.path / ("stat." + std::to_string(ids[i]))), stat));
    EXPECT_EQ(e.thread_of, 0);
    EXPECT_EQ(e.name, stat.name);
    EXPECT_EQ(e.nice, stat.nice);
    EXPECT_EQ(e.priority, stat.priority);
    EXPECT_EQ(e.rt_priority, stat.rt_priority);
    EXPECT_EQ(e.policy_id, stat.policy);
    EXPECT_EQ(e.policy, expected_policy_name(stat.policy));
    EXPECT_EQ(e.real_time, stat.rt_priority > 0 || stat.policy == 1 || stat.policy == 2 || stat.policy == 6);
    EXPECT_EQ(e.kernel, (stat.flags & 0x00200000) != 0);
  }
  // The values each sleeper was started with, and the renamed one's 15 bytes.
  const long nices[] = {5, 15, 0, 0, 0, 0, 0, 3}, policies[] = {0, 0, 1, 2, 3, 5, 6, 0};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(plain.entries[i].nice, nices[i]) << i;
    EXPECT_EQ(plain.entries[i].policy_id, policies[i]) << i;
  }
  EXPECT_EQ(plain.entries[7].name, odd_name);

  // The counts are the text report's, from the run before or after it.
  std::smatch summary;
  const std::string text = read_file(temp.path / "plain.txt");
  ASSERT_TRUE(std::regex_search(
      text, summary,
      std::regex(R"((\d+) processes scanned, (\d+) with unusual nice/priority \((\d+) real-time\))")))
      << text;
  EXPECT_EQ(plain.values.at("scanned"), summary[1].str());
  EXPECT_EQ(plain.values.at("listed"), summary[2].str());
  EXPECT_EQ(plain.values.at("real_time"), summary[3].str());
  EXPECT_EQ(plain.values.at("listed"), "8");
  EXPECT_EQ(plain.values.at("real_time"), "3");
  EXPECT_EQ(plain.values.at("scanned"), "10") << "the shell, eight sleepers and the program";

  const DecodedReport threads = decode(temp.path / "threads.json");
  EXPECT_EQ(threads.keys,
            "scanned,listed,real_time,threads_scanned,threads_listed,threads_real_time,unusual");
  EXPECT_EQ(threads.values.at("threads_scanned"), "0") << "every process here has one thread";
  EXPECT_EQ(threads.entries.size(), ids.size());

  // No kernel thread is visible in a private PID namespace: nothing is left out.
  const DecodedReport no_kernel = decode(temp.path / "no-kernel.json");
  EXPECT_EQ(no_kernel.keys, "scanned,listed,real_time,kernel_not_listed,kernel_not_listed_real_time,unusual");
  EXPECT_EQ(no_kernel.values.at("kernel_not_listed"), "0");
  EXPECT_EQ(no_kernel.values.at("kernel_not_listed_real_time"), "0");
  EXPECT_EQ(no_kernel.entries.size(), ids.size());

  const DecodedReport selftest = decode(temp.path / "selftest.json");
  EXPECT_EQ(selftest.keys, "scanned,listed,real_time,selftest,unusual");
  EXPECT_EQ(selftest.values.at("selftest"), "ok");
}

// At the top level --json is an application option, like --threads: the
// console report even when DISPLAY is set.
TEST(JsonE2E, AtTheTopLevelItRunsTheConsoleInsteadOfTheWindow) {
  const TempDir temp{"prioscope-json-top"};
  ASSERT_FALSE(temp.path.empty());
  const ChildEnv display{{"DISPLAY=:987"}};
  struct Case {
    Lines args;
    std::string keys;
  };
  const Case cases[] = {
      {{"--json"}, "scanned,listed,real_time,unusual"},
      {{"--json", "--selftest"}, "scanned,listed,real_time,selftest,unusual"},
      {{"--threads", "--json"},
       "scanned,listed,real_time,threads_scanned,threads_listed,threads_real_time,unusual"},
  };
  for (const Case& c : cases) {
    Lines argv = {prioscope_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.back());
    const ChildResult run = run_binary(argv, display);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(run.out.empty());
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1);
    write_file(temp.path / "report.json", run.out);
    EXPECT_EQ(decode(temp.path / "report.json").keys, c.keys);
  }
  const ChildResult refused = run_binary({prioscope_path(), "--json=1"}, display);
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.out.find('{'), std::string::npos) << refused.out;
}

// --- --metrics through the binary ---

// Kernel threads of the running system, counted from the stat flags (field 9).
int count_kernel_threads() {
  int n = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    StatLine stat;
    if (parse_stat_file(read_file(entry.path() / "stat"), stat) && (stat.flags & 0x00200000) != 0) ++n;
  }
  return n;
}

std::map<std::string, double> metric_samples(const std::string& exposition) {
  std::map<std::string, double> samples;
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t blank = line.rfind(' ');
    samples[line.substr(0, blank)] = std::strtod(line.c_str() + blank + 1, nullptr);
  }
  return samples;
}

// One run on this machine's /proc prints its JSON report and writes its file
// from the same scan: the file's counts by kind are the report's entries
// counted by kind, with --no-kernel too (the file still counts what the list
// leaves out), and the kernel threads scanned are the ones /proc shows.
TEST(MetricsE2E, TheFileCountsWhatTheSameRunsJsonReportListsByKind) {
  const TempDir temp{"prioscope-metrics-e2e"};
  ASSERT_FALSE(temp.path.empty());
  const std::string file = temp.file("prioscope.prom");
  auto sum = [](const std::map<std::string, double>& samples, const std::string& prefix) {
    double total = 0;
    for (const auto& [series, value] : samples)
      if (series.rfind(prefix, 0) == 0) total += value;
    return total;
  };
  bool kernel_count_checked = false;
  for (const Lines& options : {Lines{}, Lines{"--no-kernel"}, Lines{"--threads", "--no-kernel"}}) {
    SCOPED_TRACE(options.empty() ? "plain" : options.back() + " " + options.front());
    const bool no_kernel = std::find(options.begin(), options.end(), "--no-kernel") != options.end();
    const bool threads = std::find(options.begin(), options.end(), "--threads") != options.end();
    Lines argv = {prioscope_path(), "--logic", "run", "--json", "--metrics", file};
    argv.insert(argv.end(), options.begin(), options.end());
    const int kernel_before = count_kernel_threads();
    const ChildResult run = run_binary(argv);
    const int kernel_after = count_kernel_threads();
    ASSERT_EQ(run.status, 0) << run.err;
    write_file(temp.path / "report.json", run.out);
    const DecodedReport report = decode(temp.path / "report.json");
    const std::map<std::string, double> m = metric_samples(read_file(file));

    const double kernel_scanned = m.at("prioscope_scanned_tasks{kind=\"kernel\"}");
    EXPECT_EQ(m.at("prioscope_scanned_tasks{kind=\"process\"}") + kernel_scanned,
              std::stod(report.values.at("scanned")));
    if (kernel_before == kernel_after) {
      EXPECT_EQ(kernel_scanned, kernel_before);
      kernel_count_checked = true;
    }
    int entries[3] = {}, real_time[3] = {};  // process, kernel, thread
    for (const JsonEntry& e : report.entries) {
      const int kind = e.thread_of != 0 ? 2 : e.kernel ? 1 : 0;
      ++entries[kind];
      if (e.real_time) ++real_time[kind];
      if (no_kernel) {
        EXPECT_FALSE(e.kernel) << e.pid << " listed with --no-kernel";
      }
    }
    EXPECT_EQ(sum(m, "prioscope_unusual_tasks{kind=\"process\""), entries[0]);
    EXPECT_EQ(m.at("prioscope_real_time_tasks{kind=\"process\"}"), real_time[0]);
    if (no_kernel) {
      EXPECT_EQ(sum(m, "prioscope_unusual_tasks{kind=\"kernel\""),
                std::stod(report.values.at("kernel_not_listed")));
      EXPECT_EQ(m.at("prioscope_real_time_tasks{kind=\"kernel\"}"),
                std::stod(report.values.at("kernel_not_listed_real_time")));
    } else {
      EXPECT_EQ(sum(m, "prioscope_unusual_tasks{kind=\"kernel\""), entries[1]);
      EXPECT_EQ(m.at("prioscope_real_time_tasks{kind=\"kernel\"}"), real_time[1]);
    }
    EXPECT_EQ(m.count("prioscope_scanned_tasks{kind=\"thread\"}"), threads ? 1u : 0u);
    if (threads) {
      EXPECT_EQ(m.at("prioscope_scanned_tasks{kind=\"thread\"}"),
                std::stod(report.values.at("threads_scanned")));
      EXPECT_EQ(sum(m, "prioscope_unusual_tasks{kind=\"thread\""), entries[2]);
      EXPECT_EQ(sum(m, "prioscope_unusual_tasks{kind=\"thread\""),
                std::stod(report.values.at("threads_listed")));
    }
  }
  if (!kernel_count_checked)
    std::cerr << "note: kernel threads came and went during every run; their count was not compared\n";
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

const std::regex report_end(R"(\d+ processes scanned, \d+ with unusual nice/priority \(\d+ real-time\)\n)");

// Behind --logic run and at the top level alike, where the common options let
// it through with its value.
TEST(MetricsE2E, TheFileIsWrittenWithEitherValueFormAtEitherLevel) {
  for (const Lines& level : {Lines{"--logic", "run"}, Lines{}}) {
    SCOPED_TRACE(level.empty() ? "top level" : "--logic run");
    const TempDir temp{"prioscope-metrics-e2e"};
    ASSERT_FALSE(temp.path.empty());
    for (const Lines& form :
         {Lines{"--metrics", temp.file("a.prom")}, Lines{"--metrics=" + temp.file("b.prom")}}) {
      Lines argv = {prioscope_path()};
      argv.insert(argv.end(), level.begin(), level.end());
      argv.insert(argv.end(), form.begin(), form.end());
      const ChildResult run = run_binary(argv);
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(std::regex_search(run.out, report_end)) << run.out;
    }
    EXPECT_EQ(names_in(temp.path), (std::set<std::string>{"a.prom", "b.prom"}));
    EXPECT_NE(read_file(temp.path / "a.prom").find("# TYPE prioscope_scanned_tasks gauge\n"),
              std::string::npos);

    for (const Lines& form : {Lines{"--metrics"}, Lines{"--metrics="}}) {
      Lines argv = {prioscope_path()};
      argv.insert(argv.end(), level.begin(), level.end());
      argv.insert(argv.end(), form.begin(), form.end());
      const ChildResult run = run_binary(argv);
      EXPECT_EQ(run.status, 2) << form[0];
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "prioscope: error: --metrics needs a file\n");
    }
  }
}

// Each refusal: status 1, the message, the report still printed, nothing left
// behind, the old file unchanged. The read-only and the full directory are
// tmpfs mounts in a private mount namespace (as root; else the read-only one
// is a directory of mode 0555 and the full one is left out).
TEST(MetricsE2E, ARefusedFileFailsTheRunButKeepsTheReportAndTheOldFile) {
  const TempDir temp{"prioscope-metrics-e2e"};
  ASSERT_FALSE(temp.path.empty());
  const bool root = geteuid() == 0;
  const ChildResult probe =
      run_binary({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/true"});
  const bool mounts = root && probe.status == 0;
  struct Case {
    const char* what;
    std::string prepare;  // shell commands run before the program, with $d the case's directory
    std::string file;     // relative to $d
    int error_number;
    bool needs_mounts;
  };
  const Case cases[] = {
      {"missing directory", "", "missing/prioscope.prom", ENOENT, false},
      {"a directory at the name", "mkdir -p \"$d/prioscope.prom/inside\"", "prioscope.prom", EISDIR, false},
      {"read-only file system",
       "mount -t tmpfs -o size=64k none \"$d\" && echo old > \"$d/prioscope.prom\" && "
       "mount -o remount,ro \"$d\"",
       "prioscope.prom", EROFS, true},
      {"full file system",
       "mount -t tmpfs -o size=32k none \"$d\" && echo old > \"$d/prioscope.prom\" && "
       "{ dd if=/dev/zero of=\"$d/filler\" bs=4k 2>/dev/null; dd if=/dev/zero of=\"$d/filler\" bs=1 "
       "oflag=append conv=notrunc 2>/dev/null; true; }",
       "prioscope.prom", ENOSPC, true},
      // The write that crosses the limit fails (SIGXFSZ is ignored) with the file half written.
      {"file-size limit", "echo old > \"$d/prioscope.prom\" && ulimit -f 1", "prioscope.prom", EFBIG, false},
      {"read-only directory", "echo old > \"$d/prioscope.prom\" && chmod 0555 \"$d\"", "prioscope.prom",
       EACCES, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_mounts && !mounts) continue;
    if (std::string(c.what) == "read-only directory" && root) continue;  // root writes through mode bits
    const fs::path dir = temp.path / std::to_string(&c - cases);
    fs::create_directories(dir);
    const std::string path = (dir / c.file).string();
    // The listing and the old file as the program must leave them, taken inside the namespace.
    const std::string script =
        "d=$1; shift\n" + (c.prepare.empty() ? "" : c.prepare + " || exit 77\n") +
        "ls -A \"$d\" > \"$d.before\"; cat \"$d/prioscope.prom\" > \"$d.old\" 2>/dev/null\n"
        "\"$0\" \"$@\"; rc=$?\n"
        "ls -A \"$d\" > \"$d.after\"; cat \"$d/prioscope.prom\" > \"$d.new\" 2>/dev/null\n"
        "exit $rc\n";
    Lines argv;
    if (c.needs_mounts) argv = {"/usr/bin/unshare", "--mount", "--propagation", "private"};
    const Lines rest = {"/bin/sh", "-c",        script, prioscope_path(), dir.string(), "--logic",
                        "run",     "--metrics", path};
    argv.insert(argv.end(), rest.begin(), rest.end());
    const ChildResult run = run_binary(argv);
    if (!root) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    ASSERT_NE(run.status, 77) << "could not prepare: " << run.err;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "prioscope: error: cannot write metrics file " + path + ": " +
                           std::strerror(c.error_number) + "\n");
    EXPECT_TRUE(std::regex_search(run.out, report_end)) << run.out;
    EXPECT_EQ(read_file(dir.string() + ".after"), read_file(dir.string() + ".before"));
    EXPECT_EQ(read_file(dir.string() + ".new"), read_file(dir.string() + ".old"));
  }
}

}  // namespace
