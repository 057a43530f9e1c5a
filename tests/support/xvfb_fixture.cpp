#include "xvfb_fixture.h"

#include <X11/Xutil.h>

#include <cstdio>
#include <string>

void XvfbTest::SetUp() {
  std::string error;
  ASSERT_TRUE(start_xvfb(server, depth(), 1280, 1024, error)) << error;
  display = XOpenDisplay(server.display_name.c_str());
  ASSERT_NE(display, nullptr) << "cannot open " << server.display_name;
  screen = DefaultScreen(display);
  window = make_mapped_window(0, 0, 800, 600, WhitePixel(display, screen));
}

void XvfbTest::TearDown() {
  if (display) XCloseDisplay(display);
  display = nullptr;
  stop_xvfb(server);
}

Window XvfbTest::make_mapped_window(int x, int y, int width, int height, unsigned long background) {
  return create_mapped_window(display, x, y, width, height, 0, background);
}

unsigned long XvfbTest::pixel_at(Window w, int x, int y) {
  XImage* image = XGetImage(display, w, x, y, 1, 1, AllPlanes, ZPixmap);
  if (!image) return ~0UL;
  unsigned long value = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return value & 0xffffffUL;
}

bool XvfbTest::save_ppm(Window w, const std::string& path) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, w, &attributes)) return false;
  XImage* image = XGetImage(display, w, 0, 0, static_cast<unsigned>(attributes.width),
                            static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
  if (!image) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    XDestroyImage(image);
    return false;
  }
  std::fprintf(f, "P6\n%d %d\n255\n", attributes.width, attributes.height);
  for (int y = 0; y < attributes.height; ++y)
    for (int x = 0; x < attributes.width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                              static_cast<unsigned char>(p)};
      std::fwrite(rgb, 1, 3, f);
    }
  XDestroyImage(image);
  return std::fclose(f) == 0;
}
