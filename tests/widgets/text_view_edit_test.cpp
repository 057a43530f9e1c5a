/*
 * Checks how a text view reacts to keys and mouse presses by looking at its text, cursor, top
 * line, focus and return value instead of at pixels. Key cases mostly go through run_cases(),
 * which also counts runs of the changed callback; the paging, scrolling and press tests have loops
 * of their own. Positions are byte offsets into the text, and expected values rest on 8 pixels per
 * byte and 16-pixel lines. The returned bool says whether the view took the event, which can be
 * true even when nothing changed.
 */
#include "widget_test_support.h"

#include "widgets/text_view_edit.h"

#include <string>

#include "widgets/layout.h"

namespace {

// X11 keysym values. For a plain letter the keysym equals its character code, so 0x61 is 'a', but
// what gets typed comes from the separate chars argument.
constexpr unsigned long key_left = 0xff51, key_right = 0xff53, key_home = 0xff50, key_end = 0xff57,
                        key_up = 0xff52, key_down = 0xff54, key_page_up = 0xff55, key_page_down = 0xff56,
                        key_return = 0xff0d, key_kp_enter = 0xff8d, key_backspace = 0xff08,
                        key_delete = 0xffff, key_tab = 0xff09, key_a = 0x61, key_f1 = 0xffbe;

using TextViewKeyTest = WidgetLogicTest;

// A view state before a key, the key, and everything the key may change.
struct KeyCase {
  // Rows fill these fields by position, so a field added in the middle shifts the values in every
  // table below. Add new settings at the end with a default, which lets existing rows leave them
  // out.
  const char* what;
  std::string text;
  int cursor;
  int top_line;
  unsigned long keysym;
  const char* chars;
  // Whether text_view_key reports the key as taken. Left at the start of the text is taken without
  // moving anything, while a refused key gives false.
  bool result;
  std::string text_after;
  int cursor_after;
  int top_after;
  int changed_runs;
  // settings, default: focused, sensitive, editable, no limit
  bool focused = true;
  bool sensitive = true;
  bool editable = true;
  int max_length = 0;
  bool accepts_tab = true;
  bool accepts_newline = true;
};

void run_cases(const std::vector<KeyCase>& cases) {
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto view = make_view(c.text);
    view->cursor = c.cursor;
    view->top_line = c.top_line;
    view->base.has_focus = c.focused;
    view->base.sensitive = c.sensitive;
    view->editable = c.editable;
    view->max_length = c.max_length;
    view->accepts_tab = c.accepts_tab;
    view->accepts_newline = c.accepts_newline;
    // Off beforehand, so the last check can tell that the key switched it on.
    view->cursor_on = false;
    int runs = 0;
    // Attached after make_view has stored the starting text, so only changes made by the key are
    // counted.
    view->changed = [&runs] { ++runs; };
    EXPECT_EQ(text_view_key(*view, c.keysym, c.chars), c.result);
    EXPECT_EQ(view->base.text, c.text_after);
    EXPECT_EQ(view->cursor, c.cursor_after);
    EXPECT_EQ(view->top_line, c.top_after);
    EXPECT_EQ(runs, c.changed_runs);
    // Every key past the focus and sensitivity checks turns the cursor phase on.
    EXPECT_EQ(view->cursor_on, c.focused && c.sensitive);
  }
}

