// Drawing styles, the style registry of the window, and core font loading.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "render/rgb_triple.h"

// A drawing style; copies share the font.
struct Style {
  unsigned long background_pixel = 0;
  unsigned long pressed_pixel = 0;
  unsigned long border_pixel = 0;
  unsigned long text_pixel = 0;
  RgbTriple background_rgb{};
  RgbTriple pressed_rgb{};
  RgbTriple border_rgb{};
  RgbTriple text_rgb{};
  bool rgb_valid = false;       // the four triples are known (smoothed drawing needs them)
  int corner_radius = 0;        // plain box drawing
  int line_width = 1;           // plain outline width
  XFontStruct* font = nullptr;  // owned by the font cache, never freed
  std::string name;
};

// The window's ordered styles and the drawing context they are used with.
struct StyleRegistry {
  std::vector<Style> entries;
  Display* display = nullptr;
  Window window = 0;
  int screen = 0;
  GC gc = nullptr;
  int current = 0;  // style used when a widget names none
};

// --- styles ---
// Appends a style; prints the fallback message and adds nothing when no font loads.
void add_style(StyleRegistry& registry, std::string_view name, RgbTriple background, RgbTriple pressed,
               RgbTriple border, RgbTriple text, int corner_radius, int line_width,
               std::string_view font_name);
// First entry with the name; else the current one (may reset current to 0); else the empty style.
Style find_style(StyleRegistry& registry, std::string_view name);

// --- fonts ---
XFontStruct* load_font(Display* display,
                       std::string_view name);  // cached per (display, name); nullptr if unknown

// --- inspection (tests, benchmarks) ---
std::size_t font_cache_size();
void clear_font_cache();  // test seam: forget loaded fonts (they are not freed)
