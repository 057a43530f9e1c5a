// A baseline: the expectations that a scan's listed tasks meet exactly, as the
// text of a rules file (monitor/expect.h reads it back). Pure: the caller reads
// the tasks with their exe, user and reset-on-fork, and writes the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "monitor/expect.h"

// --- names as globs ---
// The bytes as a glob that matches only them: * ? [ \ escaped with "\"; blanks and bytes
// outside 0x21..0x7E (which would split or break the rule's line) as "?".
std::string literal_glob(std::string_view bytes);
// A kernel thread's group glob: in "kworker/" names what follows the first "-" as "*", then
// each run of digits as "*", the rest as literal_glob writes it.
std::string kernel_name_glob(std::string_view name);

// --- the file ---
// The rule lines for the tasks (listed ones; kind, name glob, exe and user for user tasks,
// then the values that differ from the defaults, reset-on-fork, the count), one per group:
// kernel threads by name glob and values, count=cpus when the group has cpus threads, else
// count=1+; processes and threads by name, exe, user and values, count= their number. In order
// of first appearance, except that a rule comes after every group whose tasks it would also
// claim, so that the first rule that matches a task is its own group's.
std::vector<std::string> baseline_rules(const std::vector<ExpectTask>& tasks, int cpus);
// The whole file: "# prioscope baseline of HOST at TIME" (host shown printable), then the rules.
std::string baseline_text(const std::vector<std::string>& rules, std::string_view host,
                          std::string_view time);
