// The sampler's timing on a clock of the test's own, and one run of the
// program that logs, captures its window and ends by itself.
#include "sampler_support.h"

#include "gui/sampler.h"

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gui/sampler_internal.h"
#include "png_decode.h"
#include "run_binary.h"

namespace {

using namespace sampler_support;

timespec ts(long long seconds, long nanos) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(seconds);
  t.tv_nsec = nanos;
  return t;
}

// --- pure decisions ---

TEST(SamplerTiming, ElapsedTimeIsTruncatedToWholeMilliseconds) {
  struct Row {
    timespec t0, now;
    double expected;
  };
  const Row rows[] = {
      {ts(10, 0), ts(10, 0), 0.0},
      {ts(10, 0), ts(10, 999999), 0.0},
      {ts(10, 0), ts(10, 1999999), 0.001},
      {ts(10, 900000000), ts(11, 100000000), 0.2},    // borrow from the seconds
      {ts(10, 500000000), ts(12, 499999999), 1.999},  // not rounded up to 2.0
      {ts(10, 0), ts(3000010, 0), 3000000.0},
  };
  for (const Row& row : rows)
    EXPECT_EQ(elapsed_seconds(row.t0, row.now), row.expected)
        << row.t0.tv_sec << "." << row.t0.tv_nsec << " -> " << row.now.tv_sec << "." << row.now.tv_nsec;
}

TEST(SamplerTiming, PollTimeOutIsRemainingMillisecondsPlusOneOrIntMax) {
  struct Row {
    timespec deadline, now;
    std::optional<int> expected;
  };
  const Row rows[] = {
      {ts(10, 0), ts(10, 0), std::nullopt},  // deadline reached
      {ts(10, 0), ts(10, 1), std::nullopt},  // passed
      {ts(10, 0), ts(11, 0), std::nullopt},
      {ts(10, 1), ts(10, 0), 1},  // 1 ns left still waits 1 ms
      {ts(10, 500000), ts(10, 0), 1},
      {ts(10, 1000000), ts(10, 0), 2},
      {ts(13, 999999), ts(10, 0), 3001},
      {ts(10, 100000000), ts(9, 900000000), 201},  // borrow across a second
      {ts(2147493, 0), ts(10, 0), 2147483001},     // exactly 2147483 s: still counted
      {ts(2147493, 1), ts(10, 0), INT_MAX},        // beyond: one poll of INT_MAX ms
      {ts(3000010, 0), ts(10, 0), INT_MAX},
  };
  for (const Row& row : rows)
    EXPECT_EQ(poll_timeout_ms(row.deadline, row.now), row.expected)
        << row.deadline.tv_sec << "." << row.deadline.tv_nsec << " at " << row.now.tv_sec << "."
        << row.now.tv_nsec;
}

TEST(SamplerTiming, NextSampleFollowsTheScheduleUnlessMoreThanOneIntervalBehind) {
  struct Row {
    double next, elapsed, interval, expected;
  };
  const Row rows[] = {
      {5.0, 5.0, 5.0, 10.0},    // on time
      {5.0, 9.999, 5.0, 10.0},  // late but within one interval: schedule kept
      {5.0, 10.0, 5.0, 15.0},   // one whole interval late: restart from now
      {5.0, 12.0, 5.0, 17.0},   // missed samples are not made up
      {0.5, 0.501, 0.5, 1.0},  {1.5, 1.501, 0.5, 2.0},
  };
  for (const Row& row : rows)
    EXPECT_EQ(advance_next_sample(row.next, row.elapsed, row.interval), row.expected)
        << "next " << row.next << " elapsed " << row.elapsed;
}

TEST(SamplerTiming, TargetIsTheScreenshotOrTheNextSampleWhicheverComesFirst) {
  struct Row {
    bool logging, screenshot;
    double next;
    std::optional<double> expected;
  };
  const Row rows[] = {
      {false, true, 0.0, 2.0}, {true, true, 0.5, 0.5},  {true, true, 2.0, 2.0},
      {true, true, 7.0, 2.0},  {true, false, 7.0, 7.0}, {false, false, 7.0, std::nullopt},
  };
  for (const Row& row : rows) {
    SamplerJobs jobs;
    jobs.logging = row.logging;
    jobs.screenshot = row.screenshot;
    EXPECT_EQ(sampler_target(jobs, row.next), row.expected)
        << "logging " << row.logging << " screenshot " << row.screenshot << " next " << row.next;
  }
}

