#include <gtest/gtest.h>

#include "monitor/steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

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

// Steps without items are passed over (their after()s still run, in order, each before the
// next step counts); the slow first items of a step are done once like the others.
TEST(WorkSteps, StepsWithoutItemsRunTheirAftersInOrder) {
  for (const std::size_t threads : {1u, 3u, 8u}) {
    std::string afters;
    std::size_t later = 0;  // the fifth step's count, set by the third step's after()
    std::unique_ptr<std::atomic<int>[]> first(new std::atomic<int>[50]);
    std::unique_ptr<std::atomic<int>[]> fifth(new std::atomic<int>[40]);
    for (int i = 0; i < 50; ++i) first[i] = 0;
    for (int i = 0; i < 40; ++i) fifth[i] = 0;
    const auto none = [] { return std::size_t{0}; };
    const auto never = [](std::size_t) { FAIL() << "no items"; };
    std::vector<WorkStep> steps;
    steps.push_back({none, never, [&] { afters += 'a'; }});
    steps.push_back(
        {[] { return std::size_t{50}; }, [&](std::size_t i) { ++first[i]; }, [&] { afters += 'b'; }});
    steps.push_back({none, never, [&] {
                       afters += 'c';
                       later = 40;
                     }});
    steps.push_back({none, never, [&] { afters += 'd'; }});
    WorkStep slow{[&] { return later; }, [&](std::size_t i) { ++fifth[i]; }, [&] { afters += 'e'; }};
    slow.slow = 7;
    steps.push_back(slow);
    steps.push_back({none, never, [&] { afters += 'f'; }});
    run_steps(steps, threads);
    EXPECT_EQ(afters, "abcdef") << threads;
    EXPECT_EQ(std::count_if(first.get(), first.get() + 50, [](const std::atomic<int>& n) { return n == 1; }),
              50);
    EXPECT_EQ(std::count_if(fifth.get(), fifth.get() + 40, [](const std::atomic<int>& n) { return n == 1; }),
              40);
  }
  std::string afters;
  run_steps({{[] { return std::size_t{0}; }, [](std::size_t) {}, [&] { afters += 'x'; }}}, 4);
  EXPECT_EQ(afters, "x") << "a step list with no items at all";
}

// With own_files a file a helper thread opens (and leaves open) is in its own descriptor
// table: the caller's table holds only what its own items opened; without, every one.
TEST(WorkSteps, WithOwnFilesWhatAHelperOpensIsItsOwn) {
  TempDir dir{"prioscope-steps"};
  constexpr std::size_t items = 64;
  std::vector<ino_t> inodes(items);
  for (std::size_t i = 0; i < items; ++i) {
    dir.write("f" + std::to_string(i), "x");
    struct stat st {};
    ASSERT_EQ(stat(dir.file("f" + std::to_string(i)).c_str(), &st), 0);
    inodes[i] = st.st_ino;
  }
  for (const bool own : {false, true}) {
    std::vector<int> fds(items, -1);
    std::vector<std::thread::id> by(items);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> helper_seen{false};
    WorkStep open_each{[] { return items; },
                       [&](std::size_t i) {
                         fds[i] = open(dir.file("f" + std::to_string(i)).c_str(), O_RDONLY | O_CLOEXEC);
                         by[i] = std::this_thread::get_id();
                         if (by[i] != caller) helper_seen = true;
                         // The caller waits for a helper to take items too (at most a few seconds).
                         for (int wait = 0; !helper_seen && wait < 3000; ++wait)
                           std::this_thread::sleep_for(std::chrono::milliseconds(1));
                       },
                       {},
                       1};
    run_steps({open_each}, 4, own);
    const bool apart = own && own_files_apart();
    std::size_t here = 0, by_caller = 0, by_helpers = 0;
    for (std::size_t i = 0; i < items; ++i) {
      ASSERT_GE(fds[i], 0);
      (by[i] == caller ? by_caller : by_helpers) += 1;
      struct stat st {};
      const bool same = fstat(fds[i], &st) == 0 && st.st_ino == inodes[i];
      if (same) ++here;
      if (same) close(fds[i]);
    }
    ASSERT_GT(by_helpers, 0u) << "the helpers took no item";
    EXPECT_EQ(here, apart ? by_caller : items) << (apart ? "own files" : "shared");
  }
}

}  // namespace
