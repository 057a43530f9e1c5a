/*
 * Paints labels, buttons and text views on an X window and reads the pixels back, comparing where
 * one exact colour appears with the place worked out from font metrics and widget geometry.
 * PainterTest resets the shared style registry and points the global widget context at it, which
 * is where the draw functions get their window, GC and styles. A test clears the window to a known
 * colour, creates a widget, sets its fields, draws it, then probes with at() or ink(). After
 * changing the theme a test has to call register_styles() again, because colours are looked up
 * from current_theme at that moment.
 */
#include "render_fixture.h"

#include "widgets/painters.h"

#include <X11/Xutil.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "gui/themes.h"
#include "render/caches.h"
#include "render/styles.h"
#include "widgets/gui_context.h"
#include "widgets/layout.h"
#include "widgets/widgets.h"

namespace {

constexpr const char* main_font = fixed13;

// Where one colour appears inside a rectangle of the window.
struct Ink {
  // The edges start inverted, so the first matching pixel sets all four through min and max. With
  // a count of 0 they keep these limits and mean nothing.
  int count = 0;
  int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
};

// The main window's styles on the fixture window, the widget context pointing
// at them, and no theme unless a test selects one; the context is restored afterwards.
class PainterTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // lines below would go on with a fixture that is not ready.
    if (HasFatalFailure()) return;
    // Taken before register_styles() overwrites the global, since TearDown puts this value back.
    saved_context_ = gui_context;
    register_styles();
  }

  void TearDown() override {
    gui_context = saved_context_;
    RenderTest::TearDown();
  }

  // The two styles of the main window, in its colours for the selected theme.
  void register_styles() {
    // Starting from an empty registry lets a test call this again after changing the theme: entry
    // 0 is then the newly coloured "default" style and not one left from the previous call.
    registry = StyleRegistry{};
    registry.display = display;
    registry.window = window;
    registry.screen = screen;
    registry.gc = DefaultGC(display, screen);
    const Theme* t = current_theme;
    // The triples are the colours used with no theme, and the tests spell them as pixels: 225 is
    // the 0xe1e1e1 button fill, 120 the 0x787878 pressed fill, 60 the 0x3c3c3c outline and 20 the
    // 0x141414 text. Changing one here means changing the matching constants in the tests.
    add_style(registry, "default", theme_color(t, slot_surface, {225, 225, 225}),
              theme_color(t, slot_border, {120, 120, 120}), theme_color(t, slot_foreground, {60, 60, 60}),
              theme_color(t, slot_foreground, {20, 20, 20}), 6, 1, main_font);
    add_style(registry, "dark", {45, 45, 48}, {20, 20, 22}, {200, 200, 200}, {240, 240, 240}, 6, 1,
              main_font);
    registry.current = 0;
    // The context holds the address of the registry and not a copy, so a later change, such as
    // clearing the entries, reaches the draw functions.
    gui_context = GuiContext{display, screen, window, registry.gc, &registry};
  }

  // Null once the entries are cleared. Tests that measure text assert the font first, because
  // XTextWidth and XTextExtents need a font structure.
  XFontStruct* font() { return registry.entries.empty() ? nullptr : registry.entries[0].font; }

  // Setting the background attribute alone changes no pixels; XClearWindow then repaints the
  // window with it and wipes what the previous case drew.
  void clear_to(unsigned long background) {
    XSetWindowBackground(display, window, background);
    XClearWindow(display, window);
  }

  // Scans an inclusive rectangle, hence the + 1 in the size: x 20 to 740 reads 721 columns. XSync
  // makes the server finish the queued drawing before the read. Pixels are taken row by row, so p
  // has to advance on every pixel, matching or not, to stay in step with x and y. The edges are
  // window coordinates, and an empty read gives a count of 0.
  Ink ink(unsigned long colour, int x0, int y0, int x1, int y1) {
    XSync(display, False);
    Ink found;
    const std::vector<std::uint32_t> rgb = read_rgb(display, window, x0, y0, x1 - x0 + 1, y1 - y0 + 1);
    if (rgb.empty()) return found;
    const std::uint32_t* p = rgb.data();
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x)
        if (*p++ == colour) {
          ++found.count;
          found.left = std::min(found.left, x);
          found.right = std::max(found.right, x);
          found.top = std::min(found.top, y);
          found.bottom = std::max(found.bottom, y);
        }
    return found;
  }

  unsigned long at(int x, int y) {
    XSync(display, False);
    return pixel_at(window, x, y);
  }

  // The ink box XDrawString gives a text drawn at x with the baseline y.
  Ink expected_ink(const std::string& text, int x, int baseline) {
    int direction = 0, ascent = 0, descent = 0;
    XCharStruct overall{};
    XTextExtents(font(), text.data(), static_cast<int>(text.size()), &direction, &ascent, &descent, &overall);
    Ink box;
    // Left bearing and ascent give the first column and row directly, while right bearing and
    // descent point one past the ink: an rbearing of 5 at x 22 ends at column 26. The count stays
    // 0, as expect_box does not look at it in the wanted box.
    box.left = x + overall.lbearing;
    box.right = x + overall.rbearing - 1;
    box.top = baseline - overall.ascent;
    box.bottom = baseline + overall.descent - 1;
    return box;
  }

  GuiContext saved_context_;
};

