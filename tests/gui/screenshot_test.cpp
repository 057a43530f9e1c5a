// Window captures against a private Xvfb, taken the way the sampler takes them: from a second
// thread that holds the display lock.
#include <gtest/gtest.h>

#include "xvfb_fixture.h"

#include "gui/screenshot.h"

#include <X11/Xutil.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "png_decode.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Xlib must be thread-safe before the first connection, as in the program.
const bool xlib_threads_ready = XInitThreads() != 0;

// Rows follow each other without padding, three bytes a pixel. At width 800 the pixel (150, 60)
// starts at byte (60 * 800 + 150) * 3 = 144450, and bytes 255, 128, 0 give 0xFF8000, the form that
// fill takes.
unsigned long rgb_at(const Bytes& rgb, int width, int x, int y) {
  const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
  return static_cast<unsigned long>(rgb[at]) << 16 | static_cast<unsigned long>(rgb[at + 1]) << 8 |
         rgb[at + 2];
}

// Stands in for Xlib's default handler, which prints the error and ends the process.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

class ScreenshotTest : public XvfbTest {
 protected:
  void SetUp() override {
    // Checked before the base class opens the display, because XInitThreads has to come before the
    // first connection for XLockDisplay to work.
    ASSERT_TRUE(xlib_threads_ready);
    ASSERT_FALSE(dir.empty());
    XvfbTest::SetUp();
  }
  void TearDown() override { XvfbTest::TearDown(); }

  // Runs the capture on another thread under XLockDisplay, as the sampler does.
  bool capture(Window w, int fallback_width, int fallback_height, const std::string& path,
               std::string& error) {
    bool written = false;
    std::thread sampler([&] {
      // The lock is held over the whole capture. Xlib lets the thread that holds it go on making
      // calls on the display, while another thread's calls would wait.
      XLockDisplay(display);
      written = save_window_screenshot(display, w, fallback_width, fallback_height, path, error);
      XUnlockDisplay(display);
    });
    // written and error belong to the calling thread's stack and are read only after the join, so
    // they need no lock of their own.
    sampler.join();
    return written;
  }

