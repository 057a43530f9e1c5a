// The theme catalogue, lookup, listing, colours and the rounded-look switch.
#include <gtest/gtest.h>

#include "gui/themes.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "expected_texts.h"
#include "scoped_env.h"

namespace {

// Checks the theme table against a second copy of its values written out here, then the lookup,
// listing, colour and rounded-look functions that read it. Names lead through find_theme to a
// pointer into themes, and that pointer, or null for no theme, is what theme_color and
// apply_theme_to_shapes take. The rounded-look tests share the global rounded_look and the
// TESSERA_ROUNDED variable, so both are put into a known state before a theme is applied. Several
// tests address themes by index, so reordering the table affects more than the catalogue test.
std::string hex(const Rgb& c) {
  // Six digits and the terminator take seven bytes. The zero padding matters: red 0x0d, green 0x11
  // and blue 0x17 must give "0d1117", not "d1117".
  char text[8];
  std::snprintf(text, sizeof text, "%02x%02x%02x", c.red, c.green, c.blue);
  return text;
}

// Resets the global look on both sides of each test, so that no test depends on what ran before
// it. env_ is constructed before SetUp runs, so every test body starts with the variable unset.
class RoundedLookTest : public ::testing::Test {
 protected:
  void SetUp() override { rounded_look = RoundedLook{}; }
  void TearDown() override { rounded_look = RoundedLook{}; }
  ScopedEnv env_{"TESSERA_ROUNDED", nullptr};
};

TEST(ThemeCatalogue, HoldsTwelveRowsWithTheirExactPalettesInFixedOrder) {
  struct Row {
    const char* name;
    const char* display_name;
    bool dark;
    const char* palette;  // 18 colours, slot order
  };
  // Sized by theme_count, so listing more rows than the table holds does not compile. Each palette
  // is split over several literals that join into one string; the space ending a piece keeps two
  // colours from running together.
  const Row rows[theme_count] = {
      {"github-dark", "GitHub Dark", true,
       "0d1117 e6edf3 161b22 2f81f7 1f6feb 30363d 8b949e 3fb950 d29922 f85149 2f81f7 3fb950 d29922 f85149 "
       "bc8cff "
       "39c5cf db6d28 f778ba"},
      {"one-dark", "One Dark", true,
       "282c34 abb2bf 21252b 61afef 3e4451 4b5263 828997 98c379 e5c07b e06c75 61afef 98c379 e5c07b e06c75 "
       "c678dd "
       "56b6c2 d19a66 abb2bf"},
      {"dracula", "Dracula", true,
       "282a36 f8f8f2 343746 bd93f9 44475a 44475a 6272a4 50fa7b f1fa8c ff5555 bd93f9 50fa7b f1fa8c ff5555 "
       "ff79c6 "
       "8be9fd ffb86c f8f8f2"},
      {"monokai", "Monokai", true,
       "272822 f8f8f2 3e3d31 66d9ef 49483e 75715e a59f85 a6e22e e6db74 f92672 66d9ef a6e22e e6db74 f92672 "
       "ae81ff "
       "a1efe4 fd971f f8f8f2"},
      {"tokyo-night", "Tokyo Night", true,
       "1a1b26 c0caf5 24283b 7aa2f7 292e42 3b4261 9aa5ce 9ece6a e0af68 f7768e 7aa2f7 9ece6a e0af68 f7768e "
       "bb9af7 "
       "7dcfff ff9e64 73daca"},
      {"catppuccin-mocha", "Catppuccin Mocha", true,
       "1e1e2e cdd6f4 313244 cba6f7 45475a 585b70 a6adc8 a6e3a1 f9e2af f38ba8 89b4fa a6e3a1 f9e2af f38ba8 "
       "cba6f7 "
       "94e2d5 fab387 f5c2e7"},
      {"nord", "Nord", true,
       "2e3440 eceff4 3b4252 88c0d0 434c5e 4c566a d8dee9 a3be8c ebcb8b bf616a 88c0d0 a3be8c ebcb8b bf616a "
       "b48ead "
       "8fbcbb d08770 81a1c1"},
      {"solarized-dark", "Solarized Dark", true,
       "002b36 93a1a1 073642 268bd2 073642 586e75 839496 859900 b58900 dc322f 268bd2 859900 b58900 dc322f "
       "6c71c4 "
       "2aa198 cb4b16 d33682"},
      {"gruvbox-dark", "Gruvbox Dark", true,
       "282828 ebdbb2 3c3836 83a598 504945 665c54 bdae93 b8bb26 fabd2f fb4934 83a598 b8bb26 fabd2f fb4934 "
       "d3869b "
       "8ec07c fe8019 ebdbb2"},
      {"github-light", "GitHub Light", false,
       "ffffff 1f2328 f6f8fa 0969da ddf4ff d0d7de 59636e 1a7f37 9a6700 cf222e 0969da 1a7f37 9a6700 cf222e "
       "8250df "
       "1b7c83 bc4c00 bf3989"},
      {"catppuccin-latte", "Catppuccin Latte", false,
       "eff1f5 4c4f69 e6e9ef 8839ef ccd0da bcc0cc 5c5f77 2f8a20 df8e1d d20f39 1e66f5 2f8a20 df8e1d d20f39 "
       "8839ef "
       "179299 fe640b ea76cb"},
      {"solarized-light", "Solarized Light", false,
       "fdf6e3 586e75 eee8d5 268bd2 eee8d5 93a1a1 657b83 6b7f00 b58900 dc322f 268bd2 6b7f00 b58900 dc322f "
       "6c71c4 "
       "2aa198 cb4b16 d33682"},
  };
  for (int i = 0; i < theme_count; ++i) {
    SCOPED_TRACE(rows[i].name);
    const Theme& theme = themes[i];
    EXPECT_STREQ(theme.name, rows[i].name);
    EXPECT_STREQ(theme.display_name, rows[i].display_name);
    EXPECT_EQ(theme.dark, rows[i].dark);
    std::istringstream expected(rows[i].palette);
    // Reads one word per slot. If a palette string has too few words, the extraction fails and
    // colour stays empty, which no hex result equals, so the missing slot is reported.
    for (int slot = 0; slot < palette_size; ++slot) {
      std::string colour;
      expected >> colour;
      EXPECT_EQ(hex(theme.colors[slot]), colour) << "slot " << slot;
    }
  }
}

TEST(ThemeCatalogue, FindsOnlyTheExactWholeName) {
  struct Case {
    std::string_view name;
    int row;  // -1: none
  };
  // Near misses of "nord" differ in case, padding or length. The one with an embedded NUL has an
  // explicit length of 6, because a comparison that stopped at the NUL would wrongly accept it. A
  // display name is not a key either.
  const Case cases[] = {
      {"github-dark", 0},
      {"nord", 6},
      {"solarized-light", 11},
      {"Nord", -1},
      {"NORD", -1},
      {"nord ", -1},
      {" nord", -1},
      {"nor", -1},
      {"nordx", -1},
      {std::string_view("nord\0x", 6), -1},
      {"", -1},
      {"GitHub Dark", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Compares addresses, not contents: the lookup must return the table's own element, so "nord"
    // has to give &themes[6].
    EXPECT_EQ(find_theme(c.name), c.row < 0 ? nullptr : &themes[c.row]);
  }
}

TEST(ThemeCatalogue, ListingPrintsTheHeaderThenEveryRowPaddedWithItsKind) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  ASSERT_NE(stream, nullptr);
  list_themes(stream);
  // The stream must be closed before buffer and size are used, since open_memstream only brings
  // them up to date on a flush or close. The buffer then belongs to the caller, hence the free
  // once the text is copied.
  std::fclose(stream);
  const std::string text(buffer, size);
  std::free(buffer);
  EXPECT_EQ(text, expected_theme_listing);
}

TEST(ThemeColours, ComeFromThePaletteOrTheFallbackWithoutATheme) {
  // This grey, e1e1e1, occurs in no palette above, so a fallback cannot be mistaken for a theme
  // colour.
  const RgbTriple fallback{225, 225, 225};
  const Theme* nord = find_theme("nord");
  ASSERT_NE(nord, nullptr);
  struct Case {
    const Theme* theme;
    PaletteSlot slot;
    RgbTriple expected;
  };
  // The expected values are words of the palette strings: for nord the background is the first
  // (2e3440), the accent the fourth (88c0d0) and the extra slot the last (81a1c1).
  const Case cases[] = {
      {nullptr, slot_surface, fallback},           {nullptr, slot_background, fallback},
      {nord, slot_background, {0x2e, 0x34, 0x40}}, {nord, slot_accent, {0x88, 0xc0, 0xd0}},
      {nord, slot_extra, {0x81, 0xa1, 0xc1}},      {&themes[9], slot_background, {0xff, 0xff, 0xff}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.theme ? c.theme->name : "(none)") + " slot " + std::to_string(c.slot));
    EXPECT_EQ(theme_color(c.theme, c.slot, fallback), c.expected);
  }
}

