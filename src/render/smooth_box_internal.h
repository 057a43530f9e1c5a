// The shape cache behind draw_smooth_box: its key, the rendered images, and
// the hooks through which tests and benchmarks look at it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "render/smooth_box.h"

// Key of the shape cache; fields in hashing order.
struct ShapeKey {
  int width = 0, height = 0;
  int radius = 0;  // already clamped to half the smaller side
  int border_width = 0;
  int shadow_offset = 0;
  int shadow_blur = 0;
  double shadow_alpha = 0.0;
  RgbTriple top{}, bottom{}, border{}, backdrop{};
  friend bool operator==(const ShapeKey&, const ShapeKey&) = default;
};

// 64-bit FNV-1a over the key's fields.
struct ShapeKeyHash {
  std::size_t operator()(const ShapeKey& key) const;
};

// A rendered shape: 32-bit pixels (alpha in bits 24..31 for the straight-alpha form).
struct ShapeImage {
  std::vector<std::uint32_t> pixels;
  int width = 0, height = 0;
  int margin = 0;  // how far the image extends beyond the box on every side
  // Per row, the run [opaque_begin, opaque_end) of fully opaque pixels (empty when
  // begin == end); the blend copies it without looking at the window.
  std::vector<std::int32_t> opaque_begin, opaque_end;
  // Bounding box [ink_x0, ink_x1) x [ink_y0, ink_y1) of the pixels with any alpha:
  // outside it the blend leaves the window as it is, so it is neither read nor put.
  int ink_x0 = 0, ink_y0 = 0, ink_x1 = 0, ink_y1 = 0;
  // For a large box, a rectangle [solid_x0, solid_x1) x [solid_y0, solid_y1) of fully
  // opaque pixels, and (filled when the cached shape is first drawn) their colours
  // row by row without alpha: the window under it need not be read back, only the
  // bands around it. Empty for small boxes.
  int solid_x0 = 0, solid_y0 = 0, solid_x1 = 0, solid_y1 = 0;
  std::vector<std::uint32_t> solid_pixels;
};

// --- rendering ---
ShapeImage render_shape_argb(const ShapeKey& key);    // straight alpha; what the cache holds
ShapeImage render_shape_opaque(const ShapeKey& key);  // composited over key.backdrop

// --- inspection (tests, benchmarks) ---
constexpr std::size_t shape_cache_limit = 1024;  // a miss finding more entries empties the cache
std::size_t shape_cache_size();
std::size_t shape_renders();       // how many times render_shape_argb ran for the cache
ShapeKey last_shape_key();         // key built by the latest draw_smooth_box that got that far
std::size_t refused_read_backs();  // read-backs the server refused (drawn over the backdrop)
void clear_shape_cache();          // test seam: forget every cached shape
