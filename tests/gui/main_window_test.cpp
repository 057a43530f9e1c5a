// Frames, exposure repair and the event loop's input handling, in-process on
// a private Xvfb with the main window's styles and widgets.
#include <gtest/gtest.h>

#include "render_fixture.h"

#include "gui/main_window.h"

#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/render_mode.h"
#include "gui/actions.h"
#include "gui/themes.h"
#include "main_window_open.h"
#include "render/caches.h"
#include "render/frame.h"
#include "render/styles.h"
#include "widgets/gui_context.h"
#include "widgets/widgets.h"

namespace {

// The fixture's window has this size at the start of a test. grab_window reads exactly this area,
// so a test that resizes the window must call grab with its own numbers, as the 900x650 one does.
constexpr int window_width = 800, window_height = 600;
constexpr unsigned long white = 0xffffff;

// Left and top edges are inside, right and bottom edges outside: {700, 500, 100, 100} holds x =
// 799 but not x = 800. A default Rect has no width and so holds no point, which the exposure table
// uses for "nothing copied".
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool holds(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

// A window read back as 0xRRGGBB values, row by row.
struct Pixels {
  int width = 0, height = 0;
  std::vector<std::uint32_t> values;
  // Row-major lookup without a bounds check. The cast comes before the multiplication so that the
  // index is computed in std::size_t.
  unsigned long at(int x, int y) const { return values[static_cast<std::size_t>(y) * width + x]; }
  // Compares the sizes as well as the values. Two failed grabs are both empty and thus equal, but
  // grab has already failed the test by then.
  friend bool operator==(const Pixels&, const Pixels&) = default;
};

// The main window's contents on the fixture's window, set up as gui_main does.
class MainWindowTest : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be tested
    // here before display and window are used.
    if (HasFatalFailure()) return;
    // process-wide state left by an earlier server in this process
    forget_render_caches();
    // Overwritten, not freed: a pixmap id still in it would belong to a server that this
    // connection knows nothing of.
    back_buffer = BackBuffer{};
    saved_mode = current_render_mode();
    XSelectInput(display, window, main_window_event_mask);
    wm_delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  }

  // Runs even when SetUp stopped early; saved_mode then still has its initial value. Widgets and
  // gui_context go first, while the display is open, and the base class ends the connection last.
  void TearDown() override {
    drop_main_widgets();
    gui_context = GuiContext{};
    reset_look();
    current_render_mode() = saved_mode;
    XvfbTest::TearDown();
  }

  // Theme (and with it the rounded look), styles, widgets, launch data, first frame.
  void open_window(RenderMode mode, const char* theme_name) {
    // Tests call this once per table row, so the widgets of the previous round are deleted before
    // new ones replace the pointers.
    drop_main_widgets();
    current_render_mode() = mode;
    const Theme* theme = theme_name ? find_theme(theme_name) : nullptr;
    // nullptr means no theme, while a name that find_theme does not know is an error. The ASSERT
    // leaves only this helper, with the old widgets already gone.
    ASSERT_TRUE(theme_name == nullptr || theme != nullptr) << theme_name;
    open_main_window(registry, display, window, theme);
    // Drawn directly and not through an Expose event, so back_buffer has seen no exposure yet when
    // this returns.
    draw_frame();
    // Waits until the server has carried out the drawing, so that a following pixel read sees the
    // finished frame. Queued events are kept.
    XSync(display, False);
  }

  Pixels grab(Drawable d, int width, int height) {
    Pixels p;
    p.values = read_rgb(display, d, 0, 0, width, height);
    // Width and height stay 0 on failure, so at() must not be used on such a result.
    if (p.values.empty()) {
      ADD_FAILURE() << "XGetImage failed";
      return p;
    }
    p.width = width;
    p.height = height;
    return p;
  }
  Pixels grab_window() { return grab(window, window_width, window_height); }

