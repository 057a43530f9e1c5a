#include "app/options.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/render_mode.h"
#include "gui/themes.h"

// Allocated once and never freed: a detached thread may read it during exit.
CommonOptions& common_options = *new CommonOptions;

namespace {

// Longest accepted --interval: about 31 years, far inside what a deadline can hold.
constexpr double longest_interval_seconds = 1e9;

constexpr int min_width = 200, max_width = 7680;
constexpr int min_height = 150, max_height = 4320;

// arg is the bare option or begins with option + "=".
bool is_option(std::string_view arg, std::string_view option) {
  return arg == option ||
         (arg.starts_with(option) && arg.size() > option.size() && arg[option.size()] == '=');
}

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One "%d" conversion: leading white space, optional sign, at least one digit.
// Fails (where sscanf would have no defined result) when the number overflows an int.
bool scan_int(std::string_view text, std::size_t& pos, int& value) {
  while (pos < text.size() && is_c_space(text[pos])) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  const char* first = text.data() + pos;
  const char* last = text.data() + text.size();
  if (first == last || *first < '0' || *first > '9') return false;
  unsigned magnitude = 0;
  const auto [end, ec] = std::from_chars(first, last, magnitude);
  if (ec != std::errc{} || magnitude > 2147483647u) return false;
  pos = static_cast<std::size_t>(end - text.data());
  value = negative ? -static_cast<int>(magnitude) : static_cast<int>(magnitude);
  return true;
}

// "WxH" as sscanf "%dx%d%c" reads it: exactly two numbers and nothing after the height.
bool parse_geometry(std::string_view text, int& width, int& height) {
  std::size_t pos = 0;
  if (!scan_int(text, pos, width)) return false;
  if (pos >= text.size() || text[pos] != 'x') return false;
  ++pos;
  if (!scan_int(text, pos, height)) return false;
  if (pos != text.size()) return false;
  return width >= min_width && width <= max_width && height >= min_height && height <= max_height;
}

bool parse_interval(const std::string& text, double& seconds) {
  char* end = nullptr;
  seconds = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return false;
  // NaN fails every comparison; infinity and absurd lengths fail the bound.
  return seconds > 0 && seconds <= longest_interval_seconds;
}

// One parse: the argument vector, the declarations and where to write.
struct Parser {
  int argc;
  char** argv;
  const AppDeclarations& app;
  CommonOptions& options;
  std::FILE* out;
  std::FILE* err;
  int index = 1;

  // The value of the option at index: after its first '=', else the next
  // argument (consumed whatever it is); nullopt when there is none.
  std::optional<std::string> option_value() {
    const std::string_view arg = argv[index];
    const std::size_t eq = arg.find('=');
    if (eq != std::string_view::npos) return std::string(arg.substr(eq + 1));
    if (index + 1 < argc) return std::string(argv[++index]);
    return std::nullopt;
  }

  int fail(const std::string& message) {
    std::fprintf(err, "error: %s\n%s", message.c_str(),
                 common_help_text(app.name, app.app_options_help, app.metric_names).c_str());
    return 2;
  }

  // Selects the named theme, or reports it with the listing on err.
  int select_theme(const std::string& name) {
    const Theme* theme = find_theme(name);
    options.theme = theme;
    current_theme = theme;
    if (theme != nullptr) return 0;
    std::fprintf(err, "error: unknown theme '%s'\n", name.c_str());
    list_themes(err);
    return 2;
  }

  bool is_app_option(std::string_view arg) const {
    for (const std::string& entry : app.app_options) {
      if (arg == entry) return true;
      if (!entry.empty() && entry.back() == '=' && arg.starts_with(entry)) return true;
    }
    return false;
  }