// --- the loop on a controllable clock ---

// One scripted poll: the clock moves by advance seconds and poll reports outcome.
struct ScriptedPoll {
  double advance;
  PollOutcome outcome;
};

// The sampler's environment with a clock that moves only when the loop waits
// (or a row is slow to write). It records what the loop did and when.
struct FakeSampler {
  std::int64_t clock_ns = 1000LL * 1000000000 + 900000000;  // odd start: exercises the carries
  std::int64_t start_ns = clock_ns;
  std::optional<double> stop_at;  // seconds after start: a stop signal arrives
  bool stop_flag = false;
  bool screenshot_works = true;
  bool has_pipe = true;              // without it a stop does not wake the poll
  double write_takes = 0.0;          // seconds each row takes
  std::vector<ScriptedPoll> script;  // consumed by the first polls
  std::vector<double> rows;          // when each row was written
  std::vector<int> timeouts;         // every poll time-out
  std::optional<double> screenshot_time;
  int closes = 0;
  long clock_reads = 0;
  bool runaway = false;

  double since_start() const { return static_cast<double>(clock_ns - start_ns) / 1e9; }
  void advance(double seconds) { clock_ns += static_cast<std::int64_t>(std::llround(seconds * 1e9)); }

  timespec now() {
    if (++clock_reads > 1000000) runaway = stop_flag = true;  // spinning without waiting
    return ts(clock_ns / 1000000000, static_cast<long>(clock_ns % 1000000000));
  }
  bool stop_requested() {
    if (stop_at && since_start() >= *stop_at) stop_flag = true;
    return stop_flag;
  }
  void write_sample() {
    rows.push_back(since_start());
    advance(write_takes);
  }
  bool take_screenshot() {
    screenshot_time = since_start();
    return screenshot_works;
  }
  void close_log() { ++closes; }
  PollOutcome poll(int timeout_ms) {
    timeouts.push_back(timeout_ms);
    if (timeouts.size() > 100000) {  // the loop failed to end: stop it so the test can report
      runaway = stop_flag = true;
      return PollOutcome::woken;
    }
    if (timeouts.size() <= script.size()) {
      const ScriptedPoll step = script[timeouts.size() - 1];
      advance(step.advance);
      return step.outcome;
    }
    const double wake = timeout_ms < 0 ? INFINITY : since_start() + timeout_ms / 1000.0;
    if (has_pipe && stop_at && *stop_at <= wake) {
      if (*stop_at > since_start()) advance(*stop_at - since_start());
      stop_flag = true;  // the handler sets the flag, then writes the byte
      return PollOutcome::woken;
    }
    if (timeout_ms < 0) {
      runaway = stop_flag = true;
      return PollOutcome::woken;
    }
    advance(timeout_ms / 1000.0);
    return PollOutcome::timed_out;
  }
};

// One run of the loop; what a row leaves out is the common case: a log every
// 5 s, no screenshot, no stop, a capture that works, a stop pipe, instant rows.
struct LoopCase {
  const char* name = "";
  bool logging = true, screenshot = false;
  double interval = 5.0;
  std::optional<double> stop_at = std::nullopt;
  bool screenshot_works = true;
  bool has_pipe = true;
  double write_takes = 0.0;
  std::vector<ScriptedPoll> script{};
  std::vector<double> rows_due{};                       // each row lands within 3 ms after its time
  std::optional<double> screenshot_due = std::nullopt;  // the same for the capture
  int status = 0;
  std::vector<int> first_timeouts{};  // the first poll time-outs (where the waits are exact)
};

