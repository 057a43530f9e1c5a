// The common options shared by every front-end.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

struct Theme;

// The one process-wide record of parsed common options; read-only after parsing.
struct CommonOptions {
  const Theme* theme = nullptr;  // selected catalogue row, or none
  int width = 0;                 // --geometry, 0 = not given
  int height = 0;
  bool fullscreen = false;
  std::string screenshot;   // --screenshot path, empty = none
  int verbosity = 0;        // 1 --verbose, -1 --quiet
  std::string logging;      // --logging path, empty = none
  double interval = 5.0;    // --interval seconds
  std::string render_mode;  // --render-mode text, empty = not given
  bool prerender = false;
  std::vector<std::string> app_args;  // arguments passed through, in order
};

// What the application adds to the shared command line.
struct AppDeclarations {
  std::string name;                                  // "prioscope"
  std::string version;                               // "1.0.0"
  std::string app_options_help;                      // help lines without the last line end, may be empty
  std::vector<std::string> app_options;              // own "--x" forms; an entry ending in '=' is a prefix
  std::vector<std::string> metric_names;             // CSV metric columns; empty = no --logging/--interval
  std::vector<std::string> valued_app_options = {};  // own options let through with the next argument
};

// The process-wide instance; never destroyed, since the GUI's detached sampler
// thread may still read it while the process exits.
extern CommonOptions& common_options;

// --- parsing ---
// 0 go on, 1 exit 0 (help/version/listing printed), 2 exit 2 (error printed),
// 3 exit 1 (help/version/listing could not be written; said on err).
int parse_common_options(int argc, char** argv, const AppDeclarations& app, CommonOptions& options);
// The same, writing help, version and listing to out and errors to err.
int parse_common_options_to(int argc, char** argv, const AppDeclarations& app, CommonOptions& options,
                            std::FILE* out, std::FILE* err);
// The full common help text for an application.
std::string common_help_text(std::string_view name, std::string_view app_options_help,
                             const std::vector<std::string>& metric_names);
