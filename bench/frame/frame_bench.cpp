// bench_frame: what one frame of the main window costs under the rounded look
// in the retained mode, against the floor of its smoothed boxes (one
// XGetImage plus one XPutImage of each box's visible area), and what a
// Page_Down through a 5000-line report costs from the key to the finished
// frame. Runs on a private Xvfb that it starts and ends itself.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/render_mode.h"
#include "app/run_result.h"
#include "gui/actions.h"
#include "gui/main_window.h"
#include "gui/themes.h"
#include "main_window_open.h"
#include "monitor/report.h"
#include "monitor/scan.h"
#include "pixels.h"
#include "render/boxes.h"
#include "render/caches.h"
#include "render/frame.h"
#include "render/styles.h"
#include "widgets/gui_context.h"
#include "widgets/layout.h"
#include "widgets/widgets.h"
#include "xvfb_server.h"

namespace {

constexpr int window_width = 760, window_height = 560;
constexpr const char* theme_name = "tokyo-night";
constexpr int report_lines = 5000;

// --- the window ---

Display* display = nullptr;
Window window = 0;
StyleRegistry registry;

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};
std::vector<Area> smoothed_areas;  // what the floor reads back and puts

bool open_window(const std::string& name) {
  display = XOpenDisplay(name.c_str());
  if (!display) return false;
  const Theme* theme = find_theme(theme_name);
  unsetenv("TESSERA_ROUNDED");
  current_render_mode() = RenderMode::retained;
  window = create_mapped_window(display, 20, 20, window_width, window_height, 1,
                                window_background_pixel(display, DefaultScreen(display), theme));
  open_main_window(registry, display, window, theme);
  draw_frame();
  // the first exposure: from now on every frame refreshes the snapshot
  if (!present_exposed(display, window, 0, 0, window_width, window_height)) draw_frame();
  XSync(display, False);

  // each smoothed box reaches its shadow margin beyond its edges, clipped to the window
  const int margin = std::abs(rounded_look.shadow_offset) + rounded_look.shadow_blur + 2;
  for (const Widget* w : {&main_widgets.scan_button->base, &main_widgets.selftest_button->base,
                          &main_widgets.example_button->base, &main_widgets.output_view->base}) {
    const int x0 = std::max(w->x0 - margin, 0), y0 = std::max(w->y0 - margin, 0);
    const int x1 = std::min(w->x1 + margin, window_width), y1 = std::min(w->y1 + margin, window_height);
    smoothed_areas.push_back({x0, y0, x1 - x0, y1 - y0});
  }
  return back_buffer.valid;
}

std::string long_report() {
  std::vector<ProcInfo> rows;
  for (int i = 0; i < report_lines - 1; ++i)
    rows.push_back({1000 + i, "worker-" + std::to_string(i), (i % 39) - 20, 20 + (i % 39) - 20, 0, 0});
  std::string out;
  format_report(out, rows, report_lines * 3, false);
  return out;
}

// --- measuring ---

std::map<std::string, std::vector<double>> samples;  // microseconds per iteration

template <typename Before, typename Body>
void timed(benchmark::State& state, const char* figure, Before before, Body body) {
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    before();
    const auto t0 = clock::now();
    body();
    XSync(display, False);  // finished on the server, not only sent
    const auto t1 = clock::now();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(seconds);
    samples[figure].push_back(seconds * 1e6);
  }
}

void nothing() {}

// The same frame without the snapshot: what the retained mode adds on top.
void BM_FrameImmediate(benchmark::State& state) {
  current_render_mode() = RenderMode::immediate;
  timed(state, "frame_immediate", nothing, [] { draw_frame(); });
  current_render_mode() = RenderMode::retained;
}

// Only the four smoothed boxes of the frame, drawn as the painters draw them.
void BM_SmoothedBoxes(benchmark::State& state) {
  GC gc = DefaultGC(display, DefaultScreen(display));
  Style style = find_style(registry, "");
  Style view_style = style;
  const TextView& view = *main_widgets.output_view;
  view_style.background_rgb = view.base_color;
  view_style.background_pixel = alloc_color(display, DefaultScreen(display), view.base_color.red,
                                            view.base_color.green, view.base_color.blue);
  timed(state, "boxes", nothing, [&] {
    for (const Button* b :
         {main_widgets.scan_button, main_widgets.selftest_button, main_widgets.example_button})
      draw_box(display, window, gc, style, b->base.x0, b->base.y0, b->base.x1, b->base.y1);
    fill_box(display, window, gc, view_style, view.base.x0, view.base.y0, view.base.x1, view.base.y1);
  });
}

// The floor: one XGetImage plus one XPutImage of each smoothed box's visible area.
void floor_frame() {
  GC gc = DefaultGC(display, DefaultScreen(display));
  for (const Area& a : smoothed_areas) {
    const OwnedXImage image = read_image(display, window, a.x, a.y, a.width, a.height);
    if (!image) continue;
    XPutImage(display, window, gc, image.get(), 0, 0, a.x, a.y, static_cast<unsigned>(a.width),
              static_cast<unsigned>(a.height));
  }
}

