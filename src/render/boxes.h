// Box radius, text inset, hit testing and the plain/smoothed box operations.
#pragma once

#include <X11/Xlib.h>

#include "render/styles.h"

// The latest fill_box rectangle and whether it was smoothed; outline_box reads and clears it.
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
void fill_box(Display* display, Drawable d, GC gc, const Style& style, int x0, int y0, int x1, int y1);
void outline_box(Display* display, Drawable d, GC gc, const Style& style, int x0, int y0, int x1, int y1);
void draw_box(Display* display, Drawable d, GC gc, const Style& style, int x0, int y0, int x1, int y1);
