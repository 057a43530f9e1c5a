#include "gui/sampler.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "app/clock.h"
#include "app/options.h"
#include "eventlog/csv_log.h"
#include "gui/sampler_internal.h"
#include "gui/screenshot.h"
#include "monitor/scan.h"
#include "monitor/stop_signals.h"

namespace {

// The thread's environment in the running program: the monotonic clock, the
// stop signals' self-pipe, the process-wide log and the window.
struct LiveSampler {
  Display* display = nullptr;
  Window window = 0;

  timespec now() { return monotonic_now(); }

  bool stop_requested() { return stop_signal_caught() != 0; }

  // The metrics are read under the lock so that a row shows the moment it is written at.
  // A row that cannot be written is told once, until a row is written again; the
  // window goes on either way.
  void write_sample() {
    RowWrite written;
    try {
      std::lock_guard<std::mutex> lock(log_mutex());
      const std::vector<std::string> values = sample_proc_metrics();
      written = csv_log_write_row(csv_event_log(), values, "sample");
    } catch (const std::system_error&) {
      // The lock is not expected to fail; a failure costs this one row, not the process.
    }
    report(written);
  }

  static void report(const RowWrite& written) {
    if (written.report) std::fprintf(stderr, "prioscope: error: %s\n", written.error.c_str());
  }

  bool take_screenshot() {
    const CommonOptions& options = common_options;
    // The window went first: the event loop's thread reports that and ends the process.
    if (!claim_screenshot())
      for (;;) pause();
    std::string error;
    XLockDisplay(display);
    bool written = save_window_screenshot(display, window, 0, 0, options.screenshot, error);
    XWindowAttributes attributes;
    if (!written && !XGetWindowAttributes(display, window, &attributes))
      error = window_closed_message(options.screenshot);
    XUnlockDisplay(display);
    if (!written) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      return false;
    }
    if (options.verbosity >= 0)
      std::fprintf(stderr, "screenshot written to %s\n", options.screenshot.c_str());
    return true;
  }

  void close_log() { report(csv_log_close(csv_event_log())); }

  PollOutcome poll(int timeout_ms) {
    pollfd wake{stop_signal_fd(), POLLIN, 0};  // a negative fd is ignored: then poll only times out
    const int ready = ::poll(&wake, 1, timeout_ms);
    if (ready > 0) return PollOutcome::woken;
    if (ready == 0) return PollOutcome::timed_out;
    return errno == EINTR ? PollOutcome::interrupted : PollOutcome::failed;
  }
};

}  // namespace

// --- timing ---

double elapsed_seconds(const timespec& t0, const timespec& now) {
  return static_cast<double>(nanos_between(t0, now) / 1000000) / 1000.0;
}

std::optional<int> poll_timeout_ms(const timespec& deadline, const timespec& now) {
  // Whole nanoseconds: the truncation to milliseconds must not depend on rounding.
  const std::int64_t remaining = nanos_between(now, deadline);
  if (remaining <= 0) return std::nullopt;
  if (remaining > static_cast<std::int64_t>(longest_poll_seconds) * nanos_per_second) return INT_MAX;
  return static_cast<int>(remaining / 1000000) + 1;
}

double advance_next_sample(double next_sample, double elapsed, double interval) {
  const double next = next_sample + interval;
  const double scheduled = elapsed >= next ? elapsed + interval : next;
  // Intervals below what the clock tells apart would make the thread spin. On
  // elapsed's millisecond grid, so that the clock reaches it exactly.
  const double earliest = (std::round(elapsed * 1000.0) + shortest_sample_gap_ms) / 1000.0;
  return scheduled < earliest ? earliest : scheduled;
}

std::optional<double> sampler_target(const SamplerJobs& jobs, double next_sample) {
  if (jobs.screenshot && jobs.logging) return next_sample < screenshot_at ? next_sample : screenshot_at;
  if (jobs.screenshot) return screenshot_at;
  if (jobs.logging) return next_sample;
  return std::nullopt;
}

// --- the thread ---

void sampler_main(Display* display, Window window) {
  const CommonOptions& options = common_options;
  SamplerJobs jobs;
  jobs.logging = !options.logging.empty();
  jobs.screenshot = !options.screenshot.empty();
  jobs.interval = options.interval;
  // A row waiting for another process's lock on the log gives up at a stop.
  if (jobs.logging) csv_event_log().stop_flag = &stop_signal_flag();
  LiveSampler live;
  live.display = display;
  live.window = window;
  _exit(run_sampler(live, jobs));
}
