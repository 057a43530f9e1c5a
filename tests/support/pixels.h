// Reading a drawable's pixels back from the server. Free of GoogleTest, so the
// benchmarks link it too.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <vector>

// --- records ---
struct XImageDeleter {
  void operator()(XImage* image) const;  // XDestroyImage
};
// A client-side image owned by the reader; null when the server refused the read.
using OwnedXImage = std::unique_ptr<XImage, XImageDeleter>;

// --- reading ---
// XGetImage of the rectangle, all planes, ZPixmap; null when refused.
OwnedXImage read_image(Display* display, Drawable d, int x, int y, int width, int height);
// The rectangle's pixels row by row, each the low 24 bits of its value (0xRRGGBB on
// a 24-bit TrueColor screen); empty when the server refused the read.
std::vector<std::uint32_t> read_rgb(Display* display, Drawable d, int x, int y, int width, int height);
