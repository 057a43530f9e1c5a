// The background sampler thread: CSV sample rows, the screenshot, stop signals.
//
// The timing decisions are pure functions over timespecs and seconds; the loop
// over them is a template in gui/sampler_internal.h, which sampler_main runs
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
inline constexpr int shortest_sample_gap_ms = 1;           // from one row to the next, at least

// Seconds from t0 to now, truncated to whole milliseconds.
double elapsed_seconds(const timespec& t0, const timespec& now);
// now + wait as whole seconds plus truncated nanoseconds, carried; wait is cut to
// longest_wait_seconds (monitor/watch.h: the watch's time_after, which this is).
timespec deadline_after(const timespec& now, double wait_seconds);
// Poll time-out in ms until deadline: INT_MAX above longest_poll_seconds, else ms truncated + 1;
// nullopt when the deadline has passed.
std::optional<int> poll_timeout_ms(const timespec& deadline, const timespec& now);
// After a row written at elapsed: next_sample + interval, or elapsed + interval when that is
// already due (missed samples are not made up); never less than shortest_sample_gap_ms after elapsed.
double advance_next_sample(double next_sample, double elapsed, double interval);
// Time to wake up at: screenshot_at and/or next_sample, the earlier; nullopt with no job.
std::optional<double> sampler_target(const SamplerJobs& jobs, double next_sample);
