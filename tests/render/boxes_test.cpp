// Box radius, text inset, hit testing, and the choice between smoothed and
// plain box drawing.
#include <gtest/gtest.h>

#include "render_fixture.h"

#include "render/boxes.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "gui/themes.h"
#include "render/caches.h"
#include "render/smooth_box_internal.h"
#include "render/styles.h"
#include "render/text.h"

namespace {

// Clears the variable and the global look before applying the theme, so nothing set by an earlier
// test or loop pass survives. A null name stands for no theme and leaves the plain look. Because
// the variable is unset here, a test that wants a value in TESSERA_ROUNDED has to set it after
// this call.
void look(const char* theme_name) {
  unsetenv("TESSERA_ROUNDED");
  rounded_look = RoundedLook{};
  apply_theme_to_shapes(theme_name ? find_theme(theme_name) : nullptr);
}

// Only the two heights are filled in; the rest, including the glyph table pointer, stays zero.
// That is enough for code that reads ascent and descent, and it needs no X server.
XFontStruct font_of_height(int ascent, int descent) {
  XFontStruct font{};
  font.ascent = ascent;
  font.descent = descent;
  return font;
}

// The minimum counts by its half: 30 gives 15, which beats the base radius of 8, while 13 gives
// too little to matter. A minimum of 60 is first cut to 40, giving 20, and then limited to 17 by
// the box height of 34.
TEST(BoxRadius, FollowsSizeMinimumAndLimits) {
  look("github-dark");
  struct Case {
    int w, h, minimum, radius;
  } cases[] = {
      {160, 34, 0, 8},                       // small factor
      {720, 384, 0, 18},                     // large factor, 17.6 rounded
      {40, 3, 0, 1},                         // half the smaller side
      {300, 10, 0, 5},                       // wide counts as large, then limited
      {100, 90, 0, 18},                      // high counts as large
      {160, 34, 13, 8},                      // minimum below the base radius
      {160, 34, 30, 15}, {160, 34, 60, 17},  // minimum capped at 40, then half of 34
      {0, 0, 0, 0},      {-4, 10, 0, 0},     // never negative
  };
  for (const Case& c : cases)
    EXPECT_EQ(box_radius(c.w, c.h, c.minimum), c.radius) << c.w << "x" << c.h << " min " << c.minimum;
}

TEST(RoundedTextInset, IsTwoWithoutTheLookElseFollowsTheFontHeight) {
  XFontStruct thirteen = font_of_height(11, 2), thirty = font_of_height(24, 6),
              fifty = font_of_height(40, 10);
  // The heights are ascent plus descent: 13, 30 and 50. Under a theme, a missing font gets the
  // same inset as the 13 pixel font; without a theme the font makes no difference.
  struct Case {
    const char* theme;
    const XFontStruct* font;
    int inset;
  } cases[] = {{nullptr, &thirteen, 2},       {nullptr, nullptr, 2}, {"github-light", &thirteen, 14},
               {"github-light", nullptr, 14}, {"nord", &thirty, 27}, {"nord", &fifty, 36}};
  for (const Case& c : cases) {
    look(c.theme);
    EXPECT_EQ(rounded_text_inset(c.font), c.inset) << (c.theme ? c.theme : "no theme");
  }
  look("nord");
  // Set after look(), which would unset it again. The theme stays applied, so the inset of 2 shows
  // that the variable alone switches the look off.
  ScopedEnv off("TESSERA_ROUNDED", "off");
  EXPECT_EQ(rounded_text_inset(&thirteen), 2);
}

TEST(PointInBox, RoundedCornersOnlyUnderTheRoundedLook) {
  // All points are tested against the box 20,52 to 180,86 with radius 8, whose far edges belong to
  // it. The pixel 22,54 lies 6 and 6 away from the corner centre 28,60, about 8.5 in all, so the
  // rounded box misses it and the plain one does not.
  struct Case {
    int px, py;
    bool rounded_hit, plain_hit;
  } cases[] = {
      {20, 52, false, true},                            // corner pixel
      {28, 60, true, true},                             // corner centre
      {20, 70, true, true},                             // left edge
      {180, 86, false, true},                           // opposite corner
      {100, 52, true, true},                            // top edge
      {22, 54, false, true},   {19, 70, false, false},  // outside
      {181, 70, false, false}, {100, 87, false, false},
  };
  // Only the exact values "off" and "0" switch the look off; "OFF" and an empty value leave it on.
  // Without a theme it is off even when the variable is unset.
  struct Look {
    const char* theme;
    const char* variable;
    bool rounded;
  } looks[] = {{"github-dark", nullptr, true}, {"github-dark", "OFF", true}, {"github-dark", "", true},
               {"github-dark", "off", false},  {"github-dark", "0", false},  {nullptr, nullptr, false}};
  for (const Look& l : looks) {
    look(l.theme);
    // Has to follow look(), which unsets the same variable.
    ScopedEnv variable("TESSERA_ROUNDED", l.variable);
    for (const Case& c : cases) {
      bool want = l.rounded ? c.rounded_hit : c.plain_hit;
      EXPECT_EQ(point_in_box(c.px, c.py, 20, 52, 180, 86, 8), want)
          << c.px << "," << c.py << " theme " << (l.theme ? l.theme : "none") << " TESSERA_ROUNDED "
          << (l.variable ? l.variable : "(unset)");
    }
  }
  look("github-dark");
  EXPECT_TRUE(point_in_box(20, 52, 20, 52, 180, 86, 0));  // no radius: a rectangle
  EXPECT_TRUE(point_in_box(10, 10, 10, 10, 14, 11, 8));   // radius limited to half of 1, i.e. 0
}

// Every test starts under the plain look with one default style, and turns on a theme itself if it
// needs one.
class BoxesTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the lines below would run on a fixture that is not set up.
    if (HasFatalFailure()) return;
    look(nullptr);
    gc = registry.gc;
    style = add_default_style({22, 27, 34}, {48, 54, 61}, {230, 237, 243}, {230, 237, 243});
    ASSERT_EQ(registry.entries.size(), 1u);
  }
  void TearDown() override {
    // The look is global to the process and would otherwise carry over into whichever test runs
    // next.
    look(nullptr);
    RenderTest::TearDown();
  }
  // Reads the pixels row by row, so two snapshots of the same area can be compared with a plain
  // ==.
  std::vector<unsigned long> area(int x, int y, int w, int h) {
    std::vector<unsigned long> out;
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) out.push_back(pixel_at(window, x + i, y + j));
    return out;
  }
  Style style;
  GC gc = nullptr;
};

