// Cached colour allocation and cached text measuring.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <string_view>

// --- switch ---
bool caching_disabled();  // TESSERA_NO_CACHE "1"/"on" switches caches off; read once

// --- colours ---
// Pixel for (red, green, blue) in the screen's default colormap; black on failure (not cached).
unsigned long alloc_color(Display* display, int screen, int red, int green, int blue);

// --- text widths ---
// Width in pixels; 8 per byte without a font.
int text_width(XFontStruct* font, std::string_view text);

// --- inspection (tests, benchmarks) ---
constexpr std::size_t text_width_cache_limit = 8192;  // a miss finding more entries empties the map
std::size_t colour_cache_size();
std::size_t text_width_cache_size();
void clear_text_width_cache();  // test seam: forget every measured width
void clear_colour_cache();      // test seam: forget every pixel (a closed display's address can come back)
