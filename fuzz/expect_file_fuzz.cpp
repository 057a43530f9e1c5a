// The expectations file against a slow reference of its rules, and baselines
// against the drift check. First byte even: the rest is a rules file; the
// verdict, the line of the first error and every accepted rule's kind, keys,
// values and count equal the reference's, and an accepted rule's text parses
// again to the same rule. Odd: the rest describes tasks; the baseline written
// from them parses and finds no drift on them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "monitor/baseline.h"
#include "monitor/expect.h"
#include "monitor/report.h"

namespace {

// --- the reference ---

struct RefRule {
  // Stays empty for a blank or comment line, which check_file uses to skip the line instead of
  // expecting a rule from it.
  std::string kind;
  std::map<std::string, std::string> keys;  // as written; reset-on-fork with ""
};

// A newline is missing on purpose: check_file has already split the content on it, so no line
// reaching this holds one.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Empty text is refused, which is what rejects a lone sign such as "nice=-", a bare "+" as a
// count, and a range with one end missing such as "3-".
bool digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal with an optional sign in [low, high]; "*" too.
bool number_in(const std::string& s, long low, long high) {
  if (s == "*") return true;
  std::string d = s;
  bool negative = false;
  // Takes off one sign only. A second one stays in d and fails the digits test, so "+-5" is
  // refused while "+5" reads as 5.
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    negative = d[0] == '-';
    d.erase(0, 1);
  }
  if (!digits(d)) return false;
  while (d.size() > 1 && d[0] == '0') d.erase(0, 1);
  // The ranges asked for here lie within -20..99, so a number still longer than four digits is out
  // of range anyway. Refusing it first keeps std::stol from throwing on a huge one. Leading zeros
  // are already gone: "-00020" becomes 20, then -20, and passes for nice.
  if (d.size() > 4) return false;
  const long v = (negative ? -1 : 1) * std::stol(d);
  return v >= low && v <= high;
}

// Count numbers fit in 63 bits: at most 18 digits after leading zeros is always safe.
bool count_number(const std::string& s, unsigned long long& v) {
  if (!digits(s)) return false;
  std::string d = s;
  while (d.size() > 1 && d[0] == '0') d.erase(0, 1);
  // With 19 digits on both sides, comparing the strings orders them as numbers, so the largest
  // signed 63-bit value passes and the next one does not. The comma expression stores v and yields
  // true, and runs only once the length and the bound hold.
  if (d.size() > 18) return d.size() == 19 && d <= "9223372036854775807" && (v = std::stoull(d), true);
  v = std::stoull(d);
  return true;
}

// Accepts "cpus", "N", "N+" and "A-B" with B not below A: "2-2" passes, "4-2" does not. A trailing
// plus is looked at before the dash, so "1-3+" is tested as the number "1-3" and refused.
bool count_ok(const std::string& s) {
  if (s == "cpus") return true;
  unsigned long long a = 0, b = 0;
  if (!s.empty() && s.back() == '+') return count_number(s.substr(0, s.size() - 1), a);
  // Only the first dash splits. In "1-2-3" the second half is "2-3", which is not all digits, so
  // the count is refused.
  const std::size_t dash = s.find('-');
  if (dash == std::string::npos) return count_number(s, a);
  return count_number(s.substr(0, dash), a) && count_number(s.substr(dash + 1), b) && b >= a;
}

// Policy names must match exactly, case included. Keys without a rule of their own here (name,
// exe, cmd, user, unit, cgroup) take any value that is not empty.
bool value_ok(const std::string& key, const std::string& value) {
  if (key == "count") return count_ok(value);
  if (value.empty()) return false;
  if (key == "policy") {
    for (const char* p : {"OTHER", "FIFO", "RR", "BATCH", "IDLE", "DEADLINE", "EXT", "?", "*"})
      if (value == p) return true;
    return false;
  }
  if (key == "rt") return number_in(value, 0, 99);
  if (key == "nice") return number_in(value, -20, 19);
  return true;
}

