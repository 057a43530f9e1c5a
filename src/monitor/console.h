// The console front-end: one scan and report per call, never prints.
#pragma once

#include <string>
#include <vector>

#include "app/run_result.h"

// Runs the console front-end with its own options (no program name).
RunResult run_console(const std::vector<std::string>& args);
// The same, scanning proc_root instead of /proc (messages still name /proc).
RunResult run_console_in(const std::vector<std::string>& args, const char* proc_root);
// Status 1 and one line per given window-only common option (--screenshot,
// --logging) when the console runs instead of the window; else status 0.
RunResult check_window_only_options(bool screenshot, bool logging, bool display_set);
// The eleven-line console help text.
const char* console_help_text();
