// One scan checked against expectations: the tasks' details the rules ask for,
// read from /proc, and the tasks at the defaults a short rule could still be
// meant for. The claiming itself is monitor/expect.h's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/details.h"
#include "monitor/expect.h"
#include "monitor/scan.h"

// --- records ---

// Where a check reads: the tree, and whether its ids are this kernel's tasks (the caller's
// own /proc), so the scheduling calls may be asked about them (reset-on-fork).
struct ExpectSource {
  const char* proc_root = "/proc";
  bool ask_kernel = false;
};

// One scan's check: the tasks the drift's indices name, and the drift.
struct ExpectCheck {
  std::vector<ExpectTask> tasks;
  DriftReport report;
};

// --- reading ---
// The source for proc_root: the kernel is asked when it is the caller's own /proc.
ExpectSource expect_source(const char* proc_root);
// Fills what needs asks for (DetailNeed bits) into task, a thread's exe, cmd, owner and
// cgroup from its process; what cannot be read stays unset.
void read_expect_details(const ExpectSource& source, ExpectTask& task, unsigned needs, UserNames& users);
// Every task under proc_root in directory order (with threads, each process's other threads
// after it), read from its stat file; one that vanished meanwhile is not there.
std::vector<ProcInfo> read_every_task(const char* proc_root, bool threads);

// --- checking ---
// The listed entries (the report's, in its order) against rules (applicable_rules already
// applied); when a rule is short, every task is read again and those at the defaults that a
// short rule's kind and name match are checked with the listed ones, in directory order.
ExpectCheck check_listed(const ExpectSource& source, const std::vector<ExpectRule>& rules,
                         const std::vector<ProcInfo>& listed, bool threads, bool no_kernel, int cpus,
                         UserNames& users);
// The listed entries with the details a baseline writes: exe, owner, reset-on-fork.
std::vector<ExpectTask> baseline_tasks(const ExpectSource& source, const std::vector<ProcInfo>& listed,
                                       UserNames& users);
// The CPUs online now (at least 1).
int online_cpus();

// --- the outputs ---
// A task's report line without its line feed, as the report prints it.
void append_expect_task_line(std::string& out, const ExpectTask& task);
// A task's JSON entry keys, as the JSON report writes them.
void append_expect_task_entry(std::string& out, const ExpectTask& task);
// The drift of check in the format asked for: its lines and the summary, or one JSON line.
std::string drift_output(const ExpectCheck& check, const std::vector<ExpectRule>& rules,
                         std::uint32_t scanned, bool json);
// The baseline file of the listed entries, headed with this host's name and time; rules
// gets the number of its rules.
std::string baseline_file_text(const ExpectSource& source, const std::vector<ProcInfo>& listed, int cpus,
                               std::string_view time, int& rules);

// --- a console run's parts ---
// The rules of the file at path that apply with these options (applicable_rules); false
// with read_expect_file's error.
bool load_expectations(const std::string& path, bool threads, bool no_kernel, std::vector<ExpectRule>& rules,
                       std::string& error);
// The drift of a scan read under proc_root from rules, with the report's listing.
ExpectCheck check_scan(const char* proc_root, const std::vector<ExpectRule>& rules, const ScanResult& scan,
                       bool threads, bool no_kernel);
// The marks of a check for a watch, their text and JSON as the console writes them.
std::vector<DriftMark> console_drift_marks(const ExpectCheck& check, const std::vector<ExpectRule>& rules);
// The baseline file of what scan lists (read under proc_root) at time; rules gets its rule count.
std::string scan_baseline_text(const char* proc_root, const ScanResult& scan, bool no_kernel,
                               std::string_view time, int& rules);
