// The watch loop over its environment, shared by run_watch and the tests.
#pragma once

#include <time.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/clock.h"
#include "app/run_result.h"
#include "eventlog/csv_log.h"
#include "monitor/details.h"
#include "monitor/effective.h"
#include "monitor/expect_check.h"
#include "monitor/json_report.h"
#include "monitor/metrics.h"
#include "monitor/report.h"
#include "monitor/scan.h"
#include "monitor/stop_signals.h"
#include "monitor/watch.h"

// --- the steps of one turn; each false when the watch ends with what result holds ---

// What the watch keeps from one scan to the next.
struct WatchState {
  bool first = true;               // nothing reported yet: the next scan prints the report
  std::vector<ProcInfo> previous;  // what the scan before listed
  DetailsRun details;              // --details: the kernel's answers and user names of the run
  std::vector<DriftMark> drift;    // --expect: the drift of the scan before
};

// --expect: one scan's drift, and its marks for the scan after.
struct WatchDrift {
  ExpectCheck check;
  std::vector<DriftMark> marks;
};

inline std::optional<WatchDrift> watch_drift(const WatchSettings& settings, const ScanResult& scan) {
  if (!settings.expect) return std::nullopt;
  WatchDrift drift{
      check_scan(settings.proc_root, *settings.expect, scan, settings.threads, settings.no_kernel), {}};
  drift.marks = console_drift_marks(drift.check, *settings.expect);
  return drift;
}

// One scan with its times, all read from the environment's clocks.
struct TimedScan {
  ScanResult scan;
  double started = 0;                     // seconds after the first scan started
  double duration = 0;                    // seconds on the monotonic clock
  double ended_unix_seconds = 0;          // the wall clock when it ended
  std::optional<LimitedCgroups> limited;  // --effective: the limiting cgroups the pass found
};

// A watch runs for long: one reader, the least CPU, not the shortest scan.
inline ScanOptions watch_scan_options(const WatchSettings& settings) {
  ScanOptions options;
  options.reader_threads = 1;
  options.task_threads = settings.threads;
  // The log's count columns and the metrics' kinds hold what only stat lines say.
  options.need_every_stat_line = !settings.logging.empty() || !settings.metrics.empty();
  // The effective pass asks every task's slice itself, and needs every task's id.
  options.slice_census = settings.details && !settings.effective;
  options.keep_task_ids = settings.effective;
  options.stop = settings.stop;
  return options;
}

template <typename Env>
TimedScan timed_scan(Env& env, const timespec& t0, const char* proc_root, const ScanOptions& options) {
  TimedScan timed;
  const timespec scan_start = env.now();
  timed.started = seconds_between(t0, scan_start);
  timed.scan = scan_processes_with(proc_root, options);
  timed.duration = seconds_between(scan_start, env.now());
  timed.ended_unix_seconds = seconds_of(env.wall_now());
  return timed;
}

inline bool watch_scan_read(const ScanResult& scan, RunResult& result) {
  if (scan.error_number == 0) return true;
  result.errors.push_back(format_text("prioscope: /proc: %s", std::strerror(scan.error_number)));
  result.status = 1;
  return false;
}

// The sample row, stamped with env's UTC time.
template <typename Env>
bool log_watch_row(Env& env, const WatchSettings& settings, const ScanResult& scan, RunResult& result) {
  if (settings.logging.empty()) return true;
  std::string line;
  int status = 0;
  if (console_log_sample(settings.logging, line, status, count_columns(scan), env.utc_now())) return true;
  result.errors.push_back(std::move(line));
  result.status = status;
  return false;
}

// The report after the first scan; after the others the change lines, stamped with env's UTC time.
// With --expect the drift report, then the lines of drift that began and ended.
template <typename Env>
std::string watch_text(Env& env, const WatchSettings& settings, const WatchState& state,
                       const ScanResult& scan, const std::vector<ProcInfo>& listed,
                       const std::optional<WatchDrift>& drift) {
  if (drift && state.first) return drift_output(drift->check, *settings.expect, scan.scanned, settings.json);
  if (drift) {
    std::string text;
    append_drift_changes(text, env.utc_now(), state.drift, drift->marks, settings.json);
    return text;
  }
  if (state.first)
    return scan_report(scan.unusual,
                       report_scope(scan, settings.threads, settings.no_kernel, false, settings.effective),
                       settings.json);
  std::vector<TaskChange> changes = detect_changes(state.previous, listed);
  settle_left_tasks(changes, settings.proc_root);
  std::string text;
  const std::string now = env.utc_now();
  for (const TaskChange& change : changes)
    (settings.json ? append_json_change_line : append_change_line)(text, now, change);
  return text;
}

