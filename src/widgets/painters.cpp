/*
 * Paints a label, a button or a text view straight into its window with Xlib. Each painter gets
 * its own copy of the style from widget_style, changes colours in that copy to suit the widget's
 * state, and works from back to front: background or selection first, then text, then a ring or
 * cursor on top. All drawing shares the widget's one GC, so a colour or line width set by one step
 * stays for the next until it is set again.
 */
#include "widgets/painters.h"

#include <algorithm>
#include <string>
#include <vector>

#include "render/boxes.h"
#include "render/caches.h"
#include "render/text.h"
#include "widgets/layout.h"

namespace {

// Pixel for a widget colour, allocated where the registry's styles were.
unsigned long pixel_for(const Widget& w, RgbTriple c) {
  // A widget without a registry falls back on its own display and screen, so its colours can still
  // be allocated.
  Display* display = w.styles ? w.styles->display : w.display;
  int screen = w.styles ? w.styles->screen : w.screen;
  return alloc_color(display, screen, c.red, c.green, c.blue);
}

// A colour override always sets the pixel, the triple and the validity together.
void override_colour(Style& style, unsigned long Style::*pixel, RgbTriple Style::*rgb, const Widget& w,
                     RgbTriple c) {
  style.*pixel = pixel_for(w, c);
  style.*rgb = c;
  style.rgb_valid = true;
}

void override_text(Style& style, const Widget& w, RgbTriple c) {
  override_colour(style, &Style::text_pixel, &Style::text_rgb, w, c);
}

// The inner outlines of a button take the style's line width, as the plain
// box outline leaves it; a smoothed box draws no outline and would leave
// whatever width the previous frame last used.
void button_line_width(const Widget& w, const Style& style) {
  // The GCLineWidth mask limits the change to that one field, so the zeros in the rest of values
  // never reach the GC.
  XGCValues values{};
  values.line_width = style.line_width;
  XChangeGC(w.display, w.gc, GCLineWidth, &values);
}

// XDrawRectangle reaches one pixel past its extent, so an outline starting one pixel in needs size
// - 2: a button from y 52 to 86 gets 53 + 32 = 85. Sizes up to 2 give 0 instead of wrapping in the
// unsigned cast.
unsigned outline_extent(int size) { return size > 2 ? static_cast<unsigned>(size - 2) : 0; }

}  // namespace

void label_draw(const Label& label) {
  const Widget& w = label.base;
  if (!w.visible) return;
  // style and colours
  Style style = widget_style(w);
  if (!w.sensitive) override_text(style, w, label.disabled_text_color);

  // lines and the block's vertical place
  std::vector<std::string> lines = label_lines(label, style);
  int line_height = label_line_height(style);
  int count = static_cast<int>(lines.size());
  int free_height = (w.y1 - w.y0) - count * line_height;
  int block_top = w.y0 + static_cast<int>(free_height * label.yalign);
  int inset = rounded_text_inset(style.font);
  // The offsets run over the whole text and are not mapped onto separate lines, so the highlight
  // is limited to a label with one line. The -1 pair left by label_set_text and an empty range
  // both fail here.
  bool selection = label.selectable && label.sel_start >= 0 && label.sel_start < label.sel_end && count == 1;

  for (int i = 0; i < count; ++i) {
    int top = block_top + i * line_height;
    // A line that would cross the bottom edge is left out whole, and every later line lies lower
    // still, so the loop can end.
    if (top + line_height > w.y1) break;
    const std::string& line = lines[static_cast<std::size_t>(i)];
    int free_width = (w.x1 - w.x0) - 2 * inset - text_width(style.font, line);
    // A line wider than the label makes free_width negative. The max then holds it at the left
    // inset, so its beginning stays in view even when it is right aligned.
    int x = std::max(w.x0 + inset + static_cast<int>(free_width * label.xalign), w.x0 + inset);

    // Selection offsets index the stored text, not the text after mnemonic stripping.
    std::string_view text = w.text;
    // This runs before selection is tested, so sel_start may still be -1, which a bare cast would
    // turn into a huge offset.
    std::size_t start = static_cast<std::size_t>(std::max(label.sel_start, 0));
    // substr throws for a start beyond the text, hence the size test. An end beyond it is cut:
    // offsets 3 to 9 in a text of 5 bytes highlight bytes 3 and 4.
    if (selection && start < text.size()) {
      std::size_t end = std::min(static_cast<std::size_t>(label.sel_end), text.size());
      int sx = x + text_width(style.font, text.substr(0, start));
      int sw = text_width(style.font, text.substr(start, end - start));
      if (sw > 0 && line_height > 2) {
        XSetForeground(w.display, w.gc, pixel_for(w, label.selection_color));
        XFillRectangle(w.display, w.window, w.gc, sx, top + 1, static_cast<unsigned>(sw),
                       static_cast<unsigned>(line_height - 2));
      }
    }
    // Text is placed by its baseline, so the ascent is added to the line's top; it comes after the
    // highlight, which would otherwise cover it.
    if (style.font) draw_text_at(w.display, w.window, w.gc, style, x, top + style.font->ascent, line);
  }
  XFlush(w.display);
}

