// Colour and text-width caches, watched from the server's side: a hit sends
// no request, a miss does.
#include <gtest/gtest.h>

#include "render_fixture.h"

#include "render/caches.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "memory_font.h"
#include "render/styles.h"
#include "run_binary.h"

namespace {

// Requests sent so far on this connection.
unsigned long requests(Display* display) { return XNextRequest(display); }

class CachesTest : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    forget_render_caches();  // an earlier test's closed connection must not answer for this one
  }
};

// An 8-bit PseudoColor screen, whose colour map can be filled up.
class PseudoColorTest : public CachesTest {
 protected:
  int depth() const override { return 8; }
};

TEST_F(CachesTest, SecondRequestForAColourIsAnsweredWithoutTheServer) {
  ASSERT_FALSE(caching_disabled());
  unsigned long first = alloc_color(display, screen, 12, 200, 31);
  unsigned long before = requests(display);
  unsigned long second = alloc_color(display, screen, 12, 200, 31);
  EXPECT_EQ(requests(display), before);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first & 0xffffff, 0x0cc81fUL);
}

TEST_F(CachesTest, ChannelsAreMaskedToEightBitsInTheKeyAndTheRequest) {
  unsigned long plain = alloc_color(display, screen, 1, 2, 3);
  unsigned long before = requests(display);
  EXPECT_EQ(alloc_color(display, screen, 256 + 1, 512 + 2, 768 + 3), plain);
  EXPECT_EQ(requests(display), before);
}

TEST_F(CachesTest, EachConnectionGetsItsOwnEntry) {
  Display* other = XOpenDisplay(server.display_name.c_str());
  ASSERT_NE(other, nullptr);
  alloc_color(display, screen, 77, 66, 55);
  std::size_t size = colour_cache_size();
  unsigned long before = requests(other);
  alloc_color(other, screen, 77, 66, 55);
  EXPECT_GT(requests(other), before);  // a miss on the second connection
  EXPECT_EQ(colour_cache_size(), size + 1);
  XCloseDisplay(other);
}

TEST_F(PseudoColorTest, FailedAllocationGivesBlackAndIsAskedAgain) {
  ASSERT_EQ(DefaultVisual(display, screen)->c_class, PseudoColor);
  Colormap map = DefaultColormap(display, screen);
  // Take every free cell for writing, so no new shared colour can be made.
  std::vector<unsigned long> cells;
  unsigned long pixel;
  while (XAllocColorCells(display, map, False, nullptr, 0, &pixel, 1)) cells.push_back(pixel);
  ASSERT_FALSE(cells.empty());
  std::size_t size = colour_cache_size();
  EXPECT_EQ(alloc_color(display, screen, 10, 20, 30), BlackPixel(display, screen));
  unsigned long before = requests(display);
  EXPECT_EQ(alloc_color(display, screen, 10, 20, 30), BlackPixel(display, screen));
  EXPECT_GT(requests(display), before);  // not remembered: asked again
  EXPECT_EQ(colour_cache_size(), size);
  // Once a cell is free again the colour is allocated and then kept.
  XFreeColors(display, map, &cells.back(), 1, 0);
  unsigned long got = alloc_color(display, screen, 10, 20, 30);
  EXPECT_EQ(got, cells.back());
  EXPECT_EQ(colour_cache_size(), size + 1);
}

TEST_F(CachesTest, TextWidthsComeFromTheFontAndAreKept) {
  XFontStruct* font = load_font(display, "fixed");
  ASSERT_NE(font, nullptr);
  struct Case {
    std::string text;
  } cases[] = {{"Scan processes"}, {""}, {"a"}, {std::string("x\0y", 3)}};
  for (const Case& c : cases) {
    int direct = XTextWidth(font, c.text.data(), static_cast<int>(c.text.size()));
    EXPECT_EQ(text_width(font, c.text), direct) << c.text;
    std::size_t size = text_width_cache_size();
    EXPECT_EQ(text_width(font, c.text), direct) << c.text;
    EXPECT_EQ(text_width_cache_size(), size) << "a hit adds nothing: " << c.text;
  }
}

TEST(TextWidthWithoutFont, IsEightPixelsPerByteAndTouchesNoCache) {
  std::size_t size = text_width_cache_size();
  struct Case {
    std::string_view text;
    int width;
  } cases[] = {{"abc", 24}, {"", 0}, {"x", 8}, {std::string_view("\0\0", 2), 16}};
  for (const Case& c : cases) EXPECT_EQ(text_width(nullptr, c.text), c.width);
  EXPECT_EQ(text_width_cache_size(), size);
}

