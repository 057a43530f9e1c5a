#include "monitor/steps.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

void run_steps(const std::vector<WorkStep>& steps, std::size_t threads) {
  if (steps.empty()) return;
  const std::size_t n = steps.size();
  std::unique_ptr<std::atomic<std::size_t>[]> next(new std::atomic<std::size_t>[n]);
  std::vector<std::size_t> counts(n, 0);
  for (std::size_t k = 0; k < n; ++k) next[k].store(0, std::memory_order_relaxed);
  counts[0] = steps[0].count();
  std::size_t finished = 0;  // steps whose after() has run
  auto between = [&]() noexcept {
    if (steps[finished].after) steps[finished].after();
    if (++finished < n) counts[finished] = steps[finished].count();
  };
  std::optional<std::barrier<decltype(between)>> sync;
  auto work = [&] {
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t claim = std::max<std::size_t>(1, steps[k].claim);
      for (std::size_t at = next[k].fetch_add(claim); at < counts[k]; at = next[k].fetch_add(claim))
        for (std::size_t i = at; i < std::min(at + claim, counts[k]); ++i) steps[k].item(i);
      if (sync)
        sync->arrive_and_wait();
      else
        between();
    }
  };
  // The threads wait at the gate until the barrier knows how many they are.
  std::atomic<bool> gate{false};
  std::vector<std::thread> helpers;
  for (std::size_t i = 1; i < threads; ++i) {
    try {
      helpers.emplace_back([&] {
        gate.wait(false);
        work();
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  if (!helpers.empty()) sync.emplace(static_cast<std::ptrdiff_t>(helpers.size() + 1), between);
  gate.store(true);
  gate.notify_all();
  work();
  for (std::thread& helper : helpers) helper.join();
}
