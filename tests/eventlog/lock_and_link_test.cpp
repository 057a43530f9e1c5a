// Both log writers against another process that holds the log's lock, a
// symbolic link another user planted in a shared directory, and a file-size
// limit: nothing waits for ever, nothing is written where it was not meant to go.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "eventlog/csv_log.h"
#include "files.h"
#include "log_texts.h"
#include "planted_links.h"
#include "run_binary.h"
#include "scratch_cwd_test.h"

namespace {

namespace fs = std::filesystem;

using namespace log_texts;
constexpr int run_limit_ms = 20000;  // far above the 1 s a lock is waited for, on a loaded machine

constexpr const char* locked_reason_text = "locked by another process";

std::string console_rows() {
  return stamp + ",prioscope,sample,,,,,\n" + stamp + ",prioscope,shutdown,,,,,\n";
}

// Another process's exclusive flock on a file (another open file description
// conflicts like another process).
struct LockHolder {
  int fd = -1;
  explicit LockHolder(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) { take(); }
  ~LockHolder() {
    if (fd >= 0) close(fd);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool take() { return fd >= 0 && flock(fd, LOCK_EX) == 0; }
  void release() { flock(fd, LOCK_UN); }
};

class LockedLog : public ScratchCwdTest {
 protected:
  LockedLog() : ScratchCwdTest("prioscope-locked") {}
};

// --- another process holds the lock ---

TEST_F(LockedLog, TheConsoleRunWaitsAtMostASecondThenGivesUpWithStatusOneAndTheFileAsItWas) {
  struct Case {
    const char* what;
    int release_after_ms;  // -1: held throughout
  };
  const Case cases[] = {{"held throughout", -1}, {"released after 300 ms", 300}};
  const std::string before = console_header + "\n2026-12-22T05:18:34Z,prioscope,shutdown,,,,,\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = (dir / "log.csv").string();
    write_file(log, before);
    LockHolder holder(log);
    ASSERT_GE(holder.fd, 0);
    std::thread releaser([&] {
      if (c.release_after_ms < 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(c.release_after_ms));
      holder.release();
    });
    const ChildResult run =
        run_binary({prioscope_path(), "--logic", "run", "--logging", log}, {}, run_limit_ms);
    releaser.join();
    ASSERT_FALSE(run.timed_out) << "the run waited for the lock without bound";
    const std::string text = read_file(log);
    if (c.release_after_ms < 0) {
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_EQ(run.err,
                "prioscope: error: cannot write logging file " + log + ": locked by another process\n");
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(text, before);
    } else {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(text.substr(0, before.size()), before);
      EXPECT_TRUE(matches(text.substr(before.size()), console_rows())) << text;
    }
  }
}

// A stop signal that comes while the row waits for the lock is not lost: the
// run gives the row up and ends as the signal would, the file as it was.
TEST_F(LockedLog, AStopSignalWhileTheConsoleRowWaitsForTheLockEndsTheRunAsTheSignalWould) {
  const std::string before = console_header + "\n";
  const std::string log = (dir / "log.csv").string();
  write_file(log, before);
  LockHolder holder(log);
  ASSERT_GE(holder.fd, 0);
  // The signal goes out once the run has the log open, so its handlers are in place.
  const char* script =
      "\"$0\" --logic run --logging \"$1\" & p=$!\n"
      "n=0; until ls -l /proc/$p/fd 2>/dev/null | grep -q \"$1\"; do\n"
      "  n=$((n+1)); [ $n -gt 2000 ] && { echo 'the log was never opened' >&2; break; }; sleep 0.005\n"
      "done\n"
      "kill -TERM $p; wait $p";
  const ChildResult run = run_binary({"/bin/sh", "-c", script, prioscope_path(), log}, {}, run_limit_ms);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 128 + SIGTERM) << run.err;
  EXPECT_EQ(run.err, "prioscope: error: cannot write logging file " + log + ": locked by another process\n");
  EXPECT_EQ(read_file(log), before);
}

// A wait without bound would hang these tests rather than fail them: the
// watchdog's SIGALRM ends the test process instead.
struct Watchdog {
  explicit Watchdog(unsigned seconds) { alarm(seconds); }
  ~Watchdog() { alarm(0); }
};

