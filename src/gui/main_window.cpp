#include "gui/main_window.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/identity.h"
#include "eventlog/csv_log.h"
#include "eventlog/parent_dirs.h"
#include "gui/actions.h"
#include "gui/sampler.h"
#include "gui/screenshot.h"
#include "monitor/stop_signals.h"
#include "render/boxes.h"
#include "render/frame.h"
#include "widgets/gui_context.h"
#include "widgets/text_view_edit.h"
#include "widgets/widgets.h"

namespace {

constexpr const char* window_title = "prioscope - util_quadrel";
constexpr const char* style_font = "-misc-fixed-medium-r-normal--13-*";
constexpr int style_radius = 6, style_line_width = 1;

// The three buttons in the order every hit test and key lookup walks them.
std::array<Button*, 3> buttons_in_order() {
  return {main_widgets.scan_button, main_widgets.selftest_button, main_widgets.example_button};
}

// A visible button whose (rounded, while the look is on) box holds the point.
bool button_hit(const Button& button, int x, int y) {
  const Widget& w = button.base;
  if (!w.visible) return false;
  return point_in_box(x, y, w.x0, w.y0, w.x1, w.y1, box_radius(w.x1 - w.x0, w.y1 - w.y0, 0));
}

bool handle_key(XKeyEvent& key) {
  char chars[32] = {};
  KeySym keysym = NoSymbol;
  const int count = XLookupString(&key, chars, 31, &keysym, nullptr);
  chars[count >= 0 && count <= 31 ? count : 0] = '\0';
  if (keysym == XK_Return || keysym == XK_space) {
    for (Button* b : buttons_in_order()) {
      if (b && b->base.has_focus && b->base.sensitive) {
        button_activate(*b);
        return true;
      }
    }
  }
  return text_view_key(*main_widgets.output_view, keysym, chars);
}

bool handle_press(const XButtonEvent& press) {
  for (Button* b : buttons_in_order()) {
    // a hit with another mouse button, or on an insensitive button, searches on
    if (!b || !button_hit(*b, press.x, press.y)) continue;
    if (!b->base.sensitive || press.button != Button1) continue;
    b->base.has_focus = true;
    b->pressed = true;
    return true;
  }
  return text_view_press(*main_widgets.output_view, press.x, press.y, press.button);
}

bool handle_release(const XButtonEvent& release) {
  if (release.button != Button1) return false;
  for (Button* b : buttons_in_order()) {
    if (!b || !b->pressed) continue;
    b->pressed = false;
    if (button_hit(*b, release.x, release.y)) button_activate(*b);
    return true;
  }
  return false;
}

// Another client may destroy the window (XDestroyWindow) while requests on it
// are under way, or before its DestroyNotify is read: from the first error that
// names the window as missing, the errors of requests on it and on what was
// made from it are expected. Every other error takes Xlib's default course.
Window main_window = 0;                     // set before the sampler thread starts
std::atomic<bool> main_window_gone{false};  // errors come on whichever thread reads them
XErrorHandler default_x_error_handler = nullptr;

int absorb_destroyed_window_errors(Display* display, XErrorEvent* error) {
  const bool names_main_window = error->resourceid == main_window;
  if ((error->error_code == BadWindow || error->error_code == BadDrawable) && names_main_window)
    main_window_gone.store(true);
  if (main_window_gone.load()) {
    switch (error->error_code) {
      case BadWindow:
      case BadDrawable:
      case BadPixmap:
      case BadMatch:
        return 0;
      default:
        break;
    }
  }
  return default_x_error_handler ? default_x_error_handler(display, error) : 0;
}

// Only with a log or a screenshot requested: the log with its shutdown row at
// exit, the stop-signal handlers with their wake-up pipe (none on failure) and
// the detached sampler thread. True when the sampler runs. Ends the process with
// status 2 when the log is refused, 1 when the thread cannot start.
bool start_sampling(Display* display, Window window) {
  if (common_options.logging.empty() && common_options.screenshot.empty()) return false;

  // the log, closed with its shutdown row at normal exit
  if (!common_options.logging.empty()) {
    std::string error;
    if (!csv_log_open(csv_event_log(), common_options.logging, std::string(app_name), app_metric_name_list(),
                      error)) {
      std::fprintf(stderr, "error: %s\n", error.c_str());
      std::exit(2);
    }
    std::atexit(csv_event_log_close_at_exit);
  }

  // the stop signals with their wake-up pipe, then the thread that acts on them; without
  // the pipe the sampler only times out, so its failure is no reason to stop
  std::string no_pipe;
  stop_signals_install(window_stop_signals, no_pipe);
  try {
    std::thread(sampler_main, display, window).detach();
  } catch (const std::system_error& failure) {
    // Without the sampler nothing would act on a stop signal, write a row or
    // take the screenshot: say so and end instead of running on silently.
    stop_signals_remove();
    std::fprintf(stderr, "error: cannot start the sampler thread: %s\n", failure.what());
    std::exit(1);
  }
  return true;
}

}  // namespace

