// The built program's window under a private Xvfb, driven the way a person
// would: clicks and keys through xdotool, the close button through
// WM_DELETE_WINDOW, and what shows on screen compared with the same frame
// rendered in this process on the same server.
#include "render_fixture.h"
#include "sampler_support.h"

#include <X11/Xutil.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/run_result.h"
#include "gui/actions.h"
#include "gui/main_window.h"
#include "gui/screenshot.h"
#include "gui/themes.h"
#include "main_window_open.h"
#include "monitor/example.h"
#include "render/caches.h"
#include "render/frame.h"
#include "render/styles.h"
#include "run_binary.h"
#include "widgets/gui_context.h"
#include "widgets/widgets.h"

namespace {

using namespace sampler_support;

constexpr int screen_width = 1800, screen_height = 1300;
constexpr int app_width = 760, app_height = 560;
constexpr int settle_ms = 20000;  // generous: sanitizer builds draw slowly

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};
const Rect whole{0, 0, app_width, app_height};
const Rect action_strip{20, 100, 720, 22};
const Rect view_area{20, 128, 721, 385};
const Rect status_strip{20, 520, 720, 22};

// Polls until the condition holds or the time is up; true when it held.
bool eventually(const std::function<bool()>& condition, int timeout_ms = settle_ms) {
  const long long deadline = now_ms() + timeout_ms;
  for (;;) {
    if (condition()) return true;
    if (now_ms() > deadline) return false;
    usleep(20000);
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string find_in_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// The program running in the background, its output going to files.
struct RunningProgram {
  pid_t pid = -1;
  std::string out_path, err_path;
  int status = -1;  // exit status once reaped, 128 + signal when killed
  std::string out() const { return read_file(out_path); }
  std::string err() const { return read_file(err_path); }
};

class WindowE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(start_xvfb(server, 24, screen_width, screen_height, error)) << error;
    display = XOpenDisplay(server.display_name.c_str());
    ASSERT_NE(display, nullptr);
    ASSERT_FALSE(temp.path.empty());
    forget_render_caches();
  }

  void TearDown() override {
    if (HasFailure() && !diagnosed) std::fprintf(stderr, "%s\n", diagnosis("the test failed").c_str());
    if (program.pid > 0) {
      kill(program.pid, SIGKILL);
      waitpid(program.pid, nullptr, 0);
    }
    drop_reference();
    if (display) XCloseDisplay(display);
    stop_xvfb(server);
  }

  // The program with DISPLAY set to our server, the TESSERA_ settings only as given.
  void start(const std::vector<std::string>& args, const std::vector<std::string>& env_changes = {}) {
    program.out_path = dir + "/stdout";
    program.err_path = dir + "/stderr";
    const pid_t pid =
        spawn_prioscope(args, server.display_name, program.err_path, program.out_path, env_changes);
    ASSERT_GT(pid, 0);
    program.pid = pid;
  }

  // Waits for the program to end; false (and killed) when it does not in time.
  bool wait_exit(int timeout_ms = settle_ms) {
    program.status = wait_child(program.pid, timeout_ms);
    program.pid = -1;
    return program.status != -1;
  }

  ChildResult xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {find_in_path("xdotool")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_binary(argv, ChildEnv{{"DISPLAY=" + server.display_name}}, settle_ms);
  }

  // The program's window, found by its title as a person's tools find it.
  Window find_window() {
    const ChildResult found = xdotool({"search", "--sync", "--name", window_title});
    EXPECT_EQ(found.status, 0) << found.err;
    return static_cast<Window>(std::strtoul(found.out.c_str(), nullptr, 10));
  }

  void click(Window w, int x, int y) {
    const ChildResult r = xdotool(
        {"mousemove", "--window", std::to_string(w), std::to_string(x), std::to_string(y), "click", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
  }

  void key(Window w, const char* name) {
    const ChildResult r = xdotool({"key", "--window", std::to_string(w), name});
    EXPECT_EQ(r.status, 0) << r.err;
  }

  void close_window(Window w) {
    ASSERT_NE(send_delete_window(display, w), 0);
    XSync(display, False);
  }

  // Pixels of a rectangle, or empty when the window cannot be read (yet).
  std::vector<std::uint32_t> grab(Window w, Rect r) {
    return read_rgb(display, w, r.x, r.y, r.width, r.height);
  }

  // The frame the program should show, drawn here by the same code on a
  // window of our own: launch state, then the given changes.
  void render_reference(const Theme* theme, const std::function<void()>& change = {}) {
    drop_reference();
    reference = create_mapped_window(display, 960, 20, app_width, app_height, 1,
                                     window_background_pixel(display, DefaultScreen(display), theme));
    open_main_window(registry, display, reference, theme);
    if (change) without_stdout(change);
    back_buffer = BackBuffer{};
    draw_frame();
    XSync(display, False);
  }

  void drop_reference() {
    if (reference && display) XDestroyWindow(display, reference);
    reference = 0;
    drop_main_widgets();
    gui_context = GuiContext{};
    reset_look();
  }

  // What the program printed so far and where the screen (the program's window
  // and the reference side by side) was saved, for a failure message.
  std::string diagnosis(const std::string& what) {
    diagnosed = true;
    std::string text = what + "\n--- the program's standard output ---\n" + program.out() +
                       "--- the program's standard error ---\n" + program.err() + "---\n";
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string path = "/tmp/prioscope-window-e2e-" + std::string(test->name()) + "-" +
                             std::to_string(getpid()) + "-" + std::to_string(++screens_saved) + ".png";
    if (!display) return text + "no screen: no connection";
    std::string error;
    XLockDisplay(display);
    const bool saved =
        save_window_screenshot(display, DefaultRootWindow(display), screen_width, screen_height, path, error);
    XUnlockDisplay(display);
    return text + (saved ? "screen saved to " + path : "screen not saved: " + error);
  }

  // Waits until the condition holds; on time-out the failure names what was
  // awaited and carries the diagnosis.
  ::testing::AssertionResult waited_for(const std::string& what, const std::function<bool()>& condition) {
    if (eventually(condition)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << diagnosis("timed out waiting for " + what);
  }

  // Once the program's window shows what the reference shows in the rectangle.
  ::testing::AssertionResult shows_reference(Window w, Rect r, const std::string& what) {
    const std::vector<std::uint32_t> expected = grab(reference, r);
    return waited_for(what + " (the reference frame at " + std::to_string(r.x) + "," + std::to_string(r.y) +
                          " " + std::to_string(r.width) + "x" + std::to_string(r.height) + ")",
                      [&] { return grab(w, r) == expected; });
  }

  // The rectangle's pixels once two reads 100 ms apart agree (a frame is complete).
  std::vector<std::uint32_t> settled(Window w, Rect r) {
    std::vector<std::uint32_t> last = grab(w, r), now;
    EXPECT_TRUE(waited_for("a settled frame", [&] {
      usleep(100000);
      now = grab(w, r);
      const bool same = now == last;
      last = now;
      return same;
    }));
    return last;
  }

  void expect_clean_exit(int status) {
    ASSERT_TRUE(wait_exit()) << diagnosis("the program did not end");
    EXPECT_EQ(program.status, status) << program.err();
    EXPECT_EQ(program.err().find("Sanitizer"), std::string::npos) << program.err();
  }

  XvfbServer server;
  Display* display = nullptr;
  TempDir temp{"prioscope-window"};
  const std::string dir = temp.path.string();
  RunningProgram program;
  Window reference = 0;
  StyleRegistry registry;
  bool diagnosed = false;
  int screens_saved = 0;
};

TEST_F(WindowE2eTest, LaunchShowsTheExampleReportOnScreenAndOnStandardOutput) {
  struct Case {
    const char* theme;
    const char* rounded;
  };
  const Case cases[] = {{nullptr, nullptr}, {"github-light", nullptr}, {"tokyo-night", "off"}};
  const std::string example = example_report().output;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.theme ? c.theme : "no theme") + (c.rounded ? " rounded off" : ""));
    std::vector<std::string> args, env;
    if (c.theme) args = {"--theme", c.theme};
    if (c.rounded) env.push_back(std::string("TESSERA_ROUNDED=") + c.rounded);
    ScopedEnv rounded("TESSERA_ROUNDED", c.rounded);
    start(args, env);
    const Window w = find_window();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(waited_for("the example report printed at launch", [&] { return program.out() == example; }));

    render_reference(c.theme ? find_theme(c.theme) : nullptr);
    EXPECT_TRUE(shows_reference(w, whole, "the launch frame"));

    close_window(w);
    expect_clean_exit(0);
    EXPECT_EQ(program.out(), example) << "printed once, at launch";
  }
}

