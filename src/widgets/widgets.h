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
  Display* display = nullptr;          // the front-end's connection; borrowed
  int screen = 0;                      // the display's default screen
  Window window = 0;                   // the main window, drawn into
  GC gc = nullptr;                     // shared default GC; painters set colour and font each use
  StyleRegistry* styles = nullptr;     // where style_name is looked up; borrowed
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // edges count as inside; fixed after creation
  std::string kind;                    // "GtkLabel", "GtkButton", "GtkTextView"; nothing reads it
  std::string text;                    // label text, button caption or view contents (bytes)
  std::string style_name;              // empty: the registry's current style
  bool visible = true;                 // drawn and hit-tested only while set
  bool sensitive = true;               // takes input; clear: drawn in the disabled colours
  bool has_focus = false;              // set by a primary press, never cleared
};

struct Label {
  Widget base;
  double xalign = 0.0;                           // each line in the free width: 0 left, 1 right
  double yalign = 0.5;                           // the block of lines in the free height
  bool wrap = false;                             // word-wrap at the label width
  bool selectable = false;                       // draw the selection highlight
  bool mnemonics = true;                         // strip '&' markers before layout
  std::int32_t sel_start = -1;                   // selection start, byte offset
  std::int32_t sel_end = -1;                     // selection end (exclusive); none unless start < end
  RgbTriple disabled_text_color{140, 140, 140};  // text while not sensitive
  RgbTriple selection_color{160, 190, 230};      // fill behind selected text
};

struct Button {
  Widget base;
  bool pressed = false;                          // primary button down on it, not yet released
  bool is_default = false;                       // draw the inner default outline
  RgbTriple disabled_text_color{140, 140, 140};  // caption while not sensitive; never themed
  std::function<void()> clicked;                 // run by button_activate
};

// One laid-out line of a text view: a byte range of its text.
struct TextLine {
  std::int32_t start = 0;   // byte offset of the line in text
  std::int32_t length = 0;  // bytes
  friend bool operator==(const TextLine&, const TextLine&) = default;
};

struct TextView {
  Widget base;
  std::int32_t cursor = 0;                       // insertion point, byte offset within 0..length
  bool cursor_visible = true;                    // setting: draw the cursor at all
  std::int32_t top_line = 0;                     // first laid-out line shown: the scroll position
  bool editable = true;                          // editing keys are accepted
  bool wrap = true;                              // long lines break at the widget width
  std::int32_t max_length = 0;                   // insertion stops at this many bytes; 0 = no limit
  std::int32_t alignment = 0;                    // 0 left, 1 centred, other right
  bool accepts_tab = true;                       // Tab inserts a tab
  bool accepts_newline = true;                   // Return and keypad Enter insert a newline
  bool cursor_on = true;                         // cursor phase: set by every handled key or press
  std::int32_t inset = 6;                        // border to text on every side, before the rounded look
  RgbTriple base_color{255, 255, 255};           // background
  RgbTriple disabled_base_color{235, 235, 235};  // background while not sensitive
  RgbTriple focus_color{60, 120, 200};           // border while focused, 2 px wide
  RgbTriple disabled_text_color{140, 140, 140};  // text while not sensitive
  RgbTriple cursor_color{20, 20, 20};            // the cursor line
  std::function<void()> changed;                 // run after every edit by a key, not by set_text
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
