// The built binary where /proc does not show the caller everything (hidepid),
// where it is another PID namespace's /proc, and where the scheduling calls
// call live processes gone: in private PID namespaces, every run checked
// against an independent reader of /proc (scan_probe read) and against the
// other runs of the same table.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "private_namespace.h"
#include "run_binary.h"
#include "sections.h"
#include "temp_dir.h"

namespace {

// A console report in the reader's words: each task line as "PID nice N
// priority P rt_priority R policy NAME" (a thread's with " of PID"), then
// "scanned N" and "threads N" from the summaries. Any other line but the
// one vouching for the defaults is kept as "unexpected: ...", so that a
// comparison shows it.
std::string in_reader_terms(const std::string& report) {
  static const std::regex task(
      R"(^ *(\d+) .{20} nice ([+-]\d+)  priority (-?\d+)  rt_priority (\d+)  policy (\S+)(  thread of (\d+))?(  <-- .*)?$)");
  static const std::regex processes(
      R"(^(\d+) processes scanned, \d+ with unusual nice/priority \(\d+ real-time\)$)");
  static const std::regex threads(
      R"(^(\d+) other threads scanned, \d+ with unusual nice/priority \(\d+ real-time\)$)");
  std::istringstream in(report);
  std::string tasks, counts;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, task)) {
      tasks += m.str(1) + " nice " + std::to_string(std::stol(m.str(2))) + " priority " + m.str(3) +
               " rt_priority " + m.str(4) + " policy " + m.str(5) + (m[7].matched ? " of " + m.str(7) : "") +
               "\n";
    } else if (std::regex_match(line, m, processes)) {
      counts += "scanned " + m.str(1) + "\n";
    } else if (std::regex_match(line, m, threads)) {
      counts += "threads " + m.str(1) + "\n";
    } else if (line != "all processes run at the default nice 0 / normal policy") {
      tasks += "unexpected: " + line + "\n";
    }
  }
  return tasks + counts;
}

// The reader's "scanned N" count.
std::string scanned_count(const std::string& reader) {
  std::smatch m;
  static const std::regex line(R"((^|\n)scanned (\d+)\n)");
  return std::regex_search(reader, m, line) ? m.str(2) : "";
}

// Runs script as "sh -c script ARGS" as the first process of a private PID
// namespace with its own /proc.
ChildResult run_in_namespace(const char* script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc",
                                   "/bin/sh",          "-c",    script};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_binary(argv, {}, 120000);
}

// Root's, nobody's and another user's processes, plain and unusual, and a
// process of root's and one of nobody's whose threads set values of their
// own; then, with /proc mounted with hidepid 0, 1 and 2, as nobody: the
// reader (with and without threads), the plain run, --metrics and --threads.
// Each in "== NAME HIDE", its status in "== rc NAME HIDE STATUS", its
// standard error in "== err NAME HIDE"; the metrics file's process count in
// "== prom HIDE".
const std::string hidden_script =
    std::string(namespace_script_start) +
    "probe=$0 prog=$1 helper=$2 share=$3\n"
    "nobody=\"setpriv --reuid=65534 --regid=65534 --clear-groups\"\n"
    "other=\"setpriv --reuid=65533 --regid=65533 --clear-groups\"\n"
    "pids=\n"
    "sleep 600 & pids=\"$pids $!\"\n"
    "nice -n 5 sleep 600 & pids=\"$pids $!\"\n"
    "chrt -b 0 sleep 600 & pids=\"$pids $!\"\n"
    "$nobody sleep 600 & pids=\"$pids $!\"\n"
    "$nobody nice -n 4 sleep 600 & pids=\"$pids $!\"\n"
    "$nobody chrt -i 0 sleep 600 & pids=\"$pids $!\"\n"
    "$other nice -n 7 sleep 600 & pids=\"$pids $!\"\n"
    "$nobody \"$helper\" \"$share/nobody.ready\" plain nice:3 batch &\n"
    "\"$helper\" \"$share/root.ready\" nice:6 plain &\n"
    "wait_for_sleep\n"
    "wait_for_file \"$share/nobody.ready\"; wait_for_file \"$share/root.ready\"\n"
    "echo '== ready'; cat \"$share/nobody.ready\" \"$share/root.ready\"\n"
    "err=\"$share/err\"\n"
    "run() {\n"
    "  name=$1; shift\n"
    "  echo \"== $name $hide\"; $nobody \"$prog\" --logic run \"$@\" 2>\"$err\"\n"
    "  echo \"== rc $name $hide $?\"; echo \"== err $name $hide\"; cat \"$err\"\n"
    "}\n"
    "for hide in 0 1 2; do\n"
    "  mount -o remount,hidepid=$hide /proc || exit 3\n"
    "  echo \"== reader $hide\"; $nobody \"$probe\" read\n"
    "  echo \"== reader threads $hide\"; $nobody \"$probe\" read --threads\n"
    "  run plain\n"
    "  run metrics --metrics \"$share/m$hide.prom\"\n"
    "  echo \"== prom $hide\"\n"
    "  sed -n 's/^prioscope_scanned_tasks{kind=\"process\"} //p' \"$share/m$hide.prom\"\n"
    "  run threads --threads\n"
    "done\n";