WindowGeometry main_window_geometry(const CommonOptions& options, int screen_width, int screen_height) {
  if (options.fullscreen) return {0, 0, screen_width - 2, screen_height - 2};
  return {20, 20, options.width ? options.width : 760, options.height ? options.height : 560};
}

unsigned long window_background_pixel(Display* display, int screen, const Theme* theme) {
  if (!theme) return WhitePixel(display, screen);
  const Rgb c = theme->colors[slot_background];
  XColor color{};
  color.red = static_cast<unsigned short>(c.red * 257);
  color.green = static_cast<unsigned short>(c.green * 257);
  color.blue = static_cast<unsigned short>(c.blue * 257);
  color.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(display, DefaultColormap(display, screen), &color)) return WhitePixel(display, screen);
  return color.pixel;
}

void build_main_contents(StyleRegistry& registry, Display* display, Window window, const Theme* theme) {
  // the registry and the drawing context every widget borrows
  const int screen = DefaultScreen(display);
  registry.display = display;
  registry.window = window;
  registry.screen = screen;
  registry.gc = DefaultGC(display, screen);
  registry.entries.clear();
  registry.current = 0;
  gui_context = GuiContext{display, screen, window, registry.gc, &registry};

  // styles: "default" follows the theme, "dark" is fixed
  add_style(registry, "default", theme_color(theme, slot_surface, {225, 225, 225}),
            theme_color(theme, slot_border, {120, 120, 120}),
            theme_color(theme, slot_foreground, {60, 60, 60}),
            theme_color(theme, slot_foreground, {20, 20, 20}), style_radius, style_line_width, style_font);
  add_style(registry, "dark", {45, 45, 48}, {20, 20, 22}, {200, 200, 200}, {240, 240, 240}, style_radius,
            style_line_width, style_font);
  for (std::size_t i = 0; i < registry.entries.size(); ++i) {
    if (registry.entries[i].name == "default") {
      registry.current = static_cast<int>(i);
      break;
    }
  }

  // the seven widgets, in creation order
  MainWidgets& w = main_widgets;
  w.heading_label = label_new("Processes with unusual nice/priority values.", 17);
  w.scan_button = button_new("Scan processes", 20, 160);
  w.selftest_button = button_new("Run selftest", 190, 140);
  w.example_button = button_new("Show example data", 340, 190);
  w.action_label = label_new("", 100);
  w.output_view = text_view_new();
  w.output_view->editable = false;  // a read-only report area; the cursor still moves
  w.status_label = label_new("", 520);

  w.scan_button->clicked = scan_action;
  w.selftest_button->clicked = selftest_action;
  w.example_button->clicked = example_action;
}

