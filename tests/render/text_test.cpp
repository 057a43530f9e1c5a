// Captions centred in boxes and shortened with "..." when too wide.
#include <gtest/gtest.h>

#include "render_fixture.h"

#include "render/text.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui/themes.h"
#include "render/caches.h"
#include "render/styles.h"

namespace {

// Checks how captions are shortened and where they are placed. Shortening is tested by arithmetic
// alone, with a style that has no font. The drawing tests put a caption into a box with
// draw_text_in_box, draw the expected string 200 rows lower with plain Xlib calls, and compare the
// two areas pixel by pixel. Since ellipsize and text_width supply the expected string and its
// width, those tests are about position, font and colour.
TEST(Ellipsize, CutsBytesFromTheEndAndAddsDotsWhenTheyFit) {
  Style fontless;  // 8 pixels per byte, "..." is 24
  struct Case {
    std::string text;
    // The dots are paid for first: 47 - 24 = 23 leaves room for two bytes, 48 - 24 = 24 for three.
    // Below 24 the whole width goes to the text, so 23 gives two bytes without dots.
    int max;
    std::string fitted;
  } cases[] = {
      {"Hello", 40, "Hello"},  // exactly as wide as allowed
      {"Hello", 1000, "Hello"},
      {"Hello", 39, "H..."},
      {"Hello world", 47, "He..."},
      {"Hello world", 48, "Hel..."},
      {"Hello", 31, "..."},  // not even one byte beside the dots
      {"Hello", 24, "..."},
      {"Hello", 23, "He"},  // the dots do not fit: cut, no dots
      {"Hello", 8, "H"},
      {"Hello", 7, ""},
      {"Hello", 0, ""},
      {"Hello", -3, ""},
      {"", 10, ""},
      {"a\xc3\xa9z", 23, "a\xc3"},  // bytes, not characters
  };
  for (const Case& c : cases)
    EXPECT_EQ(ellipsize(fontless, c.text, c.max), c.fitted) << c.text << " " << c.max;
}

class TextTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only; without this check the
    // lines below would go on with a display that may not be usable.
    if (HasFatalFailure()) return;
    gc = DefaultGC(display, screen);
    style = add_default_style({225, 225, 225}, {120, 120, 120}, {60, 60, 60}, {200, 20, 20});
    ASSERT_EQ(registry.entries.size(), 1u);
  }
  std::vector<std::uint32_t> area(int x, int y, int w, int h) {
    return read_rgb(display, window, x, y, w, h);
  }
  // Draws the text itself at (x, y) with the style's font and colour.
  void reference(int x, int y, const std::string& text) {
    XSetFont(display, gc, style.font->fid);
    XSetForeground(display, gc, style.text_pixel);
    XDrawString(display, window, gc, x, y, text.data(), static_cast<int>(text.size()));
  }
  Style style;
  GC gc = nullptr;
};

TEST_F(TextTest, CaptionIsCentredWithItsBaselineCentringTheFontBand) {
  // The baseline expected below rests on these two values: (34 + 11 - 2) / 2 = 21.5, rounded down
  // to 21.
  ASSERT_EQ(style.font->ascent, 11);
  ASSERT_EQ(style.font->descent, 2);
  const std::string text = "Scan processes";
  int tw = text_width(style.font, text);
  draw_text_in_box(display, window, gc, style, 100, 100, 300, 134, text);
  // 34 high: baseline 21 below the top; centred horizontally.
  reference(100 + (200 - tw) / 2, 300 + 21, text);
  EXPECT_EQ(area(100, 100, 200, 34), area(100, 300, 200, 34));
  EXPECT_NE(area(100, 100, 200, 34), area(500, 500, 200, 34));  // something was drawn
}

TEST_F(TextTest, TooWideCaptionIsShortenedAndStartsAtTheInset) {
  struct Case {
    const char* theme;  // nullptr: no rounded look
    int inset;
  } cases[] = {{nullptr, 2}, {"github-dark", 14}};
  for (const Case& c : cases) {
    rounded_look = RoundedLook{};
    apply_theme_to_shapes(c.theme ? find_theme(c.theme) : nullptr);
    // Removes the text of the previous case, which would otherwise show through, since XDrawString
    // paints only the glyphs.
    XClearWindow(display, window);
    const std::string text = "Show example data, all of it, at once";
    const int width = 120;
    std::string fitted = ellipsize(style, text, width - 2 * c.inset);
    ASSERT_LT(fitted.size(), text.size());
    ASSERT_EQ(fitted.substr(fitted.size() - 3), "...");
    draw_text_in_box(display, window, gc, style, 100, 100, 100 + width, 134, text);
    int room = width - text_width(style.font, fitted);
    // The fitted text is at most 120 - 2 * 14 = 92 wide with the larger inset, so at least 28
    // pixels remain and it starts at 14 or later.
    reference(100 + std::max(c.inset, room / 2), 300 + 21, fitted);
    EXPECT_EQ(area(100, 100, width, 34), area(100, 300, width, 34)) << c.inset;
  }
}

TEST_F(TextTest, NothingIsDrawnWithoutFontTextOrRoom) {
  std::vector<std::uint32_t> blank = area(100, 100, 60, 34);
  // A copy, so that the fixture's style keeps its font for the calls further down.
  Style fontless = style;
  fontless.font = nullptr;
  draw_text_in_box(display, window, gc, fontless, 100, 100, 160, 134, "Scan");
  draw_text_in_box(display, window, gc, style, 100, 100, 160, 134, "");
  draw_text_in_box(display, window, gc, style, 100, 100, 104, 134, "Scan");  // 4 wide: no room
  draw_text_in_box(display, window, gc, style, 100, 100, 105, 134, "Scan");  // room 1: narrower than a byte
  EXPECT_EQ(area(100, 100, 60, 34), blank);
}

TEST_F(TextTest, BaselineRoundsTowardsMinusInfinity) {
  // A box 2 high: (2 + 11 - 2) / 2 = 5.5, so 5; a box -10 high: (-10 + 9) / 2 = -0.5, so -1.
  struct Case {
    // C++ division truncates towards zero, so -1 / 2 would give 0 and place the text one pixel too
    // low; the case of height -10 catches that.
    int height, baseline;
  } cases[] = {{2, 5}, {-10, -1}, {34, 21}, {13, 11}};
  for (const Case& c : cases) {
    XClearWindow(display, window);
    draw_text_in_box(display, window, gc, style, 100, 200, 300, 200 + c.height, "Hg");
    int tw = text_width(style.font, "Hg");
    reference(100 + (200 - tw) / 2, 400 + c.baseline, "Hg");
    // The area starts 20 rows above the box because with a baseline of -1 the glyphs stand mostly
    // above its top.
    EXPECT_EQ(area(100, 180, 200, 40), area(100, 380, 200, 40)) << c.height;
  }
}

}  // namespace
