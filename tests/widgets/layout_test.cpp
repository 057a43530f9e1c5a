/*
 * Checks how text views and labels break their text into lines, how the inset follows the rounded
 * look, and where lines start, largely with tables of cases in pixels. One test compares
 * text_view_layout with walked_layout, a slow and plain model, over pseudo-random texts from
 * drawn_texts and fonts with set byte widths. Without a font a byte counts as 8 pixels, which many
 * of the expected numbers rest on.
 */
#include "widget_test_support.h"

#include "widgets/layout.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "memory_font.h"

namespace {

using LayoutTest = WidgetLogicTest;

std::string letters(int n, char c = 'a') { return std::string(static_cast<std::size_t>(n), c); }

// The breaking rules walked byte by byte, as written: the model the layout must match.
std::vector<TextLine> walked_layout(const std::string& text, int available, XFontStruct* font) {
  auto width = [&](std::size_t start, std::size_t length) {
    return font ? XTextWidth(font, text.data() + start, static_cast<int>(length))
                : static_cast<int>(8 * length);
  };
  std::vector<TextLine> lines;
  auto emit = [&](std::size_t start, std::size_t length) {
    lines.push_back({static_cast<std::int32_t>(start), static_cast<std::int32_t>(length)});
  };
  std::size_t pos = 0;
  for (;;) {
    std::size_t newline = text.find('\n', pos);
    std::size_t end = newline == std::string::npos ? text.size() : newline;
    bool consumed = false;
    // Each turn cuts one piece off the front. With 704 pixels available, 50 letters, a space and
    // 49 letters measure 800; 88 bytes fit and the last space is byte 51, so the cut gives {0,
    // 51}, and the remaining 49 bytes (392 pixels) end the loop.
    while (width(pos, end - pos) > available) {
      std::size_t fitting = 0, at_space = 0;
      for (std::size_t n = 1; n <= end - pos; ++n) {
        if (width(pos, n) > available) break;
        fitting = n;
        if (text[pos + n - 1] == ' ') at_space = n;
      }
      // A space stays at the end of the line it breaks. The minimum of 1 takes a byte wider than
      // the view by itself; a cut of 0 would loop forever.
      std::size_t cut = at_space > 0 ? at_space : std::max<std::size_t>(fitting, 1);
      emit(pos, cut);
      pos += cut;
      // Reached when the last byte had to be taken alone: a single '#' of 300 pixels in 24 gives
      // {0, 1}, and consumed keeps an empty {1, 0} from following.
      if (pos >= end) {
        consumed = true;
        break;
      }
    }
    if (!consumed) emit(pos, end - pos);
    if (newline == std::string::npos) break;
    pos = newline + 1;
  }
  return lines;
}

// Texts of up to 300 bytes drawn from the alphabet, the same on every run.
std::vector<std::string> drawn_texts(std::string_view alphabet, int count, std::uint32_t seed) {
  std::vector<std::string> texts;
  std::uint32_t state = seed;
  auto next = [&state] {
    // Unsigned arithmetic wraps, so the sequence is the same on every platform; the shift drops
    // the low bits, which repeat quickly in such a generator.
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  for (int i = 0; i < count; ++i) {
    std::string text(next() % 301, ' ');
    for (char& byte : text) byte = alphabet[next() % alphabet.size()];
    texts.push_back(std::move(text));
  }
  return texts;
}

TEST_F(LayoutTest, TextViewLinesFollowNewlinesAndBreakAtTheLastFittingSpace) {
  // 720-pixel view, inset 6: 704 pixels available, 88 bytes at 8 pixels each.
  struct Case {
    const char* what;
    std::string text;
    bool wrap;
    int width;
    std::vector<TextLine> lines;
  };
  // Each line is {start, length} in bytes of the whole text, the newline left out. With 86
  // letters, 5 spaces and xyz, 88 bytes fit, so 2 spaces stay up and the other 3 open the next
  // line: {88, 6}. At width 24 only 8 pixels remain, and the line is kept whole rather than cut
  // into single bytes.
  const Case cases[] = {
      {"empty text", "", true, 720, {{0, 0}}},
      {"trailing newline", "abc\n", true, 720, {{0, 3}, {4, 0}}},
      {"empty logical line", "a\n\nb", true, 720, {{0, 1}, {2, 0}, {3, 1}}},
      {"only newlines", "\n\n", true, 720, {{0, 0}, {1, 0}, {2, 0}}},
      {"long word is cut", letters(100), true, 720, {{0, 88}, {88, 12}}},
      {"break after the space", letters(50) + " " + letters(49, 'b'), true, 720, {{0, 51}, {51, 49}}},
      {"exactly fitting rest", letters(176), true, 720, {{0, 88}, {88, 88}}},
      {"one byte over", letters(89), true, 720, {{0, 88}, {88, 1}}},
      {"spaces stay up as far as they fit", letters(86) + "     xyz", true, 720, {{0, 88}, {88, 6}}},
      {"three pieces", letters(200), true, 720, {{0, 88}, {88, 88}, {176, 24}}},
      {"wrap off", letters(100), false, 720, {{0, 100}}},
      {"narrow view never breaks", letters(100), true, 24, {{0, 100}}},
      {"breaks inside later logical lines", "ab\n" + letters(90), true, 720, {{0, 2}, {3, 88}, {91, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto view = make_view(c.text);
    view->wrap = c.wrap;
    view->base.x1 = view->base.x0 + c.width;
    EXPECT_EQ(text_view_layout(*view), c.lines);
  }
}

TEST_F(LayoutTest, WrappedLinesMatchTheByteByByteWalkForEvenAndUnevenWidths) {
  // Letters 2..10 pixels wide, the space 3, digits 0 (they still exist), 'W' 40, '#' 300.
  MemoryFont uneven(0x7001, [](unsigned char c) -> int {
    // The remainder is 0 to 8: 'a' (97) is 9 pixels wide, 'b' 10 and 'c' 2.
    if (c >= 'a' && c <= 'z') return 2 + c % 9;
    if (c == ' ') return 3;
    if (c >= '0' && c <= '9') return 0;
    if (c == 'W') return 40;
    if (c == '#') return 300;
    return 7;
  });
  MemoryFont even(0x7002, [](unsigned char) { return 7; });
  struct Case {
    const char* what;
    XFontStruct* font;  // nullptr: 8 pixels per byte
    std::string_view alphabet;
  };
  const Case cases[] = {
      {"no font, words and spaces", nullptr, "aaaab  \n"},
      {"even widths", &even.font, "aaab c  \n"},
      {"uneven widths with wide bytes", &uneven.font, "abcdefghijklmnopqrstuvwxyz   W\n"},
      {"zero-width runs and a byte wider than the view", &uneven.font, "aq0000000000  W#\n"},
  };
  // Widths 40 and 60 leave 24 and 44 pixels; 720 leaves 704.
  const int view_widths[] = {40, 60, 131, 200, 720};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The view is given no font itself; the case's font reaches it through the registry's first
    // style.
    registry.entries = {Style{}};
    registry.entries[0].font = c.font;
    std::vector<std::string> texts = drawn_texts(c.alphabet, 40, 12345);
    // A space just inside, at and just past the last fitting byte of the 720-pixel view.
    for (int before : {86, 87, 88, 89}) texts.push_back(letters(before) + " " + letters(20, 'b'));
    texts.push_back(letters(87) + "  " + letters(20, 'b'));
    int broken = 0;
    for (int width : view_widths) {
      for (const std::string& text : texts) {
        auto view = make_view(text);
        view->base.x1 = view->base.x0 + width;
        int available = width - 2 * text_view_text_inset(*view) - 4;
        std::vector<TextLine> expected = walked_layout(text, available, c.font);
        ASSERT_EQ(text_view_layout(*view), expected) << "width " << width << ", text \"" << text << '"';
        // Unbroken text has one line more than it has newlines; what is left counts the added
        // breaks. If the sum stayed 0, the comparison would never have tried the breaking.
        broken += static_cast<int>(expected.size()) -
                  static_cast<int>(std::count(text.begin(), text.end(), '\n')) - 1;
      }
    }
    EXPECT_GT(broken, 0) << "the texts must need breaking";
  }
}

TEST_F(LayoutTest, RoundedLookWidensTheInsetAndShrinksTheTextArea) {
  auto view = make_view(letters(100));
  EXPECT_EQ(text_view_text_inset(*view), 6);
  EXPECT_EQ(text_view_visible_lines(*view), 23);
  EXPECT_EQ(text_view_line_height(*view), 16);
  EXPECT_EQ(text_view_layout(*view), (std::vector<TextLine>{{0, 88}, {88, 12}}));

  // The inset grows by 8 at top and bottom, 16 pixels in all, which costs exactly one 16-pixel
  // line.
  rounded_on();
  EXPECT_EQ(text_view_text_inset(*view), 14);
  EXPECT_EQ(text_view_visible_lines(*view), 22);
  // 720 - 28 - 4 = 688 pixels: 86 bytes.
  EXPECT_EQ(text_view_layout(*view), (std::vector<TextLine>{{0, 86}, {86, 14}}));

  {
    // The variable overrides the look although it is still switched on; the block's end restores
    // the old value.
    ScopedEnv veto("TESSERA_ROUNDED", "off");
    EXPECT_EQ(text_view_text_inset(*view), 6);
  }
}

TEST_F(LayoutTest, EffectiveInsetKeepsTheLargerValueAndLimitsTheBaseRadius) {
  struct Case {
    int inset;
    int base_radius;
    int expected;
  };
  // Expected is the larger of the own inset and 0.9 times the limited radius. In the last row,
  // rounding half to even would give 4.
  const Case cases[] = {
      {6, 16, 14},   // 14.4 rounds to 14
      {20, 16, 20},  // the own inset is larger
      {6, 50, 36},   // radius limited to 40
      {6, -5, 6},    // radius limited to 0
      {6, 5, 6},     // 4.5 rounds to 5, still below the inset
      {0, 5, 5},     // 4.5 rounds half away from zero
  };
  rounded_on();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.inset) + " / " + std::to_string(c.base_radius));
    rounded_look.base_radius = c.base_radius;
    auto view = make_view("");
    view->inset = c.inset;
    EXPECT_EQ(text_view_text_inset(*view), c.expected);
  }
}

TEST_F(LayoutTest, LineStartFollowsTheAlignmentInsideTheInsets) {
  struct Case {
    int alignment;
    int width;
    std::string line;
    int expected;
  };
  // The left edge 26 is x0 + 6 with x0 = 20. Slack is the width less both insets and the text: 720
  // - 12 - 24 = 684, half of it 342. For 88 letters it is 720 - 12 - 704 = 4, hence 28; a negative
  // slack counts as 0.
  const Case cases[] = {
      {0, 720, "abc", 26},        {1, 720, "abc", 26 + 342},  // slack 684
      {1, 721, "abc", 26 + 342},                              // slack 685, half rounded down
      {2, 720, "abc", 710},                                   // ends at x1 - inset = 734
      {7, 720, "abc", 710},                                   // any other value is right
      {2, 720, letters(100), 26},                             // wider than the view
      {1, 720, letters(88), 28},  // a full wrapped line still has 4 pixels of slack
      {1, 720, letters(89), 26},  // negative slack
      {2, 720, "", 734},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.alignment) + " " + c.line);
    auto view = make_view("");
    view->alignment = c.alignment;
    view->base.x1 = view->base.x0 + c.width;
    EXPECT_EQ(text_view_line_x(*view, c.line), c.expected);
  }
}

