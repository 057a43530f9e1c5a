// Console report benchmark: a whole `prioscope --logic run` and an in-process
// scan_processes() against ps and against a bare /proc read loop, with 0, 2000
// and 8000 extra idle processes. Prints a table of medians, ratios, system
// calls per process and peak resident memory, then which goals are met.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "idle_processes.h"
#include "monitor/scan.h"
#include "spawn.h"

namespace {

constexpr int extra_sizes[] = {0, 2000, 8000};
constexpr double console_goal = 0.30;  // whole console run / ps, at 2000 and 8000
constexpr double scan_goal = 1.20;     // scan_processes / floor loop
constexpr double syscall_goal = 4.0;   // scan_processes system calls per process

// Settings from the command line.
struct BenchOptions {
  int process_runs = 15;     // whole-process runs per figure
  int in_process_runs = 31;  // in-process runs per figure
  bool strict = false;       // exit 3 when a goal is missed
};

// Everything measured at one process-table size.
struct SizeFigures {
  int extra = 0;
  int processes = 0;  // /proc entries while measuring
  double ps_seconds = 0;
  double console_seconds = 0;
  long ps_rss_kib = 0;
  long console_rss_kib = 0;
  double scan_seconds = 0;
  double floor_seconds = 0;
  long ps_calls = -1;
  long console_calls = -1;
  long scan_calls = -1;
  long floor_calls = -1;
  bool console_valid = false;
  std::string console_check;  // what the check run saw
};

template <typename T>
T median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  if (n == 0) return T{};
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int count_processes() {
  int n = 0;
  if (DIR* dir = opendir("/proc")) {
    while (dirent* entry = readdir(dir))
      if (is_digit(entry->d_name[0])) ++n;
    closedir(dir);
  }
  return n;
}

// The floor: opendir/readdir, and open/read/close of every stat file, nothing else.
long floor_loop() {
  long bytes = 0;
  DIR* dir = opendir("/proc");
  if (!dir) return -1;
  char path[512];
  char buffer[2048];
  while (dirent* entry = readdir(dir)) {
    if (!is_digit(entry->d_name[0])) continue;
    std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
    int fd = open(path, O_RDONLY);
    if (fd < 0) continue;
    ssize_t got = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (got > 0) bytes += got;
  }
  closedir(dir);
  return bytes;
}

std::string self_path() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

// Paths of the programs the benchmark runs.
struct Programs {
  std::string prioscope = PRIOSCOPE_BINARY;
  std::string ps;
  std::string strace;  // empty: system calls are not counted
  std::string self;
  std::vector<std::string> ps_argv() const {
    return {ps, "-e", "-o", "pid=,comm=,nice=,priority=,rtprio=,policy="};
  }
  std::vector<std::string> console_argv() const { return {prioscope, "--logic", "run"}; }
};

// One captured console run: status 0 and a report whose count is near the table size.
void check_console_run(const Programs& programs, SizeFigures& figures) {
  ChildRun run = run_child(programs.console_argv(), true);
  if (!run.ok) {
    figures.console_check = run.error;
    return;
  }
  const char* marker = " processes scanned, ";
  std::size_t at = run.output.find(marker);
  if (run.status != 0 || at == std::string::npos) {
    figures.console_check = "status " + std::to_string(run.status) + ", " +
                            std::to_string(run.output.size()) + " bytes of output, no report line";
    return;
  }
  std::size_t line_start = run.output.rfind('\n', at);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  long scanned = std::strtol(run.output.c_str() + line_start, nullptr, 10);
  if (scanned < figures.processes * 9 / 10) {
    figures.console_check = "report counts " + std::to_string(scanned) + " of " +
                            std::to_string(figures.processes) + " processes";
    return;
  }
  figures.console_valid = true;
  figures.console_check = "report ok, " + std::to_string(scanned) + " scanned";
}

bool measure_whole_processes(const Programs& programs, const BenchOptions& options, SizeFigures& figures,
                             std::string& error) {
  std::vector<double> ps_times, console_times;
  std::vector<long> ps_rss, console_rss;
  // One unmeasured warm-up each, then interleaved so drift hits both alike.
  for (int i = -1; i < options.process_runs; ++i) {
    ChildRun ps = run_child(programs.ps_argv(), false);
    ChildRun console = run_child(programs.console_argv(), false);
    if (!ps.ok || ps.status != 0) {
      error = "ps: " + (ps.ok ? "exit status " + std::to_string(ps.status) : ps.error);
      return false;
    }
    if (!console.ok) {
      error = "prioscope: " + console.error;
      return false;
    }
    if (i < 0) continue;
    ps_times.push_back(ps.seconds);
    console_times.push_back(console.seconds);
    ps_rss.push_back(ps.max_rss_kib);
    console_rss.push_back(console.max_rss_kib);
  }
  figures.ps_seconds = median(ps_times);
  figures.console_seconds = median(console_times);
  figures.ps_rss_kib = median(ps_rss);
  figures.console_rss_kib = median(console_rss);
  return true;
}

void measure_in_process(const BenchOptions& options, SizeFigures& figures) {
  std::vector<double> scan_times, floor_times;
  volatile long sink = 0;
  for (int i = -1; i < options.in_process_runs; ++i) {
    double start = now_seconds();
    ScanResult result = scan_processes();
    double middle = now_seconds();
    long bytes = floor_loop();
    double end = now_seconds();
    sink = sink + static_cast<long>(result.scanned) + bytes;
    if (i < 0) continue;
    scan_times.push_back(middle - start);
    floor_times.push_back(end - middle);
  }
  figures.scan_seconds = median(scan_times);
  figures.floor_seconds = median(floor_times);
}

void count_calls(const Programs& programs, SizeFigures& figures, std::vector<std::string>& notes) {
  if (programs.strace.empty()) return;
  struct Target {
    long* calls;
    std::vector<std::string> argv;
    const char* name;
  };
  Target targets[] = {
      {&figures.ps_calls, programs.ps_argv(), "ps"},
      {&figures.console_calls, programs.console_argv(), "console run"},
      {&figures.scan_calls, {programs.self, "--scan-once"}, "scan_processes"},
      {&figures.floor_calls, {programs.self, "--floor-once"}, "floor loop"},
  };
  for (Target& target : targets) {
    std::string error;
    *target.calls = count_system_calls(programs.strace, target.argv, error);
    if (*target.calls < 0) notes.push_back(std::string("strace of ") + target.name + ": " + error);
  }
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// System calls per extra process between the base size and this one.
std::string per_process(long calls, long base_calls, int processes, int base_processes) {
  if (calls < 0 || base_calls < 0 || processes <= base_processes) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f",
                static_cast<double>(calls - base_calls) / static_cast<double>(processes - base_processes));
  return text;
}

double per_process_value(long calls, long base_calls, int processes, int base_processes) {
  if (calls < 0 || base_calls < 0 || processes <= base_processes) return -1;
  return static_cast<double>(calls - base_calls) / static_cast<double>(processes - base_processes);
}

void print_tables(const std::vector<SizeFigures>& sizes, const Programs& programs,
                  const BenchOptions& options, const ChildRun& spawn_floor) {
  std::printf("\nWhole processes (fork, exec, wait4; stdout to /dev/null), median of %d runs\n",
              options.process_runs);
  std::printf("  ps      = %s -e -o pid=,comm=,nice=,priority=,rtprio=,policy=\n", programs.ps.c_str());
  std::printf("  console = %s --logic run\n", programs.prioscope.c_str());
  std::printf("%7s %7s | %10s %11s %11s | %9s %11s %10s\n", "extra", "procs", "ps ms", "console ms",
              "console/ps", "ps KiB", "console KiB", "KiB c/ps");
  for (const SizeFigures& f : sizes)
    std::printf("%7d %7d | %10.2f %11.2f %11.3f | %9ld %11ld %10.3f%s\n", f.extra, f.processes,
                f.ps_seconds * 1e3, f.console_seconds * 1e3, ratio(f.console_seconds, f.ps_seconds),
                f.ps_rss_kib, f.console_rss_kib,
                ratio(static_cast<double>(f.console_rss_kib), static_cast<double>(f.ps_rss_kib)),
                f.console_valid ? "" : "  (console output invalid)");
  std::printf(
      "  spawn floor: /bin/true takes %.2f ms, ru_maxrss %ld KiB (the forked copy of this process "
      "counts into every child's ru_maxrss)\n",
      spawn_floor.seconds * 1e3, spawn_floor.max_rss_kib);

  std::printf("\nIn process, median of %d runs\n", options.in_process_runs);
  std::printf("  floor = opendir/readdir + open/read/close of every /proc/<pid>/stat\n");
  std::printf("%7s %7s | %10s %10s %11s | %9s %10s\n", "extra", "procs", "scan ms", "floor ms", "scan/floor",
              "floor/ps", "scan us/p");
  for (const SizeFigures& f : sizes)
    std::printf("%7d %7d | %10.3f %10.3f %11.3f | %9.3f %10.3f\n", f.extra, f.processes, f.scan_seconds * 1e3,
                f.floor_seconds * 1e3, ratio(f.scan_seconds, f.floor_seconds),
                ratio(f.floor_seconds, f.ps_seconds), f.scan_seconds * 1e6 / f.processes);

  std::printf("\nSystem calls (strace -f -c), total and per extra process against extra=0\n");
  if (programs.strace.empty()) {
    std::printf("  strace not found: not counted\n");
    return;
  }
  std::printf("%7s %7s | %9s %9s %9s %9s | %7s %8s %7s %7s\n", "extra", "procs", "ps", "console", "scan",
              "floor", "ps/p", "cons/p", "scan/p", "floor/p");
  const SizeFigures& base = sizes.front();
  for (const SizeFigures& f : sizes)
    std::printf("%7d %7d | %9ld %9ld %9ld %9ld | %7s %8s %7s %7s\n", f.extra, f.processes, f.ps_calls,
                f.console_calls, f.scan_calls, f.floor_calls,
                per_process(f.ps_calls, base.ps_calls, f.processes, base.processes).c_str(),
                per_process(f.console_calls, base.console_calls, f.processes, base.processes).c_str(),
                per_process(f.scan_calls, base.scan_calls, f.processes, base.processes).c_str(),
                per_process(f.floor_calls, base.floor_calls, f.processes, base.processes).c_str());
}

// Prints one goal line; returns whether it is met.
bool print_goal(bool met, bool known, const std::string& text) {
  std::printf("  [%s] %s\n", !known ? "n/a   " : met ? "met   " : "MISSED", text.c_str());
  return met || !known;
}

bool print_goals(const std::vector<SizeFigures>& sizes) {
  std::printf("\nGoals\n");
  bool all = true;
  char text[256];
  for (const SizeFigures& f : sizes) {
    if (f.extra == 0) continue;
    double r = ratio(f.console_seconds, f.ps_seconds);
    std::snprintf(text, sizeof text, "console run <= %.2f x ps at %d extra: %.3f", console_goal, f.extra, r);
    all &= print_goal(r <= console_goal, f.console_valid, text);
  }
  for (const SizeFigures& f : sizes) {
    double r = ratio(f.scan_seconds, f.floor_seconds);
    std::snprintf(text, sizeof text, "scan_processes <= %.2f x floor at %d extra: %.3f", scan_goal, f.extra,
                  r);
    all &= print_goal(r <= scan_goal, true, text);
  }
  const SizeFigures& base = sizes.front();
  const SizeFigures& last = sizes.back();
  double calls = per_process_value(last.scan_calls, base.scan_calls, last.processes, base.processes);
  std::snprintf(text, sizeof text, "scan_processes <= %.0f system calls per process: %.2f", syscall_goal,
                calls);
  all &= print_goal(calls <= syscall_goal, calls >= 0, text);
  std::snprintf(text, sizeof text, "console peak RSS <= ps peak RSS at %d extra: %ld KiB vs %ld KiB",
                last.extra, last.console_rss_kib, last.ps_rss_kib);
  all &= print_goal(last.console_rss_kib <= last.ps_rss_kib, last.console_valid, text);
  return all;
}

bool parse_options(int argc, char** argv, BenchOptions& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--strict") {
      options.strict = true;
    } else if (arg == "--runs" && i + 1 < argc) {
      options.process_runs = std::max(1, std::atoi(argv[++i]));
      options.in_process_runs = 2 * options.process_runs + 1;
    } else {
      std::fprintf(stderr,
                   "usage: bench_console [--runs N] [--strict]\n"
                   "  --runs N   whole-process runs per figure (default 15; in-process 2N+1)\n"
                   "  --strict   exit 3 when a goal is missed\n");
      return false;
    }
  }
  return true;
}

