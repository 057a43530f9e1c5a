/*
 * Copies a drawable's rectangle to the client in one XGetImage request and unpacks it locally with
 * XGetPixel, so read_rgb makes no round trip per pixel.
 */
#include "pixels.h"

#include <X11/Xutil.h>

#include <cstddef>

void XImageDeleter::operator()(XImage* image) const {
  if (image) XDestroyImage(image);
}

OwnedXImage read_image(Display* display, Drawable d, int x, int y, int width, int height) {
  // Must come before the casts, which would turn a negative size into a huge unsigned one.
  if (width <= 0 || height <= 0) return nullptr;
  return OwnedXImage(XGetImage(display, d, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height),
                               AllPlanes, ZPixmap));
}

std::vector<std::uint32_t> read_rgb(Display* display, Drawable d, int x, int y, int width, int height) {
  std::vector<std::uint32_t> rgb;
  const OwnedXImage image = read_image(display, d, x, y, width, height);
  if (!image) return rgb;
  rgb.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i)
      rgb.push_back(static_cast<std::uint32_t>(XGetPixel(image.get(), i, j) & 0xffffffUL));
  return rgb;
}
