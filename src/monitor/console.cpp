#include "monitor/console.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <utility>

#include "app/clock.h"
#include "app/identity.h"
#include "app/option_values.h"
#include "eventlog/csv_log.h"
#include "monitor/details.h"
#include "monitor/effective.h"
#include "monitor/expect_check.h"
#include "monitor/json_report.h"
#include "monitor/metrics.h"
#include "monitor/report.h"
#include "monitor/rt_check.h"
#include "monitor/scan.h"
#include "monitor/stop_signals.h"
#include "monitor/watch.h"

// One parse: the option row being applied, its value when it takes one, the
// record filled and the error line of a refusal.
struct ConsoleParse {
  const ConsoleOption& option;
  std::optional<std::string> value;
  ConsoleOptions& options;
  std::string error;
};

namespace {

// Longest accepted --interval; infinity and the largest finite values are refused.
constexpr double longest_interval_seconds = 1e308;

// --- what each option sets ---

// The window's options mean nothing to a one-shot console run.
bool refuse_gui_option(ConsoleParse& p) {
  p.error = format_text("prioscope: error: console-only app: GUI option %s is not supported",
                        std::string(p.option.name).c_str());
  return false;
}

// A file's path: missing or empty, "prioscope: error: NAME needs a file".
bool set_path(ConsoleParse& p, std::string ConsoleOptions::*path) {
  if (!p.value || p.value->empty()) {
    p.error = format_text("prioscope: error: %s needs a file", std::string(p.option.name).c_str());
    return false;
  }
  p.options.*path = *p.value;
  return true;
}

bool set_logging(ConsoleParse& p) { return set_path(p, &ConsoleOptions::logging); }
// The directory belongs to the collector and is not made here.
bool set_metrics(ConsoleParse& p) { return set_path(p, &ConsoleOptions::metrics); }
bool set_expect(ConsoleParse& p) { return set_path(p, &ConsoleOptions::expect); }
bool set_baseline(ConsoleParse& p) { return set_path(p, &ConsoleOptions::baseline); }

bool set_interval(ConsoleParse& p) {
  if (!p.value) {
    p.error = "prioscope: error: --interval needs a value (seconds > 0)";
    return false;
  }
  if (parse_seconds(*p.value, longest_interval_seconds, p.options.interval)) return true;
  p.error = format_text("prioscope: error: invalid --interval '%s' (want seconds > 0)", p.value->c_str());
  return false;
}

bool set_verbose(ConsoleParse& p) {
  p.options.verbosity = 1;
  return true;
}

bool set_quiet(ConsoleParse& p) {
  p.options.verbosity = -1;
  return true;
}

// A plain switch: the row's flag becomes true.
bool set_flag(ConsoleParse& p) {
  assert(p.option.flag != nullptr);
  p.options.*p.option.flag = true;
  return true;
}

// The first of --help, -h and --version answers.
bool answer_help(ConsoleParse& p) {
  if (p.options.answer == ConsoleAnswer::none) p.options.answer = ConsoleAnswer::help;
  return true;
}

bool answer_version(ConsoleParse& p) {
  if (p.options.answer == ConsoleAnswer::none) p.options.answer = ConsoleAnswer::version;
  return true;
}

// In help order within each block. The window's options are refused in both
// forms, so they count as taking a value; --help has a line in both blocks.
constexpr ConsoleOption console_options[] = {
    {"--theme", true, refuse_gui_option, nullptr, ConsoleHelp::none, "", ""},
    {"--geometry", true, refuse_gui_option, nullptr, ConsoleHelp::none, "", ""},
    {"--fullscreen", true, refuse_gui_option, nullptr, ConsoleHelp::none, "", ""},
    {"--screenshot", true, refuse_gui_option, nullptr, ConsoleHelp::none, "", ""},
    {"--selftest", false, set_flag, &ConsoleOptions::selftest, ConsoleHelp::usage, "--selftest",
     "scan and report counts, exit 0"},
    {"--threads", false, set_flag, &ConsoleOptions::task_threads, ConsoleHelp::usage, "--threads",
     "also list the unusual threads of each process"},
    {"--no-kernel", false, set_flag, &ConsoleOptions::no_kernel, ConsoleHelp::usage, "--no-kernel",
     "leave kernel threads out of the list"},
    {"--json", false, set_flag, &ConsoleOptions::json, ConsoleHelp::usage, "--json",
     "print the report as one line of JSON"},
    {"--metrics", true, set_metrics, nullptr, ConsoleHelp::usage, "--metrics F",
     "also write the counts to F in Prometheus text format", "FILE"},
    {"--watch", false, set_flag, &ConsoleOptions::watch, ConsoleHelp::usage, "--watch",
     "scan again every --interval seconds and print the changes"},
    {"--details", false, set_flag, &ConsoleOptions::details, ConsoleHelp::usage, "--details",
     "add who runs each listed task and what else is set for it"},
    {"--effective", false, set_flag, &ConsoleOptions::effective, ConsoleHelp::usage, "--effective",
     "also list what autogroups, cgroups and I/O classes change"},
    {"--rt-check", false, set_flag, &ConsoleOptions::rt_check, ConsoleHelp::usage, "--rt-check",
     "add lines on the machine's real-time set-up"},
    {"--expect", true, set_expect, nullptr, ConsoleHelp::usage, "--expect F",
     "report only what differs from the expectations in F", "FILE"},
    {"--baseline", true, set_baseline, nullptr, ConsoleHelp::usage, "--baseline F",
     "write what is unusual now to F as expectations", "FILE"},
    {"--help", false, answer_help, nullptr, ConsoleHelp::first, "--help", "show this help"},
    {"--help", false, answer_help, nullptr, ConsoleHelp::common, "--help", "show this help and exit 0"},
    {"-h", false, answer_help, nullptr, ConsoleHelp::none, "", ""},
    {"--version", false, answer_version, nullptr, ConsoleHelp::common, "--version",
     "print app name + version and exit 0"},
    {"--logging", true, set_logging, nullptr, ConsoleHelp::common, "--logging FILE.csv",
     "CSV log, append (header timestamp,app,event,processes_total,processes_running,"
     "processes_sleeping,processes_zombie,threads_total)"},
    {"--interval", true, set_interval, nullptr, ConsoleHelp::common, "--interval SECONDS",
     "logging sample interval (default 5, must be > 0)"},
    {"--verbose", false, set_verbose, nullptr, ConsoleHelp::common, "--verbose / --quiet",
     "common-option diagnostics"},
    {"--quiet", false, set_quiet, nullptr, ConsoleHelp::none, "", ""},
};

const ConsoleOption* find_option(std::string_view arg) {
  for (const ConsoleOption& option : console_options)
    if (option.takes_value ? is_option_form(arg, option.name) : arg == option.name) return &option;
  return nullptr;
}

// Where each help block's text starts, counting the two blanks before the option column.
constexpr std::size_t first_block_text_column = 14;
constexpr std::size_t common_block_text_column = 25;

bool in_first_block(ConsoleHelp help) { return help == ConsoleHelp::usage || help == ConsoleHelp::first; }
bool in_common_block(ConsoleHelp help) { return help == ConsoleHelp::common; }

// The help lines of one block, the text at the block's column, at least one blank after
// the option column.
void append_help_block(std::string& text, bool (*in_block)(ConsoleHelp), std::size_t text_column) {
  for (const ConsoleOption& option : console_options) {
    if (!in_block(option.help)) continue;
    const std::size_t used = 2 + option.column.size();
    text += "  ";
    text += option.column;
    text.append(used < text_column ? text_column - used : 1, ' ');
    text += option.text;
    text += '\n';
  }
}

std::string build_help_text() {
  std::string text = std::string(app_name) + " - processes with unusual nice/priority values\n";
  std::vector<std::string> entries;
  for (const ConsoleOption& option : console_options) {
    if (option.help != ConsoleHelp::usage) continue;
    std::string entry = "[";
    entry += option.name;
    if (!option.usage_value.empty()) {
      entry += ' ';
      entry += option.usage_value;
    }
    entries.push_back(entry + "]");
  }
  std::string usage = "Usage: ";
  usage += app_name;
  text += wrapped_words(usage, entries, 91);  // the layout's longest line
  text += '\n';
  append_help_block(text, in_first_block, first_block_text_column);
  text += "common console options:\n";
  append_help_block(text, in_common_block, common_block_text_column);
  return text;
}

RunResult failed(RunResult result, std::string line, int status) {
  result.errors.push_back(std::move(line));
  result.status = status;
  return result;
}

// --- the steps of a run; each false when the run ends with what result holds ---

bool answer_help_or_version(const ConsoleOptions& options, RunResult& result) {
  if (options.answer == ConsoleAnswer::help) result.output = console_help_text();
  if (options.answer == ConsoleAnswer::version)
    result.output = std::string(app_name) + " " + std::string(console_version) + "\n";
  return options.answer == ConsoleAnswer::none;
}

// While the log is open a stop signal ends the run through its shutdown row
// (main prints and takes the status the signal would have given).
bool write_log_row(const ConsoleOptions& options, RunResult& result) {
  if (options.logging.empty()) return true;
  std::string error_line;
  if (!stop_signals_install(console_stop_signals, error_line)) {
    result = failed(std::move(result), "prioscope: error: cannot catch stop signals: " + error_line, 1);
    return false;
  }
  int log_status = 0;
  if (console_log_sample(options.logging, error_line, log_status)) return true;
  // A stop that came while the row waited for the lock ends the run as the signal would.
  const int caught = stop_signal_caught();
  stop_signals_remove();
  result = failed(std::move(result), error_line, caught != 0 ? 128 + caught : log_status);
  return false;
}

// Goes to standard error, but the run goes on.
void add_verbose_line(const ConsoleOptions& options, RunResult& result) {
  if (options.verbosity != 1) return;
  result.errors.push_back(format_text("prioscope: console options: logging=%s interval=%gs verbosity=1",
                                      options.logging.empty() ? "off" : options.logging.c_str(),
                                      options.interval));
}

bool check_remaining_words(const ConsoleOptions& options, RunResult& result) {
  if (!options.unknown) return true;
  result = failed(std::move(result),
                  format_text("prioscope: unknown option %s", shown_word(*options.unknown).c_str()), 2);
  return false;
}

// When the scan ended and how long it took, for the metrics file.
struct ScanTimes {
  double end_unix_seconds = 0;
  double duration_seconds = 0;
};

bool scan_proc(const ConsoleOptions& options, const char* proc_root, ScanResult& scanned, ScanTimes& times,
               RunResult& result) {
  ScanOptions scan_options;
  scan_options.task_threads = options.task_threads;
  scan_options.need_every_stat_line = !options.metrics.empty();  // counts by kind: only stat lines say
  // The effective pass asks every task's slice itself, and needs every task's id.
  scan_options.slice_census = options.details && !options.effective;
  scan_options.keep_task_ids = options.effective;
  const timespec start = monotonic_now();
  scanned = scan_processes_with(proc_root, scan_options);
  times.duration_seconds = seconds_between(start, monotonic_now());
  times.end_unix_seconds = seconds_of(wall_now());
  if (scanned.error_number == 0) return true;
  result =
      failed(std::move(result), format_text("prioscope: /proc: %s", std::strerror(scanned.error_number)), 1);
  return false;
}

// Runs until stopped; the lines go out as they are made, so what is to be said
// before them (the verbose line) goes out first.
RunResult watch_changes(const ConsoleOptions& options, const char* proc_root,
                        std::optional<std::vector<ExpectRule>> rules, RunResult result) {
  if (options.selftest)
    return failed(std::move(result), "prioscope: error: --watch cannot be combined with --selftest", 2);
  // A watch prints changes; the set-up is one-shot's to tell (and reading it every interval would
  // tell the same).
  if (options.rt_check)
    return failed(std::move(result), "prioscope: error: --watch cannot be combined with --rt-check", 2);
  const WatchSettings settings{.proc_root = proc_root,
                               .interval = options.interval,
                               .threads = options.task_threads,
                               .no_kernel = options.no_kernel,
                               .json = options.json,
                               .details = options.details,
                               .effective = options.effective,
                               .metrics = options.metrics,
                               .logging = options.logging,
                               .expect = std::move(rules)};
  for (const std::string& line : result.errors) std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  return run_watch(settings);
}

// --rt-check's part of each output: text lines or JSON keys for the report, gauges for the metrics.
struct RtParts {
  std::string lines, keys, metrics;
};

// --rt-check: the machine's facts, read while the scan runs (the kernel may take milliseconds).
std::future<RtFacts> start_rt_facts(const ConsoleOptions& options, const ConsoleRoots& roots) {
  if (!options.rt_check) return {};
  return read_rt_facts_async(rt_roots(roots.proc, roots.sys), kernel_version_text());
}

RtParts rt_parts(const ConsoleOptions& options, const ConsoleRoots& roots, std::future<RtFacts>& reading,
                 const ScanResult& scanned) {
  RtParts parts;
  if (!options.rt_check) return parts;
  const RtFacts facts = reading.get();
  const std::vector<RtWarning> warnings = rt_warnings(facts, scanned.unusual, roots.proc);
  if (options.json)
    append_rt_json(parts.keys, facts, warnings);
  else
    append_rt_lines(parts.lines, facts, warnings);
  if (!options.metrics.empty()) append_rt_metrics(parts.metrics, facts, warnings);
  return parts;
}

// What the scan could not read fails the run; what was printed stays.
void add_scan_errors(const ScanResult& scanned, RunResult& result) {
  if (scanned.scanned == 0) {
    result.errors.push_back("prioscope: error: no process could be read from /proc");
    result.status = 1;
  }
  if (scanned.unreadable != 0) {
    result.errors.push_back(format_text("prioscope: error: %d processes could not be read: %s",
                                        static_cast<int>(scanned.unreadable),
                                        std::strerror(scanned.unreadable_error)));
    result.status = 1;
  }
}

void format_result(const ConsoleOptions& options, const ScanResult& scanned, const RtParts& rt,
                   RunResult& result) {
  ReportScope scope =
      report_scope(scanned, options.task_threads, options.no_kernel, options.selftest, options.effective);
  scope.lines_before_selftest = rt.lines;
  scope.keys_before_unusual = rt.keys;
  result.output = scan_report(scanned.unusual, scope, options.json);
  add_scan_errors(scanned, result);
}

// --expect asks for the drift alone: a self-test or a baseline would say something else,
// and a baseline is one scan's, not a watch's.
bool check_expect_forms(const ConsoleOptions& options, RunResult& result) {
  const char* other = nullptr;
  if (!options.expect.empty() && options.selftest) other = "--selftest";
  if (!options.expect.empty() && !options.baseline.empty()) other = "--baseline";
  if (other != nullptr) {
    result = failed(std::move(result),
                    format_text("prioscope: error: --expect cannot be combined with %s", other), 2);
    return false;
  }
  if (options.baseline.empty() || !options.watch) return true;
  result = failed(std::move(result), "prioscope: error: --baseline cannot be combined with --watch", 2);
  return false;
}

// The file is read before the scan: a line that does not parse stops the run.
bool load_rules(const ConsoleOptions& options, std::optional<std::vector<ExpectRule>>& rules,
                RunResult& result) {
  if (options.expect.empty()) return true;
  std::string error;
  rules.emplace();
  if (load_expectations(options.expect, options.task_threads, options.no_kernel, *rules, error)) return true;
  result = failed(std::move(result), std::move(error), 2);
  return false;
}

// Only the drift; status 3 when there is any, unless the scan failed (1).
DriftReport format_drift(const ConsoleOptions& options, const char* proc_root,
                         const std::vector<ExpectRule>& rules, const ScanResult& scanned, RunResult& result) {
  const ExpectCheck check = check_scan(proc_root, rules, scanned, options.task_threads, options.no_kernel);
  result.output = drift_output(check, rules, scanned.scanned, options.json);
  add_scan_errors(scanned, result);
  if (result.status == 0 && !check.report.drift.empty()) result.status = 3;
  return check.report;
}

// A scan that read nothing leaves an earlier baseline as it was; a file that cannot be
// written fails the run, the report stays. With --json the line goes to standard error,
// so that standard output stays one JSON document.
void write_baseline(const ConsoleOptions& options, const char* proc_root, const ScanResult& scanned,
                    RunResult& result) {
  if (options.baseline.empty() || scanned.scanned == 0) return;
  int rules = 0;
  const std::string text = scan_baseline_text(proc_root, scanned, options.no_kernel, utc_timestamp(), rules);
  std::string error;
  if (!write_replaced_file(options.baseline, text, baseline_file_kind, error)) {
    result.errors.push_back(std::move(error));
    result.status = 1;
    return;
  }
  const std::string line = format_text("baseline: %d rules written to %s", rules, options.baseline.c_str());
  if (options.json)
    result.errors.push_back(line);
  else
    result.output += line + "\n";
}

// A file that cannot be written fails the run; the report stays.
void write_metrics(const ConsoleOptions& options, const ScanResult& scanned, const ScanTimes& times,
                   const RtParts& rt, const LimitedCgroups* limited, RunResult& result,
                   std::string_view more = {}) {
  if (options.metrics.empty()) return;
  std::string error;
  if (write_scan_metrics(options.metrics, scanned, options.task_threads, times.end_unix_seconds,
                         times.duration_seconds, error, rt.metrics + std::string(more), limited))
    return;
  result.errors.push_back(std::move(error));
  result.status = 1;
}

}  // namespace

