/*
 * Creates the three kinds of widget record, replaces their text and looks up their style. The
 * constructors read gui_context and current_theme once, so both must be ready beforehand, and
 * nothing here refreshes the stored handles or colours later. Records come from new and are not
 * freed here. The text operations change only the record, so showing the result takes a separate
 * draw.
 */
#include "widgets/widgets.h"

#include <string>

#include "gui/themes.h"
#include "widgets/gui_context.h"

namespace {

constexpr std::string_view sample_text =
    "The quick brown fox jumps over the lazy dog.\n"
    "Pack my box with five dozen liquor jugs.\n"
    "\n"
    "Type here: lines wrap at the window edge,\n"
    "the arrow keys walk the cursor, and the\n"
    "view scrolls to keep the cursor in sight.";

// The head shared by all three kinds: the borrowed drawing context and fixed bounds.
void fill_head(Widget& w, const char* kind, int x0, int y0, int x1, int y1, std::string_view text) {
  w.display = gui_context.display;
  w.screen = gui_context.screen;
  w.window = gui_context.window;
  w.gc = gui_context.gc;
  w.styles = gui_context.styles;
  w.x0 = x0;
  w.y0 = y0;
  w.x1 = x1;
  w.y1 = y1;
  w.kind = kind;
  w.text = std::string(text);
}

}  // namespace

// --- construction ---

Label* label_new(std::string_view text, int top) {
  Label* label = new Label;
  fill_head(label->base, "GtkLabel", 20, top, 740, top + 22, "Label");
  label->disabled_text_color = theme_color(current_theme, slot_muted, {140, 140, 140});
  label->selection_color = theme_color(current_theme, slot_surface, {160, 190, 230});
  // Replaces the placeholder text from fill_head and leaves the selection empty.
  label_set_text(*label, text);
  return label;
}

Button* button_new(std::string_view text, int left, int width) {
  Button* button = new Button;
  fill_head(button->base, "GtkButton", left, 52, left + width, 86, "Button");
  button->base.text = std::string(text);
  return button;
}

TextView* text_view_new() {
  TextView* view = new TextView;
  fill_head(view->base, "GtkTextView", 20, 128, 740, 512, sample_text);
  view->base_color = theme_color(current_theme, slot_surface, {255, 255, 255});
  // Both backgrounds ask for the same theme slot and differ only in the triple passed along with
  // it.
  view->disabled_base_color = theme_color(current_theme, slot_surface, {235, 235, 235});
  view->focus_color = theme_color(current_theme, slot_accent, {60, 120, 200});
  view->disabled_text_color = theme_color(current_theme, slot_muted, {140, 140, 140});
  view->cursor_color = theme_color(current_theme, slot_foreground, {20, 20, 20});
  return view;
}

// --- text operations ---

void label_set_text(Label& label, std::string_view text) {
  // The old offsets referred to the previous text, so the selection goes with it.
  label.base.text = std::string(text);
  label.sel_start = -1;
  label.sel_end = -1;
}

void text_view_set_text(TextView& view, std::string_view text) {
  // The limit counts bytes, not characters: with max_length 5, "abcdefgh" becomes "abcde". Zero or
  // a negative value means no cut.
  if (view.max_length > 0 && text.size() > static_cast<std::size_t>(view.max_length))
    text = text.substr(0, static_cast<std::size_t>(view.max_length));
  view.base.text = std::string(text);
  // The old cursor and scroll position could lie beyond a shorter text, so both return to the
  // start.
  view.cursor = 0;
  view.top_line = 0;
}

void button_activate(Button& button) {
  // Calling an empty std::function throws, so a button without a handler does nothing.
  if (button.clicked) button.clicked();
}

// --- style ---

Style widget_style(const Widget& widget) {
  // The result is a value in both cases, so painters can override its colours without touching the
  // registry.
  if (!widget.styles) return Style{};
  return find_style(*widget.styles, widget.style_name);
}