bool handle_main_event(XEvent& event, Atom wm_delete_window) {
  bool redraw = false;
  switch (event.type) {
    case KeyPress:
      redraw = handle_key(event.xkey);
      break;
    case ButtonPress:
      redraw = handle_press(event.xbutton);
      break;
    case ButtonRelease:
      redraw = handle_release(event.xbutton);
      break;
    case Expose: {
      const XExposeEvent& e = event.xexpose;
      redraw = !present_exposed(e.display, e.window, e.x, e.y, e.width, e.height);
      break;
    }
    case GraphicsExpose:  // the snapshot copy found covered parts of the window
      note_graphics_expose(event.xgraphicsexpose.drawable);
      break;
    case ClientMessage:
      if (static_cast<Atom>(event.xclient.data.l[0]) == wm_delete_window) return false;
      break;
    case DestroyNotify:  // another client destroyed the window: closed, and nothing more to draw
      if (event.xdestroywindow.window == gui_context.window) {
        main_window_gone.store(true);
        return false;
      }
      break;
    default:
      break;  // motion, structure and everything else: read and dropped
  }
  if (redraw) draw_frame();
  return true;
}

int gui_main() {
  // One file for both would get the PNG over the log and rows after its end.
  if (!common_options.logging.empty() && !common_options.screenshot.empty() &&
      same_file_paths(common_options.logging, common_options.screenshot)) {
    std::fputs("error: --logging and --screenshot name the same file\n", stderr);
    return 2;
  }

  // A reader of standard output that goes away must not end the window: the
  // printing already ignores write errors, and the log's shutdown row is due.
  std::signal(SIGPIPE, SIG_IGN);
  // A file-size limit makes a write fail (EFBIG), which the log and the screenshot handle.
  std::signal(SIGXFSZ, SIG_IGN);

  // display, background colour and the (unmapped) window
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fputs("prioscope: cannot open display\n", stderr);
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Theme* theme = common_options.theme;
  const unsigned long background = window_background_pixel(display, screen, theme);
  const WindowGeometry g =
      main_window_geometry(common_options, DisplayWidth(display, screen), DisplayHeight(display, screen));
  const Window window =
      XCreateSimpleWindow(display, RootWindow(display, screen), g.x, g.y, static_cast<unsigned>(g.width),
                          static_cast<unsigned>(g.height), 1, BlackPixel(display, screen), background);
  main_window = window;
  default_x_error_handler = XSetErrorHandler(absorb_destroyed_window_errors);

  // background work: log, stop signals with their wake-up pipe and the sampler, before the window is mapped
  const bool sampler_started = start_sampling(display, window);

  // title, events, the close protocol, map
  XStoreName(display, window, window_title);
  XSelectInput(display, window, main_window_event_mask);
  Atom wm_delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, window, &wm_delete_window, 1);
  XMapWindow(display, window);

  // styles, widgets, the launch data and the first frame
  StyleRegistry registry;
  build_main_contents(registry, display, window, theme);
  show_example_data("mock data (launch)");
  draw_frame();

  // the event loop
  XEvent event;
  for (;;) {
    XNextEvent(display, &event);
    if (!handle_main_event(event, wm_delete_window)) break;
  }

  // A screenshot still pending when the window went is no success; one under
  // way is the sampler's to finish, and it ends the process.
  int status = 0;
  if (sampler_started && !common_options.screenshot.empty()) {
    if (!claim_screenshot())
      for (;;) pause();
    if (main_window_gone.load()) {
      std::fprintf(stderr, "error: %s\n", window_closed_message(common_options.screenshot).c_str());
      status = 1;
    }
  }

  // closed: the sampler may still be using the connection, so it is then kept
  // open and locked until the process ends instead of being freed under it
  if (sampler_started) {
    XLockDisplay(display);
  } else {
    XCloseDisplay(display);
  }
  gui_context = GuiContext{};
  registry.entries.clear();
  registry.entries.shrink_to_fit();
  return status;
}
