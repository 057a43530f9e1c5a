#include <gtest/gtest.h>

#include "monitor/steps.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace {

// Each step's items are done exactly once, after the step before has ended with its
// after(), whose results the next step counts from; on one thread as on several.
TEST(WorkSteps, RunInOrderEachItemOnceWhateverTheThreadCount) {
  for (const std::size_t threads : {1u, 2u, 7u}) {
    constexpr std::size_t first = 1000;
    std::unique_ptr<std::atomic<int>[]> done(new std::atomic<int>[first]);
    for (std::size_t i = 0; i < first; ++i) done[i] = 0;
    std::atomic<int> seen_by_second{0};
    std::vector<int> second_done;
    std::size_t second_count = 0;  // set by the first step's after()
    int afters = 0;
    std::vector<WorkStep> steps;
    steps.push_back({[] { return first; }, [&](std::size_t i) { ++done[i]; },
                     [&] {
                       ++afters;
                       for (std::size_t i = 0; i < first; ++i) second_count += done[i] == 1 ? 1 : 0;
                       second_done.assign(second_count, 0);
                     }});
    steps.push_back({[&] { return second_count / 10; },
                     [&](std::size_t i) {
                       second_done[i] = 1;  // each index by one thread only
                       ++seen_by_second;
                     },
                     [&] { ++afters; }, 1});
    steps.push_back({[] { return std::size_t{0}; }, [](std::size_t) { FAIL() << "no items"; }, {}});
    run_steps(steps, threads);
    EXPECT_EQ(second_count, first) << threads;
    EXPECT_EQ(seen_by_second.load(), 100) << threads;
    EXPECT_EQ(std::count(second_done.begin(), second_done.begin() + 100, 1), 100) << threads;
    EXPECT_EQ(afters, 2) << threads;
  }
}

}  // namespace
