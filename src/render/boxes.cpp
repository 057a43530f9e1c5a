/*
 * Draws filled and outlined boxes on an X drawable and answers the geometry questions around them.
 * Under the rounded look, with valid rgb colours, a box goes to draw_smooth_box as a gradient; if
 * that is off or returns false, core Xlib rectangles and arcs are used. Corner sizes start from
 * the look's base radius, raised to the font height. The fill and outline steps share one global
 * mark, so their order matters.
 */
#include "render/boxes.h"

#include <algorithm>
#include <cmath>

#include "gui/themes.h"
#include "render/smooth_box.h"

SmoothFillMark last_smooth_fill;

namespace {

// A null font counts as height 0, which leaves the look's own base radius in force.
int font_height(const XFontStruct* font) { return font ? font->ascent + font->descent : 0; }

int round_half_away(double value) { return static_cast<int>(std::lround(value)); }

// The gradient of a smoothed box: a little lighter on top, a little darker below.
struct Gradient {
  RgbTriple top, bottom;
};

// The factors are mixing weights: with background channel 200 and both at 0.2, the top gets 200 +
// 55 * 0.2 = 211 and the bottom 200 - 200 * 0.2 = 160.
Gradient box_gradient(RgbTriple background) {
  return {mix_colour(background, {255, 255, 255}, rounded_look.highlight),
          mix_colour(background, {0, 0, 0}, rounded_look.shade)};
}

constexpr int quarter = 5760;  // 90 degrees in 64ths of a degree

// The four 2r x 2r corner arcs of 90 degrees, top left, top right, bottom right,
// bottom left: pies with XFillArc, outlines with XDrawArc.
void corner_arcs(Display* display, Drawable d, GC gc, int x0, int y0, int x1, int y1, int r,
                 decltype(&XFillArc) arc) {
  unsigned diameter = static_cast<unsigned>(2 * r);
  // X angles run anticlockwise from three o'clock, so starting at 90 degrees and sweeping 90 more
  // gives the top left corner.
  arc(display, d, gc, x0, y0, diameter, diameter, quarter, quarter);
  arc(display, d, gc, x1 - 2 * r, y0, diameter, diameter, 0, quarter);
  arc(display, d, gc, x1 - 2 * r, y1 - 2 * r, diameter, diameter, 3 * quarter, quarter);
  arc(display, d, gc, x0, y1 - 2 * r, diameter, diameter, 2 * quarter, quarter);
}

// The look's base radius, at least the minimum and at most 40.
int base_radius(int minimum) { return std::min(std::max(rounded_look.base_radius, minimum), 40); }

}  // namespace

int box_radius(int width, int height, int minimum) {
  int r = base_radius(minimum);
  bool large = height >= 90 || width >= 300;
  // Scaling follows the cap of 40, so a factor above 1 can exceed it; clamp_radius then limits the
  // result to half the shorter side.
  r = round_half_away(r * (large ? rounded_look.large_factor : rounded_look.small_factor));
  return clamp_radius(r, width, height);
}

int rounded_text_inset(const XFontStruct* font) {
  if (!rounded_look_on()) return 2;
  return std::max(2, round_half_away(base_radius(font_height(font)) * rounded_look.inset_factor));
}

bool point_in_box(int px, int py, int x0, int y0, int x1, int y1, int radius) {
  if (px < x0 || px > x1 || py < y0 || py > y1) return false;
  if (!rounded_look_on() || radius <= 0) return true;
  int r = clamp_radius(radius, x1 - x0, y1 - y0);
  // (cx, cy) is the nearest point of the box shrunk by r, so only corner points are offset on both
  // axes. For a 100 x 50 box at the origin with r 10, (2, 2) gives 64 + 64 = 128 > 100, outside;
  // (2, 25) gives 64, inside.
  int cx = px < x0 + r ? x0 + r : std::min(px, x1 - r);
  int cy = py < y0 + r ? y0 + r : std::min(py, y1 - r);
  long dx = px - cx, dy = py - cy;
  return dx * dx + dy * dy <= static_cast<long>(r) * r;
}