// A filled area gets half the shadow strength of a button: 0.18 becomes 0.09 and 0.45 becomes
// 0.225.
TEST_F(BoxesTest, ShadowStrengthFollowsTheThemeAndTheOperation) {
  struct Case {
    const char* theme;
    bool button;
    double alpha;
  } cases[] = {{"github-light", true, 0.18},
               {"github-light", false, 0.09},
               {"github-dark", true, 0.45},
               {"github-dark", false, 0.225}};
  for (const Case& c : cases) {
    look(c.theme);
    if (c.button)
      draw_box(display, window, gc, style, 20, 52, 180, 86);
    else
      fill_box(display, window, gc, style, 20, 100, 740, 484);
    // Read straight after the drawing call, since the key describes the latest smoothed shape and
    // the next pass replaces it.
    ShapeKey key = last_shape_key();
    EXPECT_DOUBLE_EQ(key.shadow_alpha, c.alpha) << c.theme << " " << c.button;
    // The button is 160 by 34 and gets the small radius; the filled area is 720 by 384 and gets
    // the large one.
    EXPECT_EQ(key.radius, c.button ? 8 : 18);
    EXPECT_EQ(key.border, style.border_rgb);
    // For red, 22 + 0.07 * (255 - 22) = 38.3, so 38; the bottom colour is 0.95 * 22 = 20.9,
    // rounded to 21.
    EXPECT_EQ(key.top, (RgbTriple{38, 43, 49}));     // 7% towards white
    EXPECT_EQ(key.bottom, (RgbTriple{21, 26, 32}));  // 5% towards black
    // Character 7 is the first letter after "github-", which tells the dark theme from the light
    // one.
    EXPECT_EQ(key.backdrop, (c.theme[7] == 'd' ? RgbTriple{13, 17, 23} : RgbTriple{255, 255, 255}));
  }
}