TEST_F(LayoutTest, VisibleLinesAreAtLeastOne) {
  auto view = make_view("");
  // Less than the two insets together (12), so no room is left and the minimum applies.
  view->base.y1 = view->base.y0 + 10;
  EXPECT_EQ(text_view_visible_lines(*view), 1);
  view->base.y1 = view->base.y0 + 12 + 32;
  EXPECT_EQ(text_view_visible_lines(*view), 2);
}

TEST_F(LayoutTest, LabelLinesStripMnemonicsAndWrapWordByWord) {
  struct Case {
    const char* what;
    std::string text;
    bool mnemonics;
    bool wrap;
    int width;
    std::vector<std::string> lines;
  };
  // Unlike in a text view, the space at a break belongs to neither line. Markers pair up from the
  // left, so "&&&x" gives '&' and then drops the one before x. "ab  cd" holds the words ab, an
  // empty one and cd: the empty word no longer fits after ab (3 bytes where 2 fit), and cd then
  // takes its place instead of following it with a space.
  const Case cases[] = {
      {"doubled kept once, single dropped", "Fish && &Chips", true, false, 720, {"Fish & Chips"}},
      {"trailing marker dropped", "abc&", true, false, 720, {"abc"}},
      {"marker before a marker", "&&&x", true, false, 720, {"&x"}},
      {"mnemonics off", "a&&b &c", false, false, 720, {"a&&b &c"}},
      {"newlines are ordinary bytes", "ab\ncd", true, true, 720, {"ab\ncd"}},
      // 100 pixels: 96 available, 12 bytes.
      {"long word overflows alone",
       "aaa bbb " + letters(16, 'c') + " d",
       true,
       true,
       100,
       {"aaa bbb", letters(16, 'c'), "d"}},
      {"empty text", "", true, true, 100, {""}},
      {"fits on one line", "aaa bbb ccc", true, true, 100, {"aaa bbb ccc"}},
      {"double space keeps an empty word", "a  b", true, true, 720, {"a  b"}},
      // 20 pixels: 16 available, 2 bytes.
      {"empty word after a break is replaced", "ab  cd", true, true, 20, {"ab", "cd"}},
      {"markers stripped before wrapping", "&&&& xx", true, true, 20, {"&&", "xx"}},
  };
  Style empty;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Label> label(label_new(c.text, 0));
    label->mnemonics = c.mnemonics;
    label->wrap = c.wrap;
    label->base.x1 = label->base.x0 + c.width;
    EXPECT_EQ(label_lines(*label, empty), c.lines);
  }
  EXPECT_EQ(label_line_height(empty), 14);
}

TEST_F(LayoutTest, RoundedLookNarrowsWrappingLabels) {
  // 112 pixels: 108 available (13 bytes) plain, 112 - 28 = 84 (10 bytes) rounded.
  std::unique_ptr<Label> label(label_new("aaaaa bbbbbb", 0));
  label->wrap = true;
  label->base.x1 = label->base.x0 + 112;
  Style empty;
  // The same label is measured before and after the switch, so label_lines has to heed the look on
  // each call. The rounded 28 pixels replace the plain 4 instead of adding to them.
  EXPECT_EQ(label_lines(*label, empty), (std::vector<std::string>{"aaaaa bbbbbb"}));
  rounded_on();
  EXPECT_EQ(label_lines(*label, empty), (std::vector<std::string>{"aaaaa", "bbbbbb"}));
}

}  // namespace