TEST_F(LockedLog, TheWindowLogSkipsLockedRowsAndTellsOnceAndAgainAfterARowWasWritten) {
  const Watchdog watchdog(120);
  const std::string path = (dir / "window.csv").string();
  const std::string locked = "cannot write logging file " + path + ": locked by another process";
  CsvEventLog log;
  std::string error;
  ASSERT_TRUE(csv_log_open(log, path, "prioscope", metrics, error)) << error;
  LockHolder holder(path);
  ASSERT_GE(holder.fd, 0);
  struct Step {
    const char* what;
    bool held;      // the other process holds the lock for this row
    bool stopping;  // a stop was requested: the row does not wait
    bool written, report;
  };
  const Step steps[] = {
      {"locked: the first failure is told", true, false, false, true},
      {"still locked: told already", true, false, false, false},
      {"released: written", false, false, true, false},
      {"locked during a stop: told again after the written row", true, true, false, true},
  };
  std::atomic<int> stop{0};
  log.stop_flag = &stop;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.held) {
      ASSERT_TRUE(holder.take());
    } else {
      holder.release();
    }
    stop.store(step.stopping ? 1 : 0);
    std::lock_guard<std::mutex> guard(log_mutex());
    const RowWrite row = csv_log_write_row(log, {"1", "2"}, "sample");
    EXPECT_EQ(row.written, step.written);
    EXPECT_EQ(row.report, step.report);
    EXPECT_EQ(row.error, step.written ? "" : locked);
  }
  // The shutdown row waits its second and is given up; the last row failed, so it is not told again.
  const RowWrite shutdown = csv_log_close(log);
  EXPECT_FALSE(shutdown.written);
  EXPECT_FALSE(shutdown.report);
  EXPECT_EQ(shutdown.error, locked);
  EXPECT_TRUE(log.closed);
  const std::string text = read_file(path);
  EXPECT_TRUE(matches(text, gui_header + "\n" + stamp + ",prioscope,sample,1,2\n")) << text;

  // Freed while the shutdown row waits: written.
  holder.release();
  CsvEventLog again;
  ASSERT_TRUE(csv_log_open(again, path, "prioscope", metrics, error)) << error;
  ASSERT_TRUE(holder.take());
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.release();
  });
  const RowWrite freed = csv_log_close(again);
  releaser.join();
  EXPECT_TRUE(freed.written) << freed.error;
  const std::string after = read_file(path);
  EXPECT_EQ(after.substr(0, text.size()), text);
  EXPECT_TRUE(matches(after.substr(text.size()), stamp + ",prioscope,shutdown,,\n")) << after;
}

TEST_F(LockedLog, TheWindowLogIsRefusedAtOpenWhileAnotherProcessHoldsTheLock) {
  const Watchdog watchdog(120);
  const std::string path = (dir / "window.csv").string();
  const std::string before = gui_header + "\n";
  write_file(path, before);
  LockHolder holder(path);
  ASSERT_GE(holder.fd, 0);
  CsvEventLog log;
  std::string error;
  EXPECT_FALSE(csv_log_open(log, path, "prioscope", metrics, error));
  EXPECT_EQ(error, "cannot write logging file " + path + ": locked by another process");
  EXPECT_TRUE(log.closed);
  EXPECT_EQ(read_file(path), before);
}

// A writer that made a new log takes it away again when its first row fails;
// another writer that opened the name meanwhile and waits for the lock then
// opens the name once more instead of writing into the file that is gone.
// Here the test is that first writer: it holds the lock on an empty file and
// takes it away once the other has it open.
// True when pid has path open on a descriptor other than the inherited one.
bool has_open(pid_t pid, const std::string& path, int inherited) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ignored;
  for (const fs::directory_entry& e : fs::directory_iterator(fds, ignored)) {
    std::error_code failed;
    if (e.path().filename() != std::to_string(inherited) && fs::read_symlink(e.path(), failed) == path)
      return true;
  }
  return false;
}

