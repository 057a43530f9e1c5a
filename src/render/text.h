// Centred single-line text in a box, shortened with "..." when too wide.
#pragma once

#include <X11/Xlib.h>

#include <string>
#include <string_view>

#include "render/styles.h"

void draw_text_in_box(Display* display, Drawable d, GC gc, const Style& style, int x0, int y0, int x1, int y1,
                      std::string_view text);  // nothing without a font or text
std::string ellipsize(const Style& style, std::string_view text, int max_width);  // fitted text
// The bytes in the style's font and text colour, from x on the baseline; nothing without a font or bytes.
void draw_text_at(Display* display, Drawable d, GC gc, const Style& style, int x, int baseline,
                  std::string_view bytes);
