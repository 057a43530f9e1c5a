/*
 * Checks the expectation rules without a process tree: text is parsed into rules, check_drift()
 * compares them with handmade tasks, and the result is printed as text, JSON or metrics. The
 * report points into the rule and task lists by position, so the lists given to check_drift() must
 * also be given to the printing functions. How a task itself looks is left to callbacks, here
 * report_line() and json_entry(). For watching, drift_marks() turns a report into marks, and
 * append_drift_changes() prints the difference between two sets of them.
 */
#include <gtest/gtest.h>

#include "monitor/expect.h"

#include <string>
#include <vector>

#include "monitor/json_report.h"
#include "monitor/report.h"
#include "proc_stat.h"
#include "temp_dir.h"

namespace {

// --- fixtures ---

// A task as the drift reads it; priority as the kernel shows it for the values.
ExpectTask task(std::int32_t pid, std::string name, std::int32_t nice, std::int32_t policy = 0,
                std::int32_t rt = 0) {
  // The details (exe, command line, owner, unit, cgroup) stay unread here; with() or the test
  // fills in those it needs.
  ExpectTask t;
  // Policies 1 and 2 are FIFO and RR: rt 10 gives -11. Others ignore rt here, and nice 5 gives 25.
  const std::int32_t priority = policy == 1 || policy == 2 ? -1 - rt : 20 + nice;
  t.info = proc_info(pid, std::move(name), nice, priority, rt, policy);
  // Derived from the id, so two calls with the same id describe the same task and different ids
  // differ. The watch tests depend on this.
  t.info.start_time = 1000 + static_cast<std::uint64_t>(pid);
  // A scan lists tasks that differ from the defaults. One at nice 0, policy OTHER and rt 0 is left
  // unlisted and enters the drift only through a rule that is short of tasks.
  t.listed = nice != 0 || policy != 0 || rt > 0;
  return t;
}

ExpectTask kernel(std::int32_t pid, std::string name, std::int32_t nice, std::int32_t policy = 0,
                  std::int32_t rt = 0) {
  ExpectTask t = task(pid, std::move(name), nice, policy, rt);
  t.info.kernel = true;
  return t;
}

// Takes the task by value and returns the changed copy, so calls can be nested around task(). Unit
// and cgroup are not set here.
ExpectTask with(ExpectTask t, std::string exe, std::string cmd, std::uint32_t uid, std::string user) {
  t.exe = std::move(exe);
  t.cmd = std::move(cmd);
  t.uid = uid;
  t.user = std::move(user);
  return t;
}

void report_line(std::string& out, const ExpectTask& t) {
  std::string line;
  append_report_line(line, t.info);
  // Drops the newline, since the caller may append the expected values before ending the line
  // itself.
  line.pop_back();
  out += line;
}

// Appends keys without braces, because the drift writer puts its own keys before them and
// "expected" after them in the same object.
void json_entry(std::string& out, const ExpectTask& t) { append_json_entry_keys(out, t.info); }

std::vector<ExpectRule> rules_of(const std::string& file) {
  std::vector<ExpectRule> rules;
  std::string error;
  // A parse error fails the test but does not stop it, so later failures in the same test may just
  // follow from this one.
  EXPECT_TRUE(parse_expect_file(file, "rules", rules, error)) << error;
  return rules;
}

// Four CPUs by default, which the count=cpus cases below rely on.
std::string drift_text(const std::string& file, const std::vector<ExpectTask>& tasks, int cpus = 4) {
  const std::vector<ExpectRule> rules = rules_of(file);
  std::string out;
  append_drift_report(out, check_drift(rules, tasks, cpus), rules, tasks, report_line);
  return out;
}

// --- the file ---

TEST(RuleLine, GoodLinesGiveTheirKindMatchersValuesAndCount) {
  std::optional<ExpectRule> rule;
  std::string error;
  ASSERT_TRUE(parse_rule_line(
      "  process name=sleep* exe=/usr/bin/sleep cmd=sleep?1* user=root unit=a.service cgroup=/x/* "
      "policy=FIFO rt=10 nice=-5 reset-on-fork count=2-4   # a comment ",
      7, rule, error))
      << error;
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->line, 7);
  // The kept text has neither the outer blanks nor the comment, as it is shown again in the line
  // for a missing rule.
  EXPECT_EQ(rule->text,
            "process name=sleep* exe=/usr/bin/sleep cmd=sleep?1* user=root unit=a.service cgroup=/x/* "
            "policy=FIFO rt=10 nice=-5 reset-on-fork count=2-4");
  EXPECT_EQ(rule->kind, RuleKind::process);
  EXPECT_EQ(rule->name->pattern, "sleep*");
  // A pattern with a wildcard is not literal; one without, like the exe below, is.
  EXPECT_FALSE(rule->name->literal);
  EXPECT_TRUE(rule->exe->literal);
  EXPECT_EQ(*rule->user, "root");
  EXPECT_EQ(rule->policy.value, 1);
  EXPECT_EQ(rule->rt.value, 10);
  EXPECT_EQ(rule->nice.value, -5);
  EXPECT_TRUE(rule->reset_on_fork);
  EXPECT_EQ(rule->count.min, 2);
  EXPECT_EQ(rule->count.max, 4);
  // One bit for each detail that must be read beyond the basic task info. The name, policy, rt and
  // nice add no bit, while reset-on-fork does.
  EXPECT_EQ(rule->needs,
            unsigned{need_exe | need_cmd | need_user | need_unit | need_cgroup | need_reset_on_fork});

