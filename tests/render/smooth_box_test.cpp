// Smoothed boxes: the rendered shape, the shape cache, the blend over what
// the window shows, clipping, screens that cannot show it, and refused
// read-backs.
#include <gtest/gtest.h>

#include "xvfb_fixture.h"

#include <X11/Xutil.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gui/themes.h"
#include "render/smooth_box_internal.h"
#include "run_binary.h"

namespace {

// Checks smoothing at three levels: shapes rendered in memory, boxes drawn into a window, and a
// child program for errors that would end this process. The window tests draw first, then take
// last_shape_key(), render that shape again and work out with over() what each pixel should be, so
// the drawn result is compared with an independent blend. The render, cache and refusal counts run
// on across draws, so tests clear the cache or compare with a count taken beforehand.
constexpr RgbTriple light_grey{200, 200, 200}, mid_grey{180, 180, 180}, border_grey{60, 60, 60};

// Top and bottom are equal, so the fill has no gradient and a test can expect one colour in every
// full row. Border and backdrop differ from the fill in each channel, which shows up mixed
// channels. The shadow fields keep their defaults, and tests that need a shadow set them.
ShapeKey plain_key(int w, int h, int r) {
  ShapeKey key;
  key.width = w;
  key.height = h;
  key.radius = r;
  key.border_width = 1;
  key.top = key.bottom = {100, 100, 100};
  key.border = {200, 0, 50};
  key.backdrop = {13, 17, 23};
  return key;
}

// Column and row count from the image's corner, margin included, so box pixel (0, 0) is at
// (margin, margin). Nothing is range-checked here; callers must stay inside the image.
std::uint32_t at(const ShapeImage& image, int column, int row) {
  return image.pixels[static_cast<std::size_t>(row) * image.width + column];
}

// The blend rule, written out independently: straight alpha over an opaque pixel.
std::uint32_t over(std::uint32_t s, std::uint32_t d) {
  // The division truncates: black at alpha 114 over a channel of 13 gives 13 * 141 / 255 = 7.19,
  // so 7. The top byte of the result stays 0, which lets it be compared directly with pixels read
  // as 0xRRGGBB.
  std::uint32_t a = s >> 24, result = 0;
  for (int shift : {16, 8, 0}) {
    std::uint32_t sc = (s >> shift) & 255, dc = (d >> shift) & 255;
    result |= ((sc * a + dc * (255 - a)) / 255) << shift;
  }
  return result;
}

// The border is mixed half and half into the top row: (100 + 200) / 2 = 150, (100 + 0) / 2 = 50,
// (100 + 50) / 2 = 75. Column 50 is far from the corners of radius 8, so no curve affects the
// result.
TEST(ShapeRendering, TopRowIsHalfwayToTheBorderAndTheRowBelowIsNot) {
  ShapeKey key = plain_key(100, 40, 8);
  for (bool opaque : {false, true}) {
    ShapeImage image = opaque ? render_shape_opaque(key) : render_shape_argb(key);
    int m = image.margin;
    // The straight form has alpha 255 here, while the opaque form leaves its top byte 0.
    std::uint32_t alpha = opaque ? 0 : 0xff000000u;
    EXPECT_EQ(at(image, m + 50, m), alpha | 0x96324bu) << opaque;      // (150, 50, 75)
    EXPECT_EQ(at(image, m + 50, m + 1), alpha | 0x646464u) << opaque;  // row colour only
    EXPECT_EQ(at(image, m + 50, m + 20), alpha | 0x646464u) << opaque;
  }
}

// With 11 rows the last is row 10, so row 5 is exactly half way: (50, 50, 225), or 0x3232e1.
// Without a border the top row shows its pure colour instead of a mixture.
TEST(ShapeRendering, GradientRunsFromTopToBottomRow) {
  ShapeKey key = plain_key(60, 11, 4);
  key.border_width = 0;
  key.top = {0, 100, 200};
  key.bottom = {100, 0, 250};
  ShapeImage image = render_shape_argb(key);
  int m = image.margin;
  EXPECT_EQ(at(image, m + 30, m), 0xff0064c8u);
  EXPECT_EQ(at(image, m + 30, m + 5), 0xff3232e1u);  // t = 0.5
  EXPECT_EQ(at(image, m + 30, m + 10), 0xff6400fau);
}

TEST(ShapeRendering, MarginCoversTheShadowOrTwoPixels) {
  struct Case {
    int offset, blur;
    double alpha;
    // The shadow cases fit blur + |offset| + 2: 16 + 6 + 2 = 24 and 4 + 3 + 2 = 9. An alpha of 0
    // brings the margin down to 2 whatever the blur and offset are.
    int margin;
  } cases[] = {{6, 16, 0.45, 24}, {6, 16, 0.0, 2}, {-3, 4, 0.1, 9}, {0, 0, 0.2, 2}};
  for (const Case& c : cases) {
    ShapeKey key = plain_key(30, 20, 5);
    key.shadow_offset = c.offset;
    key.shadow_blur = c.blur;
    key.shadow_alpha = c.alpha;
    ShapeImage image = render_shape_argb(key);
    EXPECT_EQ(image.margin, c.margin) << c.offset << " " << c.blur << " " << c.alpha;
    EXPECT_EQ(image.width, 30 + 2 * c.margin);
    EXPECT_EQ(image.height, 20 + 2 * c.margin);
    EXPECT_EQ(image.pixels.size(), static_cast<std::size_t>(image.width) * image.height);
  }
}

TEST(ShapeRendering, ShadowIsBlackBelowTheBoxAndAbsentWithoutAlpha) {
  ShapeKey key = plain_key(100, 40, 8);
  key.shadow_offset = 6;
  key.shadow_blur = 16;
  for (double alpha : {0.0, 0.45}) {
    key.shadow_alpha = alpha;
    ShapeImage image = render_shape_argb(key);
    int m = image.margin;
    // The box fills rows m to m + 39, so these are the second row below it and the second above.
    // With alpha 0 the margin is 2 and they are the last and first rows of the image; a smaller
    // margin would make both reads run outside it.
    std::uint32_t below = at(image, m + 50, m + 41), above = at(image, m + 50, m - 2);
    EXPECT_EQ(below & 0xffffffu, 0u);
    if (alpha == 0) {
      EXPECT_EQ(below, 0u);
      EXPECT_EQ(above, 0u);
    } else {
      EXPECT_GT(below >> 24, 0u);
      EXPECT_LT(below >> 24, 255 * 0.45);
      EXPECT_GT(below >> 24, above >> 24);  // the shadow lies below
    }
    // The opaque form darkens the backdrop (13, 17, 23) where the straight form is shadow only.
    ShapeImage flat = render_shape_opaque(key);
    // over() truncates, so its result may differ by one from a renderer that rounds; the
    // comparison below allows for that.
    std::uint32_t s = at(flat, m + 50, m + 41), darkened = over(below, 0x0d1117u);
    EXPECT_EQ(s >> 24, 0u);
    for (int shift : {16, 8, 0}) {
      int got = static_cast<int>((s >> shift) & 255), want = static_cast<int>((darkened >> shift) & 255);
      EXPECT_LE(std::abs(got - want), 1) << alpha << " channel " << shift;  // rounded, not truncated
    }
    if (alpha == 0) {
      EXPECT_EQ(s, 0x0d1117u);
    }
  }
}

// Pixel (8, 8) is at the centre of the corner's arc and fully covered. The middle of pixel (2, 2)
// is about 5.5 * 1.41 = 7.8 from that centre, so the edge at radius 8 runs through the pixel and
// its alpha lies between the extremes.
TEST(ShapeRendering, CornersAreTransparentOutsideTheRoundedEdge) {
  ShapeImage image = render_shape_argb(plain_key(100, 40, 8));
  int m = image.margin;
  EXPECT_EQ(at(image, m, m), 0u);  // the box's corner pixel
  EXPECT_EQ(at(image, m + 99, m + 39), 0u);
  EXPECT_EQ(at(image, m + 8, m + 8) >> 24, 255u);
  std::uint32_t edge = at(image, m + 2, m + 2) >> 24;  // on the curve: partly covered
  EXPECT_GT(edge, 0u);
  EXPECT_LT(edge, 255u);
}

TEST(ShapeRendering, InkBoxIsTheSmallestHoldingEveryPixelWithAlpha) {
  struct Case {
    int w, h, r;
    double alpha;
  } cases[] = {{100, 40, 8, 0.45}, {160, 34, 8, 0.09}, {3, 3, 1, 0.0}, {30, 20, 5, 0.0}};
  for (const Case& c : cases) {
    ShapeKey key = plain_key(c.w, c.h, c.r);
    key.shadow_offset = 6;
    key.shadow_blur = 16;
    key.shadow_alpha = c.alpha;
    ShapeImage image = render_shape_argb(key);
    // The bounds start inside out, so the first inked pixel sets all four. The right and bottom
    // bounds are exclusive, hence the + 1 below: ink in columns 2 to 4 gives 2 and 5.
    int x0 = image.width, y0 = image.height, x1 = 0, y1 = 0;
    for (int k = 0; k < image.height; ++k)
      for (int col = 0; col < image.width; ++col)
        if (at(image, col, k) >> 24) {
          x0 = std::min(x0, col);
          y0 = std::min(y0, k);
          x1 = std::max(x1, col + 1);
          y1 = std::max(y1, k + 1);
        }
    EXPECT_EQ(image.ink_x0, x0) << c.w << "x" << c.h;
    EXPECT_EQ(image.ink_y0, y0) << c.w << "x" << c.h;
    EXPECT_EQ(image.ink_x1, x1) << c.w << "x" << c.h;
    EXPECT_EQ(image.ink_y1, y1) << c.w << "x" << c.h;
    if (c.alpha > 0) {
      EXPECT_GT(image.ink_y0, 0);  // no shadow far above the box
      EXPECT_LT(image.ink_y1, image.height);
    }
  }
}

TEST(ShapeKeys, EqualKeysHashAlikeAndFieldOrderMatters) {
  // Swapping width and height keeps the same set of values, so a hash that ignored field order
  // would collide here. Unequal keys may in general share a hash; these fixed pairs are expected
  // not to.
  ShapeKey a = plain_key(30, 20, 5), b = a, swapped = plain_key(20, 30, 5);
  EXPECT_EQ(ShapeKeyHash{}(a), ShapeKeyHash{}(b));
  EXPECT_NE(ShapeKeyHash{}(a), ShapeKeyHash{}(swapped));
  b.shadow_alpha = 0.09;
  EXPECT_FALSE(a == b);
  EXPECT_NE(ShapeKeyHash{}(a), ShapeKeyHash{}(b));
}

class SmoothBoxTest : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    // The look is shared global state and affects the shape drawn, so a theme applied by an
    // earlier test must not carry over.
    rounded_look = RoundedLook{};
    gc = DefaultGC(display, screen);
  }
  // Radius and colours are fixed, so within a test the shape varies with the box's size and
  // strength. The end coordinates are exclusive: 40 to 200 is a box 160 wide.
  bool draw(Drawable d, int x0, int y0, int x1, int y1, double strength = 1.0) {
    return draw_smooth_box(display, d, gc, x0, y0, x1, y1, 8, light_grey, mid_grey, border_grey, strength,
                           nullptr);
  }
  // The window's pixels in a rectangle, as 0xRRGGBB.
  std::vector<std::uint32_t> read(Window w, int x, int y, int width, int height) {
    return read_rgb(display, w, x, y, width, height);
  }
  GC gc = nullptr;
};