TEST_F(LockedLog, AWriterWhoseNewFileIsTakenAwayWhileItWaitsForTheLockOpensTheNameAgain) {
  const std::string log = (dir / "log.csv").string();
  for (const bool console : {false, true}) {
    SCOPED_TRACE(console ? "console log" : "window log");
    std::string outcome;
    // A loaded machine may let the other writer's second pass before the file is
    // taken away: that round shows nothing and is run again.
    for (int round = 0; round < 5; ++round) {
      fs::remove(log);
      fs::remove(dir / "outcome");
      write_file(log, "");
      LockHolder holder(log);
      ASSERT_GE(holder.fd, 0);
      const pid_t pid = fork();
      if (pid == 0) {
        std::string error;
        int status = 0;
        const bool opened = console ? console_log_sample(log, error, status)
                                    : csv_log_open(csv_event_log(), log, "prioscope", metrics, error);
        write_file(dir / "outcome", opened ? "opened" : error);
        std::exit(0);
      }
      ASSERT_GT(pid, 0);
      const long long deadline = monotonic_ms() + 10000;
      while (!has_open(pid, log, holder.fd) && monotonic_ms() < deadline) usleep(500);
      ASSERT_EQ(unlink(log.c_str()), 0);
      holder.release();
      int wstatus = 0;
      ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
      outcome = read_file(dir / "outcome");
      if (outcome.find(locked_reason_text) == std::string::npos) break;
    }
    EXPECT_EQ(outcome, "opened");
    const std::string text = read_file(log);
    if (console) {
      EXPECT_TRUE(matches(text, console_header + "\n" + console_rows())) << text;
    } else {
      EXPECT_TRUE(matches(text, gui_header + "\n" + stamp + ",prioscope,shutdown,,\n")) << text;
    }
  }
}

// --- a file-size limit ---

TEST_F(LockedLog, TheConsoleRunUnderAFileSizeLimitExitsOneAndLeavesTheLogAsItWas) {
  // ulimit -f 1: 512 bytes; the log ends 20 bytes before them, so the row crosses the limit.
  const std::string log = (dir / "log.csv").string();
  std::string before = console_header + "\n";
  before += std::string(512 - 20 - before.size() - 1, 'x') + "\n";
  write_file(log, before);
  const ChildResult run = run_binary({"/bin/sh", "-c", "ulimit -f 1 && exec \"$0\" \"$@\"", prioscope_path(),
                                      "--logic", "run", "--logging", log},
                                     {}, run_limit_ms);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 1) << "153 is death by SIGXFSZ; " << run.err;
  EXPECT_EQ(run.err,
            "prioscope: error: cannot write logging file " + log + ": " + std::strerror(EFBIG) + "\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(read_file(log), before);
}

// --- links planted in shared directories ---

class PlantedLinks : public ScratchCwdTest {
 protected:
  PlantedLinks() : ScratchCwdTest("prioscope-links") {}
  void SetUp() override {
    ScratchCwdTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give links and directories to uid " << nobody;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    ASSERT_TRUE(make_dir_owned(str("shared"), 01777, 0));  // as /tmp
    ASSERT_TRUE(make_dir_owned(str("nobodys"), 01777, nobody));
    ASSERT_TRUE(make_dir_owned(str("open"), 0777, 0));  // world-writable, not sticky
    ASSERT_TRUE(make_dir_owned(str("elsewhere"), 0755, 0));
    write_file(victim(), secret);
    ASSERT_EQ(chmod(victim().c_str(), 0600), 0);
  }
  std::string str(const std::string& relative) const { return (dir / relative).string(); }
  std::string victim() const { return str("elsewhere/victim.csv"); }

  const std::string secret = "root:secret\n";
};

// Where a link is, who owns it, and whether the writers may follow it.
struct LinkCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> links;  // link -> target, relative to dir
  std::vector<uid_t> owners;                               // one per link
  std::string path;                                        // the log path, relative to dir
  std::string lands;                                       // followed: where the rows land ("" refused)
};

std::vector<LinkCase> link_cases() {
  return {
      {"another user's link in a sticky world-writable directory",
       {{"shared/planted.csv", "../elsewhere/victim.csv"}},
       {nobody},
       "shared/planted.csv",
       ""},
      {"another user's link to a directory, as a parent to create below",
       {{"shared/dirlink", "../elsewhere"}},
       {nobody},
       "shared/dirlink/sub/x.csv",
       ""},
      {"the caller's own link leading to another user's",
       {{"shared/own.csv", "planted2.csv"}, {"shared/planted2.csv", "../elsewhere/victim.csv"}},
       {0, nobody},
       "shared/own.csv",
       ""},
      {"the caller's own link",
       {{"shared/own.csv", "../elsewhere/own.csv"}},
       {0},
       "shared/own.csv",
       "elsewhere/own.csv"},
      {"the directory owner's link",
       {{"nobodys/owners.csv", "../elsewhere/owners.csv"}},
       {nobody},
       "nobodys/owners.csv",
       "elsewhere/owners.csv"},
      {"another user's link in a directory that is not sticky",
       {{"open/plain.csv", "../elsewhere/plain.csv"}},
       {nobody},
       "open/plain.csv",
       "elsewhere/plain.csv"},
  };
}

