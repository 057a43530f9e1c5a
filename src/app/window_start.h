// Where the console executable finds the window executable, and the hand-over.
#pragma once

#include <string>
#include <string_view>

// --- locating ---
// The window executable that belongs to the executable at own_path: the fixed
// path relative to own_path's directory (own_path as /proc/self/exe reads it).
std::string window_program_beside(std::string_view own_path);

// --- hand-over ---
// Replaces this process by the window executable found from /proc/self/exe,
// argv unchanged; returns 1 with a message on standard error when that fails.
int exec_window_program(char** argv);