  struct Case {
    const char* line;
    RuleKind kind;
    bool policy_any, rt_any, nice_any;
    // Compared only where the matching "any" flag is false; with "*" the stored value has to be 0.
    std::int32_t policy, rt, nice;
    std::int64_t min;
    std::optional<std::int64_t> max;
    // With count=cpus the parser stores a minimum of 1, no maximum and this flag. The real number
    // is known only when check_drift() gets its CPU count.
    bool cpus;
  };
  // A key left out means the default value, not any value: a bare "kernel" expects policy 0, rt 0
  // and nice 0, and a count of 1 or more. The cases also cover a tab between words, a plus sign on
  // nice, count=0 as exactly none, a one-value range 5-5, a carriage return at the end, and 007
  // read as decimal 7.
  const Case cases[] = {
      {"kernel", RuleKind::kernel, false, false, false, 0, 0, 0, 1, std::nullopt, false},
      {"thread\tname=x nice=+19 count=0", RuleKind::thread, false, false, false, 0, 0, 19, 0, 0, false},
      {"process policy=* rt=* nice=* count=3+", RuleKind::process, true, true, true, 0, 0, 0, 3, std::nullopt,
       false},
      {"kernel name=migration/* policy=FIFO rt=99 count=cpus", RuleKind::kernel, false, false, false, 1, 99,
       0, 1, std::nullopt, true},
      {"process policy=? nice=-20 count=5-5\r", RuleKind::process, false, false, false, unnamed_policy, 0,
       -20, 5, 5, false},
      {"process policy=DEADLINE count=007", RuleKind::process, false, false, false, 6, 0, 0, 7, 7, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(parse_rule_line(c.line, 1, rule, error)) << error;
    ASSERT_TRUE(rule);
    EXPECT_EQ(rule->kind, c.kind);
    EXPECT_EQ(rule->policy.any, c.policy_any);
    EXPECT_EQ(rule->rt.any, c.rt_any);
    EXPECT_EQ(rule->nice.any, c.nice_any);
    EXPECT_EQ(rule->policy.value, c.policy_any ? 0 : c.policy);
    EXPECT_EQ(rule->rt.value, c.rt_any ? 0 : c.rt);
    EXPECT_EQ(rule->nice.value, c.nice_any ? 0 : c.nice);
    EXPECT_EQ(rule->count.min, c.min);
    EXPECT_EQ(rule->count.max, c.max);
    EXPECT_EQ(rule->count.cpus, c.cpus);
  }
  // Lines without a rule succeed and leave the optional empty. It still holds the last rule of the
  // loop above, so the parser has to reset it.
  for (const char* empty : {"", "   \t", "# only a comment", "  #kernel name=x"}) {
    ASSERT_TRUE(parse_rule_line(empty, 1, rule, error)) << error;
    EXPECT_FALSE(rule) << empty;
  }
}

TEST(RuleLine, EveryErrorSaysWhatIsWrong) {
  struct Case {
    const char* line;
    const char* error;
  };
  // The first word is taken as the kind, so "name=x" is reported as an unknown kind and not as a
  // missing one. Kinds, keys, policies and "cpus" are case-sensitive. A repeated key is refused
  // even with an equal value. The twenty-digit rt does not fit in 64 bits and must give the range
  // error instead of wrapping into range. A plus sign is allowed for nice but not for a count.
  const Case cases[] = {
      {"proces name=x", "unknown kind 'proces' (want kernel, process or thread)"},
      {"name=x", "unknown kind 'name=x' (want kernel, process or thread)"},
      {"process colour=red", "unknown key 'colour'"},
      {"process sleep", "unknown key 'sleep'"},
      {"process Name=x", "unknown key 'Name'"},
      {"process nice", "key 'nice' needs a value (nice=...)"},
      {"process reset-on-fork=yes", "reset-on-fork takes no value"},
      {"process nice=5x", "bad number '5x' for nice (want -20 to 19 or *)"},
      {"process nice=20", "bad number '20' for nice (want -20 to 19 or *)"},
      {"process nice=", "empty value for nice"},
      {"process nice=++1", "bad number '++1' for nice (want -20 to 19 or *)"},
      {"process rt=-1", "bad number '-1' for rt (want 0 to 99 or *)"},
      {"process rt=100", "bad number '100' for rt (want 0 to 99 or *)"},
      {"process rt=99999999999999999999", "bad number '99999999999999999999' for rt (want 0 to 99 or *)"},
      {"process policy=fifo",
       "unknown policy 'fifo' (want OTHER, FIFO, RR, BATCH, IDLE, DEADLINE, EXT, ? or *)"},
      {"process policy=", "empty value for policy"},
      {"process name=", "empty value for name"},
      {"process user=", "empty value for user"},
      {"process nice=1 nice=2", "key 'nice' given twice"},
      {"process name=a name=a", "key 'name' given twice"},
      {"process reset-on-fork reset-on-fork", "key 'reset-on-fork' given twice"},
      {"process count=4-2", "count '4-2' ends below where it starts (M < N)"},
      {"process count=x", "bad count 'x' (want N, N+, N-M or cpus)"},
      {"process count=-1", "bad count '-1' (want N, N+, N-M or cpus)"},
      {"process count=+1", "bad count '+1' (want N, N+, N-M or cpus)"},
      {"process count=1++", "bad count '1++' (want N, N+, N-M or cpus)"},
      {"process count=1-", "bad count '1-' (want N, N+, N-M or cpus)"},
      {"process count=1--2", "bad count '1--2' (want N, N+, N-M or cpus)"},
      {"process count=", "bad count '' (want N, N+, N-M or cpus)"},
      {"process count=CPUS", "bad count 'CPUS' (want N, N+, N-M or cpus)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<ExpectRule> rule;
    std::string error;
    EXPECT_FALSE(parse_rule_line(c.line, 3, rule, error));
    EXPECT_EQ(error, c.error);
    // A failed line leaves no half-built rule behind.
    EXPECT_FALSE(rule);
  }
  // A word that cannot be shown as it is: its bytes outside 0x20..0x7E as "?".
  std::optional<ExpectRule> rule;
  std::string error;
  // A raw escape byte in the message would start a control sequence on the user's terminal.
  EXPECT_FALSE(parse_rule_line("process \x1b[2J=x", 1, rule, error));
  EXPECT_EQ(error, "unknown key '?[2J'");
  // The length of 16 keeps the NUL and the "b" in the string. Without it the literal would end
  // after "name=a", which is a good line.
  EXPECT_FALSE(parse_rule_line(std::string("process name=a\0b", 16), 1, rule, error));
  EXPECT_EQ(error, "a NUL byte in the line");
}

TEST(ExpectFile, ErrorsNameTheFileAndLineAndCommentsAndBlankLinesAreSkipped) {
  std::vector<ExpectRule> rules;
  std::string error;
  ASSERT_TRUE(
      parse_expect_file("# rules\n\nkernel name=a\n  \nprocess name=b # why\nthread", "f", rules, error));
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].line, 3);
  EXPECT_EQ(rules[1].line, 5);
  EXPECT_EQ(rules[1].text, "process name=b");
  EXPECT_EQ(rules[2].line, 6);