TEST_F(RoundedLookTest, ThemeSwitchesTheLookOnWithItsBackdropAndShadowStrength) {
  struct Case {
    const char* theme;
    const char* rounded_env;  // nullptr: unset
    bool enabled;
    double shadow_opacity;
    RgbTriple backdrop;
  };
  // Dark themes expect a shadow of 0.45, light ones 0.18. Only the exact values "off" and "0"
  // disable the look; "OFF" and the empty string leave it on. When disabled, the backdrop is 13,
  // 17, 23 even with dracula given, not dracula's 28 2a 36.
  const Case cases[] = {
      {"nord", nullptr, true, 0.45, {0x2e, 0x34, 0x40}},
      {"github-light", nullptr, true, 0.18, {0xff, 0xff, 0xff}},
      {"solarized-light", "", true, 0.18, {0xfd, 0xf6, 0xe3}},
      {"dracula", "1", true, 0.45, {0x28, 0x2a, 0x36}},
      {"dracula", "OFF", true, 0.45, {0x28, 0x2a, 0x36}},
      {"dracula", "off", false, 0.45, {13, 17, 23}},
      {"dracula", "0", false, 0.45, {13, 17, 23}},
      {nullptr, nullptr, false, 0.45, {13, 17, 23}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.theme ? c.theme : "(none)") +
                 " TESSERA_ROUNDED=" + (c.rounded_env ? c.rounded_env : "(unset)"));
    // SetUp runs once per test, not per row, so the look is reset here; otherwise a disabled row
    // could see the backdrop left by the row before.
    rounded_look = RoundedLook{};
    // Must come before the theme is applied, because applying it consults the variable: the
    // dracula rows differ only in this value, yet expect different enabled flags.
    ScopedEnv::set("TESSERA_ROUNDED", c.rounded_env);
    apply_theme_to_shapes(c.theme ? find_theme(c.theme) : nullptr);
    EXPECT_EQ(rounded_look.enabled, c.enabled);
    EXPECT_EQ(rounded_look.shadow_opacity, c.shadow_opacity);
    EXPECT_EQ(rounded_look.backdrop, c.backdrop);
    EXPECT_EQ(rounded_look_on(), c.enabled);
  }
}

