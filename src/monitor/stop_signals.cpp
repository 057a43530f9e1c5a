#include "monitor/stop_signals.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>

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

namespace {

bool is_pipe(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// How a write that came back with n <= 0 ends the output; nothing for EINTR and EAGAIN.
std::optional<WriteOutcome> write_error(ssize_t n, std::string& reason) {
  const int error = n < 0 ? errno : EIO;
  if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) return std::nullopt;
  if (error == EPIPE) return WriteOutcome::reader_gone;
  reason = std::strerror(error);
  return WriteOutcome::failed;
}

// Writes text, waiting for room with the self-pipe in the same poll; after a stop the line
// begun (text begins inside one unless at_line_start) is finished when the output takes it
// within stop_line_grace_ms, and the rest is dropped.
WriteOutcome write_finishing_lines(int fd, std::string_view text, bool at_line_start, std::string& reason) {
  std::size_t done = 0;
  std::size_t end = text.size();
  bool stopping = false;
  std::int64_t give_up_at = 0;
  while (done < end) {
    if (!stopping && stop_signal_caught() != 0) {
      if (done == 0 ? at_line_start : text[done - 1] == '\n') return WriteOutcome::stopped;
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
    if (const auto outcome = write_error(n, reason)) return *outcome;
  }
  return done == text.size() ? WriteOutcome::written : WriteOutcome::stopped;
}

// The end of the next piece of text from done: whole lines together up to PIPE_BUF bytes,
// or one longer line on its own (the last line may lack its line end).
std::size_t piece_end(std::string_view text, std::size_t done) {
  std::size_t end = done;
  while (end < text.size()) {
    const std::size_t line_end = text.find('\n', end);
    const std::size_t next = line_end == std::string_view::npos ? text.size() : line_end + 1;
    if (end > done && next - done > PIPE_BUF) break;
    end = next;
  }
  return end;
}

// The most a pipe is grown to for one line: the kernel's default limit for unprivileged
// users (root could go past it, with memory the kernel cannot swap).
constexpr std::size_t longest_pipe = 1 << 20;

// What the pipe can hold for a piece of size bytes: its size, grown to hold the piece when
// it is smaller, the piece at most longest_pipe and the system lets it grow.
std::size_t pipe_room_for(int fd, std::size_t size) {
  const int now = fcntl(fd, F_GETPIPE_SZ);
  const std::size_t capacity = now > 0 ? static_cast<std::size_t>(now) : PIPE_BUF;
  if (size <= capacity || size > longest_pipe) return capacity;
  const int grown = fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size));
  return grown > 0 ? static_cast<std::size_t>(grown) : capacity;
}

// Whether a pipe that polled writable takes size bytes in one write now: up to PIPE_BUF
// go into its free page at once; more only into an empty pipe that holds that much.
bool pipe_takes(int fd, std::size_t size, std::size_t capacity) {
  int queued = -1;
  return size <= PIPE_BUF || (size <= capacity && ioctl(fd, FIONREAD, &queued) == 0 && queued == 0);
}

// Writes one piece into a pipe once the pipe takes all of it; a stop before that leaves it
// out. Cut short all the same (another writer took the room), the line begun is finished.
WriteOutcome write_piece(int fd, std::string_view piece, std::string& reason) {
  const std::size_t capacity = pipe_room_for(fd, piece.size());
  // A line the pipe cannot hold goes out as the reader takes it.
  if (piece.size() > capacity) return write_finishing_lines(fd, piece, true, reason);
  while (stop_signal_caught() == 0) {
    // A long piece waits for the reader to empty the pipe: the poll wakes every 10 ms to look.
    pollfd fds[2] = {{fd, POLLOUT, 0}, {pipe_ends[0], POLLIN, 0}};
    const int ready = poll(fds, 2, piece.size() > PIPE_BUF ? 10 : -1);
    if (ready < 0 && errno != EINTR) {
      reason = std::strerror(errno);
      return WriteOutcome::failed;
    }
    if (ready <= 0 || fds[1].revents != 0) continue;  // a stop is seen above
    if ((fds[0].revents & POLLERR) == 0 && !pipe_takes(fd, piece.size(), capacity)) continue;
    const ssize_t n = write(fd, piece.data(), piece.size());
    if (n <= 0) {
      if (const auto outcome = write_error(n, reason)) return *outcome;
      continue;
    }
    const std::size_t sent = static_cast<std::size_t>(n);
    if (sent == piece.size()) return WriteOutcome::written;
    return write_finishing_lines(fd, piece.substr(sent), piece[sent - 1] == '\n', reason);
  }
  return WriteOutcome::stopped;
}

// Writes text into a pipe a piece at a time, so that a stop while the reader does not read
// leaves whole lines.
WriteOutcome write_whole_lines(int fd, std::string_view text, std::string& reason) {
  for (std::size_t done = 0; done < text.size();) {
    const std::size_t end = piece_end(text, done);
    const WriteOutcome written = write_piece(fd, text.substr(done, end - done), reason);
    if (written != WriteOutcome::written) return written;
    done = end;
  }
  return WriteOutcome::written;
}

}  // namespace

WriteOutcome write_output(int fd, std::string_view text, std::string& reason) {
  // Only a pipe tells how much it takes without waiting.
  return is_pipe(fd) ? write_whole_lines(fd, text, reason) : write_finishing_lines(fd, text, true, reason);
}