// nullopt: the line is refused; a rule with an empty kind: a blank or comment line.
std::optional<RefRule> reference_line(const std::string& line) {
  // Runs before comments are cut off, so a NUL byte refuses the line even when it stands after a
  // '#'.
  if (line.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::string> words;
  std::string word;
  // Goes one step past the end, so the last word is stored by the same branch that handles a
  // blank; the size test must come first to keep line[i] in bounds.
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || blank(line[i])) {
      if (!word.empty()) words.push_back(word);
      word.clear();
      continue;
    }
    // A '#' opens a comment only where a word would start: "name=a#b" keeps it in the value,
    // "name=a #b" drops the rest of the line.
    if (word.empty() && line[i] == '#') break;
    word += line[i];
  }
  if (!word.empty()) words.push_back(word);
  RefRule rule;
  if (words.empty()) return rule;
  if (words[0] != "kernel" && words[0] != "process" && words[0] != "thread") return std::nullopt;
  rule.kind = words[0];
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The first '=' splits the word, so "cmd=a=b" has the value "a=b". Without any '=' the key is
    // the whole word, and the test further down refuses it.
    const std::size_t eq = w.find('=');
    const std::string key = w.substr(0, eq);
    const bool known = key == "name" || key == "exe" || key == "cmd" || key == "user" || key == "unit" ||
                       key == "cgroup" || key == "policy" || key == "rt" || key == "nice" || key == "count";
    // This flag takes no value. "reset-on-fork=1" does not match here and its key is not among the
    // known ones, so it is refused.
    if (w == "reset-on-fork") {
      if (rule.keys.count(w)) return std::nullopt;
      rule.keys[w] = "";
      continue;
    }
    // A repeated key refuses the line even when both values agree, as in "nice=1 nice=1".
    if (eq == std::string::npos || !known || rule.keys.count(key)) return std::nullopt;
    const std::string value = w.substr(eq + 1);
    if (!value_ok(key, value)) return std::nullopt;
    rule.keys[key] = value;
  }
  return rule;
}

// --- what the code gave, in the reference's terms ---

std::string value_text(const ValueRule& v) { return v.any ? "*" : std::to_string(v.value); }

// Flattens a rule to one string, so that two rules can be compared with ==. The line number and
// the rule's own text are left out; a field missing here would go unnoticed when check_rule
// compares a rule with its second parse.
std::string describe(const ExpectRule& r) {
  std::string out = r.kind == RuleKind::kernel    ? "kernel"
                    : r.kind == RuleKind::process ? "process"
                                                  : "thread";
  for (const auto& [key, glob] :
       {std::pair{"name", &r.name}, std::pair{"exe", &r.exe}, std::pair{"cmd", &r.cmd},
        std::pair{"unit", &r.unit}, std::pair{"cgroup", &r.cgroup}})
    if (*glob) out += std::string(" ") + key + "=" + (*glob)->pattern;
  if (r.user) out += " user=" + *r.user;
  out += " policy=" + value_text(r.policy) + " rt=" + value_text(r.rt) + " nice=" + value_text(r.nice);
  out += r.reset_on_fork ? " rof" : "";
  out += " count=" + std::to_string(r.count.min) + ".." + (r.count.max ? std::to_string(*r.count.max) : "") +
         (r.count.cpus ? "cpus" : "") + "/" + r.count.text;
  return out;
}