TEST_F(SmoothBoxTest, BlendsTheCachedShapeOverWhatTheWindowShows) {
  // A button, and a view-sized box whose solid interior is put from the cache
  // while only the bands around it are read back; each drawn twice (miss, hit).
  struct Box {
    int x0, y0, x1, y1;
    double strength;
  };
  const Box boxes[] = {{40, 50, 200, 84, 1.0}, {40, 100, 760, 484, 0.5}};
  for (const Box& box : boxes) {
    for (int pass = 0; pass < 2; ++pass) {
      // A striped backdrop in both directions, so that a blend over the wrong pixel shows.
      for (int i = 0; i < 40; ++i) {
        XSetForeground(display, gc, i % 2 ? 0x3080c0 : 0xf0e0d0);
        XFillRectangle(display, window, gc, 0, i * 15, 800, 15);
      }
      for (int i = 0; i < 800; i += 50) {
        XSetForeground(display, gc, 0x20c040);
        XFillRectangle(display, window, gc, i, 0, 7, 600);
      }
      std::vector<std::uint32_t> before = read(window, 0, 0, 800, 600);
      ASSERT_TRUE(draw(window, box.x0, box.y0, box.x1, box.y1, box.strength));
      // The key must be taken after the draw it describes. Rendering from it here bypasses the
      // cached copy, so a damaged cache entry would show as wrong pixels.
      ShapeImage shape = render_shape_argb(last_shape_key());
      int m = shape.margin;
      ASSERT_EQ(m, 24);
      std::vector<std::uint32_t> after = read(window, 0, 0, 800, 600);
      int wrong = 0;
      for (int y = 0; y < 600; ++y)
        for (int x = 0; x < 800; ++x) {
          // The image starts one margin before the box: for the box at (40, 50) that is (16, 26),
          // so window pixel (40, 50) is image pixel (24, 24). Pixels outside the image must keep
          // their earlier value.
          int c = x - (box.x0 - m), r = y - (box.y0 - m);
          bool inside = c >= 0 && r >= 0 && c < shape.width && r < shape.height;
          std::uint32_t want = inside ? over(at(shape, c, r), before[y * 800 + x]) : before[y * 800 + x];
          wrong += after[y * 800 + x] != want;
        }
      EXPECT_EQ(wrong, 0) << box.x1 - box.x0 << "x" << box.y1 - box.y0 << " pass " << pass;
    }
  }
}