// --- options ---

std::span<const ConsoleOption> console_option_table() { return console_options; }

bool parse_console_options(const std::vector<std::string>& args, ConsoleOptions& options,
                           std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const ConsoleOption* option = find_option(args[i]);
    if (option == nullptr) {
      if (!options.unknown) options.unknown = args[i];
      continue;
    }
    ConsoleParse parse{*option, std::nullopt, options, {}};
    if (option->takes_value) parse.value = option_value(args, i);
    if (!option->apply(parse)) {
      error = std::move(parse.error);
      return false;
    }
  }
  return true;
}

const std::string& console_help_text() {
  static const std::string text = build_help_text();
  return text;
}

// --- running ---

RunResult run_console(const std::vector<std::string>& args) { return run_console_at(args, ConsoleRoots{}); }

RunResult run_console_in(const std::vector<std::string>& args, const char* proc_root) {
  return run_console_at(args, ConsoleRoots{.proc = proc_root});
}

RunResult run_console_at(const std::vector<std::string>& args, const ConsoleRoots& roots) {
  const char* proc_root = roots.proc;
  RunResult result;
  ConsoleOptions options;
  std::string error;
  if (!parse_console_options(args, options, error)) return failed(std::move(result), std::move(error), 2);
  if (!answer_help_or_version(options, result)) return result;
  if (!options.watch && !write_log_row(options, result)) return result;  // a watch logs after each scan
  add_verbose_line(options, result);
  if (!check_remaining_words(options, result)) return result;
  if (!check_expect_forms(options, result)) return result;
  std::optional<std::vector<ExpectRule>> rules;
  if (!load_rules(options, rules, result)) return result;
  if (options.watch) return watch_changes(options, proc_root, std::move(rules), std::move(result));
  std::future<RtFacts> rt_facts = start_rt_facts(options, roots);
  ScanResult scanned;
  ScanTimes times;
  if (!scan_proc(options, proc_root, scanned, times, result)) return result;
  // Before the details: the tasks listed for their share get theirs too.
  std::optional<LimitedCgroups> limited;
  if (options.effective) limited = add_effective(scanned, proc_root, options.task_threads);
  if (options.details) {
    DetailsRun details;
    add_details(scanned.unusual, options.no_kernel, proc_root, scanned.slices, details);
  }
  const RtParts rt = rt_parts(options, roots, rt_facts, scanned);
  if (rules) {
    std::string gauges;
    append_expect_metrics(gauges, format_drift(options, proc_root, *rules, scanned, result));
    write_metrics(options, scanned, times, rt, limited ? &*limited : nullptr, result, gauges);
    return result;
  }
  format_result(options, scanned, rt, result);
  write_baseline(options, proc_root, scanned, result);
  write_metrics(options, scanned, times, rt, limited ? &*limited : nullptr, result);
  return result;
}

RunResult check_window_only_options(bool screenshot, bool logging, bool display_set) {
  RunResult result;
  // Without the window nothing would ever write the file these options name.
  const char* why =
      display_set ? "not opened when arguments follow the common options" : "DISPLAY is not set";
  for (const auto& [given, name] : {std::pair{screenshot, "--screenshot"}, std::pair{logging, "--logging"}}) {
    if (!given) continue;
    result.errors.push_back(format_text("prioscope: error: %s needs the window (%s)", name, why));
    result.status = 1;
  }
  return result;
}
