/*
 * Reads a file of rules about which tasks should run with which scheduling values, and reports
 * where a list of tasks departs from them. Text becomes rules in parse_expect_file,
 * applicable_rules drops those the scan can't answer, and check_drift gives tasks to rules in two
 * claiming passes and lists what is left over. A Drift holds only indices, so the text, JSON and
 * mark writers must be given the same rule and task vectors that check_drift saw. For repeated
 * scans, drift_marks copies what is needed out of those vectors, and append_drift_changes compares
 * two such sets and writes only the differences.
 */
#include "monitor/expect.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "monitor/details.h"
#include "monitor/json_report.h"
#include "monitor/report.h"

namespace {

// The newline is absent because parse_expect_file has already cut the content there; '\r' counts
// as blank, so lines ending in CRLF parse like the others.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// A word of the file shown in a message: printable, at most 80 bytes of it.
std::string shown(std::string_view word) {
  // The cut comes before display_safe, so the limit is on the bytes of the file and what is shown
  // can be longer. A word of exactly 80 bytes gets no dots, one of 81 does.
  constexpr std::size_t longest = 80;
  return display_safe(word.substr(0, longest)) + (word.size() > longest ? "..." : "");
}

// The words of a line up to a word that begins with '#' (the comment), and the text they
// span (the rule as written, trimmed).
std::vector<std::string_view> split_words(std::string_view line, std::string_view& text) {
  // The words are views into line and nothing is copied, so line's buffer must outlive them. text
  // is left as it was when the line holds no word.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    // Tested only where a word starts, so name=a#b keeps its '#', while a '#' after a blank ends
    // the line.
    if (i == line.size() || line[i] == '#') break;
    const std::size_t start = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    words.push_back(line.substr(start, i - start));
  }
  if (!words.empty()) {
    // All words view one buffer, so the distance from the first word's start to the last one's end
    // is the span to show: "  process rt=5  # x" gives "process rt=5", with inner blanks as
    // written.
    const char* first = words.front().data();
    text =
        std::string_view(first, static_cast<std::size_t>(words.back().data() + words.back().size() - first));
  }
  return words;
}

// A decimal integer, an optional sign included, that is the whole of text.
bool parse_integer(std::string_view text, std::int64_t& value) {
  // from_chars takes a minus but refuses a plus, so one plus is removed here; the next check
  // refuses a second.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: ec catches a number beyond 64 bits, and end catches text after the
  // digits, as in "12x", which from_chars alone would accept as 12.
  return ec == std::errc{} && end == text.data() + text.size();
}

// The values of the file that name a key, in the order they are looked up.
enum class Key { name, exe, cmd, user, unit, cgroup, policy, rt, nice, count, reset_on_fork };

// need holds the bits that a rule using the key adds to ExpectRule::needs. Where glob is set,
// apply_key stores the value through it; the rows without one have their own branch there.
struct KeyRow {
  std::string_view word;
  Key key;
  unsigned need;
  std::optional<Glob> ExpectRule::*glob = nullptr;  // a matcher's field
};

// A row's position is also its index into the seen flags of parse_rule_line. A new key without a
// glob needs a branch in apply_key, or it falls through to the rt and nice handling at its end.
constexpr KeyRow key_rows[] = {
    {"name", Key::name, 0, &ExpectRule::name},
    {"exe", Key::exe, need_exe, &ExpectRule::exe},
    {"cmd", Key::cmd, need_cmd, &ExpectRule::cmd},
    {"user", Key::user, need_user},
    {"unit", Key::unit, need_unit, &ExpectRule::unit},
    {"cgroup", Key::cgroup, need_cgroup, &ExpectRule::cgroup},
    {"policy", Key::policy, 0},
    {"rt", Key::rt, 0},
    {"nice", Key::nice, 0},
    {"count", Key::count, 0},
    {"reset-on-fork", Key::reset_on_fork, need_reset_on_fork},
};
constexpr std::size_t key_count = sizeof key_rows / sizeof key_rows[0];

// The result points into key_rows itself, which lets apply_word turn it into an index by
// subtraction.
const KeyRow* find_key(std::string_view word) {
  for (const KeyRow& row : key_rows)
    if (row.word == word) return &row;
  return nullptr;
}