// Compares one parsed rule with the reference in steps: kind, which keys are present, their
// values, then a second parse of the rule's text. Key presence is tested in both directions, so a
// key that was dropped and one that was invented both fail.
void check_rule(const ExpectRule& got, const RefRule& want, const std::string& line) {
  const std::string kind = got.kind == RuleKind::kernel    ? "kernel"
                           : got.kind == RuleKind::process ? "process"
                                                           : "thread";
  FUZZ_CHECK(kind == want.kind, "kind " << kind << " for '" << fuzz_escaped(line) << "'");
  auto has = [&](const char* key) { return want.keys.count(key) != 0; };
  FUZZ_CHECK(got.name.has_value() == has("name") && got.exe.has_value() == has("exe") &&
                 got.cmd.has_value() == has("cmd") && got.user.has_value() == has("user") &&
                 got.unit.has_value() == has("unit") && got.cgroup.has_value() == has("cgroup") &&
                 got.reset_on_fork == has("reset-on-fork"),
             "keys of " << describe(got) << " for '" << fuzz_escaped(line) << "'");
  if (has("name"))
    FUZZ_CHECK(got.name->pattern == want.keys.at("name"), "name " << fuzz_escaped(got.name->pattern));
  // A rule written without a count must carry the text "1+", as though that had been written.
  FUZZ_CHECK(got.count.text == (has("count") ? want.keys.at("count") : "1+"),
             "count text " << got.count.text);
  FUZZ_CHECK(!got.count.max || *got.count.max >= got.count.min, "count " << describe(got));
  // The number is tested only when any is false; value_text likewise ignores it for "*".
  FUZZ_CHECK(got.rt.any || (got.rt.value >= 0 && got.rt.value <= 99), "rt " << got.rt.value);
  FUZZ_CHECK(got.nice.any || (got.nice.value >= -20 && got.nice.value <= 19), "nice " << got.nice.value);
  // std::stol cannot throw here, because the reference has already accepted the value through
  // number_in. It also reads the plus sign and leading zeros allowed there: "+05" gives 5.
  if (has("nice") && want.keys.at("nice") != "*")
    FUZZ_CHECK(got.nice.value == std::stol(want.keys.at("nice")), "nice " << got.nice.value);
  if (has("policy") && want.keys.at("policy") != "*" && want.keys.at("policy") != "?")
    FUZZ_CHECK(want.keys.at("policy") == policy_name(got.policy.value), "policy " << got.policy.value);
  // The rule as written parses again to itself.
  std::optional<ExpectRule> again;
  std::string error;
  // The order matters: again is dereferenced only after the parse has succeeded and left a rule in
  // it.
  FUZZ_CHECK(parse_rule_line(got.text, got.line, again, error) && again && describe(*again) == describe(got),
             "text '" << fuzz_escaped(got.text) << "' does not parse back: " << error);
}

// Parses the whole content once with the real parser and line by line with the reference, then
// takes one of two paths: a refused line must give the matching error and no rules, otherwise the
// rules must pair up with the lines that hold one.
void check_file(const std::string& content) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < content.size();) {
    const std::size_t end = content.find('\n', start);
    // A final newline adds no empty line after it: "a\nb\n" gives two lines, and empty content
    // gives none.
    lines.push_back(content.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? content.size() : end + 1;
  }
  std::vector<ExpectRule> rules;
  std::string error;
  const bool parsed = parse_expect_file(content, "fuzz.rules", rules, error);
  std::vector<std::optional<RefRule>> wanted;
  for (const std::string& line : lines) {
    wanted.push_back(reference_line(line));
    // Stopping at the first refused line makes wanted.size() its 1-based number, which the
    // expected error prefix relies on. If the third line is bad, the prefix ends in "fuzz.rules:3:
    // ".
    if (!wanted.back()) break;
  }
  if (!wanted.empty() && !wanted.back()) {
    const std::string prefix = "prioscope: error: fuzz.rules:" + std::to_string(wanted.size()) + ": ";
    FUZZ_CHECK(!parsed && error.starts_with(prefix) && error.size() > prefix.size(),
               "line " << wanted.size() << " '" << fuzz_escaped(lines[wanted.size() - 1])
                       << "' refused by the reference; got '" << fuzz_escaped(error) << "'");
    FUZZ_CHECK(fuzz_all_printable(error), "message '" << fuzz_escaped(error) << "'");
    FUZZ_CHECK(rules.empty(), "rules left after an error");
    return;
  }
  FUZZ_CHECK(parsed, "refused: " << fuzz_escaped(error));
  std::size_t next = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (wanted[i]->kind.empty()) continue;
    FUZZ_CHECK(next < rules.size() && rules[next].line == static_cast<int>(i + 1), "rule of line " << i + 1);
    check_rule(rules[next++], *wanted[i], lines[i]);
  }
  // Catches surplus rules at the end, which the loop above would not reach.
  FUZZ_CHECK(next == rules.size(), "rules " << rules.size() << ", expected " << next);
}

// --- baselines ---

