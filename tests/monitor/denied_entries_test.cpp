// Entries whose stat file or task directory the caller may not open, as
// another user's are under a /proc mounted with hidepid: skipped without a
// word, as vanished ones are, by the stat path of a fixture tree with any
// reader count; other failures are still told.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "descriptor_limit.h"
#include "monitor/scan.h"
#include "proc_stat.h"
#include "temp_dir.h"

namespace {

// The child of scan_in_child as nobody.
bool become_nobody() { return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0; }

TEST(DeniedEntries, AreSkippedSilentlyWhileOtherFailuresAreTold) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a scan as another user";
  TempDir root{"prioscope-denied"};
  ASSERT_FALSE(root.path.empty());
  root.write("1/stat", stat_line(1, "init", {20, 0, 0, 0}));
  root.write("2/stat", stat_line(2, "theirs", {25, 5, 0, 0}));  // unusual, refused
  root.write("3/stat", stat_line(3, "mine", {24, 4, 0, 0}));
  root.write("3/task/30/stat", stat_line(30, "worker", {23, 3, 0, 0}));
  root.write("4/stat", stat_line(4, "closed", {20, 0, 0, 0}));
  root.write("4/task/40/stat", stat_line(40, "hidden", {26, 6, 0, 0}));  // its task directory refused
  root.write("5/stat", stat_line(5, "plain", {20, 0, 0, 0}));
  root.write("5/task/50/stat", stat_line(50, "refused", {27, 7, 0, 0}));  // refused
  std::filesystem::create_directories(root.path / "9" / "stat");          // a directory: EISDIR
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path))
    chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
  ASSERT_EQ(chmod(root.path.c_str(), 0755), 0);
  ASSERT_EQ(chmod(root.file("2/stat").c_str(), 0), 0);
  ASSERT_EQ(chmod(root.file("4/task").c_str(), 0), 0);
  ASSERT_EQ(chmod(root.file("5/task/50/stat").c_str(), 0), 0);

  ScanOptions processes;
  ScanOptions threads;
  threads.task_threads = true;
  struct Case {
    ScanOptions base;
    std::string expected;
  };
  const Case cases[] = {
      {processes,
       "error 0, scanned 4, threads 0, unreadable 1 (Is a directory)\n"
       "3 [mine] nice 4 prio 24 rt 0 policy 0 of 0\n"},
      {threads,
       "error 0, scanned 4, threads 1, unreadable 1 (Is a directory)\n"
       "3 [mine] nice 4 prio 24 rt 0 policy 0 of 0\n"
       "30 [worker] nice 3 prio 23 rt 0 policy 0 of 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base.task_threads ? "with threads" : "processes");
    const std::vector<ScanOptions> options = shortage_readers(c.base);
    std::string error;
    const std::vector<std::string> texts = scan_in_child(root.path.c_str(), options, become_nobody, error);
    ASSERT_EQ(texts.size(), options.size()) << error;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SCOPED_TRACE("readers " + std::to_string(*options[i].reader_threads));
      EXPECT_EQ(texts[i], c.expected);
    }
  }
}

}  // namespace