  // Handles every queued event as the loop does, until the queue stays empty.
  void pump() {
    for (;;) {
      // The sync sits inside the outer loop because handling an event can draw and cause new
      // events. Only a round trip to the server brings those into the queue, where XPending can
      // count them.
      XSync(display, False);
      if (XPending(display) == 0) return;
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        // A false result means that the loop should end, which no event pumped here may ask for.
        // The ASSERT then leaves the rest of the queue unhandled.
        ASSERT_TRUE(handle_main_event(event, wm_delete_window));
      }
    }
  }

  // Clears an area with exposures, as the server does when it is uncovered.
  void expose(Rect r) {
    // XClearArea takes a width or height of 0 as "up to the far edge", so {0, 0, 0, 0} clears the
    // whole window. True asks the server for the Expose events that pump then handles.
    XClearArea(display, window, r.x, r.y, static_cast<unsigned>(r.width), static_cast<unsigned>(r.height),
               True);
    pump();
  }

  void pointer(int type, int x, int y, unsigned int button) {
    // The event goes straight to the handler and never through the server, so no real pointer has
    // to move. Press and release share the XButtonEvent layout, and x and y are relative to the
    // window.
    XEvent event{};
    event.xbutton.type = type;
    event.xbutton.display = display;
    event.xbutton.window = window;
    event.xbutton.x = x;
    event.xbutton.y = y;
    event.xbutton.button = button;
    event.xbutton.same_screen = True;
    ASSERT_TRUE(handle_main_event(event, wm_delete_window));
    XSync(display, False);
  }
  void press(int x, int y, unsigned int button = Button1) { pointer(ButtonPress, x, y, button); }
  void release(int x, int y, unsigned int button = Button1) { pointer(ButtonRelease, x, y, button); }

  void key(KeySym keysym) {
    XEvent event = key_press_event(display, window, keysym);
    // Keycode 0 stands for a keysym that no key of the server's keyboard produces; the handler
    // would then be tested with a key that does not exist.
    ASSERT_NE(event.xkey.keycode, 0u);
    ASSERT_TRUE(handle_main_event(event, wm_delete_window));
    XSync(display, False);
  }

  // gui_context.styles points at this member once a window is open. TearDown empties gui_context
  // before the fixture and this registry are destroyed.
  StyleRegistry registry;
  Atom wm_delete_window = 0;
  RenderMode saved_mode = RenderMode::retained;
  // Built before SetUp runs, so each test starts with the variable unset whatever the calling
  // shell exports. Changes made with set() count from the next open_window, which picks the look.
  ScopedEnv rounded_env{"TESSERA_ROUNDED", nullptr};
};

const char* mode_name(RenderMode mode) {
  switch (mode) {
    case RenderMode::immediate:
      return "immediate";
    case RenderMode::dirty:
      return "dirty";
    case RenderMode::retained:
      return "retained";
  }
  // Reached only by a value outside the enumerators. There is no default label, so a compiler can
  // still warn about an enumerator without a case.
  return "?";
}

// --- exposures ---

