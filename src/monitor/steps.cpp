#include "monitor/steps.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

namespace {

// ThreadSanitizer keeps one table of descriptors for the whole process: in a thread with a
// table of its own it takes reused descriptor numbers for races and stops, so there the
// threads share the process's table.
#if defined(__SANITIZE_THREAD__)
constexpr bool tables_of_their_own = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool tables_of_their_own = false;
#else
constexpr bool tables_of_their_own = true;
#endif
#else
constexpr bool tables_of_their_own = true;
#endif

// Where the threads are: the step being worked and how far each count of it is handed out.
struct StepCursor {
  std::size_t count = 0;
  std::size_t slow = 0;  // the first items, taken one at a time
  std::atomic<std::size_t> next_slow{0};
  std::atomic<std::size_t> next{0};
};

void count_step(const WorkStep& step, StepCursor& cursor) {
  cursor.count = step.count();
  cursor.slow = std::min(step.slow, cursor.count);
  cursor.next_slow.store(0, std::memory_order_relaxed);
  cursor.next.store(cursor.slow, std::memory_order_relaxed);
}

// This thread's share of one step's items.
void work_step(const WorkStep& step, StepCursor& cursor) {
  for (std::size_t at = cursor.next_slow.fetch_add(1); at < cursor.slow; at = cursor.next_slow.fetch_add(1))
    step.item(at);
  const std::size_t claim = std::max<std::size_t>(1, step.claim);
  for (std::size_t at = cursor.next.fetch_add(claim); at < cursor.count; at = cursor.next.fetch_add(claim))
    for (std::size_t i = at; i < std::min(at + claim, cursor.count); ++i) step.item(i);
}

}  // namespace

void run_steps(const std::vector<WorkStep>& steps, std::size_t threads, bool own_files) {
  const std::size_t n = steps.size();
  std::size_t current = 0;  // the step being worked; n once all are done
  StepCursor cursor;
  // After a step: its after(), then that of every following step with nothing to hand out.
  auto between = [&]() noexcept {
    for (;;) {
      if (steps[current].after) steps[current].after();
      if (++current == n) return;
      count_step(steps[current], cursor);
      if (cursor.count > 0) return;
    }
  };
  if (n == 0) return;
  count_step(steps[0], cursor);
  if (cursor.count == 0) between();
  if (current == n) return;
  // The helpers start on the first step as soon as each is made: the barrier counts them
  // all from the start, and one that cannot be made is dropped from it.
  std::optional<std::barrier<decltype(between)>> sync;
  if (threads > 1) sync.emplace(static_cast<std::ptrdiff_t>(threads), between);
  auto work = [&] {
    while (current < n) {
      work_step(steps[current], cursor);
      if (sync)
        sync->arrive_and_wait();
      else
        between();
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back([&] {
        if (own_files && tables_of_their_own) unshare(CLONE_FILES);  // refused: the shared table still works
        work();
      });
    } catch (const std::system_error&) {
      for (; i < threads; ++i) sync->arrive_and_drop();
      break;
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
}

bool own_files_apart() { return tables_of_their_own; }