// Each step waits for what only its own action produces: the example report
// printed once more, or an action label that the step before did not leave.
TEST_F(WindowE2eTest, ButtonsAndKeysRunTheActionsAndShowTheirResults) {
  const std::string example = example_report().output;
  start({});
  const Window w = find_window();
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(waited_for("the example report printed at launch", [&] { return program.out() == example; }));
  render_reference(nullptr);
  // Mapped and drawn: from now on clicks reach the buttons.
  ASSERT_TRUE(shows_reference(w, whole, "the launch frame"));

  // "Show example data": printed again, label "mock data", the button focused
  click(w, 435, 69);
  ASSERT_TRUE(waited_for("the example report printed a second time",
                         [&] { return program.out() == example + example; }));
  render_reference(nullptr, [] {
    main_widgets.example_button->base.has_focus = true;
    show_example_data("mock data");
  });
  EXPECT_TRUE(shows_reference(w, whole, "the frame after \"Show example data\""));

  // "Scan processes": "scan: rc 0" on screen (shown after the report was
  // printed), a report after the two example reports, and its last line on screen
  std::size_t printed = program.out().size();
  click(w, 100, 69);
  render_reference(nullptr, [] { label_set_text(*main_widgets.action_label, "scan: rc 0"); });
  ASSERT_TRUE(shows_reference(w, action_strip, "the label \"scan: rc 0\""));
  const std::string scan_report = program.out().substr(printed);
  ASSERT_EQ(count_of(scan_report, " processes scanned, "), 1)
      << diagnosis("the scan printed no single report");
  EXPECT_EQ(scan_report.find("selftest: ok"), std::string::npos) << scan_report;
  render_reference(nullptr, [&] {
    label_set_text(*main_widgets.action_label, "scan: rc 0");
    label_set_text(*main_widgets.status_label, status_line(RunResult{scan_report, {}, 0}));
  });
  EXPECT_TRUE(shows_reference(w, status_strip, "the scan's last line as the status"));

  // "Run selftest"
  printed = program.out().size();
  click(w, 260, 69);
  render_reference(nullptr, [] { label_set_text(*main_widgets.action_label, "selftest: rc 0"); });
  ASSERT_TRUE(shows_reference(w, action_strip, "the label \"selftest: rc 0\""));
  const std::string selftest_report = program.out().substr(printed);
  EXPECT_EQ(count_of(selftest_report, " processes scanned, "), 1) << selftest_report;
  EXPECT_EQ(count_of(selftest_report, "\nselftest: ok ("), 1) << selftest_report;

  // space: the first focused button in line is "Scan processes" (focus is never taken away)
  printed = program.out().size();
  key(w, "space");
  render_reference(nullptr, [] { label_set_text(*main_widgets.action_label, "scan: rc 0"); });
  ASSERT_TRUE(shows_reference(w, action_strip, "the label \"scan: rc 0\" after space"));
  const std::string space_report = program.out().substr(printed);
  EXPECT_EQ(count_of(space_report, " processes scanned, "), 1) << space_report;
  EXPECT_EQ(space_report.find("selftest: ok"), std::string::npos) << space_report;

  // the view: a click focuses it, End moves its cursor on screen
  const std::vector<std::uint32_t> unfocused = settled(w, view_area);
  click(w, 200, 140);
  EXPECT_TRUE(waited_for("the view to show its focus", [&] { return grab(w, view_area) != unfocused; }));
  const std::vector<std::uint32_t> focused = settled(w, view_area);
  key(w, "End");
  EXPECT_TRUE(waited_for("End to move the view's cursor", [&] { return grab(w, view_area) != focused; }));

  close_window(w);
  expect_clean_exit(0);
}

