/*
 * Turns the raw text and numbers known about a task into TaskDetails values, and writes a filled
 * record as the bracketed list of a report line or as a JSON object. Nothing here opens a file or
 * keeps state between calls: the parsers take a whole text, and the caller owns the census and the
 * record. The slice rule has an order: count_slice fills a census per part, add_census merges the
 * parts, usual_slice picks the winner, and apply_usual_slice marks a task against it. That mark
 * must be set before append_details_text, which leaves an unmarked slice out; the JSON writes the
 * slice either way.
 */
#include "monitor/details.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cinttypes>

#include "monitor/json_report.h"
#include "monitor/report.h"

namespace {

// Counts the joined bytes before the "..." goes on, so a cut text is 63 bytes long.
constexpr std::size_t command_text_bytes = 60;

// Appends value in decimal without a temporary text.
template <typename Integer>
void append_number(std::string& out, Integer value) {
  // A 64-bit value takes at most 20 characters, sign included, so to_chars cannot run out of room
  // and its error code needs no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

bool ends_with(std::string_view text, std::string_view tail) {
  // The size test must come first: with a shorter text the subtraction would wrap and substr would
  // throw.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Whether a comma-separated controller list of a cgroup line names name.
bool names_controller(std::string_view list, std::string_view name) {
  // Compares whole elements, so "name=systemd" is not found inside "name=systemd2". An empty list
  // names nothing.
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// --- pure texts and parsers ---

std::string duration_text(std::uint64_t ns) {
  std::string text;
  // The largest unit that divides exactly is taken, so no digits are lost: 3000000 gives "3ms",
  // 2800000 gives "2800us" and 1500 gives "1500ns". Zero divides by everything and gives "0ms".
  if (ns % 1000000 == 0) {
    append_number(text, ns / 1000000);
    return text + "ms";
  }
  if (ns % 1000 == 0) {
    append_number(text, ns / 1000);
    return text + "us";
  }
  append_number(text, ns);
  return text + "ns";
}

std::string cpu_list_text(std::span<const std::uint32_t> cpus) {
  std::string text;
  for (std::size_t i = 0; i < cpus.size();) {
    // Finds the end of the run of consecutive numbers that starts at i. For 0,1,2,3,8 the first
    // pass stops at index 3 and writes "0-3", the second writes ",8". Two neighbours also become a
    // range, "4-5".
    std::size_t last = i;
    while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) ++last;
    if (!text.empty()) text += ',';
    append_number(text, cpus[i]);
    if (last > i) {
      text += '-';
      append_number(text, cpus[last]);
    }
    i = last + 1;
  }
  return text;
}

std::optional<IoPriority> parse_ioprio(int value) {
  // The class sits above 13 bits of data; the level is the data's low 3 bits
  // (the bits above them carry hints, not the level).
  const int io_class = (value >> 13) & 0x7;
  // For example 16388 is 2 * 8192 + 4: class 2, level 4, so best-effort 4. A value of -1 has all
  // bits set, which gives class 7 and thus nullopt.
  const std::uint32_t level = static_cast<std::uint32_t>(value) & 0x7;
  switch (io_class) {
    case 1:
      return IoPriority{IoClass::realtime, level};
    case 2:
      return IoPriority{IoClass::best_effort, level};
    case 3:
      // The idle class has no levels, so the data bits are dropped; the JSON then shows a null
      // level.
      return IoPriority{IoClass::idle, std::nullopt};
    default:
      return std::nullopt;
  }
}

const char* io_class_name(IoClass io_class) {
  switch (io_class) {
    case IoClass::realtime:
      return "realtime";
    case IoClass::best_effort:
      return "best-effort";
    case IoClass::idle:
      return "idle";
  }
  // Reached only for a value outside the enumerators. A text is returned even then because the
  // result goes to a %s.
  return "?";
}

std::optional<std::string> parse_cgroup_path(std::string_view content) {
  std::optional<std::string> systemd;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    const std::string_view line = content.substr(0, end);
    // The last line may lack its newline; then everything is removed, which ends the loop.
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    // "ID:CONTROLLERS:PATH"; the path may itself hold ':'.
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    // Ends the search at once, while a name=systemd line is only remembered, since a "0::" line
    // may still follow. "1:name=systemd:/a" followed by "0::/b" gives "/b".
    if (id == "0" && controllers.empty()) return std::string(path);
    if (!systemd && names_controller(controllers, "name=systemd")) systemd = std::string(path);
  }
  return systemd;
}

std::optional<std::string> unit_of(std::string_view path) {
  while (!path.empty()) {
    // Walks from the deepest component up, so the innermost unit wins.
    // "/system.slice/foo.service/child" first tries "child", then returns "foo.service". For "/"
    // the only component is empty and the result is nullopt.
    const std::size_t slash = path.rfind('/');
    const std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (ends_with(component, ".service") || ends_with(component, ".scope")) return std::string(component);
    if (slash == std::string_view::npos) break;
    path = path.substr(0, slash);
  }
  return std::nullopt;
}

std::vector<std::string> parse_cmdline(std::string_view content) {
  std::vector<std::string> argv;
  if (content.empty()) return argv;
  // Removes just one NUL, the end of the last argument. Further ones stand for empty arguments:
  // "a" with two NULs gives "a" and "", and a lone NUL gives one empty argument.
  if (content.back() == '\0') content.remove_suffix(1);
  while (true) {
    const std::size_t nul = content.find('\0');
    argv.emplace_back(content.substr(0, nul));
    if (nul == std::string_view::npos) break;
    content.remove_prefix(nul + 1);
  }
  return argv;
}

std::string command_text(const std::vector<std::string>& argv) {
  // A title written over the arguments often pads them with NULs: empty arguments
  // at the end add only blanks.
  std::size_t count = argv.size();
  while (count > 0 && argv[count - 1].empty()) --count;
  std::string joined;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) joined += ' ';
    joined += argv[i];
    // Stops joining once the text is sure to be cut, so a huge argument list is not copied in
    // full.
    if (joined.size() > command_text_bytes) break;
  }
  if (joined.size() <= command_text_bytes) return display_safe(joined);
  return display_safe(std::string_view(joined).substr(0, command_text_bytes)) + "...";
}

