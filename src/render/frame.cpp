#include "render/frame.h"

#include <algorithm>
#include <cassert>

#include "app/render_mode.h"
#include "widgets/gui_context.h"
#include "widgets/painters.h"
#include "widgets/widgets.h"

BackBuffer back_buffer;

namespace {

// Clears a label's own rectangle: the label strips lie under the buttons' and the
// view's drop shadows.
void clear_label_strip(Display* display, Window window, const Label& label) {
  const Widget& b = label.base;
  XClearArea(display, window, b.x0, b.y0, static_cast<unsigned>(b.x1 - b.x0),
             static_cast<unsigned>(b.y1 - b.y0), False);
}

// Takes the snapshot of the frame just drawn, unless there is no reason to yet.
void refresh_back_buffer(Display* display, Window window, GC gc) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return;
  if (attributes.map_state != IsViewable) return;
  if (back_buffer.window != window) {
    back_buffer.valid = false;
    back_buffer.window = window;
  }
  if (!back_buffer.pixmap || back_buffer.width != attributes.width ||
      back_buffer.height != attributes.height) {
    if (back_buffer.pixmap) XFreePixmap(display, back_buffer.pixmap);
    back_buffer.pixmap =
        XCreatePixmap(display, window, static_cast<unsigned>(attributes.width),
                      static_cast<unsigned>(attributes.height), static_cast<unsigned>(attributes.depth));
    back_buffer.width = attributes.width;
    back_buffer.height = attributes.height;
    back_buffer.valid = false;
  }
  XCopyArea(display, window, back_buffer.pixmap, gc, 0, 0, static_cast<unsigned>(back_buffer.width),
            static_cast<unsigned>(back_buffer.height), 0, 0);
  back_buffer.valid = true;
}

}  // namespace

void draw_frame() {
  Display* display = gui_context.display;
  Window window = gui_context.window;
  const MainWidgets& w = main_widgets;
  if (!display || !window) return;  // no window set up yet: nothing to draw into
  // gui_main makes all seven before the first frame
  assert(w.heading_label && w.scan_button && w.selftest_button && w.example_button && w.action_label &&
         w.output_view && w.status_label);

  // paint, in the fixed order; the label strips are cleared of shadows first
  XClearWindow(display, window);
  label_draw(*w.heading_label);
  button_draw(*w.scan_button);
  button_draw(*w.selftest_button);
  button_draw(*w.example_button);
  clear_label_strip(display, window, *w.action_label);
  label_draw(*w.action_label);
  text_view_draw(*w.output_view);
  clear_label_strip(display, window, *w.status_label);
  label_draw(*w.status_label);
  XFlush(display);

  // snapshot: only once an exposure showed the window is on screen
  if (current_render_mode() == RenderMode::immediate || !back_buffer.exposed) return;
  refresh_back_buffer(display, window, DefaultGC(display, gui_context.screen));
}

bool present_exposed(Display* display, Window window, int x, int y, int width, int height) {
  back_buffer.exposed = true;
  const RenderMode mode = current_render_mode();
  if (mode == RenderMode::immediate) return false;
  if (!back_buffer.valid || !back_buffer.pixmap || back_buffer.window != window) return false;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  if (attributes.width != back_buffer.width || attributes.height != back_buffer.height) {
    back_buffer.valid = false;
    return false;
  }
  GC gc = DefaultGC(display, DefaultScreen(display));
  if (mode == RenderMode::dirty && width > 0 && height > 0) {
    // only the damage, clipped to the snapshot; nothing left still counts as repaired
    const long x0 = std::max<long>(x, 0), y0 = std::max<long>(y, 0);
    const long x1 = std::min<long>(static_cast<long>(x) + width, back_buffer.width);
    const long y1 = std::min<long>(static_cast<long>(y) + height, back_buffer.height);
    if (x0 < x1 && y0 < y1)
      XCopyArea(display, back_buffer.pixmap, window, gc, static_cast<int>(x0), static_cast<int>(y0),
                static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0), static_cast<int>(x0),
                static_cast<int>(y0));
    XFlush(display);
    return true;
  }
  XCopyArea(display, back_buffer.pixmap, window, gc, 0, 0, static_cast<unsigned>(back_buffer.width),
            static_cast<unsigned>(back_buffer.height), 0, 0);
  XFlush(display);
  return true;
}

void note_graphics_expose(Drawable drawable) {
  if (back_buffer.pixmap && drawable == back_buffer.pixmap) back_buffer.valid = false;
}
