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
#include "render/smooth_box_internal.h"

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
std::atomic<bool> handler_ready{false};                // previous_handler is stored
std::once_flag read_backs_started;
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

// Every frame reads back and frees areas of about a megabyte. By default the C
// library hands such blocks back to the kernel after each free and faults them
// in again on the next frame; keeping them costs a few megabytes and makes a
// repeated frame pay only for the copy.
void keep_read_back_memory() {
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

// The read-backs' start-up, on the first one: the error handler that absorbs a
// refusal, and the allocator's memory policy for the read-back buffers.
void start_read_backs() {
  previous_handler.store(XSetErrorHandler(absorb_refused_read));
  handler_ready.store(true);
  keep_read_back_memory();
}

// Reads an area of the drawable back; nullptr when the server refuses (or memory runs out).
XImage* read_back(Display* display, Drawable d, int x, int y, unsigned width, unsigned height) {
  std::call_once(read_backs_started, start_read_backs);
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
  XImage* image = XCreateImage(
      display, DefaultVisual(display, screen), static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap,
      0, reinterpret_cast<char*>(pixels), static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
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

// The gradient's colour in box row y (0 is the box's top row).
RgbTriple row_colour(const ShapeKey& key, int y) {
  const int h = key.height;
  const double t = h < 2 ? 0.0 : std::clamp(static_cast<double>(y) / (h - 1), 0.0, 1.0);
  return mix_colour(key.top, key.bottom, t);
}

// One image pixel from its shadow S, its coverage U and its colour after the
// border band: straight alpha (black shadow under the shape), or opaque over
// the backdrop darkened by the shadow.
std::uint32_t compose_pixel(double S, double U, RgbTriple colour, RgbTriple backdrop, bool opaque) {
  if (opaque) {
    const RgbTriple shade = mix_colour(backdrop, RgbTriple{0, 0, 0}, S);
    return pack(U <= 0 ? shade : mix_colour(shade, colour, U));
  }
  if (U <= 0) return S <= 0 ? 0u : static_cast<std::uint32_t>(round_channel(255 * S)) << 24;
  const double L = S * (1 - U) + U;
  return static_cast<std::uint32_t>(round_channel(255 * L)) << 24 |
         pack(round_channel(colour.red * U / L), round_channel(colour.green * U / L),
              round_channel(colour.blue * U / L));
}

// One row of the shape, image row k.
void render_row(const ShapeKey& key, bool opaque, int m, int k, std::uint32_t* line, int width) {
  const int w = key.width, h = key.height, r = key.radius, bw = key.border_width;
  const int o = key.shadow_offset, b = key.shadow_blur;
  const double A = key.shadow_alpha;
  const double hw = w / 2.0, hh = h / 2.0;
  const double blur = b > 0 ? b : 1;

  // 1. The row's colour and its folded vertical distances (shape and shadow).
  const int y = k - m;
  const RgbTriple row = row_colour(key, y);
  const std::uint32_t row_pixel = pack(row) | (opaque ? 0u : 0xff000000u);
  const bool interior_row = bw < y && y < h - bw - 1;
  const double qy = std::abs(y + 0.5 - hh) - (hh - r);
  const double qs = std::abs(y - o + 0.5 - hh) - (hh - r);

  // Above or below the box's straight middle part (qy > 0, and qs > 0 when there is
  // a shadow), px enters the distances only as max(px, 0) = 0 and max(px, q) = q
  // in the columns between the corners (px <= 0): there every column gets the
  // same pixel, which is computed once.
  const bool flat_row = qy > 0 && (A <= 0 || qs > 0);
  bool have_flat = false;
  std::uint32_t flat = 0;

  // The shape is mirror-symmetric about the box's vertical centre line: columns
  // c and width - 1 - c get the same pixel, so each row computes its left half.
  for (int c = 0; c < (width + 1) / 2; ++c) {
    std::uint32_t& mirror = line[width - 1 - c];
    const int x = c - m;
    // 2. The interior runs from here through the centre to the mirrored column.
    if (interior_row && r < x && x < w - r - 1 && bw < x && x < w - bw - 1) {
      std::fill(line + c, line + (width - c), row_pixel);
      break;
    }
    const bool in_flat_span = flat_row && x >= r && x <= w - r - 1;
    if (in_flat_span && have_flat) {
      line[c] = mirror = flat;
      continue;
    }
    // 3. The shadow. The distance is at least max(px, qs) - r: half a blur beyond, no shadow.
    const double px = std::abs(x + 0.5 - hw) - (hw - r);
    double S = 0;
    if (A > 0 && std::max(px, qs) - r < blur * 0.5) {
      double ts = std::clamp(0.5 - rounded_distance(px, qs, r) / blur, 0.0, 1.0);
      S = A * ts * ts * (3 - 2 * ts);
    }
    // 4. The coverage. A pixel outside the box's rectangle lies at least half a pixel out: none.
    const bool outside = x < 0 || x >= w || y < 0 || y >= h;
    const double d = outside ? 0.5 : rounded_distance(px, qy, r);
    const double U = std::min(0.5 - d, 1.0);
    // 5. The border band, towards the border colour within bw of the edge.
    RgbTriple colour = row;
    if (U > 0 && bw > 0 && d > -bw) colour = mix_colour(row, key.border, std::clamp((d + bw) / bw, 0.0, 1.0));
    // 6. The pixel.
    line[c] = mirror = compose_pixel(S, U, colour, key.backdrop, opaque);
    if (in_flat_span) {
      flat = line[c];
      have_flat = true;
    }
  }
}

// The image: the box and its margin, row by row; the straight-alpha form also
// gets its opaque runs, inked bounds and solid rectangle.
ShapeImage render_shape(const ShapeKey& key, bool opaque) {
  ShapeImage out;
  out.margin = shape_margin(key);
  out.width = key.width + 2 * out.margin;
  out.height = key.height + 2 * out.margin;
  out.pixels.assign(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height), 0);
  for (int k = 0; k < out.height; ++k)
    render_row(key, opaque, out.margin, k, out.pixels.data() + static_cast<std::size_t>(k) * out.width,
               out.width);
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
    auto* row =
        reinterpret_cast<std::uint32_t*>(back->data + static_cast<std::ptrdiff_t>(j) * back->bytes_per_line);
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
  for (int field :
       {key.width, key.height, key.radius, key.border_width, key.shadow_offset, key.shadow_blur}) {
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
bool draw_bands_around_solid(Display* display, Drawable d, GC gc, const ShapeImage& shape, int left,
                             int upper, int X0, int Y0, int X1, int Y1) {
  const int SX0 = std::max(left + shape.solid_x0, X0), SY0 = std::max(upper + shape.solid_y0, Y0);
  const int SX1 = std::min(left + shape.solid_x1, X1), SY1 = std::min(upper + shape.solid_y1, Y1);
  if (SX0 >= SX1 || SY0 >= SY1) return false;
  struct Band {
    int x0, y0, x1, y1;
    ImageOwner read;
  };
  Band bands[4] = {
      {X0, Y0, X1, SY0, {}}, {X0, SY1, X1, Y1, {}}, {X0, SY0, SX0, SY1, {}}, {SX1, SY0, X1, SY1, {}}};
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
  XPutImage(display, d, gc, solid.image, SX0 - (left + shape.solid_x0), SY0 - (upper + shape.solid_y0), SX0,
            SY0, static_cast<unsigned>(SX1 - SX0), static_cast<unsigned>(SY1 - SY0));
  return true;
}

// A rectangle of the window, [x0, x1) x [y0, y1).
struct Area {
  int x0, y0, x1, y1;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
};

bool screen_shows_smooth_boxes(Display* display) {
  const int screen = DefaultScreen(display);
  return DefaultVisual(display, screen)->c_class == TrueColor && DefaultDepth(display, screen) >= 24;
}

ShapeKey shape_key(int w, int h, int radius, RgbTriple top, RgbTriple bottom, RgbTriple border,
                   double shadow_strength, const RgbTriple* backdrop) {
  ShapeKey key;
  key.width = w;
  key.height = h;
  key.radius = clamp_radius(radius, w, h);
  key.border_width = rounded_look.border_width;
  key.shadow_offset = rounded_look.shadow_offset;
  key.shadow_blur = rounded_look.shadow_blur;
  key.shadow_alpha = shadow_strength * rounded_look.shadow_opacity;
  key.top = top;
  key.bottom = bottom;
  key.border = border;
  key.backdrop = backdrop ? *backdrop : rounded_look.backdrop;
  return key;
}

// The cached shape, rendered on a miss; a miss that finds the cache full empties it first.
const ShapeImage& cached_shape(const ShapeKey& key) {
  auto found = shape_cache.find(key);
  if (found == shape_cache.end()) {
    ShapeImage rendered = render_shape_argb(key);
    ++render_count;
    if (shape_cache.size() > shape_cache_limit) shape_cache.clear();
    found = shape_cache.emplace(key, std::move(rendered)).first;
  }
  fill_solid_pixels(found->second);
  return found->second;
}

// Reads back what the window shows in the area, clipped to the drawable; read
// stays empty when the server refuses. The drawable's size costs a round trip
// of its own, so the area clipped only at the top and left is tried first:
// when it lies inside the drawable (the usual case) that read is the one the
// size would have given. If it is refused, ask for the size, clip, and read
// again; that read decides. False when the size cannot be had; the area comes
// back empty when nothing of it is visible.
bool read_under_shape(Display* display, Drawable d, Area& area, ImageOwner& read) {
  auto read_area = [&] {
    return read_back(display, d, area.x0, area.y0, static_cast<unsigned>(area.width()),
                     static_cast<unsigned>(area.height()));
  };
  if (!area.empty()) read.image = read_area();
  if (read.image) return true;
  Window root;
  int gx, gy;
  unsigned gw, gh, border_px, depth;
  if (!XGetGeometry(display, d, &root, &gx, &gy, &gw, &gh, &border_px, &depth)) return false;
  area.x1 = std::min(static_cast<int>(gw), area.x1);
  area.y1 = std::min(static_cast<int>(gh), area.y1);
  if (area.empty()) return true;
  read.image = read_area();
  if (!read.image) refusals.fetch_add(1);
  return true;
}

// The read-back refused: the whole image, composited over the backdrop colour, at (left, upper).
bool draw_over_backdrop(Display* display, Drawable d, GC gc, const ShapeKey& key, int left, int upper) {
  ShapeImage flat = render_shape_opaque(key);
  ImageOwner put(wrap_pixels(display, flat.pixels.data(), flat.width, flat.height), true);
  if (!put.image) return false;
  XPutImage(display, d, gc, put.image, 0, 0, left, upper, static_cast<unsigned>(flat.width),
            static_cast<unsigned>(flat.height));
  return true;
}

// Blends the shape (its top-left corner at left, upper) over the read-back
// image of the area and puts the result there: in place when the image holds
// 32-bit little-endian words, else pixel by pixel into a buffer of its own.
bool blend_over_window(Display* display, Drawable d, GC gc, const ShapeImage& shape, int left, int upper,
                       const Area& area, XImage* back) {
  const int cw = area.width(), ch = area.height();
  if (blends_in_place(back)) {
    blend_and_put(display, d, gc, shape, left, upper, back, area.x0, area.y0, cw, ch);
    return true;
  }
  std::vector<std::uint32_t> result(static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch));
  for (int j = 0; j < ch; ++j) {
    const std::uint32_t* s =
        shape.pixels.data() + static_cast<std::size_t>(j + area.y0 - upper) * shape.width + (area.x0 - left);
    std::uint32_t* out = result.data() + static_cast<std::size_t>(j) * cw;
    for (int i = 0; i < cw; ++i) {
      const std::uint32_t a = s[i] >> 24;
      out[i] = a == 255 ? (s[i] & 0xffffffu) : blend(s[i], static_cast<std::uint32_t>(XGetPixel(back, i, j)));
    }
  }
  ImageOwner put(wrap_pixels(display, result.data(), cw, ch), true);
  if (!put.image) return false;
  XPutImage(display, d, gc, put.image, 0, 0, area.x0, area.y0, static_cast<unsigned>(cw),
            static_cast<unsigned>(ch));
  return true;
}

}  // namespace

RgbTriple mix_colour(RgbTriple from, RgbTriple to, double f) {
  return {round_channel(from.red + (to.red - from.red) * f),
          round_channel(from.green + (to.green - from.green) * f),
          round_channel(from.blue + (to.blue - from.blue) * f)};
}

int clamp_radius(int radius, int width, int height) {
  return std::max(0, std::min(radius, std::min(width, height) / 2));
}

bool draw_smooth_box(Display* display, Drawable d, GC gc, int x0, int y0, int x1, int y1, int radius,
                     RgbTriple top, RgbTriple bottom, RgbTriple border, double shadow_strength,
                     const RgbTriple* backdrop) {
  // 1. Only a box of 3 x 3 pixels or more, on a true-colour screen of 24 bits or more.
  const int w = x1 - x0, h = y1 - y0;
  if (w <= 2 || h <= 2 || !screen_shows_smooth_boxes(display)) return false;

  // 2. The key; 3. its shape, from the cache.
  const ShapeKey key = shape_key(w, h, radius, top, bottom, border, shadow_strength, backdrop);
  latest_key = key;
  const ShapeImage& shape = cached_shape(key);

  // 4. Where the image goes. Only its inked part is read and put: the blend
  // leaves the rest of the window as it is.
  const int left = x0 - shape.margin, upper = y0 - shape.margin;
  Area area{std::max(left + shape.ink_x0, 0), std::max(upper + shape.ink_y0, 0), left + shape.ink_x1,
            upper + shape.ink_y1};

  // 5. A large box: its solid interior needs no read-back, only the bands around it.
  if (!shape.solid_pixels.empty() && !area.empty() &&
      draw_bands_around_solid(display, d, gc, shape, left, upper, area.x0, area.y0, area.x1, area.y1))
    return true;

  // 6. Read back what the window shows under the image, clipped to the drawable.
  ImageOwner read;
  if (!read_under_shape(display, d, area, read)) return false;
  if (area.empty()) return true;  // nothing of it is visible

  // 7. Refused: draw the shape over the backdrop colour instead.
  if (!read.image) return draw_over_backdrop(display, d, gc, key, left, upper);

  // 8. Blend over it.
  return blend_over_window(display, d, gc, shape, left, upper, area, read.image);
}

std::size_t shape_cache_size() { return shape_cache.size(); }
std::size_t shape_renders() { return render_count; }
ShapeKey last_shape_key() { return latest_key; }
std::size_t refused_read_backs() { return refusals.load(); }
void clear_shape_cache() { shape_cache.clear(); }
