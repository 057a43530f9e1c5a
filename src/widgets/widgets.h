// Widget records, their constructors and text operations.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "render/rgb_triple.h"
#include "render/styles.h"

// The head every widget record starts with.
struct Widget {
  Display* display = nullptr;
  int screen = 0;
  Window window = 0;
  GC gc = nullptr;
  StyleRegistry* styles = nullptr;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // edges count as inside
  std::string kind;                    // "GtkLabel", "GtkButton", "GtkTextView"
  std::string text;
  std::string style_name;  // empty: the registry's current style
  bool visible = true;
  bool sensitive = true;
  bool has_focus = false;
};

struct Label {
  Widget base;
  double xalign = 0.0;
  double yalign = 0.5;
  bool wrap = false;
  bool selectable = false;
  bool mnemonics = true;
  std::int32_t sel_start = -1;
  std::int32_t sel_end = -1;
  RgbTriple disabled_text_color{140, 140, 140};
  RgbTriple selection_color{160, 190, 230};
};

struct Button {
  Widget base;
  bool pressed = false;
  bool is_default = false;
  RgbTriple disabled_text_color{140, 140, 140};
  std::function<void()> clicked;
};

// One laid-out line of a text view: a byte range of its text.
struct TextLine {
  std::int32_t start = 0;
  std::int32_t length = 0;
  friend bool operator==(const TextLine&, const TextLine&) = default;
};

struct TextView {
  Widget base;
  std::int32_t cursor = 0;
  bool cursor_visible = true;
  std::int32_t top_line = 0;
  bool editable = true;
  bool wrap = true;
  std::int32_t max_length = 0;  // 0 = no limit
  std::int32_t alignment = 0;   // 0 left, 1 centred, other right
  bool accepts_tab = true;
  bool accepts_newline = true;
  bool cursor_on = true;
  std::int32_t inset = 6;
  RgbTriple base_color{255, 255, 255};
  RgbTriple disabled_base_color{235, 235, 235};
  RgbTriple focus_color{60, 120, 200};
  RgbTriple disabled_text_color{140, 140, 140};
  RgbTriple cursor_color{20, 20, 20};
  std::function<void()> changed;
};

// --- construction (reads gui_context and current_theme) ---
Label* label_new(std::string_view text, int top);                // 20..740 x top..top+22
Button* button_new(std::string_view text, int left, int width);  // left..left+width x 52..86
TextView* text_view_new();                                       // 20..740 x 128..512, sample text

// --- text operations ---
void label_set_text(Label& label, std::string_view text);        // also clears the selection
void text_view_set_text(TextView& view, std::string_view text);  // cut to max_length; cursor, top_line 0
void button_activate(Button& button);                            // runs clicked if set

// --- style ---
// find_style of the widget's registry and style name; the empty style without a registry.
Style widget_style(const Widget& widget);
