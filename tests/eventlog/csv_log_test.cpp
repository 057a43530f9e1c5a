/*
 * Drives the window's event log and the console log against real files in a scratch directory and
 * compares the resulting text with exact headers and timestamp patterns. The window log is opened,
 * given rows under a lock where the process-wide object is used, and closed; the console log does
 * its work in a single sampling call. Where the last shutdown row comes from process exit, the
 * writing happens in a forked child, and the parent reads the file only after that child has
 * ended.
 */
#include <gtest/gtest.h>

#include "eventlog/csv_log.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/clock.h"
#include "files.h"
#include "scratch_cwd_test.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Three fixed columns, then the names in metrics in the same order. The open compares headers
// exactly, so this text and metrics have to change together.
const std::string gui_header = "timestamp,app,event,process_count,procs_running";
// Five value columns follow the event, which is why a console row without values ends in five
// commas.
const std::string console_header =
    "timestamp,app,event,processes_total,processes_running,processes_sleeping,processes_zombie,threads_total";
// A regex fragment to be joined into larger patterns. It checks shape only: 2026-12-22T05:18:34Z
// matches, but so would a month of 99.
const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
const std::vector<std::string> metrics = {"process_count", "procs_running"};

// getline drops the line feed and adds no empty line after a final one, so "a\n" and "a" both give
// one line. Tests that care about the last line feed look at the raw bytes instead.
Lines read_lines(const fs::path& path) {
  std::istringstream in(read_file(path));
  Lines lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The pattern has to cover the whole text, so a stray byte before or after a row is a mismatch.
// The headers contain no regex metacharacters and can be put into patterns unescaped.
bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// Runs body in a forked child that then ends with a normal exit (so exit
// handlers run); returns the child's exit status, or -1.
int exit_status_of_child(const std::function<int()>& body) {
  // The child works on its own copy of the process-wide log, so nothing it opens stays open in the
  // parent. std::exit does not return, which keeps the child out of the waiting code below.
  pid_t pid = fork();
  if (pid == 0) std::exit(body());
  int status = 0;
  // The order matters: waitpid with -1 would wait for any child, so a failed fork has to be caught
  // first. A child ended by a signal also gives -1.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A private temp dir, also the working directory during the test.
class LogFiles : public ScratchCwdTest {
 protected:
  LogFiles() : ScratchCwdTest("prioscope-log") {}
};

// Ten characters of date, the T, eight of time and the Z make the twenty.
TEST(UtcTimestamp, IsTwentyCharactersOfUtcDateAndTime) {
  EXPECT_TRUE(matches(utc_timestamp(), stamp)) << utc_timestamp();
}

// Nothing here creates logs/day1, so the open has to make both directories.
TEST_F(LogFiles, EventLogCreatesFileWithHeaderAndWritesRowsOfEveryWidth) {
  CsvEventLog log;
  std::string error;
  ASSERT_TRUE(csv_log_open(log, "logs/day1/gui.csv", "prioscope", metrics, error)) << error;
  EXPECT_FALSE(log.closed);
  csv_log_write_row(log, {"12", "3"}, "sample");
  csv_log_write_row(log, {"7"}, "sample");                 // missing value: empty field
  csv_log_write_row(log, {"1", "2", "3", "4"}, "sample");  // extra values dropped
  csv_log_close(log);
  csv_log_close(log);                            // a second close writes nothing
  csv_log_write_row(log, {"9", "9"}, "sample");  // closed: nothing
  EXPECT_TRUE(log.closed);
  EXPECT_EQ(log.file.fd, -1);

  Lines lines = read_lines(dir / "logs/day1/gui.csv");
  // Header, three samples and one shutdown row. A row from the second close or from the write
  // after closing would raise the count.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], gui_header);
  EXPECT_TRUE(matches(lines[1], stamp + ",prioscope,sample,12,3")) << lines[1];
  EXPECT_TRUE(matches(lines[2], stamp + ",prioscope,sample,7,")) << lines[2];
  EXPECT_TRUE(matches(lines[3], stamp + ",prioscope,sample,1,2")) << lines[3];
  EXPECT_TRUE(matches(lines[4], stamp + ",prioscope,shutdown,,")) << lines[4];
  EXPECT_EQ(read_file(dir / "logs/day1/gui.csv").back(), '\n');
}

TEST_F(LogFiles, EventLogAppendsBelowAnExistingHeader) {
  struct Case {
    const char* what;
    std::string before;  // existing content
    bool header_written;
  };
  const Case cases[] = {
      {"empty file", "", true},
      {"same header", gui_header + "\n" + "old row\n", false},
      {"header with CR-LF", gui_header + "\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Opening without append mode truncates, so each case starts from its own content and not from
    // the rows of the case before.
    std::ofstream(dir / "log.csv", std::ios::binary) << c.before;
    CsvEventLog log;
    std::string error;
    ASSERT_TRUE(csv_log_open(log, "log.csv", "app", metrics, error)) << error;
    csv_log_write_row(log, {"1", "2"}, "sample");
    csv_log_close(log);
    std::string content = read_file(dir / "log.csv");
    // Only what the log added: with the CR-LF header, 47 characters and two line-end bytes are
    // skipped, so the rest starts at offset 49.
    std::string added = content.substr(c.before.size());
    ASSERT_EQ(content.substr(0, c.before.size()), c.before);
    EXPECT_TRUE(matches(added, (c.header_written ? gui_header + "\n" : std::string()) + stamp +
                                   ",app,sample,1,2\n" + stamp + ",app,shutdown,,\n"))
        << added;
  }
}

TEST_F(LogFiles, EventLogRefusesAForeignHeaderAndLeavesTheFileByteIdentical) {
  struct Case {
    std::string header;
    std::string shown;  // in the message
  };
  // Near misses on both sides of the expected header, so neither a prefix comparison nor one that
  // ignores case or trims blanks would pass.
  const Case cases[] = {
      {"timestamp,app,event,process_count", "timestamp,app,event,process_count"},  // one column less
      {"timestamp,app,event,process_count,procs_running,more",
       "timestamp,app,event,process_count,procs_running,more"},  // one column more
      {"Timestamp,app,event,process_count,procs_running",
       "Timestamp,app,event,process_count,procs_running"},  // case
      {"timestamp,app,event,process_count,procs_running ",
       "timestamp,app,event,process_count,procs_running "},  // trailing blank
      {"\xff\xfe binary", "?? binary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string content = c.header + "\r\nrow,1\n";
    std::ofstream(dir / "foreign.csv", std::ios::binary) << content;
    CsvEventLog log;
    std::string error;
    EXPECT_FALSE(csv_log_open(log, "foreign.csv", "prioscope", metrics, error));
    EXPECT_EQ(error, "logging file foreign.csv exists with different header '" + c.shown + "', expected '" +
                         gui_header + "'; refusing to append/truncate");
    EXPECT_TRUE(log.closed);
    EXPECT_EQ(log.file.fd, -1);
    // Closing a log whose open was refused must not add a shutdown row; the byte comparison that
    // follows would show it.
    csv_log_close(log);
    EXPECT_EQ(read_file(dir / "foreign.csv"), content);
  }
}

TEST_F(LogFiles, EventLogReportsAPathThatCannotBeOpenedForAppending) {
  fs::create_directories(dir / "a-directory");
  CsvEventLog log;
  std::string error;
  EXPECT_FALSE(csv_log_open(log, "a-directory", "prioscope", metrics, error));
  EXPECT_EQ(error, "cannot open logging file a-directory: Is a directory");
  EXPECT_TRUE(log.closed);
  EXPECT_EQ(log.file.fd, -1);
}

// The process-wide log at a normal exit, with and without the close handler
// that the window registers after opening it: one shutdown row either way.
TEST_F(LogFiles, EventLogWritesOneShutdownRowAtExit) {
  for (bool close_handler : {false, true}) {
    SCOPED_TRACE(close_handler ? "with close handler" : "finalisation only");
    // Both rounds use the same name. Without the removal the second would append to the first and
    // end with five lines instead of three.
    fs::remove(dir / "exit.csv");
    int status = exit_status_of_child([&] {
      std::string error;
      if (!csv_log_open(csv_event_log(), "exit.csv", "prioscope", metrics, error)) return 3;
      if (close_handler) std::atexit(csv_event_log_close_at_exit);
      // The guard is released when the lambda returns, before std::exit starts the handlers. Held
      // any longer, it would block a close handler that needs the same mutex.
      std::lock_guard<std::mutex> lock(log_mutex());
      csv_log_write_row(csv_event_log(), {"5", "1"}, "sample");
      return 0;
    });
    ASSERT_EQ(status, 0);
    Lines lines = read_lines(dir / "exit.csv");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], gui_header);
    EXPECT_TRUE(matches(lines[1], stamp + ",prioscope,sample,5,1")) << lines[1];
    EXPECT_TRUE(matches(lines[2], stamp + ",prioscope,shutdown,,")) << lines[2];
  }
}

// A detached writer thread still running while the process exits: every row
// is whole and the shutdown row is the last one.
TEST_F(LogFiles, EventLogStaysWholeWhileAWriterThreadRunsIntoExit) {
  int status = exit_status_of_child([] {
    std::string error;
    if (!csv_log_open(csv_event_log(), "busy.csv", "prioscope", metrics, error)) return 3;
    std::atexit(csv_event_log_close_at_exit);
    // Static because the detached thread goes on counting after this lambda has returned; a local
    // would be gone by then.
    static std::atomic<int> rows{0};
    // A pause between rows with the lock released: a writer that takes the
    // mutex back at once can starve the exit handler for minutes on a busy machine.
    std::thread([] {
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(log_mutex());
          csv_log_write_row(csv_event_log(), {"100", "2"}, "sample");
        }
        // Counted after the write, so a count of 50 means that 50 write calls have returned.
        ++rows;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }).detach();
    while (rows.load() < 50) std::this_thread::yield();
    return 0;
  });
  ASSERT_EQ(status, 0);
  Lines lines = read_lines(dir / "busy.csv");
  // At least 50 samples plus the header and the shutdown row. The thread keeps writing until exit
  // closes the log, so there may be more.
  ASSERT_GE(lines.size(), 52u);
  EXPECT_EQ(lines.front(), gui_header);
  for (std::size_t i = 1; i + 1 < lines.size(); ++i)
    ASSERT_TRUE(matches(lines[i], stamp + ",prioscope,sample,100,2")) << i << ": " << lines[i];
  EXPECT_TRUE(matches(lines.back(), stamp + ",prioscope,shutdown,,")) << lines.back();
  EXPECT_EQ(read_file(dir / "busy.csv").back(), '\n');
}

// Console samples in one process, path after path: each file holds one header,
// a row per sample, and a shutdown row where the path changed and at exit.
TEST_F(LogFiles, ConsoleLogWritesOneShutdownRowAtEachPathChangeAndAtExit) {
  struct File {
    const char* name;
    std::vector<const char*> events;  // the rows' event column below the header
  };
  struct Case {
    const char* what;
    std::vector<const char*> paths;  // sampled in this order
    std::vector<File> files;
  };
  // In the second case, moving to second.csv puts a shutdown row into first.csv, moving back puts
  // one into second.csv, and exit adds the last one to first.csv. That gives first.csv sample,
  // shutdown, sample, shutdown.
  const Case cases[] = {
      {"one path, its directories made",
       {"logs/day1/run.csv", "logs/day1/run.csv"},
       {{"logs/day1/run.csv", {"sample", "sample", "shutdown"}}}},
      {"a change closes the first file; going back finds its header",
       {"first.csv", "second.csv", "first.csv"},
       {{"first.csv", {"sample", "shutdown", "sample", "shutdown"}}, {"second.csv", {"sample", "shutdown"}}}},
      // The same file under a second name is a path change too; its lock must
      // not wait on the lock of the first opening (alarm ends a child that would).
      {"the same file under another name",
       {"same.csv", "./same.csv"},
       {{"same.csv", {"sample", "shutdown", "sample", "shutdown"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int status = exit_status_of_child([&] {
      alarm(10);
      std::string error;
      int log_status = 0;
      for (const char* path : c.paths)
        if (!console_log_sample(path, error, log_status)) return 3;
      return 0;
    });
    ASSERT_EQ(status, 0);
    for (const File& file : c.files) {
      SCOPED_TRACE(file.name);
      const Lines lines = read_lines(dir / file.name);
      // One header however often the path is revisited: first.csv has four events and so five
      // lines, where a repeated header would make six.
      ASSERT_EQ(lines.size(), file.events.size() + 1);
      EXPECT_EQ(lines[0], console_header);
      for (std::size_t i = 0; i < file.events.size(); ++i)
        EXPECT_TRUE(matches(lines[i + 1], stamp + ",prioscope," + file.events[i] + ",,,,,")) << lines[i + 1];
    }
  }
}

TEST_F(LogFiles, ConsoleLogAcceptsItsOwnHeaderAndRefusesAnyOther) {
  struct Case {
    const char* what;
    std::string before;
    bool accepted;
    bool header_written;
  };
  const Case cases[] = {
      {"empty file", "", true, true},
      {"own header", console_header + "\n", true, false},
      {"own header with CR-LF", console_header + "\r\nold\n", true, false},
      {"one column less", "timestamp,app,event,processes_total\n", false, false},
      {"the window's header", gui_header + "\n", false, false},
      {"trailing blank", console_header + " \n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The child reports through its exit status: 0 for accepted, 4 for refused with the exact
    // message, 5 for another message, 6 for a log_status other than 2. Only 0 and 4 can satisfy
    // the parent.
    int status = exit_status_of_child([&] {
      std::ofstream(dir / "console.csv", std::ios::binary) << c.before;
      std::string error;
      int log_status = 0;
      if (console_log_sample("console.csv", error, log_status)) return 0;
      if (log_status != 2) return 6;
      // The message quotes the first line without its line end, while a trailing blank stays
      // visible.
      std::string line = c.before.substr(0, c.before.find_first_of("\r\n"));
      bool exact = error == "prioscope: error: logging file console.csv exists with different header '" +
                                line + "', expected '" + console_header + "'; refusing to append/truncate";
      return exact ? 4 : 5;
    });
    ASSERT_EQ(status, c.accepted ? 0 : 4);
    std::string content = read_file(dir / "console.csv");
    // A refusal leaves no trace, not even a shutdown row at the child's exit.
    if (!c.accepted) {
      EXPECT_EQ(content, c.before);
      continue;
    }
    ASSERT_EQ(content.substr(0, c.before.size()), c.before);
    EXPECT_TRUE(matches(content.substr(c.before.size()),
                        (c.header_written ? console_header + "\n" : std::string()) + stamp +
                            ",prioscope,sample,,,,,\n" + stamp + ",prioscope,shutdown,,,,,\n"))
        << content;
  }
}

// Called directly in the test process. Unlike the window log's message for a directory, this one
// ends at the path and gives no system reason.
TEST_F(LogFiles, ConsoleLogReportsAPathThatCannotBeOpened) {
  fs::create_directories(dir / "taken");
  std::string error;
  int status = 0;
  EXPECT_FALSE(console_log_sample("taken", error, status));
  EXPECT_EQ(error, "prioscope: error: cannot open logging file taken");
  EXPECT_EQ(status, 2);
}

}  // namespace