TEST_F(MainWindowTest, EveryRenderModeRepairsExposuresToTheFullRedraw) {
  struct Case {
    RenderMode mode;
    const char* theme;
  };
  const Case cases[] = {
      {RenderMode::immediate, nullptr},    {RenderMode::dirty, nullptr},
      {RenderMode::retained, nullptr},     {RenderMode::immediate, "github-light"},
      {RenderMode::dirty, "github-light"}, {RenderMode::retained, "github-light"},
      {RenderMode::dirty, "tokyo-night"},  {RenderMode::retained, "tokyo-night"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(mode_name(c.mode)) + " " + (c.theme ? c.theme : "no theme"));
    // Each round starts without a snapshot, so the first exposure has to be answered by drawing
    // and only the later ones can be answered by copying.
    back_buffer = BackBuffer{};
    open_window(c.mode, c.theme);
    // The reference is the frame that open_window drew, before any repair took place; every later
    // grab in this round is compared with it.
    const Pixels full_redraw = grab_window();

    expose({0, 0, 0, 0});  // the whole window, as on the first map
    EXPECT_TRUE(grab_window() == full_redraw);
    // The first exposure leaves a snapshot behind in dirty and retained mode. Immediate mode must
    // have neither a valid flag nor a pixmap.
    EXPECT_EQ(back_buffer.valid, c.mode != RenderMode::immediate);
    EXPECT_EQ(back_buffer.pixmap != 0, c.mode != RenderMode::immediate);

    expose({100, 90, 250, 300});  // across buttons, label strip and view
    EXPECT_TRUE(grab_window() == full_redraw);

    // Destroying a window on top makes the server itself uncover x 50 to 449 and y 40 to 339, so
    // these exposures come from the server's own clipping and not from XClearArea.
    const Window cover = make_mapped_window(50, 40, 400, 300, BlackPixel(display, screen));
    XDestroyWindow(display, cover);
    pump();
    EXPECT_TRUE(grab_window() == full_redraw);

    // The next round overwrites back_buffer, and with it the only copy of this id, so the pixmap
    // has to be freed here.
    if (back_buffer.pixmap) XFreePixmap(display, back_buffer.pixmap);
  }
}

// Calls present_exposed directly on a cleared window instead of pumping events. A pixel that was
// not copied stays white, which shows the exact extent of the copy.
TEST_F(MainWindowTest, DirtyModeCopiesOnlyTheOverlapWhileRetainedCopiesEverything) {
  struct Case {
    RenderMode mode;
    Rect exposed;
    Rect copied;  // what must come back from the snapshot; the rest stays cleared
  };
  const Rect all{0, 0, window_width, window_height};
  // The copied part is the exposed rectangle clipped to 800x600. For {-50, -40, 200, 150} the far
  // edges are -50 + 200 = 150 and -40 + 150 = 110, which leaves {0, 0, 150, 110}.
  const Case cases[] = {
      {RenderMode::dirty, {100, 60, 300, 200}, {100, 60, 300, 200}},
      {RenderMode::dirty, {-50, -40, 200, 150}, {0, 0, 150, 110}},      // partly outside
      {RenderMode::dirty, {700, 500, 300, 300}, {700, 500, 100, 100}},  // past the far edges
      {RenderMode::dirty, {900, 700, 50, 50}, {}},                      // wholly outside
      {RenderMode::dirty, {10, 10, 0, 50}, all},                        // no width: everything
      {RenderMode::retained, {100, 60, 10, 10}, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(mode_name(c.mode)) + " " + std::to_string(c.exposed.x) + "," +
                 std::to_string(c.exposed.y) + " " + std::to_string(c.exposed.width) + "x" +
                 std::to_string(c.exposed.height));
    back_buffer = BackBuffer{};
    open_window(c.mode, nullptr);
    // With no snapshot yet there is nothing to copy, so the answer is false and the caller must
    // draw. The call also notes the exposure, which makes the next draw_frame take a snapshot.
    ASSERT_FALSE(present_exposed(display, window, 0, 0, window_width, window_height));
    draw_frame();
    ASSERT_TRUE(back_buffer.valid);
    const Pixels frame = grab_window();

    // Zero sizes clear the whole window. False suppresses Expose events, so nothing but the call
    // below can bring pixels back.
    XClearArea(display, window, 0, 0, 0, 0, False);
    EXPECT_TRUE(
        present_exposed(display, window, c.exposed.x, c.exposed.y, c.exposed.width, c.exposed.height));
    const Pixels after = grab_window();
    int wrong = 0;
    // Counts the differing pixels and checks the sum once; a check per pixel could report up to
    // 480000 failures for one case.
    for (int y = 0; y < window_height; ++y)
      for (int x = 0; x < window_width; ++x)
        if (after.at(x, y) != (c.copied.holds(x, y) ? frame.at(x, y) : white)) ++wrong;
    EXPECT_EQ(wrong, 0);
    if (back_buffer.pixmap) XFreePixmap(display, back_buffer.pixmap);
  }
}