struct KindRow {
  std::string_view word;
  RuleKind kind;
};
constexpr KindRow kind_rows[] = {
    {"kernel", RuleKind::kernel}, {"process", RuleKind::process}, {"thread", RuleKind::thread}};

bool parse_policy(std::string_view value, ValueRule& policy) {
  if (value == "*") {
    policy.any = true;
    return true;
  }
  // This stores a marker and not a kernel policy number; values_match reads it as "a policy that
  // find_policy has no row for".
  if (value == unknown_policy_name) {
    policy.value = unnamed_policy;
    return true;
  }
  for (const SchedPolicy& row : sched_policies)
    if (value == row.name) {
      policy.value = row.id;
      return true;
    }
  return false;
}

// "OTHER, FIFO, ..., ? or *": what a policy= may be.
std::string policy_choices() {
  std::string out;
  for (const SchedPolicy& row : sched_policies) out += std::string(row.name) + ", ";
  return out + unknown_policy_name + " or *";
}

bool parse_bounded(std::string_view value, std::int64_t low, std::int64_t high, ValueRule& rule) {
  if (value == "*") {
    rule.any = true;
    return true;
  }
  std::int64_t number = 0;
  // The range, both ends included, is checked on the 64-bit number, so the cast below can't change
  // the value. A refused number leaves rule untouched.
  if (!parse_integer(value, number) || number < low || number > high) return false;
  rule.value = static_cast<std::int32_t>(number);
  return true;
}

// A count's number: ASCII digits only (no sign), within 64 bits.
bool parse_count_number(std::string_view text, std::int64_t& value) {
  // parse_integer would let a sign through; checking the digits first also keeps "3--5" from being
  // read as 3 to -5.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return parse_integer(text, value);
}

// "N", "N+", "N-M" or "cpus"; error set when it does not parse.
bool parse_count(std::string_view value, RuleCount& count, std::string& error) {
  // Kept as written, since the reports print the count in the user's own form, "2+" or "cpus", and
  // not the bounds worked out from it.
  count.text = std::string(value);
  if (value == "cpus") {
    count.cpus = true;
    return true;
  }
  const std::size_t dash = value.find('-');
  std::int64_t low = 0;
  std::optional<std::int64_t> high;
  bool parsed = false;
  // The plus is looked for first, so "2-4+" is tried as the number "2-4" and refused. "4+" sets
  // low to 4 and leaves high empty, which count_max later turns into no limit.
  if (value.ends_with('+')) {
    parsed = parse_count_number(value.substr(0, value.size() - 1), low);
  } else if (dash != std::string_view::npos) {
    std::int64_t top = 0;
    parsed =
        parse_count_number(value.substr(0, dash), low) && parse_count_number(value.substr(dash + 1), top);
    // Set even when a half failed to parse; the check of parsed below returns before high is used.
    high = top;
  } else {
    parsed = parse_count_number(value, low);
    // A plain number is both bounds: "3" wants exactly three tasks, and a fourth finds no room in
    // the rule.
    high = low;
  }
  if (!parsed) {
    error = "bad count '" + shown(value) + "' (want N, N+, N-M or cpus)";
    return false;
  }
  if (high && *high < low) {
    error = "count '" + shown(value) + "' ends below where it starts (M < N)";
    return false;
  }
  count.min = low;
  count.max = high;
  return true;
}

// Applies one key=value (or the bare reset-on-fork) to the rule; error set when refused.
bool apply_key(const KeyRow& row, std::string_view value, ExpectRule& rule, std::string& error) {
  if (row.key == Key::reset_on_fork) {
    rule.reset_on_fork = true;
    return true;
  }
  // Comes before the test for an empty value, so "count=" is answered with the forms a count can
  // take.
  if (row.key == Key::count) return parse_count(value, rule.count, error);
  if (value.empty()) {
    error = "empty value for " + std::string(row.word);
    return false;
  }
  if (row.glob != nullptr) {
    // row.glob is a pointer to a member, so this one line fills name, exe, cmd, unit or cgroup,
    // whichever the row names.
    rule.*row.glob = make_glob(std::string(value));
    return true;
  }
  if (row.key == Key::user) {
    rule.user = std::string(value);
    return true;
  }
  if (row.key == Key::policy) {
    if (parse_policy(value, rule.policy)) return true;
    error = "unknown policy '" + shown(value) + "' (want " + policy_choices() + ")";
    return false;
  }
  // Only rt and nice reach this point; every other key has returned above.
  const bool rt = row.key == Key::rt;
  if (rt ? parse_bounded(value, 0, 99, rule.rt) : parse_bounded(value, -20, 19, rule.nice)) return true;
  error = "bad number '" + shown(value) +
          (rt ? "' for rt (want 0 to 99 or *)" : "' for nice (want -20 to 19 or *)");
  return false;
}

