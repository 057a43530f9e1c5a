// Stopping the logging window at random moments, many times over: by SIGTERM,
// SIGINT, SIGHUP, a second stop during shutdown, the window manager's close
// request, another client destroying the window and the X server going away;
// also started with standard streams closed or with standard output a pipe
// whose reader goes away. Every log must end with its header first, whole rows
// only and exactly one shutdown row as its last line.
#include "sampler_support.h"

#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace sampler_support;

constexpr int start_timeout_ms = 30000;  // generous: ThreadSanitizer and a loaded machine are slow
constexpr int exit_timeout_ms = 30000;

enum class Stop {
  sigterm,
  sigint,
  sighup,
  delete_window,
  destroy_window,
  destroy_while_drawing,
  sigterm_twice,
  sigterm_then_sigint,
  delete_then_sigterm,
  early_sigterm,
  early_sigint,
};

// How the first stop reaches the program.
enum class StopBy {
  signal,          // kill() after the first row, or right after fork when early
  delete_window,   // WM_DELETE_WINDOW once the window is named
  destroy_window,  // another client destroys the window (as xdotool windowclose does)
};

// What each kind of stop does; one row per Stop, in its order.
struct StopKind {
  Stop stop;
  const char* name;
  StopBy by;
  int signal = 0;         // the signal of a signal stop
  bool early = false;     // from right after fork: may come before the handlers exist
  int click_burst = 0;    // clicks that redraw right before the stop (0: none of its own)
  int second_signal = 0;  // sent second_delay_us after the first stop, while it is handled
};

const StopKind stop_kinds[] = {
    {Stop::sigterm, "SIGTERM", StopBy::signal, SIGTERM},
    {Stop::sigint, "SIGINT", StopBy::signal, SIGINT},
    {Stop::sighup, "SIGHUP", StopBy::signal, SIGHUP},  // its terminal went away
    {Stop::delete_window, "WM_DELETE_WINDOW", StopBy::delete_window},
    {Stop::destroy_window, "XDestroyWindow", StopBy::destroy_window},
    {Stop::destroy_while_drawing, "XDestroyWindow while drawing", StopBy::destroy_window, 0, false, 20},
    {Stop::sigterm_twice, "SIGTERM twice", StopBy::signal, SIGTERM, false, 0, SIGTERM},
    {Stop::sigterm_then_sigint, "SIGTERM then SIGINT", StopBy::signal, SIGTERM, false, 0, SIGINT},
    // the SIGTERM comes while the exit handlers run
    {Stop::delete_then_sigterm, "WM_DELETE_WINDOW then SIGTERM", StopBy::delete_window, 0, false, 0, SIGTERM},
    {Stop::early_sigterm, "early SIGTERM", StopBy::signal, SIGTERM, true},
    {Stop::early_sigint, "early SIGINT", StopBy::signal, SIGINT, true},
};

const StopKind& kind_of(Stop stop) {
  const StopKind& kind = stop_kinds[static_cast<int>(stop)];
  if (kind.stop != stop) std::abort();  // the table is out of the enum's order
  return kind;
}

// Where the program's standard output goes.
enum class Output {
  discarded,             // /dev/null
  closed,                // started with descriptor 1 closed (">&-")
  all_closed,            // started with 0, 1 and 2 closed
  pipe_gone_at_start,    // a pipe whose reader is gone before anything is printed
  pipe_gone_after_read,  // a pipe whose reader takes the launch output and goes (| head -1)
};

// What each output is; one row per Output, in its order.
struct OutputKind {
  Output output;
  const char* name;
  bool to_pipe = false;
};

const OutputKind output_kinds[] = {
    {Output::discarded, "stdout /dev/null"},
    {Output::closed, "stdout closed"},
    {Output::all_closed, "stdin, stdout, stderr closed"},
    {Output::pipe_gone_at_start, "stdout a pipe, reader gone at start", true},
    {Output::pipe_gone_after_read, "stdout a pipe, reader gone after the launch output", true},
};

const OutputKind& kind_of(Output output) {
  const OutputKind& kind = output_kinds[static_cast<int>(output)];
  if (kind.output != output) std::abort();  // the table is out of the enum's order
  return kind;
}

// Example button: each click prints the example report and redraws.
constexpr int example_x = 435, example_y = 69;

