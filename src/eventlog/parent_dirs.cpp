#include "eventlog/parent_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>
#include <vector>

namespace {

// The kernel's own limit on links met while resolving one path.
constexpr int max_links = 40;

// The '/'-separated names of path, in order, empty ones and "." dropped.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") names.emplace_back(name);
    start = end + 1;
  }
  return names;
}

std::string joined(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool is_shared_dir(const struct stat& dir) { return (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH); }

// A resolved path from the root: the working directory put in front of a relative one.
std::string absolute(const std::string& resolved) {
  if (!resolved.empty() && resolved[0] == '/') return resolved;
  std::string cwd(4096, '\0');
  if (getcwd(cwd.data(), cwd.size()) == nullptr) return resolved;
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return resolved == "." ? cwd : joined(cwd, resolved);
}

}  // namespace

std::string dir_of(const std::string& resolved) {
  const std::size_t last = resolved.rfind('/');
  if (last == std::string::npos) return ".";
  return last == 0 ? "/" : resolved.substr(0, last);
}

// --- links ---

WalkedPath walk_path(std::string_view path) {
  WalkedPath walked;
  // Names still to visit, the next one last; `current` never holds a link, so
  // ".." after it is its real parent.
  std::vector<std::string> pending = components(path);
  std::vector<std::string> reversed(pending.rbegin(), pending.rend());
  pending = std::move(reversed);
  std::string current = !path.empty() && path[0] == '/' ? "/" : "";
  bool missing = false;
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    const std::string next = joined(current, name);
    struct stat entry {};
    if (missing || lstat(next.c_str(), &entry) != 0) {
      missing = true;  // the rest is taken as written
      current = next;
      continue;
    }
    if (!S_ISLNK(entry.st_mode) || ++links > max_links) {  // too many links: the open reports that
      current = next;
      continue;
    }
    struct stat dir {};
    const std::string dir_name = current.empty() ? "." : current;
    if (stat(dir_name.c_str(), &dir) == 0 && is_shared_dir(dir) && entry.st_uid != geteuid() &&
        entry.st_uid != dir.st_uid) {
      walked.refused = true;
      return walked;
    }
    std::string target(static_cast<std::size_t>(entry.st_size > 0 ? entry.st_size : 0) + 256, '\0');
    const ssize_t n = readlink(next.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {  // changed meanwhile: taken as written
      current = next;
      continue;
    }
    target.resize(static_cast<std::size_t>(n));
    if (!target.empty() && target[0] == '/') current.assign(1, '/');
    const std::vector<std::string> names = components(target);
    for (auto it = names.rbegin(); it != names.rend(); ++it) pending.push_back(*it);
  }
  walked.resolved = current.empty() ? "." : current;
  struct stat dir {};
  walked.leaf_in_shared_dir = stat(dir_of(walked.resolved).c_str(), &dir) == 0 && is_shared_dir(dir);
  return walked;
}

bool same_file_paths(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat first {
  }, second{};
  if (stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0)
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
  // Files still to be made: the same when their paths resolve alike from the root.
  return absolute(walk_path(a).resolved) == absolute(walk_path(b).resolved);
}

// --- directories ---

int file_name_error(std::string_view path) {
  if (path.empty()) return ENOENT;
  if (path.size() >= PATH_MAX) return ENAMETOOLONG;
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.empty() || last == "." || last == ".." ? EISDIR : 0;
}

MadeDirs make_parent_dirs(std::string_view path) {
  MadeDirs made;
  std::size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return made;
  std::string_view dir = path.substr(0, last);
  std::string prefix;
  for (std::size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      // An existing directory is the usual case.
      if (!prefix.empty() && prefix != "." && mkdir(prefix.c_str(), 0777) == 0) {
        // Gone again already: the zero id matches nothing, so nothing is removed by that name.
        struct stat status {};
        made.paths.push_back(prefix);
        made.ids.push_back(lstat(prefix.c_str(), &status) == 0 ? DirId{status.st_dev, status.st_ino}
                                                               : DirId{});
      }
      prefix += '/';
    } else {
      prefix += dir[i];
    }
  }
  return made;
}

PreparedTarget prepare_target(std::string_view path, bool make_dirs) {
  PreparedTarget target;
  target.walked = walk_path(path);
  if (target.walked.refused) return target;
  target.name_error = file_name_error(path);
  if (target.name_error == 0) target.name_error = file_name_error(target.walked.resolved);
  if (target.name_error != 0 || !make_dirs) return target;
  target.made = make_parent_dirs(target.walked.resolved);
  if (!target.made.paths.empty()) target.walked = walk_path(path);
  return target;
}

void MadeDirs::remove() {
  for (std::size_t i = paths.size(); i-- > 0;) {
    struct stat status {};
    if (i < ids.size() && lstat(paths[i].c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
        status.st_dev == ids[i].dev && status.st_ino == ids[i].ino)
      rmdir(paths[i].c_str());
  }
  paths.clear();
  ids.clear();
}
