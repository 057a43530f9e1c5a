// Both log writers against files that are not what a log should be: cut-short
// lines, unreadable files, bytes a terminal would act on, FIFOs and sockets, a
// full file system, and many console runs at once on one new file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "eventlog/csv_log.h"
#include "files.h"
#include "log_texts.h"
#include "run_binary.h"
#include "scratch_cwd_test.h"

namespace {

namespace fs = std::filesystem;

using namespace log_texts;

// --- the two writers, each in a child that ends with a normal exit ---

enum class Writer { window, console };

const char* writer_name(Writer writer) { return writer == Writer::window ? "window log" : "console log"; }
const std::string& header_of(Writer writer) { return writer == Writer::window ? gui_header : console_header; }

// What the rows of one run look like: a sample, then the shutdown row at exit.
std::string rows_of(Writer writer) {
  return writer == Writer::window ? stamp + ",prioscope,sample,5,1\n" + stamp + ",prioscope,shutdown,,\n"
                                  : stamp + ",prioscope,sample,,,,,\n" + stamp + ",prioscope,shutdown,,,,,\n";
}

// How one writer's run ended.
struct WriterRun {
  bool ended = false;   // the child finished (it did not block)
  bool opened = false;  // the open (window) or the sample (console) succeeded
  int status = 0;       // console: the exit status asked for on failure
  std::string error;    // the message on failure
};

// Window: csv_log_open on the process-wide log and one sample row "5,1"
// (a row not written counts as status 1, like the console's).
// Console: console_log_sample. In a child, as the user as_user when it is not
// 0; the child is killed when it has not ended after 10 s (a blocked open).
WriterRun run_writer(Writer writer, const std::string& path, uid_t as_user = 0) {
  WriterRun run;
  int channel[2];
  if (pipe(channel) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    if (as_user != 0 && (setgid(as_user) != 0 || setuid(as_user) != 0)) _exit(120);
    std::string error;
    int code = 0;
    if (writer == Writer::window) {
      if (csv_log_open(csv_event_log(), path, "prioscope", metrics, error)) {
        std::lock_guard<std::mutex> lock(log_mutex());
        const RowWrite row = csv_log_write_row(csv_event_log(), {"5", "1"}, "sample");
        if (!row.written) {
          error = row.error;
          code = 101;
        }
      } else {
        code = 100;
      }
    } else {
      int status = 0;
      if (!console_log_sample(path, error, status)) code = 100 + status;
    }
    if (write(channel[1], error.data(), error.size()) < 0) code = 121;
    close(channel[1]);
    std::exit(code);
  }
  close(channel[1]);
  if (pid < 0) {
    close(channel[0]);
    return run;
  }
  // The child closes its end when the writer has returned.
  char buffer[4096];
  bool blocked = false;
  for (;;) {
    pollfd ready{channel[0], POLLIN, 0};
    if (poll(&ready, 1, 10000) <= 0) {
      blocked = true;
      break;
    }
    const ssize_t n = read(channel[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.error.append(buffer, static_cast<std::size_t>(n));
  }
  close(channel[0]);
  if (blocked) kill(pid, SIGKILL);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (blocked) return run;
  run.ended = WIFEXITED(wstatus);
  const int code = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  run.opened = code == 0;
  run.status = code >= 100 ? code - 100 : code;
  return run;
}

std::string foreign_message(Writer writer, const std::string& path, const std::string& shown) {
  const std::string& header = header_of(writer);
  return (writer == Writer::window ? "" : "prioscope: error: ") + std::string("logging file ") + path +
         " exists with different header '" + shown + "', expected '" + header +
         "'; refusing to append/truncate";
}

std::string cannot_open(Writer writer, const std::string& path, const std::string& reason) {
  return writer == Writer::window ? "cannot open logging file " + path + ": " + reason
                                  : "prioscope: error: cannot open logging file " + path;
}

std::string cannot_write(Writer writer, const std::string& path, const std::string& reason) {
  return (writer == Writer::window ? "" : "prioscope: error: ") + std::string("cannot write logging file ") +
         path + ": " + reason;
}

// A private directory, also the working directory during the test.
class HostileLog : public ScratchCwdTest {
 protected:
  HostileLog() : ScratchCwdTest("prioscope-hostile") {}
  void TearDown() override {
    ScratchCwdTest::TearDown();
    if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
  }

  // Mounts a tmpfs of size_kib at dir/name in a mount namespace of this
  // process alone; "" on success, else why not.
  std::string mount_small_tmpfs(const std::string& name, int size_kib) {
    if (geteuid() != 0) return "not root";
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("private /: ") + std::strerror(errno);
    const fs::path at = dir / name;
    fs::create_directories(at);
    const std::string size = "size=" + std::to_string(size_kib) + "k";
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, size.c_str()) != 0)
      return std::string("mount tmpfs: ") + std::strerror(errno);
    mounted = at.string();
    return "";
  }

  std::string mounted;
};

// --- files the writers append to, or refuse, byte for byte ---

TEST_F(HostileLog, ALastLineWithoutLineFeedGetsOneBeforeTheNextRow) {
  for (Writer writer : {Writer::window, Writer::console}) {
    const std::string& header = header_of(writer);
    const std::string befores[] = {
        header,                                           // only the header, no line end
        header + "\n2026-12-22T05:18:34Z,prioscope,sam",  // a row cut short
    };
    for (const std::string& before : befores) {
      SCOPED_TRACE(std::string(writer_name(writer)) + ": " + before);
      write_file(dir / "log.csv", before);
      const WriterRun run = run_writer(writer, "log.csv");
      ASSERT_TRUE(run.ended);
      EXPECT_TRUE(run.opened) << run.error;
      const std::string after = read_file(dir / "log.csv");
      ASSERT_EQ(after.substr(0, before.size()), before);
      EXPECT_TRUE(matches(after.substr(before.size()), "\n" + rows_of(writer))) << after;
    }
  }
}

TEST_F(HostileLog, ForeignFirstLinesAreRefusedShownPrintableAndLeftByteIdentical) {
  struct Case {
    const char* what;
    std::string first_line;    // written, followed by "\nold row\n"
    std::string shown_window;  // in the window log's message
    std::string shown_console;
  };
  const std::string nul_line = gui_header + std::string("\0junk", 5);
  const std::string nul_console = console_header + std::string("\0junk", 5);
  const std::string escapes = "\x1b]0;retitled\x07\x1b[2J\x1b[31mred\r\x1b[0mend\r";
  const Case cases[] = {
      {"NUL inside the window's header", nul_line, gui_header + "?junk", gui_header + "?junk"},
      {"NUL inside the console's header", nul_console, console_header + "?junk", console_header + "?junk"},
      // The window drops only line ends at the end; the console cuts at the first CR.
      {"terminal controls", escapes, "?]0;retitled??[2J?[31mred??[0mend", "?]0;retitled??[2J?[31mred"},
      {"bytes above 0x7E", "caf\xc3\xa9\x7f\xff", "caf????", "caf????"},
  };
  for (Writer writer : {Writer::window, Writer::console}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(writer_name(writer)) + ": " + c.what);
      const std::string before = c.first_line + "\nold row\n";
      write_file(dir / "foreign.csv", before);
      const WriterRun run = run_writer(writer, "foreign.csv");
      ASSERT_TRUE(run.ended);
      EXPECT_FALSE(run.opened);
      if (writer == Writer::console) {
        EXPECT_EQ(run.status, 2);
      }
      EXPECT_EQ(run.error, foreign_message(writer, "foreign.csv",
                                           writer == Writer::window ? c.shown_window : c.shown_console));
      for (char byte : run.error) ASSERT_TRUE(byte >= 0x20 && byte <= 0x7e) << static_cast<int>(byte);
      EXPECT_EQ(read_file(dir / "foreign.csv"), before);
    }
  }
}

