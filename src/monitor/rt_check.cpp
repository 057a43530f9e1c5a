/*
 * Reads the kernel settings that decide how real-time tasks run, compares them with the listed
 * tasks, and writes facts and warnings as text, JSON or Prometheus metrics. rt_roots finds the
 * directories, read_rt_facts (or its async form) reads the facts from them, and rt_warnings joins
 * these with the unusual list; the three append functions take both results. A fact that could not
 * be read carries the reason in its own unknown string and does not stop the others. Code that
 * uses a fact therefore looks at unknown first, and the writers show it as "unknown", null or NaN.
 * A missing file is mostly an answer, not a failure: the kernel lacks that feature.
 */
#include "monitor/rt_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>

#include "app/option_values.h"
#include "monitor/cgroups.h"
#include "monitor/json_report.h"
#include "monitor/metrics.h"
#include "monitor/report.h"
#include "monitor/small_files.h"

namespace {

constexpr std::size_t small_file_bytes = 64 * 1024;
constexpr std::size_t mountinfo_bytes = 16 * 1024 * 1024;  // a container host may list many mounts
// Bounds the vector parse_cpu_list grows, so that a huge number in a list is refused instead of
// allocated for.
constexpr std::size_t highest_cpu = 65535;

// --- files ---

// The file's bytes, at most limit of them; 0, or the error number of open or read.
int read_text(const std::string& path, std::string& text, std::size_t limit = small_file_bytes) {
  const int error = read_file_at(AT_FDCWD, path.c_str(), text, limit);
  // Keeps the limit whatever length the read leaves in text.
  if (text.size() > limit) text.resize(limit);
  return error;
}

// Separates "this kernel has no such file" from a failed read such as EACCES, which has to be
// reported as unknown. ENOTDIR covers a path whose parent is not a directory.
bool absent(int error) { return error == ENOENT || error == ENOTDIR; }

// The result points into the text passed in, so that string must outlive it and stay unchanged.
// Files under /proc and /sys usually end in a newline, which has to go before whole_number or a
// comparison.
std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string reason(std::string_view name, int error) {
  return std::string(name) + ": " + std::strerror(error);
}

std::string reason(std::string_view name, const char* why) { return std::string(name) + ": " + why; }

// The whole text as one decimal number.
bool whole_number(std::string_view text, long long& value) {
  // from_chars accepts a minus sign but no plus sign or leading blank, and stops at the first
  // other character. "-1" passes; "12ab" fails because end is not at the end of the text, though
  // value then already holds 12. A number too big for long long fails through error.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// A file of one decimal number; false with unknown set to why not.
bool read_number(const std::string& path, std::string_view name, long long& value, std::string& unknown) {
  std::string text;
  if (const int error = read_text(path, text)) {
    unknown = reason(name, error);
    return false;
  }
  if (whole_number(trimmed(text), value)) return true;
  unknown = reason(name, "not a number");
  return false;
}

// --- the facts ---

RtKernel read_kernel(const std::string& sys, std::string_view uname_version) {
  RtKernel kernel;
  kernel.preempt = preempt_word(uname_version);
  // The version text is enough for a yes; the file below is consulted when that text does not say
  // PREEMPT_RT.
  if (kernel.preempt == "PREEMPT_RT") return kernel;
  // A real-time kernel says so here even where its version text does not.
  std::string text;
  const int error = read_text(sys + "/kernel/realtime", text);
  // Without the file, the word found in the version text stands.
  if (absent(error)) return kernel;
  if (error != 0) {
    kernel.unknown = reason("/sys/kernel/realtime", error);
    return kernel;
  }
  const std::string_view value = trimmed(text);
  if (value == "1")
    kernel.preempt = "PREEMPT_RT";
  else if (value != "0")
    kernel.unknown = reason("/sys/kernel/realtime", "neither 0 nor 1");
  return kernel;
}

RtThrottling read_throttling(const std::string& proc_sys) {
  RtThrottling throttling;
  // Stops at the first value that fails, so unknown names that file and the other number must not
  // be used. A runtime of -1 is a valid value here, meaning no limit.
  if (!read_number(proc_sys + "/kernel/sched_rt_runtime_us", "sched_rt_runtime_us", throttling.runtime_us,
                   throttling.unknown))
    return throttling;
  if (!read_number(proc_sys + "/kernel/sched_rt_period_us", "sched_rt_period_us", throttling.period_us,
                   throttling.unknown))
    return throttling;
  // percent_text and the ratio metric divide by the period, so zero or less is turned into unknown
  // here.
  if (throttling.period_us <= 0) throttling.unknown = reason("sched_rt_period_us", "not a period");
  return throttling;
}

RtCpuList read_cpu_list_file(const std::string& path, std::string_view name) {
  RtCpuList list;
  std::string text;
  const int error = read_text(path, text);
  // Missing, unreadable, empty and filled are four different outcomes: built false, unknown set,
  // an empty list, or a list with its CPU bits.
  if (absent(error)) {
    list.built = false;
    return list;
  }
  if (error != 0) {
    list.unknown = reason(name, error);
    return list;
  }
  const std::string_view value = trimmed(text);
  // Must come before parse_cpu_list, which rejects an empty text and would turn "no CPUs" into
  // unknown.
  if (value.empty() || value == "(null)") return list;  // older kernels print an empty mask as "(null)"
  std::optional<std::vector<bool>> cpus = parse_cpu_list(value);
  if (!cpus) {
    list.unknown = reason(name, "not a CPU list");
    return list;
  }
  // A copy, because value points into the local text.
  list.list = std::string(value);
  list.cpus = std::move(*cpus);
  return list;
}

RtSchedExt read_sched_ext(const std::string& sys) {
  RtSchedExt ext;
  const std::string dir = sys + "/kernel/sched_ext";
  std::string text;
  const int error = read_text(dir + "/state", text);
  if (absent(error)) return ext;
  // Set before the error check, so that a state file that exists but cannot be read is reported as
  // unknown and not as missing support.
  ext.built = true;
  if (error != 0) {
    ext.unknown = reason("sched_ext/state", error);
    return ext;
  }
  ext.state = std::string(trimmed(text));
  if (ext.state != "enabled") return ext;
  // Here a missing file counts as a failure too: the state was "enabled" a moment ago, so a
  // scheduler unloaded in between ends up as unknown. Reusing text is fine, as ext.state holds its
  // own copy.
  if (const int ops_error = read_text(dir + "/root/ops", text)) {
    ext.unknown = reason("sched_ext/root/ops", ops_error);
    return ext;
  }
  ext.ops = std::string(trimmed(text));
  return ext;
}

// --- the cpu cgroups ---

// The walk of the cpu hierarchy: directories still to visit, relative to the mount ("" is its root).
struct CgroupWalk {
  // Both references must outlive the walk; what it finds goes straight into group, while pending
  // serves as a stack.
  const RtRoots& roots;
  RtGroupScheduling& group;
  std::vector<std::string> pending;
};

std::string shown_path(const CgroupWalk& walk, const std::string& relative) {
  // cgroup_shown is the part of the hierarchy above the mount. With "/pod" and "/a" the path reads
  // "/pod/a"; with both empty it is the root, "/".
  const std::string path = walk.roots.cgroup_shown + relative;
  return path.empty() ? "/" : path;
}

void note_incomplete(CgroupWalk& walk, const std::string& relative, const std::string& why) {
  // Keeps the first problem and drops later ones; the walk itself goes on.
  if (walk.group.incomplete.empty()) walk.group.incomplete = shown_path(walk, relative) + ": " + why;
}

// Whether the cgroup's task list (v1 "tasks", else "cgroup.procs") names any task; errno on failure.
int holds_tasks(const std::string& dir, bool& holds) {
  std::string text;
  // 64 bytes are plenty, since the question is whether there is any text at all, and a cgroup may
  // hold thousands of tasks.
  int error = read_text(dir + "/tasks", text, 64);
  if (absent(error)) error = read_text(dir + "/cgroup.procs", text, 64);
  holds = !trimmed(text).empty();
  return error;
}

// A cgroup whose tasks may not run real-time at all: cpu.rt_runtime_us 0 with tasks in it.
void check_cgroup(CgroupWalk& walk, const std::string& relative) {
  const std::string dir = walk.roots.cgroup + relative;
  std::string text;
  const int error = read_text(dir + "/cpu.rt_runtime_us", text);
  // A cgroup removed while the walk ran is no longer there to refuse anything.
  if (absent(error)) return;
  long long runtime = 0;
  if (error != 0 || !whole_number(trimmed(text), runtime)) {
    note_incomplete(
        walk, relative,
        error != 0 ? reason("cpu.rt_runtime_us", error) : reason("cpu.rt_runtime_us", "not a number"));
    return;
  }
  // Any other budget, -1 included, lets real-time tasks in, so it needs no look at the task list.
  if (runtime != 0) return;
  // New cgroups start with a budget of 0 by default, so an empty one is not worth naming; it
  // counts once a task sits in it.
  bool holds = false;
  if (const int error = holds_tasks(dir, holds); error != 0 && !absent(error))
    note_incomplete(walk, relative, std::strerror(error));
  else if (holds)
    walk.group.refused.push_back(shown_path(walk, relative));
}

// The subdirectories of one cgroup, pushed so that they are visited in name order.
void push_children(CgroupWalk& walk, const std::string& relative) {
  DIR* dir = opendir((walk.roots.cgroup + relative).c_str());
  if (dir == nullptr) {
    // errno is read before any other call can change it. A cgroup removed since it was pushed is
    // passed over without a note.
    if (!absent(errno)) note_incomplete(walk, relative, std::strerror(errno));
    return;
  }
  std::vector<std::string> children;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = relative + "/" + std::string(name);
    // Some file systems leave d_type as DT_UNKNOWN; lstat then decides, and it is not called for
    // the other types.
    struct stat status {};
    // Never a link: a fixture tree may hold one, and cgroup files systems have none.
    const bool directory =
        entry->d_type == DT_DIR ||
        (entry->d_type == DT_UNKNOWN && lstat((walk.roots.cgroup + child).c_str(), &status) == 0 &&
         S_ISDIR(status.st_mode));
    if (directory) children.push_back(child);
  }
  // The names are already copied, so the directory is closed before the walk goes deeper and the
  // depth of the tree does not pile up open descriptors.
  closedir(dir);
  // readdir promises no order. Sorted and then pushed in reverse, "a" and "b" go on the stack as
  // b, a, so "a" and all below it are popped before "b". This also settles which problem
  // note_incomplete sees first.
  std::sort(children.begin(), children.end());
  walk.pending.insert(walk.pending.end(), children.rbegin(), children.rend());
}

RtGroupScheduling read_group_scheduling(const RtRoots& roots) {
  RtGroupScheduling group;
  // The checks run from "could not look" to "nothing mounted" to "no budget files". The first two
  // give unknown, while a mount that exists without cpu.rt_runtime_us leaves group.on unset, which
  // means off.
  if (!roots.cgroup_unknown.empty()) {
    group.unknown = roots.cgroup_unknown;
    return group;
  }
  if (roots.cgroup.empty()) {
    group.unknown = "no cpu cgroup mounted";
    return group;
  }
  std::string text;
  const int error = read_text(roots.cgroup + "/cpu.rt_runtime_us", text);
  if (absent(error)) {
    // The controller has no real-time budgets, if the mount is there at all.
    if (access(roots.cgroup.c_str(), F_OK) != 0) group.unknown = reason("cpu cgroup mount", errno);
    return group;
  }
  if (error != 0) {
    group.unknown = reason("cpu.rt_runtime_us", error);
    return group;
  }
  group.on = true;
  // Starts with the mount's own directory. Paths below it begin with a slash, so they can be
  // appended to the mount point as they are.
  CgroupWalk walk{roots, group, {""}};
  while (!walk.pending.empty()) {
    // Taken out of the vector before pop_back, since push_children needs the path while it adds to
    // pending.
    const std::string relative = std::move(walk.pending.back());
    walk.pending.pop_back();
    check_cgroup(walk, relative);
    push_children(walk, relative);
  }
  // The order of the walk is not plain string order: it visits /a/b before /a-b, while "-" sorts
  // ahead of "/".
  std::sort(group.refused.begin(), group.refused.end());
  return group;
}

// The blank-separated words of a line (uname -v's).
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    // find returns npos after the last blank, and min turns that into the end of the line. In "a
    // b" the second blank gives end == at, so no empty word is stored.
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// --- output pieces ---

bool real_time_user_task(const ProcInfo& info) {
  // Policies 1 and 2 are FIFO and RR. This is narrower than is_real_time, which also takes
  // DEADLINE and any task with a positive rt_priority.
  return !info.kernel && (info.policy == 1 || info.policy == 2);
}

std::string task_words(const ProcInfo& task) {
  return format_text("%d %s %s %d", task.pid, shown_word(task.name).c_str(), policy_name(task.policy),
                     task.rt_priority);
}

// The share of each period as a percentage cut (not rounded) to tenths, so that a
// limit just below the period never reads 100%.
std::string percent_text(long long runtime, long long period) {
  // 950000 of 1000000 gives 950 tenths and reads "95"; 999999 gives 999 and reads "99.9". The
  // product is formed in 128 bits because runtime * 1000 could overflow long long. The period must
  // not be 0.
  const long long tenths = static_cast<long long>(static_cast<__int128>(runtime) * 1000 / period);
  return tenths % 10 == 0 ? format_text("%lld", tenths / 10)
                          : format_text("%lld.%lld", tenths / 10, tenths % 10);
}

std::string kernel_text(const RtKernel& kernel) {
  if (!kernel.unknown.empty()) return "unknown (" + kernel.unknown + ")";
  if (kernel.preempt == "PREEMPT_RT") return kernel.preempt;
  return "not PREEMPT_RT (" + shown_word(kernel.preempt) + ")";
}

std::string throttling_text(const RtThrottling& t) {
  if (!t.unknown.empty()) return "unknown (" + t.unknown + ")";
  // A negative runtime and one that reaches the period both mean no throttling. The last return is
  // thus reached under the same condition as throttling_on, and its percentage stays below 100.
  if (t.runtime_us < 0) return format_text("off (sched_rt_runtime_us %lld)", t.runtime_us);
  if (t.runtime_us >= t.period_us)
    return format_text("off (sched_rt_runtime_us %lld of sched_rt_period_us %lld)", t.runtime_us,
                       t.period_us);
  return format_text("real-time tasks may use %lld of every %lld us (%s%%)", t.runtime_us, t.period_us,
                     percent_text(t.runtime_us, t.period_us).c_str());
}

std::string group_text(const RtGroupScheduling& group) {
  if (!group.unknown.empty()) return "unknown (" + shown_word(group.unknown) + ")";
  if (!group.on) return "off";
  std::string text = "on";
  // Refused cgroups and an incomplete walk can appear together: what was found is still shown when
  // part of the tree could not be read.
  for (std::size_t i = 0; i < group.refused.size(); ++i)
    text += (i == 0 ? "; real-time refused in cgroup " : ", ") + shown_word(group.refused[i]);
  if (!group.incomplete.empty()) text += "; unknown (" + shown_word(group.incomplete) + ")";
  return text;
}

// The caller supplies the wording for a missing file: "none" for the isolated list, "not built"
// for nohz_full.
std::string cpu_list_text(const RtCpuList& list, const char* not_built) {
  if (!list.unknown.empty()) return "unknown (" + list.unknown + ")";
  if (!list.built) return not_built;
  return list.list.empty() ? "none" : list.list;
}

std::string sched_ext_text(const RtSchedExt& ext) {
  if (!ext.unknown.empty()) return "unknown (" + ext.unknown + ")";
  if (!ext.built) return "not built";
  if (ext.state == "enabled") return "enabled (" + shown_word(ext.ops) + ")";
  return shown_word(ext.state);
}

std::string warning_text(const RtWarning& warning, const RtThrottling& throttling) {
  const std::string task = task_words(warning.task);
  switch (warning.rule) {
    case RtRule::above_irq_threads:
      return format_text("%s at or above the interrupt threads (%s %d%s)", task.c_str(),
                         policy_name(warning.irq.policy), warning.irq.priority,
                         warning.irq.assumed ? " assumed" : "");
    case RtRule::not_isolated:
      return task + " may run on CPUs that are not isolated";
    // Leaves the switch for the return below it, so the function also ends with a value after the
    // last case. rt_warnings raises this rule when throttling is on, so both numbers are known
    // there.
    case RtRule::throttled:
      break;
  }
  return format_text("%s is throttled to %lld of every %lld us", task.c_str(), throttling.runtime_us,
                     throttling.period_us);
}

// --- JSON pieces ---

void append_json_key(std::string& out, const char* key) {
  // The key is written without escaping, so it has to be a plain literal; values go through
  // append_json_string.
  out += '"';
  out += key;
  out += "\":";
}

// A text value, or null for a fact that could not be read.
void append_json_text_or_null(std::string& out, const char* key, bool known, std::string_view text) {
  append_json_key(out, key);
  if (known)
    append_json_string(out, text);
  else
    out += "null";
  // The comma is written after the value, known or not, so another member has to follow this one.
  out += ',';
}

void append_json_number_or_null(std::string& out, const char* key, bool known, long long value) {
  append_json_key(out, key);
  out += known ? std::to_string(value) : "null";
  out += ',';
}

void append_json_warning(std::string& out, const RtWarning& warning) {
  out += "{\"rule\":";
  // The enum value is the index, so rt_rule_names must keep the order of RtRule. append_rt_metrics
  // relies on the same order.
  append_json_string(out, rt_rule_names[static_cast<int>(warning.rule)]);
  append_json_member(out, "pid", warning.task.pid);
  out += ",\"name\":";
  append_json_string(out, warning.task.name);
  if (warning.rule == RtRule::above_irq_threads)
    append_json_member(out, "irq_priority", warning.irq.priority);
  out += '}';
}

// --- metrics pieces ---

// Prometheus takes NaN for a value that is not known.
std::string gauge_value(bool known, double value) { return known ? format_text("%.6g", value) : "NaN"; }

}  // namespace