// One start and stop of the program, with its random moments.
struct Round {
  int number = 0;
  Stop stop = Stop::sigterm;
  Output output = Output::discarded;
  const char* interval = "0.005";
  int delay_us = 0;         // before the stop
  int second_delay_us = 0;  // between the two stops of a double stop
};

// What became of the rounds, gathered from the worker threads.
struct Outcomes {
  std::mutex mutex;
  std::vector<std::string> problems;
  int clean = 0;         // status 0 and a clean log
  int killed_early = 0;  // default action before the handlers existed
  void add_problem(const Round& round, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    problems.push_back("round " + std::to_string(round.number) + " (" + kind_of(round.stop).name + ", " +
                       kind_of(round.output).name + ", interval " + round.interval + ", delay " +
                       std::to_string(round.delay_us) + " us): " + text);
  }
};

void sleep_us(int us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// One worker: its own X server (so the window search finds only its own
// child), a connection for the close requests, a scratch directory.
struct Worker {
  XvfbServer server;
  Display* display = nullptr;
  TempDir dir;
};

// The read end of the pipe the program prints into; closing it is the reader going away.
struct OutputReader {
  int fd = -1;
  explicit OutputReader(int read_fd) : fd(read_fd) {}
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;
  ~OutputReader() { go_away(); }
  void go_away() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  // Reads the first output (the launch report) as `head -1` would; false when none came.
  bool read_first_output(int timeout_ms) {
    pollfd ready{fd, POLLIN, 0};
    const long long deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
      if (poll(&ready, 1, 50) <= 0) continue;
      char chunk[4096];
      return read(fd, chunk, sizeof chunk) > 0;  // 0: the writer ended first
    }
    return false;
  }
};

