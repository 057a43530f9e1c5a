// The sampler's loop as templates over its environment (clock, stop flag,
// rows, screenshot, poll), so that tests drive it with a clock of their own;
// sampler_main runs it with the real one. No promises beyond the sampler and its tests.
#pragma once

#include <optional>

#include "app/clock.h"
#include "gui/sampler.h"

// Result of one poll on the wake-up pipe.
enum class PollOutcome { timed_out, woken, interrupted, failed };

// --- the loop ---

// Sleeps until wait_seconds have passed on env's clock or the pipe wakes it;
// EINTR repeats, any other outcome ends the sleep.
template <typename Env>
void sampler_sleep(Env& env, double wait_seconds) {
  const timespec deadline = time_after(env.now(), wait_seconds);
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