void fill_box(Display* display, Drawable d, GC gc, const Style& style, int x0, int y0, int x1, int y1) {
  int w = x1 - x0, h = y1 - y0;
  if (rounded_look_on() && style.rgb_valid) {
    Gradient gradient = box_gradient(style.background_rgb);
    int radius = box_radius(w, h, font_height(style.font));
    if (draw_smooth_box(display, d, gc, x0, y0, x1, y1, radius, gradient.top, gradient.bottom,
                        style.border_rgb, 0.5, nullptr)) {
      last_smooth_fill = {x0, y0, x1, y1, true};
      return;
    }
  }
  last_smooth_fill = {x0, y0, x1, y1, false};
  XSetForeground(display, gc, style.background_pixel);
  int r = style.corner_radius;
  // The strict test keeps both strips at least one pixel thick, so the unsigned casts cannot wrap:
  // r 10 with height 20 is filled square, with height 21 rounded.
  if (r > 0 && 2 * r < std::min(w, h)) {
    XFillRectangle(display, d, gc, x0 + r, y0, static_cast<unsigned>(w - 2 * r), static_cast<unsigned>(h));
    XFillRectangle(display, d, gc, x0, y0 + r, static_cast<unsigned>(w), static_cast<unsigned>(h - 2 * r));
    corner_arcs(display, d, gc, x0, y0, x1, y1, r, XFillArc);
  } else {
    // A negative size cast to unsigned would become huge, so it is held at 0.
    XFillRectangle(display, d, gc, x0, y0, static_cast<unsigned>(std::max(w, 0)),
                   static_cast<unsigned>(std::max(h, 0)));
  }
}

void outline_box(Display* display, Drawable d, GC gc, const Style& style, int x0, int y0, int x1, int y1) {
  const SmoothFillMark& m = last_smooth_fill;
  const bool smoothed_here = m.smoothed && m.x0 == x0 && m.y0 == y0 && m.x1 == x1 && m.y1 == y1;
  // m refers to this same object, so the comparison must come before the clearing.
  last_smooth_fill.smoothed = false;
  if (smoothed_here && style.line_width < 2) return;  // the smoothed fill drew the border band
  XSetForeground(display, gc, style.border_pixel);
  XGCValues values{};
  values.line_width = style.line_width;
  XChangeGC(display, gc, GCLineWidth, &values);
  int w = x1 - x0, h = y1 - y0;
  int r = style.corner_radius;
  if (r <= 0) {
    // XDrawRectangle puts its far lines on x1 and y1, one pixel beyond the filled area.
    XDrawRectangle(display, d, gc, x0, y0, static_cast<unsigned>(std::max(w, 0)),
                   static_cast<unsigned>(std::max(h, 0)));
    return;
  }
  XDrawLine(display, d, gc, x0 + r, y0, x1 - r, y0);
  XDrawLine(display, d, gc, x1, y0 + r, x1, y1 - r);
  XDrawLine(display, d, gc, x0, y0 + r, x0, y1 - r);
  XDrawLine(display, d, gc, x0 + r, y1, x1 - r, y1);
  corner_arcs(display, d, gc, x0, y0, x1, y1, r, XDrawArc);
}

void draw_box(Display* display, Drawable d, GC gc, const Style& style, int x0, int y0, int x1, int y1) {
  if (rounded_look_on() && style.rgb_valid) {
    int w = x1 - x0, h = y1 - y0;
    // Uses the small factor at any size, so a box 300 wide is not rounded like a large one from
    // box_radius.
    int radius = round_half_away(base_radius(font_height(style.font)) * rounded_look.small_factor);
    radius = clamp_radius(radius, w, h);
    Gradient gradient = box_gradient(style.background_rgb);
    if (draw_smooth_box(display, d, gc, x0, y0, x1, y1, radius, gradient.top, gradient.bottom,
                        style.border_rgb, 1.0, nullptr))
      return;
  }
  // After a failed attempt above, fill_box still makes its own smoothed attempt before filling
  // plainly.
  fill_box(display, d, gc, style, x0, y0, x1, y1);
  outline_box(display, d, gc, style, x0, y0, x1, y1);
}
