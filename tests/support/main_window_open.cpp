/*
 * Sets up and tears down the main window's contents inside the calling process and makes key
 * events without a server sending them. Opening sets the global theme state before building the
 * widgets, then fills them with example data while standard output is diverted.
 */
#include "main_window_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "gui/actions.h"
#include "gui/main_window.h"
#include "widgets/gui_context.h"
#include "widgets/widgets.h"

void without_stdout(const std::function<void()>& f) {
  // Text buffered earlier must leave before the switch, or it would be lost to /dev/null; the
  // flush after f keeps its output from reaching the restored stream.
  std::fflush(stdout);
  const int saved = dup(1);
  const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devnull >= 0) dup2(devnull, 1);
  f();
  std::fflush(stdout);
  if (saved >= 0) {
    dup2(saved, 1);
    close(saved);
  }
  if (devnull >= 0) close(devnull);
}

void open_main_window(StyleRegistry& registry, Display* display, Window window, const Theme* theme) {
  current_theme = theme;
  rounded_look = RoundedLook{};
  apply_theme_to_shapes(theme);
  XSetWindowBackground(display, window, window_background_pixel(display, DefaultScreen(display), theme));
  build_main_contents(registry, display, window, theme);
  without_stdout([] { show_example_data("mock data (launch)"); });
}

void drop_main_widgets() {
  MainWidgets& w = main_widgets;
  delete w.heading_label;
  delete w.scan_button;
  delete w.selftest_button;
  delete w.example_button;
  delete w.action_label;
  delete w.output_view;
  delete w.status_label;
  // Clears the deleted pointers, so nothing reaches the old widgets through the global.
  main_widgets = MainWidgets{};
}

XEvent key_press_event(Display* display, Window window, KeySym keysym) {
  XEvent event{};
  event.xkey.type = KeyPress;
  event.xkey.display = display;
  event.xkey.window = window;
  event.xkey.keycode = XKeysymToKeycode(display, keysym);
  event.xkey.same_screen = True;
  return event;
}
