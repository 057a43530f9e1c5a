// The text view without a server: random texts, bounds, flags and fonts
// built in memory (XTextWidth measures them on the client), then a random
// series of keys and pointer presses. After every event the view must equal
// a slow model of the key table, the press rules and the scrolling, and its
// layout must equal the breaking rules walked byte by byte and cover the text
// in order.
#include <X11/Xlib.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "gui/themes.h"
#include "render/boxes.h"
#include "render/styles.h"
#include "widgets/layout.h"
#include "widgets/text_view_edit.h"
#include "widgets/widgets.h"

namespace {

// A core font held in memory; fid identifies it to the width cache, so each
// font lives for the whole run and never changes.
struct MemoryFont {
  // Holds one entry for each byte value. font.per_char points into this vector, so a copied
  // MemoryFont would still point at the glyphs of the object it was copied from.
  std::vector<XCharStruct> glyphs = std::vector<XCharStruct>(256);
  XFontStruct font{};
  MemoryFont(Font fid, int ascent, int descent, int (*advance)(int)) {
    font.fid = fid;
    // With the range starting at 0, a byte value is directly its index in per_char.
    font.min_char_or_byte2 = 0;
    font.max_char_or_byte2 = 255;
    font.ascent = ascent;
    font.descent = descent;
    // Starts at the largest short so that the first glyph replaces it. The maximum can start at
    // its zero from font{}, because no advance function here gives a negative width.
    font.min_bounds.width = 32767;
    for (int c = 0; c < 256; ++c) {
      XCharStruct& glyph = glyphs[static_cast<std::size_t>(c)];
      glyph.width = static_cast<short>(advance(c));
      glyph.ascent = 1;  // a glyph of width 0 still exists
      font.min_bounds.width = std::min(font.min_bounds.width, glyph.width);
      font.max_bounds.width = std::max(font.max_bounds.width, glyph.width);
    }
    font.per_char = glyphs.data();
  }
};

// Index 0 means no font, 1 to 4 pick a font. The fonts are built on the first call and never
// freed, so the returned pointers stay valid for later inputs. The second font mixes widths from 3
// to 13: byte 97 gives 3 + 679 % 11 = 11.
XFontStruct* font_choice(int index) {
  static MemoryFont* fonts[] = {
      new MemoryFont(9001, 10, 3, [](int) { return 7; }),
      new MemoryFont(9002, 11, 2, [](int c) { return 3 + (c * 7) % 11; }),
      new MemoryFont(9003, 5, 1, [](int c) { return c % 4; }),  // zero-width bytes too
      new MemoryFont(9004, 20, 6, [](int c) { return c == ' ' ? 40 : 25; }),
  };
  return index == 0 ? nullptr : &fonts[index - 1]->font;
}

// --- the model ---

struct Model {
  XFontStruct* font;
  int x0, y0, x1, y1;
  // The larger of the view's own inset and the widening for rounded corners when the rounded look
  // is on, otherwise the view's own inset.
  int inset;  // effective
  bool wrap;
  // 0 puts a line at the left, 1 in the middle, any other value at the right; see line_x.
  int alignment;
};

// Without a font every byte counts as 8 wide, so 5 bytes measure 40.
int width_of(const Model& m, const std::string& text, std::size_t start, std::size_t length) {
  return m.font ? XTextWidth(m.font, text.data() + start, static_cast<int>(length))
                : static_cast<int>(8 * length);
}

int line_height(const Model& m) { return m.font ? m.font->ascent + m.font->descent + 4 : 16; }
// Counts whole lines only: a height of 100 with inset 5 and no font gives 90 / 16 = 5. The result
// is at least 1 even when the insets take up more than the box, so paging always has a step.
int visible_lines(const Model& m) {
  const int lines = ((m.y1 - m.y0) - 2 * m.inset) / line_height(m);
  return lines > 0 ? lines : 1;
}

// Splits at newlines first, then cuts each piece that is too wide after its last fitting space, or
// after the last fitting byte if there is none. With no font and 40 available, "ab cde" is 48
// wide: 5 bytes fit, the space is byte 3, so the lines are (0,3) and (3,3). The space stays on the
// line it ends.
std::vector<TextLine> walked_layout(const Model& m, const std::string& text) {
  const int available = (m.x1 - m.x0) - 2 * m.inset - 4;
  // The room can be small or even negative, as the box may have width 0. At 10 or less nothing is
  // wrapped and only newlines end a line.
  const bool breaking = m.wrap && available > 10;
  std::vector<TextLine> lines;
  auto emit = [&](std::size_t start, std::size_t length) {
    lines.push_back({static_cast<std::int32_t>(start), static_cast<std::int32_t>(length)});
  };
  std::size_t pos = 0;
  for (;;) {
    const std::size_t newline = text.find('\n', pos);
    const std::size_t end = newline == std::string::npos ? text.size() : newline;
    // Set when a cut used up the piece exactly, which would otherwise add an empty line after it.
    // This happens when a last byte is itself too wide, such as a 25 wide glyph in 20.
    bool consumed = false;
    while (breaking && width_of(m, text, pos, end - pos) > available) {
      std::size_t fitting = 0, at_space = 0;
      for (std::size_t n = 1; n <= end - pos; ++n) {
        // No glyph has a negative width, so once n bytes are too wide, no longer prefix can fit.
        if (width_of(m, text, pos, n) > available) break;
        fitting = n;
        if (text[pos + n - 1] == ' ') at_space = n;
      }
      // At least one byte is taken even if it does not fit; a cut of 0 would loop forever.
      const std::size_t cut = at_space > 0 ? at_space : std::max<std::size_t>(fitting, 1);
      emit(pos, cut);
      pos += cut;
      if (pos >= end) {
        consumed = true;
        break;
      }
    }
    if (!consumed) emit(pos, end - pos);
    if (newline == std::string::npos) break;
    // A newline at the very end leaves pos at the text's size, and the next round emits an empty
    // last line: "a\n" gives (0,1) and (2,0).
    pos = newline + 1;
  }
  if (lines.empty()) emit(0, 0);
  return lines;
}

// Lines cover the text in order; a newline sits between two lines, never in one.
void check_cover(const std::string& text, const std::vector<TextLine>& lines) {
  FUZZ_CHECK(!lines.empty() && lines[0].start == 0, "first line");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const TextLine& l = lines[i];
    FUZZ_CHECK(l.length >= 0 && static_cast<std::size_t>(l.start + l.length) <= text.size(), "line " << i);
    FUZZ_CHECK(
        text.substr(static_cast<std::size_t>(l.start), static_cast<std::size_t>(l.length)).find('\n') ==
            std::string::npos,
        "newline inside line " << i);
    if (i + 1 < lines.size()) {
      // After a wrap the next line starts right where this one ends; after a newline it starts one
      // byte later, as in "a\nb" with (0,1) and (2,1).
      const std::int32_t end = l.start + l.length;
      const bool newline =
          static_cast<std::size_t>(end) < text.size() && text[static_cast<std::size_t>(end)] == '\n';
      FUZZ_CHECK(lines[i + 1].start == end + (newline ? 1 : 0), "gap after line " << i);
    }
  }
  FUZZ_CHECK(static_cast<std::size_t>(lines.back().start + lines.back().length) == text.size(),
             "text not covered");
}