// A frame and the floor taken in turns, so that both see the same machine.
void BM_FrameAgainstFloor(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = clock::now();
    draw_frame();
    XSync(display, False);
    const auto t1 = clock::now();
    floor_frame();
    XSync(display, False);
    const auto t2 = clock::now();
    const double frame = std::chrono::duration<double>(t1 - t0).count();
    const double floor = std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(frame);
    samples["frame"].push_back(frame * 1e6);
    samples["floor"].push_back(floor * 1e6);
  }
}

// The frame alone, not in turns with the floor.
void BM_FrameAlone(benchmark::State& state) {
  timed(state, "frame_alone", nothing, [] { draw_frame(); });
}

// The floor alone, in its own run of iterations like the frame above.
void BM_FloorAlone(benchmark::State& state) { timed(state, "floor_alone", nothing, floor_frame); }

void page_down(benchmark::State& state, const char* figure) {
  TextView& view = *main_widgets.output_view;
  view.base.has_focus = true;
  const int lines = static_cast<int>(text_view_layout(view).size());
  const int visible = text_view_visible_lines(view);
  XEvent event = key_press_event(display, window, XK_Page_Down);
  timed(
      state, figure,
      [&] {
        if (view.top_line + visible >= lines - visible) view.top_line = 0;  // keep it moving
      },
      [&] { handle_main_event(event, 0); });
  view.base.has_focus = false;
  view.top_line = 0;
}

void BM_PageDownExampleReport(benchmark::State& state) { page_down(state, "page_down_example"); }

void BM_PageDownLongReport(benchmark::State& state) {
  TextView& view = *main_widgets.output_view;
  const std::string saved = view.base.text;
  text_view_set_text(view, long_report());
  state.counters["laid_out_lines"] = static_cast<double>(text_view_layout(view).size());
  page_down(state, "page_down_5000");
  text_view_set_text(view, saved);
}

// Page_Down through the long report and a frame with the example report, taken in
// turns in one process, so that both see the same server, core and allocator state.
void BM_PageDownAgainstFrame(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  TextView& view = *main_widgets.output_view;
  const std::string example = view.base.text;
  const std::string report = long_report();
  text_view_set_text(view, report);
  const int lines = static_cast<int>(text_view_layout(view).size());
  const int visible = text_view_visible_lines(view);
  const XEvent event = key_press_event(display, window, XK_Page_Down);
  int top = 0;
  for (auto _ : state) {
    text_view_set_text(view, example);
    view.base.has_focus = false;
    const auto t0 = clock::now();
    draw_frame();
    XSync(display, False);
    const auto t1 = clock::now();
    text_view_set_text(view, report);
    view.base.has_focus = true;
    view.top_line = top + visible >= lines - visible ? 0 : top;  // keep it moving
    XEvent key = event;
    const auto t2 = clock::now();
    handle_main_event(key, 0);
    XSync(display, False);
    const auto t3 = clock::now();
    top = view.top_line;
    const double frame = std::chrono::duration<double>(t1 - t0).count();
    const double page = std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(page);
    samples["frame_with_page"].push_back(frame * 1e6);
    samples["page_with_frame"].push_back(page * 1e6);
  }
  view.base.has_focus = false;
  text_view_set_text(view, example);
}