TEST(SamplerLoop, WritesRowsTakesTheScreenshotAndStopsOnTime) {
  const LoopCase cases[] = {
      {.name = "interval 0.5 with a screenshot: rows at 0, 0.5, 1.0, 1.5, none at 2.0",
       .screenshot = true,
       .interval = 0.5,
       .rows_due = {0.0, 0.5, 1.0, 1.5},
       .screenshot_due = 2.0,
       .first_timeouts = {501, 500, 500, 500}},
      {.name = "interval 0.25 with a screenshot",
       .screenshot = true,
       .interval = 0.25,
       .rows_due = {0.0, 0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 1.75},
       .screenshot_due = 2.0},
      {.name = "interval 5 with a screenshot: one row, then the capture",
       .screenshot = true,
       .rows_due = {0.0},
       .screenshot_due = 2.0,
       .first_timeouts = {2001}},
      {.name = "screenshot without a log",
       .logging = false,
       .screenshot = true,
       .screenshot_due = 2.0,
       .first_timeouts = {2001}},
      {.name = "failed screenshot ends with status 1",
       .screenshot = true,
       .interval = 0.5,
       .screenshot_works = false,
       .rows_due = {0.0, 0.5, 1.0, 1.5},
       .screenshot_due = 2.0,
       .status = 1},
      {.name = "log with interval 5 until a stop at 12.3",
       .stop_at = 12.3,
       .rows_due = {0.0, 5.0, 10.0},
       .first_timeouts = {5001}},
      {.name = "stop during the wait for the screenshot: no capture",
       .logging = false,
       .screenshot = true,
       .stop_at = 1.0,
       .first_timeouts = {2001}},
      {.name = "stop already raised at start: the start-up row, then the shutdown",
       .stop_at = 0.0,
       .rows_due = {0.0}},
      {.name = "a wake-up 12 s late writes one row and goes on one interval after it",
       .stop_at = 28.0,
       .script = {{17.0, PollOutcome::timed_out}},
       .rows_due = {0.0, 17.0, 22.0, 27.0},
       .first_timeouts = {5001}},
      {.name = "an interrupted poll is repeated with the time still left",
       .stop_at = 6.0,
       .script = {{2.0, PollOutcome::interrupted}},
       .rows_due = {0.0, 5.0},
       .first_timeouts = {5001, 3001}},
      {.name = "a failed poll ends the sleep: the turn is taken again",
       .stop_at = 6.0,
       .script = {{1.0, PollOutcome::failed}},
       .rows_due = {0.0, 5.0},
       .first_timeouts = {5001, 4001}},
      {.name = "a wait beyond 2147483 s polls INT_MAX ms, then the rest",
       .interval = 3.0e6,
       .stop_at = 3000000.5,
       .rows_due = {0.0, 3.0e6},
       .first_timeouts = {INT_MAX, 852516354}},
      {.name = "a slow row delays the row after it by its own duration, without drift",
       .stop_at = 21.0,
       .write_takes = 0.5,
       .rows_due = {0.0, 5.0, 10.5, 15.5, 20.5},
       .first_timeouts = {4501}},
      {.name = "neither job: waits for a stop only",
       .logging = false,
       .stop_at = 3.0,
       .first_timeouts = {-1}},
      {.name = "without a pipe a stop interrupting the poll is noticed at the next wake-up",
       .stop_at = 1.0,
       .has_pipe = false,
       .script = {{1.0, PollOutcome::interrupted}},
       .rows_due = {0.0},
       .first_timeouts = {5001, 4001}},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSampler fake;
    fake.stop_at = c.stop_at;
    fake.screenshot_works = c.screenshot_works;
    fake.has_pipe = c.has_pipe;
    fake.write_takes = c.write_takes;
    fake.script = c.script;
    SamplerJobs jobs;
    jobs.logging = c.logging;
    jobs.screenshot = c.screenshot;
    jobs.interval = c.interval;

    const int status = run_sampler(fake, jobs);

    EXPECT_FALSE(fake.runaway);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(fake.closes, 1);
    ASSERT_EQ(fake.rows.size(), c.rows_due.size());
    for (std::size_t i = 0; i < c.rows_due.size(); ++i) {
      EXPECT_GE(fake.rows[i], c.rows_due[i]) << "row " << i;
      EXPECT_LT(fake.rows[i], c.rows_due[i] + 0.003) << "row " << i;
    }
    EXPECT_EQ(fake.screenshot_time.has_value(), c.screenshot_due.has_value());
    if (fake.screenshot_time && c.screenshot_due) {
      EXPECT_GE(*fake.screenshot_time, *c.screenshot_due);
      EXPECT_LT(*fake.screenshot_time, *c.screenshot_due + 0.003);
      if (!fake.rows.empty()) {
        EXPECT_LT(fake.rows.back(), *c.screenshot_due) << "a row at the capture";
      }
    }
    ASSERT_GE(fake.timeouts.size(), c.first_timeouts.size());
    for (std::size_t i = 0; i < c.first_timeouts.size(); ++i)
      EXPECT_EQ(fake.timeouts[i], c.first_timeouts[i]) << "poll " << i;
  }
}

