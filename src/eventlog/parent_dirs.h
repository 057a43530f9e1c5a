// Creating the missing parent directories of a file about to be written (the
// logs and the screenshot).
#pragma once

#include <string_view>

// Creates every missing parent directory of path in turn; errors (an existing one above all) are ignored.
void make_parent_dirs(std::string_view path);
