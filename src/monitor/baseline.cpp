#include "monitor/baseline.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "monitor/details.h"
#include "monitor/report.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One byte of a name as a glob matches it (or, for blanks and controls, any byte).
void append_literal(std::string& out, char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) {
    out += '?';
    return;
  }
  if (c == '*' || c == '?' || c == '[' || c == '\\') out += '\\';
  out += c;
}

const char* kind_word(RuleKind kind) {
  switch (kind) {
    case RuleKind::kernel:
      return "kernel";
    case RuleKind::process:
      return "process";
    case RuleKind::thread:
      return "thread";
  }
  return "?";
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The words of a task's rule before its count: kind, name, exe and user for user tasks, the
// values that differ from the defaults (a value the file cannot hold as "*"), reset-on-fork.
// exact_name: a kernel thread's name as literal_glob writes it.
std::string rule_words(const ExpectTask& task, bool exact_name) {
  const ProcInfo& info = task.info;
  const RuleKind kind = task_rule_kind(info);
  std::string words = kind_word(kind);
  if (!info.name.empty())
    words += " name=" + (kind == RuleKind::kernel && !exact_name ? kernel_name_glob(info.name)
                                                                 : literal_glob(info.name));
  if (kind != RuleKind::kernel) {
    if (task.exe && !task.exe->empty()) words += " exe=" + literal_glob(*task.exe);
    if (task.user && !all_digits(*task.user) && literal_glob(*task.user) == *task.user)
      words += " user=" + *task.user;
    else if (task.uid)
      words += " user=" + std::to_string(*task.uid);
  }
  if (info.policy != 0) words += std::string(" policy=") + policy_name(info.policy);
  if (info.rt_priority != 0)
    words +=
        " rt=" + (info.rt_priority > 0 && info.rt_priority <= 99 ? std::to_string(info.rt_priority) : "*");
  if (info.nice != 0)
    words += " nice=" + (info.nice >= -20 && info.nice <= 19 ? std::to_string(info.nice) : "*");
  if (task.reset_on_fork) words += " reset-on-fork";
  return words;
}

// Tasks of one rule.
struct Group {
  std::string line;  // the rule with its count
  ExpectRule rule;
  std::vector<std::size_t> tasks;
};

std::vector<Group> group_tasks(const std::vector<ExpectTask>& tasks, const std::vector<std::size_t>& which,
                               const std::vector<bool>& exact_name, int cpus) {
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> by_words;
  std::vector<std::string> words_of;
  for (const std::size_t t : which) {
    std::string words = rule_words(tasks[t], exact_name[t]);
    const auto [found, added] = by_words.emplace(words, groups.size());
    if (added) {
      groups.emplace_back();
      words_of.push_back(std::move(words));
    }
    groups[found->second].tasks.push_back(t);
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::size_t n = groups[g].tasks.size();
    std::string count = std::to_string(n);
    if (task_rule_kind(tasks[groups[g].tasks[0]].info) == RuleKind::kernel)
      count = static_cast<int>(n) == cpus ? "cpus" : "1+";
    groups[g].line = words_of[g] + " count=" + count;
    std::optional<ExpectRule> rule;
    std::string error;
    const bool parsed = parse_rule_line(groups[g].line, 1, rule, error);
    assert(parsed && rule);
    (void)parsed;
    groups[g].rule = std::move(*rule);
  }
  return groups;
}

// Whether g's rule would claim one of h's tasks.
bool claims_from(const Group& g, const Group& h, const std::vector<ExpectTask>& tasks) {
  for (const std::size_t t : h.tasks)
    if (values_match(g.rule, tasks[t]) && rule_matches(g.rule, tasks[t])) return true;
  return false;
}

// Per group, the other groups with a task its rule would claim as well. A rule with a literal
// name can claim only from groups with a task of that name.
std::vector<std::vector<std::size_t>> claimed_elsewhere(const std::vector<Group>& groups,
                                                        const std::vector<ExpectTask>& tasks) {
  std::unordered_map<std::string_view, std::vector<std::size_t>> groups_by_name;
  for (std::size_t h = 0; h < groups.size(); ++h)
    for (const std::size_t t : groups[h].tasks) {
      std::vector<std::size_t>& named = groups_by_name[tasks[t].info.name];
      if (named.empty() || named.back() != h) named.push_back(h);
    }
  std::vector<std::size_t> every(groups.size());
  for (std::size_t h = 0; h < groups.size(); ++h) every[h] = h;
  std::vector<std::vector<std::size_t>> before(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::optional<Glob>& name = groups[g].rule.name;
    const std::vector<std::size_t>* candidates = &every;
    if (name && name->literal) {
      const auto found = groups_by_name.find(name->pattern);
      if (found == groups_by_name.end()) continue;
      candidates = &found->second;
    }
    for (const std::size_t h : *candidates)
      if (h != g && claims_from(groups[g], groups[h], tasks)) before[g].push_back(h);
  }
  return before;
}

// Tarjan's strongly connected components over the "must come after" links: the groups in
// a component of two or more claim each other's tasks, so no order serves them all.
struct Cycles {
  const std::vector<std::vector<std::size_t>>& before;
  std::vector<int> index, low;
  std::vector<bool> on_stack, cyclic;
  std::vector<std::size_t> stack;
  int next = 0;

  explicit Cycles(const std::vector<std::vector<std::size_t>>& links)
      : before(links),
        index(links.size(), -1),
        low(links.size(), 0),
        on_stack(links.size(), false),
        cyclic(links.size(), false) {
    for (std::size_t g = 0; g < links.size(); ++g)
      if (index[g] < 0) visit(g);
  }

  void visit(std::size_t g) {
    index[g] = low[g] = next++;
    stack.push_back(g);
    on_stack[g] = true;
    for (const std::size_t h : before[g]) {
      if (index[h] < 0) {
        visit(h);
        low[g] = std::min(low[g], low[h]);
      } else if (on_stack[h]) {
        low[g] = std::min(low[g], index[h]);
      }
    }
    if (low[g] != index[g]) return;
    const bool component = stack.back() != g;
    std::size_t h = 0;
    do {
      h = stack.back();
      stack.pop_back();
      on_stack[h] = false;
      cyclic[h] = component;
    } while (h != g);
  }
};

enum class Placing { not_yet, under_way, done };

// Places g after the groups it must follow, those first (in order of first appearance).
void place(std::size_t g, const std::vector<std::vector<std::size_t>>& before, std::vector<Placing>& state,
           std::vector<std::size_t>& order) {
  if (state[g] != Placing::not_yet) return;  // under way: a cycle, which baseline_rules breaks first
  state[g] = Placing::under_way;
  for (const std::size_t h : before[g]) place(h, before, state, order);
  state[g] = Placing::done;
  order.push_back(g);
}

}  // namespace

