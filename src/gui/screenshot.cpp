#include "gui/screenshot.h"

#include <X11/Xutil.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "gui/png.h"

namespace {

constexpr int max_captures = 3;
constexpr useconds_t settle_microseconds = 300000;

// Owns one client-side image.
struct OwnedImage {
  XImage* image = nullptr;

  explicit OwnedImage(XImage* i) : image(i) {}
  OwnedImage(const OwnedImage&) = delete;
  OwnedImage& operator=(const OwnedImage&) = delete;
  ~OwnedImage() {
    if (image) XDestroyImage(image);
  }
};

bool all_zero(const std::vector<std::uint8_t>& bytes) {
  for (std::uint8_t b : bytes)
    if (b != 0) return false;
  return true;
}

// The server refuses to read back a window that is not viewable or not wholly
// on the screen, and an error for a request of this thread, met while the event
// loop's thread waits for events, ends the connection; so such a window is
// treated as a failed capture without asking.
bool readable_on_screen(Display* display, Window window, int width, int height) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  if (attributes.map_state != IsViewable || !attributes.screen) return false;
  int root_x = 0, root_y = 0;
  Window child = 0;
  if (!XTranslateCoordinates(display, window, attributes.root, 0, 0, &root_x, &root_y, &child)) return false;
  return root_x >= 0 && root_y >= 0 && root_x + width <= WidthOfScreen(attributes.screen) &&
         root_y + height <= HeightOfScreen(attributes.screen);
}

}  // namespace

// --- capture ---

bool save_window_screenshot(Display* display, Window window, int fallback_width, int fallback_height,
                            const std::string& path, std::string& error) {
  error.clear();
  int width = fallback_width;
  int height = fallback_height;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes)) {
    width = attributes.width;
    height = attributes.height;
  }
  // The server refuses an empty area; no image can come back.
  if (width < 1 || height < 1) {
    error = "XGetImage failed";
    return false;
  }

  const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
  std::vector<std::uint8_t> pixels;
  bool black = true;
  for (int capture = 0; capture < max_captures && black; ++capture) {
    // Let every drawing request sent so far land before reading back.
    XSync(display, False);
    usleep(settle_microseconds);
    if (!readable_on_screen(display, window, width, height)) {
      error = "XGetImage failed";
      return false;
    }
    OwnedImage shot(XGetImage(display, window, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap));
    if (!shot.image) {
      error = "XGetImage failed";
      return false;
    }
    pixels.assign(size, 0);
    std::uint8_t* out = pixels.data();
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // Taken as 0xRRGGBB whatever the visual's masks say.
        const unsigned long value = XGetPixel(shot.image, x, y);
        *out++ = static_cast<std::uint8_t>(value >> 16);
        *out++ = static_cast<std::uint8_t>(value >> 8);
        *out++ = static_cast<std::uint8_t>(value);
      }
    black = all_zero(pixels);
  }
  if (black) {
    error = "screenshot is solid black after retries";
    return false;
  }
  return write_png(path, width, height, pixels.data(), error);
}

// --- the one capture of the process ---

bool claim_screenshot() {
  static std::atomic<bool> claimed{false};
  return !claimed.exchange(true);
}

std::string window_closed_message(const std::string& path) {
  return "cannot write screenshot " + path + ": the window was closed before the capture";
}
