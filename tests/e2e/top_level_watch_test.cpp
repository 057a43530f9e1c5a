// --watch given at the top level, among the common options: it runs the
// console's watch at the common --interval, with the other console forms
// (--metrics) that the common options let through.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "files.h"
#include "live_child.h"
#include "pid_namespace.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

// Limit for a loaded two-core machine: scans 0.1 s apart reach five in about half a second,
// scans at the default 5 s would take 20 s.
constexpr int scans_limit_ms = 5000;
constexpr int end_limit_ms = 10000;

// The value of the scan-time gauge in a metrics file, or empty.
std::string scan_time(const std::string& metrics) {
  const std::string name = "\nprioscope_scan_timestamp_seconds ";
  const std::size_t at = metrics.find(name);
  if (at == std::string::npos) return "";
  const std::size_t end = metrics.find('\n', at + name.size());
  return end == std::string::npos ? "" : metrics.substr(at + name.size(), end - at - name.size());
}

// In a private PID namespace (a scan there reads a handful of entries), the
// watch started at the top level with the common --interval 0.1 rewrites its
// metrics file after every scan: five different scan times come well before
// a 5 s interval could give two; a stop then ends it with status 0.
TEST(Watch, AtTheTopLevelScansAtTheCommonIntervalAndRewritesItsMetricsFile) {
  const ChildResult probe = run_binary({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/true"});
  if (probe.status != 0)
    GTEST_SKIP() << "unshare --pid --fork --mount-proc is not permitted here: " << probe.err;
  TempDir dir{"prioscope-top-watch"};
  ASSERT_FALSE(dir.path.empty());
  const std::string metrics = dir.file("watch.prom");
  const std::string script =
      "\"$0\" --quiet --watch --interval 0.1 --metrics \"$1\" & w=$!\n"
      "read -r line\n"
      "kill -TERM $w; wait $w; echo \"watch-status $?\" >&2\n";
  LiveChild shell;
  ASSERT_TRUE(start_live_child(shell, namespace_shell(script, {metrics})));
  // The file is looked at every 20 ms while what the shell prints is read.
  std::set<std::string> times;
  const long long end = monotonic_ms() + scans_limit_ms;
  while (times.size() < 5 && monotonic_ms() < end && (shell.out_fd >= 0 || shell.err_fd >= 0)) {
    read_child_until(
        shell, [](const LiveChild&) { return false; }, 20);
    const std::string time = scan_time(read_file(metrics));
    if (!time.empty()) times.insert(time);
  }
  EXPECT_GE(times.size(), 5u) << "out:\n" << shell.out << "\nerr:\n" << shell.err;
  send_to_child(shell, "stop\n");
  ASSERT_TRUE(wait_for_child(shell, end_limit_ms)) << shell.out << shell.err;
  EXPECT_NE(shell.err.find("watch-status 0\n"), std::string::npos) << shell.err;
  EXPECT_NE(shell.out.find("processes scanned"), std::string::npos) << shell.out;
}

}  // namespace
