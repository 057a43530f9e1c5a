// Work over many small items in a few steps, on threads started once for all
// of them: starting a dozen threads costs about half a millisecond, as much as
// a step over thousands of tasks, so the steps share one set.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

// --- records ---

// One step: count() items, each done by item(i) on any of the threads, claim at a time;
// then after() once, on one thread, before the next step counts its items.
struct WorkStep {
  std::function<std::size_t()> count;
  std::function<void(std::size_t)> item;
  std::function<void()> after;  // may be empty
  std::size_t claim = 64;       // items taken at once: fewer where one item is slow
  std::size_t slow = 0;         // how many of the first items are taken one at a time (slow ones)
};

// --- running ---
// Runs steps in order on this thread and up to threads - 1 more (fewer where they cannot
// be started: this thread then does their share); returns after the last step's after().
// A step of no items costs no wait: its after() follows the one before at once. With
// own_files each added thread works in a descriptor table of its own (a copy of the
// process's), so that threads opening and closing many files do not wait on one another
// at the shared table's lock; what such a thread opens is its own.
void run_steps(const std::vector<WorkStep>& steps, std::size_t threads, bool own_files = false);

// Whether own_files gives the threads tables of their own in this build (not under
// ThreadSanitizer, which tracks one table per process).
bool own_files_apart();
