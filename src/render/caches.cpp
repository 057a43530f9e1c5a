#include "render/caches.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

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

// The text-width cache: open addressing over a power-of-two array of slots, the
// keys stored end to end in one byte arena. Once the arena has grown, neither a
// hit nor a miss allocates, and emptying keeps the memory for the next round.
struct WidthSlot {
  std::size_t hash = 0;
  std::size_t offset = 0;  // of the key in the arena
  std::size_t length = 0;  // of the key; 0 marks a free slot (a key has at least a digit and the NUL)
  int width = 0;
};

// About twice the most entries the map can hold, so probe runs stay short.
constexpr std::size_t width_slot_count = 16384;
static_assert((width_slot_count & (width_slot_count - 1)) == 0 &&
              width_slot_count >= 2 * text_width_cache_limit);

struct WidthCache {
  std::vector<WidthSlot> slots = std::vector<WidthSlot>(width_slot_count);
  std::string arena;
  std::size_t size = 0;
};

// Process-wide and never destroyed: painting may still run while statics go away.
auto& colour_cache = *new std::unordered_map<ColourKey, unsigned long, ColourKeyHash>();
// Made on first use, so that a console run, which measures no text, does not pay for the slots.
WidthCache& width_cache() {
  static WidthCache& cache = *new WidthCache();
  return cache;
}

void empty_width_cache() {
  WidthCache& cache = width_cache();
  std::fill(cache.slots.begin(), cache.slots.end(), WidthSlot{});
  cache.arena.clear();
  cache.size = 0;
}

// The keys are whole lines and their prefixes, so the hash takes sixteen bytes
// per step, each step one wide multiply folded to 64 bits.
std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t read_word(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

std::size_t width_key_hash(std::string_view key) {
  constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL;
  const char* bytes = key.data();
  std::size_t left = key.size();
  std::uint64_t seed = k0 ^ left;
  for (; left > 16; bytes += 16, left -= 16)
    seed = fold_multiply(read_word(bytes) ^ k1, read_word(bytes + 8) ^ seed);
  // The last 1 to 16 bytes, read as two words that may overlap.
  std::uint64_t first = 0, last = 0;
  if (left >= 8) {
    first = read_word(bytes);
    last = read_word(bytes + left - 8);
  } else {
    for (std::size_t i = 0; i < left; ++i) first = first << 8 | static_cast<unsigned char>(bytes[i]);
  }
  return static_cast<std::size_t>(fold_multiply(k1 ^ key.size(), fold_multiply(first ^ k1, last ^ seed)));
}

// The slot holding the key, or the free slot where it belongs.
WidthSlot& find_width_slot(std::string_view key, std::size_t hash) {
  WidthCache& cache = width_cache();
  const std::size_t mask = cache.slots.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    WidthSlot& slot = cache.slots[i];
    if (slot.length == 0) return slot;
    if (slot.hash == hash && slot.length == key.size() &&
        std::memcmp(cache.arena.data() + slot.offset, key.data(), key.size()) == 0)
      return slot;
  }
}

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
  if (!XAllocColor(display, DefaultColormap(display, screen), &colour)) return BlackPixel(display, screen);
  if (caching) colour_cache[key] = colour.pixel;
  return colour.pixel;
}

int text_width(XFontStruct* font, std::string_view text) {
  if (!font) return static_cast<int>(8 * text.size());
  if (caching_disabled()) return XTextWidth(font, text.data(), static_cast<int>(text.size()));
  std::string_view key = build_width_key(font->fid, text);
  std::size_t hash = width_key_hash(key);
  WidthSlot* slot = &find_width_slot(key, hash);
  if (slot->length != 0) return slot->width;
  int width = XTextWidth(font, text.data(), static_cast<int>(text.size()));
  WidthCache& cache = width_cache();
  if (cache.size > text_width_cache_limit) {
    empty_width_cache();
    slot = &find_width_slot(key, hash);
  }
  *slot = WidthSlot{hash, cache.arena.size(), key.size(), width};
  cache.arena.append(key);
  ++cache.size;
  return width;
}

std::size_t colour_cache_size() { return colour_cache.size(); }
std::size_t text_width_cache_size() { return width_cache().size; }
void clear_text_width_cache() { empty_width_cache(); }
void clear_colour_cache() { colour_cache.clear(); }
