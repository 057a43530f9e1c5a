// Paths of files about to be written (the logs and the screenshot): following
// their links safely and creating their missing parent directories.
#pragma once

#include <string>
#include <string_view>

// --- records ---

// A path followed component by component, links replaced by their targets.
struct WalkedPath {
  bool refused = false;             // met a link that links_refused_in_shared_dirs forbids
  std::string resolved;             // free of links up to the first missing component, the rest as given
  bool leaf_in_shared_dir = false;  // the last component's directory is sticky and world-writable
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
// Creates every missing parent directory of path in turn; errors (an existing one above all) are ignored.
void make_parent_dirs(std::string_view path);
