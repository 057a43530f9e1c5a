// bench_watch: one `prioscope --logic run --watch` at a large process table, with
// a one-thread scan, a one-shot run and a chrt probe taken in turns while it runs.
// See bench/README.md ("Watch").
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "idle_processes.h"
#include "live_child.h"
#include "monitor/scan.h"
#include "spawn.h"

namespace {

struct Settings {
  int extra = 8000;          // idle processes added to the table
  int scans = 200;           // the watch's scans measured up to
  int from_scan = 20;        // where the growth and the CPU per scan are counted from
  double interval = 0.1;     // the watch's --interval
  bool strict = false;       // exit 3 when a goal is missed
  bool shared_proc = false;  // measure on the machine's /proc, not in a private PID namespace
  double idle_share = 0;     // > 0: only the share of a core of two plain watches over this many seconds
};

// The plain watch (no --logging: the scan by system calls) at --interval 1, left
// alone: what share of one core it takes.
constexpr double idle_share_interval = 1.0;
constexpr double idle_share_goal = 5.0;      // percent of one core
constexpr double idle_share_settle_s = 5.0;  // from the start to the first reading

// Set in the environment of the benchmark re-run inside its namespace.
constexpr const char* inside_variable = "PRIOSCOPE_BENCH_WATCH_INSIDE";

// Runs this benchmark again as the first process of a private PID namespace with its own
// /proc, so that what other programs on the machine start and end does not reach the
// figures; returns only when that could not be done.
void rerun_in_private_namespace(int argc, char** argv) {
  const std::string unshare = find_program("unshare");
  if (unshare.empty() || std::getenv(inside_variable) != nullptr) return;
  const ChildRun probe = run_child({unshare, "--pid", "--fork", "--mount-proc", "/bin/true"}, false);
  if (!probe.ok || probe.status != 0) return;
  setenv(inside_variable, "1", 1);
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  std::vector<char*> args = {const_cast<char*>(unshare.c_str()), const_cast<char*>("--pid"),
                             const_cast<char*>("--fork"), const_cast<char*>("--mount-proc"), self};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  std::fflush(stdout);
  execv(unshare.c_str(), args.data());
  unsetenv(inside_variable);
}

// What the turns gathered.
struct Figures {
  std::vector<double> scan_cpu_ms;        // in-process one-thread scans, CPU time each
  std::vector<double> oneshot_cpu_ms;     // whole one-shot runs (one thread), user + system
  std::vector<long> oneshot_rss_kib;      // whole one-shot runs (the program's own threads), ru_maxrss
  std::vector<double> probe_ms;           // a scheduling change to its line
  long spawn_floor_kib = 0;               // ru_maxrss of /bin/true run the same way
  long rss_from = 0, rss_to = 0;          // the watch's VmRSS at from_scan and at scans
  long hwm_from = 0, hwm_to = 0;          // its VmHWM at the same moments
  double cpu_from_ms = 0, cpu_to_ms = 0;  // its user + system time at the same moments
  int scan_from = 0, scan_to = 0;         // the scan counts those were read at
  long watch_max_rss_kib = 0;             // its ru_maxrss at the end
  int watch_status = -1;
  const char* probe_kind = "chrt";
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long median(std::vector<long> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// A /proc/PID/status value in kB ("VmRSS", "VmHWM"); 0 when missing.
long status_kib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(std::string(key) + ":", 0) == 0) return std::atol(line.c_str() + std::strlen(key) + 1);
  return 0;
}

// User + system time of a process from its stat file, in ms.
double process_cpu_ms(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string word;
  double utime = 0, stime = 0;
  for (int field = 3; fields >> word; ++field) {
    if (field == 14) utime = std::atof(word.c_str());
    if (field == 15) {
      stime = std::atof(word.c_str());
      break;
    }
  }
  return (utime + stime) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Scans the watch has logged: one sample row each.
int logged_scans(const std::string& log) {
  std::ifstream in(log);
  int rows = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(",prioscope,sample,") != std::string::npos) ++rows;
  return rows;
}

// A child that only waits, to be rescheduled by the probes.
pid_t start_sleeper() {
  const pid_t pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  return pid;
}

// One probe: a change to the sleeper (FIFO 10 and back, or, without the privilege, a niced
// newcomer and its end) and the time until the watch prints its line. False on a time-out.
bool probe(LiveChild& watch, pid_t& sleeper, int turn, Figures& figures) {
  char id[16];
  std::snprintf(id, sizeof id, "%6d ", static_cast<int>(sleeper));
  const bool to_unusual = turn % 2 == 0;
  // The line's time ends in "Z"; then the mark and the id.
  const std::string mark = std::string(to_unusual ? "Z + " : "Z - ") + id;
  const std::size_t seen = watch.out.size();
  const double start = now_seconds();
  bool changed;
  if (figures.probe_kind == std::string("chrt")) {
    sched_param param{};
    param.sched_priority = to_unusual ? 10 : 0;
    changed = sched_setscheduler(sleeper, to_unusual ? SCHED_FIFO : SCHED_OTHER, &param) == 0;
  } else {
    changed = to_unusual ? setpriority(PRIO_PROCESS, static_cast<id_t>(sleeper), 5) == 0
                         : kill(sleeper, SIGKILL) == 0;
  }
  if (!changed) return false;
  const bool arrived = read_child_until(
      watch, [&](const LiveChild& c) { return c.out.find(mark, seen) != std::string::npos; }, 5000);
  if (arrived) figures.probe_ms.push_back((now_seconds() - start) * 1e3);
  if (figures.probe_kind != std::string("chrt") && !to_unusual) {
    while (waitpid(sleeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    sleeper = start_sleeper();
  }
  return arrived;
}

void one_thread_scan(Figures& figures) {
  ScanOptions options;
  options.reader_threads = 1;
  options.need_every_stat_line = true;  // as the watched run, which logs its count columns
  const double before = thread_cpu_ms();
  const ScanResult result = scan_processes_with("/proc", options);
  figures.scan_cpu_ms.push_back(thread_cpu_ms() - before);
  (void)result;
}

void one_shot_runs(const std::string& prioscope, Figures& figures) {
  const ChildRun own = run_child({prioscope, "--logic", "run"}, false);
  if (own.ok) figures.oneshot_rss_kib.push_back(own.max_rss_kib);
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  const ChildRun one = run_child({prioscope, "--logic", "run"}, false, {"TESSERA_SCAN_THREADS=1"});
  getrusage(RUSAGE_CHILDREN, &after);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; };
  if (one.ok)
    figures.oneshot_cpu_ms.push_back(ms(after.ru_utime) - ms(before.ru_utime) + ms(after.ru_stime) -
                                     ms(before.ru_stime));
}

// Runs the watch to settings.scans with the turns in between; false with error when it could not.
bool measure(const Settings& settings, Figures& figures, std::string& error) {
  char dir_pattern[] = "/tmp/prioscope-bench-watch-XXXXXX";
  if (!mkdtemp(dir_pattern)) {
    error = std::string("mkdtemp: ") + std::strerror(errno);
    return false;
  }
  const std::string log = std::string(dir_pattern) + "/watch.csv";
  const std::string prioscope = prioscope_path();
  figures.spawn_floor_kib = run_child({"/bin/true"}, false).max_rss_kib;

  pid_t sleeper = start_sleeper();
  sched_param param{};
  if (sched_setscheduler(sleeper, SCHED_OTHER, &param) != 0 || geteuid() != 0) figures.probe_kind = "renice";

  char interval[32];
  std::snprintf(interval, sizeof interval, "%g", settings.interval);
  LiveChild watch;
  if (!start_live_child(watch,
                        {prioscope, "--logic", "run", "--watch", "--interval", interval, "--logging", log},
                        {}, true)) {
    error = "the watch could not be started";
    return false;
  }
  set_measured_child(watch.pid);
  // The log is looked at between short reads of the output (a scan without changes prints nothing).
  auto wait_scans = [&](int count) {
    const double give_up = now_seconds() + 120 + count * settings.interval * 4;
    while (logged_scans(log) < count && now_seconds() < give_up)
      read_child_until(
          watch, [](const LiveChild&) { return false; }, 20);
    return logged_scans(log) >= count;
  };
  bool ok = wait_scans(settings.from_scan);
  if (ok) {
    figures.scan_from = logged_scans(log);
    figures.rss_from = status_kib(watch.pid, "VmRSS");
    figures.hwm_from = status_kib(watch.pid, "VmHWM");
    figures.cpu_from_ms = process_cpu_ms(watch.pid);
  }
  for (int turn = 0; ok && logged_scans(log) < settings.scans; ++turn) {
    if (!probe(watch, sleeper, turn, figures)) {
      error = "a probe's line did not come within 5 s";
      ok = false;
      break;
    }
    one_thread_scan(figures);
    one_shot_runs(prioscope, figures);
  }
  if (ok) {
    figures.scan_to = logged_scans(log);
    figures.rss_to = status_kib(watch.pid, "VmRSS");
    figures.hwm_to = status_kib(watch.pid, "VmHWM");
    figures.cpu_to_ms = process_cpu_ms(watch.pid);
  }
  signal_child(watch, SIGTERM);
  wait_for_child(watch, 10000);
  set_measured_child(0);
  figures.watch_status = watch.status;
  figures.watch_max_rss_kib = watch.max_rss_kib;
  kill(sleeper, SIGKILL);
  while (waitpid(sleeper, nullptr, 0) < 0 && errno == EINTR) {
  }
  std::remove(log.c_str());
  rmdir(dir_pattern);
  return ok;
}

bool parse_settings(int argc, char** argv, Settings& settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--strict") {
      settings.strict = true;
    } else if (arg == "--extra" && i + 1 < argc) {
      settings.extra = std::atoi(argv[++i]);
    } else if (arg == "--scans" && i + 1 < argc) {
      settings.scans = std::atoi(argv[++i]);
    } else if (arg == "--shared-proc") {
      settings.shared_proc = true;
    } else if (arg == "--interval" && i + 1 < argc) {
      settings.interval = std::atof(argv[++i]);
    } else if (arg == "--idle-share" && i + 1 < argc) {
      settings.idle_share = std::atof(argv[++i]);
    } else {
      std::fprintf(
          stderr,
          "usage: bench_watch [--extra N] [--scans N] [--interval SECONDS] [--shared-proc] [--strict]\n"
          "       bench_watch --idle-share SECONDS [--extra N] [--shared-proc] [--strict]\n");
      return false;
    }
  }
  return settings.extra >= 0 && settings.scans > settings.from_scan && settings.interval > 0 &&
         settings.idle_share >= 0;
}

