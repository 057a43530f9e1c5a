// An Xvfb test with the process-wide drawing state fresh: the caches of an
// earlier server forgotten, no theme, the rounded look off with
// TESSERA_ROUNDED unset, and a style registry on the fixture's window.
#pragma once

#include "xvfb_fixture.h"

#include "gui/themes.h"
#include "render/caches.h"
#include "render/styles.h"
#include "scoped_env.h"

// The main window's font.
inline constexpr const char* fixed13 = "-misc-fixed-medium-r-normal--13-*";

// Pixels, fonts and widths belong to one server: forgets every earlier one
// (a closed display's address can come back).
inline void forget_render_caches() {
  clear_colour_cache();
  clear_font_cache();
  clear_text_width_cache();
}

// No theme and the rounded look as it starts.
inline void reset_look() {
  current_theme = nullptr;
  rounded_look = RoundedLook{};
}

class RenderTest : public XvfbTest {
 protected:
  void SetUp() override {
    XvfbTest::SetUp();
    if (HasFatalFailure()) return;
    forget_render_caches();
    reset_look();
    registry.display = display;
    registry.window = window;
    registry.screen = screen;
    registry.gc = DefaultGC(display, screen);
  }
  void TearDown() override {
    reset_look();
    XvfbTest::TearDown();
  }

  // Adds the "default" style (corner radius 6, line width 1) and returns it.
  Style add_default_style(RgbTriple background, RgbTriple pressed, RgbTriple border, RgbTriple text,
                          const char* font = fixed13) {
    add_style(registry, "default", background, pressed, border, text, 6, 1, font);
    return registry.entries.back();
  }

  StyleRegistry registry;
  ScopedEnv rounded_env{"TESSERA_ROUNDED", nullptr};
};
