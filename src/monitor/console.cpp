#include "monitor/console.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

#include "app/identity.h"
#include "app/option_values.h"
#include "eventlog/csv_log.h"
#include "monitor/json_report.h"
#include "monitor/metrics.h"
#include "monitor/report.h"
#include "monitor/scan.h"

namespace {

// Options of the graphical front-end, refused here.
constexpr const char* gui_options[] = {"--theme", "--geometry", "--fullscreen", "--screenshot"};

bool is_help_or_version(std::string_view arg) { return arg == "--help" || arg == "-h" || arg == "--version"; }

// Longest accepted --interval; infinity and the largest finite values are refused.
constexpr double longest_interval_seconds = 1e308;

double clock_seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

JsonSummary json_summary(const ScanResult& scan, bool threads, bool selftest) {
  JsonSummary summary;
  summary.scanned = scan.scanned;
  summary.threads = threads;
  summary.threads_scanned = scan.threads_scanned;
  for (const ProcInfo& info : scan.unusual) {
    const bool thread = info.thread_of != 0;
    ++(thread ? summary.threads_listed : summary.listed);
    if (is_real_time(info)) ++(thread ? summary.threads_real_time : summary.real_time);
  }
  summary.selftest_ok = selftest && scan.scanned > 0;
  return summary;
}

RunResult failed(RunResult result, std::string line, int status) {
  result.errors.push_back(std::move(line));
  result.status = status;
  return result;
}

}  // namespace

const char* console_help_text() {
  return "prioscope - processes with unusual nice/priority values\n"
         "Usage: prioscope [--selftest] [--threads]\n"
         "  --selftest  scan and report counts, exit 0\n"
         "  --threads   also list the unusual threads of each process\n"
         "  --help      show this help\n"
         "common console options:\n"
         "  --help                 show this help and exit 0\n"
         "  --version              print app name + version and exit 0\n"
         "  --logging FILE.csv     CSV log, append (header "
         "timestamp,app,event,processes_total,processes_running,processes_sleeping,processes_zombie,"
         "threads_total)\n"
         "  --interval SECONDS     logging sample interval (default 5, must be > 0)\n"
         "  --verbose / --quiet    common-option diagnostics\n";
}

RunResult run_console(const std::vector<std::string>& args) { return run_console_in(args, "/proc"); }

RunResult run_console_in(const std::vector<std::string>& args, const char* proc_root) {
  RunResult result;
  bool help_or_version = false;
  for (const std::string& arg : args)
    if (is_help_or_version(arg)) help_or_version = true;

  std::string logging;
  std::string metrics;
  double interval = 5.0;
  int verbosity = 0;
  std::vector<std::string> remaining;

  // Option loop: the first matching rule applies.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const char* gui_option = nullptr;
    for (const char* option : gui_options)
      if (is_option_form(arg, option)) gui_option = option;
    if (gui_option)
      return failed(
          std::move(result),
          format_text("prioscope: error: console-only app: GUI option %s is not supported", gui_option), 2);
    if (is_option_form(arg, "--logging")) {
      const std::optional<std::string> value = option_value(args, i);
      if (!value || value->empty())
        return failed(std::move(result), "prioscope: error: --logging needs a file", 2);
      logging = *value;
    } else if (is_option_form(arg, "--metrics")) {
      const std::optional<std::string> value = option_value(args, i);
      if (!value || value->empty())
        return failed(std::move(result), "prioscope: error: --metrics needs a file", 2);
      metrics = *value;
    } else if (is_option_form(arg, "--interval")) {
      const std::optional<std::string> value = option_value(args, i);
      if (!value)
        return failed(std::move(result), "prioscope: error: --interval needs a value (seconds > 0)", 2);
      if (!parse_seconds(*value, longest_interval_seconds, interval))
        return failed(
            std::move(result),
            format_text("prioscope: error: invalid --interval '%s' (want seconds > 0)", value->c_str()), 2);
    } else if (arg == "--verbose") {
      verbosity = 1;
    } else if (arg == "--quiet") {
      verbosity = -1;
    } else {
      remaining.push_back(arg);
    }
  }

  // Help and version: the first of them among what was not consumed as a value.
  if (help_or_version) {
    for (const std::string& arg : remaining) {
      if (arg == "--version") {
        result.output = std::string(app_name) + " " + std::string(console_version) + "\n";
        return result;
      }
      if (arg == "--help" || arg == "-h") {
        result.output = console_help_text();
        return result;
      }
    }
  }

  if (!logging.empty()) {
    std::string error_line;
    int log_status = 0;
    if (!console_log_sample(logging, error_line, log_status))
      return failed(std::move(result), error_line, log_status);
  }

  if (verbosity == 1)
    result.errors.push_back(format_text("prioscope: console options: logging=%s interval=%gs verbosity=1",
                                        logging.empty() ? "off" : logging.c_str(), interval));

  bool selftest = false;
  bool json = false;
  ScanOptions scan_options;
  for (const std::string& arg : remaining) {
    if (arg == "--selftest")
      selftest = true;
    else if (arg == "--threads")
      scan_options.task_threads = true;
    else if (arg == "--json")
      json = true;
    else
      return failed(std::move(result), format_text("prioscope: unknown option %s", arg.c_str()), 2);
  }

  const double scan_start = clock_seconds(CLOCK_MONOTONIC);
  ScanResult scan = scan_processes_with(proc_root, scan_options);
  const double scan_end = clock_seconds(CLOCK_MONOTONIC);
  const double scan_end_unix = clock_seconds(CLOCK_REALTIME);
  if (scan.error_number != 0)
    return failed(std::move(result), format_text("prioscope: /proc: %s", std::strerror(scan.error_number)),
                  1);
  if (json)
    result.output = json_report(json_summary(scan, scan_options.task_threads, selftest), scan.unusual);
  else
    format_report(
        result.output, scan.unusual, scan.scanned, selftest,
        scan_options.task_threads ? std::optional<std::uint32_t>(scan.threads_scanned) : std::nullopt);
  if (scan.scanned == 0) {
    result.errors.push_back("prioscope: error: no process could be read from /proc");
    result.status = 1;
  }
  if (!metrics.empty()) {
    MetricCounts counts = metric_counts(scan, scan_options.task_threads);
    counts.scan_timestamp_seconds = scan_end_unix;
    counts.scan_duration_seconds = scan_end - scan_start;
    std::string error;
    if (!write_metrics_file(metrics, format_metrics(counts), error)) {
      result.errors.push_back(std::move(error));
      result.status = 1;
    }
  }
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