// The key and value of a word: "key=value", or the bare word with no value.
bool apply_word(std::string_view word, ExpectRule& rule, bool (&seen)[key_count], std::string& error) {
  // The first '=' divides the word, so "cmd=a=b" has the value "a=b". Without one, equals is npos
  // and substr takes the whole word as the key.
  const std::size_t equals = word.find('=');
  const std::string_view key = word.substr(0, equals);
  const KeyRow* row = find_key(key);
  const bool bare = equals == std::string_view::npos;
  // bare must be true for reset-on-fork and false for every other key; a mismatch either way is
  // refused, and the branches below pick the message.
  if (row == nullptr || bare != (row->key == Key::reset_on_fork)) {
    if (row != nullptr && bare)
      error = "key '" + shown(key) + "' needs a value (" + shown(key) + "=...)";
    else if (row != nullptr)
      error = "reset-on-fork takes no value";
    else
      error = "unknown key '" + shown(key) + "'";
    return false;
  }
  bool& given = seen[static_cast<std::size_t>(row - key_rows)];
  if (given) {
    error = "key '" + shown(key) + "' given twice";
    return false;
  }
  given = true;
  // Collected while parsing, so that details_needed can tell what to read of a task before the
  // full match is tried.
  rule.needs |= row->need;
  return apply_key(*row, bare ? std::string_view{} : word.substr(equals + 1), rule, error);
}

}  // namespace

// --- the file ---

bool parse_rule_line(std::string_view line, int line_number, std::optional<ExpectRule>& rule,
                     std::string& error) {
  // Emptied first, which gives the caller three outcomes: false with error set, true with a rule,
  // and true without one for a blank or comment line.
  rule.reset();
  // glob_matches hands patterns to fnmatch as C strings, which end at a NUL; a pattern holding one
  // would be cut short there without notice.
  if (line.find('\0') != std::string_view::npos) {
    error = "a NUL byte in the line";
    return false;
  }
  std::string_view text;
  const std::vector<std::string_view> words = split_words(line, text);
  if (words.empty()) return true;
  ExpectRule parsed;
  parsed.line = line_number;
  parsed.text = std::string(text);
  const KindRow* kind = nullptr;
  for (const KindRow& row : kind_rows)
    if (row.word == words[0]) kind = &row;
  if (kind == nullptr) {
    error = "unknown kind '" + shown(words[0]) + "' (want kernel, process or thread)";
    return false;
  }
  parsed.kind = kind->kind;
  bool seen[key_count] = {};
  for (std::size_t i = 1; i < words.size(); ++i)
    if (!apply_word(words[i], parsed, seen, error)) return false;
  // Moved out only after every word was accepted, so a refused line leaves rule empty and not half
  // filled.
  rule = std::move(parsed);
  return true;
}

// Stops at the first bad line and empties rules, so a caller gets the whole file's rules or none.
// Empty content is valid and gives no rules.
bool parse_expect_file(std::string_view content, std::string_view file, std::vector<ExpectRule>& rules,
                       std::string& error) {
  rules.clear();
  int number = 0;
  while (!content.empty()) {
    // Blank and comment lines are counted too, so the number matches what an editor shows. Reports
    // and the marks use it to name a rule.
    ++number;
    const std::size_t end = content.find('\n');
    const std::string_view line = content.substr(0, end);
    // The last line may lack its newline: end is then npos, line took all that was left, and
    // removing everything ends the loop.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    std::optional<ExpectRule> rule;
    std::string what;
    if (!parse_rule_line(line, number, rule, what)) {
      error = format_text("prioscope: error: %s:%d: %s", std::string(file).c_str(), number, what.c_str());
      rules.clear();
      return false;
    }
    if (rule) rules.push_back(std::move(*rule));
  }
  return true;
}