TEST_F(BoxesTest, PlainFillHasRoundCornersOnlyWhenTheyFit) {
  unsigned long white = WhitePixel(display, screen);
  fill_box(display, window, gc, style, 100, 100, 160, 140);
  EXPECT_FALSE(last_smooth_fill.smoothed);
  // A plain fill is recorded too, with its rectangle but without the smoothed mark.
  EXPECT_EQ(last_smooth_fill.x1, 160);
  EXPECT_EQ(pixel_at(window, 100, 100), white);  // cut by the corner arc
  // The mask keeps the 24 colour bits, the form in which pixel_at's results are compared here.
  EXPECT_EQ(pixel_at(window, 130, 100), style.background_pixel & 0xffffff);
  EXPECT_EQ(pixel_at(window, 100, 120), style.background_pixel & 0xffffff);
  EXPECT_EQ(pixel_at(window, 160, 120), white);  // the fill covers w pixels, x0..x1-1
  // 12 high with radius 6: 2r is not less than the smaller side, a plain rectangle.
  fill_box(display, window, gc, style, 200, 100, 260, 112);
  EXPECT_EQ(pixel_at(window, 200, 100), style.background_pixel & 0xffffff);
  // The last pixel covered, one short of 260 and 112 in each direction; being filled, it shows
  // that this corner is not cut either.
  EXPECT_EQ(pixel_at(window, 259, 111), style.background_pixel & 0xffffff);
}

// Unlike the fill, the outline includes the far coordinates: the border is found at x = 180 and y
// = 86 themselves.
TEST_F(BoxesTest, PlainOutlineUsesTheBorderPixelAndTheLineWidth) {
  draw_box(display, window, gc, style, 20, 52, 180, 86);
  unsigned long border = style.border_pixel & 0xffffff;
  EXPECT_EQ(pixel_at(window, 100, 52), border);
  EXPECT_EQ(pixel_at(window, 100, 86), border);
  EXPECT_EQ(pixel_at(window, 20, 70), border);
  EXPECT_EQ(pixel_at(window, 180, 70), border);
  EXPECT_EQ(pixel_at(window, 100, 70), style.background_pixel & 0xffffff);
  EXPECT_EQ(pixel_at(window, 20, 52), WhitePixel(display, screen));
  Style square = style;
  square.corner_radius = 0;
  square.line_width = 3;
  outline_box(display, window, gc, square, 300, 300, 400, 350);
  EXPECT_EQ(pixel_at(window, 300, 300), border);
  // A line three wide is centred on row 300 and so covers rows 299 to 301; a thinner line of one
  // pixel would leave row 301 untouched.
  EXPECT_EQ(pixel_at(window, 350, 301), border);  // three pixels wide
  XGCValues values;
  XGetGCValues(display, gc, GCLineWidth, &values);
  EXPECT_EQ(values.line_width, 3);  // stays set in the shared context
}

