// Stop signals, for both front-ends: SIGINT, SIGTERM and SIGHUP are caught so
// that a run holding a log open can write its shutdown row before it ends. A
// console run (one-shot or watching) also ignores SIGPIPE, so that a reader
// that went away shows as EPIPE on the write; the window's sampler thread acts
// on a stop for the window.
//
// The handler only records the first signal's number and writes one byte into
// a self-pipe, so a wait can poll the pipe and wake at once. What the two
// front-ends need differently is a StopSignalSettings: the console's handlers
// have no SA_RESTART (a write blocked on a full pipe returns EINTR and the
// caller decides), the window's have it (its event loop's reads go on).
#pragma once

#include <atomic>
#include <string>
#include <string_view>

// --- records ---

// How writing output ended.
enum class WriteOutcome {
  written,      // every byte
  stopped,      // a stop signal came: what went out ends at a line's end where it could be finished
  reader_gone,  // EPIPE: the pipe's reader went away
  failed,       // any other error; the reason says which
};

// How a front-end has the stop signals caught; the defaults are the console's.
struct StopSignalSettings {
  bool restart = false;  // SA_RESTART: a call the handler interrupts goes on instead of failing with EINTR
  bool ignore_sigpipe = true;     // SIGPIPE ignored while installed (else it is left as it is)
  bool mask_stop_signals = true;  // the handler runs with the stop signals blocked
  bool pipe_required = true;      // without a self-pipe install fails; else it goes on without
                                  // one, stop_signal_fd() stays -1 and a wait only times out
};

inline constexpr StopSignalSettings console_stop_signals{};

// --- installing ---
// Creates the self-pipe (once), ignores SIGPIPE if asked and catches SIGINT, SIGTERM and
// SIGHUP; a SIGHUP ignored at start (nohup) stays ignored. False with the reason when a
// required pipe cannot be made (then nothing is changed). Installing again does nothing.
bool stop_signals_install(const StopSignalSettings& settings, std::string& error);
// Puts back the dispositions install replaced and forgets a caught signal; the pipe stays.
void stop_signals_remove();

// --- state ---
bool stop_signals_active();  // installed and not removed
int stop_signal_caught();    // number of the first stop signal caught since install, 0 if none
// The same number, for a loop or a wait to look at (ScanOptions::stop, CsvEventLog::stop_flag).
const std::atomic<int>& stop_signal_flag();
int stop_signal_fd();  // read end of the self-pipe, readable once a signal came; -1 without a pipe

// --- writing ---
// Writes text to fd, waiting for room with the self-pipe in the same poll, so a stop signal
// ends even a wait on a reader that stopped reading. Into a pipe a line is begun only once
// the pipe takes it whole (the pipe grown for a long one, up to 1 MiB), so a stop leaves
// whole lines; a line no pipe holds, and output that is no pipe, go out as they are taken,
// and after a stop the line begun is finished when the output takes it within
// stop_line_grace_ms. Then the rest is dropped.
inline constexpr int stop_line_grace_ms = 50;
WriteOutcome write_output(int fd, std::string_view text, std::string& reason);
