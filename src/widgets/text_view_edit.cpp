#include "widgets/text_view_edit.h"

#include <X11/keysym.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "render/boxes.h"
#include "render/caches.h"
#include "widgets/layout.h"

namespace {

// The keys that move the cursor or the view; they work whether or not the view is editable.
enum class Move { left, right, home, end, up, down, page_up, page_down };

struct MoveKey {
  unsigned long keysym;
  Move move;
};

constexpr MoveKey move_keys[] = {
    {XK_Left, Move::left},       {XK_Right, Move::right},
    {XK_Home, Move::home},       {XK_End, Move::end},
    {XK_Up, Move::up},           {XK_Down, Move::down},
    {XK_Page_Up, Move::page_up}, {XK_Page_Down, Move::page_down},
};

const Move* move_for(unsigned long keysym) {
  for (const MoveKey& key : move_keys)
    if (key.keysym == keysym) return &key.move;
  return nullptr;
}

// Return and keypad Enter differ only in bit 7 of the low byte.
bool is_return(unsigned long keysym) { return (keysym & ~0x80UL) == XK_Return; }

bool printable(char c) { return c >= 0x20 && c <= 0x7e; }

bool limit_reached(const TextView& view) {
  return view.max_length > 0 && view.base.text.size() >= static_cast<std::size_t>(view.max_length);
}

void edited(TextView& view) {
  if (view.changed) view.changed();
}

void insert_byte(TextView& view, char c) {
  view.base.text.insert(static_cast<std::size_t>(view.cursor), 1, c);
  ++view.cursor;
}

// Up and Down: the logical line above or below, same byte column. False when
// there is no such line (the cursor stays and nothing scrolls).
bool move_vertically(TextView& view, int step) {
  const std::string& text = view.base.text;
  std::size_t cursor = static_cast<std::size_t>(view.cursor);
  std::size_t line = 0, line_start = 0;
  for (std::size_t i = 0; i < cursor; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  std::size_t column = cursor - line_start;
  if (step < 0 && line == 0) return false;
  std::size_t target = step < 0 ? line - 1 : line + 1;

  std::size_t start = 0;
  if (target > 0) {
    std::size_t seen = 0;
    bool found = false;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n' && ++seen == target) {
        start = i + 1;
        found = true;
        break;
      }
    if (!found) return false;
  }
  std::size_t end = text.find('\n', start);
  if (end == std::string::npos) end = text.size();
  view.cursor = static_cast<std::int32_t>(std::min(start + column, end));
  return true;
}

// A movement key is always taken. The cursor moves scroll to the cursor; Up and
// Down only when there was a line to go to; the page keys move the view only.
bool move_cursor(TextView& view, Move move) {
  const std::string& text = view.base.text;
  const std::size_t cursor = static_cast<std::size_t>(view.cursor);
  const std::int32_t length = static_cast<std::int32_t>(text.size());
  switch (move) {
    case Move::left:
      if (view.cursor > 0) --view.cursor;
      break;
    case Move::right:
      if (view.cursor < length) ++view.cursor;
      break;
    case Move::home: {
      std::size_t before = cursor == 0 ? std::string::npos : text.rfind('\n', cursor - 1);
      view.cursor = before == std::string::npos ? 0 : static_cast<std::int32_t>(before + 1);
      break;
    }
    case Move::end: {
      std::size_t next = text.find('\n', cursor);
      view.cursor = next == std::string::npos ? length : static_cast<std::int32_t>(next);
      break;
    }
    case Move::up:
    case Move::down:
      if (!move_vertically(view, move == Move::up ? -1 : 1)) return true;
      break;
    case Move::page_up:
      view.top_line = std::max(view.top_line - text_view_visible_lines(view), 0);
      return true;
    case Move::page_down: {
      int visible = text_view_visible_lines(view);
      int count = static_cast<int>(text_view_layout(view).size());
      view.top_line = std::max(std::min(view.top_line + visible, count - visible), 0);
      return true;
    }
  }
  text_view_scroll_to_cursor(view);
  return true;
}

// Return and Tab: refused (false) when the view does not accept the byte; taken
// but inserting nothing at the length limit.
bool insert_control_byte(TextView& view, char byte, bool accepted) {
  if (!accepted) return false;
  if (limit_reached(view)) return true;
  insert_byte(view, byte);
  text_view_scroll_to_cursor(view);
  edited(view);
  return true;
}

// BackSpace: the byte before the cursor.
bool delete_before_cursor(TextView& view) {
  if (view.cursor == 0) return true;
  view.base.text.erase(static_cast<std::size_t>(view.cursor) - 1, 1);
  --view.cursor;
  text_view_scroll_to_cursor(view);
  edited(view);
  return true;
}

// Delete: the byte at the cursor, which stays (and so does the view).
bool delete_at_cursor(TextView& view) {
  if (static_cast<std::size_t>(view.cursor) >= view.base.text.size()) return true;
  view.base.text.erase(static_cast<std::size_t>(view.cursor), 1);
  edited(view);
  return true;
}

// Any other key types its printable characters, up to the length limit; it is
// taken only when the first character is printable.
bool type_text(TextView& view, const char* chars) {
  if (!chars || !printable(chars[0])) return false;
  for (const char* c = chars; *c; ++c) {
    if (!printable(*c)) continue;
    if (limit_reached(view)) break;
    insert_byte(view, *c);
  }
  text_view_scroll_to_cursor(view);
  edited(view);
  return true;
}

}  // namespace