// --- names as globs ---

std::string literal_glob(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) append_literal(out, c);
  return out;
}

std::string kernel_name_glob(std::string_view name) {
  std::string_view kept = name;
  bool tail = false;
  if (name.starts_with("kworker/")) {
    const std::size_t dash = name.find('-');
    if (dash != std::string_view::npos) {
      kept = name.substr(0, dash + 1);
      tail = true;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (!is_digit(kept[i])) {
      append_literal(out, kept[i]);
      continue;
    }
    while (i + 1 < kept.size() && is_digit(kept[i + 1])) ++i;
    out += '*';
  }
  if (tail) out += '*';
  return out;
}

// --- the file ---

std::vector<std::string> baseline_rules(const std::vector<ExpectTask>& tasks, int cpus) {
  std::vector<std::size_t> listed;
  for (std::size_t t = 0; t < tasks.size(); ++t)
    if (tasks[t].listed) listed.push_back(t);
  // Kernel globs with "?" for blanks or controls can claim each other's tasks: those groups'
  // threads go by their exact names, which cannot (a few rounds, as new groups may meet again).
  std::vector<bool> exact_name(tasks.size(), false);
  std::vector<Group> groups;
  std::vector<std::vector<std::size_t>> before;
  for (int round = 0; round < 4; ++round) {
    groups = group_tasks(tasks, listed, exact_name, cpus);
    before = claimed_elsewhere(groups, tasks);
    const Cycles cycles(before);
    bool any = false;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (!cycles.cyclic[g]) continue;
      for (const std::size_t t : groups[g].tasks) {
        any = any || !exact_name[t];
        exact_name[t] = true;
      }
    }
    if (!any) break;
  }
  std::vector<Placing> state(groups.size(), Placing::not_yet);
  std::vector<std::size_t> order;
  for (std::size_t g = 0; g < groups.size(); ++g) place(g, before, state, order);
  std::vector<std::string> lines;
  for (const std::size_t g : order) lines.push_back(groups[g].line);
  return lines;
}

std::string baseline_text(const std::vector<std::string>& rules, std::string_view host,
                          std::string_view time) {
  std::string text = "# prioscope baseline of " + display_safe(host) + " at " + std::string(time) + "\n";
  for (const std::string& rule : rules) text += rule + "\n";
  return text;
}
