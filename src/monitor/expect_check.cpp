/*
 * Compares a scan's listed tasks with the expectation rules and renders the outcome for a console
 * run or a baseline file. A check goes from the proc root to a source, fills in per task just the
 * details the rules ask for, and hands tasks and rules to check_drift. When rules stay short, the
 * whole proc tree is walked and the check is run again from the start. Drift entries are indexes,
 * so a report is only meaningful with the task vector stored beside it and the same filtered rules
 * vector it was checked against.
 */
#include "monitor/expect_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "monitor/baseline.h"
#include "monitor/details.h"
#include "monitor/json_report.h"
#include "monitor/proc_dir.h"
#include "monitor/report.h"
#include "monitor/small_files.h"
#include "monitor/watch.h"

namespace {

// The arguments of a cmdline file joined by one blank, trailing empty ones dropped; nullopt
// for none (kernel threads, zombies).
std::optional<std::string> joined_arguments(std::string_view content) {
  // Only empty arguments at the end are dropped: {"a", "", "b", "", ""} gives "a", two blanks,
  // "b".
  std::vector<std::string> argv = parse_cmdline(content);
  while (!argv.empty() && argv.back().empty()) argv.pop_back();
  if (argv.empty()) return std::nullopt;
  std::string joined = argv[0];
  for (std::size_t i = 1; i < argv.size(); ++i) joined += " " + argv[i];
  return joined;
}

// unique_ptr skips its deleter for a null pointer, so a failed opendir never reaches closedir.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Tests kind and name alone, because the task's details are not read yet. True therefore means
// "worth reading"; the other matchers may still reject the task in check_drift.
bool any_short_rule_may_claim(const std::vector<ExpectRule>& rules,
                              const std::vector<std::size_t>& short_ones, const ProcInfo& info) {
  for (const std::size_t r : short_ones)
    if (kind_and_name_match(rules[r], info)) return true;
  return false;
}

}  // namespace

// --- reading ---

ExpectSource expect_source(const char* proc_root) {
  // ask_kernel stays false when the root cannot be opened. sched_getscheduler looks a pid up in
  // the running kernel, so for another proc tree the same number could be an unrelated task.
  ExpectSource source{proc_root, false};
  const int fd = open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return source;
  source.ask_kernel = proc_scan::is_own_proc(fd);
  close(fd);
  return source;
}

void read_expect_details(const ExpectSource& source, ExpectTask& task, unsigned needs, UserNames& users) {
  // A thread takes its details from its process: thread 812 of process 800 reads 800/exe, not
  // 812/exe.
  const std::int32_t process = task.info.thread_of != 0 ? task.info.thread_of : task.info.pid;
  const std::string dir = std::string(source.proc_root) + "/" + std::to_string(process);
  std::string content;
  if (needs & need_exe) {
    char target[4096];
    const ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target);
    // readlink neither terminates the text nor reports truncation. A result that fills all 4096
    // bytes may be cut, so it is left unset; 4095 bytes is the longest target accepted.
    if (n > 0 && static_cast<std::size_t>(n) < sizeof target)
      task.exe = std::string(target, static_cast<std::size_t>(n));
  }
  if ((needs & need_cmd) && read_file_at(AT_FDCWD, (dir + "/cmdline").c_str(), content, 1 << 20) == 0)
    task.cmd = joined_arguments(content);
  struct stat owner {};
  if ((needs & need_user) && stat(dir.c_str(), &owner) == 0) {
    task.uid = owner.st_uid;
    task.user = user_name(users, owner.st_uid);
  }
  // The unit is derived from the cgroup path, so either bit reads the same file and both fields
  // get filled.
  if ((needs & (need_unit | need_cgroup)) &&
      read_file_at(AT_FDCWD, (dir + "/cgroup").c_str(), content, 1 << 20) == 0) {
    task.cgroup = parse_cgroup_path(content);
    if (task.cgroup) task.unit = unit_of(*task.cgroup);
  }
  if ((needs & need_reset_on_fork) && source.ask_kernel) {
    // Asked for the task's own id, not its process's, since scheduling policy is per thread on
    // Linux. The kernel returns the flag as a bit or-ed into the policy; a negative result, such
    // as for a task that has exited, leaves it false.
    const int policy = sched_getscheduler(task.info.pid);
    if (policy >= 0) task.reset_on_fork = (policy & SCHED_RESET_ON_FORK) != 0;
  }
}