// --- the program: log, capture, end ---

// Width and height of a PNG that libpng decodes completely, and whether it has more than one colour.
struct DecodedPng {
  bool ok = false;
  unsigned width = 0, height = 0;
  bool varied = false;
  std::string error;
};

DecodedPng decode_png(const std::string& path) {
  DecodedPng result;
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
  if (!::decode_png(path, width, height, pixels, result.error)) return result;
  result.ok = true;
  result.width = static_cast<unsigned>(width);
  result.height = static_cast<unsigned>(height);
  for (std::size_t i = 3; i + 2 < pixels.size() && !result.varied; i += 3)
    result.varied = pixels[i] != pixels[0] || pixels[i + 1] != pixels[1] || pixels[i + 2] != pixels[2];
  return result;
}

class SamplerRun : public ServerAndScratchTest {};

// Rows at 0, 0.5, 1.0 and 1.5 s and a drawn window at 2 s need a sampler and a
// window that get the processor in time. A turn late by a whole interval
// drops rows (they are not made up) and a first frame later than 2 s is not
// in the capture: the program does what it should, on a machine too busy for
// the schedule. So every run is held to what holds at any load, and the
// schedule must show in one of three runs.
TEST_F(SamplerRun, LogsFourRowsThenCapturesTheWindowThenWritesTheShutdownRow) {
  struct Row {
    bool quiet;
    const char* expected_message;  // nullptr: no such line at all
  };
  const Row rows[] = {{false, "screenshot written to "}, {true, nullptr}};
  constexpr int attempts = 3;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.quiet ? "--quiet" : "default verbosity");
    std::string late_runs;
    bool on_time = false;
    for (int attempt = 1; attempt <= attempts && !on_time; ++attempt) {
      SCOPED_TRACE("run " + std::to_string(attempt));
      const std::string stem = std::string(row.quiet ? "quiet" : "loud") + std::to_string(attempt);
      const std::string log = dir.file(stem + ".csv"), shot = dir.file(stem + ".png");
      std::vector<std::string> argv{prioscope_path(), "--logging", log, "--interval", "0.5",
                                    "--screenshot",   shot};
      if (row.quiet) argv.push_back("--quiet");

      const long long started_ms = now_ms();
      const ChildResult run = run_binary(argv, ChildEnv{{"DISPLAY=" + server.display_name}}, 120000);
      const long long took_ms = now_ms() - started_ms;

      ASSERT_FALSE(run.timed_out) << run.err;
      EXPECT_EQ(sanitizer_problem(run.status, run.err), "");
      EXPECT_EQ(run.status, 0) << run.err;
      const std::string text = read_file(log);
      EXPECT_EQ(clean_log_problem(text), "") << text;
      // The start-up row always; at most the four before the capture, none at 2.0.
      const LogShape shape = read_log_shape(text);
      EXPECT_GE(shape.samples, 1) << text;
      EXPECT_LE(shape.samples, 4) << text;
      if (row.expected_message) {
        EXPECT_NE(run.err.find(row.expected_message + shot + "\n"), std::string::npos) << run.err;
      } else {
        EXPECT_EQ(run.err.find("screenshot written"), std::string::npos) << run.err;
      }
      const DecodedPng png = decode_png(shot);
      ASSERT_TRUE(png.ok) << png.error;
      EXPECT_EQ(png.width, 760u);
      EXPECT_EQ(png.height, 560u);

      on_time = shape.samples == 4 && png.varied;
      if (!on_time)
        late_runs += "run " + std::to_string(attempt) + " (" + std::to_string(took_ms) +
                     " ms): " + std::to_string(shape.samples) + " sample rows, capture " +
                     (png.varied ? "drawn" : "one flat colour") + "\n" + text;
    }
    EXPECT_TRUE(on_time) << "no run of " << attempts
                         << " logged 4 rows (0, 0.5, 1.0, 1.5 s) and captured a drawn window:\n"
                         << late_runs;
  }
}