std::optional<CgroupHierarchy> path_hierarchy(std::string_view mountinfo, std::string_view own_cgroup) {
  std::optional<CgroupHierarchy> systemd;
  while (!mountinfo.empty()) {
    const std::size_t end = mountinfo.find('\n');
    std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    // "ID PARENT MAJ:MIN ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER-OPTIONS"
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::string_view words[5];
    std::string_view head = line.substr(0, dash);
    for (std::string_view& word : words) {
      const std::size_t blank = head.find(' ');
      word = head.substr(0, blank);
      head.remove_prefix(blank == std::string_view::npos ? head.size() : blank + 1);
    }
    const std::string_view root = words[3], point = words[4];
    // A mount of a subtree has directories that do not match the paths counted from the
    // hierarchy's root. A backslash marks an escaped character, such as \040 for a blank, so the
    // point could not be opened as written. A line with too few words leaves these views empty and
    // is skipped here too.
    if (root != "/" || point.empty() || point.find('\\') != std::string_view::npos) continue;
    const std::string_view tail = line.substr(dash + 3);
    // The first usable cgroup2 mount wins, even over a systemd one met earlier. The blank in each
    // prefix keeps "cgroup " from matching a cgroup2 line.
    if (tail.starts_with("cgroup2 ")) return CgroupHierarchy{std::string(point), true};
    if (tail.starts_with("cgroup ") && !systemd) {
      // The super options are the last word: "cgroup cgroup rw,xattr,name=systemd" leaves
      // "rw,xattr,name=systemd".
      const std::string_view options = tail.substr(tail.rfind(' ') + 1);
      if (names_controller(options, "name=systemd")) systemd = CgroupHierarchy{std::string(point), false};
    }
  }
  // With a "0::" line, the paths shown are the v2 ones, whatever else is mounted here.
  const bool has_v2_line =
      own_cgroup.starts_with("0::") || own_cgroup.find("\n0::") != std::string_view::npos;
  // The search above includes the newline so that a line such as "10::/x" does not count as the v2
  // one.
  if (has_v2_line) return std::nullopt;
  return systemd;
}