// Runs one round on a worker and records what went wrong.
void run_round(Worker& worker, const Round& round, Outcomes& outcomes) {
  const std::string stem = worker.dir.file("round-" + std::to_string(round.number));
  const std::string log = stem + ".csv", err = stem + ".err";
  const StopKind& kind = kind_of(round.stop);
  const bool window_stop = kind.by != StopBy::signal;
  // With a stream closed or a pipe, clicks make the program print after the start.
  const bool clicks = round.output != Output::discarded || kind.click_burst > 0;
  const bool needs_window = window_stop || clicks;
  if (needs_window && wait_for_window(worker.display, false, 5000) != 0) {
    outcomes.add_problem(round, "the window of an earlier round is still there");
    return;
  }

  ChildSetup setup;
  setup.close_stdout = round.output == Output::closed || round.output == Output::all_closed;
  setup.close_stdin = setup.close_stderr = round.output == Output::all_closed;
  int pipe_ends[2] = {-1, -1};
  // Close-on-exec: no other worker's child may keep the reader alive.
  if (kind_of(round.output).to_pipe && pipe2(pipe_ends, O_CLOEXEC) != 0) {
    outcomes.add_problem(round, "pipe2 failed");
    return;
  }
  setup.out_fd = pipe_ends[1];
  const pid_t pid = spawn_prioscope_with({"--logging", log, "--interval", round.interval},
                                         worker.server.display_name, err, setup);
  if (pipe_ends[1] >= 0) close(pipe_ends[1]);
  OutputReader reader(pipe_ends[0]);
  if (round.output == Output::pipe_gone_at_start) reader.go_away();
  if (pid < 0) {
    outcomes.add_problem(round, "fork failed");
    return;
  }
  // Ends a round that cannot go on: the child killed, its status and errors told.
  auto give_up = [&](const std::string& what) {
    kill(pid, SIGKILL);
    const int status = wait_child(pid, exit_timeout_ms);
    outcomes.add_problem(round, what + "; status " + std::to_string(status) + ": " + read_file(err));
  };

  int signal_sent = 0;
  long long stopped_ms = 0;  // when the stop signal was sent
  if (kind.early) {
    signal_sent = kind.signal;
    sleep_us(round.delay_us);
    kill(pid, signal_sent);
  } else {
    Window w = 0;
    if (needs_window) {
      w = wait_for_window(worker.display, true, start_timeout_ms);
      if (w == 0) return give_up("no window appeared");
      // The window exists, so main has run: closed standard streams are open on /dev/null.
      for (int fd = 0; fd <= 2; ++fd) {
        const bool was_closed = fd == 0   ? setup.close_stdin
                                : fd == 1 ? setup.close_stdout
                                          : setup.close_stderr;
        const std::string target = descriptor_target(pid, fd);
        if (was_closed && target != "/dev/null")
          return give_up("descriptor " + std::to_string(fd) + " started closed and is '" + target +
                         "', not /dev/null");
      }
      if (round.output == Output::pipe_gone_after_read) {
        if (!reader.read_first_output(start_timeout_ms)) return give_up("nothing printed at launch");
        reader.go_away();
      }
      const int click_count = kind.click_burst > 0 ? kind.click_burst : 1;
      for (int i = 0; clicks && i < click_count; ++i) send_click(worker.display, w, example_x, example_y);
    }
    if (window_stop) {
      // Sent on the connection that sent the clicks: the program sees them first.
      sleep_us(round.delay_us);
      if (kind.by == StopBy::destroy_window) {
        XDestroyWindow(worker.display, w);
        XFlush(worker.display);
      } else {
        send_delete_window(worker.display, w);
      }
      if (kind.second_signal) {
        sleep_us(round.second_delay_us);
        kill(pid, kind.second_signal);
      }
    } else {
      // The first row comes from the sampler, which starts after the handlers:
      // from here on a stop signal must end the program cleanly.
      if (!wait_for_first_row(log, pid, start_timeout_ms)) return give_up("no first row");
      sleep_us(round.delay_us);
      stopped_ms = now_ms();
      kill(pid, kind.signal);
      if (kind.second_signal) {
        sleep_us(round.second_delay_us);
        kill(pid, kind.second_signal);
      }
    }
  }

  const int status = wait_child(pid, exit_timeout_ms);
  const long long ended_ms = now_ms();
  const std::string err_text = read_file(err);
  const std::string sanitizer = sanitizer_problem(status, err_text);
  if (!sanitizer.empty()) {
    outcomes.add_problem(round, sanitizer);
    return;
  }
  if (status < 0) {
    outcomes.add_problem(round, "did not end within " + std::to_string(exit_timeout_ms) + " ms: " + err_text);
    return;
  }
  const std::string text = file_exists(log) ? read_file(log) : std::string();

  // Before gui_main installs the handlers the signal's default action kills
  // the process: then the log holds at most its header (no row is written
  // before the sampler runs, and the sampler starts after the handlers).
  if (kind.early && status == 128 + signal_sent) {
    if (!text.empty() && text != std::string(log_header) + "\n")
      outcomes.add_problem(round,
                           "killed before the handlers, but the log holds more than its header:\n" + text);
    std::lock_guard<std::mutex> lock(outcomes.mutex);
    ++outcomes.killed_early;
    return;
  }
  if (status != 0) {
    outcomes.add_problem(round, "status " + std::to_string(status) + ", expected 0: " + err_text);
    return;
  }
  const std::string problem = clean_log_problem(text);
  if (!problem.empty()) {
    outcomes.add_problem(round, problem + "\n" + text);
    return;
  }
  // A signal in the middle of the 5 s wait wakes the sampler through the
  // self-pipe; without that wake-up the program would end only when the
  // wait runs out, at least 4.7 s after the signal.
  const bool signal_stop = !window_stop && !kind.early;
  if (signal_stop && std::string(round.interval) == "5" && ended_ms - stopped_ms > 4000) {
    outcomes.add_problem(round, "the stop did not cut the 5 s wait short: it took " +
                                    std::to_string(ended_ms - stopped_ms) + " ms");
    return;
  }
  std::lock_guard<std::mutex> lock(outcomes.mutex);
  ++outcomes.clean;
}

// Runs the rounds on workers in parallel; each worker owns a server.
class StopLoop : public ::testing::Test {
 protected:
  static constexpr int worker_count = 6;