bool goal(const char* what, double value, double limit, const char* unit);

// Two plain watches at once, one on every CPU this benchmark may use and one
// under `taskset -c` on the first two of them; their user + system time from
// idle_share_settle_s after the start over settings.idle_share seconds, as a
// share of one core. False when one could not run or did not end with status 0.
bool measure_idle_share(const Settings& settings) {
  const std::string prioscope = prioscope_path();
  const std::string taskset = find_program("taskset");
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  char interval[32];
  std::snprintf(interval, sizeof interval, "%g", idle_share_interval);
  const std::vector<std::string> watch_argv = {prioscope, "--logic",    "run",
                                               "--watch", "--interval", interval};
  struct Watch {
    std::string what;
    std::vector<std::string> argv;
    LiveChild child;
    double cpu_from_ms = 0, cpu_to_ms = 0;
  };
  std::deque<Watch> watches(1);  // a LiveChild stays where it is
  watches[0].what = "every CPU";
  watches[0].argv = watch_argv;
  if (!taskset.empty() && cpus.size() == 2) {
    Watch& two = watches.emplace_back();
    two.what = "taskset -c " + std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
    two.argv = {taskset, "-c", std::to_string(cpus[0]) + "," + std::to_string(cpus[1])};
    two.argv.insert(two.argv.end(), watch_argv.begin(), watch_argv.end());
  }
  const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  bool ok = null_fd >= 0;
  for (Watch& w : watches) ok = ok && start_live_child(w.child, w.argv, {}, true, null_fd);
  if (ok) {
    usleep(static_cast<useconds_t>(idle_share_settle_s * 1e6));
    for (Watch& w : watches) w.cpu_from_ms = process_cpu_ms(w.child.pid);
    usleep(static_cast<useconds_t>(settings.idle_share * 1e6));
    for (Watch& w : watches) w.cpu_to_ms = process_cpu_ms(w.child.pid);
  }
  bool met = ok;
  std::printf("plain watches (--interval %g, no --logging), CPU over %g s from %g s after the start:\n",
              idle_share_interval, settings.idle_share, idle_share_settle_s);
  for (Watch& w : watches) {
    signal_child(w.child, SIGTERM);
    wait_for_child(w.child, 10000);
    if (!ok) continue;
    const double share = (w.cpu_to_ms - w.cpu_from_ms) / (settings.idle_share * 1e3) * 100;
    std::printf("  %s: %.1f ms of CPU, ended with status %d\n", w.what.c_str(), w.cpu_to_ms - w.cpu_from_ms,
                w.child.status);
    met &= goal(("share of one core, " + w.what).c_str(), share, idle_share_goal, "%");
    met &= w.child.status == 0;
  }
  if (null_fd >= 0) close(null_fd);
  if (!ok) std::fprintf(stderr, "bench_watch: a watch could not be started\n");
  return met;
}

