// Child program for the cache tests: the TESSERA_NO_CACHE switch is settled
// once per process, so each setting is seen in a fresh process. Prints what
// it observed as words on one line.
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

#include "render/caches.h"
#include "render/styles.h"

int main() {
  bool off = caching_disabled();
  // A later change of the variable must not count.
  setenv("TESSERA_NO_CACHE", off ? "0" : "1", 1);
  std::printf("%s %s", off ? "off" : "on", caching_disabled() == off ? "settled" : "reread");
  const char* name = std::getenv("DISPLAY");
  Display* display = name ? XOpenDisplay(name) : nullptr;
  if (display) {
    int screen = DefaultScreen(display);
    alloc_color(display, screen, 5, 6, 7);
    unsigned long before = XNextRequest(display);
    alloc_color(display, screen, 5, 6, 7);
    std::printf(" colour:%s", XNextRequest(display) == before ? "kept" : "asked");
    XFontStruct* font = load_font(display, "fixed");
    before = XNextRequest(display);
    XFontStruct* again = load_font(display, "fixed");
    std::printf(" font:%s", !font || !again ? "missing" : XNextRequest(display) == before ? "kept" : "asked");
    text_width(font, "measured");
    std::printf(" widths:%zu colours:%zu fonts:%zu", text_width_cache_size(), colour_cache_size(),
                font_cache_size());
    XCloseDisplay(display);
  }
  std::printf("\n");
  return 0;
}