// Each round follows the contract of the event loop: a false result from present_exposed means
// draw a frame. The rounds after the first draw with the exposed flag already set, and even that
// must not create a pixmap.
TEST_F(MainWindowTest, ImmediateModeRedrawsEverySeriesOfExposuresAndKeepsNoSnapshot) {
  open_window(RenderMode::immediate, "github-light");
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(present_exposed(display, window, 0, 0, 10, 10));
    draw_frame();
  }
  EXPECT_TRUE(back_buffer.exposed);
  EXPECT_EQ(back_buffer.pixmap, 0u);
  EXPECT_FALSE(back_buffer.valid);
}

// Fixes the order of steps: start-up frame without snapshot, exposure noted, next frame copied.
// grab accepts any Drawable, so the pixmap can be compared with the window directly.
TEST_F(MainWindowTest, FirstExposureTakesTheFirstSnapshot) {
  open_window(RenderMode::retained, nullptr);
  EXPECT_EQ(back_buffer.pixmap, 0u) << "the start-up frame is never snapshotted";
  EXPECT_FALSE(back_buffer.exposed);

  EXPECT_FALSE(present_exposed(display, window, 0, 0, window_width, window_height));
  EXPECT_TRUE(back_buffer.exposed);
  draw_frame();
  EXPECT_TRUE(back_buffer.valid);
  EXPECT_NE(back_buffer.pixmap, 0u);
  EXPECT_EQ(back_buffer.window, window);
  EXPECT_EQ(back_buffer.width, window_width);
  EXPECT_EQ(back_buffer.height, window_height);
  EXPECT_TRUE(grab(back_buffer.pixmap, window_width, window_height) == grab_window());
}

TEST_F(MainWindowTest, ResizeMakesANewSnapshotOfTheNewSize) {
  open_window(RenderMode::retained, "github-light");
  expose({0, 0, 0, 0});
  ASSERT_TRUE(back_buffer.valid);

  XResizeWindow(display, window, 900, 650);
  XSync(display, False);
  // The request is for 900x650 while the snapshot measures 800x600. It must be refused and marked
  // invalid, since copying it would leave the new strips at the right and bottom empty.
  EXPECT_FALSE(present_exposed(display, window, 0, 0, 900, 650));
  EXPECT_FALSE(back_buffer.valid);
  draw_frame();
  EXPECT_TRUE(back_buffer.valid);
  EXPECT_EQ(back_buffer.width, 900);
  EXPECT_EQ(back_buffer.height, 650);
  const Pixels full_redraw = grab(window, 900, 650);
  EXPECT_TRUE(grab(back_buffer.pixmap, 900, 650) == full_redraw);

  // This pump also handles whatever events the resize has left in the queue, so the new snapshot
  // has to survive those too.
  expose({0, 0, 0, 0});  // repaired from the new snapshot
  EXPECT_TRUE(grab(window, 900, 650) == full_redraw);
}

TEST_F(MainWindowTest, FrameDrawnWhileUnmappedLeavesTheSnapshotAlone) {
  open_window(RenderMode::retained, nullptr);
  expose({0, 0, 0, 0});
  ASSERT_TRUE(back_buffer.valid);
  const Pixmap pixmap = back_buffer.pixmap;
  // The contents are copied out beforehand because an unchanged pixmap id would not show that its
  // pixels were overwritten.
  const Pixels snapshot = grab(pixmap, window_width, window_height);

  XUnmapWindow(display, window);
  XSync(display, False);
  // Gives the next frame a different look. Drawing into an unmapped window has no effect, so a
  // snapshot taken from it could not hold a proper frame.
  label_set_text(*main_widgets.action_label, "drawn while unmapped");
  draw_frame();
  XSync(display, False);
  EXPECT_TRUE(back_buffer.valid);
  EXPECT_EQ(back_buffer.pixmap, pixmap);
  EXPECT_TRUE(grab(pixmap, window_width, window_height) == snapshot);
}