// One layout of the long report: Page_Down lays it out in the key handler and again in the painter.
void BM_LayoutLongReport(benchmark::State& state) {
  TextView& view = *main_widgets.output_view;
  const std::string saved = view.base.text;
  text_view_set_text(view, long_report());
  timed(state, "layout_5000", nothing, [&] { benchmark::DoNotOptimize(text_view_layout(view)); });
  text_view_set_text(view, saved);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The benchmarks, each run in a process of its own: how much a frame costs depends on
// what the allocator has seen before (glibc moves its heap thresholds after large frees),
// so no figure may inherit another's history.
struct Entry {
  const char* name;
  void (*body)(benchmark::State&);
  int iterations;
};
constexpr int iterations = 400;
const Entry entries[] = {
    {"frame/draw_frame", BM_FrameAlone, iterations},
    {"frame/floor_get_put", BM_FloorAlone, iterations},
    {"frame/draw_frame_then_floor", BM_FrameAgainstFloor, iterations},
    {"frame/draw_frame_immediate", BM_FrameImmediate, iterations},
    {"frame/smoothed_boxes_only", BM_SmoothedBoxes, iterations},
    {"key/page_down_example", BM_PageDownExampleReport, iterations},
    {"key/page_down_5000_lines", BM_PageDownLongReport, iterations / 3},
    {"key/layout_5000_lines", BM_LayoutLongReport, iterations / 3},
    {"key/page_down_5000_then_frame", BM_PageDownAgainstFrame, iterations / 2},
};

// One benchmark in this process, on a server of its own; prints "median FIGURE US" lines.
int run_one(const Entry& entry, int argc, char** argv) {
  XInitThreads();
  XvfbServer server;
  std::string error;
  if (!start_xvfb(server, 24, 1280, 1024, error, true)) {  // never outlive the benchmark
    std::fprintf(stderr, "bench_frame: Xvfb did not start\n");
    return 1;
  }
  const std::string& name = server.display_name;
  if (!open_window(name)) {
    std::fprintf(stderr, "bench_frame: cannot set up the window on %s\n", name.c_str());
    stop_xvfb(server);
    return 1;
  }
  for (int i = 0; i < 20; ++i) draw_frame();  // warm the caches
  XSync(display, False);
  benchmark::RegisterBenchmark(entry.name, entry.body)
      ->UseManualTime()
      ->Iterations(entry.iterations)
      ->Unit(benchmark::kMicrosecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [figure, values] : samples)
    std::printf("median %s %.3f\n", figure.c_str(), median(values));
  std::fflush(stdout);
  return 0;
}

// Runs this program once per benchmark, passes its table through and collects its medians.
bool run_child(const char* self, const Entry& entry, std::map<std::string, double>& medians) {
  int out[2];
  if (pipe(out) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(self, self, "--one", entry.name, "--benchmark_color=false", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return false;
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    char figure[128];
    double value = 0;
    if (std::sscanf(line.c_str(), "median %127s %lf", figure, &value) == 2) {
      medians[figure] = value;
    } else if (line.rfind(entry.name, 0) == 0) {
      std::printf("%s\n", line.c_str());  // the benchmark's own row
    }
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--one") {
    for (const Entry& e : entries)
      if (std::string(argv[2]) == e.name) {
        argv[2] = argv[0];
        return run_one(e, argc - 2, argv + 2);
      }
    std::fprintf(stderr, "bench_frame: no benchmark %s\n", argv[2]);
    return 1;
  }
  std::printf("bench_frame: each row in a process and on an Xvfb of its own (times per iteration)\n");
  std::map<std::string, double> medians;
  for (const Entry& e : entries) {
    if (!run_child("/proc/self/exe", e, medians)) {
      std::fprintf(stderr, "bench_frame: %s did not run\n", e.name);
      return 1;
    }
  }
  auto m = [&medians](const char* figure) { return medians.count(figure) ? medians[figure] : 0.0; };

  // medians and goals
  const double frame = m("frame_alone");
  const double floor = m("floor_alone");
  const double frame_in_turns = m("frame");
  const double floor_in_turns = m("floor");
  const double frame_immediate = m("frame_immediate");
  const double boxes = m("boxes");
  const double page_example = m("page_down_example");
  const double page_long = m("page_down_5000");
  const double layout_long = m("layout_5000");
  const double frame_with_page = m("frame_with_page");
  const double page_with_frame = m("page_with_frame");
  std::printf("\nmedians (microseconds), theme %s, rounded look on, retained mode, %dx%d window\n",
              theme_name, window_width, window_height);
  auto figure = [](const char* what, double us) { std::printf("  %-40s %10.1f\n", what, us); };
  figure("draw_frame", frame);
  figure("floor: XGetImage+XPutImage of 4 boxes", floor);
  figure("draw_frame, in turns with the floor", frame_in_turns);
  figure("floor, in turns with draw_frame", floor_in_turns);
  figure("draw_frame without the snapshot", frame_immediate);
  figure("the four smoothed boxes alone", boxes);
  figure("Page_Down, example report", page_example);
  figure("Page_Down, 5000-line report", page_long);
  figure("text_view_layout, 5000 lines", layout_long);
  figure("draw_frame, in turns with Page_Down", frame_with_page);
  figure("Page_Down 5000 lines, in turns", page_with_frame);
  auto goal = [](const char* what, double ratio, double limit) {
    std::printf("  %-40s %8.3f  (goal <= %.2f) %s\n", what, ratio, limit, ratio <= limit ? "met" : "MISSED");
  };
  auto ratio = [](const char* what, double r) { std::printf("  %-40s %8.3f\n", what, r); };
  std::printf("ratios\n");
  // The goals compare figures taken in turns in one process: figures from separate
  // processes (the rows above) move by up to half between runs.
  if (frame_in_turns > 0 && floor_in_turns > 0)
    goal("frame / floor, in turns", frame_in_turns / floor_in_turns, 1.3);
  if (frame_with_page > 0 && page_with_frame > 0)
    goal("Page_Down 5000 lines / frame, in turns", page_with_frame / frame_with_page, 2.0);
  if (frame > 0 && floor > 0) ratio("frame / floor, separate processes", frame / floor);
  if (frame > 0 && page_long > 0) ratio("Page_Down 5000 / frame, separate processes", page_long / frame);
  if (frame > 0 && page_example > 0) ratio("Page_Down example / frame", page_example / frame);
  return 0;
}