TEST_F(PlantedLinks, BothWritersRefuseWhatProtectedSymlinksRefusesAndFollowTheRest) {
  for (const bool console : {false, true}) {
    for (const LinkCase& c : link_cases()) {
      SCOPED_TRACE(std::string(console ? "console: " : "window: ") + c.what);
      for (std::size_t i = 0; i < c.links.size(); ++i)
        ASSERT_TRUE(plant_link(c.links[i].second, str(c.links[i].first), c.owners[i]));
      const std::string path = str(c.path);
      // Both writers give the reason, the console with its prefix.
      const std::string refused =
          "cannot open logging file " + path + ": refusing to follow a symbolic link in a shared directory";
      std::string error;
      bool opened = false;
      if (console) {
        const ChildResult run =
            run_binary({prioscope_path(), "--logic", "run", "--logging", path}, {}, run_limit_ms);
        ASSERT_FALSE(run.timed_out);
        opened = run.status == 0;
        if (c.lands.empty()) {
          EXPECT_EQ(run.status, 2);
          EXPECT_EQ(run.err, "prioscope: error: " + refused + "\n");
        }
      } else {
        CsvEventLog log;
        opened = csv_log_open(log, path, "prioscope", metrics, error);
        csv_log_close(log);
        if (c.lands.empty()) {
          EXPECT_EQ(error, refused);
        }
      }
      EXPECT_EQ(opened, !c.lands.empty()) << error;
      EXPECT_EQ(read_file(victim()), secret);
      EXPECT_FALSE(fs::exists(str("elsewhere/sub")));
      if (!c.lands.empty()) {
        const std::string text = read_file(str(c.lands));
        EXPECT_EQ(text.rfind((console ? console_header : gui_header) + "\n", 0), 0u) << text;
        EXPECT_TRUE(fs::is_symlink(str(c.links[0].first)));
        fs::remove(str(c.lands));
      }
      for (const auto& link : c.links) fs::remove(str(link.first));
    }
  }
}

// A console log kept open (a watch writes a row after every scan) is written
// through its descriptor: a link planted on the way to it meanwhile is never
// followed, and the next open of the name refuses it.
TEST_F(PlantedLinks, ALinkPlantedOnTheWayToAnOpenConsoleLogIsRefusedAtTheNextOpen) {
  ASSERT_TRUE(make_dir_owned(str("shared/theirs"), 0777, nobody));
  const std::string path = str("shared/theirs/log.csv");
  const std::string refused = "prioscope: error: cannot open logging file " + path +
                              ": refusing to follow a symbolic link in a shared directory";
  // In a child: the console log is the process's own and closes at its exit.
  const pid_t pid = fork();
  if (pid == 0) {
    std::string error;
    int status = 0;
    if (!console_log_sample(path, error, status)) _exit(10);
    // The other user moves the directory away and puts a link to elsewhere in its place.
    if (rename(str("shared/theirs").c_str(), str("shared/moved").c_str()) != 0) _exit(11);
    if (!plant_link("../elsewhere", str("shared/theirs"), nobody)) _exit(12);
    if (!console_log_sample(path, error, status)) _exit(13);  // the open file, not the link
    if (!console_log_sample("other.csv", error, status)) _exit(14);
    if (console_log_sample(path, error, status)) _exit(15);  // opened again: refused
    write_file(str("refusal.txt"), error + "\n" + std::to_string(status));
    std::exit(0);
  }
  ASSERT_GT(pid, 0);
  int wstatus = 0;
  ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  ASSERT_EQ(WEXITSTATUS(wstatus), 0) << "10 + the step that went wrong";
  EXPECT_EQ(read_file(str("refusal.txt")), refused + "\n2");
  const std::string sample = stamp + ",prioscope,sample,,,,,\n";
  const std::string moved = read_file(str("shared/moved/log.csv"));
  EXPECT_TRUE(matches(moved, console_header + "\n" + sample + sample + stamp + ",prioscope,shutdown,,,,,\n"))
      << moved;
  EXPECT_FALSE(fs::exists(str("elsewhere/log.csv")));
  EXPECT_EQ(read_file(victim()), secret);

  // A new run opens the name again: refused as well.
  const ChildResult run =
      run_binary({prioscope_path(), "--logic", "run", "--logging", path}, {}, run_limit_ms);
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, refused + "\n");
  EXPECT_FALSE(fs::exists(str("elsewhere/log.csv")));
}

}  // namespace