// --- finding the roots ---

RtRoots rt_roots(const char* proc_root, const char* sys_root) {
  RtRoots roots;
  roots.sys = sys_root;
  roots.proc_sys = std::string(proc_root) + "/sys";
  std::string text;
  if (const int error = read_text(std::string(proc_root) + "/self/mountinfo", text, mountinfo_bytes)) {
    // The message names the usual path even when proc_root points elsewhere.
    roots.cgroup_unknown = reason("/proc/self/mountinfo", error);
    return roots;
  }
  // Without a cpu mount roots.cgroup stays empty, which read_group_scheduling reports as "no cpu
  // cgroup mounted".
  if (std::optional<CgroupMount> mount = parse_cpu_mount(text)) {
    roots.cgroup = std::move(mount->mount_point);
    // A root of "/" is left out, as the relative paths already start with a slash and would
    // otherwise read "//a".
    if (mount->root != "/") roots.cgroup_shown = std::move(mount->root);
  }
  return roots;
}

std::string kernel_version_text() {
  utsname names{};
  // An empty text has no words, so preempt_word makes "none" of a failed call.
  if (uname(&names) != 0) return {};
  return names.version;
}

// --- reading ---

std::string preempt_word(std::string_view uname_version) {
  const std::vector<std::string_view> words = words_of(uname_version);
  std::string_view first;
  // "#1 SMP PREEMPT_DYNAMIC" gives PREEMPT_DYNAMIC. The loop goes on after storing first, because
  // a real-time word further along takes precedence over it.
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Older real-time patches wrote the two words "PREEMPT RT".
    if (words[i] == "PREEMPT_RT" || (words[i] == "PREEMPT" && i + 1 < words.size() && words[i + 1] == "RT"))
      return "PREEMPT_RT";
    if (first.empty() && (words[i] == "PREEMPT" || words[i].starts_with("PREEMPT_"))) first = words[i];
  }
  return first.empty() ? "none" : std::string(first);
}

