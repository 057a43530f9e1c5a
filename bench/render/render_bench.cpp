// Smoothed boxes on a cache hit, side by side with their floor: one XGetImage
// and one XPutImage of the same clipped area. A miss (rendering the shape) is
// stated as a multiple of the hit. Runs against a private Xvfb it starts.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "gui/themes.h"
#include "pixels.h"
#include "render/smooth_box_internal.h"
#include "xvfb_server.h"

namespace {

// --- the scene: the main window's text view and one button ---

Display* display = nullptr;
Window window = 0;
GC gc = nullptr;

struct Box {
  const char* name;
  int x0, y0, x1, y1, radius;
  double strength;
};
constexpr Box view_box{"view_720x384", 20, 120, 740, 504, 18, 0.5};
constexpr Box button_box{"button_160x34", 20, 52, 180, 86, 8, 1.0};

constexpr RgbTriple top{38, 43, 49}, bottom{21, 26, 32}, border{230, 237, 243};

bool draw(const Box& b) {
  return draw_smooth_box(display, window, gc, b.x0, b.y0, b.x1, b.y1, b.radius, top, bottom, border,
                         b.strength, nullptr);
}

// An area of the window, and the medians measured for one box.
struct Area {
  int x, y;
  unsigned w, h;
};
struct Medians {
  double hit, floor, inked_floor, miss;  // microseconds
  Area area, inked;
};
std::map<std::string, Medians> results;

// With inked_only, only the part of it with any alpha, which is what a hit reads and puts.
Area clipped_area(const Box& b, bool inked_only) {
  draw(b);
  ShapeImage shape = render_shape_argb(last_shape_key());
  int left = b.x0 - shape.margin, upper = b.y0 - shape.margin;
  int X0 = left, Y0 = upper, X1 = left + shape.width, Y1 = upper + shape.height;
  if (inked_only) {
    X0 = left + shape.ink_x0;
    Y0 = upper + shape.ink_y0;
    X1 = left + shape.ink_x1;
    Y1 = upper + shape.ink_y1;
  }
  X0 = std::max(X0, 0);
  Y0 = std::max(Y0, 0);
  X1 = std::min(760, X1);
  Y1 = std::min(560, Y1);
  return {X0, Y0, static_cast<unsigned>(X1 - X0), static_cast<unsigned>(Y1 - Y0)};
}

// --- timed pieces ---

using Clock = std::chrono::steady_clock;

double microseconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// A cache hit, finished at the server.
double time_hit(const Box& b) {
  auto start = Clock::now();
  draw(b);
  XSync(display, False);
  return microseconds(start, Clock::now());
}

// The floor: one read-back and one put of the same clipped area, finished at the server.
double time_floor(const Area& a) {
  auto start = Clock::now();
  const OwnedXImage image =
      read_image(display, window, a.x, a.y, static_cast<int>(a.w), static_cast<int>(a.h));
  if (image) XPutImage(display, window, gc, image.get(), 0, 0, a.x, a.y, a.w, a.h);
  XSync(display, False);
  return image ? microseconds(start, Clock::now()) : -1;
}

double time_miss(const ShapeKey& key) {
  auto start = Clock::now();
  ShapeImage image = render_shape_argb(key);
  benchmark::DoNotOptimize(image.pixels.data());
  return microseconds(start, Clock::now());
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return values[values.size() / 2];
}

// Hit, floor (and for the view a miss) taken in turns, so that a busy machine
// slows all of them alike; the medians and their ratios become counters.
void interleaved(benchmark::State& state, const Box& b, bool with_miss) {
  if (!draw(b)) {
    state.SkipWithError("not smoothed");
    return;
  }
  Area area = clipped_area(b, false), inked = clipped_area(b, true);
  ShapeKey key = last_shape_key();
  unsigned long before = XNextRequest(display);
  draw(b);
  const double requests = static_cast<double>(XNextRequest(display) - before);
  std::vector<double> hits, floors, inked_floors, misses;
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    if (flip) hits.push_back(time_hit(b));
    double f = time_floor(area);
    if (f < 0) {
      state.SkipWithError("read-back refused");
      return;
    }
    floors.push_back(f);
    inked_floors.push_back(time_floor(inked));
    if (!flip) hits.push_back(time_hit(b));
    if (with_miss) misses.push_back(time_miss(key));
  }
  double h = median(hits), f = median(floors), fi = median(inked_floors);
  state.counters["hit_us"] = h;
  state.counters["floor_us"] = f;
  state.counters["inked_floor_us"] = fi;
  state.counters["hit/floor"] = f > 0 ? h / f : 0;
  state.counters["hit/inked_floor"] = fi > 0 ? h / fi : 0;
  state.counters["requests/hit"] = requests;
  results[b.name] = {h, f, fi, with_miss ? median(misses) : 0, area, inked};
  if (with_miss) {
    state.counters["miss_us"] = median(misses);
    state.counters["miss/hit"] = h > 0 ? median(misses) / h : 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  XvfbServer server;
  std::string error;
  if (!start_xvfb(server, 24, 1280, 1024, error, true)) {  // never outlive the benchmark
    std::fprintf(stderr, "bench_render: cannot start Xvfb\n");
    return 1;
  }
  XInitThreads();  // as the program does: the display lock is real
  display = XOpenDisplay(server.display_name.c_str());
  if (!display) {
    stop_xvfb(server);
    return 1;
  }
  int screen = DefaultScreen(display);
  window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 760, 560, 0,
                               BlackPixel(display, screen), 0x0d1117);
  XSelectInput(display, window, StructureNotifyMask);
  XMapWindow(display, window);
  XEvent event;
  do XWindowEvent(display, window, StructureNotifyMask, &event);
  while (event.type != MapNotify);
  gc = DefaultGC(display, screen);
  apply_theme_to_shapes(find_theme("github-dark"));

  benchmark::RegisterBenchmark("interleaved/view_720x384", interleaved, view_box, true)->Iterations(600);
  benchmark::RegisterBenchmark("interleaved/button_160x34", interleaved, button_box, false)->Iterations(4000);

  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("server", "Xvfb 1280x1024x24 (private)");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf(
      "\nRendering: draw_smooth_box on a cache hit against one XGetImage + one XPutImage\n"
      "of the same clipped area (medians, microseconds per call, taken in turns)\n");
  for (const Box* b : {&view_box, &button_box}) {
    if (!results.count(b->name)) continue;
    const Medians& m = results[b->name];
    double r = m.floor > 0 ? m.hit / m.floor : 0;
    std::printf("  %-14s hit %8.1f  floor %8.1f  hit/floor %.3f  (goal <= 1.25: %s)\n", b->name, m.hit,
                m.floor, r, r > 0 && r <= 1.25 ? "met" : "missed");
    std::printf(
        "  %-14s floor area %ux%u; a hit reads and puts only the inked %ux%u, whose own floor is\n"
        "  %-14s %8.1f: hit/inked floor %.3f\n",
        "", m.area.w, m.area.h, m.inked.w, m.inked.h, "", m.inked_floor,
        m.inked_floor > 0 ? m.hit / m.inked_floor : 0);
  }
  if (results.count(view_box.name)) {
    const Medians& m = results[view_box.name];
    double r = m.hit > 0 ? m.miss / m.hit : 0;
    std::printf("  miss: render_shape_argb 720x384 %8.1f = %.3f hits  (goal <= 1: %s)\n", m.miss, r,
                r > 0 && r <= 1.0 ? "met" : "missed");
  }
  XCloseDisplay(display);
  stop_xvfb(server);
  return 0;
}
