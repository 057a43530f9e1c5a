// Stopping the logging window at random moments, many times over: by SIGTERM,
// SIGINT, a second stop during shutdown, the window manager's close request
// and the X server going away. Every log must end with its header first,
// whole rows only and exactly one shutdown row as its last line.
// clang-format off
#include "sampler_support.h"  // gtest before any X11 header
// clang-format on

#include <atomic>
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
  sigterm,              // after the first row
  sigint,               // after the first row
  delete_window,        // WM_DELETE_WINDOW once the window is named
  sigterm_twice,        // a second SIGTERM while the first is being handled
  sigterm_then_sigint,  // SIGINT while the SIGTERM is being handled
  delete_then_sigterm,  // SIGTERM while the exit handlers run
  early_sigterm,        // from right after fork: may come before the handlers exist
  early_sigint,
};

const char* stop_name(Stop stop) {
  switch (stop) {
    case Stop::sigterm:
      return "SIGTERM";
    case Stop::sigint:
      return "SIGINT";
    case Stop::delete_window:
      return "WM_DELETE_WINDOW";
    case Stop::sigterm_twice:
      return "SIGTERM twice";
    case Stop::sigterm_then_sigint:
      return "SIGTERM then SIGINT";
    case Stop::delete_then_sigterm:
      return "WM_DELETE_WINDOW then SIGTERM";
    case Stop::early_sigterm:
      return "early SIGTERM";
    case Stop::early_sigint:
      return "early SIGINT";
  }
  return "?";
}

bool is_early(Stop stop) { return stop == Stop::early_sigterm || stop == Stop::early_sigint; }

// One start and stop of the program, with its random moments.
struct Round {
  int number = 0;
  Stop stop = Stop::sigterm;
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
    problems.push_back("round " + std::to_string(round.number) + " (" + stop_name(round.stop) +
                       ", interval " + round.interval + ", delay " + std::to_string(round.delay_us) +
                       " us): " + text);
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

// Runs one round on a worker and records what went wrong.
void run_round(Worker& worker, const Round& round, Outcomes& outcomes) {
  const std::string stem = worker.dir.file("round-" + std::to_string(round.number));
  const std::string log = stem + ".csv", err = stem + ".err";
  const bool uses_window = round.stop == Stop::delete_window || round.stop == Stop::delete_then_sigterm;
  if (uses_window && wait_for_window(worker.display, false, 5000) != 0) {
    outcomes.add_problem(round, "the window of an earlier round is still there");
    return;
  }

  const pid_t pid =
      spawn_prioscope({"--logging", log, "--interval", round.interval}, worker.server.display_name, err);
  if (pid < 0) {
    outcomes.add_problem(round, "fork failed");
    return;
  }

  int signal_sent = 0;
  long long stopped_ms = 0;  // when the stop signal was sent
  if (is_early(round.stop)) {
    signal_sent = round.stop == Stop::early_sigterm ? SIGTERM : SIGINT;
    sleep_us(round.delay_us);
    kill(pid, signal_sent);
  } else if (uses_window) {
    const Window w = wait_for_window(worker.display, true, start_timeout_ms);
    if (w == 0) {
      kill(pid, SIGKILL);
      const int status = wait_child(pid, exit_timeout_ms);
      outcomes.add_problem(round,
                           "no window appeared; status " + std::to_string(status) + ": " + read_file(err));
      return;
    }
    sleep_us(round.delay_us);
    send_delete_window(worker.display, w);
    if (round.stop == Stop::delete_then_sigterm) {
      sleep_us(round.second_delay_us);
      kill(pid, SIGTERM);
    }
  } else {
    // The first row comes from the sampler, which starts after the handlers:
    // from here on a stop signal must end the program cleanly.
    if (!wait_for_first_row(log, pid, start_timeout_ms)) {
      kill(pid, SIGKILL);
      const int status = wait_child(pid, exit_timeout_ms);
      outcomes.add_problem(round, "no first row; status " + std::to_string(status) + ": " + read_file(err));
      return;
    }
    sleep_us(round.delay_us);
    stopped_ms = now_ms();
    kill(pid, round.stop == Stop::sigint ? SIGINT : SIGTERM);
    if (round.stop == Stop::sigterm_twice || round.stop == Stop::sigterm_then_sigint) {
      sleep_us(round.second_delay_us);
      kill(pid, round.stop == Stop::sigterm_twice ? SIGTERM : SIGINT);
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
  if (is_early(round.stop) && status == 128 + signal_sent) {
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
  const bool signal_stop = !uses_window && !is_early(round.stop);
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

  // Rounds of the given kinds, each kind `per_kind` times, with random moments.
  std::vector<Round> make_rounds(const std::vector<Stop>& kinds, int per_kind, int max_delay_us) {
    // "5": the stop comes during one long wait, which the self-pipe must cut short.
    static const char* const intervals[] = {"0.001", "0.003", "0.01", "5"};
    std::uniform_int_distribution<int> delay(0, max_delay_us), second(0, 3000), pick(0, 3);
    std::vector<Round> rounds;
    for (int i = 0; i < per_kind; ++i)
      for (Stop stop : kinds) {
        Round r;
        r.number = static_cast<int>(rounds.size());
        r.stop = stop;
        r.interval = intervals[pick(random)];
        // Early stops: every other one within the first 5 ms, where start-up is.
        r.delay_us = is_early(stop) && i % 2 == 0 ? delay(random) % 5001 : delay(random);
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

}  // namespace