std::size_t cursor_line(const std::vector<TextLine>& lines, std::int32_t cursor) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].start <= cursor && lines[i].start + lines[i].length >= cursor) return i;
  return lines.size() - 1;
}

std::string lines_text(const std::vector<TextLine>& lines) {
  std::string s;
  for (const TextLine& l : lines) s += "(" + std::to_string(l.start) + "," + std::to_string(l.length) + ")";
  return s;
}

// What events may change in the view, kept apart from it. The model reads only settings from the
// view, so an error in the view's text or cursor cannot leak into the expected values.
struct State {
  std::string text;
  std::int32_t cursor = 0;
  std::int32_t top_line = 0;
  bool focus = false;
  // How often the view's changed callback should have run so far.
  int changed = 0;
};

void scroll(const Model& m, State& s) {
  const int line = static_cast<int>(cursor_line(walked_layout(m, s.text), s.cursor));
  const int visible = visible_lines(m);
  if (s.top_line > line)
    s.top_line = line;
  else if (line >= s.top_line + visible)
    s.top_line = line - visible + 1;
}

bool printable(char c) { return c >= 0x20 && c <= 0x7e; }

// The key table, row by row.
bool model_key(const Model& m, const TextView& v, State& s, unsigned long key, const char* chars) {
  // The result tells whether the key counts as handled, which is not the same as whether it
  // changed anything.
  if (!s.focus || !v.base.sensitive) return false;
  std::string& t = s.text;
  const auto length = static_cast<std::int32_t>(t.size());
  // Enough for keys that insert one byte. The loop for typed characters inserts several and so
  // tests the limit again before each.
  const bool limit = v.max_length > 0 && t.size() >= static_cast<std::size_t>(v.max_length);
  // Line and column by newlines alone. Wrapped lines do not count, so the moves between lines
  // below jump over all the wrapped parts of a long line.
  auto logical = [&](std::int32_t at, std::int32_t& line, std::int32_t& column) {
    line = 0;
    std::int32_t start = 0;
    for (std::int32_t i = 0; i < at; ++i)
      if (t[static_cast<std::size_t>(i)] == '\n') {
        ++line;
        start = i + 1;
      }
    column = at - start;
  };
  switch (key) {
    // A cursor already at the start still counts as handled and still scrolls, which brings its
    // line back into view after paging.
    case 0xff51:
      if (s.cursor > 0) --s.cursor;
      scroll(m, s);
      return true;
    case 0xff53:
      if (s.cursor < length) ++s.cursor;
      scroll(m, s);
      return true;
    case 0xff50:
      while (s.cursor > 0 && t[static_cast<std::size_t>(s.cursor - 1)] != '\n') --s.cursor;
      scroll(m, s);
      return true;
    case 0xff57:
      while (s.cursor < length && t[static_cast<std::size_t>(s.cursor)] != '\n') ++s.cursor;
      scroll(m, s);
      return true;
    case 0xff52:
    case 0xff54: {
      std::int32_t line, column;
      logical(s.cursor, line, column);
      // The column is kept but cut to the target line's length. In "abcd\nef" with the cursor at
      // 4, moving down finds start 5 and end 7, and min(5 + 4, 7) puts the cursor at 7.
      const std::int32_t target = key == 0xff52 ? line - 1 : line + 1;
      // With no line above, or none below further down, the key is handled but neither moves the
      // cursor nor scrolls.
      if (target < 0) return true;
      std::int32_t start = -1, seen = 0;
      if (target == 0) start = 0;
      for (std::int32_t i = 0; i < length && start < 0; ++i)
        if (t[static_cast<std::size_t>(i)] == '\n' && ++seen == target) start = i + 1;
      if (start < 0) return true;
      std::int32_t end = start;
      while (end < length && t[static_cast<std::size_t>(end)] != '\n') ++end;
      s.cursor = std::min(start + column, end);
      scroll(m, s);
      return true;
    }
    // Paging leaves the cursor where it is, so it must not call scroll, which would pull the view
    // straight back to the cursor.
    case 0xff55:
      s.top_line = std::max(s.top_line - visible_lines(m), 0);
      return true;
    case 0xff56: {
      const int count = static_cast<int>(walked_layout(m, t).size());
      // Stops with the last line at the bottom: 12 lines, 5 visible and top_line 5 give min(10, 7)
      // = 7. The outer max must come last, since a text shorter than the view makes the difference
      // negative.
      s.top_line = std::max(std::min(s.top_line + visible_lines(m), count - visible_lines(m)), 0);
      return true;
    }
    default:
      break;
  }
  // The moves above also work in a read-only view; everything from here on edits.
  if (!v.editable) return false;
  if (key == 0xff0d || key == 0xff8d) {
    if (!v.accepts_newline) return false;
    // A full text swallows the key: handled, but no insertion and no changed call.
    if (limit) return true;
    t.insert(static_cast<std::size_t>(s.cursor++), 1, '\n');
    scroll(m, s);
    ++s.changed;
    return true;
  }
  if (key == 0xff08) {
    if (s.cursor == 0) return true;
    t.erase(static_cast<std::size_t>(--s.cursor), 1);
    scroll(m, s);
    ++s.changed;
    return true;
  }
  // The cursor keeps its offset and scroll is not called, so top_line stays even if the text now
  // has fewer lines.
  if (key == 0xffff) {
    if (s.cursor == length) return true;
    t.erase(static_cast<std::size_t>(s.cursor), 1);
    ++s.changed;
    return true;
  }
  if (key == 0xff09) {
    if (!v.accepts_tab) return false;
    if (limit) return true;
    t.insert(static_cast<std::size_t>(s.cursor++), 1, '\t');
    scroll(m, s);
    ++s.changed;
    return true;
  }
  // Only the first byte decides whether the key is handled. Later unprintable bytes are skipped,
  // so "a\tb" inserts "ab".
  if (!chars || !printable(chars[0])) return false;
  for (const char* c = chars; *c; ++c) {
    if (!printable(*c)) continue;
    // Fills up to the limit and drops the rest: with max_length 3 and text "ab", typing "xyz"
    // inserts only the x.
    if (v.max_length > 0 && t.size() >= static_cast<std::size_t>(v.max_length)) break;
    t.insert(static_cast<std::size_t>(s.cursor++), 1, *c);
  }
  scroll(m, s);
  // Counted once for the whole key event, however many bytes went in, even if the limit let none
  // in.
  ++s.changed;
  return true;
}