// Walks the proc tree, putting each process directly before its other threads. Tasks that vanish
// during the walk are skipped, and a root that cannot be opened gives an empty vector.
std::vector<ProcInfo> read_every_task(const char* proc_root, bool threads) {
  std::vector<ProcInfo> tasks;
  const DirHandle dir(opendir(proc_root));
  if (!dir) return tasks;
  while (const dirent* entry = readdir(dir.get())) {
    if (!is_digit(entry->d_name[0])) continue;
    const std::int32_t pid = static_cast<std::int32_t>(std::atol(entry->d_name));
    std::optional<ProcInfo> info = read_task(proc_root, pid);
    if (!info) continue;
    tasks.push_back(std::move(*info));
    if (!threads) continue;
    const DirHandle task_dir(opendir((std::string(proc_root) + "/" + entry->d_name + "/task").c_str()));
    if (!task_dir) continue;
    while (const dirent* thread = readdir(task_dir.get())) {
      if (!is_digit(thread->d_name[0])) continue;
      const std::int32_t tid = static_cast<std::int32_t>(std::atol(thread->d_name));
      // The task directory also holds the main thread, whose id equals the pid and which was
      // already added as the process.
      if (tid == pid) continue;
      if (std::optional<ProcInfo> t = read_task(proc_root, tid, pid)) tasks.push_back(std::move(*t));
    }
  }
  return tasks;
}

// --- checking ---

ExpectCheck check_listed(const ExpectSource& source, const std::vector<ExpectRule>& rules,
                         const std::vector<ProcInfo>& listed, bool threads, bool no_kernel, int cpus,
                         UserNames& users) {
  // Example: a rule expects rt 50, but its task fell back to the defaults and is not listed. The
  // first check calls the rule missing; the walk then finds the task by kind and name, and if its
  // other matchers fit too, the second check can report it as changed instead.
  ExpectCheck check;
  check.tasks.reserve(listed.size());
  for (const ProcInfo& info : listed) {
    check.tasks.push_back({.info = info});
    read_expect_details(source, check.tasks.back(), details_needed(rules, info), users);
  }
  check.report = check_drift(rules, check.tasks, cpus);
  if (check.report.missing == 0) return check;
  // A short rule may be meant for a task whose values went back to the defaults: the
  // scan kept only the listed ones, so every task is read again. A listed task the walk
  // meets again stays as the scan read it (its line as the report printed it).
  const std::vector<std::size_t> short_ones = short_rules(check.report);
  // The start time is part of the key because pids are reused: a new task with an old number must
  // not inherit the earlier task's values.
  std::map<std::tuple<std::int32_t, std::int32_t, std::uint64_t>, std::size_t> scanned;
  for (std::size_t t = 0; t < check.tasks.size(); ++t) {
    const ProcInfo& info = check.tasks[t].info;
    scanned.emplace(std::tuple{info.pid, info.thread_of, info.start_time}, t);
  }
  std::vector<ExpectTask> tasks;
  for (ProcInfo& info : read_every_task(source.proc_root, threads)) {
    const auto found = scanned.find(std::tuple{info.pid, info.thread_of, info.start_time});
    if (found != scanned.end()) {
      // The moved-from element stays behind in check.tasks, which is replaced as a whole after the
      // loop.
      tasks.push_back(std::move(check.tasks[found->second]));
      continue;
    }
    // A task that became unusual after the scan counts as listed, under the same kernel thread
    // filter, so it can turn up as unexpected.
    const bool is_listed = is_unusual(info) && !(no_kernel && info.kernel);
    if (!is_listed && !any_short_rule_may_claim(rules, short_ones, info)) continue;
    tasks.push_back({.info = std::move(info), .listed = is_listed});
    // info has been moved from by now, so the stored copy is used. The needs come from all rules,
    // not just the short ones, because the second check matches against all of them.
    read_expect_details(source, tasks.back(), details_needed(rules, tasks.back().info), users);
  }
  check.tasks = std::move(tasks);
  check.report = check_drift(rules, check.tasks, cpus);
  return check;
}