TEST_F(WindowE2eTest, WindowSizeFollowsGeometryAndFullscreen) {
  struct Case {
    std::vector<std::string> args;
    int x, y, width, height;
  };
  const Case cases[] = {
      {{}, 20, 20, 760, 560},
      {{"--geometry", "1024x700"}, 20, 20, 1024, 700},
      {{"--fullscreen"}, 0, 0, screen_width - 2, screen_height - 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "default" : c.args[0]);
    start(c.args);
    const Window w = find_window();
    ASSERT_NE(w, 0u);
    XWindowAttributes a{};
    ASSERT_NE(XGetWindowAttributes(display, w, &a), 0);
    EXPECT_EQ(a.x, c.x);
    EXPECT_EQ(a.y, c.y);
    EXPECT_EQ(a.width, c.width);
    EXPECT_EQ(a.height, c.height);
    EXPECT_EQ(a.border_width, 1);
    close_window(w);
    expect_clean_exit(0);
  }
}

// The program may be gone (a finished screenshot ends it) when a request names
// its window: sampler_support's error handler lets that BadWindow pass.
TEST_F(WindowE2eTest, ClosingTheWindowWritesTheShutdownRowLast) {
  struct Case {
    const char* name;
    bool screenshot;  // the sampler also holds a capture pending when the window closes
  };
  for (const Case c : {Case{"log", false}, Case{"log and pending screenshot", true}}) {
    SCOPED_TRACE(c.name);
    const std::string log = dir + "/logs/" + (c.screenshot ? "shot" : "plain") + ".csv";
    std::vector<std::string> args = {"--logging", log, "--interval", "60"};
    if (c.screenshot) args.insert(args.end(), {"--screenshot", dir + "/shot.png"});
    start(args);
    const Window w = find_window();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(waited_for("the first sample row in " + log, [&] {
      return lines_of(read_file(log)).size() >= 2;
    })) << read_file(log);
    close_window(w);
    expect_clean_exit(0);
    const std::vector<std::string> rows = lines_of(read_file(log));
    ASSERT_EQ(rows.size(), 3u) << read_file(log);
    EXPECT_EQ(rows[0], "timestamp,app,event,process_count,procs_running");
    EXPECT_NE(rows[1].find(",prioscope,sample,"), std::string::npos) << rows[1];
    EXPECT_NE(rows[2].find(",prioscope,shutdown,"), std::string::npos) << rows[2];
  }
}