// Columns are kept in bytes: up from byte 7 of "ab\ncdefg" is column 4, cut to the two bytes of
// the line above. Left at the start scrolls back to the cursor although it does not move, whereas
// up on the first line and down on the last leave the top line at 4.
TEST_F(TextViewKeyTest, MovementKeysWalkBytesAndLogicalLines) {
  // A top_line of 4 shows whether the key scrolled back to the cursor's line.
  run_cases({
      {"left", "abc", 2, 4, key_left, "", true, "abc", 1, 0, 0},
      {"left at start", "abc", 0, 4, key_left, "", true, "abc", 0, 0, 0},
      {"right", "abc", 1, 4, key_right, "", true, "abc", 2, 0, 0},
      {"right at end", "abc", 3, 0, key_right, "", true, "abc", 3, 0, 0},
      {"home", "ab\ncd", 4, 0, key_home, "", true, "ab\ncd", 3, 0, 0},
      {"home right after a newline stays", "ab\ncd", 3, 0, key_home, "", true, "ab\ncd", 3, 0, 0},
      {"home on the first line", "abc", 2, 0, key_home, "", true, "abc", 0, 0, 0},
      {"end", "ab\ncd", 4, 0, key_end, "", true, "ab\ncd", 5, 0, 0},
      {"end before a newline stays", "ab\ncd", 2, 0, key_end, "", true, "ab\ncd", 2, 0, 0},
      {"end of the first line", "ab\ncd", 0, 4, key_end, "", true, "ab\ncd", 2, 0, 0},
      {"up keeps the column", "ab\ncd", 4, 0, key_up, "", true, "ab\ncd", 1, 0, 0},
      {"up scrolls when it moves", "ab\ncd", 4, 4, key_up, "", true, "ab\ncd", 1, 0, 0},
      {"up clamps to a shorter line", "ab\ncdefg", 7, 0, key_up, "", true, "ab\ncdefg", 2, 0, 0},
      {"up on the first line", "ab\ncd", 1, 4, key_up, "", true, "ab\ncd", 1, 4, 0},
      {"up at zero", "ab\ncd", 0, 4, key_up, "", true, "ab\ncd", 0, 4, 0},
      {"down clamps to the end of the line", "abcdef\nxy", 5, 0, key_down, "", true, "abcdef\nxy", 9, 0, 0},
      {"down into an empty line", "abc\n\nd", 2, 0, key_down, "", true, "abc\n\nd", 4, 0, 0},
      {"down on the last line", "ab\ncd", 4, 4, key_down, "", true, "ab\ncd", 4, 4, 0},
      {"down from a newline end", "ab\n", 1, 0, key_down, "", true, "ab\n", 3, 0, 0},
      {"movement works while not editable", "abc", 2, 0, key_left, "", true, "abc", 1, 0, 0, true, true,
       false},
  });
}

// At the length limit return and tab count as taken but leave changed alone, while a typed
// character still scrolls and runs it. Backspace scrolls to the cursor and delete does not. With a
// limit of 4, typing "xyz" after "abc" stores only the x.
TEST_F(TextViewKeyTest, EditingKeysChangeTheTextAndRunChanged) {
  // Control bytes are skipped inside typed text, but a control byte in first place refuses the
  // whole key. The literals are split after \x01 because a hex escape takes in every hex digit
  // that follows, and b is one.
  run_cases({
      {"return inserts a newline", "ab", 1, 0, key_return, "\r", true, "a\nb", 2, 0, 1},
      {"keypad enter too", "ab", 2, 0, key_kp_enter, "\r", true, "ab\n", 3, 0, 1},
      {"return refused", "ab", 1, 0, key_return, "\r", false, "ab", 1, 0, 0, true, true, true, 0, true,
       false},
      {"return at the limit", "abc", 1, 0, key_return, "\r", true, "abc", 1, 0, 0, true, true, true, 3},
      {"backspace", "abc", 2, 4, key_backspace, "\b", true, "ac", 1, 0, 1},
      {"backspace at zero", "abc", 0, 4, key_backspace, "\b", true, "abc", 0, 4, 0},
      {"backspace at the limit", "abc", 3, 0, key_backspace, "\b", true, "ab", 2, 0, 1, true, true, true, 3},
      {"delete does not scroll", "abc", 0, 4, key_delete, "", true, "bc", 0, 4, 1},
      {"delete at the end", "abc", 3, 0, key_delete, "", true, "abc", 3, 0, 0},
      {"delete a newline joins lines", "ab\ncd", 2, 0, key_delete, "", true, "abcd", 2, 0, 1},
      {"tab", "ab", 1, 0, key_tab, "\t", true, "a\tb", 2, 0, 1},
      {"tab refused", "ab", 1, 0, key_tab, "\t", false, "ab", 1, 0, 0, true, true, true, 0, false},
      {"tab at the limit", "abc", 1, 0, key_tab, "\t", true, "abc", 1, 0, 0, true, true, true, 3},
      {"typing", "ac", 1, 4, key_a, "b", true, "abc", 2, 0, 1},
      {"typing skips control bytes", "", 0, 0, key_a,
       "a\x01"
       "b",
       true, "ab", 2, 0, 1},
      {"typing several bytes", "", 0, 0, key_a, "xyz", true, "xyz", 3, 0, 1},
      {"limit stops the walk", "abc", 3, 0, key_a, "xyz", true, "abcx", 4, 0, 1, true, true, true, 4},
      {"limit reached: scrolls and runs changed", "abc", 3, 4, key_a, "x", true, "abc", 3, 0, 1, true, true,
       true, 3},
      {"no characters", "abc", 1, 0, key_f1, "", false, "abc", 1, 0, 0},
      {"absent characters", "abc", 1, 0, key_f1, nullptr, false, "abc", 1, 0, 0},
      {"control character first", "abc", 1, 0, key_a,
       "\x01"
       "b",
       false, "abc", 1, 0, 0},
      {"delete byte is not printable", "abc", 1, 0, key_a, "\x7f", false, "abc", 1, 0, 0},
  });
}

