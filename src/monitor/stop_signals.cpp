#include "monitor/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

// Set from a handler that may run on any thread of the process.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop number is set from a signal handler");
int pipe_ends[2] = {-1, -1};  // read end, write end

constexpr int caught_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction before[std::size(caught_signals)];
struct sigaction pipe_before;
bool installed = false;

void on_stop(int signal_number) {
  const int saved_errno = errno;
  int none = 0;
  caught.compare_exchange_strong(none, signal_number);
  const char byte = 1;
  // A full pipe is readable already; nothing more to do then.
  if (write(pipe_ends[1], &byte, 1) < 0) {
  }
  errno = saved_errno;
}

}  // namespace

bool stop_signals_install(std::string& error) {
  if (installed) return true;
  if (pipe_ends[0] < 0 && pipe2(pipe_ends, O_NONBLOCK | O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    pipe_ends[0] = pipe_ends[1] = -1;
    return false;
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, &pipe_before);

  struct sigaction handler {};
  handler.sa_handler = on_stop;
  handler.sa_flags = 0;  // no SA_RESTART: a blocked write comes back with EINTR
  sigemptyset(&handler.sa_mask);
  for (int s : caught_signals) sigaddset(&handler.sa_mask, s);
  for (std::size_t i = 0; i < std::size(caught_signals); ++i) {
    sigaction(caught_signals[i], nullptr, &before[i]);
    // Started to outlive its terminal (nohup): a hang-up is no request to stop.
    if (caught_signals[i] == SIGHUP && before[i].sa_handler == SIG_IGN) continue;
    sigaction(caught_signals[i], &handler, nullptr);
  }
  installed = true;
  return true;
}

void stop_signals_remove() {
  if (!installed) return;
  for (std::size_t i = 0; i < std::size(caught_signals); ++i)
    sigaction(caught_signals[i], &before[i], nullptr);
  sigaction(SIGPIPE, &pipe_before, nullptr);
  char drain[64];
  while (read(pipe_ends[0], drain, sizeof drain) > 0) {
  }
  caught.store(0);
  installed = false;
}

int stop_signal_caught() { return caught.load(); }

int stop_signal_fd() { return pipe_ends[0]; }
