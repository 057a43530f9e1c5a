// Shared set-up for widget tests that need no X server: no display, an empty
// style registry (every widget then uses the empty style: no font, 8 pixels
// per byte), no theme and the rounded look off; all restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gui/themes.h"
#include "render/styles.h"
#include "scoped_env.h"
#include "widgets/gui_context.h"
#include "widgets/widgets.h"

// A text view at its main-window bounds holding the given text.
inline std::unique_ptr<TextView> make_view(std::string_view text) {
  std::unique_ptr<TextView> view(text_view_new());
  text_view_set_text(*view, text);
  return view;
}

class WidgetLogicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_context_ = gui_context;
    saved_theme_ = current_theme;
    saved_look_ = rounded_look;
    gui_context = GuiContext{};
    gui_context.styles = &registry;
    current_theme = nullptr;
    rounded_look = RoundedLook{};
  }
  void TearDown() override {
    gui_context = saved_context_;
    current_theme = saved_theme_;
    rounded_look = saved_look_;
  }
  // The rounded look as a theme would switch it on.
  void rounded_on() { rounded_look.enabled = true; }

  StyleRegistry registry;
  ScopedEnv rounded_env{"TESSERA_ROUNDED", nullptr};

 private:
  GuiContext saved_context_;
  const Theme* saved_theme_ = nullptr;
  RoundedLook saved_look_;
};
