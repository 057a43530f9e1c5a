// The colour triple of styles, widgets and box drawing. No X here: the theme
// catalogue builds these too.
#pragma once

#include <cstdint>

// A colour as held by styles, widgets and box drawing: each channel 0..255.
struct RgbTriple {
  std::int32_t red = 0, green = 0, blue = 0;
  friend bool operator==(const RgbTriple&, const RgbTriple&) = default;
};
