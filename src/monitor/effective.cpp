/*
 * Works out why a task's share of CPU or I/O differs from what its policy and nice value suggest,
 * and writes those reasons as text, JSON and counts. cgroup_reasons turns a cgroup and its
 * ancestors into a chain of reasons; share_reasons takes that chain and puts the task's own
 * autogroup, clamp, slice and I/O reasons around it. The order fixed there is the order of the
 * output, since both writers print the list as it stands. Nothing here reads files or keeps state
 * between calls: callers pass in the tree, the task's values and the rules of the pass.
 */
#include "monitor/effective.h"

#include <charconv>

#include "monitor/json_report.h"
#include "monitor/report.h"

namespace {

constexpr std::int32_t policy_other = 0, policy_batch = 3, policy_idle = 5;

struct ReasonName {
  ReasonKind kind;
  const char* name;
};

// reason_name indexes this table by the enum's value and does not look at kind, so the rows must
// stay in ReasonKind's order and a new kind needs its row at the same position.
constexpr ReasonName reason_names[reason_kinds] = {
    {ReasonKind::nice_within_autogroup, "nice_within_autogroup"},
    {ReasonKind::autogroup_nice, "autogroup_nice"},
    {ReasonKind::cgroup_weight, "cgroup_weight"},
    {ReasonKind::cgroup_shares, "cgroup_shares"},
    {ReasonKind::cgroup_idle, "cgroup_idle"},
    {ReasonKind::cpu_max, "cpu_max"},
    {ReasonKind::throttled, "throttled"},
    {ReasonKind::uclamp, "uclamp"},
    {ReasonKind::slice, "slice"},
    {ReasonKind::io, "io"},
};

// Starts with a comma, so it may only follow an earlier member; append_effective_json always
// writes reason first.
void append_cgroup_member(std::string& out, const std::string& cgroup) {
  out += ",\"cgroup\":";
  append_json_string(out, cgroup);
}

// Fields other than kind keep their defaults. Callers push the result first and then fill in what
// the kind needs through reasons.back().
EffectiveReason reason_of(ReasonKind kind) {
  EffectiveReason reason;
  reason.kind = kind;
  return reason;
}

EffectiveReason cgroup_reason(ReasonKind kind, const CpuCgroup& node) {
  EffectiveReason reason = reason_of(kind);
  reason.cgroup = node.path;
  return reason;
}

// The reasons of one cgroup's own settings, in line order.
void add_own_reasons(Reasons& reasons, const CpuCgroup& node, bool v2) {
  // 100 is the default weight in v2 and 1024 the default shares in v1, so a cgroup left at its
  // default gives no reason. Only the value belonging to the mounted version is looked at.
  if (v2 && node.cpu.weight != 100) {
    reasons.push_back(cgroup_reason(ReasonKind::cgroup_weight, node));
    reasons.back().value = node.cpu.weight;
  }
  if (!v2 && node.cpu.shares != 1024) {
    reasons.push_back(cgroup_reason(ReasonKind::cgroup_shares, node));
    reasons.back().value = node.cpu.shares;
  }
  if (node.cpu.idle) reasons.push_back(cgroup_reason(ReasonKind::cgroup_idle, node));
  // An unset quota_us means no cap. The v1 flag changes only the wording in reason_text, "quota"
  // instead of "cpu.max".
  if (node.cpu.quota_us) {
    reasons.push_back(cgroup_reason(ReasonKind::cpu_max, node));
    reasons.back().quota_us = *node.cpu.quota_us;
    reasons.back().period_us = node.cpu.period_us;
    reasons.back().v1 = !v2;
  }
}

}  // namespace

// --- pure texts and parsers ---

std::optional<Autogroup> parse_autogroup(std::string_view content) {
  // For "/autogroup-12 nice -5" and a line feed, the line feed is dropped, the prefix removed, 12
  // read as id, " nice " matched and -5 read as nice.
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  constexpr std::string_view prefix = "/autogroup-";
  constexpr std::string_view middle = " nice ";
  if (content.substr(0, prefix.size()) != prefix) return std::nullopt;
  content.remove_prefix(prefix.size());
  Autogroup group;
  const char* end = content.data() + content.size();
  auto [at, error] = std::from_chars(content.data(), end, group.id);
  // substr shortens itself to what is left, so a text that ends early compares unequal here. Only
  // after this match is it valid to move at past the middle part.
  if (error != std::errc() ||
      std::string_view(at, static_cast<std::size_t>(end - at)).substr(0, middle.size()) != middle)
    return std::nullopt;
  at += middle.size();
  const auto [nice_end, nice_error] = std::from_chars(at, end, group.nice);
  // The number must reach the end of the text: "5x" is refused, not read as 5.
  if (nice_error != std::errc() || nice_end != end) return std::nullopt;
  return group;
}

