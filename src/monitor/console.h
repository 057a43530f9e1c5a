// The console front-end: one scan and report per call, never prints.
#pragma once

#include <string>
#include <vector>

#include "app/run_result.h"

// Runs the console front-end with its own options (no program name).
RunResult run_console(const std::vector<std::string>& args);
// The same, scanning proc_root instead of /proc (messages still name /proc).
RunResult run_console_in(const std::vector<std::string>& args, const char* proc_root);
// The ten-line console help text.
const char* console_help_text();