// A read-only view refuses the editing keys even where nothing could be typed, such as backspace,
// yet run_cases() still expects the cursor phase to be on: only missing focus or sensitivity stops
// a key before that point.
TEST_F(TextViewKeyTest, KeysAreRefusedWithoutFocusSensitivityOrEditability) {
  run_cases({
      {"no focus", "abc", 1, 0, key_left, "", false, "abc", 1, 0, 0, false},
      {"no focus, typing", "abc", 1, 0, key_a, "a", false, "abc", 1, 0, 0, false},
      {"insensitive", "abc", 1, 0, key_right, "", false, "abc", 1, 0, 0, true, false},
      {"read-only return", "abc", 1, 0, key_return, "\r", false, "abc", 1, 0, 0, true, true, false},
      {"read-only backspace", "abc", 1, 0, key_backspace, "\b", false, "abc", 1, 0, 0, true, true, false},
      {"read-only delete", "abc", 1, 0, key_delete, "", false, "abc", 1, 0, 0, true, true, false},
      {"read-only tab", "abc", 1, 0, key_tab, "\t", false, "abc", 1, 0, 0, true, true, false},
      {"read-only typing", "abc", 1, 0, key_a, "a", false, "abc", 1, 0, 0, true, true, false},
  });
}

// Byte 40 is pulled back to 3, the end of the text, where delete has nothing to remove; -5 becomes
// 0, where backspace has nothing to remove. Both keys still count as taken.
TEST_F(TextViewKeyTest, CursorLeftOutsideTheTextIsBroughtBackBeforeEditing) {
  auto view = make_view("abc");
  view->base.has_focus = true;
  view->cursor = 40;
  EXPECT_TRUE(text_view_key(*view, key_delete, ""));
  EXPECT_EQ(view->base.text, "abc");
  EXPECT_EQ(view->cursor, 3);
  view->cursor = -5;
  EXPECT_TRUE(text_view_key(*view, key_backspace, "\b"));
  EXPECT_EQ(view->base.text, "abc");
  EXPECT_EQ(view->cursor, 0);
}

