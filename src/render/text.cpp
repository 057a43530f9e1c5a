/*
 * Fits a line of text into a box and draws it centred. The box function shortens the text through
 * ellipsize, then positions the result from its measured width and the font's ascent and descent.
 * The final drawing step leaves its font and colour set in the GC.
 */
#include "render/text.h"

#include <algorithm>

#include "render/boxes.h"
#include "render/caches.h"

namespace {

// Rounds down for negative values too: -3 gives -2, where plain division gives -1.
int floor_half(int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); }

}  // namespace

std::string ellipsize(const Style& style, std::string_view text, int max_width) {
  if (max_width <= 0) return {};
  if (text_width(style.font, text) <= max_width) return std::string(text);
  int dots = text_width(style.font, "...");
  std::string rest(text);
  if (max_width < dots) {
    // Not even the dots fit: cut bytes and show no dots.
    while (!rest.empty()) {
      rest.pop_back();
      if (text_width(style.font, rest) <= max_width) break;
    }
    return rest;
  }
  // With 6-pixel bytes and max_width 40, ten bytes shrink to three plus dots, 36 pixels. If no
  // byte fits beside them, the dots stand alone.
  while (!rest.empty()) {
    rest.pop_back();
    if (text_width(style.font, rest + "...") <= max_width) break;
  }
  return rest + "...";
}

void draw_text_in_box(Display* display, Drawable d, GC gc, const Style& style, int x0, int y0, int x1, int y1,
                      std::string_view text) {
  if (!style.font || text.empty()) return;
  int inset = rounded_text_inset(style.font);
  std::string fitted = ellipsize(style, text, (x1 - x0) - 2 * inset);
  if (fitted.empty()) return;
  int room = (x1 - x0) - text_width(style.font, fitted);
  int x = x0 + std::max(inset, floor_half(room));
  // In a 20-pixel-high box, ascent 11 and descent 3 put the baseline at 14, leaving 3 pixels above
  // and below.
  int y = y0 + floor_half((y1 - y0) + style.font->ascent - style.font->descent);
  draw_text_at(display, d, gc, style, x, y, fitted);
}

void draw_text_at(Display* display, Drawable d, GC gc, const Style& style, int x, int baseline,
                  std::string_view bytes) {
  if (!style.font || bytes.empty()) return;
  XSetFont(display, gc, style.font->fid);
  XSetForeground(display, gc, style.text_pixel);
  XDrawString(display, d, gc, x, baseline, bytes.data(), static_cast<int>(bytes.size()));
}
