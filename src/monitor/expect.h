// Expectations: the rules file that says which tasks should run with which
// values, and the drift of one scan from it (what a report line shows that no
// rule expects, what a rule expects that is not there). Pure: the caller reads
// the tasks and the details the rules ask for; nothing here touches /proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/scan.h"

// --- records ---

enum class RuleKind { kernel, process, thread };  // kernel thread, user process, thread of a user process

// A task's details beside its stat line, a bit each: what a rule reads, what a caller must fill in.
enum DetailNeed : unsigned {
  need_exe = 1u << 0,
  need_cmd = 1u << 1,
  need_user = 1u << 2,
  need_unit = 1u << 3,
  need_cgroup = 1u << 4,
  need_reset_on_fork = 1u << 5,
};

// One matcher: a glob matched as fnmatch does with no flags; literal when it has no
// special character, so it is compared as bytes.
struct Glob {
  std::string pattern;
  bool literal = false;
};

// A value a rule expects: any (written "*") or exactly value.
struct ValueRule {
  bool any = false;
  std::int32_t value = 0;
};

inline constexpr std::int32_t unnamed_policy = -1;  // "policy=?": any id policy_name calls "?"

// How many tasks a rule expects: min..max, max unset for no limit; cpus: exactly the online CPUs.
struct RuleCount {
  std::int64_t min = 1;
  std::optional<std::int64_t> max;
  bool cpus = false;
  std::string text = "1+";  // as the drift reports it: "N", "N+", "N-M" or "cpus"
};

// One rule of the file.
struct ExpectRule {
  int line = 0;      // its line in the file, from 1
  std::string text;  // the rule as written, comment removed and trimmed
  RuleKind kind = RuleKind::process;
  std::optional<Glob> name, exe, cmd, unit, cgroup;
  std::optional<std::string> user = std::nullopt;  // a user name, or all digits: a uid
  ValueRule policy, rt, nice;                      // unset in the file: 0 (OTHER), 0, 0
  bool reset_on_fork = false;                      // the task must have it
  RuleCount count;
  unsigned needs = 0;  // DetailNeed bits its matchers and values read
};

// One task as the drift reads it: the values of its report line, and its details where
// the rules need them (unset: not read, or could not be read; a matcher on it fails).
// A thread's exe, cmd, user, unit and cgroup are its process's.
struct ExpectTask {
  ProcInfo info;
  bool listed = true;                                // the report lists it; false: at the defaults
  std::optional<std::string> exe = std::nullopt;     // the target of PID/exe
  std::optional<std::string> cmd = std::nullopt;     // the arguments joined by one blank
  std::optional<std::uint32_t> uid = std::nullopt;   // the effective owner
  std::optional<std::string> user = std::nullopt;    // its name in the password database
  std::optional<std::string> cgroup = std::nullopt;  // the cgroup path ("/" included)
  std::optional<std::string> unit = std::nullopt;    // its last .service or .scope component
  bool reset_on_fork = false;
};

enum class DriftKind { unexpected, changed, missing };

// One drift: a task (an index into the checked tasks) that no rule expects, or that a
// short rule claimed with other values; or a rule short of its count.
struct Drift {
  DriftKind kind = DriftKind::unexpected;
  std::size_t task = 0;    // unexpected and changed
  std::size_t rule = 0;    // changed and missing: an index into the rules
  std::int64_t found = 0;  // missing: the tasks it claimed
};

// The drift of one scan: unexpected and changed in task order, then missing in rule order.
struct DriftReport {
  std::vector<Drift> drift;
  int checked = 0;  // listed tasks, and tasks at the defaults that a rule claimed
  int rules = 0;
  int unexpected = 0, missing = 0, changed = 0;
};

// The text of a task's report line without its line feed, as the report prints it.
using TaskLine = std::function<void(std::string& out, const ExpectTask& task)>;
// A task's JSON entry's keys without its braces, as the JSON report writes them.
using TaskEntry = std::function<void(std::string& out, const ExpectTask& task)>;

// --- the file ---
// Parses one line (number line_number, from 1): false with the error (without the
// "FILE:LINE: " part) when it does not parse; true with rule unset for a blank or
// comment line.
bool parse_rule_line(std::string_view line, int line_number, std::optional<ExpectRule>& rule,
                     std::string& error);
// Every rule of a file's content; false at the first bad line with
// "prioscope: error: FILE:LINE: <what is wrong>".
bool parse_expect_file(std::string_view content, std::string_view file, std::vector<ExpectRule>& rules,
                       std::string& error);
// Reads and parses the file at path; false with parse_expect_file's error, or
// "prioscope: error: cannot read FILE: <reason>".
bool read_expect_file(const std::string& path, std::vector<ExpectRule>& rules, std::string& error);
// The rules that apply to a scan: thread rules only with threads, kernel rules not with no_kernel.
std::vector<ExpectRule> applicable_rules(const std::vector<ExpectRule>& rules, bool threads, bool no_kernel);