TEST_F(SmoothBoxTest, SameBoxTwiceRendersItsShapeOnce) {
  clear_shape_cache();
  std::size_t renders = shape_renders();
  ASSERT_TRUE(draw(window, 40, 100, 760, 484, 0.5));
  ASSERT_TRUE(draw(window, 40, 100, 760, 484, 0.5));
  EXPECT_EQ(shape_renders(), renders + 1);
  EXPECT_EQ(shape_cache_size(), 1u);
  ASSERT_TRUE(draw(window, 40, 100, 760, 484, 1.0));  // another alpha is another shape
  EXPECT_EQ(shape_renders(), renders + 2);
}

TEST_F(SmoothBoxTest, CacheEmptiesOnlyWhenAMissFindsMoreThanItsLimit) {
  clear_shape_cache();
  auto draw_shape = [&](int n) {
    // Each n gives a different top colour and so a different key: 255 is (255, 0, 0), 256 is (0,
    // 1, 0) and 1025 is (1, 4, 0).
    RgbTriple top{n % 256, n / 256, 0};
    return draw_smooth_box(display, window, gc, 10, 10, 14, 14, 1, top, mid_grey, border_grey, 1.0, nullptr);
  };
  for (int n = 0; n < static_cast<int>(shape_cache_limit); ++n) ASSERT_TRUE(draw_shape(n));
  ASSERT_EQ(shape_cache_size(), shape_cache_limit);
  ASSERT_TRUE(draw_shape(1024));  // the 1025th
  EXPECT_EQ(shape_cache_size(), shape_cache_limit + 1);
  ASSERT_TRUE(draw_shape(7));  // a hit
  EXPECT_EQ(shape_cache_size(), shape_cache_limit + 1);
  // This miss finds 1025 entries, more than the limit of 1024, so the cache is emptied and then
  // holds just the new shape. The earlier miss found exactly 1024 and was added; the hit in
  // between emptied nothing.
  ASSERT_TRUE(draw_shape(1025));  // the 1026th
  EXPECT_EQ(shape_cache_size(), 1u);
}