bool read_expect_file(const std::string& path, std::vector<ExpectRule>& rules, std::string& error) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; on a regular file
  // it changes nothing.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  std::string content;
  int error_number = fd < 0 ? errno : 0;
  if (fd >= 0) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved before close, which may set errno itself. What was read up to the failure is then
        // dropped, as half a file would yield wrong drift.
        if (n < 0) error_number = errno;
        break;
      }
      content.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
  }
  if (error_number != 0) {
    error = format_text("prioscope: error: cannot read %s: %s", path.c_str(), std::strerror(error_number));
    return false;
  }
  return parse_expect_file(content, path, rules, error);
}

// A thread rule without threads in the scan, or a kernel rule with kernel tasks left out, could
// claim nothing and would be reported missing. The rest are copied in file order, which matters
// because earlier rules claim first.
std::vector<ExpectRule> applicable_rules(const std::vector<ExpectRule>& rules, bool threads, bool no_kernel) {
  std::vector<ExpectRule> applied;
  for (const ExpectRule& rule : rules) {
    if (rule.kind == RuleKind::thread && !threads) continue;
    if (rule.kind == RuleKind::kernel && no_kernel) continue;
    applied.push_back(rule);
  }
  return applied;
}

// --- matching ---

RuleKind task_rule_kind(const ProcInfo& info) {
  // Tested before kernel, so an entry with thread_of set is matched by thread rules whatever its
  // kernel flag says.
  if (info.thread_of != 0) return RuleKind::thread;
  return info.kernel ? RuleKind::kernel : RuleKind::process;
}

Glob make_glob(std::string pattern) {
  // The backslash counts as special because fnmatch reads it as an escape. Patterns without any of
  // these four characters are compared directly, which spares the string copies and the fnmatch
  // call.
  const bool literal = pattern.find_first_of("*?[\\") == std::string::npos;
  return {std::move(pattern), literal};
}

bool glob_matches(const Glob& glob, std::string_view text) {
  if (glob.literal) return glob.pattern == text;
  return fnmatch(glob.pattern.c_str(), std::string(text).c_str(), 0) == 0;
}