  EXPECT_FALSE(
      parse_expect_file("kernel\n\n# x\nprocess nice=1 nice=1\nkernel\n", "/etc/x.rules", rules, error));
  EXPECT_EQ(error, "prioscope: error: /etc/x.rules:4: key 'nice' given twice");
  EXPECT_TRUE(rules.empty());

  TempDir dir;
  // Files with CRLF line ends must parse like others, without the carriage return ending up in a
  // name.
  dir.write("ok.rules", "kernel name=a\r\nprocess name=b\r\n");
  EXPECT_TRUE(read_expect_file(dir.file("ok.rules"), rules, error)) << error;
  EXPECT_EQ(rules.size(), 2u);
  EXPECT_FALSE(read_expect_file(dir.file("none.rules"), rules, error));
  EXPECT_EQ(error, "prioscope: error: cannot read " + dir.file("none.rules") + ": No such file or directory");
  // On Linux a directory can be opened for reading and fails only when it is read, so the error of
  // the read has to be reported as well as that of the open.
  EXPECT_FALSE(read_expect_file(dir.path.string(), rules, error));
  EXPECT_EQ(error, "prioscope: error: cannot read " + dir.path.string() + ": Is a directory");
}

TEST(ExpectFile, ThreadRulesApplyOnlyWithThreadsAndKernelRulesNotWithNoKernel) {
  const std::vector<ExpectRule> rules = rules_of("kernel\nprocess\nthread\n");
  // Writes the line numbers of the kept rules as digits, which shows both the selection and the
  // order: "12" is the kernel and the process rule, "23" the process and the thread rule.
  auto kinds = [](const std::vector<ExpectRule>& applied) {
    std::string out;
    for (const ExpectRule& rule : applied) out += std::to_string(rule.line);
    return out;
  };
  EXPECT_EQ(kinds(applicable_rules(rules, false, false)), "12");
  EXPECT_EQ(kinds(applicable_rules(rules, true, false)), "123");
  EXPECT_EQ(kinds(applicable_rules(rules, true, true)), "23");
}

// --- matching ---

