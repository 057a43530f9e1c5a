// The window's log on a file system that fills up while it runs: the first
// failed row is told once on standard error, the window keeps running, and it
// tells once more when rows fail again after some were written.
#include "sampler_support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

using namespace sampler_support;

class WindowLogFailure : public ServerAndScratchTest {};

TEST_F(WindowLogFailure, TellsTheFirstFailedRowOnceAndAgainAfterRowsWereWritten) {
  const std::string full = dir.file("full"), log = dir.file("full/log.csv");
  const std::string err = dir.file("err.txt"), problem_file = dir.file("problem.txt"),
                    final_log = dir.file("final.csv"), status_file = dir.file("status.txt");
  const std::string message =
      "prioscope: error: cannot write logging file " + log + ": " + std::strerror(ENOSPC) + "\n";
  // The header, then a filler line up to 10 bytes before the end of the page.
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::string before = std::string(log_header) + "\n";
  before += std::string(page - 10 - before.size() - 1, 'x') + "\n";
  ASSERT_EQ(mkdir(full.c_str(), 0700), 0);
  const std::string display = server.display_name;

  // The tmpfs lives in a mount namespace of a child of its own, which runs the
  // window and the steps; what it saw lands outside the tmpfs.
  const pid_t runner = fork();
  if (runner == 0) {
    auto give_up = [&](const std::string& why) {
      write_file(problem_file, why);
      _exit(1);
    };
    if (geteuid() != 0) give_up("skip: not root");
    if (unshare(CLONE_NEWNS) != 0) give_up(std::string("skip: unshare: ") + std::strerror(errno));
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      give_up(std::string("skip: private /: ") + std::strerror(errno));
    if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=32k") != 0)
      give_up(std::string("skip: mount: ") + std::strerror(errno));
    write_file(log, before);
    if (!fill_up(full + "/filler")) give_up("could not fill the tmpfs");

    const pid_t pid = spawn_prioscope({"--logging", log, "--interval", "0.02"}, display, err);
    auto stop = [&](const std::string& why) {
      kill(pid, SIGKILL);
      wait_child(pid, 30000);
      write_file(err + ".at-failure", read_file(err));
      give_up(why);
    };
    auto told = [&](std::size_t times) {
      return [&, times] { return count_of(read_file(err), message) >= times; };
    };
    auto grown = [&](std::size_t size) {
      return [&, size] {
        const std::string text = read_file(log);
        return text.size() > size && text.back() == '\n';
      };
    };
    // full from the start: told once
    if (!wait_until(told(1), 30000)) stop("the first failed row was not told");
    // room again: rows are written
    std::remove((full + "/filler").c_str());
    if (!wait_until(grown(before.size()), 30000)) stop("no row after space came back");
    // full again: once the last page is used up, told a second time
    if (!fill_up(full + "/filler")) stop("could not fill the tmpfs again");
    if (!wait_until(told(2), 30000)) stop("the failure after written rows was not told");
    const std::size_t size = read_file(log).size();
    std::remove((full + "/filler").c_str());
    if (!wait_until(grown(size), 30000)) stop("no row after space came back the second time");
    kill(pid, SIGTERM);
    write_file(status_file, std::to_string(wait_child(pid, 30000)));
    write_file(final_log, read_file(log));
    _exit(0);
  }
  ASSERT_GT(runner, 0);
  const int runner_status = wait_child(runner, 300000);
  const std::string problem = read_file(problem_file);
  if (problem.rfind("skip: ", 0) == 0) GTEST_SKIP() << "no private tmpfs: " << problem.substr(6);
  ASSERT_EQ(runner_status, 0) << problem << "\nstandard error:\n" << read_file(err + ".at-failure");

  const std::string err_text = read_file(err);
  EXPECT_EQ(sanitizer_problem(std::stoi(read_file(status_file)), err_text), "");
  EXPECT_EQ(read_file(status_file), "0") << err_text;
  EXPECT_EQ(count_of(err_text, message), 2u) << err_text;
  EXPECT_EQ(count_of(err_text, "prioscope: error: "), 2u) << err_text;
  // The log: what was there, then whole rows only, the shutdown row once and last.
  const std::string text = read_file(final_log);
  ASSERT_EQ(text.substr(0, before.size()), before);
  const std::string rows = std::string(log_header) + "\n" + text.substr(before.size());
  EXPECT_EQ(clean_log_problem(rows), "") << rows;
  EXPECT_GE(read_log_shape(rows).samples, 2) << rows;
}

}  // namespace
