// The console front-end: its options, and one scan and report per call; never
// prints, but for --watch, which prints its changes as it goes until stopped.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/run_result.h"

// What a call answers instead of scanning.
enum class ConsoleAnswer { none, help, version };

// Everything one call's arguments ask for, as parse_console_options fills it.
struct ConsoleOptions {
  std::string logging;                         // --logging path; empty = no log row
  double interval = 5.0;                       // --interval seconds: checked and shown, not otherwise used
  int verbosity = 0;                           // 1 --verbose, -1 --quiet; the later one wins
  bool selftest = false;                       // --selftest: the report and the self-test line
  bool task_threads = false;                   // --threads: also every other thread of each process
  bool no_kernel = false;                      // --no-kernel: kernel threads counted apart, not listed
  bool json = false;                           // --json: the report as one line of JSON
  std::string metrics;                         // --metrics path; empty = no metrics file
  bool watch = false;                          // --watch: scan every interval, print the changes
  bool details = false;                        // --details: who runs each listed task, what else is set
  bool effective = false;                      // --effective: also what changes each task's share
  bool rt_check = false;                       // --rt-check: lines on the machine's real-time set-up
  std::string expect;                          // --expect path; empty = the report, not the drift
  std::string baseline;                        // --baseline path; empty = no baseline written
  ConsoleAnswer answer = ConsoleAnswer::none;  // the first --help, -h or --version not taken as a value
  std::optional<std::string> unknown;          // the first word that no option matched
};

// Where an option's line goes in the console help.
enum class ConsoleHelp {
  none,    // no line of its own: refused, or shown on another row's line
  usage,   // the first block, and "[name]" on the usage line
  first,   // the first block only
  common,  // the "common console options:" block
};

struct ConsoleParse;  // one parse in progress, what an option's apply works on

// One console option: its name; whether it takes a value (then it also matches
// name=VALUE, and the value follows the '=' or is the next argument, consumed
// whatever it is); what it sets; and its help line, in table order per block.
struct ConsoleOption {
  std::string_view name;
  bool takes_value;
  bool (*apply)(ConsoleParse& parse);  // false: refused, with the error line in the parse
  bool ConsoleOptions::*flag;          // the field set_flag sets for a plain switch, else nullptr
  ConsoleHelp help;
  std::string_view column;            // the help line's option column, "--logging FILE.csv"
  std::string_view text;              // the help line after the column
  std::string_view usage_value = {};  // a usage row's value after its name on the usage line ("FILE")
};

// --- options ---
// Every console option; an argument takes the first row it matches.
std::span<const ConsoleOption> console_option_table();
// Fills options from args in order; false at the first refused option, with its error line.
bool parse_console_options(const std::vector<std::string>& args, ConsoleOptions& options, std::string& error);
// The console help text, built from console_option_table.
const std::string& console_help_text();

// --- running ---
// Runs the console front-end with its own options (no program name).
RunResult run_console(const std::vector<std::string>& args);
// The same, scanning proc_root instead of /proc (messages still name /proc).
RunResult run_console_in(const std::vector<std::string>& args, const char* proc_root);
// Where a run reads: the process table (and, for --rt-check, its sys/ and self/mountinfo)
// and the system files of --rt-check.
struct ConsoleRoots {
  const char* proc = "/proc";
  const char* sys = "/sys";
};
// The same, reading through roots (messages still name /proc).
RunResult run_console_at(const std::vector<std::string>& args, const ConsoleRoots& roots);
// Status 1 and one line per given window-only common option (--screenshot,
// --logging) when the console runs instead of the window; else status 0.
RunResult check_window_only_options(bool screenshot, bool logging, bool display_set);
