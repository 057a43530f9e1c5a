// The common-option parser against a slow reference of its rule table. The
// input is one configuration byte and then the arguments, NUL-separated; the
// process-wide records the parser writes (the theme, the render-mode cell,
// the rounded look) are reset before every input, its output goes to memory.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/declarations.h"
#include "app/options.h"
#include "app/render_mode.h"
#include "fuzz_support.h"
#include "gui/themes.h"

namespace {

// A FILE* writing into memory; text() is what was written so far.
struct MemoryStream {
  // Declared before file because members are initialised in this order and open_memstream stores
  // the addresses of both; initialised later, they would overwrite what it had set.
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* file = open_memstream(&buffer, &size);
  // A copy would share the FILE* and the buffer, and both destructors would then close and free
  // them.
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  MemoryStream() = default;
  ~MemoryStream() {
    // Closing comes first, as it may still flush into the buffer or move it; the buffer stays the
    // caller's to free afterwards.
    if (file) std::fclose(file);
    std::free(buffer);
  }
  std::string text() {
    // open_memstream brings buffer and size up to date on a flush or close, so they can't be read
    // before this.
    std::fflush(file);
    return std::string(buffer, size);
  }
};

// Takes the list from list_themes itself, so the comparison covers when the list is printed and to
// which stream, not its wording.
std::string listing() {
  MemoryStream stream;
  list_themes(stream.file);
  return stream.text();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One "%d": white space, a sign, digits; the number must fit an int.
bool scan_d(const std::string& s, std::size_t& i, long long& value) {
  while (i < s.size() && is_space(s[i])) ++i;
  bool negative = false;
  // At most one sign is taken: in "+-5" the '-' then fails the digit test below.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    value = value * 10 + (s[i] - '0');
    // Stops long before the sum can overflow: a value of at most 2^40 times 10 plus 9 still fits a
    // long long, and anything above 2^40 is out of int range anyway. Leading zeros do no harm, so
    // "000200" is 200.
    if (value > 1LL << 40) return false;
  }
  // The sign is applied before the range test, so "-2147483648" passes while "2147483648" does
  // not.
  if (negative) value = -value;
  return value >= INT32_MIN && value <= INT32_MAX;
}

// Accepts what "%dx%d" would read with nothing left over, and writes w and h only on success. "
// 800x +600" gives 800 and 600, since each number may have leading space; "800 x600" fails because
// the 'x' must follow the digits directly, and "800x600 " fails on the trailing space.
bool reference_geometry(const std::string& s, int& w, int& h) {
  std::size_t i = 0;
  long long a = 0, b = 0;
  if (!scan_d(s, i, a) || i >= s.size() || s[i] != 'x') return false;
  ++i;
  if (!scan_d(s, i, b) || i != s.size()) return false;
  if (a < 200 || a > 7680 || b < 150 || b > 4320) return false;
  w = static_cast<int>(a);
  h = static_cast<int>(b);
  return true;
}

// What the reference expects: the result, the record, and both streams.
struct Model {
  // 0 when the arguments were read to the end, 1 after help, version or theme list was printed, 2
  // after an error.
  int result = 0;
  CommonOptions options;
  std::string out, err;
};

bool begins(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }
// Matches "--theme" and "--theme=x" but not "--themes", which falls through to the test for
// unknown options.
bool option_form(const std::string& arg, const std::string& name) {
  return arg == name || begins(arg, (name + "=").c_str());
}

// Walks the arguments once from args[1]; the first matching branch wins. An early return leaves
// the options stored so far in the record and skips the environment's theme at the end.
Model reference(const std::vector<std::string>& args, const AppDeclarations& app, const char* env_theme) {
  Model m;
  const std::string help = common_help_text(app.name, app.app_options_help, app.metric_names);
  auto fail = [&](const std::string& message) {
    m.err = "error: " + message + "\n" + help;
    m.result = 2;
    return m;
  };
  auto theme_fail = [&](const std::string& name) {
    m.err = "error: unknown theme '" + name + "'\n" + listing();
    m.result = 2;
    return m;
  };
  // The value after the first '=', else the next argument; nullopt when none.
  std::size_t i = 1;
  // Moves i onto the argument it consumes, so the loop's own ++i steps past it. That argument is
  // taken whatever it looks like: "--geometry --quiet" tries "--quiet" as a size. "--logging="
  // yields an empty string rather than nullopt, hence the separate empty tests in some callers.
  auto value = [&]() -> std::optional<std::string> {
    const std::string& arg = args[i];
    const std::size_t eq = arg.find('=');
    if (eq != std::string::npos) return arg.substr(eq + 1);
    if (i + 1 < args.size()) return args[++i];
    return std::nullopt;
  };
  for (; i < args.size(); ++i) {
    const std::string arg = args[i];
    if (arg == "--logic") {
      // "--logic" itself and everything after it go to the application unread, so a later "--help"
      // has no effect here. The environment's theme is still looked up after the loop.
      for (; i < args.size(); ++i) m.options.app_args.push_back(args[i]);
      break;
    } else if (arg == "--help" || arg == "-h") {
      m.out = help;
      m.result = 1;
      return m;
    } else if (arg == "--version") {
      m.out = app.name + " " + app.version + "\n";
      m.result = 1;
      return m;
    } else if (option_form(arg, "--theme")) {
      std::string name;
      if (arg == "--theme") {
        // Unlike value(), this does not take a following "--" argument as the name: "--theme
        // --quiet" prints the list, while "--theme -h" looks up a theme called "-h".
        if (i + 1 >= args.size() || begins(args[i + 1], "--")) {
          m.out = listing();
          m.result = 1;
          return m;
        }
        name = args[++i];
      } else {
        name = arg.substr(8);
      }
      // Stored before the test, so an unknown name replaces an earlier valid theme with null.
      m.options.theme = find_theme(name);
      if (!m.options.theme) return theme_fail(name);
    } else if (option_form(arg, "--geometry")) {
      auto v = value();
      if (!v) return fail("--geometry needs WxH");
      // Parsed into locals, so a bad size leaves the width and height stored earlier as they were.
      int w = 0, h = 0;
      if (!reference_geometry(*v, w, h))
        return fail("invalid --geometry '" + *v + "' (want WxH, 200x150..7680x4320)");
      m.options.width = w;
      m.options.height = h;
    } else if (arg == "--fullscreen") {
      m.options.fullscreen = true;
    } else if (option_form(arg, "--screenshot")) {
      auto v = value();
      if (!v || v->empty()) return fail("--screenshot needs a file");
      m.options.screenshot = *v;
    } else if (arg == "--verbose") {
      m.options.verbosity = 1;
    } else if (arg == "--quiet") {
      m.options.verbosity = -1;
    } else if (option_form(arg, "--logging")) {
      // Support is tested before the value, so an application without metric names gets this
      // message even when the file is missing too.
      if (app.metric_names.empty()) return fail("--logging not supported by this app");
      auto v = value();
      if (!v || v->empty()) return fail("--logging needs a file");
      m.options.logging = *v;
    } else if (option_form(arg, "--interval")) {
      if (app.metric_names.empty())
        return fail("--interval not supported by this app (logging is N/A, see README)");
      auto v = value();
      if (!v) return fail("--interval needs seconds");
      char* end = nullptr;
      m.options.interval = std::strtod(v->c_str(), &end);  // stored before it is checked
      // The upper bound is this program's choice: a value a deadline can hold.
      const bool whole = fuzz_decimal(*v) && end == v->c_str() + v->size();
      // Written as negations so that a NaN, for which both comparisons are false, is refused as
      // well.
      if (!whole || !(m.options.interval > 0) || !(m.options.interval <= 1e9))
        return fail("invalid --interval '" + *v + "' (must be a number > 0)");
    } else if (arg == "--prerender") {
      m.options.prerender = true;
    } else if (option_form(arg, "--render-mode")) {
      auto v = value();
      if (!v || v->empty()) return fail("--render-mode needs immediate|dirty|retained");
      // "prerender" is accepted too, though the message does not list it.
      if (*v != "immediate" && *v != "dirty" && *v != "retained" && *v != "prerender")
        return fail("invalid --render-mode '" + *v + "' (want immediate|dirty|retained)");
      m.options.render_mode = *v;
    } else if (begins(arg, "--")) {
      bool allowed = false;
      // A form ending in '=' matches as a prefix, any other must match exactly: "--level=" would
      // allow "--level=3" but not "--level". The argument is passed on whole, and no following
      // argument is consumed as its value.
      for (const std::string& form : app.app_options)
        if (arg == form || (!form.empty() && form.back() == '=' && begins(arg, form.c_str()))) allowed = true;
      if (!allowed) return fail("unknown option " + displayed(arg));
      m.options.app_args.push_back(arg);
    } else {
      // Single-dash arguments other than "-h" also end up here.
      m.options.app_args.push_back(arg);
    }
  }
  // An empty variable counts as unset, and a theme from the command line wins without the variable
  // being looked up.
  if (!m.options.theme && env_theme && *env_theme) {
    m.options.theme = find_theme(env_theme);
    if (!m.options.theme) return theme_fail(env_theme);
  }
  return m;
}

// A refused "--interval nan" still leaves NaN in both records, and NaN is unequal to itself.
bool same_double(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// The brackets keep empty arguments and their borders visible: "a" and "" become "[a][]".
std::string joined(const std::vector<std::string>& list) {
  std::string s;
  for (const std::string& item : list) s += "[" + fuzz_escaped(item) + "]";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 2048) return 0;
  // Bits 0 to 2 switch on the declarations, bits 3 and 4 choose the environment's theme, and bits
  // 5 to 7 serve both the theme index and the start mode. With 181, help text and metric names are
  // on and the application's options off; (181 >> 3) & 3 is 2, a real theme; 181 >> 5 is 5, so the
  // theme is number 5 % theme_count and the mode 5 % 3 = 2.
  const unsigned config = data[0];
  std::vector<std::string> args{"prioscope"};
  for (std::string& word : fuzz_nul_separated_words(data, size)) args.push_back(std::move(word));

  // Configuration: the application's declarations, TESSERA_THEME and the
  // render-mode cell as its start-up value left it.
  const AppDeclarations prioscope = app_declarations();
  AppDeclarations app;
  app.name = prioscope.name;
  app.version = prioscope.version;
  if (config & 1) app.app_options_help = prioscope.app_options_help;
  if (config & 2) app.app_options = prioscope.app_options;
  if (config & 4) app.metric_names = prioscope.metric_names;
  const char* env_choices[] = {nullptr, "", themes[(config >> 5) % theme_count].name, "no-such-theme"};
  const char* env_theme = env_choices[(config >> 3) & 3];
  if (env_theme)
    setenv("TESSERA_THEME", env_theme, 1);
  else
    unsetenv("TESSERA_THEME");
  // Cleared so that a value inherited from the fuzzer's own environment cannot influence the
  // rounded look checked at the end.
  unsetenv("TESSERA_ROUNDED");
  const RenderMode start_mode = static_cast<RenderMode>((config >> 5) % 3);
  current_render_mode() = start_mode;
  current_theme = nullptr;
  rounded_look = RoundedLook{};

  std::vector<char*> argv;
  // These point into the strings of args, so args must not grow or be reassigned until the parser
  // has returned.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  CommonOptions options;
  MemoryStream out, err;
  const int result =
      parse_common_options_to(static_cast<int>(args.size()), argv.data(), app, options, out.file, err.file);
  const Model want = reference(args, app, env_theme);
  const std::string got_out = out.text(), got_err = err.text();
  const std::string context = "args " + joined(args) + " config " + std::to_string(config);

  FUZZ_CHECK(result == 0 || result == 1 || result == 2, "result " << result);
  FUZZ_CHECK(result == want.result, "result " << result << ", expected " << want.result << "; " << context);
  FUZZ_CHECK(got_out == want.out, "stdout '" << fuzz_escaped(got_out) << "', expected '"
                                             << fuzz_escaped(want.out) << "'; " << context);
  FUZZ_CHECK(got_err == want.err, "stderr '" << fuzz_escaped(got_err) << "', expected '"
                                             << fuzz_escaped(want.err) << "'; " << context);
  // Nothing is undone after an error, so the record matches at every result.
  const CommonOptions& w = want.options;
  FUZZ_CHECK(options.theme == w.theme, "theme; " << context);
  FUZZ_CHECK(options.width == w.width && options.height == w.height,
             "geometry " << options.width << "x" << options.height << ", expected " << w.width << "x"
                         << w.height << "; " << context);
  FUZZ_CHECK(options.fullscreen == w.fullscreen && options.prerender == w.prerender &&
                 options.verbosity == w.verbosity,
             "flags; " << context);
  FUZZ_CHECK(options.screenshot == w.screenshot && options.logging == w.logging &&
                 options.render_mode == w.render_mode,
             "texts '" << fuzz_escaped(options.screenshot) << "' '" << fuzz_escaped(options.logging) << "' '"
                       << fuzz_escaped(options.render_mode) << "'; " << context);
  FUZZ_CHECK(same_double(options.interval, w.interval),
             "interval " << options.interval << ", expected " << w.interval << "; " << context);
  FUZZ_CHECK(options.app_args == w.app_args, "app_args " << joined(options.app_args) << ", expected "
                                                         << joined(w.app_args) << "; " << context);

  // Side effects: the theme as the parser left it, the render mode and the
  // rounded look only on result 0.
  if (want.result == 0 || w.theme) FUZZ_CHECK(current_theme == w.theme, "current_theme; " << context);
  // Starts from the start-up value, which has to survive an error, an early stop, or a run that
  // names no mode.
  RenderMode mode = start_mode;
  if (want.result == 0) {
    // --prerender overrides the named mode in either order: "--prerender --render-mode=dirty"
    // still expects retained.
    if (!w.render_mode.empty())
      mode = w.prerender || w.render_mode == "prerender" ? RenderMode::retained
             : w.render_mode == "immediate"              ? RenderMode::immediate
             : w.render_mode == "dirty"                  ? RenderMode::dirty
                                                         : RenderMode::retained;
    else if (w.prerender)
      mode = RenderMode::retained;
  }
  FUZZ_CHECK(current_render_mode() == mode, "render mode " << static_cast<int>(current_render_mode())
                                                           << ", expected " << static_cast<int>(mode) << "; "
                                                           << context);
  // Must hold in both directions: on after a full parse with a theme, and still off, as reset
  // above, in every other case.
  FUZZ_CHECK(rounded_look.enabled == (want.result == 0 && w.theme != nullptr), "rounded look; " << context);
  return 0;
}