int line_x(const Model& m, const std::string& text, const TextLine& line) {
  const int left = m.x0 + m.inset;
  if (m.alignment == 0) return left;
  // A line of 40 in a box of 100 with inset 10 leaves 40, so a centred line starts 20 right of the
  // left edge. A line wider than the room starts at the left edge whatever the alignment.
  const int slack =
      (m.x1 - m.x0) - 2 * m.inset -
      width_of(m, text, static_cast<std::size_t>(line.start), static_cast<std::size_t>(line.length));
  if (slack <= 0) return left;
  return m.alignment == 1 ? left + slack / 2 : left + slack;
}

bool model_press(const Model& m, const TextView& v, State& s, int x, int y, unsigned button) {
  if (!v.base.visible) return false;
  // The hit test of the rounded corners is the box module's; it is trusted here.
  if (!point_in_box(x, y, m.x0, m.y0, m.x1, m.y1, box_radius(m.x1 - m.x0, m.y1 - m.y0, 0))) return false;
  // A refused press leaves focus and cursor alone. An accepted one takes the focus even in a
  // read-only view.
  if (!v.base.sensitive || button != 1) return false;
  s.focus = true;
  const std::vector<TextLine> lines = walked_layout(m, s.text);
  int row = s.top_line + (y - m.y0 - m.inset) / line_height(m);
  // Needed on both sides: a press inside the top inset can give a negative row, and one below the
  // text gives a row past the last line.
  row = std::clamp(row, 0, static_cast<int>(lines.size()) - 1);
  const TextLine& line = lines[static_cast<std::size_t>(row)];
  const int left = line_x(m, s.text, line);
  std::int32_t best = 0;
  long best_distance = -1;
  // Tries every cursor position of the line, including the one after its last byte. The strict
  // comparison keeps the earlier position on a tie: with left 10, 8 wide bytes and x 14, positions
  // 0 and 1 are both 4 away and 0 wins.
  for (std::int32_t n = 0; n <= line.length; ++n) {
    const long distance =
        std::labs(static_cast<long>(left) +
                  width_of(m, s.text, static_cast<std::size_t>(line.start), static_cast<std::size_t>(n)) - x);
    if (best_distance < 0 || distance < best_distance) {
      best = n;
      best_distance = distance;
    }
  }
  s.cursor = line.start + best;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The environment and these globals outlive a single input, so they are set afresh each time;
  // otherwise a saved input could behave differently when replayed alone.
  unsetenv("TESSERA_ROUNDED");
  rounded_look = RoundedLook{};
  rounded_look.enabled = input.ConsumeBool();
  current_theme = nullptr;

  StyleRegistry registry;
  XFontStruct* font = font_choice(input.ConsumeIntegralInRange<int>(0, 4));
  // Without a font the registry stays empty, and the view is expected to use the same fixed sizes
  // as the model, 8 by 16.
  if (font) {
    Style style;
    style.font = font;
    registry.entries.push_back(style);
  }

  TextView view;
  view.base.styles = &registry;
  view.base.x0 = input.ConsumeIntegralInRange<int>(0, 60);
  view.base.y0 = input.ConsumeIntegralInRange<int>(0, 60);
  view.base.x1 = view.base.x0 + input.ConsumeIntegralInRange<int>(0, 760);
  view.base.y1 = view.base.y0 + input.ConsumeIntegralInRange<int>(0, 420);
  view.inset = input.ConsumeIntegralInRange<int>(0, 20);
  view.wrap = input.ConsumeBool();
  view.alignment = input.ConsumeIntegralInRange<int>(0, 2);
  view.editable = input.ConsumeBool();
  view.accepts_tab = input.ConsumeBool();
  view.accepts_newline = input.ConsumeBool();
  // 0 means no limit.
  view.max_length = input.ConsumeBool() ? input.ConsumeIntegralInRange<int>(1, 64) : 0;
  // Insensitive for only one value in eight, because such a view refuses every event and tests
  // little else.
  view.base.sensitive = input.ConsumeIntegralInRange<int>(0, 7) != 0;
  view.base.has_focus = input.ConsumeBool();
  int changed_calls = 0;
  view.changed = [&changed_calls] { ++changed_calls; };
  // The order of all the Consume calls is part of the input format: moving one gives saved inputs
  // another meaning.
  text_view_set_text(view, input.ConsumeRandomLengthString(400));

  // The radius is limited to 0..40 before scaling: radius 50 with a factor of 0.25 counts as 40
  // and gives 10, which replaces an inset of 5 but not one of 12.
  const int widened =
      static_cast<int>(std::lround(std::clamp(rounded_look.base_radius, 0, 40) * rounded_look.inset_factor));
  Model m{font,         view.base.x0,  view.base.y0,
          view.base.x1, view.base.y1,  rounded_look_on() ? std::max(view.inset, widened) : view.inset,
          view.wrap,    view.alignment};
  // Checked before any event, so that a wrong basic measure is reported as such and not as a
  // puzzling cursor or scroll difference later.
  FUZZ_CHECK(text_view_text_inset(view) == m.inset, "inset " << text_view_text_inset(view));
  FUZZ_CHECK(text_view_line_height(view) == line_height(m), "line height");
  FUZZ_CHECK(text_view_visible_lines(view) == visible_lines(m), "visible lines");

  State s;
  // Takes the text as the view stored it, not the input bytes. Cursor, top line and change count
  // start at 0 in the model, so setting the text must leave the view in that state without a
  // changed call.
  s.text = view.base.text;
  s.focus = view.base.has_focus;
  const std::size_t longest =
      view.max_length > 0 ? static_cast<std::size_t>(view.max_length) : std::string::npos;
  // The last three have no case of their own in model_key, so for them the outcome depends on the
  // characters alone.
  static const unsigned long keys[] = {0xff51, 0xff53, 0xff50, 0xff57, 0xff52, 0xff54, 0xff55, 0xff56,
                                       0xff0d, 0xff8d, 0xff08, 0xffff, 0xff09, 0x61,   0x20,   0xffe1};
  std::string log;
  for (int event = 0; event < 48 && input.remaining_bytes() > 0; ++event) {
    // Values 0 to 4 take a key from the table, 5 any 32-bit key, 6 and 7 a pointer press.
    const int what = input.ConsumeIntegralInRange<int>(0, 7);
    bool got = false, want = false;
    if (what < 6) {
      unsigned long key = what < 5 ? keys[input.ConsumeIntegralInRange<std::size_t>(0, std::size(keys) - 1)]
                                   : input.ConsumeIntegral<std::uint32_t>();
      std::string chars = input.ConsumeRandomLengthString(31);
      // Covers both ways of having no characters, a null pointer and an empty string. A NUL inside
      // chars ends the string for the model and the view alike, though the log shows all of it.
      const bool absent = chars.empty() && input.ConsumeBool();
      want = model_key(m, view, s, key, absent ? nullptr : chars.c_str());
      got = text_view_key(view, key, absent ? nullptr : chars.c_str());
      log += " key " + std::to_string(key) + " '" + fuzz_escaped(chars) + "'";
    } else {
      // The offsets reach past every edge of the largest box, 760 by 420, so presses outside are
      // tried too.
      const int x = view.base.x0 + input.ConsumeIntegralInRange<int>(-10, 780);
      const int y = view.base.y0 + input.ConsumeIntegralInRange<int>(-10, 440);
      const unsigned button = input.ConsumeIntegralInRange<unsigned>(1, 3);
      want = model_press(m, view, s, x, y, button);
      got = text_view_press(view, x, y, button);
      log += " press " + std::to_string(x) + "," + std::to_string(y) + "/" + std::to_string(button);
    }
    // Built after the event, so the text shown is the view's result, while the log lists every
    // event since the start.
    const std::string context = "events" + log + " text '" + fuzz_escaped(view.base.text) + "'";
    FUZZ_CHECK(got == want, "returned " << got << ", expected " << want << "; " << context);
    // The range checks come before the comparisons with the model, so a cursor outside the text is
    // reported as exactly that.
    FUZZ_CHECK(view.cursor >= 0 && static_cast<std::size_t>(view.cursor) <= view.base.text.size(),
               "cursor " << view.cursor << " outside the text; " << context);
    FUZZ_CHECK(view.top_line >= 0, "top_line " << view.top_line << "; " << context);
    FUZZ_CHECK(view.base.text == s.text, "text, expected '" << fuzz_escaped(s.text) << "'; " << context);
    FUZZ_CHECK(view.cursor == s.cursor,
               "cursor " << view.cursor << ", expected " << s.cursor << "; " << context);
    FUZZ_CHECK(view.top_line == s.top_line,
               "top_line " << view.top_line << ", expected " << s.top_line << "; " << context);
    FUZZ_CHECK(view.base.has_focus == s.focus && changed_calls == s.changed, "focus or changed; " << context);
    FUZZ_CHECK(longest == std::string::npos || view.base.text.size() <= longest,
               "text over max_length; " << context);
    const std::vector<TextLine> lines = text_view_layout(view);
    // Does not use the model's breaking rules, so it would also catch a lost or repeated byte that
    // both layouts had in common.
    check_cover(view.base.text, lines);
    const std::vector<TextLine> walked = walked_layout(m, view.base.text);
    FUZZ_CHECK(lines == walked, "layout " << lines_text(lines) << ", walked " << lines_text(walked)
                                          << " (font " << (font ? font->fid : 0) << ", x " << m.x0 << ".."
                                          << m.x1 << ", inset " << m.inset << ", wrap " << m.wrap << "); "
                                          << context);
  }
  return 0;
}