TEST_F(SmoothBoxTest, TooSmallBoxesAreLeftToThePlainDrawing) {
  struct Case {
    int w, h;
    // Both sides must be at least 3 pixels. False tells the caller that nothing was smoothed and
    // that it still has to draw the box.
    bool smoothed;
  } cases[] = {{3, 3, true},   {2, 40, false},  {40, 2, false}, {1, 1, false},
               {0, 10, false}, {-5, 10, false}, {3, 40, true}};
  for (const Case& c : cases)
    EXPECT_EQ(draw(window, 100, 100, 100 + c.w, 100 + c.h), c.smoothed) << c.w << "x" << c.h;
}

TEST_F(SmoothBoxTest, ImageIsClippedAtTheWindowEdgeAndABoxOutsideCountsAsDrawn) {
  ASSERT_TRUE(draw(window, -30, -10, 50, 24));  // shadow margin beyond the left and top
  ShapeImage shape = render_shape_argb(last_shape_key());
  std::uint32_t inside = at(shape, 40 + 24 - 1, 10 + 24 + 10);
  EXPECT_EQ(pixel_at(window, 39, 10), over(inside, 0xffffff));
  ASSERT_TRUE(draw(window, 770, 580, 900, 640));  // partly beyond right and bottom
  EXPECT_NE(pixel_at(window, 790, 590), 0xffffffUL);
  std::vector<std::uint32_t> before = read(window, 0, 0, 800, 600);
  // Even the 24-pixel margin misses the window: the box at 830 has an image starting at 806, past
  // the 800 columns. The answer must still be true, or a caller would go on to draw the box
  // plainly.
  for (auto [x0, y0] : {std::pair{830, 100}, std::pair{100, 630}, std::pair{-200, -100}})
    EXPECT_TRUE(draw(window, x0, y0, x0 + 100, y0 + 30)) << x0 << "," << y0;
  EXPECT_EQ(read(window, 0, 0, 800, 600), before);
}