std::string display_safe(std::string_view bytes) {
  std::string text(bytes.size() + 1, '\0');
  printable_name(std::string(bytes), text.data(), text.size());
  text.resize(bytes.size());
  return text;
}

bool is_default_uclamp(const UtilClamp& clamp, std::int32_t policy, std::uint32_t rt_min) {
  // With rt_min 1024, a FIFO task at 1024-1024 is at its default, while one at 0-1024 is not.
  const UtilClamp fair{}, real_time{rt_min, 1024};
  if (policy == SCHED_FIFO || policy == SCHED_RR) return clamp == real_time;
  if (policy == SCHED_DEADLINE) return clamp == fair || clamp == real_time;
  return clamp == fair;
}

// --- the slice rule ---

void count_slice(SliceCensus& census, std::uint64_t slice_ns) {
  // Keeps one row per distinct slice, which usual_slice relies on, as it compares single rows.
  for (auto& [slice, count] : census.counts)
    if (slice == slice_ns) {
      ++count;
      return;
    }
  census.counts.emplace_back(slice_ns, 1);
}

std::optional<std::uint64_t> usual_slice(const SliceCensus& census) {
  std::optional<std::uint64_t> best;
  std::uint32_t best_count = 0;
  // The tie rule makes the result independent of row order, and so of the order in which parts
  // were merged: 3ms and 2ms with five tasks each give 2ms. The test of best guards the
  // dereference while nothing has been chosen.
  for (const auto& [slice, count] : census.counts)
    if (count > best_count || (count == best_count && best && slice < *best)) {
      best = slice;
      best_count = count;
    }
  return best;
}

void add_census(SliceCensus& into, const SliceCensus& census) {
  for (const auto& [slice, count] : census.counts) {
    // Counts of the same slice must end up in one row: 3ms with 4 and 3 tasks in two parts makes 7
    // and beats 2ms with 5, which it would not do as two rows.
    auto found = std::find_if(into.counts.begin(), into.counts.end(),
                              [slice = slice](const auto& row) { return row.first == slice; });
    if (found == into.counts.end())
      into.counts.emplace_back(slice, count);
    else
      found->second += count;
  }
}

void apply_usual_slice(TaskDetails& details, std::optional<std::uint64_t> usual) {
  // Overwrites the old mark, so a later scan's usual slice can be applied to the same record. If
  // either slice is unknown the mark is false.
  details.slice_differs = details.slice_applies && details.slice_ns && usual && *details.slice_ns != *usual;
}

bool is_kernel_thread_id(const std::vector<std::int32_t>& kernel_ids, std::int32_t id) {
  // The binary search needs the ids in ascending order; in an unsorted list a present id could be
  // missed.
  return std::binary_search(kernel_ids.begin(), kernel_ids.end(), id);
}

// --- details texts ---

namespace {

// The items of the bracketed list, each only where it applies, in list order.
std::vector<std::string> detail_items(const TaskDetails& d) {
  std::vector<std::string> items;
  // The name is preferred and the bare uid stands in when there is none. Names and paths pass
  // through display_safe, so that odd bytes in them do not reach the report line.
  if (d.user)
    items.push_back("user " + display_safe(*d.user));
  else if (d.uid)
    items.push_back("user " + std::to_string(*d.uid));
  // A unit replaces the cgroup path it was taken from. The root cgroup "/" is left out.
  if (d.unit)
    items.push_back("unit " + display_safe(*d.unit));
  else if (d.cgroup && *d.cgroup != "/")
    items.push_back("cgroup " + display_safe(*d.cgroup));
  if (d.reset_on_fork.value_or(false)) items.emplace_back("reset-on-fork");
  if (d.deadline)
    items.push_back("runtime " + duration_text(d.deadline->runtime_ns) + " deadline " +
                    duration_text(d.deadline->deadline_ns) + " period " +
                    duration_text(d.deadline->period_ns));
  if (d.slice_differs && d.slice_ns) items.push_back("slice " + duration_text(*d.slice_ns));
  if (d.uclamp && d.uclamp_differs)
    items.push_back(format_text("uclamp %u-%u", d.uclamp->min, d.uclamp->max));
  if (d.io) {
    std::string item = std::string("io ") + io_class_name(d.io->io_class);
    if (d.io->level) {
      item += ' ';
      item += std::to_string(*d.io->level);
    }
    items.push_back(std::move(item));
  }
  if (d.cpus && d.fewer_cpus) items.push_back("cpus " + *d.cpus);
  if (d.argv) {
    std::string command = command_text(*d.argv);
    // Arguments that are all empty join to nothing, and would otherwise leave a bare "cmd ".
    if (!command.empty()) items.push_back("cmd " + std::move(command));
  }
  return items;
}

// Appends "null" for an empty value, else what write appends for it.
template <typename T, typename Write>
void append_nullable(std::string& out, const std::optional<T>& value, Write write) {
  if (value)
    write(*value);
  else
    out += "null";
}

// Unlike command_text, keeps each argument whole and apart, empty ones included.
void append_argv_json(std::string& out, const std::vector<std::string>& argv) {
  out += '[';
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, argv[i]);
  }
  out += ']';
}

}  // namespace