TEST_F(TextViewKeyTest, PagingMovesTheTopLineByTheVisibleLinesWithinTheText) {
  struct Case {
    int line_count;
    int top_line;
    unsigned long keysym;
    int expected;
  };
  const Case cases[] = {
      {40, 15, key_page_down, 20},  // no further than count - visible
      {40, 0, key_page_down, 20},  {60, 15, key_page_down, 35},
      {5, 0, key_page_down, 0},  // fewer lines than visible
      {40, 5, key_page_up, 0},     {40, 25, key_page_up, 5},
      {40, 0, key_page_up, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.line_count) + " lines from " + std::to_string(c.top_line));
    std::string text;
    // One pass fewer than the line count, because the text after the last newline is a line of its
    // own, here an empty one.
    for (int i = 1; i < c.line_count; ++i) text += "x\n";
    auto view = make_view(text);
    view->base.y1 = view->base.y0 + 12 + 20 * 16;  // 20 visible lines
    ASSERT_EQ(text_view_visible_lines(*view), 20);
    ASSERT_EQ(static_cast<int>(text_view_layout(*view).size()), c.line_count);
    view->base.has_focus = true;
    // Paging has to work in a read-only view too, and it leaves the cursor where it was, even when
    // that line scrolls out of sight.
    view->editable = false;
    view->top_line = c.top_line;
    view->cursor = 2;
    EXPECT_TRUE(text_view_key(*view, c.keysym, ""));
    EXPECT_EQ(view->top_line, c.expected);
    EXPECT_EQ(view->cursor, 2);
  }
}

TEST_F(TextViewKeyTest, TypingAtTheEndScrollsTheCursorLineIntoView) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "line\n";
  auto view = make_view(text);
  view->base.has_focus = true;
  view->cursor = static_cast<int>(text.size());
  EXPECT_TRUE(text_view_key(*view, key_a, "z"));
  EXPECT_EQ(view->top_line, 30 - 23 + 1);
}

TEST_F(TextViewKeyTest, ScrollToCursorTakesTheUpperLineAtAWrapPoint) {
  struct Case {
    int cursor;
    int top_line;
    int expected;
  };
  // 100 letters: lines (0, 88) and (88, 12); one visible line.
  const Case cases[] = {
      {88, 1, 0}, {89, 0, 1}, {0, 1, 0}, {100, 0, 1}, {50, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cursor);
    auto view = make_view(std::string(100, 'a'));
    // (20 - 12) / 16 comes to 0 whole lines, yet a view this low still has to count one line as
    // visible.
    view->base.y1 = view->base.y0 + 20;
    ASSERT_EQ(text_view_visible_lines(*view), 1);
    view->cursor = c.cursor;
    view->top_line = c.top_line;
    text_view_scroll_to_cursor(*view);
    EXPECT_EQ(view->top_line, c.expected);
  }
}

using TextViewPressTest = WidgetLogicTest;