namespace {

// A rule without the key accepts every task, but once the key is given, a task whose text is not
// known fails, even against "*".
bool optional_matches(const std::optional<Glob>& glob, const std::optional<std::string>& text) {
  return !glob || (text && glob_matches(*glob, *text));
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool user_matches(const std::optional<std::string>& user, const ExpectTask& task) {
  if (!user) return true;
  // A user of digits alone is compared with the uid and not with the name, so user=1000 works for
  // a uid that has no name. A task without a known uid doesn't match.
  if (all_digits(*user)) return task.uid && std::to_string(*task.uid) == *user;
  return task.user && *task.user == *user;
}

}  // namespace

// Uses only what ProcInfo holds, so it can run before exe, cmd, user, unit or cgroup has been
// read.
bool kind_and_name_match(const ExpectRule& rule, const ProcInfo& info) {
  return rule.kind == task_rule_kind(info) && (!rule.name || glob_matches(*rule.name, info.name));
}

bool rule_matches(const ExpectRule& rule, const ExpectTask& task) {
  return kind_and_name_match(rule, task.info) && optional_matches(rule.exe, task.exe) &&
         optional_matches(rule.cmd, task.cmd) && user_matches(rule.user, task) &&
         optional_matches(rule.unit, task.unit) && optional_matches(rule.cgroup, task.cgroup);
}

bool values_match(const ExpectRule& rule, const ExpectTask& task) {
  const ProcInfo& info = task.info;
  // The marker for an unnamed policy matches every policy number without a table row, so it can't
  // be compared as a number.
  const bool policy =
      rule.policy.any || (rule.policy.value == unnamed_policy ? find_policy(info.policy) == nullptr
                                                              : rule.policy.value == info.policy);
  // reset-on-fork is checked in one direction only: a rule with it needs the flag on the task,
  // while a rule without it accepts both.
  return policy && (rule.rt.any || rule.rt.value == info.rt_priority) &&
         (rule.nice.any || rule.nice.value == info.nice) && (!rule.reset_on_fork || task.reset_on_fork);
}

// Joins the needs of every rule that could still match by kind and name, not just the first, since
// the first may fail on a detail and a later one claim the task. 0 means nothing more has to be
// read.
unsigned details_needed(const std::vector<ExpectRule>& rules, const ProcInfo& info) {
  unsigned needs = 0;
  for (const ExpectRule& rule : rules)
    if (kind_and_name_match(rule, info)) needs |= rule.needs;
  return needs;
}

// "cpus" is both minimum and maximum: on 8 CPUs the rule wants exactly 8 tasks, no fewer and no
// more.
std::int64_t count_min(const RuleCount& count, int cpus) { return count.cpus ? cpus : count.min; }

std::int64_t count_max(const RuleCount& count, int cpus) {
  if (count.cpus) return cpus;
  return count.max ? *count.max : -1;
}

// --- drift ---

namespace {

// Negative, so it can't be mistaken for an index into the rules.
constexpr int unclaimed = -1;

// What the claiming passes leave: per task the rule that claimed it, per rule its claims.
struct Claims {
  std::vector<int> rule_of;            // per task, unclaimed or an index into the rules
  std::vector<bool> changed;           // per task: claimed by a short rule with other values
  std::vector<std::int64_t> claimed;   // per rule
  std::vector<std::int64_t> min, max;  // per rule, max -1 for no limit
};

Claims start_claims(const std::vector<ExpectRule>& rules, std::size_t tasks, int cpus) {
  Claims c;
  c.rule_of.assign(tasks, unclaimed);
  c.changed.assign(tasks, false);
  c.claimed.assign(rules.size(), 0);
  for (const ExpectRule& rule : rules) {
    c.min.push_back(count_min(rule.count, cpus));
    c.max.push_back(count_max(rule.count, cpus));
  }
  return c;
}

// Overwrites what was there without a check; both callers make sure the task is unclaimed,
// otherwise it would be counted for two rules.
void claim(Claims& c, std::size_t task, std::size_t rule, bool changed) {
  c.rule_of[task] = static_cast<int>(rule);
  c.changed[task] = changed;
  ++c.claimed[rule];
}

// Listed tasks by the first rule that matches them wholly and has room; values first, as they
// are the cheapest to compare.
void claim_expected(const std::vector<ExpectRule>& rules, const std::vector<ExpectTask>& tasks, Claims& c) {
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    if (!tasks[t].listed) continue;
    for (std::size_t r = 0; r < rules.size(); ++r) {
      // A full rule is passed over and the search goes on, so with count=2 a third matching task
      // may go to a later rule, or stay unclaimed and become unexpected.
      if (c.max[r] >= 0 && c.claimed[r] >= c.max[r]) continue;
      if (rules[r].kind != task_rule_kind(tasks[t].info) || !values_match(rules[r], tasks[t])) continue;
      if (!rule_matches(rules[r], tasks[t])) continue;
      claim(c, t, r, false);
      break;
    }
  }
}

// The tasks left by the first rule still short whose kind and matchers match them.
void claim_for_short_rules(const std::vector<ExpectRule>& rules, const std::vector<ExpectTask>& tasks,
                           Claims& c) {
  // Must run after claim_expected: tasks with the right values have to take their places first, or
  // one with other values could fill a rule and push a good one out.
  bool any_short = false;
  for (std::size_t r = 0; r < rules.size(); ++r) any_short = any_short || c.claimed[r] < c.min[r];
  if (!any_short) return;
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    // Tasks that are not listed take part here, unlike in the first pass, so a task left out of
    // the list can still make up a rule's minimum.
    if (c.rule_of[t] != unclaimed) continue;
    for (std::size_t r = 0; r < rules.size(); ++r) {
      // A rule claims here only up to its minimum, not its maximum; further tasks with other
      // values stay unclaimed, and the listed ones are reported as unexpected.
      if (c.claimed[r] >= c.min[r] || !rule_matches(rules[r], tasks[t])) continue;
      // Not every claim of this pass is a change: an unlisted task may have just the values the
      // rule wants, and then it fills the place without being reported.
      claim(c, t, r, !values_match(rules[r], tasks[t]));
      break;
    }
  }
}

}  // namespace

