// Styles, the registry lookup, and font loading with its fallbacks.
#include <gtest/gtest.h>

#include "render_fixture.h"

#include "render/styles.h"

#include <dlfcn.h>

#include <set>
#include <string>

#include "render/caches.h"

namespace {

// Fonts the server is made to lack (every real server has "fixed"), a stand-in
// for "helvetica" (which this server has not), and how many loads were asked.
std::set<std::string> missing_fonts;
bool helvetica_present = false;
// Counts calls that reach the replacement below, refused ones included. A font answered from the
// cache adds nothing, which is how the tests tell a hit from a load.
int font_loads = 0;

}  // namespace

// Stands in front of Xlib's font loading for this test program only.
extern "C" XFontStruct* XLoadQueryFont(Display* display, const char* name) {
  using Load = XFontStruct* (*)(Display*, const char*);
  // RTLD_NEXT finds the next definition after this one, which is Xlib's; calling the function by
  // name would recurse. Being static, the pointer is looked up once.
  static Load real = reinterpret_cast<Load>(dlsym(RTLD_NEXT, "XLoadQueryFont"));
  ++font_loads;
  if (missing_fonts.count(name)) return nullptr;
  // The caller gets a real, usable font under a name the server lacks, so the last fallback can
  // succeed.
  if (helvetica_present && std::string(name) == "helvetica") return real(display, "6x13");
  return real(display, name);
}

namespace {

constexpr RgbTriple grey{225, 225, 225}, mid{120, 120, 120}, dark{60, 60, 60}, ink{20, 20, 20};

class StylesTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    missing_fonts.clear();
    helvetica_present = false;
    // Reset after the base SetUp, so loads made there do not count towards a test's total.
    font_loads = 0;
  }
  void add(const char* name, const char* font) {
    add_style(registry, name, grey, mid, dark, ink, 6, 1, font);
  }
};

TEST_F(StylesTest, AddedStyleHoldsItsPixelsColoursGeometryAndFont) {
  add_style(registry, "default", {1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}, 6, 2, fixed13);
  ASSERT_EQ(registry.entries.size(), 1u);
  const Style& s = registry.entries[0];
  EXPECT_EQ(s.name, "default");
  // The mask drops bits above the 24 colour bits, which a pixel value may carry on some visuals.
  EXPECT_EQ(s.background_pixel & 0xffffff, 0x010203UL);
  EXPECT_EQ(s.pressed_pixel & 0xffffff, 0x040506UL);
  EXPECT_EQ(s.border_pixel & 0xffffff, 0x070809UL);
  EXPECT_EQ(s.text_pixel & 0xffffff, 0x0a0b0cUL);
  EXPECT_EQ(s.text_rgb, (RgbTriple{10, 11, 12}));
  EXPECT_TRUE(s.rgb_valid);
  EXPECT_EQ(s.corner_radius, 6);
  EXPECT_EQ(s.line_width, 2);
  ASSERT_NE(s.font, nullptr);
  EXPECT_EQ(s.font->ascent + s.font->descent, 13);
}

TEST_F(StylesTest, UnknownFontFallsBackToFixedSilently) {
  testing::internal::CaptureStdout();
  add("default", "-no-such-font-*");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(registry.entries.size(), 1u);
  // Comparing pointers works because load_font keeps what it loaded: asking for "fixed" again
  // returns the same structure.
  EXPECT_EQ(registry.entries[0].font, load_font(display, "fixed"));
}

