// The logging window against what it cannot control: another process holding
// the log's lock (also while the window is asked to stop), a file-size limit,
// and an interval below what the clock tells apart. The window keeps running,
// every stop ends with its usual status, and the log holds whole rows only.
// clang-format off
#include "sampler_support.h"  // gtest before any X11 header
// clang-format on

#include <sys/file.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "gui/sampler.h"

namespace {

using namespace sampler_support;

constexpr int limit_ms = 30000;  // for anything the program is to produce, on a loaded machine

class WindowLogLimits : public ServerAndScratchTest {
 protected:
  std::string err() const { return read_file(err_path); }
  const std::string err_path = dir.file("err.txt");
};

// --- another process holds the lock ---

TEST_F(WindowLogLimits, ALockHeldByAnotherProcessCostsRowsNotTheWindowNorItsStop) {
  Display* watcher = XOpenDisplay(server.display_name.c_str());
  ASSERT_NE(watcher, nullptr);
  enum class Stop { sigterm, delete_window };
  struct Case {
    const char* what;
    Stop stop;
    bool released_during_stop;  // the lock comes free 300 ms after the stop: the shutdown row is written
  };
  const Case cases[] = {
      {"SIGTERM while held", Stop::sigterm, false},
      {"SIGTERM, released during the stop", Stop::sigterm, true},
      {"closed while held", Stop::delete_window, false},
      {"closed, released during the stop", Stop::delete_window, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = dir.file("log-" + std::to_string(++round) + ".csv");
    const std::string message =
        "prioscope: error: cannot write logging file " + log + ": locked by another process\n";
    const pid_t pid =
        spawn_prioscope({"--logging", log, "--interval", "0.05"}, server.display_name, err_path);
    ASSERT_TRUE(wait_for_first_row(log, pid, limit_ms)) << err();
    const Window w = wait_for_window(watcher, true, limit_ms);
    ASSERT_NE(w, 0u);
    const int holder = open(log.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    auto told = [&](std::size_t times) { return [&, times] { return count_of(err(), message) >= times; }; };

    // held: the row is skipped and told once
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const bool told_once = wait_until(told(1), limit_ms);
    // free again: rows are written
    flock(holder, LOCK_UN);
    const std::size_t size = read_file(log).size();
    const bool grew = told_once && wait_until([&] { return read_file(log).size() > size; }, limit_ms);
    // held again: told a second time
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    const bool told_twice = grew && wait_until(told(2), limit_ms);
    if (c.stop == Stop::sigterm) {
      kill(pid, SIGTERM);
    } else {
      send_delete_window(watcher, w);
    }
    if (c.released_during_stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      flock(holder, LOCK_UN);
    }
    const int status = wait_child(pid, limit_ms);
    close(holder);
    const std::string text = read_file(log);
    ASSERT_TRUE(told_once && grew && told_twice) << "told once " << told_once << ", grew " << grew
                                                 << ", told twice " << told_twice << "; standard error:\n"
                                                 << err() << "log:\n"
                                                 << text;
    ASSERT_NE(status, -1) << "the stop waited for the lock without bound; standard error:\n" << err();
    EXPECT_EQ(status, 0) << err();
    EXPECT_EQ(sanitizer_problem(status, err()), "");
    // The shutdown row that was given up follows a failed row: not told again.
    EXPECT_EQ(count_of(err(), message), 2u) << err();
    EXPECT_EQ(count_of(err(), "error"), 2u) << err();
    const LogShape shape = read_log_shape(text);
    EXPECT_EQ(shape.problem, "") << text;
    EXPECT_TRUE(shape.header) << text;
    if (c.released_during_stop) {
      EXPECT_EQ(clean_log_problem(text), "") << text;
    } else {
      EXPECT_EQ(shape.shutdowns, 0) << text;
    }
    EXPECT_EQ(wait_for_window(watcher, false, limit_ms), 0u);
  }
  XCloseDisplay(watcher);
}

// --- a file-size limit ---

TEST_F(WindowLogLimits, UnderAFileSizeLimitTheRowThatDoesNotFitIsToldAndTheWindowStopsAsUsual) {
  const std::string log = dir.file("log.csv");
  constexpr rlim_t limit = 4096;
  // Room for a few rows of about 45 bytes, then the limit.
  std::string before = std::string(log_header) + "\n";
  before += std::string(limit - 150 - before.size() - 1, 'x') + "\n";
  write_file(log, before);
  const std::string message =
      "prioscope: error: cannot write logging file " + log + ": " + std::strerror(EFBIG) + "\n";
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  limited.rlim_cur = limit;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const pid_t pid = spawn_prioscope({"--logging", log, "--interval", "0.02"}, server.display_name, err_path);
  setrlimit(RLIMIT_FSIZE, &saved);
  ASSERT_GT(pid, 0);
  const bool told = wait_until([&] { return count_of(err(), message) >= 1; }, limit_ms);
  kill(pid, SIGTERM);
  const int status = wait_child(pid, limit_ms);
  ASSERT_TRUE(told) << "status " << status << "; standard error:\n" << err();
  EXPECT_EQ(status, 0) << "153 is death by SIGXFSZ; " << err();
  EXPECT_EQ(err(), message);
  const std::string text = read_file(log);
  ASSERT_EQ(text.substr(0, before.size()), before);
  const std::string rows = std::string(log_header) + "\n" + text.substr(before.size());
  const LogShape shape = read_log_shape(rows);
  EXPECT_EQ(shape.problem, "") << rows;
  EXPECT_GE(shape.samples, 1) << rows;
  EXPECT_EQ(shape.shutdowns, 0) << rows;
}

// --- an interval below the clock's resolution ---

TEST(SamplerFloor, TheNextSampleIsNeverLessThanOneMillisecondAfterTheLast) {
  struct Row {
    double next, elapsed, interval, expected;
  };
  const Row rows[] = {
      {1e-17, 0.001, 1e-17, 0.002},  // far below the clock: one millisecond on
      {0.001, 0.001, 1e-17, 0.002},  // due again at once: still one millisecond on
      {2.5, 2.5, 0.0004, 2.501},     // below a millisecond
      {1.234, 1.234, 0.001, 1.235},  // exactly one: kept
      {5.0, 5.0, 5.0, 10.0},         // ordinary intervals are untouched
  };
  for (const Row& row : rows)
    EXPECT_EQ(advance_next_sample(row.next, row.elapsed, row.interval), row.expected)
        << "next " << row.next << " elapsed " << row.elapsed << " interval " << row.interval;
  // On the millisecond grid the clock gives: the target is reached exactly, never 1 ulp beyond.
  for (int ms = 0; ms < 5000; ++ms) {
    const double elapsed = static_cast<double>(ms) / 1000.0;
    ASSERT_EQ(advance_next_sample(elapsed, elapsed, 1e-17), static_cast<double>(ms + 1) / 1000.0) << ms;
  }
}

TEST_F(WindowLogLimits, AnIntervalOf1eMinus17WritesAtMostOneRowAMillisecond) {
  const std::string log = dir.file("log.csv");
  const long long started = now_ms();
  const pid_t pid = spawn_prioscope({"--logging", log, "--interval", "1e-17"}, server.display_name, err_path);
  ASSERT_TRUE(wait_for_first_row(log, pid, limit_ms)) << err();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  kill(pid, SIGTERM);
  const int status = wait_child(pid, limit_ms);
  const long long ran_ms = now_ms() - started;
  EXPECT_EQ(status, 0) << err();
  EXPECT_EQ(err(), "");
  const std::string text = read_file(log);
  EXPECT_EQ(clean_log_problem(text), "") << text.substr(0, 2000);
  const LogShape shape = read_log_shape(text);
  // The start-up row, then at most one a millisecond for as long as it ran (about 2000).
  EXPECT_LE(shape.samples, ran_ms + 1) << "ran " << ran_ms << " ms";
  EXPECT_GE(shape.samples, 2);
}

}  // namespace