DriftReport check_drift(const std::vector<ExpectRule>& rules, const std::vector<ExpectTask>& tasks,
                        int cpus) {
  // Example: a rule with count=3 nice=5 and two listed tasks that match it, one at nice 5 and one
  // at nice 0. The first pass claims one, the second claims the other as changed, and the rule
  // stays at 2 of 3. The report holds one changed and one missing with found 2.
  Claims c = start_claims(rules, tasks.size(), cpus);
  claim_expected(rules, tasks, c);
  claim_for_short_rules(rules, tasks, c);
  DriftReport report;
  report.rules = static_cast<int>(rules.size());
  for (std::size_t t = 0; t < tasks.size(); ++t) {
    const bool claimed = c.rule_of[t] != unclaimed;
    // An unlisted task counts as checked only if a rule claimed it, so the total can exceed the
    // listed tasks.
    if (tasks[t].listed || claimed) ++report.checked;
    if (claimed && c.changed[t]) {
      report.drift.push_back({DriftKind::changed, t, static_cast<std::size_t>(c.rule_of[t]), 0});
      ++report.changed;
    } else if (!claimed && tasks[t].listed) {
      // The rule index 0 is a mere filler here, as is the task index in a missing entry; look at
      // kind before using either.
      report.drift.push_back({DriftKind::unexpected, t, 0, 0});
      ++report.unexpected;
    }
  }
  for (std::size_t r = 0; r < rules.size(); ++r) {
    if (c.claimed[r] >= c.min[r]) continue;
    report.drift.push_back({DriftKind::missing, 0, r, c.claimed[r]});
    ++report.missing;
  }
  return report;
}

// The results are indices into the rules given to check_drift, in that order, and not line
// numbers.
std::vector<std::size_t> short_rules(const DriftReport& report) {
  std::vector<std::size_t> rules;
  for (const Drift& drift : report.drift)
    if (drift.kind == DriftKind::missing) rules.push_back(drift.rule);
  return rules;
}

// --- texts ---

namespace {

const char* drift_kind_name(DriftKind kind) {
  switch (kind) {
    case DriftKind::unexpected:
      return "unexpected";
    case DriftKind::changed:
      return "changed";
    case DriftKind::missing:
      return "missing";
  }
  return "?";
}

void append_json_value(std::string& out, const char* key, const ValueRule& value) {
  out += '"';
  out += key;
  out += "\":";
  out += value.any ? "null" : std::to_string(value.value);
}

// {"policy":"P","rt_priority":N,"nice":N(,"reset_on_fork":true)}, null for a value any.
void append_json_expected(std::string& out, const ExpectRule& rule) {
  out += "{\"policy\":";
  if (rule.policy.any)
    out += "null";
  else
    append_json_string(out, policy_name(rule.policy.value));
  out += ',';
  append_json_value(out, "rt_priority", rule.rt);
  out += ',';
  append_json_value(out, "nice", rule.nice);
  if (rule.reset_on_fork) out += ",\"reset_on_fork\":true";
  out += '}';
}

}  // namespace

void append_expected(std::string& out, const ExpectRule& rule) {
  out += "  expected policy ";
  out += rule.policy.any ? "*" : policy_name(rule.policy.value);
  out += " rt ";
  out += rule.rt.any ? "*" : std::to_string(rule.rt.value);
  out += " nice ";
  out += rule.nice.any ? "*" : format_text("%+d", static_cast<int>(rule.nice.value));
  if (rule.reset_on_fork) out += " reset-on-fork";
  append_format(out, " (line %d)", rule.line);
}

void append_drift_line(std::string& out, const Drift& drift, const std::vector<ExpectRule>& rules,
                       const std::vector<ExpectTask>& tasks, const TaskLine& line) {
  switch (drift.kind) {
    case DriftKind::unexpected:
      // The three labels are padded to the same eleven characters so that what follows lines up.
      out += "unexpected ";
      line(out, tasks[drift.task]);
      break;
    case DriftKind::changed:
      out += "changed    ";
      line(out, tasks[drift.task]);
      append_expected(out, rules[drift.rule]);
      break;
    case DriftKind::missing: {
      // tasks is not touched in this branch: the entry has no task, and the vector may be empty.
      const ExpectRule& rule = rules[drift.rule];
      append_format(out, "missing    line %d: %s: %lld tasks, expected %s", rule.line,
                    display_safe(rule.text).c_str(), static_cast<long long>(drift.found),
                    display_safe(rule.count.text).c_str());
      break;
    }
  }
  // Every kind ends in this one newline, and drift_marks relies on it when it removes the last
  // character.
  out += '\n';
}

