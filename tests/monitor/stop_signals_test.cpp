// The stop signals as both front-ends catch them: which signals reach the
// handler, what each setting changes, what happens without a self-pipe, and
// writing output that a stop cuts short. Every case that changes the
// process-wide dispositions runs in a child process of its own.
#include <gtest/gtest.h>

#include "monitor/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "descriptor_limit.h"
#include "files.h"

// Under ThreadSanitizer the handler of a signal that came during a blocked read runs only
// once the read is over, so the test of the kernel's restart rule cannot run there.
#if defined(__SANITIZE_THREAD__)
#define PRIOSCOPE_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PRIOSCOPE_UNDER_TSAN 1
#endif
#endif

namespace {

// The window's choices: reads go on, SIGPIPE is left alone, no mask, a pipe if one can be had.
constexpr StopSignalSettings window_like{
    .restart = true, .ignore_sigpipe = false, .mask_stop_signals = false, .pipe_required = false};

// Runs body in a child process, where it may change the process-wide stop signals, and
// expects the child to exit with body's status 0.
void expect_in_child(const std::function<int()>& body) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(body());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

bool is_default(int signal_number) {
  struct sigaction now {};
  sigaction(signal_number, nullptr, &now);
  return now.sa_handler == SIG_DFL;
}

TEST(StopSignals, CatchTheStopSignalsIgnoreSigpipeAndLeaveAnIgnoredHangUpIgnored) {
  struct Case {
    const char* what;
    int signal_number;
    bool hang_up_ignored_at_start;
    int caught;  // 0: the signal must not have reached the handler
  };
  const Case cases[] = {
      {"SIGINT", SIGINT, false, SIGINT}, {"SIGTERM", SIGTERM, false, SIGTERM},
      {"SIGHUP", SIGHUP, false, SIGHUP}, {"SIGHUP ignored at start (nohup)", SIGHUP, true, 0},
      {"SIGPIPE", SIGPIPE, false, 0},
  };
  for (const StopSignalSettings& settings : {console_stop_signals, window_like}) {
    for (const Case& c : cases) {
      // SIGPIPE is ignored only where the settings ask for it; raised otherwise it would kill.
      if (c.signal_number == SIGPIPE && !settings.ignore_sigpipe) continue;
      SCOPED_TRACE(std::string(c.what) + (settings.restart ? ", window's settings" : ", console's settings"));
      expect_in_child([&] {
        if (c.hang_up_ignored_at_start) signal(SIGHUP, SIG_IGN);
        std::string error;
        if (!stop_signals_install(settings, error)) return 10;
        if (stop_signal_caught() != 0) return 11;
        raise(c.signal_number);  // still alive: caught or ignored
        if (stop_signal_caught() != c.caught) return 12;
        pollfd wake{stop_signal_fd(), POLLIN, 0};
        if (poll(&wake, 1, 0) != (c.caught != 0 ? 1 : 0)) return 13;
        raise(SIGTERM);  // a second signal keeps the first one's number
        if (c.caught != 0 && stop_signal_caught() != c.caught) return 14;
        stop_signals_remove();
        if (stop_signal_caught() != 0) return 15;
        if (poll(&wake, 1, 0) != 0) return 16;  // the wake-up byte went with the signal
        struct sigaction now {};
        sigaction(SIGHUP, nullptr, &now);
        if ((now.sa_handler == SIG_IGN) != c.hang_up_ignored_at_start) return 17;
        if (!is_default(SIGTERM) || !is_default(SIGINT) || !is_default(SIGPIPE)) return 18;
        return 0;
      });
    }
  }
}

TEST(StopSignals, TheSettingsDecideTheMaskAndWhetherSigpipeIsIgnored) {
  for (const StopSignalSettings& settings : {console_stop_signals, window_like}) {
    SCOPED_TRACE(settings.restart ? "window's settings" : "console's settings");
    expect_in_child([&] {
      std::string error;
      if (!stop_signals_install(settings, error)) return 10;
      for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now {};
        sigaction(signal_number, nullptr, &now);
        if (((now.sa_flags & SA_RESTART) != 0) != settings.restart) return 11;
        for (int other : {SIGINT, SIGTERM, SIGHUP})
          if ((sigismember(&now.sa_mask, other) == 1) != settings.mask_stop_signals) return 12;
      }
      struct sigaction pipe_now {};
      sigaction(SIGPIPE, nullptr, &pipe_now);
      if ((pipe_now.sa_handler == SIG_IGN) != settings.ignore_sigpipe) return 13;
      return 0;
    });
  }
}

