// The background sampler thread: CSV sample rows, the screenshot, stop signals.
//
// The timing decisions are pure functions over timespecs and seconds; the loop
// over them is a template in gui/sampler_internal.h, which sampler_main runs
// with the monotonic clock (app/clock.h), the stop signals' self-pipe
// (monitor/stop_signals.h) and the real log.
#pragma once

#include <X11/Xlib.h>
#include <time.h>

#include <optional>

#include "monitor/stop_signals.h"

// --- records ---

// What the thread has to do, taken from the common options.
struct SamplerJobs {
  bool logging = false;     // write sample rows every interval
  bool screenshot = false;  // capture the window at screenshot_at and end
  double interval = 5.0;    // seconds between sample rows, > 0
};

// How the window catches the stop signals for the sampler: its event loop's reads go on
// (SA_RESTART), SIGPIPE stays as gui_main set it, and without a self-pipe the sampler
// notices a stop at its next wake-up.
inline constexpr StopSignalSettings window_stop_signals{
    .restart = true, .ignore_sigpipe = false, .mask_stop_signals = false, .pipe_required = false};

// --- the thread ---
// Runs the jobs of the common options until a stop signal, the screenshot or the end of the
// window; the stop signals are installed with window_stop_signals before it starts.
[[noreturn]] void sampler_main(Display* display, Window window);  // ends the process

// --- timing (pure) ---
inline constexpr double screenshot_at = 2.0;               // seconds after start
inline constexpr double longest_poll_seconds = 2147483.0;  // beyond this one poll waits INT_MAX ms
inline constexpr int shortest_sample_gap_ms = 1;           // from one row to the next, at least

// Seconds from t0 to now, truncated to whole milliseconds.
double elapsed_seconds(const timespec& t0, const timespec& now);
// Poll time-out in ms until deadline: INT_MAX above longest_poll_seconds, else ms truncated + 1;
// nullopt when the deadline has passed.
std::optional<int> poll_timeout_ms(const timespec& deadline, const timespec& now);
// After a row written at elapsed: next_sample + interval, or elapsed + interval when that is
// already due (missed samples are not made up); never less than shortest_sample_gap_ms after elapsed.
double advance_next_sample(double next_sample, double elapsed, double interval);
// Time to wake up at: screenshot_at and/or next_sample, the earlier; nullopt with no job.
std::optional<double> sampler_target(const SamplerJobs& jobs, double next_sample);