std::optional<std::vector<bool>> parse_cpu_list(std::string_view text) {
  // For "0-2,5" the first round sets bits 0 to 2 in a vector of size 3; the second grows it to 6
  // and sets bit 5. The size is the highest CPU plus one, so a reader must take any index beyond
  // it as not in the list.
  std::vector<bool> cpus;
  for (;;) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    const std::size_t dash = item.find('-');
    long long first = 0;
    // An empty item fails here, which rejects "", "1," and "-3" alike. One bad item discards the
    // whole list.
    if (!whole_number(item.substr(0, dash), first)) return std::nullopt;
    long long last = first;
    if (dash != std::string_view::npos && !whole_number(item.substr(dash + 1), last)) return std::nullopt;
    // Checked before the resize, so last is within 0 to 65535 when it becomes a size.
    if (first < 0 || last < first || last > static_cast<long long>(highest_cpu)) return std::nullopt;
    // Grows but never shrinks, so "5,1" keeps bit 5.
    if (cpus.size() <= static_cast<std::size_t>(last)) cpus.resize(static_cast<std::size_t>(last) + 1);
    for (long long cpu = first; cpu <= last; ++cpu) cpus[static_cast<std::size_t>(cpu)] = true;
    if (comma == std::string_view::npos) return cpus;
    text.remove_prefix(comma + 1);
  }
}

