#include "render/caches.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>

namespace {

// Settled on first use; the environment is never read again.
enum class CacheSwitch { unread, on, off };
CacheSwitch cache_switch = CacheSwitch::unread;

struct ColourKey {
  Display* display;
  int screen;
  unsigned long packed;
  bool operator==(const ColourKey&) const = default;
};

struct ColourKeyHash {
  std::size_t operator()(const ColourKey& key) const {
    std::size_t h = std::hash<const void*>{}(key.display);
    h = h * 1099511628211ULL ^ static_cast<std::size_t>(key.screen);
    h = h * 1099511628211ULL ^ key.packed;
    return h;
  }
};

// Lets the width cache be searched with a string_view, so a hit builds no std::string.
struct WidthKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

using WidthCache = std::unordered_map<std::string, int, WidthKeyHash, std::equal_to<>>;

// Process-wide and never destroyed: painting may still run while statics go away.
auto& colour_cache = *new std::unordered_map<ColourKey, unsigned long, ColourKeyHash>();
auto& width_cache = *new WidthCache();

// Reused for every lookup; keeps the digits and the NUL of the last font between calls.
struct WidthKeyBuffer {
  std::string bytes;
  Font font = 0;
  std::size_t prefix = 0;  // length of the digits plus the NUL; 0 = not yet built
};
auto& width_key = *new WidthKeyBuffer();

// "<decimal font id>\0<text>"; the NUL keeps font 7 with "\0b" apart from font 70 with "b".
std::string_view build_width_key(Font font, std::string_view text) {
  WidthKeyBuffer& key = width_key;
  if (key.prefix == 0 || key.font != font) {
    char digits[24];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, font);
    (void)error;  // 24 digits hold any unsigned long
    key.bytes.assign(digits, end);
    key.bytes.push_back('\0');
    key.font = font;
    key.prefix = key.bytes.size();
  }
  key.bytes.resize(key.prefix);
  key.bytes.append(text);
  return key.bytes;
}

}  // namespace

bool caching_disabled() {
  if (cache_switch == CacheSwitch::unread) {
    const char* value = std::getenv("TESSERA_NO_CACHE");
    bool off = value && (std::strcmp(value, "1") == 0 || std::strcmp(value, "on") == 0);
    cache_switch = off ? CacheSwitch::off : CacheSwitch::on;
  }
  return cache_switch == CacheSwitch::off;
}

unsigned long alloc_color(Display* display, int screen, int red, int green, int blue) {
  unsigned long packed = static_cast<unsigned long>(red & 255) * 65536UL +
                         static_cast<unsigned long>(green & 255) * 256UL +
                         static_cast<unsigned long>(blue & 255);
  ColourKey key{display, screen, packed};
  bool caching = !caching_disabled();
  if (caching) {
    auto found = colour_cache.find(key);
    if (found != colour_cache.end()) return found->second;
  }
  XColor colour{};
  // 255 widens to 65280: the low byte stays 0, as the colour is asked for.
  colour.red = static_cast<unsigned short>((red & 255) << 8);
  colour.green = static_cast<unsigned short>((green & 255) << 8);
  colour.blue = static_cast<unsigned short>((blue & 255) << 8);
  colour.flags = DoRed | DoGreen | DoBlue;
  if (!XAllocColor(display, DefaultColormap(display, screen), &colour))
    return BlackPixel(display, screen);
  if (caching) colour_cache[key] = colour.pixel;
  return colour.pixel;
}

int text_width(XFontStruct* font, std::string_view text) {
  if (!font) return static_cast<int>(8 * text.size());
  if (caching_disabled()) return XTextWidth(font, text.data(), static_cast<int>(text.size()));
  std::string_view key = build_width_key(font->fid, text);
  auto found = width_cache.find(key);
  if (found != width_cache.end()) return found->second;
  int width = XTextWidth(font, text.data(), static_cast<int>(text.size()));
  if (width_cache.size() > text_width_cache_limit) width_cache.clear();
  width_cache.emplace(std::string(key), width);
  return width;
}

std::size_t colour_cache_size() { return colour_cache.size(); }
std::size_t text_width_cache_size() { return width_cache.size(); }
void clear_text_width_cache() { width_cache.clear(); }
void clear_colour_cache() { colour_cache.clear(); }