TEST_F(BoxesTest, SmoothedFillIsNotOutlinedAgainUnlessTheLineIsWide) {
  look("github-dark");
  fill_box(display, window, gc, style, 40, 100, 760, 484);
  // Fatal, because the comparison of the area before and after the outline means nothing if the
  // fill was drawn plainly.
  ASSERT_TRUE(last_smooth_fill.smoothed);
  // Rows 95 to 104 straddle the top edge at y = 100, where an extra outline would show.
  std::vector<unsigned long> before = area(300, 95, 20, 10);
  outline_box(display, window, gc, style, 40, 100, 760, 484);  // line width 1: nothing drawn
  // The outline call uses up the mark even when it draws nothing.
  EXPECT_FALSE(last_smooth_fill.smoothed);
  EXPECT_EQ(area(300, 95, 20, 10), before);

  Style wide = style;
  wide.line_width = 2;
  fill_box(display, window, gc, wide, 40, 100, 760, 484);
  outline_box(display, window, gc, wide, 40, 100, 760, 484);
  EXPECT_FALSE(last_smooth_fill.smoothed);
  EXPECT_EQ(pixel_at(window, 300, 100), style.border_pixel & 0xffffff);  // plain outline on top

  // Another rectangle than the last fill is outlined and clears the mark.
  fill_box(display, window, gc, style, 40, 100, 760, 484);
  // The right edge differs by one pixel, 761 against 760, which is enough for the fill not to
  // count as this box's own.
  outline_box(display, window, gc, style, 40, 100, 761, 484);
  EXPECT_FALSE(last_smooth_fill.smoothed);
  EXPECT_EQ(pixel_at(window, 300, 100), style.border_pixel & 0xffffff);
}

TEST_F(BoxesTest, SmoothedButtonHasNoSeparateOutline) {
  look("github-light");
  draw_box(display, window, gc, style, 20, 52, 180, 86);
  // The corner pixel shows the blend of shadow and background, not the plain border.
  EXPECT_NE(pixel_at(window, 20, 52), style.border_pixel & 0xffffff);
  EXPECT_NE(pixel_at(window, 20, 52), style.background_pixel & 0xffffff);
  // Top row: halfway between the gradient's top colour (38, 43, 49) and the border (230, 237, 243).
  EXPECT_EQ(pixel_at(window, 100, 52), 0x868c92UL);
}

TEST_F(BoxesTest, WithoutRgbTheBoxIsPlainEvenUnderTheLook) {
  look("github-dark");
  Style unknown = style;
  // Pixel values alone give no colour to blend from, so the box must fall back to the plain
  // drawing, which uses background_pixel.
  unknown.rgb_valid = false;
  fill_box(display, window, gc, unknown, 100, 100, 160, 140);
  EXPECT_FALSE(last_smooth_fill.smoothed);
  EXPECT_EQ(pixel_at(window, 100, 100), WhitePixel(display, screen));
  EXPECT_EQ(pixel_at(window, 130, 120), style.background_pixel & 0xffffff);
}

class Boxes16Test : public Xvfb16Test {};

TEST_F(Boxes16Test, SixteenBitScreenDrawsPlainlyUnderTheLook) {
  look("github-dark");
  // This fixture does not derive from BoxesTest, so the test builds its own registry and style.
  StyleRegistry registry;
  registry.display = display;
  registry.screen = screen;
  add_style(registry, "default", {200, 0, 0}, {0, 200, 0}, {0, 0, 200}, {0, 0, 0}, 6, 1, "fixed");
  ASSERT_EQ(registry.entries.size(), 1u);
  GC gc = DefaultGC(display, screen);
  fill_box(display, window, gc, registry.entries[0], 100, 100, 160, 140);
  EXPECT_FALSE(last_smooth_fill.smoothed);
  draw_box(display, window, gc, registry.entries[0], 200, 100, 260, 140);
  // Same fill inside both boxes; only the button has an outline on its top edge.
  EXPECT_EQ(pixel_at(window, 230, 120), pixel_at(window, 130, 120));
  // Pixels are compared with each other instead of with RGB values, so the test does not depend on
  // how a 16-bit pixel encodes a colour.
  EXPECT_EQ(pixel_at(window, 130, 100), pixel_at(window, 130, 120));
  EXPECT_NE(pixel_at(window, 230, 100), pixel_at(window, 230, 120));
  // BoxesTest's TearDown does not run for this fixture, so the global look is reset by hand.
  look(nullptr);
}

}  // namespace