void append_drift_report(std::string& out, const DriftReport& report, const std::vector<ExpectRule>& rules,
                         const std::vector<ExpectTask>& tasks, const TaskLine& line) {
  for (const Drift& drift : report.drift) append_drift_line(out, drift, rules, tasks, line);
  append_format(out, "%d tasks checked against %d rules: %d unexpected, %d missing, %d changed\n",
                report.checked, report.rules, report.unexpected, report.missing, report.changed);
}

void append_json_drift(std::string& out, const Drift& drift, const std::vector<ExpectRule>& rules,
                       const std::vector<ExpectTask>& tasks, const TaskEntry& entry) {
  // entry has to write bare keys and values without braces of its own. append_drift_changes relies
  // on the object starting with this '{', which it replaces to put the time first.
  out += "{\"drift\":\"";
  out += drift_kind_name(drift.kind);
  out += "\",";
  switch (drift.kind) {
    case DriftKind::unexpected:
      entry(out, tasks[drift.task]);
      out += '}';
      return;
    case DriftKind::changed: {
      append_format(out, "\"rule_line\":%d,", rules[drift.rule].line);
      entry(out, tasks[drift.task]);
      out += ",\"expected\":";
      append_json_expected(out, rules[drift.rule]);
      out += '}';
      return;
    }
    case DriftKind::missing: {
      const ExpectRule& rule = rules[drift.rule];
      append_format(out, "\"rule_line\":%d,\"rule\":", rule.line);
      append_json_string(out, rule.text);
      append_format(out, ",\"found\":%lld,\"count\":", static_cast<long long>(drift.found));
      append_json_string(out, rule.count.text);
      out += '}';
      return;
    }
  }
}

std::string json_drift_report(const DriftReport& report, std::uint32_t scanned,
                              const std::vector<ExpectRule>& rules, const std::vector<ExpectTask>& tasks,
                              const TaskEntry& entry) {
  std::string out = format_text(
      "{\"scanned\":%u,\"checked\":%d,\"rules\":%d,\"unexpected\":%d,\"missing\":%d,\"changed\":%d,"
      "\"drift\":[",
      scanned, report.checked, report.rules, report.unexpected, report.missing, report.changed);
  for (std::size_t i = 0; i < report.drift.size(); ++i) {
    if (i > 0) out += ',';
    append_json_drift(out, report.drift[i], rules, tasks, entry);
  }
  out += "]}\n";
  return out;
}

// The missing figure counts rules that fell short, not the tasks they lack: a rule with 1 of 5
// adds one.
void append_expect_metrics(std::string& out, const DriftReport& report) {
  out +=
      "# HELP prioscope_expect_drift_tasks Drift from the expectations file: tasks unexpected, rules "
      "missing, tasks changed.\n"
      "# TYPE prioscope_expect_drift_tasks gauge\n";
  append_format(out, "prioscope_expect_drift_tasks{drift=\"unexpected\"} %d\n", report.unexpected);
  append_format(out, "prioscope_expect_drift_tasks{drift=\"missing\"} %d\n", report.missing);
  append_format(out, "prioscope_expect_drift_tasks{drift=\"changed\"} %d\n", report.changed);
  out +=
      "# HELP prioscope_expect_rules Rules of the expectations file that apply to the scan.\n"
      "# TYPE prioscope_expect_rules gauge\n";
  append_format(out, "prioscope_expect_rules %d\n", report.rules);
}

// --- watching ---

