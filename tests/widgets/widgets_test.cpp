/*
 * Checks what the widget constructors store and how the text and activation calls change that
 * state, without drawing anything. The construction tests build widgets after setting up the
 * global context and theme, then compare fields, because the constructors take their starting
 * values from those globals. The text and activation tests go the other way: they first push a
 * widget into a non-default state, call one function, and look at what was reset, kept or called.
 * Both suite names are aliases of one fixture, so each test starts from the same globals.
 */
#include "widget_test_support.h"

#include <string>

namespace {

using ConstructionTest = WidgetLogicTest;

// A label takes only its top: 520 gives 520 to 542, always 22 high and spanning 20 to 740. A
// button takes its left edge and width on a fixed row from 52 to 86, so 340 with width 190 ends at
// 530. The text view takes no arguments.
TEST_F(ConstructionTest, ConstructorsPlaceWidgetsAtTheirFixedBounds) {
  struct Case {
    const char* what;
    // Not owned: the unique_ptrs declared before the table keep the widgets alive while the rows
    // point into them.
    Widget* head;
    const char* kind;
    const char* text;
    int x0, y0, x1, y1;
  };
  std::unique_ptr<Label> label(label_new("", 520));
  std::unique_ptr<Label> heading(label_new("Processes with unusual nice/priority values.", 17));
  std::unique_ptr<Button> scan(button_new("Scan processes", 20, 160));
  std::unique_ptr<Button> example(button_new("Show example data", 340, 190));
  std::unique_ptr<TextView> view(text_view_new());
  const Case cases[] = {
      {"status label", &label->base, "GtkLabel", "", 20, 520, 740, 542},
      {"heading", &heading->base, "GtkLabel", "Processes with unusual nice/priority values.", 20, 17, 740,
       39},
      {"scan button", &scan->base, "GtkButton", "Scan processes", 20, 52, 180, 86},
      {"example button", &example->base, "GtkButton", "Show example data", 340, 52, 530, 86},
      {"text view", &view->base, "GtkTextView",
       "The quick brown fox jumps over the lazy dog.\nPack my box with five dozen liquor jugs.\n\n"
       "Type here: lines wrap at the window edge,\nthe arrow keys walk the cursor, and the\n"
       "view scrolls to keep the cursor in sight.",
       20, 128, 740, 512},
  };
  for (const Case& c : cases) {
    // Names the row in any failure, since the checks below share the same lines for five widgets.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.head->kind, c.kind);
    EXPECT_EQ(c.head->text, c.text);
    EXPECT_EQ(c.head->x0, c.x0);
    EXPECT_EQ(c.head->y0, c.y0);
    EXPECT_EQ(c.head->x1, c.x1);
    EXPECT_EQ(c.head->y1, c.y1);
    EXPECT_TRUE(c.head->style_name.empty());
    EXPECT_TRUE(c.head->visible);
    EXPECT_TRUE(c.head->sensitive);
    EXPECT_FALSE(c.head->has_focus);
  }
  // Newlines count too: the starting text is 45 + 42 + 42 + 40 + 41 characters.
  EXPECT_EQ(view->base.text.size(), 210u);
}

TEST_F(ConstructionTest, ConstructorsBorrowTheProcessWideDrawingContext) {
  StyleRegistry other;
  // Made-up non-null addresses differ from a default context, so a match proves the pointer was
  // copied from gui_context.
  gui_context.display = reinterpret_cast<Display*>(0x1000);  // never dereferenced here
  gui_context.screen = 2;
  gui_context.window = 77;
  gui_context.gc = reinterpret_cast<GC>(0x2000);
  gui_context.styles = &other;
  std::unique_ptr<Label> label(label_new("x", 0));
  std::unique_ptr<Button> button(button_new("x", 0, 10));
  std::unique_ptr<TextView> view(text_view_new());
  for (const Widget* w : {&label->base, &button->base, &view->base}) {
    EXPECT_EQ(w->display, gui_context.display);
    EXPECT_EQ(w->screen, 2);
    EXPECT_EQ(w->window, 77u);
    EXPECT_EQ(w->gc, gui_context.gc);
    EXPECT_EQ(w->styles, &other);
  }
}

TEST_F(ConstructionTest, DefaultsWithoutAThemeAreTheFixedColoursAndFlags) {
  std::unique_ptr<Label> label(label_new("x", 0));
  EXPECT_EQ(label->xalign, 0.0);
  EXPECT_EQ(label->yalign, 0.5);
  EXPECT_FALSE(label->wrap);
  EXPECT_FALSE(label->selectable);
  EXPECT_TRUE(label->mnemonics);
  EXPECT_EQ(label->sel_start, -1);
  EXPECT_EQ(label->sel_end, -1);
  // The extra parentheses stop the macro from splitting the braced values at their commas.
  EXPECT_EQ(label->disabled_text_color, (RgbTriple{140, 140, 140}));
  EXPECT_EQ(label->selection_color, (RgbTriple{160, 190, 230}));

  std::unique_ptr<Button> button(button_new("x", 0, 10));
  EXPECT_FALSE(button->pressed);
  EXPECT_FALSE(button->is_default);
  EXPECT_FALSE(button->clicked);
  EXPECT_EQ(button->disabled_text_color, (RgbTriple{140, 140, 140}));

  std::unique_ptr<TextView> view(text_view_new());
  EXPECT_EQ(view->cursor, 0);
  EXPECT_TRUE(view->cursor_visible);
  EXPECT_EQ(view->top_line, 0);
  EXPECT_TRUE(view->editable);
  EXPECT_TRUE(view->wrap);
  // Zero means no limit; the first row of the text-setting test relies on it.
  EXPECT_EQ(view->max_length, 0);
  EXPECT_EQ(view->alignment, 0);
  EXPECT_TRUE(view->accepts_tab);
  EXPECT_TRUE(view->accepts_newline);
  EXPECT_TRUE(view->cursor_on);
  EXPECT_EQ(view->inset, 6);
  EXPECT_FALSE(view->changed);
  EXPECT_EQ(view->base_color, (RgbTriple{255, 255, 255}));
  EXPECT_EQ(view->disabled_base_color, (RgbTriple{235, 235, 235}));
  EXPECT_EQ(view->focus_color, (RgbTriple{60, 120, 200}));
  EXPECT_EQ(view->disabled_text_color, (RgbTriple{140, 140, 140}));
  EXPECT_EQ(view->cursor_color, (RgbTriple{20, 20, 20}));
}

TEST_F(ConstructionTest, ASelectedThemeColoursLabelsAndTheViewButNotButtons) {
  current_theme = find_theme("dracula");
  // Stops here if the lookup fails, because a null theme would select the fixed colours and make
  // every later mismatch misleading.
  ASSERT_NE(current_theme, nullptr);
  const RgbTriple foreground{0xf8, 0xf8, 0xf2}, surface{0x34, 0x37, 0x46}, accent{0xbd, 0x93, 0xf9},
      muted{0x62, 0x72, 0xa4};

  std::unique_ptr<Label> label(label_new("x", 0));
  EXPECT_EQ(label->disabled_text_color, muted);
  EXPECT_EQ(label->selection_color, surface);

  std::unique_ptr<Button> button(button_new("x", 0, 10));
  // Same grey as with no theme selected.
  EXPECT_EQ(button->disabled_text_color, (RgbTriple{140, 140, 140}));

  std::unique_ptr<TextView> view(text_view_new());
  EXPECT_EQ(view->base_color, surface);
  EXPECT_EQ(view->disabled_base_color, surface);
  EXPECT_EQ(view->focus_color, accent);
  EXPECT_EQ(view->disabled_text_color, muted);
  EXPECT_EQ(view->cursor_color, foreground);
}

using TextOperationTest = WidgetLogicTest;

TEST_F(TextOperationTest, SettingViewTextCutsToTheLimitResetsCursorAndScrollAndNeverRunsChanged) {
  struct Case {
    int max_length;
    const char* text;
    const char* kept;
  };
  // Covers no limit, a cut in mid-text, a limit equal to the 12 characters, which must lose
  // nothing, and empty text under a limit.
  const Case cases[] = {
      {0, "hello world!", "hello world!"},
      {5, "hello world!", "hello"},
      {12, "hello world!", "hello world!"},
      {20, "", ""},
  };
  for (const Case& c : cases) {
    // The std::string in the middle is needed because two C strings cannot be added.
    SCOPED_TRACE(c.text + std::string(" / ") + std::to_string(c.max_length));
    std::unique_ptr<TextView> view(text_view_new());
    int changed = 0;
    view->changed = [&changed] { ++changed; };
    view->max_length = c.max_length;
    // Non-zero values, so that the zeros expected below can only come from the reset.
    view->cursor = 7;
    view->top_line = 3;
    text_view_set_text(*view, c.text);
    EXPECT_EQ(view->base.text, c.kept);
    EXPECT_EQ(view->cursor, 0);
    EXPECT_EQ(view->top_line, 0);
    EXPECT_EQ(changed, 0);
  }
}

TEST_F(TextOperationTest, SettingLabelTextClearsTheSelection) {
  std::unique_ptr<Label> label(label_new("abcdef", 0));
  // Sets a selection by hand; -1 in both fields stands for none.
  label->sel_start = 2;
  label->sel_end = 5;
  label_set_text(*label, "scan: rc 0");
  EXPECT_EQ(label->base.text, "scan: rc 0");
  EXPECT_EQ(label->sel_start, -1);
  EXPECT_EQ(label->sel_end, -1);
}

TEST_F(TextOperationTest, ActivatingAButtonRunsItsCallableOnceAndAnEmptyOneIsHarmless) {
  std::unique_ptr<Button> button(button_new("Run", 0, 50));
  // Must return without calling the empty callable.
  button_activate(*button);  // no callable yet
  int runs = 0;
  button->clicked = [&runs] { ++runs; };
  button_activate(*button);
  EXPECT_EQ(runs, 1);
  button_activate(*button);
  // The callable stays installed after a run, so a second activation counts again.
  EXPECT_EQ(runs, 2);
}

}  // namespace