TEST_F(HostileLog, AForeignLineIsCutSoTheWholeMessageStaysWithin8191Bytes) {
  // A path of about 4000 bytes and a first line longer than the 4095 bytes read.
  fs::path relative;
  for (int i = 0; i < 16; ++i) relative /= std::string(250, 'd');
  fs::create_directories(dir / relative);
  const std::string path = (relative / "long.csv").string();
  const std::string before = std::string(5000, 'x') + "\n";
  for (Writer writer : {Writer::window, Writer::console}) {
    SCOPED_TRACE(writer_name(writer));
    write_file(dir / path, before);
    const WriterRun run = run_writer(writer, path);
    ASSERT_TRUE(run.ended);
    EXPECT_FALSE(run.opened);
    EXPECT_EQ(run.error.size(), 8191u);
    const std::string empty = foreign_message(writer, path, "");
    ASSERT_LT(empty.size(), 8191u);
    const std::size_t prefix = empty.find("header '") + 8;
    EXPECT_EQ(run.error,
              empty.substr(0, prefix) + std::string(8191 - empty.size(), 'x') + empty.substr(prefix));
    EXPECT_EQ(read_file(dir / path), before);
  }
}

TEST_F(HostileLog, AFileTheUserCannotReadIsRefusedNotTreatedAsMissing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the writers as the normal user 'nobody' (uid 65534)";
  // nobody must reach the directory, own the file and may only write it.
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  for (Writer writer : {Writer::window, Writer::console}) {
    SCOPED_TRACE(writer_name(writer));
    const std::string before = header_of(writer) + "\n" + "2026-12-22T05:18:34Z,prioscope,shutdown\n";
    const fs::path file = dir / "write-only.csv";
    fs::remove(file);
    write_file(file, before);
    ASSERT_EQ(chown(file.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chmod(file.c_str(), 0200), 0);
    const WriterRun run = run_writer(writer, file.string(), nobody);
    ASSERT_TRUE(run.ended);
    ASSERT_NE(run.status, 20) << "could not become uid " << nobody;
    EXPECT_FALSE(run.opened);
    if (writer == Writer::console) {
      EXPECT_EQ(run.status, 2);
    }
    EXPECT_EQ(run.error, cannot_open(writer, file.string(), std::strerror(EACCES)));
    EXPECT_EQ(read_file(file), before);
  }
}

TEST_F(HostileLog, AFifoOrASocketIsRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "socket").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  struct Case {
    const char* name;
    std::string reason;  // the window log's reason
  };
  const Case cases[] = {{"fifo", "not a regular file"}, {"socket", std::strerror(ENXIO)}};
  for (Writer writer : {Writer::window, Writer::console}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(writer_name(writer)) + ": " + c.name);
      const WriterRun run = run_writer(writer, c.name);
      ASSERT_TRUE(run.ended) << "the writer blocked on the " << c.name;
      EXPECT_FALSE(run.opened);
      if (writer == Writer::console) {
        EXPECT_EQ(run.status, 2);
      }
      EXPECT_EQ(run.error, cannot_open(writer, c.name, c.reason));
    }
  }
  close(listener);
  // Nothing was written into the FIFO: a reader finds it empty.
  const int reader = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  char byte = 0;
  EXPECT_EQ(read(reader, &byte, 1), 0);
  close(reader);
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
}

