#include "render/smooth_box.h"

#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "gui/themes.h"

namespace {

// --- shape cache ---

auto& shape_cache = *new std::unordered_map<ShapeKey, ShapeImage, ShapeKeyHash>();
std::size_t render_count = 0;
ShapeKey latest_key;
std::atomic<std::size_t> refusals{0};

// --- the refused read-back ---
// One handler for the whole process, installed on first use. It absorbs the
// error of exactly one request, the read-back being watched, identified by
// connection and serial; every other error goes where it went before.

std::atomic<XErrorHandler> previous_handler{nullptr};  // read by whichever thread gets an error
std::atomic<bool> handler_ready{false};                 // previous_handler is stored
std::once_flag handler_once;
std::mutex watch_mutex;  // one watched request at a time
std::atomic<Display*> watched_display{nullptr};
std::atomic<unsigned long> watched_serial{0};
std::atomic<bool> watched_refused{false};

int absorb_refused_read(Display* display, XErrorEvent* error) {
  if (error->request_code == X_GetImage && display == watched_display.load() &&
      error->serial == watched_serial.load()) {
    watched_refused.store(true);
    return 0;
  }
  // An error in another thread in the instant between installing and storing waits for the store.
  while (!handler_ready.load()) std::this_thread::yield();
  XErrorHandler previous = previous_handler.load();
  return previous ? previous(display, error) : 0;
}

// Small owner of an XImage; a borrowed pixel buffer is detached before the image goes.
struct ImageOwner {
  XImage* image = nullptr;
  bool borrowed_data = false;
  ImageOwner() = default;
  ImageOwner(XImage* i, bool borrowed) : image(i), borrowed_data(borrowed) {}
  ImageOwner(const ImageOwner&) = delete;
  ImageOwner& operator=(const ImageOwner&) = delete;
  ~ImageOwner() {
    if (!image) return;
    if (borrowed_data) image->data = nullptr;
    XDestroyImage(image);
  }
};

// Reads an area of the drawable back; nullptr when the server refuses (or memory runs out).
XImage* read_back(Display* display, Drawable d, int x, int y, unsigned width, unsigned height) {
  std::call_once(handler_once, [] {
    previous_handler.store(XSetErrorHandler(absorb_refused_read));
    handler_ready.store(true);
    // Every frame reads back and frees areas of about a megabyte. By default the
    // C library hands such blocks back to the kernel after each free and faults
    // them in again on the next frame; keeping them costs a few megabytes and
    // makes a repeated frame pay only for the copy.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  });
  std::lock_guard<std::mutex> watch(watch_mutex);
  // Holding the display lock keeps another thread's requests from taking the serial noted here.
  XLockDisplay(display);
  watched_refused.store(false);
  watched_serial.store(XNextRequest(display));
  watched_display.store(display);
  // A round trip: an error for it reaches the handler before XGetImage returns.
  XImage* image = XGetImage(display, d, x, y, width, height, AllPlanes, ZPixmap);
  watched_display.store(nullptr);
  XUnlockDisplay(display);
  if (watched_refused.load() && image) {
    XDestroyImage(image);
    return nullptr;
  }
  return image;
}

// Wraps 32-bit pixels (borrowed) in an image of the screen's format; nullptr if it cannot.
XImage* wrap_pixels(Display* display, std::uint32_t* pixels, int width, int height) {
  int screen = DefaultScreen(display);
  XImage* image = XCreateImage(display, DefaultVisual(display, screen),
                               static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, 0,
                               reinterpret_cast<char*>(pixels), static_cast<unsigned>(width),
                               static_cast<unsigned>(height), 32, 0);
  if (!image) return nullptr;
  if (image->bits_per_pixel != 32 || image->bytes_per_line != width * 4) {
    image->data = nullptr;
    XDestroyImage(image);
    return nullptr;
  }
  image->byte_order = LSBFirst;
  return image;
}

// --- shape rendering ---

// Half away from zero, for the non-negative values of channels and alphas;
// exact (value - whole is exact) and without a library call.
int round_channel(double value) {
  if (value < 0) return static_cast<int>(std::lround(value));
  const int whole = static_cast<int>(value);
  return whole + (value - whole >= 0.5 ? 1 : 0);
}

std::uint32_t pack(int r, int g, int b) {
  return static_cast<std::uint32_t>(r) << 16 | static_cast<std::uint32_t>(g) << 8 |
         static_cast<std::uint32_t>(b);
}

std::uint32_t pack(RgbTriple c) { return pack(c.red, c.green, c.blue); }

// Signed distance to a rounded rectangle, from the folded coordinates px, qy.
double rounded_distance(double px, double qy, double r) {
  double ox = std::max(px, 0.0), oy = std::max(qy, 0.0);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(px, qy), 0.0) - r;
}

int shape_margin(const ShapeKey& key) {
  return key.shadow_alpha > 0 ? std::abs(key.shadow_offset) + key.shadow_blur + 2 : 2;
}

// Below this many opaque pixels, reading the bands around them separately costs
// more round trips than the read-back it saves.
constexpr long solid_area_minimum = 32768;

// The opaque run of the middle row, grown up and down while every row covers it.
void find_solid_rectangle(ShapeImage& image) {
  const int middle = image.height / 2;
  if (image.height == 0) return;
  const int x0 = image.opaque_begin[middle], x1 = image.opaque_end[middle];
  if (x1 <= x0) return;
  auto covers = [&](int k) { return image.opaque_begin[k] <= x0 && image.opaque_end[k] >= x1; };
  int y0 = middle, y1 = middle + 1;
  while (y0 > 0 && covers(y0 - 1)) --y0;
  while (y1 < image.height && covers(y1)) ++y1;
  if (static_cast<long>(x1 - x0) * (y1 - y0) < solid_area_minimum) return;
  image.solid_x0 = x0;
  image.solid_y0 = y0;
  image.solid_x1 = x1;
  image.solid_y1 = y1;
}

// The solid rectangle's colours without alpha, made when the cached shape is
// first drawn rather than by every rendering.
void fill_solid_pixels(ShapeImage& image) {
  if (image.solid_x1 <= image.solid_x0 || !image.solid_pixels.empty()) return;
  image.solid_pixels.resize(static_cast<std::size_t>(image.solid_x1 - image.solid_x0) *
                            static_cast<std::size_t>(image.solid_y1 - image.solid_y0));
  std::uint32_t* out = image.solid_pixels.data();
  for (int k = image.solid_y0; k < image.solid_y1; ++k) {
    const std::uint32_t* line = image.pixels.data() + static_cast<std::size_t>(k) * image.width;
    for (int c = image.solid_x0; c < image.solid_x1; ++c) *out++ = line[c] & 0xffffffu;
  }
}

// The shape is convex, so each row's fully opaque pixels form one run; the
// inked pixels (any alpha) have a bounding box.
void find_runs(ShapeImage& image) {
  image.opaque_begin.assign(static_cast<std::size_t>(image.height), 0);
  image.opaque_end.assign(static_cast<std::size_t>(image.height), 0);
  int x0 = image.width, y0 = image.height, x1 = 0, y1 = 0;
  for (int k = 0; k < image.height; ++k) {
    const std::uint32_t* line = image.pixels.data() + static_cast<std::size_t>(k) * image.width;
    int begin = 0;
    while (begin < image.width && (line[begin] >> 24) != 255) ++begin;
    int end = begin;
    while (end < image.width && (line[end] >> 24) == 255) ++end;
    image.opaque_begin[k] = begin;
    image.opaque_end[k] = end;
    int first = 0, last = image.width;
    while (first < image.width && (line[first] >> 24) == 0) ++first;
    if (first == image.width) continue;
    while ((line[last - 1] >> 24) == 0) --last;
    x0 = std::min(x0, first);
    x1 = std::max(x1, last);
    y0 = std::min(y0, k);
    y1 = k + 1;
  }
  if (x0 >= x1) x0 = x1 = y0 = y1 = 0;  // nothing inked
  image.ink_x0 = x0;
  image.ink_y0 = y0;
  image.ink_x1 = x1;
  image.ink_y1 = y1;
  find_solid_rectangle(image);
}

ShapeImage render_shape(const ShapeKey& key, bool opaque) {
  const int w = key.width, h = key.height, r = key.radius, bw = key.border_width;
  const int o = key.shadow_offset, b = key.shadow_blur;
  const double A = key.shadow_alpha;
  ShapeImage out;
  out.margin = shape_margin(key);
  const int m = out.margin;
  out.width = w + 2 * m;
  out.height = h + 2 * m;
  out.pixels.assign(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height), 0);
  const double hw = w / 2.0, hh = h / 2.0;
  const double blur = b > 0 ? b : 1;
  const RgbTriple g = key.backdrop;

  for (int k = 0; k < out.height; ++k) {
    const int y = k - m;
    double t = h < 2 ? 0.0 : std::clamp(static_cast<double>(y) / (h - 1), 0.0, 1.0);
    const RgbTriple row{round_channel(key.top.red + (key.bottom.red - key.top.red) * t),
                        round_channel(key.top.green + (key.bottom.green - key.top.green) * t),
                        round_channel(key.top.blue + (key.bottom.blue - key.top.blue) * t)};
    const std::uint32_t row_pixel = pack(row) | (opaque ? 0u : 0xff000000u);
    const bool interior_row = bw < y && y < h - bw - 1;
    const double qy = std::abs(y + 0.5 - hh) - (hh - r);
    const double qs = std::abs(y - o + 0.5 - hh) - (hh - r);
    std::uint32_t* line = out.pixels.data() + static_cast<std::size_t>(k) * out.width;

    // Above or below the box's straight middle part (qy > 0, and qs > 0 when there is
    // a shadow), px enters the distances only as max(px, 0) = 0 and max(px, q) = q
    // in the columns between the corners (px <= 0): there every column gets the
    // same pixel, which is computed once.
    const bool flat_row = qy > 0 && (A <= 0 || qs > 0);
    bool have_flat = false;
    std::uint32_t flat = 0;

    // The shape is mirror-symmetric about the box's vertical centre line: columns
    // c and width - 1 - c get the same pixel, so each row computes its left half.
    for (int c = 0; c < (out.width + 1) / 2; ++c) {
      std::uint32_t& mirror = line[out.width - 1 - c];
      const int x = c - m;
      if (interior_row && r < x && x < w - r - 1 && bw < x && x < w - bw - 1) {
        // The interior runs from here through the centre to the mirrored column.
        std::fill(line + c, line + (out.width - c), row_pixel);
        break;
      }
      const bool in_flat_span = flat_row && x >= r && x <= w - r - 1;
      if (in_flat_span && have_flat) {
        line[c] = mirror = flat;
        continue;
      }
      const double px = std::abs(x + 0.5 - hw) - (hw - r);
      double S = 0;
      // The distance is at least max(px, qs) - r: half a blur beyond, no shadow.
      if (A > 0 && std::max(px, qs) - r < blur * 0.5) {
        double ts = std::clamp(0.5 - rounded_distance(px, qs, r) / blur, 0.0, 1.0);
        S = A * ts * ts * (3 - 2 * ts);
      }
      // A pixel outside the box's rectangle lies at least half a pixel out: no coverage.
      const bool outside = x < 0 || x >= w || y < 0 || y >= h;
      const double d = outside ? 0.5 : rounded_distance(px, qy, r);
      const double U = std::min(0.5 - d, 1.0);
      RgbTriple colour = row;
      if (U > 0 && bw > 0 && d > -bw) {
        double f = std::clamp((d + bw) / bw, 0.0, 1.0);
        colour = {round_channel(row.red + (key.border.red - row.red) * f),
                  round_channel(row.green + (key.border.green - row.green) * f),
                  round_channel(row.blue + (key.border.blue - row.blue) * f)};
      }
      if (opaque) {
        const RgbTriple shade{round_channel(g.red - g.red * S), round_channel(g.green - g.green * S),
                              round_channel(g.blue - g.blue * S)};
        if (U <= 0) {
          line[c] = mirror = pack(shade);
        } else {
          line[c] = mirror = pack(round_channel(shade.red + (colour.red - shade.red) * U),
                         round_channel(shade.green + (colour.green - shade.green) * U),
                         round_channel(shade.blue + (colour.blue - shade.blue) * U));
        }
      } else if (U <= 0) {
        line[c] = mirror = S <= 0 ? 0u : static_cast<std::uint32_t>(round_channel(255 * S)) << 24;
      } else {
        const double L = S * (1 - U) + U;
        line[c] = mirror = static_cast<std::uint32_t>(round_channel(255 * L)) << 24 |
                  pack(round_channel(colour.red * U / L), round_channel(colour.green * U / L),
                       round_channel(colour.blue * U / L));
      }
      if (in_flat_span) {
        flat = line[c];
        have_flat = true;
      }
    }
  }
  if (!opaque) find_runs(out);
  return out;
}

// One blended pixel: straight-alpha shape s over window pixel d. Without
// branches, so that rows vectorise; alpha 255 gives s and alpha 0 gives d
// exactly, and v * 0x8081 >> 23 is v / 255 (truncated) for every v <= 255 * 255.
inline std::uint32_t blend(std::uint32_t s, std::uint32_t d) {
  const std::uint32_t a = s >> 24, na = 255 - a;
  auto channel = [a, na](std::uint32_t sc, std::uint32_t dc) { return ((sc * a + dc * na) * 0x8081u) >> 23; };
  return channel((s >> 16) & 255, (d >> 16) & 255) << 16 | channel((s >> 8) & 255, (d >> 8) & 255) << 8 |
         channel(s & 255, d & 255);
}

// A read-back image whose pixels are 32-bit little-endian words can be blended in place.
bool blends_in_place(const XImage* image) {
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst &&
         std::endian::native == std::endian::little && image->depth >= 24;
}

// Blends the shape (its top-left corner at left, upper) over the read-back
// image of the area at (x, y), width by height, in place, and puts the image
// itself there: same pixels, no second buffer. Each row's opaque run is copied
// without looking at the window.
void blend_and_put(Display* display, Drawable d, GC gc, const ShapeImage& shape, int left, int upper,
                   XImage* back, int x, int y, int width, int height) {
  for (int j = 0; j < height; ++j) {
    const std::size_t k = static_cast<std::size_t>(y + j - upper);
    const std::uint32_t* s = shape.pixels.data() + k * shape.width + (x - left);
    auto* row = reinterpret_cast<std::uint32_t*>(back->data + static_cast<std::ptrdiff_t>(j) * back->bytes_per_line);
    const int begin = std::clamp(shape.opaque_begin[k] - (x - left), 0, width);
    const int end = std::clamp(shape.opaque_end[k] - (x - left), begin, width);
    for (int i = 0; i < begin; ++i) row[i] = blend(s[i], row[i]);
    for (int i = begin; i < end; ++i) row[i] = s[i] & 0xffffffu;
    for (int i = end; i < width; ++i) row[i] = blend(s[i], row[i]);
  }
  XPutImage(display, d, gc, back, 0, 0, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
}

}  // namespace

std::size_t ShapeKeyHash::operator()(const ShapeKey& key) const {
  constexpr std::uint64_t prime = 1099511628211ULL;
  std::uint64_t h = 14695981039346656037ULL;
  for (int field : {key.width, key.height, key.radius, key.border_width, key.shadow_offset,
                    key.shadow_blur}) {
    h ^= static_cast<std::uint64_t>(static_cast<std::int64_t>(field));
    h *= prime;
  }
  h ^= static_cast<std::uint64_t>(std::hash<double>{}(key.shadow_alpha));
  h *= prime;
  for (RgbTriple c : {key.top, key.bottom, key.border, key.backdrop}) {
    h ^= static_cast<std::uint64_t>(static_cast<std::int64_t>(c.red * 65536 + c.green * 256 + c.blue));
    h *= prime;
  }
  return static_cast<std::size_t>(h);
}

ShapeImage render_shape_argb(const ShapeKey& key) { return render_shape(key, false); }

ShapeImage render_shape_opaque(const ShapeKey& key) { return render_shape(key, true); }

namespace {

// A large box on a cache hit: the window under its solid interior is never
// needed, so only the four bands around it are read back and blended, and the
// interior is put straight from the cache. False, with nothing drawn, when a
// band cannot be read (refused, or not a 32-bit little-endian image): the
// caller then takes the single read-back, which also clips and falls back.
bool draw_bands_around_solid(Display* display, Drawable d, GC gc, const ShapeImage& shape, int left, int upper,
                             int X0, int Y0, int X1, int Y1) {
  const int SX0 = std::max(left + shape.solid_x0, X0), SY0 = std::max(upper + shape.solid_y0, Y0);
  const int SX1 = std::min(left + shape.solid_x1, X1), SY1 = std::min(upper + shape.solid_y1, Y1);
  if (SX0 >= SX1 || SY0 >= SY1) return false;
  struct Band {
    int x0, y0, x1, y1;
    ImageOwner read;
  };
  Band bands[4] = {{X0, Y0, X1, SY0, {}}, {X0, SY1, X1, Y1, {}}, {X0, SY0, SX0, SY1, {}}, {SX1, SY0, X1, SY1, {}}};
  for (Band& b : bands) {
    if (b.x0 >= b.x1 || b.y0 >= b.y1) continue;
    b.read.image = read_back(display, d, b.x0, b.y0, static_cast<unsigned>(b.x1 - b.x0),
                             static_cast<unsigned>(b.y1 - b.y0));
    if (!b.read.image || !blends_in_place(b.read.image)) return false;
  }
  ImageOwner solid(wrap_pixels(display, const_cast<std::uint32_t*>(shape.solid_pixels.data()),
                               shape.solid_x1 - shape.solid_x0, shape.solid_y1 - shape.solid_y0),
                   true);
  if (!solid.image) return false;
  for (Band& b : bands)
    if (b.read.image)
      blend_and_put(display, d, gc, shape, left, upper, b.read.image, b.x0, b.y0, b.x1 - b.x0, b.y1 - b.y0);
  XPutImage(display, d, gc, solid.image, SX0 - (left + shape.solid_x0), SY0 - (upper + shape.solid_y0), SX0, SY0,
            static_cast<unsigned>(SX1 - SX0), static_cast<unsigned>(SY1 - SY0));
  return true;
}

}  // namespace

bool draw_smooth_box(Display* display, Drawable d, GC gc, int x0, int y0, int x1, int y1, int radius,
                     RgbTriple top, RgbTriple bottom, RgbTriple border, double shadow_strength,
                     const RgbTriple* backdrop) {
  // 1. Only a true-colour screen of 24 bits or more can show it.
  const int w = x1 - x0, h = y1 - y0;
  if (w <= 2 || h <= 2) return false;
  const int screen = DefaultScreen(display);
  if (DefaultVisual(display, screen)->c_class != TrueColor || DefaultDepth(display, screen) < 24)
    return false;

  // 2. The key.
  ShapeKey key;
  key.width = w;
  key.height = h;
  key.radius = std::max(0, std::min(radius, std::min(w, h) / 2));
  key.border_width = rounded_look.border_width;
  key.shadow_offset = rounded_look.shadow_offset;
  key.shadow_blur = rounded_look.shadow_blur;
  key.shadow_alpha = shadow_strength * rounded_look.shadow_opacity;
  key.top = top;
  key.bottom = bottom;
  key.border = border;
  key.backdrop = backdrop ? *backdrop : rounded_look.backdrop;
  latest_key = key;

  // 3. The cached shape.
  auto found = shape_cache.find(key);
  if (found == shape_cache.end()) {
    ShapeImage rendered = render_shape_argb(key);
    ++render_count;
    if (shape_cache.size() > shape_cache_limit) shape_cache.clear();
    found = shape_cache.emplace(key, std::move(rendered)).first;
  }
  fill_solid_pixels(found->second);
  const ShapeImage& shape = found->second;
  const int m = shape.margin;

  // 4.-6. Read back what the window shows under the image, clipped to the drawable.
  // Only the inked part of the image is read and put: the blend leaves the rest
  // of the window as it is. The drawable's size costs a round trip of its own,
  // so first try the area clipped only at the top and left: when it lies inside
  // the drawable (the usual case) that read is the one the size would have
  // given. If it is refused, ask for the size, clip, and read again; that read
  // decides.
  const int left = x0 - m, upper = y0 - m;
  int X0 = std::max(left + shape.ink_x0, 0), Y0 = std::max(upper + shape.ink_y0, 0);
  int X1 = left + shape.ink_x1, Y1 = upper + shape.ink_y1;
  if (!shape.solid_pixels.empty() && X0 < X1 && Y0 < Y1 &&
      draw_bands_around_solid(display, d, gc, shape, left, upper, X0, Y0, X1, Y1))
    return true;
  ImageOwner read;
  if (X0 < X1 && Y0 < Y1)
    read.image = read_back(display, d, X0, Y0, static_cast<unsigned>(X1 - X0), static_cast<unsigned>(Y1 - Y0));
  if (!read.image) {
    Window root;
    int gx, gy;
    unsigned gw, gh, border_px, depth;
    if (!XGetGeometry(display, d, &root, &gx, &gy, &gw, &gh, &border_px, &depth)) return false;
    X1 = std::min(static_cast<int>(gw), X1);
    Y1 = std::min(static_cast<int>(gh), Y1);
    if (X0 >= X1 || Y0 >= Y1) return true;  // nothing of it is visible
    read.image = read_back(display, d, X0, Y0, static_cast<unsigned>(X1 - X0), static_cast<unsigned>(Y1 - Y0));
    if (!read.image) refusals.fetch_add(1);
  }
  const int cw = X1 - X0, ch = Y1 - Y0;

  // 8. Refused: draw the shape over the backdrop colour instead.
  if (!read.image) {
    ShapeImage flat = render_shape_opaque(key);
    ImageOwner put(wrap_pixels(display, flat.pixels.data(), flat.width, flat.height), true);
    if (!put.image) return false;
    XPutImage(display, d, gc, put.image, 0, 0, left, upper, static_cast<unsigned>(flat.width),
              static_cast<unsigned>(flat.height));
    return true;
  }

  // 7. Blend over it.
  XImage* back = read.image;
  auto source_row = [&](int j) {
    return shape.pixels.data() + static_cast<std::size_t>(j + Y0 - upper) * shape.width + (X0 - left);
  };
  if (blends_in_place(back)) {
    blend_and_put(display, d, gc, shape, left, upper, back, X0, Y0, cw, ch);
    return true;
  }
  std::vector<std::uint32_t> result(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch));
  for (int j = 0; j < ch; ++j) {
    const std::uint32_t* s = source_row(j);
    std::uint32_t* out = result.data() + static_cast<std::size_t>(j) * cw;
    for (int i = 0; i < cw; ++i) {
      const std::uint32_t a = s[i] >> 24;
      out[i] = a == 255 ? (s[i] & 0xffffffu)
                        : blend(s[i], static_cast<std::uint32_t>(XGetPixel(back, i, j)));
    }
  }
  ImageOwner put(wrap_pixels(display, result.data(), cw, ch), true);
  if (!put.image) return false;
  XPutImage(display, d, gc, put.image, 0, 0, X0, Y0, static_cast<unsigned>(cw), static_cast<unsigned>(ch));
  return true;
}

std::size_t shape_cache_size() { return shape_cache.size(); }
std::size_t shape_renders() { return render_count; }
ShapeKey last_shape_key() { return latest_key; }
std::size_t refused_read_backs() { return refusals.load(); }
void clear_shape_cache() { shape_cache.clear(); }
