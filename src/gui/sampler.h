// The background sampler thread: CSV sample rows, the screenshot, stop signals.
//
// The timing decisions are pure functions over timespecs and seconds, and the
// loop is a template over its environment (clock, stop flag, rows, screenshot,
// poll), so tests drive it with a clock of their own; sampler_main runs it
// with the monotonic clock, the self-pipe and the real log.
#pragma once

#include <X11/Xlib.h>
#include <time.h>

#include <atomic>
#include <optional>

// --- records ---

// What the thread has to do, taken from the common options.
struct SamplerJobs {
  bool logging = false;     // write sample rows every interval
  bool screenshot = false;  // capture the window at screenshot_at and end
  double interval = 5.0;    // seconds between sample rows, > 0
};

// Result of one poll on the wake-up pipe.
enum class PollOutcome { timed_out, woken, interrupted, failed };

// --- shared with the signal handler ---
// A handler on one thread stores it and the sampler on another loads it: a
// plain sig_atomic_t would be a data race, so it is a lock-free atomic.
extern std::atomic<int> stop_requested;  // set by on_stop_signal; lock-free
extern int self_pipe[2];                 // read end, write end; -1 until created
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set from a signal handler");

void on_stop_signal(int signal_number);  // async-signal-safe: flag + one byte, errno kept
// on_stop_signal for SIGTERM, SIGINT and SIGHUP; a SIGHUP ignored at start (nohup) stays ignored.
void install_stop_handlers();
// Puts back what install_stop_handlers replaced.
void remove_stop_handlers();
[[noreturn]] void sampler_main(Display* display, Window window);  // ends the process

// --- timing (pure) ---
inline constexpr double screenshot_at = 2.0;               // seconds after start
inline constexpr double longest_poll_seconds = 2147483.0;  // beyond this one poll waits INT_MAX ms
inline constexpr double longest_wait_seconds = 1.0e12;     // longer waits are cut to this (still "forever")
inline constexpr int shortest_sample_gap_ms = 1;           // from one row to the next, at least

// Seconds from t0 to now, truncated to whole milliseconds.
double elapsed_seconds(const timespec& t0, const timespec& now);
// now + wait as whole seconds plus truncated nanoseconds, carried; wait is cut to longest_wait_seconds.
timespec deadline_after(const timespec& now, double wait_seconds);
// Poll time-out in ms until deadline: INT_MAX above longest_poll_seconds, else ms truncated + 1;
// nullopt when the deadline has passed.
std::optional<int> poll_timeout_ms(const timespec& deadline, const timespec& now);
// After a row written at elapsed: next_sample + interval, or elapsed + interval when that is
// already due (missed samples are not made up); never less than shortest_sample_gap_ms after elapsed.
double advance_next_sample(double next_sample, double elapsed, double interval);
// Time to wake up at: screenshot_at and/or next_sample, the earlier; nullopt with no job.
std::optional<double> sampler_target(const SamplerJobs& jobs, double next_sample);

// --- the loop ---

// Sleeps until wait_seconds have passed on env's clock or the pipe wakes it;
// EINTR repeats, any other outcome ends the sleep.
template <typename Env>
void sampler_sleep(Env& env, double wait_seconds) {
  const timespec deadline = deadline_after(env.now(), wait_seconds);
  for (;;) {
    const std::optional<int> timeout = poll_timeout_ms(deadline, env.now());
    if (!timeout) return;
    if (env.poll(*timeout) != PollOutcome::interrupted) return;
  }
}

// Runs the sampler until it must end the process and returns the exit status;
// the log is closed before it returns. Env supplies:
//   timespec now();  bool stop_requested();  void write_sample();
//   bool take_screenshot();  (prints its own message; true when written)
//   void close_log();  PollOutcome poll(int timeout_ms);  (-1 waits without limit)
template <typename Env>
int run_sampler(Env& env, const SamplerJobs& jobs) {
  // start: t0 and the start-up row
  const timespec t0 = env.now();
  double next_sample = 0.0;
  if (jobs.logging) {
    env.write_sample();
    next_sample = jobs.interval;
  }
  for (;;) {
    // stop check, once per wake-up
    if (env.stop_requested()) {
      env.close_log();
      return 0;
    }
    const double elapsed = elapsed_seconds(t0, env.now());
    // the turn: screenshot, due row, next wait; no second look at clock or flag
    if (jobs.screenshot && elapsed >= screenshot_at) {
      const bool written = env.take_screenshot();
      env.close_log();
      return written ? 0 : 1;
    }
    if (jobs.logging && elapsed >= next_sample) {
      env.write_sample();
      next_sample = advance_next_sample(next_sample, elapsed, jobs.interval);
    }
    const std::optional<double> target = sampler_target(jobs, next_sample);
    if (!target) {
      env.poll(-1);  // nothing to time: only a stop can end the thread
      continue;
    }
    const double wait = *target - elapsed;
    if (wait > 0) sampler_sleep(env, wait);
  }
}