TEST(RuleMatch, GlobsAreFnmatchWithoutFlagsAndUsersAreNamesOrUids) {
  struct Case {
    const char* glob;
    const char* text;
    bool matches;
  };
  // With no flags "*" and "?" also match a slash, and a leading dot needs no literal dot in the
  // pattern. A backslash takes the next character literally, so a\* matches "a*" but not "ab". The
  // pattern must cover the whole text: "abc" does not match "abcd".
  const Case cases[] = {
      {"a*", "a/b/c", true}, {"*c", "a/b/c", true}, {"a?c", "a/c", true}, {"[ab]x", "bx", true},
      {"a\\*", "a*", true},  {"a\\*", "ab", false}, {"abc", "abc", true}, {"abc", "abcd", false},
      {"ABC", "abc", false}, {".*", ".x", true},    {"*", "", true},      {"[!a]", "b", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(glob_matches(make_glob(c.glob), c.text), c.matches) << c.glob << " on " << c.text;

  // The nice value of 5 matters: the bare "process" rule below expects nice 0 and still matches.
  // rule_matches() looks at kind and details, and the scheduling values are compared separately,
  // which is what lets a changed task be tied to its rule.
  ExpectTask t = with(task(5, "app", 5), "/usr/bin/app", "app --serve 8080", 1000, "alice");
  t.unit = "app.service";
  t.cgroup = "/system.slice/app.service";
  struct RuleCase {
    const char* rule;
    bool matches;
  };
  // The user matcher accepts the name or the uid, here alice or 1000. The "?" in the cmd pattern
  // stands for the blanks between arguments.
  const RuleCase rules[] = {
      {"process", true},
      {"kernel", false},
      {"thread", false},
      {"process name=ap*", true},
      {"process exe=/usr/bin/*", true},
      {"process exe=*/sbin/*", false},
      {"process cmd=app?--serve?8080", true},
      {"process user=alice", true},
      {"process user=1000", true},
      {"process user=0", false},
      {"process user=root", false},
      {"process unit=*.service", true},
      {"process cgroup=/system.slice/*", true},
      {"process cgroup=/user.slice/*", false},
  };
  for (const RuleCase& c : rules) {
    std::optional<ExpectRule> rule;
    std::string error;
    ASSERT_TRUE(parse_rule_line(c.rule, 1, rule, error)) << c.rule;
    EXPECT_EQ(rule_matches(*rule, t), c.matches) << c.rule;
  }
  // A detail that could not be read matches no matcher on it.
  ExpectTask unread = task(6, "app", 5);
  // Even "*" fails on an unread detail, unlike on an empty text. For user=0 this keeps a task
  // whose owner is unknown from passing as root's.
  for (const char* line :
       {"process exe=*", "process cmd=*", "process user=0", "process unit=*", "process cgroup=*"}) {
    std::optional<ExpectRule> rule;
    std::string error;
    ASSERT_TRUE(parse_rule_line(line, 1, rule, error));
    EXPECT_FALSE(rule_matches(*rule, unread)) << line;
  }
}

TEST(RuleMatch, DetailsNeededAreThoseOfRulesWhoseKindAndNameMatch) {
  const std::vector<ExpectRule> rules = rules_of(
      "process name=a* exe=/x\nprocess name=b cmd=y\nkernel user=0\nprocess name=a2 reset-on-fork\n");
  // Kind and name are enough to decide which details to read. "a1" meets just the first rule, and
  // "a2" also the last, which adds the reset-on-fork bit. "c" meets none and needs no reads, but
  // as a kernel task it meets the nameless kernel rule and needs its owner.
  EXPECT_EQ(details_needed(rules, task(1, "a1", 1).info), unsigned{need_exe});
  EXPECT_EQ(details_needed(rules, task(1, "a2", 1).info), unsigned{need_exe | need_reset_on_fork});
  EXPECT_EQ(details_needed(rules, task(1, "b", 1).info), unsigned{need_cmd});
  EXPECT_EQ(details_needed(rules, task(1, "c", 1).info), 0u);
  EXPECT_EQ(details_needed(rules, kernel(1, "c", 1).info), unsigned{need_user});
}

// --- drift ---

TEST(Drift, CasesOfTheClaimingRules) {
  // One sleep process at nice 5, the rule shared by the simpler cases.
  const std::string sleeper5 = "process name=sleep nice=5 count=1\n";
  struct Case {
    const char* what;
    std::string file;
    // Given in directory order, which decides who gets a rule's room first: with count=2 and three
    // equal tasks, the third is the unexpected one.
    std::vector<ExpectTask> tasks;
    std::string expected;
  };
  // A task with fitting details and values takes room in the first rule that has some. A listed
  // task left over is then claimed as changed by the first matching rule below its minimum, or
  // else is unexpected. Unlisted tasks count only if such a rule claims them. For count=cpus with
  // 4 CPUs, m/0 and m/1 fit and m/2 at rt 50 is claimed as changed. That makes 3 of 4, so the rule
  // is missing one too.
  const std::vector<Case> cases = {
      {"exact",
       sleeper5,
       {task(10, "sleep", 5)},
       "1 tasks checked against 1 rules: 0 unexpected, 0 missing, 0 changed\n"},
      {"reniced",
       sleeper5,
       {task(10, "sleep", 7)},
       "changed        10 sleep                nice +7  priority 27  rt_priority 0  policy OTHER  expected "
       "policy "
       "OTHER rt 0 nice +5 (line 1)\n"
       "1 tasks checked against 1 rules: 0 unexpected, 0 missing, 1 changed\n"},
      {"killed",
       sleeper5,
       {},
       "missing    line 1: process name=sleep nice=5 count=1: 0 tasks, expected 1\n"
       "0 tasks checked against 1 rules: 0 unexpected, 1 missing, 0 changed\n"},
      {"new",
       sleeper5,
       {task(10, "sleep", 5), task(11, "rt", 0, 1, 10)},
       "unexpected     11 rt                   nice +0  priority -11  rt_priority 10  policy FIFO\n"
       "2 tasks checked against 1 rules: 1 unexpected, 0 missing, 0 changed\n"},
      {"a new task is not taken for the killed one when its name differs",
       sleeper5,
       {task(12, "other", 5)},
       "unexpected     12 other                nice +5  priority 25  rt_priority 0  policy OTHER\n"
       "missing    line 1: process name=sleep nice=5 count=1: 0 tasks, expected 1\n"
       "1 tasks checked against 1 rules: 1 unexpected, 1 missing, 0 changed\n"},
      {"count N: one more than expected",
       "process name=w nice=1 count=2\n",
       {task(1, "w", 1), task(2, "w", 1), task(3, "w", 1)},
       "unexpected      3 w                    nice +1  priority 21  rt_priority 0  policy OTHER\n"
       "3 tasks checked against 1 rules: 1 unexpected, 0 missing, 0 changed\n"},
      {"count N: one fewer",
       "process name=w nice=1 count=2\n",
       {task(1, "w", 1)},
       "missing    line 1: process name=w nice=1 count=2: 1 tasks, expected 2\n"
       "1 tasks checked against 1 rules: 0 unexpected, 1 missing, 0 changed\n"},
      {"count N+: any more",
       "process name=w nice=1 count=2+\n",
       {task(1, "w", 1), task(2, "w", 1), task(3, "w", 1)},
       "3 tasks checked against 1 rules: 0 unexpected, 0 missing, 0 changed\n"},
      {"count N+: fewer",
       "process name=w nice=1 count=2+\n",
       {task(1, "w", 1)},
       "missing    line 1: process name=w nice=1 count=2+: 1 tasks, expected 2+\n"
       "1 tasks checked against 1 rules: 0 unexpected, 1 missing, 0 changed\n"},
      {"count N-M: inside",
       "process name=w nice=1 count=1-2\n",
       {task(1, "w", 1), task(2, "w", 1)},
       "2 tasks checked against 1 rules: 0 unexpected, 0 missing, 0 changed\n"},
      {"count N-M: above",
       "process name=w nice=1 count=1-2\n",
       {task(1, "w", 1), task(2, "w", 1), task(3, "w", 1)},
       "unexpected      3 w                    nice +1  priority 21  rt_priority 0  policy OTHER\n"
       "3 tasks checked against 1 rules: 1 unexpected, 0 missing, 0 changed\n"},
      {"count N-M: below",
       "process name=w nice=1 count=2-3\n",
       {task(1, "w", 1)},
       "missing    line 1: process name=w nice=1 count=2-3: 1 tasks, expected 2-3\n"
       "1 tasks checked against 1 rules: 0 unexpected, 1 missing, 0 changed\n"},
      {"count cpus: one per CPU",
       "kernel name=m/* policy=FIFO rt=99 count=cpus\n",
       {kernel(1, "m/0", 0, 1, 99), kernel(2, "m/1", 0, 1, 99), kernel(3, "m/2", 0, 1, 99),
        kernel(4, "m/3", 0, 1, 99)},
       "4 tasks checked against 1 rules: 0 unexpected, 0 missing, 0 changed\n"},
      {"count cpus: one CPU short, one demoted",
       "kernel name=m/* policy=FIFO rt=99 count=cpus\n",
       {kernel(1, "m/0", 0, 1, 99), kernel(2, "m/1", 0, 1, 99), kernel(3, "m/2", 0, 1, 50)},
       "changed         3 m/2                  nice +0  priority -51  rt_priority 50  policy FIFO  expected "
       "policy "
       "FIFO rt 99 nice +0 (line 1)\n"
       "missing    line 1: kernel name=m/* policy=FIFO rt=99 count=cpus: 3 tasks, expected cpus\n"
       "3 tasks checked against 1 rules: 0 unexpected, 1 missing, 1 changed\n"},
      {"count cpus: one more than the CPUs",
       "kernel name=m/* policy=FIFO rt=99 count=cpus\n",
       {kernel(1, "m/0", 0, 1, 99), kernel(2, "m/1", 0, 1, 99), kernel(3, "m/2", 0, 1, 99),
        kernel(4, "m/3", 0, 1, 99), kernel(5, "m/4", 0, 1, 99)},
       "unexpected      5 m/4                  nice +0  priority -100  rt_priority 99  policy FIFO\n"
       "5 tasks checked against 1 rules: 1 unexpected, 0 missing, 0 changed\n"},
      {"a task at the defaults matching a short rule is changed",
       sleeper5,
       {task(10, "sleep", 0)},
       "changed        10 sleep                nice +0  priority 20  rt_priority 0  policy OTHER  expected "
       "policy "
       "OTHER rt 0 nice +5 (line 1)\n"
       "1 tasks checked against 1 rules: 0 unexpected, 0 missing, 1 changed\n"},
      {"a task at the defaults that a rule expects at the defaults is no drift",
       "process name=sleep count=1\n",
       {task(10, "sleep", 0)},
       "1 tasks checked against 1 rules: 0 unexpected, 0 missing, 0 changed\n"},
      {"tasks at the defaults no short rule matches are not checked",
       sleeper5,
       {task(9, "other", 0), task(10, "sleep", 5), task(11, "sleep", 0)},
       "1 tasks checked against 1 rules: 0 unexpected, 0 missing, 0 changed\n"},
      {"a full rule's room passes to the next rule",
       "process name=w nice=1 count=1\nprocess name=* nice=* count=1+\n",
       {task(1, "w", 1), task(2, "w", 1)},
       "2 tasks checked against 2 rules: 0 unexpected, 0 missing, 0 changed\n"},
      {"the first short rule in file order claims, in directory order",
       "process name=a* nice=5 count=1\nprocess name=ab nice=6 count=1\n",
       {task(1, "ab", 9), task(2, "ab", 8)},
       "changed         1 ab                   nice +9  priority 29  rt_priority 0  policy OTHER  expected "
       "policy "
       "OTHER rt 0 nice +5 (line 1)\n"
       "changed         2 ab                   nice +8  priority 28  rt_priority 0  policy OTHER  expected "
       "policy "
       "OTHER rt 0 nice +6 (line 2)\n"
       "2 tasks checked against 2 rules: 0 unexpected, 0 missing, 2 changed\n"},
      {"kinds are told apart",
       "kernel name=k nice=-5\nthread name=k nice=-5\n",
       {task(1, "k", -5)},
       "unexpected      1 k                    nice -5  priority 15  rt_priority 0  policy OTHER  <-- "
       "negative nice "
       "(boosted)\n"
       "missing    line 1: kernel name=k nice=-5: 0 tasks, expected 1+\n"
       "missing    line 2: thread name=k nice=-5: 0 tasks, expected 1+\n"
       "1 tasks checked against 2 rules: 1 unexpected, 2 missing, 0 changed\n"},
      {"any value and a policy without a name",
       "process name=a policy=* rt=* nice=*\nprocess name=b policy=?\n",
       {task(1, "a", 3, 2, 4), task(2, "b", 0, 9)},
       "2 tasks checked against 2 rules: 0 unexpected, 0 missing, 0 changed\n"},
  };
  // The whole text is compared, so the order of lines and the summary counts are part of each
  // case.
  for (const Case& c : cases) EXPECT_EQ(drift_text(c.file, c.tasks), c.expected) << c.what;
}

TEST(Drift, TwoTasksOfOneNameAreToldApartByTheirCommandLines) {
  const std::string file =
      "process name=python3 cmd=*/worker.py* nice=10 count=1\n"
      "process name=python3 cmd=*/server.py* nice=-5 count=1\n";
  const ExpectTask worker =
      with(task(20, "python3", 10), "/usr/bin/python3", "python3 /srv/worker.py", 0, "root");
  const ExpectTask server =
      with(task(21, "python3", -5), "/usr/bin/python3", "python3 /srv/server.py", 0, "root");
  // The tasks come in the opposite order to the rules, so pairing them by position would show
  // drift.
  EXPECT_EQ(drift_text(file, {server, worker}),
            "2 tasks checked against 2 rules: 0 unexpected, 0 missing, 0 changed\n");
  // The worker now runs with the server's values: by its command line it is the worker, changed.
  ExpectTask boosted_worker = worker;
  boosted_worker.info.nice = -5;
  boosted_worker.info.priority = 15;
  EXPECT_EQ(drift_text(file, {server, boosted_worker}),
            "changed        20 python3              nice -5  priority 15  rt_priority 0  policy OTHER  <-- "
            "negative "
            "nice (boosted)  expected policy OTHER rt 0 nice +10 (line 1)\n"
            "2 tasks checked against 2 rules: 0 unexpected, 0 missing, 1 changed\n");
}

TEST(Drift, ResetOnForkIsRequiredOnlyWhereTheRuleSaysSo) {
  const std::string file = "process name=a policy=FIFO rt=5 reset-on-fork\nprocess name=b policy=FIFO rt=5\n";
  ExpectTask a = task(1, "a", 0, 1, 5), b = task(2, "b", 0, 1, 5);
  // Task b has the flag though its rule does not ask for it, which is no drift. Task a lacks the
  // flag its rule demands, so it is changed although policy, rt and nice all agree.
  b.reset_on_fork = true;
  EXPECT_EQ(drift_text(file, {a, b}),
            "changed         1 a                    nice +0  priority -6  rt_priority 5  policy FIFO  "
            "expected policy "
            "FIFO rt 5 nice +0 reset-on-fork (line 1)\n"
            "2 tasks checked against 2 rules: 0 unexpected, 0 missing, 1 changed\n");
}

TEST(Drift, ShortRulesAreTheMissingOnes) {
  const std::vector<ExpectRule> rules =
      rules_of("process name=a nice=1\nprocess name=b nice=1\nprocess name=c nice=1\n");
  const DriftReport report = check_drift(rules, {task(1, "b", 1)}, 2);
  EXPECT_EQ(short_rules(report), (std::vector<std::size_t>{0, 2}));
}

// --- texts ---

TEST(DriftJson, EachDriftCarriesItsEntryAndWhatWasExpected) {
  const std::vector<ExpectRule> rules =
      rules_of("process name=a nice=5\n\nprocess name=\"q\" policy=* rt=* nice=* reset-on-fork count=2-3\n");
  // Task a at nice 6 is changed against rule 1, and b matches no rule. The third fits the "*"
  // values once its flag is set, but is one task where 2 to 3 are expected, so its rule is
  // missing.
  std::vector<ExpectTask> tasks = {task(7, "a", 6), task(8, "b", 1), task(9, "\"q\"", 2)};
  tasks[2].reset_on_fork = true;
  const DriftReport report = check_drift(rules, tasks, 4);
  // The 321 is the number of scanned tasks as the caller gives it; it is printed as is and does
  // not depend on the three tasks checked.
  EXPECT_EQ(
      json_drift_report(report, 321, rules, tasks, json_entry),
      "{\"scanned\":321,\"checked\":3,\"rules\":2,\"unexpected\":1,\"missing\":1,\"changed\":1,\"drift\":["
      "{\"drift\":\"changed\",\"rule_line\":1,\"pid\":7,\"name\":\"a\",\"nice\":6,\"priority\":26,"
      "\"rt_priority\":0,\"policy\":\"OTHER\",\"policy_id\":0,\"real_time\":false,\"kernel\":false,"
      "\"expected\":{\"policy\":\"OTHER\",\"rt_priority\":0,\"nice\":5}},"
      "{\"drift\":\"unexpected\",\"pid\":8,\"name\":\"b\",\"nice\":1,\"priority\":21,\"rt_priority\":0,"
      "\"policy\":\"OTHER\",\"policy_id\":0,\"real_time\":false,\"kernel\":false},"
      "{\"drift\":\"missing\",\"rule_line\":3,\"rule\":\"process name=\\\"q\\\" policy=* rt=* nice=* "
      "reset-on-fork count=2-3\",\"found\":1,\"count\":\"2-3\"}]}\n");
  // A changed task claimed by a rule with any values and reset-on-fork: nulls and the flag.
  const std::vector<ExpectRule> any = rules_of("process name=z policy=* rt=* nice=* reset-on-fork\n");
  // The flag is not set on this task. With "*" for policy, rt and nice, that alone makes it
  // changed.
  const std::vector<ExpectTask> z = {task(3, "z", 1)};
  const DriftReport changed = check_drift(any, z, 4);
  // Stops the test here if the list is not as expected, since drift[0] is read below.
  ASSERT_EQ(changed.drift.size(), 1u);
  std::string out;
  append_json_drift(out, changed.drift[0], any, z, json_entry);
  // The two closing braces show that "expected" is the last key and that the whole object is
  // closed after it.
  EXPECT_NE(
      out.find(",\"expected\":{\"policy\":null,\"rt_priority\":null,\"nice\":null,\"reset_on_fork\":true}}"),
      std::string::npos)
      << out;
  std::string text;
  append_drift_line(text, changed.drift[0], any, z, report_line);
  EXPECT_NE(text.find("  expected policy * rt * nice * reset-on-fork (line 1)\n"), std::string::npos) << text;
}

TEST(DriftText, MissingRulesAreShownPrintable) {
  // The name holds an escape and a bell byte. The rule keeps them for matching, and they become
  // "?" only when the line is printed.
  const std::vector<ExpectRule> rules = rules_of("process name=\x1b]0;x\x07 nice=3\n");
  std::string out;
  append_drift_report(out, check_drift(rules, {}, 1), rules, {}, report_line);
  EXPECT_EQ(out,
            "missing    line 1: process name=?]0;x? nice=3: 0 tasks, expected 1+\n"
            "0 tasks checked against 1 rules: 0 unexpected, 1 missing, 0 changed\n");
}

TEST(ExpectMetrics, GaugesForEachKindOfDriftAndTheRules) {
  // Filled by hand with an empty drift list, so the gauges must come from these counters and not
  // from counting entries. The four numbers differ, which would expose two swapped gauges.
  DriftReport report;
  report.rules = 12;
  report.unexpected = 3;
  report.missing = 2;
  report.changed = 1;
  std::string out;
  append_expect_metrics(out, report);
  EXPECT_EQ(out,
            "# HELP prioscope_expect_drift_tasks Drift from the expectations file: tasks unexpected, rules "
            "missing, tasks changed.\n"
            "# TYPE prioscope_expect_drift_tasks gauge\n"
            "prioscope_expect_drift_tasks{drift=\"unexpected\"} 3\n"
            "prioscope_expect_drift_tasks{drift=\"missing\"} 2\n"
            "prioscope_expect_drift_tasks{drift=\"changed\"} 1\n"
            "# HELP prioscope_expect_rules Rules of the expectations file that apply to the scan.\n"
            "# TYPE prioscope_expect_rules gauge\n"
            "prioscope_expect_rules 12\n");
}

// --- watching ---

TEST(DriftWatch, LinesForDriftThatBeganAndEnded) {
  const std::vector<ExpectRule> rules =
      rules_of("process name=a nice=5 count=1\nprocess name=k nice=1 count=1\n");
  // Both callbacks are passed, because each mark is later printed as text or as JSON by the last
  // argument of append_drift_changes().
  auto marks = [&](const std::vector<ExpectTask>& tasks) {
    return drift_marks(check_drift(rules, tasks, 2), rules, tasks, report_line, json_entry);
  };
  const std::vector<DriftMark> start = marks({task(4, "a", 5), task(5, "k", 1)});
  EXPECT_TRUE(start.empty());
  // a reniced, k killed, n new.
  const std::vector<DriftMark> drifted = marks({task(4, "a", 6), task(6, "n", 2)});
  std::string out;
  append_drift_changes(out, "T1", start, drifted, false);
  EXPECT_EQ(
      out,
      "T1 changed         4 a                    nice +6  priority 26  rt_priority 0  policy OTHER  expected "
      "policy OTHER rt 0 nice +5 (line 1)\n"
      "T1 unexpected      6 n                    nice +2  priority 22  rt_priority 0  policy OTHER\n"
      "T1 missing    line 2: process name=k nice=1 count=1: 0 tasks, expected 1\n");
  // The same drift again: nothing to say.
  out.clear();
  // These marks are built anew from equal tasks, so the comparison must go by content and not by
  // which objects they are.
  append_drift_changes(out, "T2", drifted, marks({task(4, "a", 6), task(6, "n", 2)}), false);
  EXPECT_EQ(out, "");
  // a back as expected, n gone, k back; a task's drift that reads otherwise is said again.
  out.clear();
  append_drift_changes(out, "T3", drifted, marks({task(4, "a", 5), task(7, "k", 1), task(6, "n", 3)}), false);
  EXPECT_EQ(out,
            "T3 ok      4 a                   \n"
            "T3 ok line 2\n"
            "T3 unexpected      6 n                    nice +3  priority 23  rt_priority 0  policy OTHER\n");
  out.clear();
  // In JSON the "ok" key names the kind of drift that ended. A task is given by id and name, a
  // rule by its line. Here n is gone, which ends its drift just as a return to the expected values
  // does.
  append_drift_changes(out, "T3", drifted, marks({task(4, "a", 5), task(7, "k", 1)}), true);
  EXPECT_EQ(out,
            "{\"time\":\"T3\",\"ok\":\"changed\",\"pid\":4,\"name\":\"a\"}\n"
            "{\"time\":\"T3\",\"ok\":\"unexpected\",\"pid\":6,\"name\":\"n\"}\n"
            "{\"time\":\"T3\",\"ok\":\"missing\",\"rule_line\":2}\n");
  out.clear();
  append_drift_changes(out, "T4", {}, drifted, true);
  // An empty earlier set makes the whole drift new. Looking at the first line is enough to check
  // that the time goes before the usual drift keys.
  EXPECT_EQ(out.substr(0, out.find('\n')),
            "{\"time\":\"T4\",\"drift\":\"changed\",\"rule_line\":1,\"pid\":4,\"name\":\"a\",\"nice\":6,"
            "\"priority\":26,\"rt_priority\":0,\"policy\":\"OTHER\",\"policy_id\":0,\"real_time\":false,"
            "\"kernel\":false,\"expected\":{\"policy\":\"OTHER\",\"rt_priority\":0,\"nice\":5}}");
}

TEST(DriftWatch, AReusedIdIsAnotherTask) {
  // With no rules, a listed task is unexpected, so both sides have exactly one mark.
  const std::vector<ExpectRule> rules;
  const std::vector<ExpectTask> before = {task(4, "a", 5)};
  std::vector<ExpectTask> after = before;
  // The id, name and values stay the same and both marks read alike, so the start time is the one
  // thing that tells the tasks apart. The old task's drift must end and the new one's begin;
  // comparing ids alone would print nothing.
  after[0].info.start_time += 1;
  std::string out;
  append_drift_changes(out, "T", drift_marks(check_drift(rules, before, 1), rules, before, report_line),
                       drift_marks(check_drift(rules, after, 1), rules, after, report_line), false);
  EXPECT_EQ(out,
            "T ok      4 a                   \n"
            "T unexpected      4 a                    nice +5  priority 25  rt_priority 0  policy OTHER\n");
}

}  // namespace