TEST_F(SmoothBoxTest, RefusedReadBackOfAnUnmappedWindowIsDrawnOverTheBackdrop) {
  Window hidden = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 300, 200, 0, 0,
                                      WhitePixel(display, screen));
  XSync(display, False);
  std::size_t refused = refused_read_backs();
  EXPECT_TRUE(draw(hidden, 20, 20, 180, 54));
  // The X server refuses XGetImage on an unmapped window with BadMatch. One more refusal together
  // with a true result shows that the draw continued without the read-back.
  EXPECT_EQ(refused_read_backs(), refused + 1);
  // Still connected and the window still answers.
  XMapWindow(display, hidden);
  XSync(display, False);
  EXPECT_NE(pixel_at(window, 5, 5), ~0UL);
}

TEST_F(SmoothBoxTest, RefusedReadBackPartlyOffScreenIsDrawnOverTheBackdrop) {
  // The screen is 1280 wide: only the window's first 80 columns are on it.
  Window edge = make_mapped_window(1200, 100, 400, 300, WhitePixel(display, screen));
  std::size_t refused = refused_read_backs();
  ASSERT_TRUE(draw(edge, 20, 20, 180, 54));
  EXPECT_EQ(refused_read_backs(), refused + 1);
  // With nothing to blend over, the opaque form is put as it is, so window pixels must equal its
  // pixels exactly, in the shadow too. The points probed below have x under 80, since reading
  // further right would itself be refused.
  ShapeImage flat = render_shape_opaque(last_shape_key());
  int m = flat.margin;
  for (auto [x, y] : {std::pair{30, 37}, std::pair{21, 21}, std::pair{60, 60}, std::pair{2, 2}})
    EXPECT_EQ(pixel_at(edge, x, y), at(flat, x - 20 + m, y - 20 + m)) << x << "," << y;
}

TEST_F(SmoothBoxTest, OtherProtocolErrorsKeepTheirCourse) {
  struct Case {
    const char* mode;
    int status;
    // The text must match exactly, so the counts do too. In thread mode the second thread provokes
    // a refusal at every eighth of 400 rounds, 50 in all, and the foreign error makes 51; the 200
    // draws add none.
    std::string out;
  } cases[] = {
      // Xlib's own handler ends the program on the foreign error.
      {"default", 1, "drawn=1 absorbed=1\n"},
      {"chain", 0, "drawn=1 absorbed=1\npassed_on=1 get_image=0 captured=0\n"},
      // A second thread's own refused captures reach the earlier handler, ours do not.
      {"thread", 0, "drawn=200 absorbed=200\npassed_on=51 get_image=50 captured=400\n"},
  };
  for (const Case& c : cases) {
    ChildResult result = run_binary({RENDER_ERROR_PROBE, c.mode}, {{"DISPLAY=" + server.display_name}});
    EXPECT_EQ(result.status, c.status) << c.mode << "\n" << result.err;
    EXPECT_EQ(result.out, c.out) << c.mode;
    if (c.status == 1) {
      // The name shows that the freed pixmap ended the child, not a refused read-back, which would
      // be reported as BadMatch.
      EXPECT_NE(result.err.find("BadPixmap"), std::string::npos) << result.err;
    }
  }
}

class SmoothBox16Test : public Xvfb16Test {};

TEST_F(SmoothBox16Test, SixteenBitScreenNeverSmooths) {
  GC gc = DefaultGC(display, screen);
  struct Case {
    int x0, y0, x1, y1;
  } cases[] = {{10, 10, 13, 13}, {40, 100, 760, 484}, {20, 52, 180, 86}, {-100, -100, -10, -10}};
  // The first box has the smallest size smoothed on a deeper screen and the last lies off the
  // window's corner; both must be refused as well, so size and position make no difference here.
  for (const Case& c : cases)
    EXPECT_FALSE(draw_smooth_box(display, window, gc, c.x0, c.y0, c.x1, c.y1, 8, light_grey, mid_grey,
                                 border_grey, 1.0, nullptr));
  EXPECT_EQ(pixel_at(window, 50, 120), pixel_at(window, 5, 5));
}

}  // namespace
