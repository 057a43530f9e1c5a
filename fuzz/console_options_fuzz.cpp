// The console front-end's option handling against a slow reference of its
// steps. The input is one configuration byte and then the arguments,
// NUL-separated. The scan runs on an empty or a missing directory instead of
// /proc (and --rt-check reads an empty directory instead of /sys), and the
// working directory is a private one, so a log path (never one with a '/')
// can only create files there; they are removed after each input.
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "eventlog/csv_log.h"
#include "fuzz_support.h"
#include "monitor/console.h"

namespace {

constexpr const char* console_header =
    "timestamp,app,event,processes_total,processes_running,processes_sleeping,processes_zombie,threads_total";

struct Dirs {
  std::string work, empty_proc, missing_proc, empty_sys;
};

const Dirs& dirs() {
  static const Dirs* d = [] {
    auto* made = new Dirs;
    made->work = (fuzz_temp_dir() / "work").string();
    made->empty_proc = (fuzz_temp_dir() / "proc-empty").string();
    made->missing_proc = (fuzz_temp_dir() / "proc-missing").string();
    made->empty_sys = (fuzz_temp_dir() / "sys-empty").string();
    std::filesystem::create_directory(made->work);
    std::filesystem::create_directory(made->empty_proc);
    std::filesystem::create_directory(made->empty_sys);
    return made;
  }();
  return *d;
}

// The options the reference below models, with whether each takes a value
// (the window's options are refused in both forms). A row of the console's
// table that is missing here, or differs, stops the target before any input.
struct Modelled {
  const char* name;
  bool takes_value;
};
constexpr Modelled modelled_options[] = {
    {"--theme", true},     {"--geometry", true}, {"--fullscreen", true}, {"--screenshot", true},
    {"--selftest", false}, {"--threads", false}, {"--no-kernel", false}, {"--json", false},
    {"--metrics", true},   {"--help", false},    {"-h", false},          {"--version", false},
    {"--logging", true},   {"--interval", true}, {"--verbose", false},   {"--quiet", false},
    {"--watch", false},    {"--details", false}, {"--effective", false}, {"--rt-check", false},
    {"--expect", true},    {"--baseline", true},
};

void check_table_is_modelled() {
  for (const ConsoleOption& row : console_option_table()) {
    bool known = false;
    for (const Modelled& m : modelled_options)
      if (row.name == m.name && row.takes_value == m.takes_value) known = true;
    if (!known)
      fuzz_fail(__FILE__, __LINE__, "console option the reference does not model", std::string(row.name));
  }
  for (const Modelled& m : modelled_options) {
    bool listed = false;
    for (const ConsoleOption& row : console_option_table())
      if (row.name == m.name) listed = true;
    if (!listed) fuzz_fail(__FILE__, __LINE__, "modelled option missing from the console's table", m.name);
  }
}

bool matches(const std::string& arg, const std::string& name) {
  return arg == name ||
         (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 && arg[name.size()] == '=');
}

std::string cut(std::string text) {
  if (text.size() > 8191) text.resize(8191);
  return text;
}

// The reference: the expected result, and the log path when the run reaches the log.
struct Expected {
  RunResult result;
  std::string log_path;  // non-empty: the run names a log here
  bool log_refused = false;
  bool log_written = false;                           // the log holds a sample row and the shutdown row
  std::string sample_row = ",prioscope,sample,,,,,";  // its sample row after the time
  std::string metrics_path;   // the --metrics path given; a scan that read nothing writes nothing there
  std::string expect_path;    // the --expect path given: never a file here (see below)
  std::string baseline_path;  // the --baseline path given; a scan that read nothing writes nothing there
};

// The checks before a scan that --expect and --baseline add, after the unknown words: the
// forms that say something else, then the rules file, which is never there in the empty
// working directory. An empty text: the run goes on.
std::string expect_refusal(const std::string& expect, const std::string& baseline, bool selftest,
                           bool watch) {
  if (!expect.empty() && !baseline.empty())
    return "prioscope: error: --expect cannot be combined with --baseline";
  if (!expect.empty() && selftest) return "prioscope: error: --expect cannot be combined with --selftest";
  if (!baseline.empty() && watch) return "prioscope: error: --baseline cannot be combined with --watch";
  if (expect.empty()) return "";
  const int error = expect == "." || expect == ".." ? EISDIR : expect.size() > 255 ? ENAMETOOLONG : ENOENT;
  return cut("prioscope: error: cannot read " + expect + ": " + std::strerror(error));
}

// Only these cannot be a file in the empty working directory.
bool refused_here(const std::string& path) { return path == "." || path == ".." || path.size() > 255; }

// A watch in the fuzz directories ends after its first scan: an empty tree has no
// process, a missing one cannot be read. Its lines go to standard output as they
// are made, not into the result, and so does the verbose line (already in the errors
// given) once the watch begins. Its log row, written after the scan, has the counts.
Expected watch_reference(Expected e, const std::vector<std::string>& rest, const std::string& metrics,
                         bool proc_missing) {
  const std::string refusal = [&] {
    bool selftest = false;
    for (const std::string& a : rest) selftest = selftest || a == "--selftest";
    return expect_refusal(e.expect_path, e.baseline_path, selftest, true);
  }();
  RunResult& r = e.result;
  auto fail = [&](const std::string& line, int status) {
    r.errors.push_back(line);
    r.status = status;
    return e;
  };
  bool selftest = false, rt_check = false;
  for (const std::string& a : rest) {
    if (a == "--selftest") selftest = true;
    if (a == "--rt-check") rt_check = true;
    if (a != "--threads" && a != "--selftest" && a != "--watch" && a != "--no-kernel" && a != "--json" &&
        a != "--details" && a != "--effective" && a != "--rt-check")
      return fail(cut("prioscope: unknown option " + displayed(a)), 2);
  }
  if (!refusal.empty()) return fail(refusal, 2);
  if (selftest) return fail("prioscope: error: --watch cannot be combined with --selftest", 2);
  if (rt_check) return fail("prioscope: error: --watch cannot be combined with --rt-check", 2);
  r.errors.clear();
  if (proc_missing) return fail(std::string("prioscope: /proc: ") + std::strerror(ENOENT), 1);
  if (!e.log_path.empty() && refused_here(e.log_path)) {
    e.log_refused = true;
    return fail("prioscope: error: cannot open logging file " + e.log_path, 2);
  }
  e.log_written = !e.log_path.empty();
  e.sample_row = ",prioscope,sample,0,0,0,0,0";
  // A scan that read nothing leaves the metrics file as it was: none here.
  e.metrics_path = metrics;
  return fail("prioscope: error: no process could be read from /proc", 1);
}

// The preemption word of this kernel's version text, the one fact --rt-check takes from
// outside the empty directories.
std::string preemption_word() {
  utsname names{};
  if (uname(&names) != 0) return "none";
  const std::string version = std::string(" ") + names.version + " ";
  if (version.find(" PREEMPT_RT ") != std::string::npos || version.find(" PREEMPT RT ") != std::string::npos)
    return "PREEMPT_RT";
  for (std::size_t at = version.find(" PREEMPT"); at != std::string::npos;
       at = version.find(" PREEMPT", at + 1)) {
    const std::size_t end = version.find(' ', at + 1);
    const std::string word = version.substr(at + 1, end - at - 1);
    if (word == "PREEMPT" || word.rfind("PREEMPT_", 0) == 0) return word;
  }
  return "none";
}

// --rt-check on an empty /proc and an empty /sys: every file absent.
std::string rt_lines() {
  const std::string word = preemption_word();
  return (word == "PREEMPT_RT" ? "rt: kernel: PREEMPT_RT\n" : "rt: kernel: not PREEMPT_RT (" + word + ")\n") +
         "rt: throttling: unknown (sched_rt_runtime_us: No such file or directory)\n"
         "rt: RT group scheduling: unknown (/proc/self/mountinfo: No such file or directory)\n"
         "rt: isolated CPUs: none; nohz_full: not built\n"
         "rt: sched_ext: not built\n";
}

std::string rt_keys() {
  return "\"rt\":{\"preempt\":\"" + preemption_word() +
         "\",\"rt_runtime_us\":null,\"rt_period_us\":null,\"rt_group_sched\":null,"
         "\"rt_refused_cgroups\":[],\"isolated\":\"\",\"nohz_full\":null,\"sched_ext\":\"not "
         "built\",\"warnings\":[]},";
}

Expected reference(const std::vector<std::string>& args, bool proc_missing) {
  Expected e;
  RunResult& r = e.result;
  auto fail = [&](const std::string& line, int status) {
    r.errors.push_back(line);
    r.status = status;
    r.output.clear();
    return e;
  };
  bool help_or_version = false;
  for (const std::string& a : args)
    if (a == "--help" || a == "-h" || a == "--version") help_or_version = true;
  std::string logging, metrics, expect, baseline;
  double interval = 5.0;
  int verbosity = 0;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    for (const char* gui : {"--theme", "--geometry", "--fullscreen", "--screenshot"})
      if (matches(a, gui))
        return fail(
            cut(std::string("prioscope: error: console-only app: GUI option ") + gui + " is not supported"),
            2);
    // --logging, --metrics, --expect, --baseline: a file after "=" or as the next argument.
    std::string* path = nullptr;
    std::string name;
    for (auto [option, target] : {std::pair{"--logging", &logging}, std::pair{"--metrics", &metrics},
                                  std::pair{"--expect", &expect}, std::pair{"--baseline", &baseline}})
      if (!path && matches(a, option)) {
        path = target;
        name = option;
      }
    if (path) {
      std::string v;
      if (a.size() > name.size()) {
        v = a.substr(name.size() + 1);
      } else if (i + 1 < args.size()) {
        v = args[++i];
      }
      if (v.empty()) return fail("prioscope: error: " + name + " needs a file", 2);
      *path = v;
    } else if (matches(a, "--interval")) {
      std::string v;
      if (a.size() > 10) {
        v = a.substr(11);
      } else if (i + 1 < args.size()) {
        v = args[++i];
      } else {
        return fail("prioscope: error: --interval needs a value (seconds > 0)", 2);
      }
      char* end = nullptr;
      const double x = std::strtod(v.c_str(), &end);
      if (!fuzz_decimal(v) || end != v.c_str() + v.size() || std::isnan(x) || x > 1e308 || !(x > 0))
        return fail(cut("prioscope: error: invalid --interval '" + v + "' (want seconds > 0)"), 2);
      interval = x;
    } else if (a == "--verbose") {
      verbosity = 1;
    } else if (a == "--quiet") {
      verbosity = -1;
    } else {
      rest.push_back(a);
    }
  }
  if (help_or_version)
    for (const std::string& a : rest) {
      if (a == "--version") {
        r.output = "prioscope 0.1.0\n";
        return e;
      }
      if (a == "--help" || a == "-h") {
        r.output = console_help_text();
        return e;
      }
    }
  const bool watch = std::find(rest.begin(), rest.end(), "--watch") != rest.end();
  e.log_path = logging;
  e.expect_path = expect;
  e.baseline_path = baseline;
  if (!logging.empty() && !watch) {
    if (refused_here(logging)) {
      e.log_refused = true;
      return fail("prioscope: error: cannot open logging file " + logging, 2);
    }
    e.log_written = true;
  }
  if (verbosity == 1) {
    char number[64];
    std::snprintf(number, sizeof number, "%g", interval);
    r.errors.push_back(
        cut("prioscope: console options: logging=" + (logging.empty() ? std::string("off") : logging) +
            " interval=" + number + "s verbosity=1"));
  }
  if (watch) return watch_reference(e, rest, metrics, proc_missing);
  bool threads = false, no_kernel = false, json = false, rt_check = false, effective = false,
       selftest = false;
  for (const std::string& a : rest) {
    if (a == "--threads")
      threads = true;
    else if (a == "--effective")
      effective = true;
    else if (a == "--no-kernel")
      no_kernel = true;
    else if (a == "--json")
      json = true;
    else if (a == "--rt-check")
      rt_check = true;
    else if (a == "--selftest")
      selftest = true;
    else if (a != "--details")  // no task in an empty tree: nothing to add to
      return fail(cut("prioscope: unknown option " + displayed(a)), 2);
  }
  if (const std::string refusal = expect_refusal(expect, baseline, selftest, false); !refusal.empty())
    return fail(refusal, 2);
  if (proc_missing) return fail(std::string("prioscope: /proc: ") + std::strerror(ENOENT), 1);
  // Nothing is scanned in an empty directory: the summaries alone (with --selftest
  // too), or the JSON object with its zeros, and the error.
  if (json) {
    r.output = "{\"scanned\":0,\"listed\":0,\"real_time\":0,";
    if (threads) r.output += "\"threads_scanned\":0,\"threads_listed\":0,\"threads_real_time\":0,";
    if (no_kernel) r.output += "\"kernel_not_listed\":0,\"kernel_not_listed_real_time\":0,";
    if (effective) r.output += "\"effective_listed\":0,";
    if (rt_check) r.output += rt_keys();
    r.output += "\"unusual\":[]}\n";
  } else {
    r.output = "0 processes scanned, 0 with unusual nice/priority (0 real-time)\n";
    if (threads) r.output += "0 other threads scanned, 0 with unusual nice/priority (0 real-time)\n";
    if (no_kernel) r.output += "0 kernel threads with unusual nice/priority not listed (0 real-time)\n";
    if (effective)
      r.output += "0 more listed for what autogroups, cgroups, clamps, slices or I/O classes change\n";
    if (rt_check) r.output += rt_lines();
  }
  r.errors.push_back("prioscope: error: no process could be read from /proc");
  r.status = 1;
  // A scan that read nothing leaves the metrics file as it was: none here.
  e.metrics_path = metrics;
  return e;
}