RtFacts read_rt_facts(const RtRoots& roots, std::string_view uname_version) {
  RtFacts facts;
  facts.kernel = read_kernel(roots.sys, uname_version);
  facts.throttling = read_throttling(roots.proc_sys);
  facts.group = read_group_scheduling(roots);
  const std::string cpu_dir = roots.sys + "/devices/system/cpu";
  facts.isolated = read_cpu_list_file(cpu_dir + "/isolated", "isolated");
  facts.nohz_full = read_cpu_list_file(cpu_dir + "/nohz_full", "nohz_full");
  facts.sched_ext = read_sched_ext(roots.sys);
  return facts;
}

std::future<RtFacts> read_rt_facts_async(RtRoots roots, std::string uname_version) {
  // The lambda owns both values, so the reading thread does not depend on the caller's variables.
  auto read = [roots = std::move(roots), version = std::move(uname_version)] {
    return read_rt_facts(roots, version);
  };
  try {
    // Passes a copy of read, so that it is still whole for the fallback if no thread can start.
    // The future of a started thread waits in its destructor until the read is done; a deferred
    // one reads nothing until it is waited for or asked for its value.
    return std::async(std::launch::async, read);
  } catch (const std::system_error&) {  // no thread to be had: read when asked
    return std::async(std::launch::deferred, std::move(read));
  }
}