TEST_F(MainWindowTest, FrameDrawnWhilePartlyCoveredIsNotRepairedFromAStaleSnapshot) {
  for (RenderMode mode : {RenderMode::dirty, RenderMode::retained}) {
    SCOPED_TRACE(mode_name(mode));
    back_buffer = BackBuffer{};
    open_window(mode, nullptr);
    expose({0, 0, 0, 0});
    ASSERT_TRUE(back_buffer.valid);

    // another window lies over the action label while a new frame is drawn
    const Window cover = make_mapped_window(0, 90, 400, 45, BlackPixel(display, screen));
    pump();
    // The cover spans x 0 to 399 and y 90 to 134, and the label runs from 20,100 to 740,122, so
    // the start of the new text is drawn where the server discards it. The snapshot from before
    // still has the old text.
    label_set_text(*main_widgets.action_label, "scan: rc 0");
    draw_frame();
    pump();
    XDestroyWindow(display, cover);
    pump();
    // Has to be read before the draw_frame below, which repaints everything and serves as the
    // reference.
    const Pixels repaired = grab_window();

    draw_frame();
    XSync(display, False);
    EXPECT_TRUE(repaired == grab_window()) << "the uncovered label must show the new text";
    if (back_buffer.pixmap) XFreePixmap(display, back_buffer.pixmap);
  }
}

// --- buttons ---

// Scan button 20,52 - 180,86: a fill pixel left of the caption and a pixel of the focus ring.
constexpr int fill_x = 28, fill_y = 57, ring_x = 23, ring_y = 69;

// The ring pixel lies 3 pixels inside the left edge at half height, (52 + 86) / 2 = 69. The second
// button starts at x = 340, so its ring is looked up at 343.
TEST_F(MainWindowTest, PressedAndFocusedButtonsShowTheirLooks) {
  struct Case {
    const char* theme;
    const char* rounded;  // TESSERA_ROUNDED, nullptr = unset
    bool exact_fill;      // plain boxes: the fill is exactly the style colour
    unsigned long fill, pressed_fill, ring;
  };
  // Zeros in the rows without exact_fill are never compared; those rows only check that pressing
  // changes the fill and that the ring has its colour.
  const Case cases[] = {
      {nullptr, nullptr, true, 0xe1e1e1, 0x787878, 0x3c3c3c},
      {"nord", "off", true, 0x3b4252, 0x4c566a, 0xeceff4},
      {"nord", nullptr, false, 0, 0, 0xeceff4},
      {"github-light", nullptr, false, 0, 0, 0x1f2328},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.theme ? c.theme : "no theme") + (c.rounded ? " rounded off" : ""));
    // Must come before open_window, which settles the look together with the theme.
    rounded_env.set(c.rounded);
    back_buffer = BackBuffer{};
    open_window(RenderMode::retained, c.theme);
    const unsigned long idle_fill = pixel_at(window, fill_x, fill_y);
    const unsigned long idle_ring = pixel_at(window, ring_x, ring_y);
    EXPECT_NE(idle_ring, c.ring) << "no ring before the first press";

    press(100, 60);
    EXPECT_TRUE(main_widgets.scan_button->pressed);
    EXPECT_TRUE(main_widgets.scan_button->base.has_focus);
    const unsigned long pressed_fill = pixel_at(window, fill_x, fill_y);
    EXPECT_NE(pressed_fill, idle_fill);
    EXPECT_EQ(pixel_at(window, ring_x, ring_y), c.ring);

    release(600, 300);  // dragged off: nothing runs, the frame is redrawn
    EXPECT_FALSE(main_widgets.scan_button->pressed);
    EXPECT_EQ(main_widgets.action_label->base.text, "mock data (launch)");
    EXPECT_EQ(pixel_at(window, fill_x, fill_y), idle_fill);
    EXPECT_EQ(pixel_at(window, ring_x, ring_y), c.ring) << "focus stays";

    press(400, 60);  // a second button: the first keeps its ring
    EXPECT_EQ(pixel_at(window, ring_x, ring_y), c.ring);
    EXPECT_EQ(pixel_at(window, 343, ring_y), c.ring);
    // Inside the second button, so this release does run its action and changes the action label.
    // The next round is not affected because open_window builds new widgets.
    release(400, 60);

    if (c.exact_fill) {
      EXPECT_EQ(idle_fill, c.fill);
      EXPECT_EQ(pressed_fill, c.pressed_fill);
    }
  }
}