TEST_F(HostileLog, TheConsoleRunOnAFifoEndsWithTheOpenMessage) {
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string path = (dir / "fifo").string();
  const ChildResult run = run_binary({prioscope_path(), "--logic", "run", "--logging", path}, {}, 10000);
  ASSERT_FALSE(run.timed_out) << "prioscope blocked on the FIFO";
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.err, "prioscope: error: cannot open logging file " + path + "\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(HostileLog, ACharacterDeviceIsAcceptedAsALog) {
  fs::create_symlink("/dev/null", dir / "null.csv");
  for (Writer writer : {Writer::window, Writer::console}) {
    SCOPED_TRACE(writer_name(writer));
    const WriterRun run = run_writer(writer, "null.csv");
    ASSERT_TRUE(run.ended);
    EXPECT_TRUE(run.opened) << run.error;
  }
}

// --- what a refused or failed open leaves ---

// A name that can only be a directory's, or one too long for any file, is
// refused before a directory is made for it; the directories made for a file
// whose open then fails go again.
TEST_F(HostileLog, ARefusedOrFailedOpenLeavesNoDirectoryItMade) {
  std::string too_long;
  for (int i = 0; i < 2100; ++i) too_long += "a/";
  struct Case {
    std::string path;
    int reason;  // the window log's
  };
  const Case cases[] = {
      {"newA/newB/", EISDIR},
      {"newA/newB/.", EISDIR},
      {"newA/newB/..", EISDIR},
      {too_long + "x.csv", ENAMETOOLONG},
      // the last name too long: found only at the open
      {"newA/" + std::string(300, 'n') + ".csv", ENAMETOOLONG},
      // a file where the directory's name leads: the open's own reason
      {"plain/", ENOTDIR},
      {"plain/.", ENOTDIR},
  };
  write_file(dir / "plain", "x");
  for (Writer writer : {Writer::window, Writer::console}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(writer_name(writer)) + ": " + c.path.substr(0, 40));
      const WriterRun run = run_writer(writer, c.path);
      ASSERT_TRUE(run.ended);
      EXPECT_FALSE(run.opened);
      if (writer == Writer::console) {
        EXPECT_EQ(run.status, 2);
      }
      EXPECT_EQ(run.error, cannot_open(writer, c.path, std::strerror(c.reason)));
      EXPECT_EQ(directory_order(dir).size(), 3u) << "only ., .. and plain";
      EXPECT_TRUE(fs::is_regular_file(dir / "plain"));
    }
  }
}