// The thread's read of an empty pipe, interrupted by a stop signal: with SA_RESTART it goes
// on and returns the byte written after the signal, without it fails with EINTR.
TEST(StopSignals, WithRestartABlockedReadGoesOnWithoutItFailsWithEintr) {
#ifdef PRIOSCOPE_UNDER_TSAN
  GTEST_SKIP() << "ThreadSanitizer defers the handler until the interrupted read is over";
#endif
  for (const StopSignalSettings& settings : {console_stop_signals, window_like}) {
    SCOPED_TRACE(settings.restart ? "window's settings" : "console's settings");
    expect_in_child([&] {
      std::string error;
      if (!stop_signals_install(settings, error)) return 10;
      int ends[2];
      if (pipe(ends) != 0) return 11;
      const pid_t reader = static_cast<pid_t>(syscall(SYS_gettid));
      std::thread waker([&] {
        // Once the reader sits in read(2) (its syscall file names the call), the signal goes to it.
        const std::string syscall_file = "/proc/self/task/" + std::to_string(reader) + "/syscall";
        const std::string blocked_in_read = std::to_string(SYS_read) + " ";
        while (read_file(syscall_file).rfind(blocked_in_read, 0) != 0) sched_yield();
        syscall(SYS_tgkill, getpid(), reader, SIGTERM);
        while (stop_signal_caught() == 0) sched_yield();
        const char byte = 'x';
        if (write(ends[1], &byte, 1) != 1) std::abort();
      });
      char got = 0;
      const ssize_t n = read(ends[0], &got, 1);
      const int read_error = errno;
      waker.join();
      if (stop_signal_caught() != SIGTERM) return 12;
      if (settings.restart) return n == 1 && got == 'x' ? 0 : 13;
      return n < 0 && read_error == EINTR ? 0 : 14;
    });
  }
}

TEST(StopSignals, WithoutARequiredPipeNothingChangesWithAnOptionalOneTheHandlerStillCounts) {
  for (const StopSignalSettings& settings : {console_stop_signals, window_like}) {
    SCOPED_TRACE(settings.pipe_required ? "pipe required" : "pipe optional");
    expect_in_child([&] {
      rlimit before{};
      if (getrlimit(RLIMIT_NOFILE, &before) != 0) return 10;
      if (!leave_spare_descriptors(1)) return 11;  // a pipe needs two
      std::string error;
      const bool installed = stop_signals_install(settings, error);
      if (error != std::strerror(EMFILE)) return 12;
      if (settings.pipe_required) {
        // Refused, and nothing changed: the stop signals and SIGPIPE keep their defaults.
        if (installed || stop_signals_active()) return 13;
        if (!is_default(SIGTERM) || !is_default(SIGPIPE)) return 14;
      } else {
        if (!installed || stop_signal_fd() != -1) return 15;
        errno = ENOENT;
        raise(SIGINT);  // no pipe to write to: the handler only records it
        if (errno != ENOENT || stop_signal_caught() != SIGINT) return 16;
        stop_signals_remove();
      }
      // With descriptors to spare again, the next install makes its pipe.
      if (setrlimit(RLIMIT_NOFILE, &before) != 0) return 17;
      if (!stop_signals_install(settings, error) || stop_signal_fd() < 0) return 18;
      raise(SIGTERM);
      pollfd wake{stop_signal_fd(), POLLIN, 0};
      return poll(&wake, 1, 0) == 1 ? 0 : 19;
    });
  }
}