  // Applies the rule for argv[index]; -1 go on, else the parse result.
  int visit() {
    const std::string_view arg = argv[index];
    if (arg == "--logic") {
      for (; index < argc; ++index) options.app_args.emplace_back(argv[index]);
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(common_help_text(app.name, app.app_options_help, app.metric_names).c_str(), out);
      return 1;
    }
    if (arg == "--version") {
      std::fprintf(out, "%s %s\n", app.name.c_str(), app.version.c_str());
      return 1;
    }
    if (is_option(arg, "--theme")) {
      if (arg != "--theme") return or_continue(select_theme(std::string(arg.substr(8))));
      if (index + 1 >= argc || std::string_view(argv[index + 1]).starts_with("--")) {
        list_themes(out);
        return 1;
      }
      return or_continue(select_theme(argv[++index]));
    }
    if (is_option(arg, "--geometry")) {
      const auto value = option_value();
      if (!value) return fail("--geometry needs WxH");
      int width = 0, height = 0;
      if (!parse_geometry(*value, width, height)) {
        return fail("invalid --geometry '" + *value + "' (want WxH, 200x150..7680x4320)");
      }
      options.width = width;
      options.height = height;
      return -1;
    }
    if (arg == "--fullscreen") {
      options.fullscreen = true;
      return -1;
    }
    if (is_option(arg, "--screenshot")) {
      const auto value = option_value();
      if (!value || value->empty()) return fail("--screenshot needs a file");
      options.screenshot = *value;
      return -1;
    }
    if (arg == "--verbose") {
      options.verbosity = 1;
      return -1;
    }
    if (arg == "--quiet") {
      options.verbosity = -1;
      return -1;
    }
    if (is_option(arg, "--logging")) {
      if (app.metric_names.empty()) return fail("--logging not supported by this app");
      const auto value = option_value();
      if (!value || value->empty()) return fail("--logging needs a file");
      options.logging = *value;
      return -1;
    }
    if (is_option(arg, "--interval")) {
      if (app.metric_names.empty()) {
        return fail("--interval not supported by this app (logging is N/A, see README)");
      }
      const auto value = option_value();
      if (!value) return fail("--interval needs seconds");
      if (!parse_interval(*value, options.interval)) {
        return fail("invalid --interval '" + *value + "' (must be a number > 0)");
      }
      return -1;
    }
    if (arg == "--prerender") {
      options.prerender = true;
      return -1;
    }
    if (is_option(arg, "--render-mode")) {
      const auto value = option_value();
      if (!value || value->empty()) return fail("--render-mode needs immediate|dirty|retained");
      if (!render_mode_for_keyword(*value)) {
        return fail("invalid --render-mode '" + *value + "' (want immediate|dirty|retained)");
      }
      options.render_mode = *value;
      return -1;
    }
    if (arg.starts_with("--") && !is_app_option(arg)) return fail("unknown option " + std::string(arg));
    options.app_args.emplace_back(arg);
    return -1;
  }

  static int or_continue(int result) { return result == 0 ? -1 : result; }

  int run() {
    for (; index < argc; ++index) {
      const int result = visit();
      if (result > 0) return result;
      if (result == 0) break;  // --logic took the rest
    }
    if (options.theme == nullptr) {
      const char* env_theme = std::getenv("TESSERA_THEME");
      if (env_theme != nullptr && env_theme[0] != '\0' && select_theme(env_theme) != 0) return 2;
    }
    if (!options.render_mode.empty()) {
      current_render_mode() =
          options.prerender ? RenderMode::retained : *render_mode_for_keyword(options.render_mode);
    } else if (options.prerender) {
      current_render_mode() = RenderMode::retained;
    }
    apply_theme_to_shapes(options.theme);
    return 0;
  }
};

}  // namespace

// --- parsing ---

int parse_common_options(int argc, char** argv, const AppDeclarations& app, CommonOptions& options) {
  return parse_common_options_to(argc, argv, app, options, stdout, stderr);
}

int parse_common_options_to(int argc, char** argv, const AppDeclarations& app, CommonOptions& options,
                            std::FILE* out, std::FILE* err) {
  Parser parser{argc, argv, app, options, out, err};
  const int result = parser.run();
  std::fflush(out);
  std::fflush(err);
  return result;
}

std::string common_help_text(std::string_view name, std::string_view app_options_help,
                             const std::vector<std::string>& metric_names) {
  std::string text = "usage: ";
  text += name;
  text += " [common options] [app options]\n";
  if (!app_options_help.empty()) {
    text += app_options_help;
    text += '\n';
  }
  text +=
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
  if (metric_names.empty()) {
    text +=
        "  --logging/--interval   not supported by this app: one-shot file/content\n"
        "operation, no sampled state (see README)\n";
  } else {
    text += "  --logging FILE.csv     CSV log (append; header timestamp,app,event";
    for (const std::string& metric : metric_names) {
      text += ',';
      text += metric;
    }
    text += ")\n  --interval SECONDS     logging sample interval (default 5, must be > 0)\n";
  }
  return text;
}
