// The colour theme catalogue, the selected theme and the rounded-look settings.
// No X here: the option parser uses this module.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "render/rgb_triple.h"

// One palette colour, 8 bits per channel.
struct Rgb {
  std::uint8_t red, green, blue;
};

// Palette slot indices; only background..muted (not selection) are read.
enum PaletteSlot : int {
  slot_background = 0,
  slot_foreground,
  slot_surface,
  slot_accent,
  slot_selection,
  slot_border,
  slot_muted,
  slot_success,
  slot_warning,
  slot_error,
  slot_blue,
  slot_green,
  slot_yellow,
  slot_red,
  slot_purple,
  slot_cyan,
  slot_orange,
  slot_extra,
  palette_size
};

// One immutable catalogue row.
struct Theme {
  const char* name;          // key for --theme / TESSERA_THEME, compared exactly
  const char* display_name;  // title-case name (not printed)
  const char* description;   // printed by the listing
  bool dark;                 // "dark" or "light"; picks the shadow opacity
  Rgb colors[palette_size];
};

constexpr int theme_count = 12;
extern const Theme themes[theme_count];  // the catalogue, fixed order
extern const Theme* current_theme;       // selected row, or nullptr; set by the option parser

// Parameters of the rounded look; written only by apply_theme_to_shapes.
struct RoundedLook {
  bool enabled = false;
  int base_radius = 16;
  double large_factor = 1.1;
  double small_factor = 0.5;
  double inset_factor = 0.9;
  int border_width = 1;
  int shadow_offset = 6;
  int shadow_blur = 16;
  double shadow_opacity = 0.45;
  double highlight = 0.07;
  double shade = 0.05;
  RgbTriple backdrop{13, 17, 23};
};
extern RoundedLook rounded_look;

// --- catalogue ---
const Theme* find_theme(std::string_view name);  // first row with exactly this name, or nullptr
void list_themes(std::FILE* stream);             // header line + one line per row

// --- colours ---
RgbTriple theme_color(const Theme* theme, PaletteSlot slot, RgbTriple fallback);  // palette or fallback

// --- rounded look ---
void apply_theme_to_shapes(const Theme* theme);  // switches the look on for a theme (unless vetoed)
bool rounded_look_on();                          // enabled and TESSERA_ROUNDED not "0"/"off"