bool throttling_on(const RtThrottling& throttling) {
  // 950000 of 1000000 is on, and so is 0; -1 or a runtime equal to the period is off. An unknown
  // fact counts as off, which keeps unread numbers out of warnings and of the ratio.
  return throttling.unknown.empty() && throttling.runtime_us >= 0 &&
         throttling.runtime_us < throttling.period_us;
}

// --- warnings ---

IrqFloor irq_thread_floor(const std::vector<ProcInfo>& unusual) {
  IrqFloor floor;
  for (const ProcInfo& info : unusual) {
    // An interrupt thread moved to a normal policy preempts nothing real-time.
    if (!info.kernel || !info.name.starts_with("irq/") || (info.policy != 1 && info.policy != 2)) continue;
    // The first thread found replaces the assumed floor whatever its priority, and after that a
    // lower one does: threads at 50 and then 40 leave 40. On a tie the first stays.
    if (floor.assumed || info.rt_priority < floor.priority) floor = {info.rt_priority, info.policy, false};
  }
  return floor;
}

std::optional<std::vector<bool>> task_affinity(const char* proc_root, const ProcInfo& task) {
  const std::string path = task.thread_of != 0 ? format_text("%s/%d/task/%d/status", proc_root,
                                                             static_cast<int>(task.thread_of), task.pid)
                                               : format_text("%s/%d/status", proc_root, task.pid);
  std::string text;
  // A task may have ended since the scan; no affinity then means no warning about it.
  if (read_text(path, text) != 0) return std::nullopt;
  constexpr std::string_view key = "\nCpus_allowed_list:";
  // The added newline lets the key match at the start of any line, the first included, and nowhere
  // else.
  const std::size_t at = ("\n" + text).find(key);
  if (at == std::string::npos) return std::nullopt;
  // The search ran on a text one character longer, hence the - 1. If the newline before the key is
  // at index 4 of text, at is 5, and with a key of 19 characters the value starts at 23.
  std::string_view rest = std::string_view(text).substr(at + key.size() - 1);
  rest = rest.substr(0, std::min(rest.find('\n'), rest.size()));
  return parse_cpu_list(trimmed(rest));
}