// --- a full file system ---

// The writer's header, then filler lines up to `slack` bytes before the end of
// the first page: a row then fits only partly into what the file system has left.
std::string log_leaving(Writer writer, std::size_t slack) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::string content = header_of(writer) + "\n";
  content += std::string(page - slack - content.size() - 1, 'x') + "\n";
  return content;
}

TEST_F(HostileLog, OnAFullFileSystemARowIsWrittenWholeOrNotAtAll) {
  const std::string why = mount_small_tmpfs("full", 32);
  if (!why.empty()) {
    // Without a mount: /dev/full through a symlink refuses every write.
    fs::create_symlink("/dev/full", dir / "devfull.csv");
    for (Writer writer : {Writer::window, Writer::console}) {
      SCOPED_TRACE(writer_name(writer));
      const WriterRun run = run_writer(writer, "devfull.csv");
      ASSERT_TRUE(run.ended);
      EXPECT_FALSE(run.opened);
      if (writer == Writer::console) {
        EXPECT_EQ(run.status, 1);
      }
      EXPECT_EQ(run.error, cannot_write(writer, "devfull.csv", std::strerror(ENOSPC)));
    }
    GTEST_SKIP() << "no private tmpfs (" << why << "): checked /dev/full only";
  }
  const fs::path full = dir / "full";
  for (Writer writer : {Writer::window, Writer::console}) {
    SCOPED_TRACE(writer_name(writer));
    const std::string before = log_leaving(writer, 10);
    const std::string log = (full / "log.csv").string(), fresh = (full / "new.csv").string();
    fs::remove(log);
    fs::remove(fresh);
    write_file(log, before);
    ASSERT_TRUE(fill_up(full / "filler"));

    // an existing log: the row is cut off again, the file is as it was
    WriterRun run = run_writer(writer, log);
    ASSERT_TRUE(run.ended);
    EXPECT_FALSE(run.opened);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.error, cannot_write(writer, log, std::strerror(ENOSPC)));
    EXPECT_EQ(read_file(log), before);

    // a new log: no header without its row
    run = run_writer(writer, fresh);
    ASSERT_TRUE(run.ended);
    EXPECT_FALSE(run.opened);
    if (writer == Writer::console) {
      EXPECT_EQ(run.status, 1);
    }
    EXPECT_EQ(run.error, cannot_write(writer, fresh, std::strerror(ENOSPC)));
    EXPECT_EQ(read_file(fresh), "");
    EXPECT_FALSE(fs::exists(fresh)) << "the empty file made for it stays";

    // a new log in directories still to be made: they go again with the file
    const std::string deeper = (full / "new" / "deeper" / "new.csv").string();
    run = run_writer(writer, deeper);
    ASSERT_TRUE(run.ended);
    EXPECT_FALSE(run.opened);
    EXPECT_EQ(run.error, cannot_write(writer, deeper, std::strerror(ENOSPC)));
    EXPECT_FALSE(fs::exists(full / "new"));

    // room again: the next run appends whole rows
    fs::remove(full / "filler");
    run = run_writer(writer, log);
    ASSERT_TRUE(run.ended);
    EXPECT_TRUE(run.opened) << run.error;
    const std::string after = read_file(log);
    ASSERT_EQ(after.substr(0, before.size()), before);
    EXPECT_TRUE(matches(after.substr(before.size()), rows_of(writer))) << after;
  }
}

