// Child program for the refused read-back: a refused XGetImage of a smoothed
// box must be absorbed, every other protocol error must go where it went
// before. Run with DISPLAY set and one mode argument:
//   default  refused draw, then a foreign error: Xlib's default handler ends us
//   chain    a handler installed first sees the foreign error, not the refusal
//   thread   as chain, while a second thread captures and provokes its own
//            refusals on the same connection
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "render/smooth_box_internal.h"

namespace {

std::atomic<int> passed_on{0};
std::atomic<int> passed_on_get_image{0};

int recorder(Display*, XErrorEvent* error) {
  passed_on.fetch_add(1);
  if (error->request_code == X_GetImage) passed_on_get_image.fetch_add(1);
  return 0;
}

Window make_window(Display* display, bool mapped) {
  int screen = DefaultScreen(display);
  Window w = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 300, 200, 0,
                                 BlackPixel(display, screen), WhitePixel(display, screen));
  if (mapped) {
    XSelectInput(display, w, StructureNotifyMask);
    XMapWindow(display, w);
    XEvent event;
    do XWindowEvent(display, w, StructureNotifyMask, &event);
    while (event.type != MapNotify);
  }
  XSync(display, False);
  return w;
}

bool draw(Display* display, Window w) {
  return draw_smooth_box(display, w, DefaultGC(display, DefaultScreen(display)), 20, 20, 180, 54, 8,
                         {200, 200, 200}, {180, 180, 180}, {60, 60, 60}, 1.0, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "default";
  bool threaded = std::strcmp(mode, "thread") == 0;
  if (threaded) XInitThreads();
  Display* display = XOpenDisplay(nullptr);
  if (!display) return 3;
  if (std::strcmp(mode, "default") != 0) XSetErrorHandler(recorder);
  Window hidden = make_window(display, false);
  Window shown = make_window(display, true);

  constexpr int draws = 200, thread_refusals = 50;
  int drawn = 0, captured = 0;
  std::thread other;
  if (threaded) {
    other = std::thread([&] {
      for (int i = 0; i < 400; ++i) {
        XLockDisplay(display);
        XImage* image = XGetImage(display, shown, 0, 0, 300, 200, AllPlanes, ZPixmap);
        if (image) {
          ++captured;
          XDestroyImage(image);
        }
        if (i % 8 == 0 && i / 8 < thread_refusals) {
          XImage* refused = XGetImage(display, hidden, 0, 0, 10, 10, AllPlanes, ZPixmap);
          if (refused) XDestroyImage(refused);
        }
        XUnlockDisplay(display);
      }
    });
  }
  for (int i = 0; i < (threaded ? draws : 1); ++i) drawn += draw(display, hidden) ? 1 : 0;
  if (threaded) other.join();
  std::printf("drawn=%d absorbed=%zu\n", drawn, refused_read_backs());
  std::fflush(stdout);

  // A foreign error: freeing a pixmap that does not exist.
  XFreePixmap(display, 0x1fffff0);
  XSync(display, False);
  std::printf("passed_on=%d get_image=%d captured=%d\n", passed_on.load(), passed_on_get_image.load(),
              captured);
  XCloseDisplay(display);
  return 0;
}