std::vector<DriftMark> drift_marks(const DriftReport& report, const std::vector<ExpectRule>& rules,
                                   const std::vector<ExpectTask>& tasks, const TaskLine& line,
                                   const TaskEntry& entry) {
  // Each mark copies the task and the finished text, so it stays valid after the rules and tasks
  // of its scan are gone.
  std::vector<DriftMark> marks;
  for (const Drift& drift : report.drift) {
    DriftMark mark;
    mark.kind = drift.kind;
    if (drift.kind != DriftKind::unexpected) mark.rule_line = rules[drift.rule].line;
    // A missing rule's mark keeps a default task; subject_of goes by rule_line there instead.
    if (drift.kind != DriftKind::missing) mark.task = tasks[drift.task].info;
    append_drift_line(mark.text, drift, rules, tasks, line);
    mark.text.pop_back();
    // An empty entry is allowed where only text is wanted; json then stays empty.
    if (entry) append_json_drift(mark.json, drift, rules, tasks, entry);
    marks.push_back(std::move(mark));
  }
  return marks;
}

namespace {

// A task's drift is the task's (id and start time); a missing rule's is its line's.
struct Subject {
  std::int64_t pid = 0;  // a missing rule: minus its line
  std::int32_t thread_of = 0;
  // Part of the identity because pids are reused: a new task under an old pid is a new subject,
  // and the old one is reported as ended.
  std::uint64_t start_time = 0;
  bool operator==(const Subject&) const = default;
};

struct SubjectHash {
  std::size_t operator()(const Subject& s) const {
    std::uint64_t h = s.start_time * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<std::uint64_t>(s.pid) * 0xC2B2AE3D27D4EB4Full + static_cast<std::uint32_t>(s.thread_of);
    // The products wrap within 64 bits, which is harmless in a hash. The shift folds the high bits
    // into the low ones, so that they also affect the bucket chosen.
    return static_cast<std::size_t>(h ^ (h >> 31));
  }
};

Subject subject_of(const DriftMark& mark) {
  if (mark.kind == DriftKind::missing) return {-static_cast<std::int64_t>(mark.rule_line), 0, 0};
  return {mark.task.pid, mark.task.thread_of, mark.task.start_time};
}

using SubjectIndex = std::unordered_map<Subject, const DriftMark*, SubjectHash>;

// The index points into marks, which must neither be changed nor destroyed while it is in use. Of
// two marks with one subject, emplace keeps the first.
SubjectIndex index_subjects(const std::vector<DriftMark>& marks) {
  SubjectIndex index;
  index.reserve(marks.size());
  for (const DriftMark& mark : marks) index.emplace(subject_of(mark), &mark);
  return index;
}

void append_ended(std::string& out, std::string_view time, const DriftMark& mark, bool json) {
  if (json) {
    out += "{\"time\":\"" + std::string(time) + "\",\"ok\":\"" + drift_kind_name(mark.kind) + "\",";
    if (mark.kind == DriftKind::missing) {
      append_format(out, "\"rule_line\":%d}\n", mark.rule_line);
      return;
    }
    append_json_task_keys(out, mark.task);
    out += "}\n";
    return;
  }
  out += time;
  if (mark.kind == DriftKind::missing) {
    append_format(out, " ok line %d\n", mark.rule_line);
    return;
  }
  char name[256];
  printable_name(mark.task.name, name, sizeof name);
  // The name is both padded and cut to 20 bytes, which keeps the column width fixed.
  append_format(out, " ok %6d %-20.20s\n", mark.task.pid, name);
}

}  // namespace

void append_drift_changes(std::string& out, std::string_view time, const std::vector<DriftMark>& before,
                          const std::vector<DriftMark>& now, bool json) {
  // Ended drift is written before new drift. A subject that is still there in another form, such
  // as a task going from unexpected to changed, gets no "ok" line, only its new one.
  const SubjectIndex now_index = index_subjects(now);
  for (const DriftMark& mark : before)
    if (!now_index.contains(subject_of(mark))) append_ended(out, time, mark, json);
  const SubjectIndex before_index = index_subjects(before);
  for (const DriftMark& mark : now) {
    const auto was = before_index.find(subject_of(mark));
    // The text decides even for JSON output. A missing rule going from 1 found to 2 has a new text
    // and is written again, while an unchanged one stays silent.
    if (was != before_index.end() && was->second->text == mark.text) continue;
    if (json) {
      // Drops the '{' of the stored object so the time becomes its first key. With json set, the
      // marks must have been made with an entry, because substr(1) throws on an empty string.
      out += "{\"time\":\"" + std::string(time) + "\"," + mark.json.substr(1) + "\n";
    } else {
      out += time;
      out += ' ';
      out += mark.text;
      out += '\n';
    }
  }
}