// Requires some ink before comparing the four edges, so a widget that drew nothing is reported as
// such and not only as four odd limits.
void expect_box(const Ink& got, const Ink& want) {
  EXPECT_GT(got.count, 0);
  EXPECT_EQ(got.left, want.left);
  EXPECT_EQ(got.right, want.right);
  EXPECT_EQ(got.top, want.top);
  EXPECT_EQ(got.bottom, want.bottom);
}

const unsigned long text_colour = 0x141414;  // (20,20,20)
const unsigned long white = 0xffffff;

TEST_F(PainterTest, LabelTextSitsWhereTheAlignmentsPutIt) {
  ASSERT_NE(font(), nullptr);
  const std::string heading = "Processes with unusual nice/priority values.";
  const std::string wide(110, 'm');  // wider than the 716 pixels inside the insets
  struct Case {
    std::string text;
    double xalign, yalign;
  };
  const Case cases[] = {{heading, 0.0, 0.5},  {heading, 0.0, 0.0}, {heading, 0.0, 1.0}, {heading, 1.0, 0.5},
                        {heading, 0.5, 0.25}, {wide, 0.0, 0.5},    {wide, 1.0, 0.5}};
  const int line_height = font()->ascent + font()->descent + 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.text.size()) + " bytes, " + std::to_string(c.xalign) + " / " +
                 std::to_string(c.yalign));
    const int text_px = XTextWidth(font(), c.text.data(), static_cast<int>(c.text.size()));
    clear_to(white);
    std::unique_ptr<Label> label(label_new(c.text, 17));
    label->xalign = c.xalign;
    label->yalign = c.yalign;
    label_draw(*label);
    // The strip is 22 pixels high and 720 wide, with an inset of 2 at each side. With a 15-pixel
    // line, yalign 0.5 gives 17 + int(3.5) = 20 and 0.25 gives 18. For the wide text 716 - text_px
    // is negative, so at xalign 1.0 the max() holds the start at 22 where it would otherwise lie
    // further left.
    int top = 17 + static_cast<int>((22 - line_height) * c.yalign);
    int x = std::max(20 + 2 + static_cast<int>((720 - 4 - text_px) * c.xalign), 22);
    expect_box(ink(text_colour, 0, 0, 799, 99), expected_ink(c.text, x, top + font()->ascent));
  }
}