int run_benchmark(const BenchOptions& options) {
  Programs programs;
  programs.ps = find_program("ps");
  programs.strace = find_program("strace");
  programs.self = self_path();
  if (programs.ps.empty()) {
    std::fprintf(stderr, "bench_console: ps not found in PATH\n");
    return 1;
  }
  if (find_program(programs.prioscope).empty()) {
    std::fprintf(stderr, "bench_console: %s is not an executable\n", programs.prioscope.c_str());
    return 1;
  }

  std::string notes, error;
  if (!prepare_process_limits(extra_sizes[std::size(extra_sizes) - 1], notes, error)) {
    std::fprintf(stderr, "bench_console: %s\n", error.c_str());
    return 1;
  }
  std::printf("prioscope console benchmark: %ld CPUs; %s\n", sysconf(_SC_NPROCESSORS_ONLN), notes.c_str());
  std::fflush(stdout);

  install_cleanup_handlers();
  IdleProcesses idle;
  std::vector<SizeFigures> sizes;
  std::vector<std::string> problems;
  ChildRun spawn_floor;
  for (int extra : extra_sizes) {
    double start = now_seconds();
    if (!grow_idle_processes(idle, extra, error)) {
      stop_idle_processes(idle);
      std::fprintf(stderr, "bench_console: %s\n", error.c_str());
      return 1;
    }
    SizeFigures figures;
    figures.extra = extra;
    figures.processes = count_processes();
    if (extra == 0) spawn_floor = run_child({"/bin/true"}, false);
    check_console_run(programs, figures);
    if (!measure_whole_processes(programs, options, figures, error)) {
      stop_idle_processes(idle);
      std::fprintf(stderr, "bench_console: %s\n", error.c_str());
      return 1;
    }
    measure_in_process(options, figures);
    count_calls(programs, figures, problems);
    std::printf("  extra %5d: %d processes, console check: %s (%.1f s)\n", extra, figures.processes,
                figures.console_check.c_str(), now_seconds() - start);
    std::fflush(stdout);
    sizes.push_back(figures);
  }
  stop_idle_processes(idle);

  print_tables(sizes, programs, options, spawn_floor);
  for (const std::string& problem : problems) std::printf("  note: %s\n", problem.c_str());
  bool all = print_goals(sizes);
  std::fflush(stdout);
  return all || !options.strict ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  // Single passes run under strace to count system calls.
  if (argc == 2 && std::strcmp(argv[1], "--scan-once") == 0) return scan_processes().scanned > 0 ? 0 : 1;
  if (argc == 2 && std::strcmp(argv[1], "--floor-once") == 0) return floor_loop() > 0 ? 0 : 1;
  BenchOptions options;
  if (!parse_options(argc, argv, options)) return 2;
  return run_benchmark(options);
}