// --- matching ---
RuleKind task_rule_kind(const ProcInfo& info);  // thread_of set: thread; else kernel or process
// The glob of a text: literal when it holds none of * ? [ \ .
Glob make_glob(std::string pattern);
bool glob_matches(const Glob& glob, std::string_view text);  // a glob sees text up to a NUL byte
// The rule's kind and name match (what the scan alone tells).
bool kind_and_name_match(const ExpectRule& rule, const ProcInfo& info);
// Kind and every matcher (name, exe, cmd, user, unit, cgroup) match; values not looked at.
bool rule_matches(const ExpectRule& rule, const ExpectTask& task);
// Policy, rt, nice and reset-on-fork as the rule expects.
bool values_match(const ExpectRule& rule, const ExpectTask& task);
// The details a task must have filled in for the rules: those of the rules whose kind
// and name match it.
unsigned details_needed(const std::vector<ExpectRule>& rules, const ProcInfo& info);
// The rule's count limits with cpus online CPUs: {min, max}, max -1 for no limit.
std::int64_t count_min(const RuleCount& count, int cpus);
std::int64_t count_max(const RuleCount& count, int cpus);

// --- drift ---
// Claims the tasks (in directory order) for the rules (in file order): first each listed
// task by the first rule whose kind, matchers and values match and whose count has room;
// then each task left (listed, or at the defaults) by the first rule short of its minimum
// whose kind and matchers match: changed, unless a task at the defaults has the rule's
// values too. Listed tasks left are unexpected; rules still short are missing.
DriftReport check_drift(const std::vector<ExpectRule>& rules, const std::vector<ExpectTask>& tasks, int cpus);
// Rules short of their minimum after the listed tasks were claimed: what tasks at the
// defaults could still fill (a caller reads those tasks only when there is one).
std::vector<std::size_t> short_rules(const DriftReport& report);

// --- texts ---
// "  expected policy P rt N nice +N[ reset-on-fork] (line L)" ("*" for a value any).
void append_expected(std::string& out, const ExpectRule& rule);
// The line of one drift with its line feed: "unexpected " / "changed    " + the task's
// line (changed: + the expected values), or "missing    line L: RULE: N tasks, expected C".
void append_drift_line(std::string& out, const Drift& drift, const std::vector<ExpectRule>& rules,
                       const std::vector<ExpectTask>& tasks, const TaskLine& line);
// Every drift line, then "%d tasks checked against %d rules: %d unexpected, %d missing, %d changed".
void append_drift_report(std::string& out, const DriftReport& report, const std::vector<ExpectRule>& rules,
                         const std::vector<ExpectTask>& tasks, const TaskLine& line);
// One drift as a JSON object: {"drift":KIND,...}.
void append_json_drift(std::string& out, const Drift& drift, const std::vector<ExpectRule>& rules,
                       const std::vector<ExpectTask>& tasks, const TaskEntry& entry);
// The whole drift as one JSON line: {"scanned":N,"checked":N,"rules":R,"unexpected":U,
// "missing":M,"changed":C,"drift":[...]} and a line feed.
std::string json_drift_report(const DriftReport& report, std::uint32_t scanned,
                              const std::vector<ExpectRule>& rules, const std::vector<ExpectTask>& tasks,
                              const TaskEntry& entry);
// The Prometheus lines of prioscope_expect_drift_tasks{drift=...} and prioscope_expect_rules.
void append_expect_metrics(std::string& out, const DriftReport& report);

// --- watching ---

// One drift as a watch remembers it between scans: a task's by the task (id, start time),
// a missing rule's by its line.
struct DriftMark {
  DriftKind kind = DriftKind::unexpected;
  int rule_line = 0;  // changed, missing
  ProcInfo task;      // unexpected, changed: pid, thread_of, start time, name
  std::string text;   // its drift line without the line feed
  std::string json;   // its JSON object (empty when no entry function was given)
};

// The drift of a scan as marks: the text by append_drift_line, the JSON by append_json_drift
// when entry is set.
std::vector<DriftMark> drift_marks(const DriftReport& report, const std::vector<ExpectRule>& rules,
                                   const std::vector<ExpectTask>& tasks, const TaskLine& line,
                                   const TaskEntry& entry = nullptr);
// The watch lines from the drift of the scan before to this one: first each drift that ended
// (previous order), T + " ok " + "%6d %-20.20s" for a task or T + " ok line L" for a rule;
// then each that began or now reads otherwise (this scan's order), T + " " + its line. With
// json: {"time":"T","ok":KIND,"pid":P,("thread_of":T,)"name":N} or {"time":"T","ok":"missing",
// "rule_line":L}, and {"time":"T", + the mark's JSON after its "{".
void append_drift_changes(std::string& out, std::string_view time, const std::vector<DriftMark>& before,
                          const std::vector<DriftMark>& now, bool json);