// Tasks from the bytes, 6 header bytes and a name each; at most 48.
std::vector<ExpectTask> tasks_from(const std::uint8_t* data, std::size_t size, int& cpus) {
  std::vector<ExpectTask> tasks;
  // The first byte gives 1 to 8 CPUs. With no bytes the count is 1 and the loop below makes no
  // tasks.
  cpus = size > 0 ? 1 + data[0] % 8 : 1;
  std::size_t i = 1;
  // Requiring a full header here also keeps size - i - 6 from wrapping below zero when the name
  // length is cut to the bytes that remain.
  while (i + 6 <= size && tasks.size() < 48) {
    ExpectTask t;
    const std::uint8_t kind = data[i] % 3, flags = data[i + 5];
    // Pids count up from 2, which leaves 1 free as the thread_of value that marks a thread below.
    t.info.pid = static_cast<std::int32_t>(tasks.size() + 2);
    t.info.kernel = kind == 0;
    t.info.thread_of = kind == 2 ? 1 : 0;
    // Gives -21..20, one step beyond each end of the -20..19 that a rule may name, so out-of-range
    // tasks reach the baseline too.
    t.info.nice = static_cast<std::int32_t>(data[i + 1] % 42) - 21;
    t.info.policy = static_cast<std::int32_t>(data[i + 2] % 10);
    // Gives -20..235, well outside the 0..99 a rule accepts for rt.
    t.info.rt_priority = static_cast<std::int32_t>(data[i + 3]) - 20;
    t.info.start_time = tasks.size();
    const std::size_t length = std::min<std::size_t>(data[i + 4] % 12, size - i - 6);
    t.info.name.assign(reinterpret_cast<const char*>(data + i + 6), length);
    for (char& c : t.info.name)
      if (c == '\0') c = '\1';  // the kernel's names are C strings
    i += 6 + length;
    // Keeps at most two characters of the name, so tasks with different names can share a path.
    if (flags & 1) t.exe = "/bin/" + t.info.name.substr(0, flags % 3);
    if (flags & 2) t.uid = flags >> 6;
    if (flags & 4) t.user = std::string(1, static_cast<char>('a' + (flags >> 5)));
    // Replaces a letter set by the line above with an all-digit user. Flags 0xCA set uid 3 and
    // user "1000", both from the top two bits.
    if (flags & 8) t.user = "1" + std::string(flags >> 6, '0');
    t.reset_on_fork = (flags & 16) != 0;
    // Only a task that is not unusual can be left unlisted, through bit 32; an unusual one is
    // listed whatever the flags say.
    t.listed = is_unusual(t.info) || (flags & 32) == 0;
    tasks.push_back(std::move(t));
  }
  return tasks;
}

// A round trip: tasks to rules, rules to text, text back to rules, then the drift check on the
// same tasks. The same cpus must go to both baseline_rules and check_drift, since a count may
// depend on it.
void check_baseline(const std::uint8_t* data, std::size_t size) {
  int cpus = 1;
  const std::vector<ExpectTask> tasks = tasks_from(data, size, cpus);
  const std::string file = baseline_text(baseline_rules(tasks, cpus), "fuzz", "2027-01-01T00:00:00Z");
  std::vector<ExpectRule> rules;
  std::string error;
  FUZZ_CHECK(parse_expect_file(file, "baseline", rules, error), error << "\n" << fuzz_escaped(file));
  const DriftReport report = check_drift(rules, tasks, cpus);
  // The readable report below is built only when there is drift, so the check at the end then
  // fails and prints it.
  if (report.drift.empty()) return;
  std::string drift;
  append_drift_report(drift, report, rules, tasks, [](std::string& out, const ExpectTask& t) {
    out += std::to_string(t.info.pid) + " " + fuzz_escaped(t.info.name) + " kind " +
           std::to_string(static_cast<int>(task_rule_kind(t.info))) + " listed " + std::to_string(t.listed);
  });
  FUZZ_CHECK(report.drift.empty(), drift << "from the baseline\n" << fuzz_escaped(file));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Must come before data[0] is read. The selecting byte is then dropped, so neither side sees it
  // as content.
  if (size == 0 || size > 4096) return 0;
  if (data[0] % 2 == 0)
    check_file(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  else
    check_baseline(data + 1, size - 1);
  return 0;
}
