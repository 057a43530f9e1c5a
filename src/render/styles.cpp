/*
 * Builds named drawing styles and looks them up again. Adding a style allocates its four pixels,
 * then settles on a font through load_font; the style joins the registry only once it has a font.
 * Lookups return copies, so a later append cannot invalidate a style already handed out, though
 * the copies share one font pointer.
 */
#include "render/styles.h"

#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "render/caches.h"

namespace {

// Fonts are never freed: styles copied anywhere keep pointing at them.
auto& font_cache = *new std::map<std::pair<Display*, std::string>, XFontStruct*>();

// Tried in this order; the failure message in add_style spells out the same names, so change both
// together.
constexpr const char* fallback_fonts[] = {"fixed", "helvetica"};

}  // namespace

XFontStruct* load_font(Display* display, std::string_view name) {
  if (name.empty()) return nullptr;
  std::string owned(name);
  // With caching disabled the map is neither read nor filled, so each successful call loads a
  // separate font structure.
  bool caching = !caching_disabled();
  if (caching) {
    auto found = font_cache.find({display, owned});
    if (found != font_cache.end()) return found->second;
  }
  XFontStruct* font = XLoadQueryFont(display, owned.c_str());
  if (!font) return nullptr;  // not remembered: the next call asks again
  if (caching) font_cache[{display, std::move(owned)}] = font;
  return font;
}

void add_style(StyleRegistry& registry, std::string_view name, RgbTriple background, RgbTriple pressed,
               RgbTriple border, RgbTriple text, int corner_radius, int line_width,
               std::string_view font_name) {
  Style style;
  auto pixel = [&](RgbTriple c) {
    return alloc_color(registry.display, registry.screen, c.red, c.green, c.blue);
  };
  style.background_pixel = pixel(background);
  style.pressed_pixel = pixel(pressed);
  style.border_pixel = pixel(border);
  style.text_pixel = pixel(text);
  style.background_rgb = background;
  style.pressed_rgb = pressed;
  style.border_rgb = border;
  style.text_rgb = text;
  style.rgb_valid = true;
  style.corner_radius = corner_radius;
  style.line_width = line_width;
  if (!font_name.empty()) style.font = load_font(registry.display, font_name);
  for (const char* fallback : fallback_fonts) {
    if (style.font) break;
    style.font = load_font(registry.display, fallback);
  }
  if (!style.font) {
    std::string tried;
    if (!font_name.empty()) tried.append(font_name).append(", ");
    tried.append("fixed, helvetica");
    std::printf("Failed to load any font (tried: %s)\n", tried.c_str());
    return;
  }
  style.name = std::string(name);
  registry.entries.push_back(std::move(style));
}

Style find_style(StyleRegistry& registry, std::string_view name) {
  if (!name.empty()) {
    for (const Style& style : registry.entries)
      if (style.name == name) return style;
  }
  if (registry.entries.empty()) return Style{};
  // An unknown or empty name falls back to current. With three entries, current 1 yields the
  // second; current 5 is out of range, so it is reset to 0 and the first is returned.
  int count = static_cast<int>(registry.entries.size());
  if (registry.current >= 0 && registry.current < count) return registry.entries[registry.current];
  registry.current = 0;
  return registry.entries.front();
}

std::size_t font_cache_size() { return font_cache.size(); }
void clear_font_cache() { font_cache.clear(); }