bool is_fair_policy(std::int32_t policy) {
  return policy == policy_other || policy == policy_batch || policy == policy_idle;
}

const char* reason_name(ReasonKind kind) { return reason_names[static_cast<int>(kind)].name; }

std::string reason_text(const EffectiveReason& r) {
  std::string text;
  switch (r.kind) {
    case ReasonKind::nice_within_autogroup:
      append_format(text, "nice only within autogroup %lld", static_cast<long long>(r.autogroup));
      break;
    case ReasonKind::autogroup_nice:
      // The sign is always printed, so a nice of 5 reads "autogroup 12 nice +5".
      append_format(text, "autogroup %lld nice %+d", static_cast<long long>(r.autogroup), r.nice);
      break;
    case ReasonKind::cgroup_weight:
    case ReasonKind::cgroup_shares:
      // Cgroup paths come from directory names, which may hold control characters, so they pass
      // through display_safe before they reach a text line.
      text = "cgroup " + display_safe(r.cgroup) +
             (r.kind == ReasonKind::cgroup_weight ? " weight " : " shares ");
      append_json_number(text, r.value);
      break;
    case ReasonKind::cgroup_idle:
      text = "cgroup " + display_safe(r.cgroup) + " idle";
      break;
    case ReasonKind::cpu_max:
      text = "cgroup " + display_safe(r.cgroup) + (r.v1 ? " quota " : " cpu.max ");
      append_format(text, "%llu/%llu (%llu%%)", static_cast<unsigned long long>(r.quota_us),
                    static_cast<unsigned long long>(r.period_us),
                    static_cast<unsigned long long>(quota_percent(r.quota_us, r.period_us)));
      break;
    case ReasonKind::throttled:
      // The text does not name the capped cgroup; the JSON form does.
      append_format(text, "throttled %llu of %llu periods", static_cast<unsigned long long>(r.nr_throttled),
                    static_cast<unsigned long long>(r.nr_periods));
      break;
    case ReasonKind::uclamp:
      append_format(text, "uclamp %u-%u", r.uclamp.min, r.uclamp.max);
      break;
    case ReasonKind::slice:
      text = "slice " + duration_text(r.slice_ns);
      break;
    case ReasonKind::io:
      text = std::string("io ") + io_class_name(r.io.io_class);
      if (r.io.level) append_format(text, " %u", *r.io.level);
      break;
  }
  return text;
}

void append_effective_text(std::string& out, const Reasons& reasons) {
  // No reasons add nothing to the line, while append_effective_json still writes an empty array so
  // that its value stays valid JSON.
  if (reasons.empty()) return;
  out += "  [effective: ";
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) out += "; ";
    out += reason_text(reasons[i]);
  }
  out += ']';
}

void append_effective_json(std::string& out, const Reasons& reasons) {
  out += '[';
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    const EffectiveReason& r = reasons[i];
    if (i > 0) out += ',';
    out += "{\"reason\":\"";
    out += reason_name(r.kind);
    out += '"';
    switch (r.kind) {
      case ReasonKind::nice_within_autogroup:
        append_json_member(out, "autogroup", r.autogroup);
        break;
      case ReasonKind::autogroup_nice:
        append_json_member(out, "autogroup", r.autogroup);
        append_json_member(out, "nice", r.nice);
        break;
      case ReasonKind::cgroup_weight:
      case ReasonKind::cgroup_shares:
        append_cgroup_member(out, r.cgroup);
        append_json_member(out, r.kind == ReasonKind::cgroup_weight ? "weight" : "shares", r.value);
        break;
      case ReasonKind::cgroup_idle:
        append_cgroup_member(out, r.cgroup);
        break;
      case ReasonKind::cpu_max:
        append_cgroup_member(out, r.cgroup);
        // v1 is not written: a v1 quota and a v2 cpu.max give the same members.
        append_json_member(out, "quota_us", r.quota_us);
        append_json_member(out, "period_us", r.period_us);
        break;
      case ReasonKind::throttled:
        append_cgroup_member(out, r.cgroup);
        append_json_member(out, "nr_throttled", r.nr_throttled);
        append_json_member(out, "nr_periods", r.nr_periods);
        break;
      case ReasonKind::uclamp:
        append_json_member(out, "min", r.uclamp.min);
        append_json_member(out, "max", r.uclamp.max);
        break;
      case ReasonKind::slice:
        append_json_member(out, "slice_ns", r.slice_ns);
        break;
      case ReasonKind::io:
        out += ",\"class\":";
        append_json_string(out, io_class_name(r.io.io_class));
        // A class without a level still gets the key, as null, so readers find the same members in
        // every io entry.
        if (r.io.level)
          append_json_member(out, "level", *r.io.level);
        else
          out += ",\"level\":null";
        break;
    }
    out += '}';
  }
  out += ']';
}