TEST_F(SamplerRun, FailedCaptureReportsTheErrorEvenWhenQuietAndExitsOne) {
  // A directory where the file should be: the PNG cannot be created.
  const std::string shot = dir.file("taken");
  ASSERT_EQ(mkdir(shot.c_str(), 0700), 0);
  const std::string log = dir.file("failed.csv");
  const ChildResult run = run_binary({prioscope_path(), "--logging", log, "--screenshot", shot, "--quiet"},
                                     ChildEnv{{"DISPLAY=" + server.display_name}}, 60000);
  EXPECT_EQ(sanitizer_problem(run.status, run.err), "");
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.err.rfind("error: ", 0), 0u) << run.err;
  EXPECT_EQ(run.err.find("screenshot written"), std::string::npos) << run.err;
  const std::string text = read_file(log);
  EXPECT_EQ(clean_log_problem(text), "") << text;
}

// The stop must come before the capture at 2 s after the sampler started,
// which is later than the start of the process. A run whose window took longer
// than that to appear says nothing and is tried again, up to three times.
TEST_F(SamplerRun, StopSignalBeforeTheCaptureEndsWithStatusZeroAndNoScreenshot) {
  Display* display = XOpenDisplay(server.display_name.c_str());
  ASSERT_NE(display, nullptr);
  constexpr int attempts = 3;
  constexpr long long in_time_ms = 1900;  // from the start of the process to the signal
  for (const bool logging : {false, true}) {
    SCOPED_TRACE(logging ? "with a log" : "without a log");
    std::string late_runs;
    bool in_time = false;
    for (int attempt = 1; attempt <= attempts && !in_time; ++attempt) {
      const std::string stem = std::string(logging ? "stopped-logging" : "stopped") + std::to_string(attempt);
      const std::string shot = dir.file(stem + ".png"), log = dir.file(stem + ".csv"),
                        err = dir.file(stem + ".err");
      std::vector<std::string> args{"--screenshot", shot};
      if (logging) args.insert(args.end(), {"--logging", log});
      ASSERT_EQ(wait_for_window(display, false, 30000), 0u) << "the window of the last run is still there";
      const long long started_ms = now_ms();
      const pid_t pid = spawn_prioscope(args, server.display_name, err);
      ASSERT_GT(pid, 0);
      // The window is named after the sampler started.
      const bool named = wait_for_window(display, true, 60000) != 0;
      const long long signalled_ms = now_ms() - started_ms;
      kill(pid, named ? SIGTERM : SIGKILL);
      const int status = wait_child(pid, 30000);
      const std::string err_text = read_file(err);
      ASSERT_TRUE(named) << err_text;
      EXPECT_EQ(sanitizer_problem(status, err_text), "");
      EXPECT_EQ(status, 0) << err_text;
      if (logging) {
        const std::string text = read_file(log);
        EXPECT_EQ(clean_log_problem(text), "") << text;
      }
      // Too late to tell whether the capture came first: either ending is right.
      in_time = signalled_ms < in_time_ms;
      if (!in_time) {
        late_runs += "run " + std::to_string(attempt) + ": the window appeared " +
                     std::to_string(signalled_ms) + " ms after the start\n";
        continue;
      }
      EXPECT_FALSE(file_exists(shot));
      EXPECT_EQ(err_text.find("screenshot written"), std::string::npos) << err_text;
    }
    EXPECT_TRUE(in_time) << "no run of " << attempts << " had its window within " << in_time_ms
                         << " ms of the start:\n"
                         << late_runs;
  }
  XCloseDisplay(display);
}

}  // namespace
