#include "monitor/metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "eventlog/parent_dirs.h"
#include "monitor/report.h"

namespace {

constexpr const char* kind_labels[task_kinds] = {"process", "kernel", "thread"};

struct Family {
  const char* name;
  const char* help;
};

void append_header(std::string& out, const Family& family) {
  append_gauge_header(out, family.name, family.help);
}

// One line per written kind: name{kind="..."} value.
void append_by_kind(std::string& out, const MetricCounts& counts, const Family& family,
                    const std::uint32_t (&values)[task_kinds]) {
  append_header(out, family);
  const int kinds = counts.threads ? task_kinds : task_kinds - 1;
  for (int kind = 0; kind < kinds; ++kind)
    append_format(out, "%s{kind=\"%s\"} %u\n", family.name, kind_labels[kind], values[kind]);
}

// One line per written kind and label: name{kind="...",LABEL="..."} value, every one written.
template <std::size_t N>
void append_by_kind_and(std::string& out, const MetricCounts& counts, const Family& family, const char* label,
                        const std::array<const char*, N>& names,
                        const std::uint32_t (&values)[task_kinds][N]) {
  append_header(out, family);
  const int kinds = counts.threads ? task_kinds : task_kinds - 1;
  for (int kind = 0; kind < kinds; ++kind)
    for (std::size_t i = 0; i < N; ++i)
      append_format(out, "%s{kind=\"%s\",%s=\"%s\"} %u\n", family.name, kind_labels[kind], label, names[i],
                    values[kind][i]);
}

// --effective: the tasks with each kind of reason by kind, and the limiting cgroups by limit.
void append_effective_families(std::string& out, const MetricCounts& counts) {
  std::array<const char*, reason_kinds> reasons{};
  for (int reason = 0; reason < reason_kinds; ++reason)
    reasons[reason] = reason_name(static_cast<ReasonKind>(reason));
  append_by_kind_and(out, counts,
                     {"prioscope_effective_tasks",
                      "Tasks whose share of CPU or I/O an autogroup, a cgroup, a clamp, a slice or an I/O "
                      "class changes, by kind and reason."},
                     "reason", reasons, counts.effective_tasks);
  const Family cgroups{"prioscope_cpu_limited_cgroups",
                       "Cpu cgroups that limit their tasks, by limit: a weight (v1 shares) off its default, "
                       "idle, or a quota (cpu.max)."};
  append_header(out, cgroups);
  const std::pair<const char*, std::uint32_t> limits[] = {
      {"weight", counts.limited.weight}, {"idle", counts.limited.idle}, {"max", counts.limited.max}};
  for (const auto& [limit, value] : limits)
    append_format(out, "%s{limit=\"%s\"} %u\n", cgroups.name, limit, value);
}

std::string failure(const ReplacedFile& kind, const std::string& path, const char* reason) {
  return format_text("prioscope: error: cannot write %s %s: %s", kind.what, path.c_str(), reason);
}

// write(2) until everything is written; false with errno set.
bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void append_gauge_header(std::string& out, const char* name, const char* help) {
  append_format(out, "# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
}

TaskKind task_kind(const ProcInfo& info) {
  if (info.thread_of != 0) return TaskKind::thread;
  return info.kernel ? TaskKind::kernel : TaskKind::process;
}

int metric_policy_index(std::int32_t policy) {
  const SchedPolicy* row = find_policy(policy);
  return row ? static_cast<int>(row - sched_policies) : metric_policy_count - 1;
}

void count_unusual(MetricCounts& counts, const std::vector<ProcInfo>& unusual) {
  for (const ProcInfo& info : unusual) {
    const int kind = static_cast<int>(task_kind(info));
    if (info.effective) count_reasons(counts.effective_tasks[kind], info.effective->reasons);
    if (info.for_share) continue;
    ++counts.unusual[kind][metric_policy_index(info.policy)];
    if (is_real_time(info)) ++counts.real_time[kind];
    if (is_boosted(info)) ++counts.boosted[kind];
    if (is_deprioritized(info)) ++counts.deprioritized[kind];
  }
}

MetricCounts metric_counts(const ScanResult& scan, bool threads, const LimitedCgroups* limited) {
  MetricCounts counts;
  counts.threads = threads;
  counts.effective = limited != nullptr;
  if (limited) counts.limited = *limited;
  counts.scanned[static_cast<int>(TaskKind::process)] = scan.scanned - scan.kernel_scanned;
  counts.scanned[static_cast<int>(TaskKind::kernel)] = scan.kernel_scanned;
  counts.scanned[static_cast<int>(TaskKind::thread)] = scan.threads_scanned;
  counts.unreadable = scan.unreadable;
  count_unusual(counts, scan.unusual);
  return counts;
}

std::string format_metrics(const MetricCounts& counts) {
  std::string out;
  append_by_kind(out, counts, {"prioscope_scanned_tasks", "Tasks whose stat line the scan read, by kind."},
                 counts.scanned);

  append_by_kind_and(out, counts,
                     {"prioscope_unusual_tasks",
                      "Tasks with a nice value, policy or real-time priority off the defaults, by kind "
                      "and scheduling policy."},
                     "policy", metric_policies, counts.unusual);

  append_by_kind(
      out, counts,
      {"prioscope_real_time_tasks", "Tasks with a real-time policy or real-time priority, by kind."},
      counts.real_time);
  append_by_kind(out, counts, {"prioscope_boosted_tasks", "Tasks with a negative nice value, by kind."},
                 counts.boosted);
  append_by_kind(out, counts, {"prioscope_deprioritized_tasks", "Tasks with a nice value above 10, by kind."},
                 counts.deprioritized);

  if (counts.effective) append_effective_families(out, counts);

  const Family unreadable{"prioscope_unreadable_tasks",
                          "Tasks the scan found but could not read (0 when every one was read)."};
  append_header(out, unreadable);
  out += format_text("%s %u\n", unreadable.name, counts.unreadable);

  const Family timestamp{"prioscope_scan_timestamp_seconds", "Unix time at the end of the scan."};
  append_header(out, timestamp);
  append_format(out, "%s %.3f\n", timestamp.name, counts.scan_timestamp_seconds);
  const Family duration{"prioscope_scan_duration_seconds", "Time the scan took."};
  append_header(out, duration);
  append_format(out, "%s %.6f\n", duration.name, counts.scan_duration_seconds);
  return out;
}

namespace {

// The file written (metrics, a baseline): a link at the name (or on the way to it) is
// followed by the logs' rules, so the rename goes over the file it leads to,
// never over the link. False with the reason when the name cannot take the file:
// a device, a pipe or a socket is not a metrics file (the rename would put a
// file in its place, for everyone when run as root: --metrics /dev/null or
// /dev/stdout), nor is a directory; a name that can only be a directory's
// (".", "new/") is not made.
bool metrics_target(const std::string& path, std::string& resolved, std::string& reason) {
  const PreparedTarget prepared = prepare_target(path, false);
  const WalkedPath& walked = prepared.walked;
  if (walked.refused) {
    reason = shared_dir_link_reason;
    return false;
  }
  struct stat named {
  }, target{};
  if (stat(path.c_str(), &named) != 0) {
    const int stat_error = errno;
    if (stat_error == ENOENT && prepared.name_error == 0) {
      resolved = walked.resolved;
      return true;
    }
    reason = std::strerror(stat_error);
    return false;
  }
  if (S_ISDIR(named.st_mode)) {
    reason = std::strerror(EISDIR);
    return false;
  }
  // The walked name must lead to the same file: a link through /proc/self/fd names no path.
  if (!S_ISREG(named.st_mode) || stat(walked.resolved.c_str(), &target) != 0 ||
      target.st_dev != named.st_dev || target.st_ino != named.st_ino) {
    reason = "Not a regular file";
    return false;
  }
  resolved = walked.resolved;
  return true;
}

}  // namespace

bool write_replaced_file(const std::string& path, std::string_view content, const ReplacedFile& kind,
                         std::string& error) {
  std::string resolved, reason;
  if (!metrics_target(path, resolved, reason)) {
    error = failure(kind, path, reason.c_str());
    return false;
  }
  // Beside the target, so that the rename stays on one file system; the
  // collector reads only names ending in ".prom", which this one never does.
  std::string temporary = dir_of(resolved) + "/" + kind.temporary;
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = failure(kind, path, std::strerror(errno));
    return false;
  }
  // mkostemp makes 0600; the collector may run as another user. The rename
  // alone keeps a reader from seeing half a file, so there is no fsync: it
  // would cost more than the rest of the write, every minute.
  bool written = fchmod(fd, 0644) == 0 && write_all(fd, content);
  int error_number = written ? 0 : errno;
  if (close(fd) != 0 && written) {
    written = false;
    error_number = errno;
  }
  if (written && rename(temporary.c_str(), resolved.c_str()) != 0) {
    written = false;
    error_number = errno;
  }
  if (written) return true;
  unlink(temporary.c_str());
  error = failure(kind, path, std::strerror(error_number));
  return false;
}

bool write_metrics_file(const std::string& path, std::string_view content, std::string& error) {
  return write_replaced_file(path, content, metrics_file_kind, error);
}

bool write_scan_metrics(const std::string& path, const ScanResult& scan, bool threads,
                        double end_unix_seconds, double duration_seconds, std::string& error,
                        std::string_view more_families, const LimitedCgroups* limited) {
  // Zeros and a fresh timestamp would hide that nothing was read: the file ages instead.
  if (scan.scanned == 0) return true;
  MetricCounts counts = metric_counts(scan, threads, limited);
  counts.scan_timestamp_seconds = end_unix_seconds;
  counts.scan_duration_seconds = duration_seconds;
  std::string content = format_metrics(counts);
  content += more_families;
  return write_metrics_file(path, content, error);
}