void count_reasons(std::uint32_t (&counts)[reason_kinds], const Reasons& reasons) {
  // A task below three weighted cgroups holds cgroup_weight three times but adds 1. counts is
  // added to, not cleared, so calling this once per task counts tasks, not reasons.
  bool seen[reason_kinds] = {};
  for (const EffectiveReason& r : reasons) seen[static_cast<int>(r.kind)] = true;
  for (int kind = 0; kind < reason_kinds; ++kind)
    if (seen[kind]) ++counts[kind];
}

// --- the rules ---

Reasons cgroup_reasons(const CpuTree& tree, int cgroup) {
  Reasons reasons;
  if (!tree.mount || cgroup < 0 || static_cast<std::size_t>(cgroup) >= tree.cgroups.size()) return reasons;
  const CpuCgroup* capped = nullptr;
  // The walk starts at the entry's cpu_cgroup index, which may differ from cgroup itself, and
  // climbs until a parent is negative. With a quota on /a/b and weight 50 on /a in v2, it gives
  // cpu_max for /a/b, then cgroup_weight for /a.
  for (int at = tree.cgroups[cgroup].cpu_cgroup; at >= 0; at = tree.cgroups[at].parent) {
    const CpuCgroup& node = tree.cgroups[at];
    // A cgroup without the controller sets nothing; its tasks run in the group above.
    if (!node.applies || !node.has_cpu) continue;
    add_own_reasons(reasons, node, tree.mount->v2);
    // The walk goes upwards, so the first capped node met is the nearest, and later ones do not
    // replace it.
    if (node.cpu.quota_us && capped == nullptr) capped = &node;
  }
  // Added after the walk so that throttling follows every setting. A nearest cap that never
  // throttled gives no reason, even if a cap further up did.
  if (capped != nullptr && capped->stat.nr_throttled > 0) {
    reasons.push_back(cgroup_reason(ReasonKind::throttled, *capped));
    reasons.back().nr_throttled = capped->stat.nr_throttled;
    reasons.back().nr_periods = capped->stat.nr_periods;
  }
  return reasons;
}

Reasons share_reasons(const TaskShare& share, const ShareRules& rules, const Reasons& chain) {
  Reasons reasons;
  // Autogroups and cgroups weigh fair tasks only: a real-time or deadline task runs before them.
  const bool fair = is_fair_policy(share.policy);
  // The autogroup matters only when all four hold. Both reasons can then apply: nice 5 inside
  // autogroup 12 of nice -3 gives nice_within_autogroup and then autogroup_nice.
  if (fair && rules.autogroups && share.root_cgroup && share.autogroup) {
    if (share.nice != 0) {
      reasons.push_back(reason_of(ReasonKind::nice_within_autogroup));
      reasons.back().autogroup = share.autogroup->id;
    }
    if (share.autogroup->nice != 0) {
      reasons.push_back(reason_of(ReasonKind::autogroup_nice));
      reasons.back().autogroup = share.autogroup->id;
      reasons.back().nice = share.autogroup->nice;
    }
  }
  // The chain is copied, not moved, so a caller can reuse one chain for every task of the same
  // cgroup.
  if (fair) reasons.insert(reasons.end(), chain.begin(), chain.end());
  // Clamps and I/O classes are not tied to the fair policies, so these checks run for real-time
  // and deadline tasks too.
  if (share.uclamp && *share.uclamp != UtilClamp{}) {
    reasons.push_back(reason_of(ReasonKind::uclamp));
    reasons.back().uclamp = *share.uclamp;
  }
  // Narrower than fair: IDLE tasks and kernel threads are left out.
  const bool slice_shown = !share.kernel && (share.policy == policy_other || share.policy == policy_batch);
  // Without a usual slice there is nothing to compare with, so no slice is reported.
  if (slice_shown && share.slice_ns && rules.usual_slice && *share.slice_ns != *rules.usual_slice) {
    reasons.push_back(reason_of(ReasonKind::slice));
    reasons.back().slice_ns = *share.slice_ns;
  }
  if (share.io) {
    reasons.push_back(reason_of(ReasonKind::io));
    reasons.back().io = *share.io;
  }
  return reasons;
}