TEST_F(RoundedLookTest, ApplyingAThemeRestoresTheInitialParameters) {
  // Values unlike the defaults, so that the comparisons below fail if applying a theme leaves
  // earlier settings in place.
  rounded_look.base_radius = 99;
  rounded_look.shadow_blur = 1;
  rounded_look.highlight = 0.9;
  rounded_look.border_width = 7;
  apply_theme_to_shapes(find_theme("monokai"));
  // Expectations come from a fresh object, so changing a default needs no edit here. The backdrop
  // is the exception, being monokai's own background, 272822.
  const RoundedLook initial;
  EXPECT_TRUE(rounded_look.enabled);
  EXPECT_EQ(rounded_look.base_radius, initial.base_radius);
  EXPECT_EQ(rounded_look.large_factor, initial.large_factor);
  EXPECT_EQ(rounded_look.small_factor, initial.small_factor);
  EXPECT_EQ(rounded_look.inset_factor, initial.inset_factor);
  EXPECT_EQ(rounded_look.border_width, initial.border_width);
  EXPECT_EQ(rounded_look.shadow_offset, initial.shadow_offset);
  EXPECT_EQ(rounded_look.shadow_blur, initial.shadow_blur);
  EXPECT_EQ(rounded_look.highlight, initial.highlight);
  EXPECT_EQ(rounded_look.shade, initial.shade);
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(rounded_look.backdrop, (RgbTriple{0x27, 0x28, 0x22}));
}

TEST_F(RoundedLookTest, VariableIsReadAtEveryCallAndCanOnlySwitchTheLookOff) {
  apply_theme_to_shapes(find_theme("nord"));
  struct Step {
    const char* env;
    bool on;
  };
  // The theme is applied once, before the loop, so each change of answer must come from reading
  // the variable again. Going back to on after "off" shows that the stored flag was not cleared,
  // and "00" shows that the whole value must match.
  const Step steps[] = {{nullptr, true}, {"off", false}, {"", true},
                        {"0", false},    {"yes", true},  {"00", true}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.env ? s.env : "(unset)");
    ScopedEnv::set("TESSERA_ROUNDED", s.env);
    EXPECT_EQ(rounded_look_on(), s.on);
  }
  // With the stored flag off, even "1" must not turn the look on: the flag and the variable both
  // have to allow it.
  rounded_look.enabled = false;
  ScopedEnv::set("TESSERA_ROUNDED", "1");
  EXPECT_FALSE(rounded_look_on());
}

}  // namespace
