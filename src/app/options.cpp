#include "app/options.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>

#include "app/option_values.h"
#include "app/render_mode.h"
#include "app/run_result.h"
#include "gui/themes.h"

// Allocated once and never freed: a detached thread may read it during exit.
CommonOptions& common_options = *new CommonOptions;

namespace {

// Longest accepted --interval: about 31 years, far inside what a deadline can hold.
constexpr double longest_interval_seconds = 1e9;

constexpr int min_width = 200, max_width = 7680;
constexpr int min_height = 150, max_height = 4320;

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

// What applying one rule tells the parse loop.
enum class Step {
  next,        // go on with the next argument
  finished,    // nothing more to visit (--logic took the rest): parsed, result 0
  exit_done,   // help, version or the theme listing was printed
  exit_error,  // an error was printed
};

// One parse: the arguments, the declarations, the record filled and where to write.
struct Parser {
  std::span<char* const> args;
  const AppDeclarations& app;
  CommonOptions& options;
  std::FILE* out;
  std::FILE* err;
  std::size_t index = 1;  // the argument being visited
};

Step fail(Parser& p, const std::string& message) {
  std::fprintf(p.err, "error: %s\n%s", message.c_str(),
               common_help_text(p.app.name, p.app.app_options_help, p.app.metric_names).c_str());
  return Step::exit_error;
}

// Selects the named theme, or reports it with the listing on err.
Step select_theme(Parser& p, const std::string& name) {
  const Theme* theme = find_theme(name);
  p.options.theme = theme;
  current_theme = theme;
  if (theme != nullptr) return Step::next;
  std::fprintf(p.err, "error: unknown theme '%s'\n", name.c_str());
  list_themes(p.err);
  return Step::exit_error;
}

bool is_app_option(const AppDeclarations& app, std::string_view arg) {
  for (const std::string& entry : app.app_options) {
    if (arg == entry) return true;
    if (!entry.empty() && entry.back() == '=' && arg.starts_with(entry)) return true;
  }
  return false;
}

// --- the rules, one handler each ---

Step take_rest(Parser& p) {
  for (; p.index < p.args.size(); ++p.index) p.options.app_args.emplace_back(p.args[p.index]);
  return Step::finished;
}

Step print_help(Parser& p) {
  std::fputs(common_help_text(p.app.name, p.app.app_options_help, p.app.metric_names).c_str(), p.out);
  return Step::exit_done;
}

Step print_version(Parser& p) {
  std::fprintf(p.out, "%s %s\n", p.app.name.c_str(), p.app.version.c_str());
  return Step::exit_done;
}

// A bare --theme lists the themes unless a value that is no option follows.
Step choose_theme(Parser& p) {
  const std::string_view arg = p.args[p.index];
  if (arg != "--theme") return select_theme(p, std::string(arg.substr(8)));
  if (p.index + 1 >= p.args.size() || std::string_view(p.args[p.index + 1]).starts_with("--")) {
    list_themes(p.out);
    return Step::exit_done;
  }
  return select_theme(p, p.args[++p.index]);
}

Step set_fullscreen(Parser& p) {
  p.options.fullscreen = true;
  return Step::next;
}

Step set_verbose(Parser& p) {
  p.options.verbosity = 1;
  return Step::next;
}

Step set_quiet(Parser& p) {
  p.options.verbosity = -1;
  return Step::next;
}

Step set_prerender(Parser& p) {
  p.options.prerender = true;
  return Step::next;
}

Step set_geometry(Parser& p) {
  const auto value = option_value(p.args, p.index);
  if (!value) return fail(p, "--geometry needs WxH");
  int width = 0, height = 0;
  if (!parse_geometry(*value, width, height)) {
    return fail(p, "invalid --geometry '" + *value + "' (want WxH, 200x150..7680x4320)");
  }
  p.options.width = width;
  p.options.height = height;
  return Step::next;
}

Step set_screenshot(Parser& p) {
  const auto value = option_value(p.args, p.index);
  if (!value || value->empty()) return fail(p, "--screenshot needs a file");
  p.options.screenshot = *value;
  return Step::next;
}

Step set_logging(Parser& p) {
  if (p.app.metric_names.empty()) return fail(p, "--logging not supported by this app");
  const auto value = option_value(p.args, p.index);
  if (!value || value->empty()) return fail(p, "--logging needs a file");
  p.options.logging = *value;
  return Step::next;
}

Step set_interval(Parser& p) {
  if (p.app.metric_names.empty()) {
    return fail(p, "--interval not supported by this app (logging is N/A, see README)");
  }
  const auto value = option_value(p.args, p.index);
  if (!value) return fail(p, "--interval needs seconds");
  if (!parse_seconds(*value, longest_interval_seconds, p.options.interval)) {
    return fail(p, "invalid --interval '" + *value + "' (must be a number > 0)");
  }
  return Step::next;
}

Step set_render_mode(Parser& p) {
  const auto value = option_value(p.args, p.index);
  if (!value || value->empty()) return fail(p, "--render-mode needs immediate|dirty|retained");
  if (!render_mode_for_keyword(*value)) {
    return fail(p, "invalid --render-mode '" + *value + "' (want immediate|dirty|retained)");
  }
  p.options.render_mode = *value;
  return Step::next;
}

// One common option: its name, whether it takes a value (then it also matches
// name=VALUE, and the value follows the '=' or is the next argument), and its handler.
struct OptionRule {
  std::string_view name;
  bool takes_value;
  Step (*handle)(Parser&);
};

// In the order they are tried; the first match applies.
constexpr OptionRule option_rules[] = {
    {"--logic", false, take_rest},
    {"--help", false, print_help},
    {"-h", false, print_help},
    {"--version", false, print_version},
    {"--theme", true, choose_theme},
    {"--geometry", true, set_geometry},
    {"--fullscreen", false, set_fullscreen},
    {"--screenshot", true, set_screenshot},
    {"--verbose", false, set_verbose},
    {"--quiet", false, set_quiet},
    {"--logging", true, set_logging},
    {"--interval", true, set_interval},
    {"--prerender", false, set_prerender},
    {"--render-mode", true, set_render_mode},
};

bool is_valued_app_option(const AppDeclarations& app, std::string_view arg) {
  for (const std::string& name : app.valued_app_options)
    if (arg == name) return true;
  return false;
}

// Applies the first rule that matches the argument at index; an argument no
// rule matches is passed through, unless it looks like an option the
// application did not declare. An app option with a value takes the next
// argument through with it, whatever it is, as the front-end will read it.
Step visit(Parser& p) {
  const std::string_view arg = p.args[p.index];
  for (const OptionRule& rule : option_rules) {
    if (rule.takes_value ? is_option_form(arg, rule.name) : arg == rule.name) return rule.handle(p);
  }
  if (arg.starts_with("--") && !is_app_option(p.app, arg))
    return fail(p, "unknown option " + shown_word(arg));
  p.options.app_args.emplace_back(arg);
  if (is_valued_app_option(p.app, arg) && p.index + 1 < p.args.size())
    p.options.app_args.emplace_back(p.args[++p.index]);
  return Step::next;
}

// Every argument, then the theme from the environment, the render mode and the rounded look.
Step run(Parser& p) {
  for (; p.index < p.args.size(); ++p.index) {
    const Step step = visit(p);
    if (step == Step::finished) break;
    if (step != Step::next) return step;
  }
  if (p.options.theme == nullptr) {
    const char* env_theme = std::getenv("TESSERA_THEME");
    if (env_theme != nullptr && env_theme[0] != '\0' && select_theme(p, env_theme) != Step::next) {
      return Step::exit_error;
    }
  }
  if (!p.options.render_mode.empty()) {
    current_render_mode() =
        p.options.prerender ? RenderMode::retained : *render_mode_for_keyword(p.options.render_mode);
  } else if (p.options.prerender) {
    current_render_mode() = RenderMode::retained;
  }
  apply_theme_to_shapes(p.options.theme);
  return Step::finished;
}

// The result parse_common_options promises: 0 go on, 1 exit 0, 2 exit 2 (3,
// exit 1, comes from the flush of what was printed).
int result_code(Step step) {
  switch (step) {
    case Step::exit_done:
      return 1;
    case Step::exit_error:
      return 2;
    case Step::next:
    case Step::finished:
      break;
  }
  return 0;
}

}  // namespace

// --- parsing ---

int parse_common_options(int argc, char** argv, const AppDeclarations& app, CommonOptions& options) {
  return parse_common_options_to(argc, argv, app, options, stdout, stderr);
}

int parse_common_options_to(int argc, char** argv, const AppDeclarations& app, CommonOptions& options,
                            std::FILE* out, std::FILE* err) {
  const std::size_t count = argc > 0 ? static_cast<std::size_t>(argc) : 0;
  Parser parser{std::span<char* const>(argv, count), app, options, out, err};
  const Step step = run(parser);
  std::string reason;
  const bool written = flush_output(out, reason);
  // Help, version or the listing that did not reach out is not the answer the user asked for.
  if (step == Step::exit_done && !written) {
    std::fprintf(err, "%s: error: cannot write output: %s\n", app.name.c_str(), reason.c_str());
    std::fflush(err);
    return 3;
  }
  std::fflush(err);
  return result_code(step);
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