TEST(ScanTruth, EntriesTheCallerMayNotReadAreLeftOutSilentlyOnEveryPath) {
  if (const std::string why = why_no_known_namespace(); !why.empty()) GTEST_SKIP() << why;
  const TempDir share{"prioscope-hidden"};
  ASSERT_FALSE(share.path.empty());
  ASSERT_EQ(chmod(share.path.c_str(), 0777), 0);
  const ChildResult run = run_in_namespace(
      hidden_script.c_str(), {SCAN_PROBE, prioscope_path(), THREAD_HELPER, share.path.string()});
  ASSERT_FALSE(run.timed_out) << run.out << run.err;
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  std::map<std::string, std::string> parts = sections(run.out);
  ASSERT_EQ(parts["ready"], "t-plain ok\nt-nice3 ok\nt-batch ok\nt-nice6 ok\nt-plain ok\n") << run.out;
  for (const std::string hide : {"0", "1", "2"}) {
    SCOPED_TRACE("hidepid=" + hide);
    const std::string& reader = parts["reader " + hide];
    const std::string& reader_threads = parts["reader threads " + hide];
    ASSERT_NE(scanned_count(reader), "") << reader;
    for (const std::string name : {"plain", "metrics", "threads"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(parts.count("rc " + name + " " + hide + " 0"), 1u) << run.out;
      EXPECT_EQ(parts["err " + name + " " + hide], "");
      EXPECT_EQ(in_reader_terms(parts[name + " " + hide]), name == "threads" ? reader_threads : reader);
    }
    EXPECT_EQ(parts["prom " + hide], scanned_count(reader) + "\n");
  }
  // What the reader saw: everything on an ordinary /proc; with hidepid only
  // nobody's own processes (root's nice 5 and the other user's nice 7 gone).
  EXPECT_NE(parts["reader 0"].find(" nice 5 "), std::string::npos) << parts["reader 0"];
  EXPECT_NE(parts["reader 0"].find(" nice 7 "), std::string::npos) << parts["reader 0"];
  EXPECT_NE(parts["reader threads 0"].find(" nice 6 "), std::string::npos) << parts["reader threads 0"];
  for (const std::string hide : {"1", "2"}) {
    const std::string& reader = parts["reader threads " + hide];
    EXPECT_EQ(reader.find(" nice 5 "), std::string::npos) << reader;
    EXPECT_EQ(reader.find(" nice 6 "), std::string::npos) << reader;
    EXPECT_EQ(reader.find(" nice 7 "), std::string::npos) << reader;
    EXPECT_NE(reader.find(" nice 4 "), std::string::npos) << reader;
    EXPECT_NE(reader.find(" nice 3 "), std::string::npos) << reader;
  }
  EXPECT_EQ(parts["reader threads 1"], parts["reader threads 2"]);
}

// Processes of known values, pid 1 (this shell) at nice 6; then a PID
// namespace without a /proc of its own, where a child with id 500 in both
// namespaces reads this namespace's /proc and runs the program with $2 (""
// or --threads). The probe's "== ids", "== reader" and "== program"
// sections, then "== rc STATUS" and "== err".
const std::string parent_proc_script = std::string(namespace_script_start) +
                                       "probe=$0 prog=$1 threads=$2\n"
                                       "pids=\n"
                                       "sleep 600 & pids=\"$pids $!\"\n"
                                       "nice -n 3 sleep 600 & pids=\"$pids $!\"\n"
                                       "chrt -b 0 sleep 600 & pids=\"$pids $!\"\n"
                                       "nice -n 9 sleep 600 & pids=\"$pids $!\"\n"
                                       "wait_for_sleep\n"
                                       "renice -n 6 -p $$ >/dev/null || exit 3\n"
                                       "err=$(mktemp) || exit 3\n"
                                       "unshare --pid --fork nice -n -6 \"$probe\" same-id 500 $threads \\\n"
                                       "  \"$prog\" --logic run $threads 2>\"$err\"\n"
                                       "echo \"== rc $?\"; echo '== err'; cat \"$err\"; rm -f \"$err\"\n";

// The parent namespace's pid 1 runs at nice 6, the inner namespace's at 0: a
// scan that took the parent's /proc for its own would ask the calls about
// the wrong processes (or about none: most ids do not exist inside).
TEST(ScanTruth, AParentNamespacesProcIsNotTakenForOursWhereTheIdsCoincide) {
  if (const std::string why = why_no_known_namespace(); !why.empty()) GTEST_SKIP() << why;
  for (const std::string threads : {"", "--threads"}) {
    SCOPED_TRACE(threads);
    const ChildResult run =
        run_in_namespace(parent_proc_script.c_str(), {SCAN_PROBE, prioscope_path(), threads});
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    std::map<std::string, std::string> parts = sections(run.out);
    // clone3 with chosen ids came with Linux 5.5.
    const std::string& err = parts["err"];
    if (err.find("clone3") != std::string::npos &&
        (err.find("Function not implemented") != std::string::npos ||
         err.find("Argument list too long") != std::string::npos))
      GTEST_SKIP() << err;
    ASSERT_EQ(parts["ids"], "500 500\n") << run.out;
    EXPECT_EQ(parts.count("rc 0"), 1u) << run.out;
    EXPECT_EQ(parts["err"], "");
    const std::string& reader = parts["reader"];
    EXPECT_NE(reader.find("1 nice 6 priority 26 rt_priority 0 policy OTHER\n"), std::string::npos) << reader;
    EXPECT_NE(reader.find(" nice 9 "), std::string::npos) << reader;
    EXPECT_EQ(in_reader_terms(parts["program"]), reader);
  }
}

// Plain, unusual and many-threaded processes; the seccomp filter checked
// ("== ask": what pid 1 and pid 2 get under it), then with the program's
// arguments: the reader, the program under the filter and without it.
const std::string refused_script =
    std::string(namespace_script_start) +
    "probe=$0 prog=$1 helper=$2 share=$3 reader=$4; shift 4\n"
    "pids= i=0\n"
    "while [ $i -lt 24 ]; do\n"
    "  case $((i % 4)) in\n"
    "    0) sleep 600 & ;; 1) nice -n 3 sleep 600 & ;;\n"
    "    2) chrt -b 0 sleep 600 & ;; 3) nice -n 12 sleep 600 & ;;\n"
    "  esac\n"
    "  pids=\"$pids $!\" i=$((i + 1))\n"
    "done\n"
    "\"$helper\" \"$share/ready\" plain nice:3 batch nice:5 plain idle &\n"
    "wait_for_sleep; wait_for_file \"$share/ready\"\n"
    "echo '== ask'; \"$probe\" esrch-odd \"$probe\" ask 1 2\n"
    "err=\"$share/err\"\n"
    "echo '== reader'; \"$probe\" read $reader\n"
    "echo '== filtered'; \"$probe\" esrch-odd \"$prog\" --logic run \"$@\" 2>\"$err\"\n"
    "echo \"== rc filtered $?\"; echo '== err filtered'; cat \"$err\"\n"
    "echo '== plain'; \"$prog\" --logic run \"$@\" 2>\"$err\"\n"
    "echo \"== rc plain $?\"; echo '== err plain'; cat \"$err\"\n";

// A filter that answers ESRCH for live processes (half of them here) must
// not make them vanish: their stat files show they are there.
TEST(ScanTruth, ProcessesTheCallsCallGoneAreCountedWhileTheirStatFilesAreThere) {
  if (const std::string why = why_no_known_namespace(); !why.empty()) GTEST_SKIP() << why;
  const TempDir share{"prioscope-refused"};
  ASSERT_FALSE(share.path.empty());
  for (const std::string threads : {"", "--threads"}) {
    SCOPED_TRACE(threads);
    std::filesystem::remove(share.file("ready"));
    std::vector<std::string> args = {SCAN_PROBE, prioscope_path(), THREAD_HELPER, share.path.string(),
                                     threads};
    if (!threads.empty()) args.push_back(threads);
    const ChildResult run = run_in_namespace(refused_script.c_str(), args);
    ASSERT_FALSE(run.timed_out) << run.out << run.err;
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    std::map<std::string, std::string> parts = sections(run.out);
    ASSERT_EQ(parts["ask"], "1 ESRCH ESRCH ESRCH\n2 ok ok ok\n") << run.out;
    const std::string& reader = parts["reader"];
    ASSERT_EQ(scanned_count(reader), "27") << reader;  // the shell, 24 sleeps, the helper, the reader
    for (const std::string name : {"filtered", "plain"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(parts.count("rc " + name + " 0"), 1u) << run.out;
      EXPECT_EQ(parts["err " + name], "");
      EXPECT_EQ(in_reader_terms(parts[name]), reader);
    }
    EXPECT_EQ(parts["filtered"], parts["plain"]);
  }
}

}  // namespace
