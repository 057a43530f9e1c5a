// The screenshot written safely: beside the target and renamed, so a full disk
// or a file-size limit leaves an earlier PNG as it was and no partial file; a
// FIFO, a device or a directory refused without blocking; a link planted in a
// shared directory refused; a window destroyed before the capture reported;
// one file named by both --logging and --screenshot refused at start.
// clang-format off
#include "sampler_support.h"  // gtest before any X11 header
// clang-format on

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gui/png.h"
#include "planted_links.h"
#include "png_decode.h"

namespace {

namespace fs = std::filesystem;
using namespace sampler_support;
using Bytes = std::vector<std::uint8_t>;

// The uid that owns the planted links: any owner other than root, which these tests run as, makes
// a link another user's.
constexpr uid_t nobody = 65534;
constexpr int run_limit_ms = 30000;  // the capture is due at 2 s; generous for a loaded machine

// Byte i is i * 7 + 3 modulo 256, so the bytes run 3, 10, 17, ... and repeat only after 256.
// Neighbouring pixels therefore differ, and a shifted or cut image does not compare equal. The
// cast comes first so that the whole product is computed in size_t.
Bytes pattern(int width, int height) {
  Bytes rgb(static_cast<std::size_t>(width) * height * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return rgb;
}

// The names in dir, sorted: a temporary file left behind shows here.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  // Does not descend: a directory left behind shows as one name, whatever it holds.
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// write_png in a child, so that a target that blocks fails the test instead of hanging it.
struct PngRun {
  // False as well when the pipe could not be made, so a test must check it before it reads
  // anything into the other two fields.
  bool ended = false;
  bool written = false;
  std::string error;
};

// The child sends the error text through a pipe and the verdict as its exit status: 0 written, 1
// refused or failed. The parent reads up to the end of the pipe and then collects the status. A
// child still blocked by then yields a negative status, which leaves ended false.
PngRun write_png_in_child(const std::string& path, int width, int height) {
  PngRun run;
  const Bytes pixels = pattern(width, height);
  int channel[2];
  if (pipe(channel) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    std::string error;
    const bool written = write_png(path, width, height, pixels.data(), error);
    // An empty error writes zero bytes and returns 0, which is not a failure; only a broken pipe
    // or the like ends in 3, which counts as ended but not written.
    if (write(channel[1], error.data(), error.size()) < 0) _exit(3);
    // _exit, not exit: the child holds copies of the test program's stdio buffers and exit
    // handlers, which must not run a second time.
    _exit(written ? 0 : 1);
  }
  // While the parent holds this end open the pipe has no end of file, and the loop below would sit
  // out its time-out even after the child has ended.
  close(channel[1]);
  char buffer[4096];
  for (;;) {
    pollfd ready{channel[0], POLLIN, 0};
    // The ten seconds start anew with each piece of text. A writer stuck on its target sends
    // nothing, so poll returns 0 and the loop is left.
    if (poll(&ready, 1, 10000) <= 0) break;
    const ssize_t n = read(channel[0], buffer, sizeof buffer);
    if (n <= 0) break;
    run.error.append(buffer, static_cast<std::size_t>(n));
  }
  close(channel[0]);
  // After the end of the pipe the child has nothing left to do but exit, so one second is enough;
  // a blocked child uses it up.
  const int status = wait_child(pid, 1000);
  run.ended = status >= 0;
  run.written = status == 0;
  return run;
}

class ScreenshotTarget : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the file system is detached before temp goes.
  // MNT_DETACH takes it out of the tree even if something in it is still open.
  void TearDown() override {
    if (!mounted.empty()) umount2(mounted.c_str(), MNT_DETACH);
  }
  std::string file(const std::string& name) const { return temp.file(name); }

  TempDir temp{"prioscope-shot-safety"};
  // Set only once the mount has succeeded; empty, it tells TearDown that there is nothing to
  // detach.
  std::string mounted;
};

// Opening a FIFO for writing blocks until a reader comes, and there is none here, hence the child.
// null.png shows that the kind of file is judged at the end of a link, not at the link itself.
TEST_F(ScreenshotTarget, AFifoADirectoryOrADeviceIsRefusedAtOnceAndLeftAsItWas) {
  ASSERT_EQ(mkfifo(file("fifo.png").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(file("dir.png").c_str(), 0700), 0);
  fs::create_symlink("/dev/null", file("null.png"));
  for (const std::string& target :
       {file("fifo.png"), file("dir.png"), std::string("/dev/null"), file("null.png")}) {
    SCOPED_TRACE(target);
    const PngRun run = write_png_in_child(target, 16, 8);
    ASSERT_TRUE(run.ended) << "the writer blocked";
    EXPECT_FALSE(run.written);
    EXPECT_EQ(run.error, "cannot write screenshot " + target + ": not a regular file");
  }
  // A rename over the target would have put a regular file in place of the FIFO or the link, so
  // their kinds are checked and not just their names.
  EXPECT_TRUE(fs::is_fifo(file("fifo.png")));
  EXPECT_TRUE(fs::is_empty(file("dir.png")));
  EXPECT_TRUE(fs::is_symlink(file("null.png")));
  EXPECT_EQ(entries(temp.path.string()), (std::set<std::string>{"dir.png", "fifo.png", "null.png"}));
}

TEST_F(ScreenshotTarget, OnAFullFileSystemAnEarlierScreenshotStaysAsItWasAndNothingElseIsLeft) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs";
  // The order matters: first a mount namespace of the process's own, then private propagation for
  // every mount in it. Without the second step the tmpfs could spread back to the namespace the
  // process came from; without the first, the change would hit the system's own mounts.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  const std::string full = file("full");
  ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
  ASSERT_EQ(mount("tmpfs", full.c_str(), "tmpfs", 0, "size=256k"), 0) << std::strerror(errno);
  mounted = full;
  const std::string shot = full + "/shot.png";

  // an earlier, valid screenshot; then no room for the next one
  const Bytes small = pattern(8, 4);
  std::string error;
  // Called directly, without a child: the target is a plain file on a tmpfs, where a write fails
  // instead of blocking.
  ASSERT_TRUE(write_png(shot, 8, 4, small.data(), error)) << error;
  const std::string earlier = read_file(shot);
  ASSERT_TRUE(fill_up(full + "/filler"));
  const Bytes big = pattern(200, 150);  // 90 KB of pixels
  EXPECT_FALSE(write_png(shot, 200, 150, big.data(), error));
  EXPECT_EQ(error, "cannot write screenshot " + shot);
  EXPECT_EQ(read_file(shot), earlier);
  // The filler and the old PNG are the only names allowed, so a temporary file from the failed
  // attempt would show up here.
  EXPECT_EQ(entries(full), (std::set<std::string>{"filler", "shot.png"}));
  // a screenshot into directories still to be made: they go again with the failure
  const std::string deeper = full + "/shots/today/shot.png";
  EXPECT_FALSE(write_png(deeper, 200, 150, big.data(), error));
  EXPECT_EQ(error, "cannot write screenshot " + deeper);
  EXPECT_EQ(entries(full), (std::set<std::string>{"filler", "shot.png"}));

  // room again: replaced whole
  fs::remove(full + "/filler");
  ASSERT_TRUE(write_png(shot, 200, 150, big.data(), error)) << error;
  int width = 0, height = 0;
  Bytes rgb;
  ASSERT_TRUE(decode_png(shot, width, height, rgb, error)) << error;
  EXPECT_EQ(width, 200);
  EXPECT_EQ(height, 150);
  // Size alone would also fit a damaged image; equal bytes show that all 90000 of the pattern came
  // through.
  EXPECT_TRUE(rgb == big);
  EXPECT_EQ(entries(full), (std::set<std::string>{"shot.png"}));
}

// A name that can only be a directory's, or one too long for any file, is
// refused before a directory is made for it; directories made for a file whose
// open fails go again.
TEST_F(ScreenshotTarget, ARefusedOrFailedScreenshotLeavesNoDirectoryItMade) {
  // 2100 times two characters is 4200, more than the 4096 that Linux allows for a whole path.
  std::string too_long;
  for (int i = 0; i < 2100; ++i) too_long += "a/";
  struct Case {
    std::string path;  // in temp
    // What follows the path in the message; empty where the message ends with the path.
    const char* reason;
  };
  const Case cases[] = {
      {"newdir/", ": not a regular file"},
      {"shots/new/", ": not a regular file"},
      {"shots/new/.", ": not a regular file"},
      {"shots/new/..", ": not a regular file"},
      {too_long + "shot.png", ""},
      {"shots/" + std::string(300, 'n') + ".png", ""},  // the last name too long: found only at the open
      {"earlier.png/", ": not a regular file"},         // never the file itself, as "earlier.png" would be
  };
  write_file(file("earlier.png"), "an earlier screenshot");
  for (const Case& c : cases) {
    // Cut short because one of the paths is over 4200 characters long.
    SCOPED_TRACE(c.path.substr(0, 40));
    const std::string path = file(c.path);
    const PngRun run = write_png_in_child(path, 4, 4);
    ASSERT_TRUE(run.ended);
    EXPECT_FALSE(run.written);
    EXPECT_EQ(run.error, "cannot write screenshot " + path + c.reason);
    // Checked after each case, so "shots" made for one case cannot be there already for the next
    // and hide that it was left behind.
    EXPECT_EQ(entries(temp.path.string()), std::set<std::string>{"earlier.png"});
  }
  EXPECT_EQ(read_file(file("earlier.png")), "an earlier screenshot");
}

TEST_F(ScreenshotTarget, ANewScreenshotGetsTheModeOfANewFile) {
  // The expected mode depends on the umask, so the test fixes it instead of taking the one it was
  // started with.
  const mode_t old_umask = umask(022);
  const Bytes pixels = pattern(2, 2);
  std::string error;
  const bool written = write_png(file("new.png"), 2, 2, pixels.data(), error);
  // Put back before the first assertion, because a failed ASSERT returns from the test and later
  // tests would inherit the mask.
  umask(old_umask);
  ASSERT_TRUE(written) << error;
  struct stat status {};
  ASSERT_EQ(stat(file("new.png").c_str(), &status), 0);
  // 0666 without the bits of 022 is 0644. A temporary file made with mode 0600, as mkstemp does,
  // and renamed as it is would fail here. The mask 07777 drops the file type bits.
  EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST_F(ScreenshotTarget, ALinkAnotherUserPlantedInASharedDirectoryIsRefusedOthersAreFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give links to uid " << nobody;
  ASSERT_EQ(chmod(temp.path.c_str(), 0755), 0);
  // Mode 01777 is that of /tmp: everyone may create names in it, and the sticky bit keeps users
  // from removing each other's. "elsewhere" is writable by its owner alone.
  ASSERT_TRUE(make_dir_owned(file("shared"), 01777, 0));
  ASSERT_TRUE(make_dir_owned(file("elsewhere"), 0755, 0));
  const std::string victim = file("elsewhere/victim"), secret = "root:secret\n";
  write_file(victim, secret);
  // Mode 0600 does not stop root, which the test runs as, so only the refusal of the link keeps
  // the content as it is.
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  const std::string refused = ": refusing to follow a symbolic link in a shared directory";
  struct Case {
    const char* what;
    std::string link, target, path;
    uid_t owner;
    std::string lands;  // followed: where the PNG lands ("" refused)
  };
  // Link targets are relative to "shared", where the links lie. In the second case the link is a
  // directory in the middle of the path and "sub" does not exist yet, so making missing
  // directories must not go through the link either.
  const Case cases[] = {
      {"another user's link to a file", "shared/planted.png", "../elsewhere/victim", "shared/planted.png",
       nobody, ""},
      {"another user's link to a directory above", "shared/dirlink", "../elsewhere",
       "shared/dirlink/sub/x.png", nobody, ""},
      {"the caller's own link", "shared/own.png", "../elsewhere/own.png", "shared/own.png", 0,
       "elsewhere/own.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(plant_link(c.target, file(c.link), c.owner));
    const PngRun run = write_png_in_child(file(c.path), 4, 4);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.written, !c.lands.empty()) << run.error;
    if (c.lands.empty()) {
      EXPECT_EQ(run.error, "cannot write screenshot " + file(c.path) + refused);
    } else {
      int width = 0, height = 0;
      Bytes rgb;
      std::string error;
      EXPECT_TRUE(decode_png(file(c.lands), width, height, rgb, error)) << error;
      // Renaming onto the path as given would replace the link; the PNG has to land beside and
      // over the file the link names.
      EXPECT_TRUE(fs::is_symlink(file(c.link))) << "the link itself was replaced";
    }
    EXPECT_EQ(read_file(victim), secret);
    EXPECT_FALSE(fs::exists(file("elsewhere/sub")));
  }
  EXPECT_EQ(entries(file("elsewhere")), (std::set<std::string>{"own.png", "victim"}));
}

// --- the program: the window and its screenshot ---

class ScreenshotRun : public ServerAndScratchTest {
 protected:
  // Runs prioscope with args to its end; file_size_limit > 0 sets RLIMIT_FSIZE for it.
  int run(const std::vector<std::string>& args, rlim_t file_size_limit = 0) {
    // The limit is set in the test program itself because a child inherits it, and is put back as
    // soon as the child is started. Only the soft limit changes: lowering the hard one could not
    // be undone without privilege. The result is the exit status, or -1 if the program is still
    // running after run_limit_ms.
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    if (file_size_limit > 0) {
      rlimit limited = before;
      limited.rlim_cur = file_size_limit;
      setrlimit(RLIMIT_FSIZE, &limited);
    }
    const pid_t pid = spawn_prioscope(args, server.display_name, err_path);
    if (file_size_limit > 0) setrlimit(RLIMIT_FSIZE, &before);
    return wait_child(pid, run_limit_ms);
  }
  std::string err() const { return read_file(err_path); }

  const std::string err_path = dir.file("err.txt");
};

TEST_F(ScreenshotRun, AFifoTargetEndsWithStatusOneAndTheMessageAndTheLogWhole) {
  const std::string fifo = dir.file("fifo.png"), log = dir.file("log.csv");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // With a row every 0.5 s the log already has content when the capture fails, so the check of the
  // log below also covers closing it on the way out with an error.
  const int status = run({"--logging", log, "--interval", "0.5", "--screenshot", fifo});
  ASSERT_NE(status, -1) << "still running after " << run_limit_ms << " ms; standard error:\n" << err();
  EXPECT_EQ(status, 1) << err();
  // The whole of standard error is compared, so an extra line of any kind fails the test.
  EXPECT_EQ(err(), "error: cannot write screenshot " + fifo + ": not a regular file\n");
  EXPECT_EQ(clean_log_problem(read_file(log)), "") << read_file(log);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(ScreenshotRun, UnderAFileSizeLimitAnEarlierScreenshotStaysAndTheLogIsWhole) {
  const std::string shot = dir.file("shots/shot.png"), log = dir.file("log.csv");
  fs::create_directories(dir.file("shots"));
  const Bytes small = pattern(8, 4);
  std::string error;
  ASSERT_TRUE(write_png(shot, 8, 4, small.data(), error)) << error;
  const std::string earlier = read_file(shot);
  // 64 KiB: room for the log, not for a 760 x 560 window (1.2 MB)
  const int status = run({"--logging", log, "--interval", "0.5", "--screenshot", shot}, 64 * 1024);
  ASSERT_NE(status, -1) << err();
  // SIGXFSZ kills a process by default; status 1 shows that the write came back as an ordinary
  // error and that the program went on to report it.
  EXPECT_EQ(status, 1) << "153 is death by SIGXFSZ; " << err();
  EXPECT_EQ(err(), "error: cannot write screenshot " + shot + "\n");
  EXPECT_EQ(read_file(shot), earlier);
  EXPECT_EQ(entries(dir.file("shots")), (std::set<std::string>{"shot.png"}));
  EXPECT_EQ(clean_log_problem(read_file(log)), "") << read_file(log);
}

TEST_F(ScreenshotRun, APlantedLinkAsTheTargetEndsWithStatusOneAndTheFileItPointsToUntouched) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link to uid " << nobody;
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  ASSERT_TRUE(make_dir_owned(dir.file("shared"), 01777, 0));
  const std::string victim = dir.file("victim"), secret = "root:secret\n", link = dir.file("shared/shot.png");
  write_file(victim, secret);
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  // The target is resolved from "shared", so "../victim" is the file one level up.
  ASSERT_TRUE(plant_link("../victim", link, nobody));
  const int status = run({"--screenshot", link});
  ASSERT_NE(status, -1) << err();
  EXPECT_EQ(status, 1) << err();
  EXPECT_EQ(err(), "error: cannot write screenshot " + link +
                       ": refusing to follow a symbolic link in a shared directory\n");
  EXPECT_EQ(read_file(victim), secret);
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST_F(ScreenshotRun, TheWindowDestroyedBeforeTheCaptureEndsWithStatusOneAndTheMessage) {
  // A second client of the same X server: the protocol lets it find and destroy a window that
  // belongs to prioscope.
  Display* watcher = XOpenDisplay(server.display_name.c_str());
  ASSERT_NE(watcher, nullptr);
  struct Case {
    int destroy_at_ms;     // after the first row, which the sampler writes as it starts
    bool capture_may_win;  // so close to the capture that a slow machine may take it first
  };
  // 500 ms is well before the capture at 2 s; 1900 ms leaves about 100 ms, in which the window may
  // go while the capture is being prepared.
  for (const Case c : {Case{500, false}, Case{1900, true}}) {
    SCOPED_TRACE("destroyed at " + std::to_string(c.destroy_at_ms) + " ms");
    const std::string shot = dir.file("shot-" + std::to_string(c.destroy_at_ms) + ".png");
    const std::string log = dir.file("log-" + std::to_string(c.destroy_at_ms) + ".csv");
    // With an interval of 60 s the only sample before the capture is the start-up row, whose
    // appearance in the log gives the test its zero on the sampler's time scale.
    const pid_t pid = spawn_prioscope({"--logging", log, "--interval", "60", "--screenshot", shot},
                                      server.display_name, err_path);
    ASSERT_TRUE(wait_for_first_row(log, pid, run_limit_ms)) << err();
    const long long first_row = now_ms();
    const Window w = wait_for_window(watcher, true, run_limit_ms);
    ASSERT_NE(w, 0u);
    // Only the rest of the delay is slept: if finding the window took 120 ms after the row, the
    // 500 ms case waits another 380. Zero or less means destroy at once.
    const long long wait = first_row + c.destroy_at_ms - now_ms();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    XDestroyWindow(watcher, w);
    // XDestroyWindow only queues the request in this client; XSync sends it and waits until the
    // server has handled it.
    XSync(watcher, False);
    const int status = wait_child(pid, run_limit_ms);
    ASSERT_NE(status, -1) << err();
    // Either ending is accepted, but only as a whole: success with the file and its message, or
    // status 1 with the error and no file.
    if (c.capture_may_win && status == 0 && file_exists(shot)) {
      EXPECT_EQ(err(), "screenshot written to " + shot + "\n");
    } else {
      EXPECT_EQ(status, 1) << err();
      EXPECT_EQ(err(),
                "error: cannot write screenshot " + shot + ": the window was closed before the capture\n");
      EXPECT_FALSE(file_exists(shot));
    }
    EXPECT_EQ(clean_log_problem(read_file(log)), "") << read_file(log);
    // The window must be gone before the next case, whose search could otherwise find the old one.
    EXPECT_EQ(wait_for_window(watcher, false, run_limit_ms), 0u);
  }
  XCloseDisplay(watcher);
}

TEST_F(ScreenshotRun, OneFileForBothOptionsIsRefusedAtStartWithNothingWritten) {
  const std::string existing = dir.file("both.csv");
  const std::string content = std::string(log_header) + "\n";
  write_file(existing, content);
  fs::create_symlink(existing, dir.file("soft.png"));
  fs::create_hard_link(existing, dir.file("hard.png"));
  struct Case {
    const char* what;
    std::string log, shot;
  };
  // The pairs need different evidence. new.csv does not exist, so there is no inode to compare and
  // the names have to be resolved; the hard link has a path of its own and shares only the inode
  // with the log.
  const Case cases[] = {
      {"the same new path", dir.file("new.csv"), dir.file("new.csv")},
      {"the same new file under two spellings", dir.file("new.csv"), dir.path.string() + "/./new.csv"},
      {"the same new file, relative and absolute", "new.csv", dir.file("new.csv")},
      {"the same existing path", existing, existing},
      {"a symbolic link to the log", existing, dir.file("soft.png")},
      {"a hard link to the log", existing, dir.file("hard.png")},
  };
  // The child starts in the working directory: the scratch directory, for the relative name.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int status = run({"--logging", c.log, "--screenshot", c.shot});
    ASSERT_NE(status, -1) << err();
    // Status 2 sets a refused command line apart from a failed capture, which ends with 1.
    EXPECT_EQ(status, 2) << err();
    EXPECT_EQ(err(), "error: --logging and --screenshot name the same file\n");
    // The refusal has to come before either file is opened for writing: no new file appears, and
    // the existing log keeps its content.
    EXPECT_FALSE(file_exists(dir.file("new.csv")));
    EXPECT_EQ(read_file(existing), content);
  }
  fs::current_path(old_cwd);
}

}  // namespace