std::vector<RtWarning> rt_warnings(const RtFacts& facts, const std::vector<ProcInfo>& unusual,
                                   const char* proc_root) {
  std::vector<RtWarning> warnings;
  const IrqFloor irq = irq_thread_floor(unusual);
  // With no isolated CPUs, or an unknown list, each allowed CPU would count as outside it, so the
  // rule is skipped and no status file is read.
  const bool isolated = facts.isolated.unknown.empty() && !facts.isolated.list.empty();
  // Starts as true when throttling is off, which silences the rule. Otherwise the first FIFO or RR
  // user task carries the warning for all, since the limit is not specific to one task.
  bool throttled_said = !throttling_on(facts.throttling);
  // DEADLINE tasks are left out: neither priorities, nor the real-time runtime, nor a
  // narrower affinity than their root domain apply to them.
  for (const ProcInfo& task : unusual) {
    if (!real_time_user_task(task)) continue;
    // Equal priority counts too, because an interrupt thread cannot preempt a task of its own
    // priority. With a floor of 50, a task at 50 is named and one at 49 is not.
    if (task.rt_priority >= irq.priority) warnings.push_back({RtRule::above_irq_threads, task, irq});
    if (isolated) {
      const std::optional<std::vector<bool>> affinity = task_affinity(proc_root, task);
      // One allowed CPU outside the isolated set is enough. With 2-3 isolated, a task allowed on
      // 0-3 is named and one allowed on 3 is not; an affinity that could not be read leaves this
      // false.
      bool elsewhere = false;
      for (std::size_t cpu = 0; affinity && cpu < affinity->size(); ++cpu)
        elsewhere |= (*affinity)[cpu] && (cpu >= facts.isolated.cpus.size() || !facts.isolated.cpus[cpu]);
      if (elsewhere) warnings.push_back({RtRule::not_isolated, task, {}});
    }
    if (!throttled_said) warnings.push_back({RtRule::throttled, task, {}});
    throttled_said = true;
  }
  return warnings;
}