bool text_view_key(TextView& view, unsigned long keysym, const char* chars) {
  if (!view.base.has_focus || !view.base.sensitive) return false;
  view.cursor_on = true;
  // A cursor left outside the text by a direct write is brought back first.
  view.cursor = std::clamp<std::int32_t>(view.cursor, 0, static_cast<std::int32_t>(view.base.text.size()));

  if (const Move* move = move_for(keysym)) return move_cursor(view, *move);
  if (!view.editable) return false;
  if (is_return(keysym)) return insert_control_byte(view, '\n', view.accepts_newline);
  if (keysym == XK_BackSpace) return delete_before_cursor(view);
  if (keysym == XK_Delete) return delete_at_cursor(view);
  if (keysym == XK_Tab) return insert_control_byte(view, '\t', view.accepts_tab);
  return type_text(view, chars);
}

bool text_view_press(TextView& view, int x, int y, unsigned int button) {
  const Widget& w = view.base;
  if (!w.visible) return false;
  int radius = box_radius(w.x1 - w.x0, w.y1 - w.y0, 0);
  if (!point_in_box(x, y, w.x0, w.y0, w.x1, w.y1, radius)) return false;
  if (!w.sensitive || button != 1) return false;
  view.base.has_focus = true;
  view.cursor_on = true;

  std::vector<TextLine> lines = text_view_layout(view);
  int row = view.top_line + (y - w.y0 - text_view_text_inset(view)) / text_view_line_height(view);
  row = std::clamp(row, 0, static_cast<int>(lines.size()) - 1);
  const TextLine& line = lines[static_cast<std::size_t>(row)];

  std::string_view bytes = std::string_view(w.text).substr(static_cast<std::size_t>(line.start),
                                                           static_cast<std::size_t>(line.length));
  Style style = widget_style(w);
  int left = text_view_line_x(view, bytes);
  std::int32_t best = 0;
  long best_distance = -1;
  for (std::int32_t n = 0; n <= line.length; ++n) {
    long distance = std::labs(static_cast<long>(left) +
                              text_width(style.font, bytes.substr(0, static_cast<std::size_t>(n))) - x);
    if (best_distance < 0 || distance < best_distance) {
      best = n;
      best_distance = distance;
    }
  }
  view.cursor = line.start + best;
  return true;
}

void text_view_scroll_to_cursor(TextView& view) {
  std::vector<TextLine> lines = text_view_layout(view);
  int line = static_cast<int>(text_view_cursor_line(lines, view.cursor));
  int visible = text_view_visible_lines(view);
  if (view.top_line > line)
    view.top_line = line;
  else if (line >= view.top_line + visible)
    view.top_line = line - visible + 1;
}