TEST_F(MainWindowTest, ReleaseRunsTheActionOnlyInsideThePressedButton) {
  open_window(RenderMode::retained, nullptr);
  press(400, 60);
  release(400, 200);  // outside: nothing runs
  EXPECT_EQ(main_widgets.action_label->base.text, "mock data (launch)");
  press(400, 60);
  // Keeps whatever the action prints out of the test's own output; the captured text is dropped.
  testing::internal::CaptureStdout();
  // Far from the point of the press but within 340 to 530 and 52 to 86: what counts is the same
  // button, not the same spot.
  release(520, 80);  // still inside "Show example data"
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(main_widgets.action_label->base.text, "mock data");
  EXPECT_FALSE(main_widgets.example_button->pressed);
}

TEST_F(MainWindowTest, ReleaseWithNothingPressedDoesNotRedraw) {
  open_window(RenderMode::retained, nullptr);
  // a mark no frame would leave: a redraw clears the window first
  XSetForeground(display, DefaultGC(display, screen), BlackPixel(display, screen));
  XFillRectangle(display, window, DefaultGC(display, screen), 600, 560, 10, 10);
  XSync(display, False);
  // The mark lies below the status label, which ends at y = 542, so it can vanish only through a
  // clear of the window. Both releases come without a press before them.
  release(100, 60);
  release(100, 60, Button3);
  EXPECT_EQ(pixel_at(window, 605, 565), 0u);
  press(100, 60);
  release(100, 60, Button3);  // only button 1 ends a press
  EXPECT_TRUE(main_widgets.scan_button->pressed);
}

TEST_F(MainWindowTest, PressWithAnotherMouseButtonIsNotAButtonPress) {
  open_window(RenderMode::retained, nullptr);
  press(100, 60, Button3);
  EXPECT_FALSE(main_widgets.scan_button->pressed);
  EXPECT_FALSE(main_widgets.scan_button->base.has_focus);
  // an insensitive button lets the press through to the next one in line
  main_widgets.scan_button->base.sensitive = false;
  press(100, 60);
  EXPECT_FALSE(main_widgets.scan_button->pressed);
  // The view starts at y = 128, so a press at y = 60 that the insensitive button refuses finds no
  // other taker and changes no focus.
  EXPECT_FALSE(main_widgets.output_view->base.has_focus);
}

TEST_F(MainWindowTest, ReturnAndSpaceActivateTheFirstFocusedButtonElseGoToTheView) {
  // open_window in each round brings back the launch text and unfocused widgets, so the second key
  // does not profit from the first.
  for (KeySym k : {XK_Return, XK_space}) {
    SCOPED_TRACE(k == XK_Return ? "Return" : "space");
    open_window(RenderMode::retained, nullptr);
    key(k);  // no button has focus yet: the unfocused view refuses it
    EXPECT_EQ(main_widgets.action_label->base.text, "mock data (launch)");

    press(400, 60);
    release(400, 200);  // focus without running the action
    ASSERT_EQ(main_widgets.action_label->base.text, "mock data (launch)");
    key(k);
    EXPECT_EQ(main_widgets.action_label->base.text, "mock data");
  }
}