TEST_F(PainterTest, ALabelWithMoreLinesThanFitDrawsOnlyThoseEndingInsideItsStrip) {
  ASSERT_NE(font(), nullptr);
  // The rows below depend on this height. (22 - 45) / 2 is cut to -11, so the lines start at 189,
  // 204 and 219. The first two end at 204 and 219, within the strip that ends at 222; the third
  // would end at 234 and is left out.
  ASSERT_EQ(font()->ascent + font()->descent + 2, 15);
  // 60 pixels wide: three lines of 15 in a 22-pixel strip start 11 above y0.
  std::unique_ptr<Label> label(label_new("aaaa bbbb cccc", 200));
  label->wrap = true;
  label->base.x1 = label->base.x0 + 60;
  ASSERT_EQ(label_lines(*label, registry.entries[0]).size(), 3u);
  clear_to(white);
  label_draw(*label);
  // One band per expected line. The first line must show although it starts above the strip, so it
  // is a line's lower end that decides whether it is drawn.
  Ink first = ink(text_colour, 0, 180, 799, 199);
  Ink second = ink(text_colour, 0, 200, 799, 218);
  Ink third = ink(text_colour, 0, 219, 799, 260);
  EXPECT_GT(first.count, 0);
  EXPECT_LT(first.top, 200);
  expect_box(second, expected_ink("bbbb", 22, 204 + font()->ascent));
  EXPECT_EQ(third.count, 0);
}

