#include "monitor/stop_signals.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "app/clock.h"

namespace {

// Set from a handler that may run on any thread of the process.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop number is set from a signal handler");
int pipe_ends[2] = {-1, -1};  // read end, write end; -1 without a pipe

constexpr int caught_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction before[std::size(caught_signals)];
struct sigaction pipe_before;
StopSignalSettings installed_with;
bool installed = false;

void on_stop(int signal_number) {
  const int saved_errno = errno;
  int none = 0;
  caught.compare_exchange_strong(none, signal_number);
  if (pipe_ends[1] >= 0) {
    const char byte = 1;
    // A full pipe is readable already; nothing more to do then.
    if (write(pipe_ends[1], &byte, 1) < 0) {
    }
  }
  errno = saved_errno;
}

// True when there is a pipe or none is needed; the reason of a failed pipe2 in error.
bool make_pipe(const StopSignalSettings& settings, std::string& error) {
  if (pipe_ends[0] >= 0 || pipe2(pipe_ends, O_NONBLOCK | O_CLOEXEC) == 0) return true;
  error = std::strerror(errno);
  pipe_ends[0] = pipe_ends[1] = -1;
  return !settings.pipe_required;
}

}  // namespace

bool stop_signals_install(const StopSignalSettings& settings, std::string& error) {
  if (installed) return true;
  if (!make_pipe(settings, error)) return false;
  if (settings.ignore_sigpipe) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &pipe_before);
  }

  struct sigaction handler {};
  handler.sa_handler = on_stop;
  handler.sa_flags = settings.restart ? SA_RESTART : 0;
  sigemptyset(&handler.sa_mask);
  if (settings.mask_stop_signals)
    for (int s : caught_signals) sigaddset(&handler.sa_mask, s);
  for (std::size_t i = 0; i < std::size(caught_signals); ++i) {
    sigaction(caught_signals[i], nullptr, &before[i]);
    // Started to outlive its terminal (nohup): a hang-up is no request to stop.
    if (caught_signals[i] == SIGHUP && before[i].sa_handler == SIG_IGN) continue;
    sigaction(caught_signals[i], &handler, nullptr);
  }
  installed_with = settings;
  installed = true;
  return true;
}

void stop_signals_remove() {
  if (!installed) return;
  for (std::size_t i = 0; i < std::size(caught_signals); ++i)
    sigaction(caught_signals[i], &before[i], nullptr);
  if (installed_with.ignore_sigpipe) sigaction(SIGPIPE, &pipe_before, nullptr);
  char drain[64];
  if (pipe_ends[0] >= 0)
    while (read(pipe_ends[0], drain, sizeof drain) > 0) {
    }
  caught.store(0);
  installed = false;
}

bool stop_signals_active() { return installed; }

int stop_signal_caught() { return caught.load(); }

const std::atomic<int>& stop_signal_flag() { return caught; }

int stop_signal_fd() { return pipe_ends[0]; }

WriteOutcome write_output(int fd, std::string_view text, std::string& reason) {
  std::size_t done = 0;
  std::size_t end = text.size();
  bool stopping = false;
  std::int64_t give_up_at = 0;
  while (done < end) {
    if (!stopping && stop_signal_caught() != 0) {
      if (done == 0 || text[done - 1] == '\n') return WriteOutcome::stopped;
      stopping = true;
      const std::size_t line_end = text.find('\n', done);
      end = line_end == std::string_view::npos ? text.size() : line_end + 1;
      give_up_at = monotonic_ms() + stop_line_grace_ms;
    }
    // Room first, so the write below cannot block: a pipe that is not full takes PIPE_BUF bytes.
    const int timeout =
        stopping ? static_cast<int>(std::max<std::int64_t>(0, give_up_at - monotonic_ms())) : -1;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {stopping ? -1 : pipe_ends[0], POLLIN, 0}};
    const int ready = poll(fds, 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      reason = std::strerror(errno);
      return WriteOutcome::failed;
    }
    if (ready == 0) break;              // the line begun could not be finished in time
    if (fds[1].revents != 0) continue;  // a stop: seen at the top
    const ssize_t n = write(fd, text.data() + done, std::min<std::size_t>(end - done, PIPE_BUF));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    const int error = n < 0 ? errno : EIO;
    if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) continue;
    if (error == EPIPE) return WriteOutcome::reader_gone;
    reason = std::strerror(error);
    return WriteOutcome::failed;
  }
  return done == text.size() ? WriteOutcome::written : WriteOutcome::stopped;
}