void button_draw(const Button& button) {
  const Widget& w = button.base;
  if (!w.visible) return;
  // style and colours
  Style style = widget_style(w);
  if (!w.sensitive) override_text(style, w, button.disabled_text_color);
  if (button.pressed) {
    // The pixel and the triple must name the same colour, so both change together. Only the local
    // copy is altered, and the next frame starts from the unpressed style again.
    std::swap(style.background_pixel, style.pressed_pixel);
    style.background_rgb = style.pressed_rgb;
  }

  // box, default outline, caption, focus ring
  int width = w.x1 - w.x0, height = w.y1 - w.y0;
  draw_box(w.display, w.window, w.gc, style, w.x0, w.y0, w.x1, w.y1);
  if (button.is_default || w.has_focus) button_line_width(w, style);
  if (button.is_default) {
    XSetForeground(w.display, w.gc, style.border_pixel);
    XDrawRectangle(w.display, w.window, w.gc, w.x0 + 1, w.y0 + 1, outline_extent(width),
                   outline_extent(height));
  }
  draw_text_in_box(w.display, w.window, w.gc, style, w.x0, w.y0, w.x1, w.y1, w.text);
  // The ring sits 3 pixels in on each side, so a 100 x 34 button gets extents of 94 and 28.
  // Without the size test, a smaller button would wrap to a huge unsigned extent.
  if (w.has_focus && width > 6 && height > 6) {
    XSetForeground(w.display, w.gc, style.border_pixel);
    XDrawRectangle(w.display, w.window, w.gc, w.x0 + 3, w.y0 + 3, static_cast<unsigned>(width - 6),
                   static_cast<unsigned>(height - 6));
  }
  XFlush(w.display);
}

void text_view_draw(const TextView& view) {
  const Widget& w = view.base;
  if (!w.visible) return;
  // style, background and outline
  Style style = widget_style(w);
  // The view's base colour goes into a separate copy, so the outline and text calls below still
  // receive the style's own background.
  Style fill = style;
  override_colour(fill, &Style::background_pixel, &Style::background_rgb, w,
                  w.sensitive ? view.base_color : view.disabled_base_color);
  fill_box(w.display, w.window, w.gc, fill, w.x0, w.y0, w.x1, w.y1);
  if (w.has_focus) {
    Style focus = style;
    override_colour(focus, &Style::border_pixel, &Style::border_rgb, w, view.focus_color);
    focus.line_width = 2;
    outline_box(w.display, w.window, w.gc, focus, w.x0, w.y0, w.x1, w.y1);
  } else {
    outline_box(w.display, w.window, w.gc, style, w.x0, w.y0, w.x1, w.y1);
  }

  // metrics and text
  std::vector<TextLine> lines = text_view_layout(view);
  int line_height = text_view_line_height(view);
  int visible = text_view_visible_lines(view);
  int inset = text_view_text_inset(view);
  Style text_style = style;
  if (!w.sensitive) override_text(text_style, w, view.disabled_text_color);
  std::string_view text = w.text;
  int count = static_cast<int>(lines.size());
  for (int i = 0; i < visible; ++i) {
    int row = view.top_line + i;
    if (row < 0 || row >= count) break;
    const TextLine& line = lines[static_cast<std::size_t>(row)];
    std::string_view bytes =
        text.substr(static_cast<std::size_t>(line.start), static_cast<std::size_t>(line.length));
    if (text_style.font)
      draw_text_at(w.display, w.window, w.gc, text_style, text_view_line_x(view, bytes),
                   w.y0 + inset + i * line_height + text_style.font->ascent, bytes);
  }

  // cursor
  if (view.cursor_visible && w.has_focus && w.sensitive && view.cursor_on) {
    // The view is const here, so an offset outside the text is clamped in a local copy and the
    // stored cursor stays as it was.
    std::int32_t cursor = std::clamp<std::int32_t>(view.cursor, 0, static_cast<std::int32_t>(text.size()));
    std::size_t index = text_view_cursor_line(lines, cursor);
    int row = static_cast<int>(index) - view.top_line;
    // The page keys move the view without the cursor, so its line may be scrolled out of sight,
    // and then nothing is drawn.
    if (row >= 0 && row < visible) {
      const TextLine& line = lines[index];
      std::string_view bytes =
          text.substr(static_cast<std::size_t>(line.start), static_cast<std::size_t>(line.length));
      // For a cursor at byte 12 in a line starting at 10, the x position is the line's left edge
      // plus the width of its first 2 bytes.
      std::size_t before = static_cast<std::size_t>(std::max(cursor - line.start, 0));
      int x = text_view_line_x(view, bytes) + text_width(style.font, bytes.substr(0, before));
      int top = w.y0 + inset + row * line_height;
      XSetForeground(w.display, w.gc, pixel_for(w, view.cursor_color));
      XDrawLine(w.display, w.window, w.gc, x, top + 1, x, top + line_height - 3);
    }
  }
  XFlush(w.display);
}