TEST_F(WindowE2eTest, UnreachableDisplayExitsOneWithTheMessage) {
  for (const char* name : {":65531", ""}) {
    SCOPED_TRACE(std::string("DISPLAY=") + name);
    const ChildResult r = run_binary({prioscope_path()}, ChildEnv{{std::string("DISPLAY=") + name}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "prioscope: cannot open display\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(WindowE2eTest, ForeignLogHeaderExitsTwoBeforeTheWindowIsMapped) {
  const std::string log = dir + "/foreign.csv";
  const std::string foreign = "when,what\n2026-01-01T00:00:00Z,x\n";
  {
    std::ofstream out(log, std::ios::binary);
    out << foreign;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  start({"--logging", log});
  expect_clean_exit(2);
  EXPECT_EQ(program.err().rfind("error: logging file " + log, 0), 0u) << program.err();
  EXPECT_NE(program.err().find("refusing to append/truncate\n"), std::string::npos) << program.err();
  EXPECT_EQ(read_file(log), foreign);

  // a window of our own mapped afterwards shows that maps are being watched
  const int s = DefaultScreen(display);
  const Window probe = XCreateSimpleWindow(display, RootWindow(display, s), 0, 0, 10, 10, 0, 0, 0);
  XMapWindow(display, probe);
  XSync(display, False);
  std::vector<Window> mapped;
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MapNotify) mapped.push_back(event.xmap.window);
  }
  EXPECT_EQ(mapped, std::vector<Window>{probe});
}

}  // namespace