TEST_F(PainterTest, LabelSelectionFillsBehindTheSelectedBytesOfTheStoredText) {
  ASSERT_NE(font(), nullptr);
  // Byte offsets are turned into pixels by multiplying with this one width, which works only
  // because the font is fixed width.
  const int char_px = XTextWidth(font(), "a", 1);
  const int line_height = font()->ascent + font()->descent + 2;
  const unsigned long selection = 0xa0bee6;  // (160,190,230)
  struct Case {
    const char* what;
    const char* text;
    bool selectable, wrap;
    int sel_start, sel_end;
    int first, bytes;  // highlighted byte range; 0 bytes: no highlight
  };
  // The highlight is cut to the stored text: 4 to 40 in six bytes leaves two. A start beyond the
  // text, an empty range, a label that is not selectable and one that wraps to two lines each give
  // no fill.
  const Case cases[] = {
      {"plain selection", "abcdef", true, false, 2, 4, 2, 2},
      {"end past the text", "abcdef", true, false, 4, 40, 4, 2},
      {"offsets count the stored markers", "&abcdef", true, false, 1, 3, 1, 2},
      {"not selectable", "abcdef", false, false, 2, 4, 0, 0},
      {"empty range", "abcdef", true, false, 3, 3, 0, 0},
      {"start past the text", "abcdef", true, false, 9, 12, 0, 0},
      {"two lines", "abc def", true, true, 1, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_to(white);
    std::unique_ptr<Label> label(label_new(c.text, 17));
    label->selectable = c.selectable;
    label->wrap = c.wrap;
    // After the inset of 2 on both sides exactly four characters fit, so "abc def" has to break at
    // the space.
    if (c.wrap) label->base.x1 = label->base.x0 + 4 * char_px + 4;  // one word per line
    label->sel_start = c.sel_start;
    label->sel_end = c.sel_end;
    label_draw(*label);
    Ink fill = ink(selection, 0, 0, 799, 99);
    if (c.bytes == 0) {
      EXPECT_EQ(fill.count, 0);
      continue;
    }
    // One line of 15 in the 22-pixel strip starts 3 below y0; text from x0 + 2.
    int top = 17 + (22 - line_height) / 2;
    // Bytes 2 to 4 fill from 22 plus two widths to the column before 22 plus four widths.
    // Vertically the fill stays a pixel inside the line: for top 20 and height 15 it covers rows
    // 21 to 33.
    EXPECT_EQ(fill.left, 22 + c.first * char_px);
    EXPECT_EQ(fill.right, 22 + (c.first + c.bytes) * char_px - 1);
    EXPECT_EQ(fill.top, top + 1);
    EXPECT_EQ(fill.bottom, top + line_height - 2);
  }
}

TEST_F(PainterTest, ButtonFillFollowsPressedAndTheRingsFollowFocusAndDefault) {
  // scan button 20,52 - 180,86: fill probe at (30,60), outline at x 20,
  // default outline at x 21, focus ring at x 23 and 177, y 55 and 83.
  const unsigned long normal = 0xe1e1e1, pressed = 0x787878, border = 0x3c3c3c;
  struct Case {
    const char* what;
    bool pressed, focus, is_default;
    unsigned long fill;
  };
  const Case cases[] = {
      {"plain", false, false, false, normal},  {"pressed", true, false, false, pressed},
      {"focused", false, true, false, normal}, {"pressed and focused", true, true, false, pressed},
      {"default", false, false, true, normal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_to(white);
    std::unique_ptr<Button> button(button_new("Scan processes", 20, 160));
    button->pressed = c.pressed;
    button->base.has_focus = c.focus;
    button->is_default = c.is_default;
    button_draw(*button);
    EXPECT_EQ(at(30, 60), c.fill);
    // Row 69 is halfway down the button, away from the corners. Going inwards from x 20 come the
    // outline, the default outline at 21, a gap at 22, the focus ring at 23 and fill again at 24,
    // so a ring that is shifted or too thick fails on its neighbour.
    EXPECT_EQ(at(20, 69), border);
    EXPECT_EQ(at(21, 69), c.is_default ? border : c.fill);
    EXPECT_EQ(at(179, 69), c.is_default ? border : c.fill);
    EXPECT_EQ(at(22, 69), c.fill);
    unsigned long ring = c.focus ? border : c.fill;
    EXPECT_EQ(at(23, 69), ring);
    EXPECT_EQ(at(177, 69), ring);
    EXPECT_EQ(at(30, 55), ring);
    EXPECT_EQ(at(30, 83), ring);
    EXPECT_EQ(at(24, 69), c.fill);
    EXPECT_EQ(at(30, 84), c.fill);
    // the caption is drawn in the text colour
    EXPECT_GT(ink(text_colour, 21, 53, 179, 85).count, 0);
  }
}

TEST_F(PainterTest, RoundedButtonRingsKeepTheStyleLineWidthAfterAFocusedView) {
  rounded_look.enabled = true;  // as a theme switches it on
  ASSERT_TRUE(rounded_look_on());
  const unsigned long border = 0x3c3c3c;
  std::unique_ptr<TextView> view(text_view_new());
  view->base.has_focus = true;
  std::unique_ptr<Button> button(button_new("Scan processes", 20, 160));
  button->base.has_focus = true;
  clear_to(white);
  text_view_draw(*view);  // its 2-pixel focus outline sets the shared line width
  button_draw(*button);   // the smoothed box draws no outline of its own
  // If the button kept the view's width of 2, its ring would also cover the column and row before
  // it, 22 and 54. That is why the view has to be drawn first and why both neighbours are probed.
  EXPECT_EQ(at(23, 69), border);
  EXPECT_NE(at(22, 69), border);
  EXPECT_NE(at(24, 69), border);
  EXPECT_EQ(at(100, 55), border);
  EXPECT_NE(at(100, 54), border);
  EXPECT_NE(at(100, 56), border);
}

TEST_F(PainterTest, InsensitiveWidgetsDrawTextInTheirDisabledColours) {
  current_theme = find_theme("dracula");  // buttons ignore it; labels take its muted colour
  ASSERT_NE(current_theme, nullptr);
  // SetUp built the styles with no theme selected, so they are rebuilt now that current_theme is
  // set; otherwise they would keep the unthemed colours.
  register_styles();
  const unsigned long muted = 0x6272a4, fixed_grey = 0x8c8c8c, themed_text = 0xf8f8f2;
  clear_to(white);
  std::unique_ptr<Label> label(label_new("Processes", 17));
  std::unique_ptr<Button> button(button_new("Scan processes", 20, 160));
  // This view is given no text, so the muted ink expected below has to come from what
  // text_view_new puts in it. Tests that need a blank view set an empty string.
  std::unique_ptr<TextView> view(text_view_new());
  for (Widget* w : {&label->base, &button->base, &view->base}) w->sensitive = false;
  label_draw(*label);
  button_draw(*button);
  text_view_draw(*view);
  // Each widget is checked for ink in its disabled colour and for none in the normal text colour,
  // so text that is only partly dimmed fails too.
  EXPECT_GT(ink(muted, 20, 17, 740, 39).count, 0);
  EXPECT_EQ(ink(themed_text, 20, 17, 740, 39).count, 0);
  // inner areas, clear of the outlines, which are drawn in the same themed colour
  EXPECT_GT(ink(fixed_grey, 30, 58, 170, 80).count, 0);
  EXPECT_EQ(ink(themed_text, 30, 58, 170, 80).count, 0);
  EXPECT_GT(ink(muted, 30, 136, 730, 500).count, 0);
  EXPECT_EQ(ink(themed_text, 30, 136, 730, 500).count, 0);
}

TEST_F(PainterTest, ViewBackgroundAndOutlineFollowSensitivityAndFocus) {
  // probes: background (100,300); top outline row 128 at x 100.
  const unsigned long border = 0x3c3c3c, focus = 0x3c78c8;
  struct Case {
    const char* what;
    bool focused, sensitive;
    unsigned long background;
    unsigned long outline;
    int outline_rows;
  };
  const Case cases[] = {
      {"plain", false, true, white, border, 1},
      {"insensitive", false, false, 0xebebeb, border, 1},
      {"focused", true, true, white, focus, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Black is none of the expected colours, so a background left unpainted shows up as a
    // mismatch.
    clear_to(0x000000);
    std::unique_ptr<TextView> view(text_view_new());
    text_view_set_text(*view, "");
    view->base.has_focus = c.focused;
    view->base.sensitive = c.sensitive;
    text_view_draw(*view);
    EXPECT_EQ(at(100, 300), c.background);
    EXPECT_EQ(at(100, 128), c.outline);
    // These short scans cross the top edge at y 128 and the left edge at x 20 and so count how
    // thick the outline is. The 2-pixel line covers 127 and 128, which is why row 128 has the
    // outline colour in each case.
    EXPECT_EQ(ink(c.outline, 100, 124, 100, 132).count, c.outline_rows);
    EXPECT_EQ(ink(c.outline, 16, 300, 24, 300).count, c.outline_rows);
    EXPECT_EQ(at(100, 131), c.background);
  }
}

TEST_F(PainterTest, ViewTextStartsWhereTheAlignmentPutsIt) {
  ASSERT_NE(font(), nullptr);
  const int char_px = XTextWidth(font(), "a", 1);
  struct Case {
    std::string text;
    int alignment;
    int x;
  };
  const std::string wide(105, 'w');  // wider than the 708-pixel text area
  // The text area runs from x 26 to 734, the view's 20 to 740 less an inset of 6 at each side. At
  // 7 pixels a byte "abc" would be 21 wide and start at 369 when centred and at 713 when right
  // aligned. The wide text leaves negative space, so right alignment falls back to 26.
  const Case cases[] = {
      {"abc", 0, 26},
      {"abc", 1, 26 + (708 - 3 * char_px) / 2},
      {"abc", 2, 734 - 3 * char_px},
      {wide, 2, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.alignment) + " " + std::to_string(c.text.size()));
    clear_to(white);
    std::unique_ptr<TextView> view(text_view_new());
    // With wrapping on, the wide text would be split over several lines and could not match the
    // box of one drawn string.
    view->wrap = false;
    text_view_set_text(*view, c.text);
    view->alignment = c.alignment;
    text_view_draw(*view);
    // The scan covers the full window width because the overlong line runs on past the text area.
    expect_box(ink(text_colour, 0, 100, 799, 200), expected_ink(c.text, c.x, 134 + font()->ascent));
  }
}

TEST_F(PainterTest, CursorLineAppearsOnlyOnAShownRowOfAFocusedSensitiveView) {
  ASSERT_NE(font(), nullptr);
  const int char_px = XTextWidth(font(), "a", 1);
  const int line_height = font()->ascent + font()->descent + 4;
  struct Case {
    const char* what;
    std::string text;  // spaces only: the cursor is the only ink
    int cursor, top_line, alignment;
    bool focused, sensitive;
    int x, row;  // row -1: no cursor
  };
  const Case cases[] = {
      {"inside a line", "    ", 2, 0, 0, true, true, 26 + 2 * char_px, 0},
      {"start of the final empty line", "  \n", 3, 0, 0, true, true, 26, 1},
      {"scrolled view", " \n \n  ", 5, 1, 0, true, true, 26 + char_px, 1},
      {"right aligned end", "  ", 2, 0, 2, true, true, 734, 0},
      {"centred start", "  ", 0, 0, 1, true, true, 26 + (708 - 2 * char_px) / 2, 0},
      {"no focus", "    ", 2, 0, 0, false, true, 0, -1},
      {"insensitive", "    ", 2, 0, 0, true, false, 0, -1},
      {"line above the shown rows", " \n \n ", 0, 1, 0, true, true, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_to(white);
    std::unique_ptr<TextView> view(text_view_new());
    text_view_set_text(*view, c.text);
    // Set after the text, so that the values drawn are the case's own whatever text_view_set_text
    // does to them.
    view->cursor = c.cursor;
    view->top_line = c.top_line;
    view->alignment = c.alignment;
    view->base.has_focus = c.focused;
    view->base.sensitive = c.sensitive;
    text_view_draw(*view);
    Ink cursor = ink(text_colour, 22, 130, 738, 510);
    if (c.row < 0) {
      EXPECT_EQ(cursor.count, 0);
      continue;
    }
    // The line from (x, top + 1) to (x, top + line height - 3) keeps the 2-pixel
    // width of the focus outline drawn just before it: columns x - 1 and x, and
    // the butt cap leaves out the last row.
    int top = 128 + 6 + c.row * line_height;
    // With a font height of 13 the line height is 17, so in row 0, where top is 134, the cursor
    // covers rows 135 to 147: 13 rows of 2 pixels, 26 in all.
    Ink want;
    want.left = c.x - 1;
    want.right = c.x;
    want.top = top + 1;
    want.bottom = top + line_height - 4;
    expect_box(cursor, want);
    EXPECT_EQ(cursor.count, 2 * (line_height - 4));
  }
}

TEST_F(PainterTest, TopLinePastTheEndDrawsBoxButNoText) {
  clear_to(0x000000);
  std::unique_ptr<TextView> view(text_view_new());
  text_view_set_text(*view, "abc\ndef");
  view->top_line = 0;
  // Drawn once with the text in view to show that the scan does find ink; without that the zero
  // below would prove little.
  text_view_draw(*view);
  EXPECT_GT(ink(text_colour, 22, 130, 738, 510).count, 0);
  view->top_line = 5;
  clear_to(0x000000);
  text_view_draw(*view);
  EXPECT_EQ(ink(text_colour, 22, 130, 738, 510).count, 0);
  EXPECT_EQ(at(100, 300), white);
  EXPECT_EQ(at(100, 128), 0x3c3c3cUL);
}

TEST_F(PainterTest, WithoutAFontTheViewStillShowsItsBackgroundAndCursorButNoText) {
  registry.entries.clear();  // what a server without fonts leaves
  clear_to(0x000000);
  std::unique_ptr<Label> label(label_new("Heading", 17));
  std::unique_ptr<TextView> view(text_view_new());
  text_view_set_text(*view, "abc");
  view->cursor = 3;
  view->base.has_focus = true;
  view->base_color = {250, 240, 200};
  label_draw(*label);
  text_view_draw(*view);
  EXPECT_EQ(ink(text_colour, 0, 0, 799, 127).count, 0);
  EXPECT_EQ(at(100, 300), 0xfaf0c8UL);
  // 8 pixels per byte, 16-pixel lines: the cursor runs down x 50 from y 135
  // towards 147, 2 pixels wide like the focus outline before it.
  Ink cursor = ink(text_colour, 22, 130, 738, 510);
  // Byte 3 sits at 26 + 3 * 8 = 50 and the line ends at 134 + 16 - 3 = 147, which makes 146 the
  // last row drawn.
  Ink want;
  want.left = 49;
  want.right = 50;
  want.top = 135;
  want.bottom = 146;
  expect_box(cursor, want);
}

// The seven widgets of the main window as gui_main creates them, with the scan
// button and the view focused. Saved as PPM files when PRIOSCOPE_WIDGET_SHOTS
// names a directory, for looking at.
struct MainWindowWidgets {
  std::unique_ptr<Label> heading{label_new("Processes with unusual nice/priority values.", 17)};
  // Buttons take a left edge and a width: 20 to 180, 190 to 330 and 340 to 530 leave 10 pixels
  // between neighbours.
  std::unique_ptr<Button> scan{button_new("Scan processes", 20, 160)};
  std::unique_ptr<Button> selftest{button_new("Run selftest", 190, 140)};
  std::unique_ptr<Button> example{button_new("Show example data", 340, 190)};
  std::unique_ptr<Label> action{label_new("example: rc 0", 100)};
  std::unique_ptr<TextView> view{text_view_new()};
  std::unique_ptr<Label> status{label_new("3 unusual of 212 processes", 520)};

  MainWindowWidgets() {
    view->editable = false;
    text_view_set_text(*view,
                       "PID    NAME             NICE  PRIO  RTPRIO  POLICY\n"
                       "  1    init                0    20       0  normal\n"
                       "412    kworker/u8:2      -20     0       0  normal\n"
                       "977    pulseaudio         -11     9       0  normal\n"
                       "1203   rtkit-daemon        1    21       0  normal\n"
                       "A long line that is wider than the view wraps at the last space that still "
                       "fits, and the rest goes on the next line.\n");
    view->cursor = 60;
    view->base.has_focus = true;
    // Two widgets have the focus at once and another is pressed, so one picture shows these states
    // beside a plain button.
    scan->base.has_focus = true;
    selftest->pressed = true;
  }
  void draw() {
    label_draw(*heading);
    button_draw(*scan);
    button_draw(*selftest);
    button_draw(*example);
    label_draw(*action);
    text_view_draw(*view);
    label_draw(*status);
  }
};

TEST_F(PainterTest, MainWindowWidgetsPaintPlainAndUnderADarkRoundedTheme) {
  struct Case {
    const char* name;
    const char* theme;
  };
  const Case cases[] = {{"widgets-plain", nullptr}, {"widgets-tokyo-night-rounded", "tokyo-night"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current_theme = c.theme ? find_theme(c.theme) : nullptr;
    // Cleared before each theme is applied, so rounding cannot carry over from an earlier case.
    // The styles are registered only after current_theme is set, for the same reason as in the
    // other themed test.
    rounded_look = RoundedLook{};
    apply_theme_to_shapes(current_theme);
    ASSERT_EQ(rounded_look_on(), c.theme != nullptr);
    register_styles();
    RgbTriple bg = theme_color(current_theme, slot_background, {255, 255, 255});
    clear_to(alloc_color(display, screen, bg.red, bg.green, bg.blue));
    MainWindowWidgets widgets;
    widgets.draw();

    RgbTriple text = theme_color(current_theme, slot_foreground, {20, 20, 20});
    // Packs the colour as 0xRRGGBB, the form ink() compares with, so (20,20,20) becomes 0x141414.
    unsigned long text_pixel = (static_cast<unsigned long>(text.red) << 16) |
                               (static_cast<unsigned long>(text.green) << 8) |
                               static_cast<unsigned long>(text.blue);
    EXPECT_GT(ink(text_pixel, 20, 17, 740, 39).count, 0);    // heading
    EXPECT_GT(ink(text_pixel, 20, 520, 740, 542).count, 0);  // status line
    EXPECT_GT(ink(text_pixel, 40, 150, 720, 250).count, 0);  // view text
    // Both looks round the button's corners: the corner pixel keeps the window colour.
    EXPECT_NE(at(20, 52), at(30, 69));
    if (!c.theme) {
      EXPECT_EQ(at(20, 52), white);
    }

    // Pictures are written only when the variable is set, and XSync lets the drawing land before
    // the window is read.
    if (const char* dir = std::getenv("PRIOSCOPE_WIDGET_SHOTS")) {
      XSync(display, False);
      EXPECT_TRUE(save_ppm(window, std::string(dir) + "/" + c.name + ".ppm"));
    }
  }
}

}  // namespace
