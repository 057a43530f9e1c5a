// The result of a console run, and the texts the window derives from it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// What one console run produced; the caller prints or shows it.
struct RunResult {
  std::string output;               // text for standard output, with its own line ends
  std::vector<std::string> errors;  // lines for standard error, without line ends
  int status = 0;                   // exit status: 0 ok, 1 runtime failure, 2 usage error
};

// --- printing and display texts ---
void print_run_result(const RunResult& result);  // output (flushed), then each error + "\n"
// The same on out and err; false, with the system's reason, when out could not be written or flushed.
bool write_run_result(const RunResult& result, std::FILE* out, std::FILE* err, std::string& error);
// Flushes out; false, with the system's reason, when anything written to it was lost.
bool flush_output(std::FILE* out, std::string& error);
std::string sanitize_for_display(std::string_view text);  // drops CSI sequences, other odd bytes -> '?'
std::string display_text(const RunResult& result);        // sanitized output, then each sanitized error line
std::string status_line(const RunResult& result);         // last non-empty output line (<= 110) or last error
