// Box radius, text inset, hit testing and the plain/smoothed box operations.
#pragma once

#include <X11/Xlib.h>

#include "render/styles.h"

// The latest fill_box rectangle and whether it was smoothed; outline_box reads and clears
// the mark (the handshake under --- drawing ---).
struct SmoothFillMark {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool smoothed = false;
};
extern SmoothFillMark last_smooth_fill;

// --- geometry ---
int box_radius(int width, int height, int minimum);  // corner radius of a smoothed box
int rounded_text_inset(const XFontStruct* font);     // 2, or wider under the rounded look
bool point_in_box(int px, int py, int x0, int y0, int x1, int y1, int radius);  // edges inside

// --- drawing ---
// The handshake: fill_box records its rectangle in last_smooth_fill, smoothed or
// not; the next outline_box of exactly that rectangle after a smoothed fill
// draws nothing (the smoothed box has its border band) unless the style's line
// is 2 or wider. Call outline_box right after the fill_box of the same box.

// Fills the box: smoothed (gradient, border band, half-strength shadow) under the
// rounded look with rgb colours, else plain in background_pixel with corner_radius
// arcs; sets last_smooth_fill either way.
void fill_box(Display* display, Drawable d, GC gc, const Style& style, int x0, int y0, int x1, int y1);
// Outlines the box in border_pixel with the style's line width (left set in gc);
// skipped after a smoothed fill_box of the same box, see above. Clears the mark.
void outline_box(Display* display, Drawable d, GC gc, const Style& style, int x0, int y0, int x1, int y1);
// A button's box: one smoothed box with a full shadow (no outline, last_smooth_fill
// untouched), or, when smoothing is off or fails, fill_box then outline_box.
void draw_box(Display* display, Drawable d, GC gc, const Style& style, int x0, int y0, int x1, int y1);
