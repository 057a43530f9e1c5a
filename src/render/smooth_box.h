// Anti-aliased rounded boxes with gradient, border band and drop shadow.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/rgb_triple.h"

// True when drawn (or wholly outside the drawable); false when the caller must draw plainly.
bool draw_smooth_box(Display* display, Drawable d, GC gc, int x0, int y0, int x1, int y1, int radius,
                     RgbTriple top, RgbTriple bottom, RgbTriple border, double shadow_strength,
                     const RgbTriple* backdrop);

// A corner radius limited to half the smaller side of a width x height box, and at least 0.
int clamp_radius(int radius, int width, int height);
// Each channel round(from + (to - from) * f), half away from zero: from (f = 0) towards to (f = 1).
RgbTriple mix_colour(RgbTriple from, RgbTriple to, double f);
