// Stop signals of the console front-end: a run that holds a log open (one-shot
// or watching) catches SIGINT, SIGTERM and SIGHUP so that it can write the
// log's shutdown row before it ends, and ignores SIGPIPE so that a reader that
// went away shows as EPIPE on the write.
//
// The handler only records the first signal's number and writes one byte into
// a self-pipe, so a wait can poll the pipe and wake at once. The handlers are
// installed without SA_RESTART: a write blocked on a full pipe returns EINTR
// and the caller decides.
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

// --- installing ---
// Creates the self-pipe (once), ignores SIGPIPE and catches SIGINT, SIGTERM and SIGHUP;
// a SIGHUP ignored at start (nohup) stays ignored. False with the reason when the pipe
// cannot be made (then nothing is changed). Installing again does nothing.
bool stop_signals_install(std::string& error);
// Puts back the dispositions install replaced and forgets a caught signal; the pipe stays.
void stop_signals_remove();

// --- state ---
bool stop_signals_active();  // installed and not removed
int stop_signal_caught();    // number of the first stop signal caught since install, 0 if none
const std::atomic<int>& stop_signal_flag();  // the same number, for a loop to look at (ScanOptions::stop)
int stop_signal_fd();  // read end of the self-pipe, readable once a signal came; -1 before install

// --- writing ---
// Writes text to fd, waiting for room with the self-pipe in the same poll, so a stop signal
// ends even a wait on a reader that stopped reading. After a stop the line begun is finished
// when the output takes it within stop_line_grace_ms, then the rest is dropped.
inline constexpr int stop_line_grace_ms = 50;
WriteOutcome write_output(int fd, std::string_view text, std::string& reason);
