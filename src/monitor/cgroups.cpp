/*
 * Finds the mounted cgroup hierarchy that has the cpu controller, reads the cpu settings of its
 * cgroups into a CpuTree, and tells which cgroup's settings govern a task. The parsers work on
 * text alone; the readers open a directory and read files relative to it. read_cpu_root puts the
 * root at index 0 and returns its children's names, read_cpu_subtree walks one of them into a tree
 * of its own, and graft_cpu_subtree joins that to the main tree. Lookups go from a task's path
 * through by_path to a node and on to its cpu_cgroup. plan_lists and runs_in_root_group answer the
 * narrower question of root group or not.
 */
#include "monitor/cgroups.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "monitor/small_files.h"

namespace {

// The next line of text (without its line feed), consumed from text.
std::string_view next_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  // A last line without a line feed consumes all that is left, so loops that run until text is
  // empty come to an end.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

// The next blank-separated word of text, consumed from it.
std::string_view next_word(std::string_view& text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // An empty word means that text has run out. A line feed is no blank here, so the last word of a
  // file keeps it unless the caller strips it.
  std::size_t end = 0;
  while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

// Whether a list separated by sep holds word.
bool list_has(std::string_view list, char sep, std::string_view word) {
  // Compares whole items, so "cpu" is not found in "cpuset,cpuacct".
  while (!list.empty()) {
    const std::size_t at = list.find(sep);
    if (list.substr(0, at) == word) return true;
    if (at == std::string_view::npos) break;
    list.remove_prefix(at + 1);
  }
  return false;
}

// mountinfo writes blanks, tabs, line feeds and backslashes in paths as \NNN (octal).
std::string unescape_octal(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        // For example "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. A backslash without three
        // octal digits after it is copied as it stands.
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// The whole text, less one line feed, must be a number in Integer's range. On false, value may
// still have changed: "12x" stores 12 before the check of the end fails.
template <typename Integer>
bool parse_decimal(std::string_view text, Integer& value) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// The cgroup path of a directory below the mount's root.
std::string path_below(const std::string& root, const std::string& relative) {
  if (relative.empty()) return root;
  // The root "/" already ends in a slash: "/" and "a" give "/a", while "/a" and "b" give "/a/b".
  // These strings are the keys of by_path, so lookups must build them here too.
  return root == "/" ? "/" + relative : root + "/" + relative;
}

// A number file of dir_fd, or nullopt when missing or malformed.
std::optional<std::int64_t> read_number_at(int dir_fd, const char* name, std::string& scratch) {
  if (read_file_at(dir_fd, name, scratch) != 0) return std::nullopt;
  return parse_cgroup_number(scratch);
}

// The cpu files of one cgroup into node (has_cpu, cpu, stat).
void read_cpu_files(int dir_fd, bool v2, CpuCgroup& node) {
  std::string content;
  if (v2) {
    const std::optional<std::int64_t> weight = read_number_at(dir_fd, "cpu.weight", content);
    // In v2 the weight file exists only where the parent enables the cpu controller, so its
    // absence marks a cgroup without cpu settings.
    node.has_cpu = weight.has_value();
    if (!node.has_cpu) return;
    // The kernel shows weight 0 for a cgroup with cpu.idle set; the field then keeps its initial
    // value and cpu.idle below records the state.
    if (*weight > 0) node.cpu.weight = static_cast<std::uint64_t>(*weight);
    if (read_file_at(dir_fd, "cpu.max", content) == 0) parse_cpu_max(content, node.cpu);
  } else {
    node.has_cpu = true;
    const std::optional<std::int64_t> shares = read_number_at(dir_fd, "cpu.shares", content);
    if (shares && *shares > 0) node.cpu.shares = static_cast<std::uint64_t>(*shares);
    const std::optional<std::int64_t> quota = read_number_at(dir_fd, "cpu.cfs_quota_us", content);
    // v1 writes -1 for no quota; quota_us then stays unset, and the period is not read.
    if (quota && *quota >= 0) {
      node.cpu.quota_us = static_cast<std::uint64_t>(*quota);
      const std::optional<std::int64_t> period = read_number_at(dir_fd, "cpu.cfs_period_us", content);
      if (period && *period > 0) node.cpu.period_us = static_cast<std::uint64_t>(*period);
    }
  }
  node.cpu.idle = read_number_at(dir_fd, "cpu.idle", content).value_or(0) == 1;
  // The throttling counts are read only for a cgroup with a quota, which spares the others a file
  // read.
  if (node.cpu.quota_us && read_file_at(dir_fd, "cpu.stat", content) == 0)
    node.stat = parse_cpu_stat(content);
}

// Whether a v2 cgroup's cgroup.subtree_control enables cpu for its children.
bool hands_cpu_down(int dir_fd) {
  std::string content;
  return read_file_at(dir_fd, "cgroup.subtree_control", content) == 0 && controllers_have_cpu(content);
}

// The names of dir_fd's subdirectories, in directory order.
std::vector<std::string> child_dirs(int dir_fd) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so a copy goes in and dir_fd stays open for the
  // caller. The two share one read position: a second call on the same dir_fd would start at the
  // end.
  const int copy = dup(dir_fd);
  if (copy < 0) return names;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    // fdopendir takes the descriptor over only when it succeeds, so here the copy is still ours to
    // close.
    close(copy);
    return names;
  }
  while (const dirent* entry = readdir(dir)) {
    // No stat is made for an entry of unreported type (DT_UNKNOWN); it is left out like a file.
    if (entry->d_type != DT_DIR) continue;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  return names;
}

// Walks the cgroups of pending (relative path, parent index) and everything below them into
// tree, parents before children, each directory's children in directory order. At the mount's
// root (parent -1) with tops given, its children are handed back there instead of walked.
void walk_cgroups(CpuTree& tree, std::vector<std::pair<std::string, int>> pending,
                  std::vector<std::string>* tops = nullptr) {
  // The mount must be set: both callers return or skip the walk without one.
  const CgroupMount& mount = *tree.mount;
  while (!pending.empty()) {
    // The pair is moved into a local before pop_back destroys the stack's element.
    auto [relative, parent] = std::move(pending.back());
    pending.pop_back();
    std::string dir_path = relative.empty() ? mount.mount_point : mount.mount_point + "/" + relative;
    Fd dir(open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Its descendants drop out with it, since children are pushed only after their parent was
    // read. If the mount's root fails, the tree stays empty, which the lookups test for.
    if (dir.fd < 0) continue;  // removed meanwhile
    CpuCgroup node;
    node.path = path_below(mount.root, relative);
    node.dir = std::move(dir_path);
    node.parent = parent;
    read_cpu_files(dir.fd, mount.v2, node);
    if (parent < 0) {
      // The hierarchy's own root has no weight file and no settings of its own; a namespace's
      // or a bind mount's root that does is a cgroup like the others.
      node.applies = mount.root != "/" || (mount.v2 && node.has_cpu);
      // Set only after applies has used the value from the files. From here on the root counts as
      // having cpu, so every cpu_cgroup chain ends at it.
      node.has_cpu = true;
    } else {
      node.applies = true;
    }
    const int index = static_cast<int>(tree.cgroups.size());
    // The nearest cgroup with cpu, itself included. The parent's value is already final because
    // parents come first: with cpu in /a (index 1) but not in /a/b, the latter gets 1.
    node.cpu_cgroup = node.has_cpu || parent < 0 ? index : tree.cgroups[parent].cpu_cgroup;
    // Inherited: a cgroup with default settings below a limited one is affected as well.
    node.affected = (node.applies && node.has_cpu && !at_defaults(node.cpu, mount.v2)) ||
                    (parent >= 0 && tree.cgroups[parent].affected);
    // The path is copied into the map before the node is moved away; after the push, only
    // tree.cgroups may be used.
    tree.by_path.emplace(node.path, index);
    tree.cgroups.push_back(std::move(node));
    // Below a v2 root that hands no cpu down, every task runs in the root group: nothing there
    // needs walking (a task's own cgroup file then resolves to the root).
    if (index == 0 && mount.v2 && !tree.cgroups[0].applies && !hands_cpu_down(dir.fd)) continue;
    std::vector<std::string> children = child_dirs(dir.fd);
    if (parent < 0 && tops != nullptr) {
      *tops = std::move(children);
      continue;
    }
    // Pushed in reverse so that they come off the stack in directory order.
    for (auto child = children.rbegin(); child != children.rend(); ++child)
      pending.emplace_back(relative.empty() ? *child : relative + "/" + *child, index);
  }
}

}  // namespace

// --- pure parsers ---

std::optional<CgroupMount> parse_cpu_mount(std::string_view mountinfo) {
  std::optional<CgroupMount> v1, unified;
  // A hierarchy mounted again (a bind of a subtree): the mount of its whole root wins.
  auto better = [](const std::optional<CgroupMount>& kept, const CgroupMount& mount) {
    // Among mounts of equal standing the first in the file stays.
    return !kept || (kept->root != "/" && mount.root == "/");
  };
  while (!mountinfo.empty()) {
    std::string_view line = next_line(mountinfo);
    // The number of optional fields before " - " varies, so the line is read from its start and
    // from the dash. Blanks inside paths are escaped and cannot imitate the separator.
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::string_view tail = line.substr(dash + 3);
    const std::string_view fs_type = next_word(tail);
    next_word(tail);  // the source
    const std::string_view super_options = next_word(tail);
    std::string_view head = line.substr(0, dash);
    for (int field = 1; field <= 3; ++field) next_word(head);  // id, parent, major:minor
    const std::string_view root = next_word(head);
    const std::string_view point = next_word(head);
    if (root.empty() || point.empty()) continue;
    CgroupMount mount{fs_type == "cgroup2", unescape_octal(point), unescape_octal(root)};
    if (fs_type == "cgroup" && list_has(super_options, ',', "cpu") && better(v1, mount)) v1 = mount;
    if (mount.v2 && better(unified, mount)) unified = std::move(mount);
  }
  // A controller belongs to one hierarchy at a time, so a v1 mount with cpu means that the unified
  // one does not have it.
  return v1 ? v1 : unified;
}

bool controllers_have_cpu(std::string_view controllers) {
  for (std::string_view word = next_word(controllers); !word.empty(); word = next_word(controllers)) {
    // In "memory cpu\n" the last word arrives as "cpu\n" and would not match unstripped.
    if (!word.empty() && word.back() == '\n') word.remove_suffix(1);
    if (word == "cpu") return true;
  }
  return false;
}

std::optional<std::string> parse_task_cgroup(std::string_view content, bool v2) {
  while (!content.empty()) {
    const std::string_view line = next_line(content);
    // "ID:CONTROLLERS:PATH"; the path may itself hold ':'.
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    // The v2 line looks like "0::/a". For v1, "4:cpu,cpuacct:/a:b" gives "/a:b", and lines of
    // other controllers or named hierarchies are passed over.
    const bool wanted = v2 ? id == "0" && controllers.empty() : list_has(controllers, ',', "cpu");
    if (wanted && !path.empty()) return std::string(path);
  }
  return std::nullopt;
}

// Turns a path from a task's cgroup file into one relative to the mount point: empty for the
// mount's root itself, nullopt for a path the mount does not show.
std::optional<std::string> cgroup_dir(const CgroupMount& mount, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  // Another namespace's cgroups show as climbing out of this one's root.
  for (std::string_view rest = path.substr(1); !rest.empty();) {
    const std::size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string_view root = mount.root;
  if (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root == "/") return std::string(path.substr(1));
  if (path == root) return std::string();
  // The slash check keeps siblings apart: below root "/a", "/a/b" gives "b", but "/ab" is outside.
  if (path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/')
    return std::string(path.substr(root.size() + 1));
  return std::nullopt;
}

std::optional<std::int64_t> parse_cgroup_number(std::string_view content) {
  std::int64_t value = 0;
  if (!parse_decimal(content, value)) return std::nullopt;
  return value;
}

// Expects exactly two words, "max 100000" or "50000 100000". Both are checked before cpu is
// written, so it is unchanged when false is returned.
bool parse_cpu_max(std::string_view content, CgroupCpu& cpu) {
  if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  const std::string_view quota = next_word(content);
  const std::string_view period = next_word(content);
  std::uint64_t period_us = 0;
  if (!next_word(content).empty() || !parse_decimal(period, period_us) || period_us == 0) return false;
  if (quota == "max") {
    cpu.quota_us.reset();
  } else {
    std::uint64_t quota_us = 0;
    if (!parse_decimal(quota, quota_us)) return false;
    cpu.quota_us = quota_us;
  }
  cpu.period_us = period_us;
  return true;
}

CpuStat parse_cpu_stat(std::string_view content) {
  CpuStat stat;
  while (!content.empty()) {
    std::string_view line = next_line(content);
    const std::string_view key = next_word(line);
    const std::string_view value = next_word(line);
    if (key == "nr_periods") parse_decimal(value, stat.nr_periods);
    if (key == "nr_throttled") parse_decimal(value, stat.nr_throttled);
  }
  return stat;
}

std::vector<std::int32_t> parse_id_list(std::string_view content) {
  std::vector<std::int32_t> ids;
  while (!content.empty()) {
    std::int32_t id = 0;
    // Drops 0 too, which the kernel lists for a task outside the reader's pid namespace.
    if (parse_decimal(next_line(content), id) && id > 0) ids.push_back(id);
  }
  return ids;
}

bool at_defaults(const CgroupCpu& cpu, bool v2) {
  const bool default_weight = v2 ? cpu.weight == 100 : cpu.shares == 1024;
  // A quota counts as a change whatever its size; a period without a quota does not.
  return default_weight && !cpu.idle && !cpu.quota_us;
}

std::uint64_t quota_percent(std::uint64_t quota_us, std::uint64_t period_us) {
  if (period_us == 0) return 0;
  // The product is formed in 128 bits because quota_us * 100 can exceed 64. The result is rounded
  // down: 150000 of 100000 gives 150, 33333 of 100000 gives 33.
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(quota_us) * 100 / period_us);
}

// --- reading ---

std::optional<CgroupMount> find_cpu_mount(const char* proc_root) {
  Fd self(open((std::string(proc_root) + "/self").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string content;
  if (self.fd < 0 || read_file_at(self.fd, "mountinfo", content) != 0) return std::nullopt;
  std::optional<CgroupMount> mount = parse_cpu_mount(content);
  // A v1 mount was chosen by its cpu option. A v2 mount is chosen by type alone, so its
  // cgroup.controllers still has to list cpu.
  if (!mount || !mount->v2) return mount;
  Fd top(open(mount->mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.fd < 0 || read_file_at(top.fd, "cgroup.controllers", content) != 0 ||
      !controllers_have_cpu(content))
    return std::nullopt;
  return mount;
}

CpuTree read_cpu_tree(const std::optional<CgroupMount>& mount) {
  std::vector<std::string> tops;
  CpuTree tree = read_cpu_root(mount, tops);
  // Grafting in the order of tops gives the same node order as one uninterrupted walk. A subtree
  // needs only the root node of tree, so earlier grafts do not change it.
  for (const std::string& top : tops) graft_cpu_subtree(tree, read_cpu_subtree(tree, top));
  return tree;
}

CpuTree read_cpu_root(const std::optional<CgroupMount>& mount, std::vector<std::string>& tops) {
  CpuTree tree;
  tree.mount = mount;
  tops.clear();
  // The empty relative path with parent -1 stands for the mount's root. Where the walk stops at a
  // root that hands no cpu down, tops stays empty.
  if (mount) walk_cgroups(tree, {{std::string(), -1}}, &tops);
  return tree;
}

CpuTree read_cpu_subtree(const CpuTree& root, const std::string& top) {
  CpuTree subtree;
  subtree.mount = root.mount;
  if (!root.mount || root.cgroups.empty()) return subtree;
  // The copy at index 0 lets the walk read the parent's cpu_cgroup and affected. It gets no
  // by_path entry in the subtree.
  subtree.cgroups.push_back(root.cgroups[0]);
  walk_cgroups(subtree, {{top, 0}});
  return subtree;
}

void graft_cpu_subtree(CpuTree& tree, CpuTree subtree) {
  // Fewer than two nodes means only the root's copy, or nothing, was read.
  if (subtree.cgroups.size() < 2) return;
  // The subtree's own indices count from its copy of the root at 0.
  const int shift = static_cast<int>(tree.cgroups.size()) - 1;
  // With 5 cgroups in tree, shift is 4: the subtree's index 1 becomes 5 and 2 becomes 6, while 0
  // remains the shared root. This holds only if nodes are appended in order, as the loop does.
  auto moved = [shift](int index) { return index > 0 ? index + shift : index; };
  for (std::size_t i = 1; i < subtree.cgroups.size(); ++i) {
    CpuCgroup& node = subtree.cgroups[i];
    node.parent = moved(node.parent);
    node.cpu_cgroup = moved(node.cpu_cgroup);
    tree.by_path.emplace(node.path, static_cast<int>(tree.cgroups.size()));
    tree.cgroups.push_back(std::move(node));
  }
}

std::vector<std::int32_t> read_members(const CpuTree& tree, int cgroup, bool threads) {
  const char* file = !threads ? "cgroup.procs" : tree.mount && tree.mount->v2 ? "cgroup.threads" : "tasks";
  Fd dir(open(tree.cgroups.at(static_cast<std::size_t>(cgroup)).dir.c_str(),
              O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string content;
  // A failed read gives the same empty list as a cgroup without members; callers cannot tell them
  // apart.
  if (dir.fd < 0 || read_file_at(dir.fd, file, content) != 0) return {};
  return parse_id_list(content);
}

std::optional<std::string> read_task_cgroup(const char* proc_root, bool v2, std::int32_t id,
                                            std::int32_t thread_of) {
  std::string path = std::string(proc_root) + "/";
  // A thread_of of 0 means that id is a process; thread 41 of process 40 is read from 40/task/41.
  path += thread_of != 0 ? std::to_string(thread_of) + "/task/" + std::to_string(id) : std::to_string(id);
  Fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string content;
  if (dir.fd < 0 || read_file_at(dir.fd, "cgroup", content) != 0) return std::nullopt;
  return parse_task_cgroup(content, v2);
}

std::optional<int> cpu_cgroup_of(const CpuTree& tree, std::string_view path) {
  if (!tree.mount || tree.cgroups.empty()) return std::nullopt;
  std::optional<std::string> relative = cgroup_dir(*tree.mount, path);
  // A cgroup made after the walk runs under the nearest one the walk saw.
  while (relative) {
    const auto found = tree.by_path.find(path_below(tree.mount->root, *relative));
    if (found != tree.by_path.end()) return tree.cgroups[found->second].cpu_cgroup;
    // The empty path is the mount's root and has no parent to try; without this break a tree
    // lacking a by_path entry for its root would loop forever.
    if (relative->empty()) break;
    const std::size_t slash = relative->rfind('/');
    // Cuts the last component: "a/b/c" is tried as "a/b", then "a", then the root.
    relative->resize(slash == std::string::npos ? 0 : slash);
  }
  return std::nullopt;
}

std::optional<int> task_cpu_cgroup(const CpuTree& tree, const char* proc_root, std::int32_t id,
                                   std::int32_t thread_of) {
  if (!tree.mount || tree.cgroups.empty()) return std::nullopt;
  const std::optional<std::string> cgroup = read_task_cgroup(proc_root, tree.mount->v2, id, thread_of);
  return cgroup ? cpu_cgroup_of(tree, *cgroup) : std::nullopt;
}

bool sees_whole_hierarchy(const char* proc_root, const CgroupMount& mount) {
  // The initial cgroup namespace's inode number is fixed (PROC_CGROUP_INIT_INO).
  constexpr ino_t initial_cgroup_namespace = 0xEFFFFFFBu;
  struct stat ns {};
  // Root "/" alone is no proof, since a mount made inside a cgroup namespace shows its own root as
  // "/". stat follows the link to the namespace, so st_ino is the namespace's inode.
  return mount.root == "/" && stat((std::string(proc_root) + "/self/ns/cgroup").c_str(), &ns) == 0 &&
         ns.st_ino == initial_cgroup_namespace;
}

// Judges by the governing cgroup, so one without cpu of its own directly below the hierarchy's
// root is in the root group too. The index must be valid.
bool in_root_group(const CpuTree& tree, int cgroup) {
  return !tree.cgroups[static_cast<std::size_t>(tree.cgroups[static_cast<std::size_t>(cgroup)].cpu_cgroup)]
              .applies;
}

// Picks the side whose member lists look cheaper to read, records it in plan.lists and returns the
// indices of its cgroups. Affected cgroups are on neither side.
std::vector<int> plan_lists(const CpuTree& tree, PlacingPlan& plan) {
  plan.lists = ListedSide::none;
  std::vector<int> root_side, outside;
  if (!plan.lists_tell || !tree.mount || tree.cgroups.empty()) return {};
  for (std::size_t i = 0; i < tree.cgroups.size(); ++i) {
    if (tree.cgroups[i].affected) continue;
    (in_root_group(tree, static_cast<int>(i)) ? root_side : outside).push_back(static_cast<int>(i));
  }
  plan.lists = ListedSide::outside_root;
  // With no lists to read, plan.lists still says outside_root, so an id without a member_of entry
  // counts as being in the root group.
  if (outside.empty()) return outside;
  std::size_t known = 0, in_root = 0, elsewhere = 0;
  for (const std::optional<int>& cgroup : plan.sampled) {
    if (!cgroup) continue;
    ++known;
    if (in_root_group(tree, *cgroup))
      ++in_root;
    else if (!tree.cgroups[static_cast<std::size_t>(*cgroup)].affected)
      ++elsewhere;
  }
  // Guards the unsigned subtraction, which would wrap if more tasks were scanned than the machine
  // count says.
  const std::size_t unseen =
      plan.machine_tasks > plan.scanned_tasks ? plan.machine_tasks - plan.scanned_tasks : 0;
  // Scales the sample up to all candidates; samples without a cgroup are left out of known. With
  // 400 candidates, 100 known, 30 in the root group and 50 elsewhere, share is 4. If unseen and
  // kernel tasks make 100, root_cost is 100 + 120 = 220 and outside_cost 200, so the outside lists
  // are read.
  const double share = known > 0 ? static_cast<double>(plan.candidates) / static_cast<double>(known) : 0;
  const double root_cost =
      static_cast<double>(unseen + plan.kernel_tasks) + share * static_cast<double>(in_root);
  const double outside_cost = share * static_cast<double>(elsewhere);
  // A tie goes to the outside lists, and so does a plan with no known samples, where share and
  // outside_cost are 0.
  if (outside_cost <= root_cost) return outside;
  plan.lists = ListedSide::root_group;
  return root_side;
}

std::optional<bool> runs_in_root_group(const CpuTree& tree, ListedSide lists, std::int32_t id) {
  const auto found = tree.member_of.find(id);
  if (found != tree.member_of.end()) return in_root_group(tree, found->second);
  if (lists == ListedSide::none) return std::nullopt;
  // An id found in no list is on the side that was not listed: in the root group if the outside
  // was listed, provided the tree's root is that group, and not in it if the root group was.
  return lists == ListedSide::outside_root && in_root_group(tree, 0);
}

LimitedCgroups count_limited(const CpuTree& tree) {
  LimitedCgroups limited;
  if (!tree.mount) return limited;
  const bool v2 = tree.mount->v2;
  for (const CpuCgroup& node : tree.cgroups) {
    if (!node.applies || !node.has_cpu) continue;
    // Counts a cgroup's own settings, not inherited ones; one cgroup can add to all three numbers.
    if (v2 ? node.cpu.weight != 100 : node.cpu.shares != 1024) ++limited.weight;
    if (node.cpu.idle) ++limited.idle;
    if (node.cpu.quota_us) ++limited.max;
  }
  return limited;
}
