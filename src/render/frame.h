// Drawing complete frames of the main window and repairing exposed areas.
#pragma once

#include <X11/Xlib.h>

// Server-side snapshot of the last complete frame.
struct BackBuffer {
  Pixmap pixmap = 0;
  int width = 0, height = 0;
  Window window = 0;
  bool valid = false;    // pixmap holds the window's last complete frame
  bool exposed = false;  // an Expose event has been handled
};
extern BackBuffer back_buffer;

void draw_frame();  // clears, paints the seven widgets (all must exist), refreshes the snapshot
// Repairs an exposed rectangle from the snapshot; false when the caller must draw_frame().
bool present_exposed(Display* display, Window window, int x, int y, int width, int height);
// A GraphicsExpose for the snapshot means parts of the window were covered when it was
// taken: the snapshot is marked incomplete, so the next exposure redraws instead.
void note_graphics_expose(Drawable drawable);
