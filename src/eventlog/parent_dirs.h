// Paths of files about to be written (the logs, the screenshot, the metrics file): following
// their links safely and creating their missing parent directories.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// --- records ---

// A path followed component by component, links replaced by their targets.
struct WalkedPath {
  bool refused = false;             // met a link that links_refused_in_shared_dirs forbids
  std::string resolved;             // free of links up to the first missing component, the rest as given
  bool leaf_in_shared_dir = false;  // the last component's directory is sticky and world-writable
};

// Which directory a name led to when it was made.
struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Directories made for a file about to be written, in the order made (each inside the
// one before). Taken away again, deepest first and each only while empty and still the
// one made (another may have taken its name meanwhile), when the record ends without
// keep(): a file that was not written after all leaves nothing behind.
struct MadeDirs {
  std::vector<std::string> paths;
  std::vector<DirId> ids;  // one per path: what it led to just after the mkdir

  MadeDirs() = default;
  MadeDirs(MadeDirs&& other) noexcept
      : paths(std::exchange(other.paths, {})), ids(std::exchange(other.ids, {})) {}
  MadeDirs& operator=(MadeDirs&& other) noexcept {
    if (this != &other) {
      remove();
      paths = std::exchange(other.paths, {});
      ids = std::exchange(other.ids, {});
    }
    return *this;
  }
  MadeDirs(const MadeDirs&) = delete;
  MadeDirs& operator=(const MadeDirs&) = delete;
  ~MadeDirs() { remove(); }

  void keep() {  // the file was written: the directories stay
    paths.clear();
    ids.clear();
  }
  void remove();  // removes them now (rmdir, deepest first, each only if ids match); later calls do nothing
};

// A name about to be written, followed and checked, its missing parent directories made.
struct PreparedTarget {
  WalkedPath walked;   // the last walk: refused, or where the file goes
  int name_error = 0;  // file_name_error of the name as given or as resolved; 0 when usable
  MadeDirs made;       // made only for a usable name, and gone again unless kept
};

// The reason the writers give for a refused link.
inline constexpr const char* shared_dir_link_reason =
    "refusing to follow a symbolic link in a shared directory";

// --- links ---
// Follows path as the kernel would, refusing what protected_symlinks refuses whatever that setting
// says: a link in a sticky, world-writable directory unless the caller (effective uid) or that
// directory's owner owns it. Stops following at the first missing component; never creates anything.
WalkedPath walk_path(std::string_view path);
// True when a and b are the same text, lead to the same existing file, or resolve alike.
bool same_file_paths(const std::string& a, const std::string& b);

// --- directories ---
// The directory a name lies in: "." for a bare name, "/" for one at the root.
std::string dir_of(const std::string& resolved);
// The error an open creating path meets whatever exists, told before anything is made for
// it: EISDIR when its last name is empty, "." or ".." (a directory's name), ENAMETOOLONG when
// it has PATH_MAX bytes or more, ENOENT for the empty path; 0 otherwise.
int file_name_error(std::string_view path);
// Creates every missing parent directory of path in turn and returns those it made; errors
// (an existing one above all) are ignored: the open that follows reports them.
[[nodiscard]] MadeDirs make_parent_dirs(std::string_view path);

// --- targets ---
// Walks path; unless refused or a name no file can have (name_error), and only when make_dirs,
// makes the missing parent directories of the resolved name and walks again when it made any,
// since only now is it known what lies at their end.
[[nodiscard]] PreparedTarget prepare_target(std::string_view path, bool make_dirs);
