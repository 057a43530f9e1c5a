#include "eventlog/parent_dirs.h"

#include <sys/stat.h>

#include <cstddef>
#include <string>

void make_parent_dirs(std::string_view path) {
  std::size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return;
  std::string_view dir = path.substr(0, last);
  std::string prefix;
  for (std::size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      if (!prefix.empty() && prefix != ".") mkdir(prefix.c_str(), 0777);  // existing is the usual case
      prefix += '/';
    } else {
      prefix += dir[i];
    }
  }
}