TEST(WriteOutput, WritesEverythingOrTellsWhyNot) {
  std::string reason;
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  EXPECT_EQ(write_output(ends[1], "one\ntwo\n", reason), WriteOutcome::written);
  char got[16] = {};
  EXPECT_EQ(read(ends[0], got, sizeof got), 8);
  EXPECT_STREQ(got, "one\ntwo\n");
  close(ends[0]);
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(write_output(ends[1], "three\n", reason), WriteOutcome::reader_gone);
  signal(SIGPIPE, SIG_DFL);
  close(ends[1]);
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(write_output(full, "four\n", reason), WriteOutcome::failed);
  EXPECT_EQ(reason, "No space left on device");
  close(full);
}

// A pipe of one page that nobody reads takes the first line; the second does
// not fit beside it and is not begun, so the stop leaves exactly one whole line.
TEST(WriteOutput, AStopWhileTheReaderDoesNotReadLeavesWholeLinesAndNothingAfter) {
  expect_in_child([] {
    std::string error;
    if (!stop_signals_install(console_stop_signals, error)) return 10;
    int ends[2];
    if (pipe(ends) != 0 || fcntl(ends[1], F_SETPIPE_SZ, 4096) < 0) return 11;
    const std::string first = std::string(3000, 'a') + "\n";
    const std::string lines = first + std::string(3000, 'b') + "\n";
    // A helper sends the stop once the first line is in.
    std::thread stopper([&] {
      int queued = 0;
      while (ioctl(ends[0], FIONREAD, &queued) == 0 && queued < static_cast<int>(first.size())) sched_yield();
      kill(getpid(), SIGTERM);
    });
    const WriteOutcome blocked = write_output(ends[1], lines, error);
    stopper.join();
    if (blocked != WriteOutcome::stopped) return 12;
    int queued = -1;
    if (ioctl(ends[0], FIONREAD, &queued) != 0 || queued != static_cast<int>(first.size())) return 13;
    std::string got(8192, '\0');
    got.resize(static_cast<std::size_t>(std::max<ssize_t>(0, read(ends[0], got.data(), got.size()))));
    if (got != first) return 14;
    // Stopped already: nothing more goes out.
    if (write_output(ends[1], "more\n", error) != WriteOutcome::stopped) return 15;
    if (ioctl(ends[0], FIONREAD, &queued) != 0 || queued != 0) return 16;
    return 0;
  });
}

// A line longer than PIPE_BUF goes into a pipe only when the pipe is empty and
// holds it (grown for it when smaller): behind a line nobody reads it waits,
// and a stop ends the wait; read as it goes, every line arrives whole, also
// one longer than a pipe is grown for.
TEST(WriteOutput, ALongLineGoesIntoAPipeOnlyWhenItFitsWhole) {
  expect_in_child([] {
    std::string error;
    if (!stop_signals_install(console_stop_signals, error)) return 10;
    int ends[2];
    if (pipe(ends) != 0 || fcntl(ends[1], F_SETPIPE_SZ, 4096) < 0) return 11;
    const std::string short_line = "short\n";
    const std::string long_line = std::string(12000, 'c') + "\n";
    std::thread stopper([&] {
      int queued = 0;
      while (ioctl(ends[0], FIONREAD, &queued) == 0 && queued < static_cast<int>(short_line.size()))
        sched_yield();
      kill(getpid(), SIGTERM);
    });
    const WriteOutcome waited = write_output(ends[1], short_line + long_line, error);
    stopper.join();
    if (waited != WriteOutcome::stopped) return 12;
    int queued = -1;
    if (ioctl(ends[0], FIONREAD, &queued) != 0 || queued != static_cast<int>(short_line.size())) return 13;
    if (fcntl(ends[1], F_GETPIPE_SZ) < static_cast<int>(long_line.size())) return 14;
    return 0;
  });
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_GE(fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
  // The last but one line is longer than a pipe is ever grown for (1 MiB).
  const std::string text = "short\n" + std::string(12000, 'c') + "\n" + std::string(1 << 20, 'd') + "\nend\n";
  std::string got;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
  });
  std::string reason;
  EXPECT_EQ(write_output(ends[1], text, reason), WriteOutcome::written) << reason;
  close(ends[1]);
  reader.join();
  close(ends[0]);
  EXPECT_EQ(got.size(), text.size());
  EXPECT_TRUE(got == text);
}

}  // namespace