TEST_F(CachesTest, WidthCacheEmptiesOnlyWhenAMissFindsMoreThanTheLimit) {
  XFontStruct* font = load_font(display, "fixed");
  ASSERT_NE(font, nullptr);
  clear_text_width_cache();
  for (std::size_t i = 0; i < text_width_cache_limit; ++i) text_width(font, "t" + std::to_string(i));
  ASSERT_EQ(text_width_cache_size(), text_width_cache_limit);
  text_width(font, "the 8193rd");
  EXPECT_EQ(text_width_cache_size(), text_width_cache_limit + 1);
  text_width(font, "t5");  // a hit never empties
  EXPECT_EQ(text_width_cache_size(), text_width_cache_limit + 1);
  text_width(font, "the 8194th");
  EXPECT_EQ(text_width_cache_size(), 1u);
  EXPECT_EQ(text_width(font, "the 8194th"), XTextWidth(font, "the 8194th", 10));
}

TEST(TextWidthCache, KeysKeepFontsAndPrefixesApartAndEmptyingForgetsThemAll) {
  clear_text_width_cache();
  // Font 7 with the bytes 0 and b, font 70 with b alone: the NUL keeps the keys apart.
  MemoryFont seven(7, [](unsigned char) { return 3; }), seventy(70, [](unsigned char) { return 5; });
  const std::string long_line = std::string(300, 'x') + " tail";
  const std::string texts[] = {"",
                               "b",
                               std::string("\0b", 2),
                               "ab",
                               "abc",
                               "abcd",
                               long_line,
                               long_line.substr(0, 299),
                               long_line.substr(0, 300)};
  std::size_t distinct = 2 * std::size(texts);
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(text.substr(0, 8) + ", pass " + std::to_string(pass));
      // Alternating fonts: the key of one measurement must not leak into the next.
      EXPECT_EQ(text_width(&seven.font, text), 3 * static_cast<int>(text.size()));
      EXPECT_EQ(text_width(&seventy.font, text), 5 * static_cast<int>(text.size()));
    }
    EXPECT_EQ(text_width_cache_size(), distinct) << "the second pass only hits";
  }
  // Fill to the limit; the next miss empties the map, and every earlier text is
  // then measured again as a new entry instead of answering from a stale one.
  for (std::size_t i = distinct; i <= text_width_cache_limit; ++i)
    text_width(&seven.font, "n" + std::to_string(i));
  ASSERT_EQ(text_width_cache_size(), text_width_cache_limit + 1);
  EXPECT_EQ(text_width(&seventy.font, "after"), 25);
  EXPECT_EQ(text_width_cache_size(), 1u);
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    EXPECT_EQ(text_width(&seventy.font, texts[i]), 5 * static_cast<int>(texts[i].size()));
    EXPECT_EQ(text_width_cache_size(), i + 2);
  }
}

// The switch is settled once per process, so each setting is looked at in a
// fresh child process.
ChildResult run_probe(const char* value, const std::string& display_name) {
  ChildEnv env;
  env.changes.push_back(value ? std::string("TESSERA_NO_CACHE=") + value : "TESSERA_NO_CACHE");
  if (!display_name.empty()) env.changes.push_back("DISPLAY=" + display_name);
  return run_binary({RENDER_CACHE_PROBE}, env);
}

TEST(CacheSwitch, OnlyOneOrOnSwitchesTheCachesOffAndLaterChangesDoNothing) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* seen;
  } cases[] = {{"1", "off settled\n"},  {"on", "off settled\n"},  {"ON", "on settled\n"},
               {"yes", "on settled\n"}, {"true", "on settled\n"}, {"0", "on settled\n"},
               {"", "on settled\n"},    {nullptr, "on settled\n"}};
  for (const Case& c : cases) {
    ChildResult result = run_probe(c.value, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.seen) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(CachesTest, SwitchedOffEveryColourFontAndWidthAsksTheServerAgain) {
  ChildResult off = run_probe("1", server.display_name);
  EXPECT_EQ(off.out, "off settled colour:asked font:asked widths:0 colours:0 fonts:0\n") << off.err;
  ChildResult on = run_probe("yes", server.display_name);
  EXPECT_EQ(on.out, "on settled colour:kept font:kept widths:1 colours:1 fonts:1\n") << on.err;
}

}  // namespace