template <typename Env>
bool write_watch_text(Env& env, const std::string& text, RunResult& result) {
  if (text.empty()) return true;
  std::string reason;
  const WriteOutcome written = env.write(text, reason);
  if (written == WriteOutcome::failed) {
    result.errors.push_back("prioscope: error: cannot write output: " + reason);
    result.status = 1;
  }
  return written == WriteOutcome::written;
}

// The checks after the lines went out: a first scan that read nothing, the metrics file.
inline bool finish_watch_scan(const WatchSettings& settings, const WatchState& state, const TimedScan& timed,
                              const std::optional<WatchDrift>& drift, RunResult& result) {
  bool go_on = true;
  if (state.first && timed.scan.scanned == 0) {
    result.errors.push_back("prioscope: error: no process could be read from /proc");
    result.status = 1;
    go_on = false;
  }
  std::string metrics_error, gauges;
  if (drift) append_expect_metrics(gauges, drift->check.report);
  if (!settings.metrics.empty() &&
      !write_scan_metrics(settings.metrics, timed.scan, settings.threads, timed.ended_unix_seconds,
                          timed.duration, metrics_error, gauges, timed.limited ? &*timed.limited : nullptr)) {
    result.errors.push_back(std::move(metrics_error));
    result.status = 1;
    go_on = false;
  }
  return go_on;
}

// --- the loop ---

// Runs the watch until a stop, a reader that went away or a failure, and returns the errors
// and the status (output went out through env as it was made). The log gets a sample row
// after every scan, the metrics file is written again after every scan, and the log gets the
// shutdown row at the end. Every time comes from env, which supplies:
//   timespec now();                             (monotonic)
//   timespec wall_now();                        (the wall clock, for the metrics file)
//   bool wait_until(const timespec& deadline);  (false: a stop or a vanished reader came first)
//   bool stop_requested();
//   WriteOutcome write(std::string_view text, std::string& reason);
//   std::string utc_now();                      ("%Y-%m-%dT%H:%M:%SZ", for the lines and the log rows)
template <typename Env>
RunResult watch_loop(Env& env, const WatchSettings& settings) {
  RunResult result;
  const ScanOptions scan_options = watch_scan_options(settings);
  const timespec t0 = env.now();
  double slot = 0;
  WatchState state;
  for (;;) {
    // scan
    TimedScan timed = timed_scan(env, t0, settings.proc_root, scan_options);
    if (!watch_scan_read(timed.scan, result)) break;
    if (env.stop_requested()) break;  // nothing of this (perhaps partial) scan went out yet
    if (settings.effective)
      timed.limited = add_effective(timed.scan, settings.proc_root, settings.threads, 1);
    if (settings.details)
      add_details(timed.scan.unusual, settings.no_kernel, settings.proc_root, timed.scan.slices,
                  state.details);

    // the log row, the lines, the metrics file
    if (!log_watch_row(env, settings, timed.scan, result)) break;
    std::vector<ProcInfo> listed = listed_entries(timed.scan.unusual, settings.no_kernel);
    std::optional<WatchDrift> drift = watch_drift(settings, timed.scan);
    if (!write_watch_text(env, watch_text(env, settings, state, timed.scan, listed, drift), result)) break;
    if (!finish_watch_scan(settings, state, timed, drift, result)) break;
    state.previous = std::move(listed);
    if (drift) state.drift = std::move(drift->marks);
    state.first = false;

    // wait for the next slot
    const ScanSlot next =
        next_scan_slot(slot, timed.started, seconds_between(t0, env.now()), settings.interval);
    slot = next.index;
    if (!env.wait_until(time_after(t0, next.at))) break;
  }
  console_log_close(env.utc_now());
  return result;
}
