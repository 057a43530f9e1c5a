// The graphical front-end's process-wide values: the drawing context that
// widgets borrow when they are made, and the main window's seven widgets.
#pragma once

#include <X11/Xlib.h>

struct Button;
struct Label;
struct StyleRegistry;
struct TextView;

// The GUI's process-wide drawing context; set by gui_main before any widget exists.
struct GuiContext {
  Display* display = nullptr;
  int screen = 0;
  Window window = 0;
  GC gc = nullptr;                  // the screen's default GC, never freed
  StyleRegistry* styles = nullptr;  // lives in gui_main's frame
};
extern GuiContext gui_context;

// The seven widgets of the main window (created by gui_main, never freed).
struct MainWidgets {
  Label* heading_label = nullptr;
  Button* scan_button = nullptr;
  Button* selftest_button = nullptr;
  Button* example_button = nullptr;
  Label* action_label = nullptr;
  TextView* output_view = nullptr;
  Label* status_label = nullptr;
};
extern MainWidgets main_widgets;
