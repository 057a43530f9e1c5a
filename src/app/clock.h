// Time as the program reads it: the monotonic clock for waits, durations and
// deadlines, the wall clock for what is shown or stored. Deadlines are
// timespecs on the monotonic clock, so the carry into the seconds is stated
// once; everything but the readings of the clocks is pure.
#pragma once

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <string>

// --- constants ---
inline constexpr std::int64_t nanos_per_second = 1000000000;
inline constexpr double longest_wait_seconds = 1.0e12;  // a later deadline is cut to this

// --- arithmetic (pure) ---

// to - from in nanoseconds, negative when to is earlier.
inline std::int64_t nanos_between(const timespec& from, const timespec& to) {
  return (static_cast<std::int64_t>(to.tv_sec) - from.tv_sec) * nanos_per_second +
         (static_cast<std::int64_t>(to.tv_nsec) - from.tv_nsec);
}

// to - from in seconds, negative when to is earlier.
inline double seconds_between(const timespec& from, const timespec& to) {
  return static_cast<double>(nanos_between(from, to)) / static_cast<double>(nanos_per_second);
}

// from + seconds as whole seconds plus truncated nanoseconds, carried; a negative or NaN wait
// is none, a longer one is cut to longest_wait_seconds.
inline timespec time_after(const timespec& from, double seconds) {
  if (!(seconds > 0)) seconds = 0;
  seconds = std::min(seconds, longest_wait_seconds);
  const double whole = std::floor(seconds);
  timespec t{};
  t.tv_sec = from.tv_sec + static_cast<time_t>(whole);
  std::int64_t nanos = from.tv_nsec + static_cast<std::int64_t>((seconds - whole) * nanos_per_second);
  if (nanos >= nanos_per_second) {
    nanos -= nanos_per_second;
    ++t.tv_sec;
  }
  t.tv_nsec = static_cast<long>(nanos);
  return t;
}

// t as seconds since its clock's origin (the Unix epoch for the wall clock).
inline double seconds_of(const timespec& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// --- reading the clocks ---

inline timespec monotonic_now() {  // CLOCK_MONOTONIC
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

inline timespec wall_now() {  // CLOCK_REALTIME
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// The monotonic clock in whole milliseconds, for short waits counted in poll's unit.
inline std::int64_t monotonic_ms() {
  const timespec t = monotonic_now();
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The wall clock's current second in UTC, "%Y-%m-%dT%H:%M:%SZ".
inline std::string utc_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(buffer, n);
}