TEST_F(MainWindowTest, KeysReachTheFocusedView) {
  open_window(RenderMode::retained, nullptr);
  const Pixels unfocused = grab_window();
  press(300, 300);
  ASSERT_TRUE(main_widgets.output_view->base.has_focus);
  const Pixels focused = grab_window();
  EXPECT_FALSE(focused == unfocused) << "focus outline and cursor";
  // Set directly, since the press has put the cursor wherever it hit the text. From 0, a working
  // End key must give a larger value.
  main_widgets.output_view->cursor = 0;
  key(XK_End);
  EXPECT_GT(main_widgets.output_view->cursor, 0);
  EXPECT_FALSE(grab_window() == focused) << "the cursor moved on screen";
}

TEST_F(MainWindowTest, RoundedCornersRejectPressesOnlyWhileTheLookIsOn) {
  struct Case {
    const char* theme;
    const char* rounded;
    bool corners_hit;
  };
  // Without a theme the look is off, so corner pixels hit even with the variable unset.
  const Case cases[] = {
      {"github-light", nullptr, false}, {"github-light", "off", true}, {"github-light", "0", true},
      {"tokyo-night", "OFF", false},  // only exactly "0" or "off" veto the look
      {nullptr, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.theme ? c.theme : "no theme") +
                 " TESSERA_ROUNDED=" + (c.rounded ? c.rounded : "unset"));
    rounded_env.set(c.rounded);
    open_window(RenderMode::retained, c.theme);
    press(20, 128);  // the view's top-left corner pixel
    EXPECT_EQ(main_widgets.output_view->base.has_focus, c.corners_hit);
    press(20, 52);  // the scan button's top-left corner pixel
    EXPECT_EQ(main_widgets.scan_button->pressed, c.corners_hit);
    // Ends a press outside all buttons so that the next one starts from an unpressed state. When
    // the corner was refused, nothing is pressed and this does nothing.
    release(600, 300);
    press(28, 60);  // inside the rounding: always a hit
    EXPECT_TRUE(main_widgets.scan_button->pressed);
    release(600, 300);
    // 18 pixels below the top corner and 16 above the bottom one. Only the corners may be cut off,
    // not the whole left column.
    press(20, 70);  // on the left edge, clear of the corners
    EXPECT_TRUE(main_widgets.scan_button->pressed);
    release(600, 300);
  }
}