  void run_rounds(const std::vector<Round>& rounds) {
    std::vector<Worker> workers(worker_count);
    for (Worker& w : workers) {
      std::string error;
      ASSERT_TRUE(start_xvfb(w.server, 24, 1024, 768, error)) << error;
      w.display = XOpenDisplay(w.server.display_name.c_str());
      ASSERT_NE(w.display, nullptr);
      ASSERT_FALSE(w.dir.path.empty());
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (Worker& w : workers)
      threads.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < rounds.size();) run_round(w, rounds[i], outcomes);
      });
    for (std::thread& t : threads) t.join();
    for (Worker& w : workers) {
      XCloseDisplay(w.display);
      stop_xvfb(w.server);
    }
    for (const std::string& p : outcomes.problems) ADD_FAILURE() << p;
  }

  // Rounds of the given kinds with each output, `per_kind` times, with random moments.
  std::vector<Round> make_rounds(const std::vector<Stop>& kinds, int per_kind, int max_delay_us,
                                 const std::vector<Output>& outputs = {Output::discarded}) {
    // "5": the stop comes during one long wait, which the self-pipe must cut short.
    static const char* const intervals[] = {"0.001", "0.003", "0.01", "5"};
    std::uniform_int_distribution<int> delay(0, max_delay_us), second(0, 3000), pick(0, 3);
    std::vector<Round> rounds;
    for (int i = 0; i < per_kind; ++i)
      for (Stop stop : kinds)
        for (Output output : outputs) {
          Round r;
          r.number = static_cast<int>(rounds.size());
          r.stop = stop;
          r.output = output;
          r.interval = intervals[pick(random)];
          r.delay_us = delay(random);
          // Early stops: every other one within the first 5 ms, where start-up is;
          // a destroy while drawing within 2 ms of the clicks.
          if ((kind_of(stop).early && i % 2 == 0)) r.delay_us %= 5001;
          if (kind_of(stop).click_burst > 0) r.delay_us %= 2001;
          r.second_delay_us = second(random);
          rounds.push_back(r);
        }
    return rounds;
  }

  void SetUp() override {
    const unsigned seed = std::random_device{}();
    random.seed(seed);
    RecordProperty("seed", std::to_string(seed));
    std::printf("random seed %u\n", seed);
  }

  std::mt19937 random;
  Outcomes outcomes;
};

TEST_F(StopLoop, StopSignalOrCloseRequestAtAnyMomentEndsTheLogWithOneShutdownRow) {
  run_rounds(make_rounds({Stop::sigterm, Stop::sigint, Stop::delete_window}, 12, 300000));
  EXPECT_EQ(outcomes.killed_early, 0);
}

TEST_F(StopLoop, SecondStopDuringShutdownWritesNoSecondShutdownRow) {
  run_rounds(
      make_rounds({Stop::sigterm_twice, Stop::sigterm_then_sigint, Stop::delete_then_sigterm}, 8, 300000));
  EXPECT_EQ(outcomes.killed_early, 0);
}

TEST_F(StopLoop, HangUpOrAnotherClientDestroyingTheWindowEndsTheLogWithOneShutdownRow) {
  run_rounds(make_rounds({Stop::sighup, Stop::destroy_window, Stop::destroy_while_drawing}, 10, 300000));
  EXPECT_EQ(outcomes.killed_early, 0);
}

// The program prints at launch and after every click: into /dev/null when a
// stream was closed at start, into a pipe nobody reads any more otherwise.
TEST_F(StopLoop, ClosedStreamsOrAStdoutReaderThatWentAwayStillEndWithOneShutdownRow) {
  run_rounds(make_rounds(
      {Stop::delete_window, Stop::destroy_window, Stop::sighup}, 3, 300000,
      {Output::closed, Output::all_closed, Output::pipe_gone_at_start, Output::pipe_gone_after_read}));
  EXPECT_EQ(outcomes.killed_early, 0);
}

// A signal before the handlers exist kills the program by its default action
// (status 128 + signal, the log at most a header); later it ends cleanly. Both
// are accepted here; nothing else is.
TEST_F(StopLoop, VeryEarlySignalEitherKillsBeforeAnyRowOrEndsCleanly) {
  run_rounds(make_rounds({Stop::early_sigterm, Stop::early_sigint}, 12, 300000));
  std::printf("early rounds: %d killed before the handlers, %d ended cleanly\n", outcomes.killed_early,
              outcomes.clean);
}