// --- output ---

void append_rt_lines(std::string& out, const RtFacts& facts, const std::vector<RtWarning>& warnings) {
  out += "rt: kernel: " + kernel_text(facts.kernel) + "\n";
  out += "rt: throttling: " + throttling_text(facts.throttling) + "\n";
  out += "rt: RT group scheduling: " + group_text(facts.group) + "\n";
  out += "rt: isolated CPUs: " + cpu_list_text(facts.isolated, "none") +
         "; nohz_full: " + cpu_list_text(facts.nohz_full, "not built") + "\n";
  out += "rt: sched_ext: " + sched_ext_text(facts.sched_ext) + "\n";
  for (const RtWarning& warning : warnings)
    out += "rt: warning: " + warning_text(warning, facts.throttling) + "\n";
}

void append_rt_json(std::string& out, const RtFacts& facts, const std::vector<RtWarning>& warnings) {
  // Writes a member of a larger object, not a document: it ends in a comma, so more has to follow.
  // Its keys are present whether or not the facts are known.
  out += "\"rt\":{";
  append_json_text_or_null(out, "preempt", facts.kernel.unknown.empty(), facts.kernel.preempt);
  // Both numbers become null when either failed, since they share one unknown.
  const bool throttling_known = facts.throttling.unknown.empty();
  append_json_number_or_null(out, "rt_runtime_us", throttling_known, facts.throttling.runtime_us);
  append_json_number_or_null(out, "rt_period_us", throttling_known, facts.throttling.period_us);
  append_json_key(out, "rt_group_sched");
  // Three states: null when it could not be determined, else true or false.
  out += !facts.group.unknown.empty() ? "null," : facts.group.on ? "true," : "false,";
  append_json_key(out, "rt_refused_cgroups");
  out += '[';
  for (std::size_t i = 0; i < facts.group.refused.size(); ++i) {
    if (i != 0) out += ',';
    append_json_string(out, facts.group.refused[i]);
  }
  out += "],";
  append_json_text_or_null(out, "isolated", facts.isolated.unknown.empty(), facts.isolated.list);
  // A kernel without nohz_full gives null here, while an empty string means that it is supported
  // but unset.
  append_json_text_or_null(out, "nohz_full", facts.nohz_full.unknown.empty() && facts.nohz_full.built,
                           facts.nohz_full.list);
  const RtSchedExt& ext = facts.sched_ext;
  append_json_text_or_null(out, "sched_ext", ext.unknown.empty(),
                           !ext.built               ? "not built"
                           : ext.state == "enabled" ? ext.ops
                                                    : ext.state);
  append_json_key(out, "warnings");
  out += '[';
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    if (i != 0) out += ',';
    append_json_warning(out, warnings[i]);
  }
  out += "]},";
}