TEST_F(StylesTest, WithoutAnyFontTheStyleIsLeftOutAndTheMessageNamesEveryTry) {
  // With all three names refused, no fallback can succeed. An empty request is not a try of its
  // own, so the first message names two fonts and the second three. The registry must stay empty,
  // since a style without a font is not added.
  missing_fonts = {"fixed", "helvetica", "wanted-font"};
  struct Case {
    const char* requested;
    const char* message;
  } cases[] = {
      {"", "Failed to load any font (tried: fixed, helvetica)\n"},
      {"wanted-font", "Failed to load any font (tried: wanted-font, fixed, helvetica)\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    add("lost", c.requested);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_TRUE(registry.entries.empty());
  }
}

TEST_F(StylesTest, HelveticaIsTriedOnlyWhenFixedFails) {
  missing_fonts = {"fixed"};
  helvetica_present = true;
  testing::internal::CaptureStdout();
  add("default", "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(font_loads, 2);  // fixed refused, then helvetica
  ASSERT_EQ(registry.entries.size(), 1u);
  EXPECT_EQ(registry.entries[0].font, load_font(display, "helvetica"));
  EXPECT_EQ(font_loads, 2);  // and helvetica is kept
}

TEST_F(StylesTest, StylesWithTheSameFontShareOneLoad) {
  add("default", fixed13);
  add("dark", fixed13);
  ASSERT_EQ(registry.entries.size(), 2u);
  EXPECT_EQ(registry.entries[0].font, registry.entries[1].font);
  EXPECT_EQ(font_loads, 1);
  // XNextRequest gives the serial number of the next request. If it is unchanged after the call,
  // nothing was sent to the server and the font came from the cache.
  unsigned long before = XNextRequest(display);
  EXPECT_EQ(load_font(display, fixed13), registry.entries[0].font);
  EXPECT_EQ(XNextRequest(display), before);
}

TEST_F(StylesTest, FontLoadingAsksAgainAfterAFailureAndNeverForAnEmptyName) {
  unsigned long before = XNextRequest(display);
  EXPECT_EQ(load_font(display, ""), nullptr);
  EXPECT_EQ(XNextRequest(display), before);
  EXPECT_EQ(font_loads, 0);
  // A failure is not remembered: two calls make two loads and leave the cache empty, so a font
  // that becomes available later can still be found.
  EXPECT_EQ(load_font(display, "-no-such-font-*"), nullptr);
  EXPECT_EQ(load_font(display, "-no-such-font-*"), nullptr);
  EXPECT_EQ(font_loads, 2);
  EXPECT_EQ(font_cache_size(), 0u);
}

TEST_F(StylesTest, EachConnectionLoadsItsOwnFont) {
  Display* other = XOpenDisplay(server.display_name.c_str());
  ASSERT_NE(other, nullptr);
  XFontStruct* mine = load_font(display, "fixed");
  XFontStruct* theirs = load_font(other, "fixed");
  EXPECT_NE(mine, nullptr);
  EXPECT_NE(theirs, nullptr);
  EXPECT_NE(mine, theirs);
  // The same name takes two entries because a font belongs to the connection that loaded it; an
  // entry shared between connections would be left dangling once its own was closed.
  EXPECT_EQ(font_cache_size(), 2u);
  clear_font_cache();  // before the connection (and its font) goes away
  XCloseDisplay(other);
}

TEST_F(StylesTest, FindStyleResolvesByNameThenCurrentThenFirst) {
  add("default", "fixed");
  add_style(registry, "dark", {1, 1, 1}, mid, dark, ink, 6, 1, "fixed");
  add_style(registry, "dark", {2, 2, 2}, mid, dark, ink, 6, 1, "fixed");
  // The entries are now default (0), dark with (1, 1, 1) (1) and dark with (2, 2, 2) (2), so the
  // valid range for current is 0 to 2.
  registry.current = 1;
  struct Case {
    const char* name;
    int current_before;
    RgbTriple background;
    int current_after;
  } cases[] = {
      {"dark", 1, {1, 1, 1}, 1},                             // first of two registrations
      {"default", 1, grey, 1},   {"Dark", 1, {1, 1, 1}, 1},  // byte for byte: falls back to current (1)
      {"", 2, {2, 2, 2}, 2},                                 // empty name: current
      {"nothing", 5, grey, 0},                               // current out of range: reset to the first
      {"", -1, grey, 0},
  };
  for (const Case& c : cases) {
    registry.current = c.current_before;
    // The lookup may write to the registry: an unknown name with current at 5 or -1 returns entry
    // 0 and sets current to 0. A name that is found leaves current alone, as "default" does with
    // current at 1.
    Style s = find_style(registry, c.name);
    EXPECT_EQ(s.background_rgb, c.background) << c.name << " " << c.current_before;
    EXPECT_EQ(registry.current, c.current_after) << c.name << " " << c.current_before;
  }
}

TEST(FindStyleOnEmptyRegistry, ReturnsTheEmptyStyle) {
  StyleRegistry registry;
  // With no entries there is no first style to fall back to, so even this out-of-range value must
  // be left as it is.
  registry.current = 3;
  Style s = find_style(registry, "default");
  EXPECT_EQ(s.font, nullptr);
  EXPECT_EQ(s.line_width, 1);
  EXPECT_EQ(s.corner_radius, 0);
  EXPECT_FALSE(s.rgb_valid);
  EXPECT_EQ(s.background_pixel, 0u);
  EXPECT_EQ(s.text_rgb, RgbTriple{});
  EXPECT_TRUE(s.name.empty());
  EXPECT_EQ(registry.current, 3);
}

}  // namespace