  // Only queues the requests and leaves the new foreground in the shared default GC. A caller that
  // needs the pixels drawn by a certain point has to flush or sync.
  void fill(Window w, unsigned long pixel, int x, int y, int width, int height) {
    XSetForeground(display, DefaultGC(display, screen), pixel);
    XFillRectangle(display, w, DefaultGC(display, screen), x, y, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
  }

  TempDir temp{"prioscope-shot"};
  // Must stay below temp, since members are initialised in the order of their declaration.
  const std::string dir = temp.path.string();
};

TEST_F(ScreenshotTest, WritesTheWindowPixelByPixelAsRedGreenBlue) {
  // Covers x 100 to 299 and y 50 to 149; the probes below test both sides of that edge.
  fill(window, 0xFF8000, 100, 50, 200, 100);
  fill(window, 0x123456, 799, 599, 1, 1);
  fill(window, 0x0000FF, 0, 0, 1, 1);
  XFlush(display);
  const std::string path = dir + "/shot.png";
  std::string error;
  // With a fallback of 0 x 0 the right size can only come from the window itself.
  ASSERT_TRUE(capture(window, 0, 0, path, error)) << error;
  EXPECT_EQ(error, "");

  int width = 0, height = 0;
  Bytes rgb;
  ASSERT_TRUE(decode_png(path, width, height, rgb, error)) << error;
  ASSERT_EQ(width, 800);
  ASSERT_EQ(height, 600);
  // (150, 60) lies inside the orange rectangle, whose three channels all differ, so a
  // blue-green-red order would fail here.
  EXPECT_EQ(rgb[(60 * 800 + 150) * 3 + 0], 255);
  EXPECT_EQ(rgb[(60 * 800 + 150) * 3 + 1], 128);
  EXPECT_EQ(rgb[(60 * 800 + 150) * 3 + 2], 0);

  // Every pixel equals what the server holds.
  const std::vector<std::uint32_t> held = read_rgb(display, window, 0, 0, 800, 600);
  ASSERT_EQ(held.size(), 800u * 600u);
  // Counts all differing pixels but reports only the first five, so a wholly wrong image does not
  // flood the output.
  int mismatches = 0;
  for (int y = 0; y < 600; ++y)
    for (int x = 0; x < 800; ++x)
      if (rgb_at(rgb, width, x, y) != held[static_cast<std::size_t>(y) * 800 + x] && mismatches++ < 5)
        ADD_FAILURE() << "pixel " << x << "," << y;
  EXPECT_EQ(mismatches, 0);

  struct Probe {
    int x, y;
    unsigned long rgb;
  };
  const Probe probes[] = {{0, 0, 0x0000FF},     {1, 0, 0xFFFFFF},     {100, 50, 0xFF8000},
                          {299, 149, 0xFF8000}, {300, 149, 0xFFFFFF}, {799, 599, 0x123456}};
  for (const Probe& p : probes) EXPECT_EQ(rgb_at(rgb, width, p.x, p.y), p.rgb) << p.x << "," << p.y;
}

TEST_F(ScreenshotTest, TakesTheWindowsCurrentSizeNotTheFallback) {
  struct Row {
    int width, height;
  };
  // Smaller than the fallback, the smallest window X allows, and larger than the fallback in both
  // directions.
  const Row rows[] = {{321, 123}, {1, 1}, {1000, 700}};
  for (const Row& row : rows) {
    XResizeWindow(display, window, static_cast<unsigned>(row.width), static_cast<unsigned>(row.height));
    // Painted after the resize, so that the area a larger window gains is orange as well.
    fill(window, 0xFF8000, 0, 0, row.width, row.height);
    XSync(display, False);
    const std::string path = dir + "/resized.png";
    std::string error;
    ASSERT_TRUE(capture(window, 800, 600, path, error)) << error;
    int width = 0, height = 0;
    Bytes rgb;
    ASSERT_TRUE(decode_png(path, width, height, rgb, error)) << error;
    EXPECT_EQ(width, row.width);
    EXPECT_EQ(height, row.height);
    // The last pixel is right only if both the size and the row length are.
    EXPECT_EQ(rgb_at(rgb, width, row.width - 1, row.height - 1), 0xFF8000u);
  }
}

TEST_F(ScreenshotTest, ReportsASolidBlackWindowAfterRetriesAndWritesNothing) {
  const Window black = make_mapped_window(0, 0, 64, 48, BlackPixel(display, screen));
  const std::string path = dir + "/black.png";
  std::string error;
  EXPECT_FALSE(capture(black, 0, 0, path, error));
  EXPECT_EQ(error, "screenshot is solid black after retries");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ScreenshotTest, WritesABlackWindowWithOneDimPixel) {
  const Window black = make_mapped_window(0, 0, 64, 48, BlackPixel(display, screen));
  // The faintest colour there is, in the last pixel of the window: a black test that samples,
  // stops early or uses a threshold would reject this image.
  fill(black, 0x000001, 63, 47, 1, 1);
  XFlush(display);
  const std::string path = dir + "/dim.png";
  std::string error;
  ASSERT_TRUE(capture(black, 0, 0, path, error)) << error;
  int width = 0, height = 0;
  Bytes rgb;
  ASSERT_TRUE(decode_png(path, width, height, rgb, error)) << error;
  ASSERT_EQ(width, 64);
  ASSERT_EQ(height, 48);
  Bytes expected(64 * 48 * 3, 0);
  // The last of the 64 * 48 * 3 = 9216 bytes is the blue of pixel (63, 47).
  expected.back() = 1;
  EXPECT_TRUE(rgb == expected);
}

TEST_F(ScreenshotTest, PassesOnTheWritersMessageWhenTheFileCannotBeWritten) {
  fill(window, 0xFF8000, 0, 0, 10, 10);
  XFlush(display);
  std::string error;
  // /dev/full can be opened and fails only when written to, so this message shows that the target
  // was refused by its type before any write.
  EXPECT_FALSE(capture(window, 0, 0, "/dev/full", error));
  EXPECT_EQ(error, "cannot write screenshot /dev/full: not a regular file");
}

TEST_F(ScreenshotTest, ReportsAWindowPartlyOffTheScreenAsAFailedCaptureAndGoesOn) {
  // The server refuses to read back a window that is not wholly on the screen;
  // with no handler of the test's own, that refusal must not end the process.
  const Window partly_off = make_mapped_window(1200, 0, 200, 100, WhitePixel(display, screen));
  const std::string path = dir + "/off.png";
  std::string error;
  EXPECT_FALSE(capture(partly_off, 0, 0, path, error));
  EXPECT_EQ(error, "XGetImage failed");
  EXPECT_FALSE(std::filesystem::exists(path));
  // The connection still works afterwards.
  fill(window, 0xff8000, 0, 0, 4, 4);
  // The same path as before: the failed capture must leave nothing that stops a later one from
  // writing there.
  EXPECT_TRUE(capture(window, 0, 0, path, error)) << error;
}

TEST_F(ScreenshotTest, ReportsAMissingImageWithoutWritingAFile) {
  // A window that no longer exists: with X errors ignored, the attributes fail, the fallback size
  // is used and the server returns no image.
  const Window gone = make_mapped_window(0, 0, 32, 32, WhitePixel(display, screen));
  XDestroyWindow(display, gone);
  // The server has to have destroyed the window before the captures start.
  XSync(display, False);
  XErrorHandler previous = XSetErrorHandler(ignore_x_errors);
  struct Row {
    int fallback_width, fallback_height;
  };
  // The 0 x 0 row leaves no usable size from either source, and the failure must still be reported
  // in the same words.
  const Row rows[] = {{32, 32}, {0, 0}};
  for (const Row& row : rows) {
    const std::string path = dir + "/gone.png";
    std::string error;
    EXPECT_FALSE(capture(gone, row.fallback_width, row.fallback_height, path, error));
    EXPECT_EQ(error, "XGetImage failed") << row.fallback_width << "x" << row.fallback_height;
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // Errors arrive asynchronously; the sync lets late ones reach the ignoring handler before the
  // previous one is put back.
  XSync(display, False);
  XSetErrorHandler(previous);
}

}  // namespace
