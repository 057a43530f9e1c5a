// Links and directories as other users leave them in shared places (needs root).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

// A symbolic link at link pointing to target, owned by uid; false when it could not be made.
inline bool plant_link(const std::string& target, const std::string& link, uid_t uid) {
  return symlink(target.c_str(), link.c_str()) == 0 && lchown(link.c_str(), uid, uid) == 0;
}

// A directory with the given mode (01777: sticky and world-writable, as /tmp), owned by uid.
inline bool make_dir_owned(const std::string& path, mode_t mode, uid_t uid) {
  return mkdir(path.c_str(), 0700) == 0 && chown(path.c_str(), uid, uid) == 0 &&
         chmod(path.c_str(), mode) == 0;
}
