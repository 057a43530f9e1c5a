// The clock's arithmetic: differences across a second's edge, deadlines with
// their carry and their limits, and timespecs as seconds.
#include <gtest/gtest.h>

#include "app/clock.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace {

// Both differences are signed and take the starting point first: 10.9 s to 11.15 s is 250000000
// ns, and the same ends swapped give -250000000. The last row spans 3000000000 s, more than a
// signed 32-bit count of seconds holds; its 3e18 ns still fit std::int64_t, which ends near
// 9.2e18.
TEST(Clock, DifferencesBorrowAcrossSecondsAndMayBeNegative) {
  struct Row {
    timespec from, to;
    std::int64_t nanos;
    double seconds;
  };
  const Row rows[] = {
      {timespec{10, 0}, timespec{10, 0}, 0, 0.0},
      {timespec{10, 900000000}, timespec{11, 150000000}, 250000000, 0.25},  // borrow from the seconds
      {timespec{11, 150000000}, timespec{10, 900000000}, -250000000, -0.25},
      {timespec{10, 999999999}, timespec{11, 0}, 1, 1e-9},
      {timespec{0, 0}, timespec{3000000000LL, 1}, 3000000000LL * nanos_per_second + 1, 3000000000.000000001},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.from.tv_sec) + "." + std::to_string(row.from.tv_nsec) + " -> " +
                 std::to_string(row.to.tv_sec) + "." + std::to_string(row.to.tv_nsec));
    EXPECT_EQ(nanos_between(row.from, row.to), row.nanos);
    // Nanoseconds must match exactly, but seconds are compared within a few units in the last
    // place, because values such as 1e-9 have no exact binary form.
    EXPECT_DOUBLE_EQ(seconds_between(row.from, row.to), row.seconds);
  }
}

TEST(Clock, DeadlineAddsWholeSecondsAndTruncatedNanosecondsWithCarry) {
  struct Row {
    timespec now;
    double wait;
    timespec expected;
  };
  // A power of two is exact in a double, and so is 3 * tiny. Both waits have a fraction above half
  // a nanosecond, so rounding to nearest would give 1 and 3 where truncation gives 0 and 2.
  const double tiny = std::ldexp(1.0, -30);  // 0.93 ns: truncates to 0
  const Row rows[] = {
      {timespec{5, 0}, 2.5, timespec{7, 500000000}},
      {timespec{5, 600000000}, 0.5, timespec{6, 100000000}},  // carry
      {timespec{5, 750000000}, 0.25, timespec{6, 0}},         // exactly 10^9 ns carries
      {timespec{5, 999999999}, 0.0, timespec{5, 999999999}},  // at the edge: no carry
      {timespec{5, 999999999}, 1.0, timespec{6, 999999999}},
      {timespec{10, 900000000}, 0.25, timespec{11, 150000000}},
      {timespec{5, 0}, tiny, timespec{5, 0}},
      {timespec{5, 0}, 3 * tiny, timespec{5, 2}},  // 2.79 ns truncates to 2
      {timespec{5, 100}, 3000000.0, timespec{3000005, 100}},
      {timespec{5, 0}, -1.0, timespec{5, 0}},                  // never in the past
      {timespec{5, 0}, NAN, timespec{5, 0}},                   // no wait at all
      {timespec{5, 0}, 1.0e20, timespec{1000000000005LL, 0}},  // cut to a representable wait
      {timespec{5, 0}, INFINITY, timespec{1000000000005LL, 0}},
  };
  for (const Row& row : rows) {
    const timespec got = time_after(row.now, row.wait);
    EXPECT_EQ(got.tv_sec, row.expected.tv_sec) << "wait " << row.wait;
    EXPECT_EQ(got.tv_nsec, row.expected.tv_nsec) << "wait " << row.wait;
  }
  // The cut applies to the wait and not to the sum, so the 10 seconds of now are still added on
  // top of the limit.
  EXPECT_EQ(time_after(timespec{10, 0}, 1e300).tv_sec, 10 + static_cast<time_t>(longest_wait_seconds));
}

TEST(Clock, ATimespecInSecondsKeepsItsFraction) {
  EXPECT_DOUBLE_EQ(seconds_of(timespec{1700000000, 250000000}), 1700000000.25);
  EXPECT_DOUBLE_EQ(seconds_of(timespec{0, 1}), 1e-9);
}

TEST(Clock, TheMonotonicClockNeverGoesBackAndItsMillisecondsFollowIt) {
  const timespec first = monotonic_now();
  // Taken between the two timespecs, this reading can be bounded by them but not predicted. Both
  // bounds drop what is below a millisecond, so they also hold when all three readings fall into
  // the same one.
  const std::int64_t ms = monotonic_ms();
  const timespec second = monotonic_now();
  EXPECT_GE(nanos_between(first, second), 0);
  EXPECT_GE(ms, static_cast<std::int64_t>(first.tv_sec) * 1000 + first.tv_nsec / 1000000);
  EXPECT_LE(ms, static_cast<std::int64_t>(second.tv_sec) * 1000 + second.tv_nsec / 1000000);
}

}  // namespace
