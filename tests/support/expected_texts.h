// The program's fixed texts as the tests expect them, written once for every
// test file that compares against them.
#pragma once

#include <string>

// The lines of the common help every application shares, before its logging lines.
inline const std::string expected_common_option_lines =
    "common options:\n"
    "  --help                 show this help and exit 0 (no GUI)\n"
    "  --version              print app name + version and exit 0\n"
    "  --theme <name>         color theme (bare --theme lists themes, exit 0)\n"
    "  --theme=<name>         same; TESSERA_THEME env fallback, CLI wins\n"
    "  --geometry WxH         window size, 200x150..7680x4320\n"
    "  --fullscreen           fullscreen window\n"
    "  --screenshot FILE.png  capture own window after settle, then exit\n"
    "  --verbose / --quiet    log verbosity\n"
    "  --render-mode MODE     immediate|dirty|retained (default retained;\n"
    "                         TESSERA_RENDER_MODE env fallback)\n"
    "  --prerender            retained + warm caches on first frame\n";

// prioscope's common help, with its app options and CSV columns: the golden
// copy that the parser's output and the built binary's --help are held to.
inline const std::string expected_prioscope_help =
    "usage: prioscope [common options] [app options]\n"
    "app options: --logic --selftest --threads --no-kernel --json --metrics FILE --watch\n"
    "             --details --effective --rt-check --expect FILE --baseline FILE\n"
    "             (common options come first; --logic ... is verbatim)\n" +
    expected_common_option_lines +
    "  --logging FILE.csv     CSV log (append; header timestamp,app,event,process_count,procs_running)\n"
    "  --interval SECONDS     logging sample interval (default 5, must be > 0)\n";

// The theme listing of bare --theme and of an unknown theme name.
inline const std::string expected_theme_listing =
    "Available themes (--theme <name> or TESSERA_THEME=<name>):\n"
    "  github-dark          GitHub Primer dark; most-installed VS Code color theme family. (dark)\n"
    "  one-dark             Atom One Dark blue-grey dark theme. (dark)\n"
    "  dracula              Dark purple-grey with candy-bright pink, purple, green and cyan. (dark)\n"
    "  monokai              Sublime-era olive-black with hot pink, lime and orange. (dark)\n"
    "  tokyo-night          Deep blue-black city-night palette with neon blue and violet. (dark)\n"
    "  catppuccin-mocha     Soothing pastel dark flavour of Catppuccin. (dark)\n"
    "  nord                 Arctic north-bluish polar-night and frost palette. (dark)\n"
    "  solarized-dark       CIELAB-designed low-contrast teal-on-navy classic. (dark)\n"
    "  gruvbox-dark         Warm retro-groove browns, cream, mustard and orange. (dark)\n"
    "  github-light         GitHub Primer light; familiar white and blue-grey. (light)\n"
    "  catppuccin-latte     Pastel light flavour of Catppuccin. (light)\n"
    "  solarized-light      Ink-on-cream Solarized counterpart sharing the accent set. (light)\n";

// The help of the console front-end: the golden copy that console_help_text()
// and the built binary's "--logic run --help" are held to.
inline const std::string expected_console_help =
    "prioscope - processes with unusual nice/priority values\n"
    "Usage: prioscope [--selftest] [--threads] [--no-kernel] [--json] [--metrics FILE] [--watch]\n"
    "                 [--details] [--effective] [--rt-check] [--expect FILE] [--baseline FILE]\n"
    "  --selftest  scan and report counts, exit 0\n"
    "  --threads   also list the unusual threads of each process\n"
    "  --no-kernel leave kernel threads out of the list\n"
    "  --json      print the report as one line of JSON\n"
    "  --metrics F also write the counts to F in Prometheus text format\n"
    "  --watch     scan again every --interval seconds and print the changes\n"
    "  --details   add who runs each listed task and what else is set for it\n"
    "  --effective also list what autogroups, cgroups and I/O classes change\n"
    "  --rt-check  add lines on the machine's real-time set-up\n"
    "  --expect F  report only what differs from the expectations in F\n"
    "  --baseline F write what is unusual now to F as expectations\n"
    "  --help      show this help\n"
    "common console options:\n"
    "  --help                 show this help and exit 0\n"
    "  --version              print app name + version and exit 0\n"
    "  --logging FILE.csv     CSV log, append (header "
    "timestamp,app,event,processes_total,processes_running,processes_sleeping,processes_zombie,"
    "threads_total)\n"
    "  --interval SECONDS     logging sample interval (default 5, must be > 0)\n"
    "  --verbose / --quiet    common-option diagnostics\n";

// The fixed example report of --logic mock.
inline const std::string expected_example_report =
    "  1201 postgres             nice -5  priority 15  rt_priority 0  policy OTHER  <-- negative nice "
    "(boosted)\n"
    "  1202 batchjob             nice +15  priority 35  rt_priority 0  policy OTHER  <-- heavily "
    "deprioritized\n"
    "  1203 audio-engine         nice +0  priority -51  rt_priority 50  policy FIFO\n"
    "  1204 backup               nice +5  priority 25  rt_priority 0  policy OTHER\n"
    "128 processes scanned, 4 with unusual nice/priority (1 real-time)\n"
    "example processes, nothing was scanned\n";