void append_details_text(std::string& out, const TaskDetails& details) {
  const std::vector<std::string> items = detail_items(details);
  // An empty list adds nothing, not even brackets; two items give "  [user root, io idle]".
  if (items.empty()) return;
  out += "  [";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  out += ']';
}

void append_details_json(std::string& out, const TaskDetails& d) {
  // Values are written as read, whether or not they differ from the usual ones; the flags that
  // steer the text list get no keys.
  const auto number = [&out](auto value) { append_number(out, value); };
  const auto text = [&out](const std::string& value) { append_json_string(out, value); };
  out += "{\"uid\":";
  append_nullable(out, d.uid, number);
  out += ",\"user\":";
  append_nullable(out, d.user, text);
  out += ",\"cgroup\":";
  append_nullable(out, d.cgroup, text);
  out += ",\"unit\":";
  append_nullable(out, d.unit, text);
  out += ",\"reset_on_fork\":";
  append_nullable(out, d.reset_on_fork, [&out](bool set) { out += set ? "true" : "false"; });
  out += ",\"deadline\":";
  append_nullable(out, d.deadline, [&out](const DeadlineParams& p) {
    append_format(out, "{\"runtime_ns\":%" PRIu64 ",\"deadline_ns\":%" PRIu64 ",\"period_ns\":%" PRIu64 "}",
                  p.runtime_ns, p.deadline_ns, p.period_ns);
  });
  out += ",\"slice_ns\":";
  append_nullable(out, d.slice_ns, number);
  out += ",\"uclamp\":";
  append_nullable(out, d.uclamp, [&out](const UtilClamp& c) {
    append_format(out, "{\"min\":%" PRIu32 ",\"max\":%" PRIu32 "}", c.min, c.max);
  });
  out += ",\"io\":";
  append_nullable(out, d.io, [&](const IoPriority& io) {
    append_format(out, "{\"class\":\"%s\",\"level\":", io_class_name(io.io_class));
    append_nullable(out, io.level, number);
    out += '}';
  });
  out += ",\"cpus\":";
  append_nullable(out, d.cpus, text);
  out += ",\"argv\":";
  append_nullable(out, d.argv, [&out](const std::vector<std::string>& argv) { append_argv_json(out, argv); });
  out += '}';
}

bool same_details(const TaskDetails& a, const TaskDetails& b) {
  // Compares field by field, so a field added to TaskDetails must be added here or its changes go
  // unseen. A value that turns from known to nullopt counts as a difference.
  return a.uid == b.uid && a.user == b.user && a.cgroup == b.cgroup && a.unit == b.unit &&
         a.reset_on_fork == b.reset_on_fork && a.deadline == b.deadline && a.slice_ns == b.slice_ns &&
         a.slice_applies == b.slice_applies && a.slice_differs == b.slice_differs && a.uclamp == b.uclamp &&
         a.uclamp_differs == b.uclamp_differs && a.io == b.io && a.cpus == b.cpus &&
         a.fewer_cpus == b.fewer_cpus;
}