// run_writer's window child writes its sample row without looking at the
// outcome; here the outcomes themselves, in order.
TEST_F(HostileLog, TheWindowLogTellsTheFirstFailedRowAndTheFirstAfterRowsWereWrittenAgain) {
  const std::string why = mount_small_tmpfs("full", 32);
  if (!why.empty()) GTEST_SKIP() << "no private tmpfs: " << why;
  const fs::path full = dir / "full";
  const std::string log_path = (full / "log.csv").string();
  const std::string before = log_leaving(Writer::window, 10);
  write_file(log_path, before);
  ASSERT_TRUE(fill_up(full / "filler"));
  const std::string failure = "cannot write logging file " + log_path + ": " + std::strerror(ENOSPC);
  const std::string row = stamp + ",prioscope,sample,1,2\n";

  CsvEventLog log;
  std::string error;
  ASSERT_TRUE(csv_log_open(log, log_path, "prioscope", metrics, error)) << error;
  RowWrite first = csv_log_write_row(log, {"1", "2"}, "sample");
  EXPECT_FALSE(first.written);
  EXPECT_TRUE(first.report);
  EXPECT_EQ(first.error, failure);
  RowWrite second = csv_log_write_row(log, {"1", "2"}, "sample");
  EXPECT_FALSE(second.written);
  EXPECT_FALSE(second.report);
  EXPECT_EQ(second.error, failure);
  EXPECT_EQ(read_file(log_path), before);

  fs::remove(full / "filler");
  RowWrite again = csv_log_write_row(log, {"1", "2"}, "sample");
  EXPECT_TRUE(again.written);
  EXPECT_FALSE(again.report);
  ASSERT_TRUE(fill_up(full / "filler"));
  // The rest of the log's last page still takes whole rows, until one does not fit.
  int rows = 1;
  RowWrite next;
  for (int i = 0; i < 1000 && (next = csv_log_write_row(log, {"1", "2"}, "sample")).written; ++i) ++rows;
  EXPECT_FALSE(next.written);
  EXPECT_TRUE(next.report) << "the first failure after written rows is told";
  const RowWrite shutdown = csv_log_close(log);
  EXPECT_FALSE(shutdown.written);
  EXPECT_FALSE(shutdown.report) << "still failing: told already";
  EXPECT_TRUE(log.closed);

  const std::string after = read_file(log_path);
  ASSERT_EQ(after.substr(0, before.size()), before);
  std::string expected;
  for (int i = 0; i < rows; ++i) expected += row;
  EXPECT_TRUE(matches(after.substr(before.size()), expected))
      << rows << " rows: " << after.substr(before.size());
}