std::string joined(const std::vector<std::string>& list) {
  std::string s;
  for (const std::string& item : list) s += "[" + fuzz_escaped(item) + "]";
  return s;
}

// A console log row: the UTC timestamp, then the fixed rest.
bool is_row(const std::string& line, const char* rest) {
  if (line.size() != 20 + std::strlen(rest)) return false;
  for (std::size_t i = 0; i < 20; ++i) {
    const char c = line[i];
    const bool ok = (i == 4 || i == 7)     ? c == '-'
                    : i == 10              ? c == 'T'
                    : (i == 13 || i == 16) ? c == ':'
                    : i == 19              ? c == 'Z'
                                           : (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return line.compare(20, std::string::npos, rest) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 2048) return 0;
  static const bool table_checked = (check_table_is_modelled(), true);
  (void)table_checked;
  const Dirs& d = dirs();
  const bool proc_missing = data[0] & 1;
  const std::vector<std::string> args = fuzz_nul_separated_words(data, size);

  const Expected want = reference(args, proc_missing);
  // A path with a directory part could reach outside the private directory; a
  // metrics file renamed over the log would leave no log to check.
  if (want.log_path.find('/') != std::string::npos || want.metrics_path.find('/') != std::string::npos ||
      (!want.metrics_path.empty() && want.metrics_path == want.log_path))
    return 0;
  // The rules file is never there: one that names the log or a path elsewhere is not modelled.
  if (want.expect_path.find('/') != std::string::npos || want.baseline_path.find('/') != std::string::npos ||
      (!want.expect_path.empty() && want.expect_path == want.log_path))
    return 0;

  // Only the run itself sees the private directory as its working directory:
  // libFuzzer reads and writes its corpus by relative paths.
  const int caller_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (caller_dir < 0 || chdir(d.work.c_str()) != 0) fuzz_fail(__FILE__, __LINE__, "chdir", d.work);
  const RunResult got = run_console_at(
      args,
      {.proc = proc_missing ? d.missing_proc.c_str() : d.empty_proc.c_str(), .sys = d.empty_sys.c_str()});
  console_log_shutdown();
  if (fchdir(caller_dir) != 0) fuzz_fail(__FILE__, __LINE__, "fchdir", "back to the caller's directory");
  close(caller_dir);
  const std::string context = "args " + joined(args) + (proc_missing ? " (no proc)" : " (empty proc)");

  // The table: a status of 0, 1 or 2; every error leaves the output empty.
  FUZZ_CHECK(got.status == 0 || got.status == 1 || got.status == 2,
             "status " << got.status << "; " << context);
  if (got.status == 2)
    FUZZ_CHECK(got.output.empty() && !got.errors.empty(), "error with output; " << context);
  FUZZ_CHECK(got.status == want.result.status,
             "status " << got.status << ", expected " << want.result.status << "; " << context);
  FUZZ_CHECK(got.output == want.result.output, "output '" << fuzz_escaped(got.output) << "', expected '"
                                                          << fuzz_escaped(want.result.output) << "'; "
                                                          << context);
  if (want.log_refused) {
    // The system's reason may follow the path.
    FUZZ_CHECK(got.errors.size() == 1 && got.errors[0].rfind(want.result.errors[0], 0) == 0,
               "errors " << joined(got.errors) << "; " << context);
  } else {
    FUZZ_CHECK(got.errors == want.result.errors, "errors " << joined(got.errors) << ", expected "
                                                           << joined(want.result.errors) << "; " << context);
  }

  // A log that was written holds the header, one sample row and the shutdown row.
  if (want.log_written) {
    std::string content;
    FUZZ_CHECK(fuzz_read_file(std::filesystem::path(d.work) / want.log_path, content),
               "no log file " << fuzz_escaped(want.log_path) << "; " << context);
    const std::size_t first = content.find('\n');
    const std::size_t second = first == std::string::npos ? first : content.find('\n', first + 1);
    const std::size_t third = second == std::string::npos ? second : content.find('\n', second + 1);
    FUZZ_CHECK(third == content.size() - 1 && content.compare(0, first, console_header) == 0 &&
                   first == std::strlen(console_header) &&
                   is_row(content.substr(first + 1, second - first - 1), want.sample_row.c_str()) &&
                   is_row(content.substr(second + 1, third - second - 1), ",prioscope,shutdown,,,,,"),
               "log content '" << fuzz_escaped(content) << "'; " << context);
  }
  // Nothing but the log: a scan that read nothing writes no metrics file.
  const std::size_t expected_files = want.log_written ? 1 : 0;
  std::error_code ignored;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(d.work, ignored)) {
    (void)entry;
    ++files;
  }
  FUZZ_CHECK(files == expected_files,
             files << " files in the working directory, expected " << expected_files << "; " << context);
  for (const auto& entry : std::filesystem::directory_iterator(d.work, ignored))
    std::filesystem::remove_all(entry.path(), ignored);
  return 0;
}