namespace {

// Luminance-ish sum of a 0xRRGGBB pixel.
int brightness(unsigned long p) { return static_cast<int>(((p >> 16) & 255) + ((p >> 8) & 255) + (p & 255)); }

TEST_F(BoxesTest, SampleScenesOfADarkAndALightThemeShowRoundCornersAndShadowsBelow) {
  struct Case {
    const char* theme;
  } cases[] = {{"github-dark"}, {"github-light"}};
  for (const Case& c : cases) {
    look(c.theme);
    const Theme* theme = find_theme(c.theme);
    auto rgb = [&](PaletteSlot slot) { return theme_color(theme, slot, {}); };
    RgbTriple bg = rgb(slot_background);
    unsigned long bg_pixel = alloc_color(display, screen, bg.red, bg.green, bg.blue);
    Window scene = make_mapped_window(0, 0, 760, 560, bg_pixel);
    // A copy, so that clearing the entries and adding the themed style leaves the fixture's
    // registry as it was.
    StyleRegistry themed = registry;
    themed.entries.clear();
    add_style(themed, "default", rgb(slot_surface), rgb(slot_border), rgb(slot_foreground),
              rgb(slot_foreground), 6, 1, "-misc-fixed-medium-r-normal--13-*");
    const Style s = themed.entries.at(0);
    const char* captions[] = {"Scan processes", "Run selftest", "Show example data, and more"};
    // Buttons are 160 wide and start 180 apart, at x = 20, 200 and 380, which leaves gaps of 20
    // between them.
    for (int i = 0; i < 3; ++i) {
      draw_box(display, scene, gc, s, 20 + 180 * i, 52, 180 + 180 * i, 86);
      draw_text_in_box(display, scene, gc, s, 20 + 180 * i, 52, 180 + 180 * i, 86, captions[i]);
    }
    fill_box(display, scene, gc, s, 20, 120, 740, 504);
    outline_box(display, scene, gc, s, 20, 120, 740, 504);
    // Makes the server finish all drawing before the window is saved and its pixels are read.
    XSync(display, False);
    std::string path = testing::TempDir() + "render_scene_" + c.theme + ".ppm";
    EXPECT_TRUE(save_ppm(scene, path)) << path;

    unsigned long bg_rgb = static_cast<unsigned long>(bg.red << 16 | bg.green << 8 | bg.blue);
    EXPECT_EQ(pixel_at(scene, 5, 5), bg_rgb) << c.theme;  // untouched background
    // Both points lie on row 300: the gradient runs from top to bottom, so the colour must not
    // change along a row.
    EXPECT_EQ(pixel_at(scene, 380, 300) & 0xffffff,       // inside the view: its gradient
              pixel_at(scene, 200, 300) & 0xffffff)
        << c.theme;
    EXPECT_NE(pixel_at(scene, 380, 300), bg_rgb) << c.theme;
    // The shadow falls below the view, darker there than above it.
    int below = brightness(pixel_at(scene, 380, 510)), above = brightness(pixel_at(scene, 380, 114));
    // The two samples lie 6 pixels outside the view, at 510 under its bottom edge 504 and at 114
    // over its top edge 120. With equal distances, the difference in brightness comes from the
    // shadow's downward shift.
    EXPECT_LT(below, brightness(bg_rgb)) << c.theme;
    EXPECT_LT(below, above) << c.theme;
    // A rounded corner: the box's corner pixel is not the box's fill.
    EXPECT_NE(pixel_at(scene, 20, 120), pixel_at(scene, 380, 121)) << c.theme;
    XDestroyWindow(display, scene);
  }
}

}  // namespace