TEST_F(HostileLog, TheConsoleRunOnAFullFileSystemExitsOneAndLeavesTheLogAsItWas) {
  const std::string why = mount_small_tmpfs("full", 32);
  std::string log;
  std::string before;
  if (why.empty()) {
    log = (dir / "full" / "log.csv").string();
    before = log_leaving(Writer::console, 10);
    write_file(log, before);
    ASSERT_TRUE(fill_up(dir / "full" / "filler"));
  } else {
    log = (dir / "devfull.csv").string();
    fs::create_symlink("/dev/full", log);
  }
  const ChildResult run = run_binary({prioscope_path(), "--logic", "run", "--logging", log});
  ASSERT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err,
            "prioscope: error: cannot write logging file " + log + ": " + std::strerror(ENOSPC) + "\n");
  EXPECT_EQ(run.out, "");
  if (!why.empty()) GTEST_SKIP() << "no private tmpfs (" << why << "): checked /dev/full only";
  EXPECT_EQ(read_file(log), before);
}

// --- many console runs at once ---

// Waits on standard input (the gate) until it ends, then runs the rest of the
// command, with no standard streams, in a PID namespace of its own with its
// own /proc: a run scans a tree of one process instead of the machine's.
const std::vector<std::string> gated_own_proc = {
    "/bin/sh", "-c",
    "read -r gate; exec /usr/bin/unshare --pid --fork --mount-proc \"$@\" </dev/null >/dev/null 2>&1", "sh"};

TEST_F(HostileLog, FiftyConsoleRunsAtOnceOnANewFileWriteOneHeaderAndWholeRows) {
  // The rows are what is tested: a thousand scans of a busy machine's /proc
  // would only be slow, and so would a thousand forks of this process (they
  // copy its memory map); posix_spawn does not copy it.
  const ChildResult allowed =
      run_binary({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/bin/true"});
  if (allowed.status != 0) GTEST_SKIP() << "no PID namespace of its own here: " << allowed.err;
  constexpr int runs = 50;
  constexpr int rounds = 20;
  const std::string row_pattern = stamp + ",prioscope,(sample|shutdown),,,,,";
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string log = (dir / ("round" + std::to_string(round) + ".csv")).string();
    std::vector<std::string> args = gated_own_proc;
    args.insert(args.end(), {prioscope_path(), "--logic", "run", "--logging", log});
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int gate[2];
    ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, gate[0], 0);  // the write end closes at exec
    std::vector<pid_t> children;
    for (int i = 0; i < runs; ++i) {
      pid_t pid = -1;
      const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
      EXPECT_EQ(spawned, 0) << std::strerror(spawned);
      if (spawned == 0) children.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(gate[0]);
    close(gate[1]);  // opens the gate for all of them at once
    int failures = 0;
    for (pid_t pid : children) {
      int wstatus = 0;
      waitpid(pid, &wstatus, 0);
      if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) ++failures;
    }
    EXPECT_EQ(failures, 0);

    const std::string text = read_file(log);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::istringstream in(text);
    std::string line;
    int headers = 0, samples = 0, shutdowns = 0, number = 0;
    std::string torn;
    while (std::getline(in, line)) {
      ++number;
      if (line == console_header) {
        ++headers;
        if (number != 1 && torn.empty()) torn = "header on line " + std::to_string(number);
      } else if (!matches(line, row_pattern)) {
        if (torn.empty()) torn = "line " + std::to_string(number) + ": " + line;
      } else if (line.find(",sample,") != std::string::npos) {
        ++samples;
      } else {
        ++shutdowns;
      }
    }
    EXPECT_EQ(headers, 1) << text;
    EXPECT_EQ(samples, runs);
    EXPECT_EQ(shutdowns, runs);
    EXPECT_EQ(torn, "") << text;
    if (HasFailure()) break;
  }
}

}  // namespace