std::vector<ExpectTask> baseline_tasks(const ExpectSource& source, const std::vector<ProcInfo>& listed,
                                       UserNames& users) {
  std::vector<ExpectTask> tasks;
  tasks.reserve(listed.size());
  for (const ProcInfo& info : listed) {
    tasks.push_back({.info = info});
    // Kernel threads have no executable to read, so only the fork flag is asked for.
    const unsigned needs = info.kernel ? need_reset_on_fork : need_exe | need_user | need_reset_on_fork;
    read_expect_details(source, tasks.back(), needs, users);
  }
  return tasks;
}

int online_cpus() {
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure; one CPU is then assumed.
  return cpus > 0 ? static_cast<int>(cpus) : 1;
}

// --- the outputs ---

void append_expect_task_line(std::string& out, const ExpectTask& task) {
  append_report_line(out, task.info);
  // Drops the line feed that ends the report line, as TaskLine expects the text without it.
  out.pop_back();
}

void append_expect_task_entry(std::string& out, const ExpectTask& task) {
  append_json_entry_keys(out, task.info);
}

std::string drift_output(const ExpectCheck& check, const std::vector<ExpectRule>& rules,
                         std::uint32_t scanned, bool json) {
  if (json) return json_drift_report(check.report, scanned, rules, check.tasks, append_expect_task_entry);
  std::string text;
  append_drift_report(text, check.report, rules, check.tasks, append_expect_task_line);
  return text;
}

// rules is an output: the number of rule lines generated.
std::string baseline_file_text(const ExpectSource& source, const std::vector<ProcInfo>& listed, int cpus,
                               std::string_view time, int& rules) {
  UserNames users;
  const std::vector<std::string> lines = baseline_rules(baseline_tasks(source, listed, users), cpus);
  rules = static_cast<int>(lines.size());
  // gethostname may leave a truncated name unterminated. The zeroed array and the length one short
  // of its size keep a final NUL in place.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return baseline_text(lines, host, time);
}

// --- a console run's parts ---

bool load_expectations(const std::string& path, bool threads, bool no_kernel, std::vector<ExpectRule>& rules,
                       std::string& error) {
  if (!read_expect_file(path, rules, error)) return false;
  // Filtering changes the indexes, so callers must use this vector for both the check and its
  // output.
  rules = applicable_rules(rules, threads, no_kernel);
  return true;
}

ExpectCheck check_scan(const char* proc_root, const std::vector<ExpectRule>& rules, const ScanResult& scan,
                       bool threads, bool no_kernel) {
  UserNames users;
  return check_listed(expect_source(proc_root), rules, listed_entries(scan.unusual, no_kernel), threads,
                      no_kernel, online_cpus(), users);
}

// Passing both functions gives each mark its text and its JSON, so a watch can print either form.
std::vector<DriftMark> console_drift_marks(const ExpectCheck& check, const std::vector<ExpectRule>& rules) {
  return drift_marks(check.report, rules, check.tasks, append_expect_task_line, append_expect_task_entry);
}

std::string scan_baseline_text(const char* proc_root, const ScanResult& scan, bool no_kernel,
                               std::string_view time, int& rules) {
  return baseline_file_text(expect_source(proc_root), listed_entries(scan.unusual, no_kernel), online_cpus(),
                            time, rules);
}