// Xlib's default I/O error handler ends the process with exit(1), which runs
// the exit handlers while the sampler may still be writing rows.
TEST(StopWithoutServer, LosingTheXServerExitsOneWithTheShutdownRowLast) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay(0, 200000);
  std::mutex mutex;
  std::vector<std::string> problems;
  auto round = [&](int number) {
    XvfbServer server;
    TempDir dir;
    std::string error;
    if (!start_xvfb(server, 24, 1024, 768, error)) {
      std::lock_guard<std::mutex> lock(mutex);
      problems.push_back(error);
      return;
    }
    const std::string log = dir.file("lost.csv"), err = dir.file("lost.err");
    const pid_t pid = spawn_prioscope({"--logging", log, "--interval", "0.002"}, server.display_name, err);
    std::string problem;
    int delay_us = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      delay_us = delay(random);
    }
    if (!wait_for_first_row(log, pid, start_timeout_ms)) {
      kill(pid, SIGKILL);
      problem = "no first row: " + read_file(err);
    } else {
      sleep_us(delay_us);
      // Half the rounds take the server down hard, half let it shut down.
      kill(server.pid, number % 2 ? SIGKILL : SIGTERM);
    }
    const int status = wait_child(pid, exit_timeout_ms);
    stop_xvfb(server);
    const std::string err_text = read_file(err);
    if (problem.empty()) problem = sanitizer_problem(status, err_text);
    if (problem.empty() && status != 1)
      problem = "status " + std::to_string(status) + ", expected 1: " + err_text;
    if (problem.empty()) {
      const std::string text = read_file(log);
      problem = clean_log_problem(text);
      if (!problem.empty()) problem += "\n" + text;
    }
    if (!problem.empty()) {
      std::lock_guard<std::mutex> lock(mutex);
      problems.push_back("round " + std::to_string(number) + " (delay " + std::to_string(delay_us) +
                         " us): " + problem);
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back(round, i);
  for (std::thread& t : threads) t.join();
  for (const std::string& p : problems) ADD_FAILURE() << p;
}

// A hang-up stops the window like SIGTERM only while there is a log or a
// screenshot to finish; otherwise it keeps its default action, and a window
// started to outlive its terminal (nohup) logs on.
class HangUp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(start_xvfb(server, 24, 1024, 768, error)) << error;
    display = XOpenDisplay(server.display_name.c_str());
    ASSERT_NE(display, nullptr);
  }
  void TearDown() override {
    if (display) XCloseDisplay(display);
    stop_xvfb(server);
  }
  XvfbServer server;
  Display* display = nullptr;
  TempDir dir;
};

TEST_F(HangUp, WithoutALogOrScreenshotKillsByTheDefaultAction) {
  const std::string err = dir.file("plain.err");
  const pid_t pid = spawn_prioscope({}, server.display_name, err);
  ASSERT_GT(pid, 0);
  const bool named = wait_for_window(display, true, start_timeout_ms) != 0;
  kill(pid, named ? SIGHUP : SIGKILL);
  const int status = wait_child(pid, exit_timeout_ms);
  ASSERT_TRUE(named) << read_file(err);
  EXPECT_EQ(sanitizer_problem(status, read_file(err)), "");
  EXPECT_EQ(status, 128 + SIGHUP) << read_file(err);
}

TEST_F(HangUp, IgnoredAtStartStaysIgnoredAndTheLogGoesOn) {
  const std::string log = dir.file("nohup.csv"), err = dir.file("nohup.err");
  ChildSetup setup;
  setup.sighup_ignored = true;
  const pid_t pid =
      spawn_prioscope_with({"--logging", log, "--interval", "0.01"}, server.display_name, err, setup);
  ASSERT_GT(pid, 0);
  const Window w = wait_for_window(display, true, start_timeout_ms);
  const bool started = w != 0 && wait_for_first_row(log, pid, start_timeout_ms);
  if (!started) kill(pid, SIGKILL);
  ASSERT_TRUE(started) << "status " << wait_child(pid, exit_timeout_ms) << ": " << read_file(err);

  kill(pid, SIGHUP);
  // Rows that can only come after the hang-up: the sampler ran on past it.
  const int samples_then = read_log_shape(read_file(log)).samples;
  bool logged_on = false;
  for (const long long deadline = now_ms() + start_timeout_ms; !logged_on && now_ms() < deadline;) {
    const LogShape shape = read_log_shape(read_file(log));
    logged_on = shape.samples >= samples_then + 3 && shape.shutdowns == 0;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
      break;  // ended (still waitable by wait_child)
    if (!logged_on) sleep_us(2000);
  }
  send_delete_window(display, w);
  const int status = wait_child(pid, exit_timeout_ms);
  const std::string text = read_file(log), err_text = read_file(err);
  EXPECT_TRUE(logged_on) << text;
  EXPECT_EQ(sanitizer_problem(status, err_text), "");
  EXPECT_EQ(status, 0) << err_text;
  EXPECT_EQ(clean_log_problem(text), "") << text;
}

}  // namespace