TEST_F(MainWindowTest, OnlyWmDeleteWindowClosesTheWindow) {
  open_window(RenderMode::retained, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.format = 32;
  // The protocol atom travels in data.l[0], so a window manager message with another atom there
  // must keep the loop running, which is what true means.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_TAKE_FOCUS", False));
  EXPECT_TRUE(handle_main_event(event, wm_delete_window));
  event.xclient.message_type = XInternAtom(display, "SOMETHING_ELSE", False);  // the type is not compared
  event.xclient.data.l[0] = static_cast<long>(wm_delete_window);
  EXPECT_FALSE(handle_main_event(event, wm_delete_window));
}

// Another client destroying the main window ends the loop as the close request
// does; the destruction of any other window is none of its business.
TEST_F(MainWindowTest, DestroyNotifyOfTheMainWindowClosesIt) {
  open_window(RenderMode::retained, nullptr);
  XEvent event{};
  event.xdestroywindow.type = DestroyNotify;
  event.xdestroywindow.event = window;
  // The event field names the main window both times, so only the window field can decide. No
  // window is really destroyed, and TearDown still finds it alive.
  event.xdestroywindow.window = DefaultRootWindow(display);
  EXPECT_TRUE(handle_main_event(event, wm_delete_window));
  event.xdestroywindow.window = window;
  EXPECT_FALSE(handle_main_event(event, wm_delete_window));
}

TEST(MainWindowGeometry, FollowsGeometryAndFullscreen) {
  struct Case {
    int width, height;
    bool fullscreen;
    int screen_width, screen_height;
    WindowGeometry expected;
  };
  // Zero sizes give 760x560, and the place is 20,20 in either windowed case. Fullscreen ignores
  // the requested size and stays 2 below the screen in each direction: 1920 - 2 = 1918 and 1080 -
  // 2 = 1078.
  const Case cases[] = {
      {0, 0, false, 1280, 1024, {20, 20, 760, 560}},
      {1024, 700, false, 1280, 1024, {20, 20, 1024, 700}},
      {1024, 700, true, 1920, 1080, {0, 0, 1918, 1078}},
      {0, 0, true, 1280, 1024, {0, 0, 1278, 1022}},
  };
  for (const Case& c : cases) {
    CommonOptions options;
    options.width = c.width;
    options.height = c.height;
    options.fullscreen = c.fullscreen;
    const WindowGeometry g = main_window_geometry(options, c.screen_width, c.screen_height);
    EXPECT_EQ(g.x, c.expected.x);
    EXPECT_EQ(g.y, c.expected.y);
    EXPECT_EQ(g.width, c.expected.width);
    EXPECT_EQ(g.height, c.expected.height);
  }
}

TEST_F(MainWindowTest, WindowBackgroundIsTheThemeBackgroundOrWhite) {
  EXPECT_EQ(window_background_pixel(display, screen, nullptr), WhitePixel(display, screen));
  // A pixel equals 0xRRGGBB only on a TrueColor screen with red in the high byte. A theme name
  // that is not found would yield white and fail here as well.
  EXPECT_EQ(window_background_pixel(display, screen, find_theme("github-dark")), 0x0d1117u);
  EXPECT_EQ(window_background_pixel(display, screen, find_theme("solarized-light")), 0xfdf6e3u);
}

TEST_F(MainWindowTest, StylesAndWidgetsAreSetUpAsTheWindowNeedsThem) {
  open_window(RenderMode::retained, "nord");
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(registry.entries.size(), 2u);
  EXPECT_EQ(registry.entries[0].name, "default");
  EXPECT_EQ(registry.entries[1].name, "dark");
  EXPECT_EQ(registry.current, 0);
  EXPECT_EQ(registry.entries[0].background_rgb, (RgbTriple{0x3b, 0x42, 0x52}));
  EXPECT_EQ(registry.entries[0].pressed_rgb, (RgbTriple{0x4c, 0x56, 0x6a}));
  EXPECT_EQ(registry.entries[1].background_rgb, (RgbTriple{45, 45, 48}));
  EXPECT_EQ(registry.entries[0].corner_radius, 6);
  EXPECT_NE(registry.entries[0].font, nullptr);
  EXPECT_EQ(gui_context.styles, &registry);
  EXPECT_EQ(gui_context.gc, DefaultGC(display, screen));
  EXPECT_FALSE(main_widgets.output_view->editable);
  EXPECT_EQ(main_widgets.action_label->base.text, "mock data (launch)");
  EXPECT_EQ(main_widgets.status_label->base.text, "example processes, nothing was scanned");
  struct Edges {
    const Widget* w;
    int x0, y0, x1, y1;
  };
  // The fixed points used by the other tests, such as 100,60 or 400,60 or 300,300, rely on these
  // edges. Whoever moves a widget has to move those points too.
  const Edges edges[] = {
      {&main_widgets.heading_label->base, 20, 17, 740, 39},
      {&main_widgets.scan_button->base, 20, 52, 180, 86},
      {&main_widgets.selftest_button->base, 190, 52, 330, 86},
      {&main_widgets.example_button->base, 340, 52, 530, 86},
      {&main_widgets.action_label->base, 20, 100, 740, 122},
      {&main_widgets.output_view->base, 20, 128, 740, 512},
      {&main_widgets.status_label->base, 20, 520, 740, 542},
  };
  for (const Edges& e : edges) {
    SCOPED_TRACE(e.w->text);
    EXPECT_EQ(e.w->x0, e.x0);
    EXPECT_EQ(e.w->y0, e.y0);
    EXPECT_EQ(e.w->x1, e.x1);
    EXPECT_EQ(e.w->y1, e.y1);
  }
  for (Button* b : {main_widgets.scan_button, main_widgets.selftest_button, main_widgets.example_button})
    EXPECT_TRUE(static_cast<bool>(b->clicked));
}

}  // namespace