void append_rt_metrics(std::string& out, const RtFacts& facts, const std::vector<RtWarning>& warnings) {
  // Starts at zero for all rules, so a rule without warnings is still exported with 0 and its
  // series does not disappear.
  int by_rule[rt_rule_count] = {};
  for (const RtWarning& warning : warnings) ++by_rule[static_cast<int>(warning.rule)];
  append_gauge_header(out, "prioscope_rt_warnings",
                      "Warnings of the real-time check about user tasks, by rule.");
  for (int rule = 0; rule < rt_rule_count; ++rule)
    out += format_text("prioscope_rt_warnings{rule=\"%s\"} %d\n", rt_rule_names[rule], by_rule[rule]);
  append_gauge_header(out, "prioscope_preempt_rt", "1 when the kernel is PREEMPT_RT, else 0.");
  out += "prioscope_preempt_rt " +
         gauge_value(facts.kernel.unknown.empty(), facts.kernel.preempt == "PREEMPT_RT" ? 1 : 0) + "\n";
  const RtThrottling& t = facts.throttling;
  append_gauge_header(out, "prioscope_rt_runtime_ratio",
                      "Share of every period that real-time tasks may use; 1 when they are not throttled.");
  // When the fact is unknown, throttling_on is false, so nothing is divided by an unread period;
  // the 1 chosen here is then replaced by NaN.
  const double ratio =
      throttling_on(t) ? static_cast<double>(t.runtime_us) / static_cast<double>(t.period_us) : 1;
  out += "prioscope_rt_runtime_ratio " + gauge_value(t.unknown.empty(), ratio) + "\n";
  append_gauge_header(out, "prioscope_isolated_cpus", "CPUs isolated from the scheduler's balancing.");
  // An empty vector counts as 0, both for an empty list and for a missing file.
  const std::vector<bool>& cpus = facts.isolated.cpus;
  out += "prioscope_isolated_cpus " +
         gauge_value(facts.isolated.unknown.empty(),
                     static_cast<double>(std::count(cpus.begin(), cpus.end(), true))) +
         "\n";
}
