/*
 * Gives each test a server and connection of its own, set up in the order server, display, window
 * and torn down connection first. Pixel checks and PPM dumps both read back through read_rgb,
 * whose empty result marks a failed read.
 */
#include "xvfb_fixture.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pixels.h"

void XvfbTest::SetUp() {
  std::string error;
  ASSERT_TRUE(start_xvfb(server, depth(), 1280, 1024, error)) << error;
  display = XOpenDisplay(server.display_name.c_str());
  ASSERT_NE(display, nullptr) << "cannot open " << server.display_name;
  screen = DefaultScreen(display);
  window = make_mapped_window(0, 0, 800, 600, WhitePixel(display, screen));
}

void XvfbTest::TearDown() {
  // GoogleTest runs TearDown even after a failed SetUp, so display may still be null here.
  if (display) XCloseDisplay(display);
  display = nullptr;
  stop_xvfb(server);
}

Window XvfbTest::make_mapped_window(int x, int y, int width, int height, unsigned long background) {
  return create_mapped_window(display, x, y, width, height, 0, background);
}

unsigned long XvfbTest::pixel_at(Window w, int x, int y) {
  const std::vector<std::uint32_t> rgb = read_rgb(display, w, x, y, 1, 1);
  // All ones cannot be mistaken for a pixel, as those stay within 24 bits.
  return rgb.empty() ? ~0UL : rgb[0];
}

bool XvfbTest::save_ppm(Window w, const std::string& path) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, w, &attributes)) return false;
  const std::vector<std::uint32_t> pixels = read_rgb(display, w, 0, 0, attributes.width, attributes.height);
  if (pixels.empty()) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", attributes.width, attributes.height);
  for (const std::uint32_t p : pixels) {
    // The casts keep the low byte: 0x123456 is written as 0x12, 0x34, 0x56.
    unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                            static_cast<unsigned char>(p)};
    std::fwrite(rgb, 1, 3, f);
  }
  return std::fclose(f) == 0;
}