bool goal(const char* what, double value, double limit, const char* unit) {
  const bool met = value <= limit;
  std::printf("  %-44s %10.3f %-4s (goal <= %.3f) %s\n", what, value, unit, limit, met ? "ok" : "MISSED");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!parse_settings(argc, argv, settings)) return 1;
  if (!settings.shared_proc) rerun_in_private_namespace(argc, argv);
  const bool inside = std::getenv(inside_variable) != nullptr;
  std::string notes, error;
  if (!prepare_process_limits(settings.extra, notes, error)) {
    std::fprintf(stderr, "bench_watch: %s\n", error.c_str());
    return 1;
  }
  install_cleanup_handlers();
  IdleProcesses idle;
  if (!grow_idle_processes(idle, settings.extra, error)) {
    stop_idle_processes(idle);
    std::fprintf(stderr, "bench_watch: %s\n", error.c_str());
    return 1;
  }
  if (settings.idle_share > 0)
    std::printf("prioscope watch benchmark: %ld CPUs online, %d extra processes, share of a core, %s; %s\n",
                sysconf(_SC_NPROCESSORS_ONLN), settings.extra,
                inside ? "in a private PID namespace" : "on the machine's /proc", notes.c_str());
  else
    std::printf(
        "prioscope watch benchmark: %ld CPUs online, %d extra processes, --interval %g, %d scans, %s; %s\n",
        sysconf(_SC_NPROCESSORS_ONLN), settings.extra, settings.interval, settings.scans,
        inside ? "in a private PID namespace" : "on the machine's /proc", notes.c_str());
  std::fflush(stdout);
  if (settings.idle_share > 0) {
    const bool met = measure_idle_share(settings);
    stop_idle_processes(idle);
    return met || !settings.strict ? 0 : 3;
  }
  Figures f;
  const bool measured = measure(settings, f, error);
  stop_idle_processes(idle);
  if (!measured) {
    std::fprintf(stderr, "bench_watch: %s\n", error.c_str());
    return 1;
  }

  const int scans = f.scan_to - f.scan_from;
  const double watch_cpu_per_scan = scans > 0 ? (f.cpu_to_ms - f.cpu_from_ms) / scans : 0;
  const double scan_cpu = median(f.scan_cpu_ms);
  const long oneshot_rss = median(f.oneshot_rss_kib);
  std::printf("turns: %zu (a probe, a one-thread scan in process, two one-shot runs each)\n",
              f.probe_ms.size());
  std::printf("watch: scans %d..%d, CPU %.1f ms over %d scans, %.2f ms per scan; ended with status %d\n",
              f.scan_from, f.scan_to, f.cpu_to_ms - f.cpu_from_ms, scans, watch_cpu_per_scan, f.watch_status);
  std::printf(
      "one-thread scan in process: median CPU %.2f ms; one-shot run with one thread: median CPU %.2f ms\n",
      scan_cpu, median(f.oneshot_cpu_ms));
  std::printf(
      "RSS: watch VmHWM %ld KiB at scan %d, %ld KiB at scan %d; VmRSS %ld -> %ld KiB; ru_maxrss %ld KiB\n",
      f.hwm_from, f.scan_from, f.hwm_to, f.scan_to, f.rss_from, f.rss_to, f.watch_max_rss_kib);
  std::printf("     one-shot run ru_maxrss median %ld KiB (spawn floor %ld KiB)\n", oneshot_rss,
              f.spawn_floor_kib);
  std::printf("probe (%s) to line: median %.1f ms, min %.1f, max %.1f ms\n", f.probe_kind, median(f.probe_ms),
              f.probe_ms.empty() ? 0 : *std::min_element(f.probe_ms.begin(), f.probe_ms.end()),
              f.probe_ms.empty() ? 0 : *std::max_element(f.probe_ms.begin(), f.probe_ms.end()));
  std::printf("goals:\n");
  bool met = true;
  met &= goal("CPU per scan / one-thread scan", scan_cpu > 0 ? watch_cpu_per_scan / scan_cpu : 99, 1.2, "");
  met &= goal("watch peak RSS / one-shot run's",
              oneshot_rss > 0 ? double(f.watch_max_rss_kib) / oneshot_rss : 99, 1.5, "");
  met &= goal("VmHWM growth from the first to the last scan", double(f.hwm_to - f.hwm_from), 0, "KiB");
  met &= goal("probe to line, median", median(f.probe_ms), settings.interval * 1e3 + 50, "ms");
  met &= goal("watch ended with status", f.watch_status, 0, "");
  return met || !settings.strict ? 0 : 3;
}