// The view spans 20,128 - 740,512; inset 6, 16-pixel lines, 8 pixels per byte:
// line n starts at y = 134 + 16 n, byte k of a left-aligned line at x = 26 + 8 k.
TEST_F(TextViewPressTest, APressPlacesTheCursorAtTheNearestByteBoundary) {
  struct Case {
    const char* what;
    const char* text;
    int top_line;
    int alignment;
    int x, y;
    int cursor;
    int top_after;
  };
  const Case cases[] = {
      {"on a byte boundary", "abc\ndef", 0, 0, 42, 140, 2, 0},
      {"nearer the left boundary", "abc\ndef", 0, 0, 29, 140, 0, 0},
      {"equal distances choose the shorter prefix", "abc\ndef", 0, 0, 30, 140, 0, 0},
      {"nearer the right boundary", "abc\ndef", 0, 0, 31, 140, 1, 0},
      {"second line", "abc\ndef", 0, 0, 34, 150, 5, 0},
      {"below the last line", "abc\ndef", 0, 0, 42, 500, 6, 0},
      {"left of the line", "abc\ndef", 0, 0, 21, 150, 4, 0},
      {"right of the line", "abc\ndef", 0, 0, 700, 140, 3, 0},
      {"top inset on the first shown row", "abc\ndef\nghi", 1, 0, 34, 129, 5, 1},
      {"a scrolled view counts from top_line", "abc\ndef\nghi", 1, 0, 34, 150, 9, 1},
      {"past the end clamps and does not scroll", "abc\ndef", 5, 0, 26, 140, 4, 5},
      {"right-aligned line", "abc", 0, 2, 718, 140, 1, 0},  // text at 710..734
      {"bottom-right edge counts as inside", "abc", 0, 0, 740, 512, 3, 0},
      {"top-left edge counts as inside", "abc", 0, 0, 20, 128, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto view = make_view(c.text);
    view->top_line = c.top_line;
    view->alignment = c.alignment;
    view->cursor = 1;
    // Off beforehand, so the check below sees the press itself switch it on.
    view->cursor_on = false;
    EXPECT_TRUE(text_view_press(*view, c.x, c.y, 1));
    EXPECT_TRUE(view->base.has_focus);
    EXPECT_TRUE(view->cursor_on);
    EXPECT_EQ(view->cursor, c.cursor);
    EXPECT_EQ(view->top_line, c.top_after);
  }
}

// The edges belong to the view, so the outside probes lie just one pixel beyond them, at 19, 741,
// 127 and 513. The last three cases press well inside and are refused for the button, the
// sensitivity or the visibility alone.
TEST_F(TextViewPressTest, PressesOutsideInsensitiveOrWithOtherButtonsAreRefused) {
  struct Case {
    const char* what;
    int x, y;
    unsigned button;
    bool visible;
    bool sensitive;
  };
  const Case cases[] = {
      {"left of the view", 19, 200, 1, true, true}, {"right of the view", 741, 200, 1, true, true},
      {"above the view", 100, 127, 1, true, true},  {"below the view", 100, 513, 1, true, true},
      {"another button", 100, 200, 3, true, true},  {"insensitive", 100, 200, 1, true, false},
      {"invisible", 100, 200, 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto view = make_view("abc");
    view->base.visible = c.visible;
    view->base.sensitive = c.sensitive;
    // An accepted press at (100, 200) would move the cursor to 3, the end of the only line, so a 2
    // afterwards shows that the press was ignored.
    view->cursor = 2;
    view->cursor_on = false;
    EXPECT_FALSE(text_view_press(*view, c.x, c.y, c.button));
    EXPECT_FALSE(view->base.has_focus);
    EXPECT_FALSE(view->cursor_on);
    EXPECT_EQ(view->cursor, 2);
  }
}

TEST_F(TextViewPressTest, RoundedCornersRejectPressesUnlessTheLookIsVetoed) {
  rounded_on();  // hit radius of the 720 x 384 view: 18
  struct Case {
    const char* what;
    const char* veto;
    int x, y;
    bool taken;
  };
  // The top-left arc is centred on (38, 146). The corner pixel is about 25 away, beyond the radius
  // of 18; (26, 134) is about 17 away and is taken, as is (38, 128) at exactly 18. Only the exact
  // values "off" and "0" bring the square corners back, so "OFF" does not.
  const Case cases[] = {
      {"corner pixel", nullptr, 20, 128, false},
      {"bottom-right corner pixel", nullptr, 740, 512, false},
      {"inside the corner arc", nullptr, 26, 134, true},
      {"top edge past the arc", nullptr, 38, 128, true},
      {"corner pixel, look off", "off", 20, 128, true},
      {"corner pixel, look zero", "0", 20, 128, true},
      {"corner pixel, other value", "OFF", 20, 128, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Needs a name to last until the end of the iteration; an unnamed temporary would be gone
    // before the press.
    ScopedEnv veto("TESSERA_ROUNDED", c.veto);
    auto view = make_view("abc");
    EXPECT_EQ(text_view_press(*view, c.x, c.y, 1), c.taken);
    EXPECT_EQ(view->base.has_focus, c.taken);
  }
}

TEST_F(TextViewPressTest, RoundedLookMovesRowsByTheWiderInset) {
  rounded_on();
  // inset 14: line n starts at y = 142 + 16 n, bytes at x = 34 + 8 k.
  auto view = make_view("abc\ndef");
  EXPECT_TRUE(text_view_press(*view, 50, 158, 1));
  EXPECT_EQ(view->cursor, 6);
  EXPECT_TRUE(text_view_press(*view, 50, 157, 1));
  EXPECT_EQ(view->cursor, 2);
}

}  // namespace
