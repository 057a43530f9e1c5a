// A private Xvfb server per test: started with -displayfd so parallel test
// runs never collide, never the caller's DISPLAY.
#pragma once

// gtest first: Xlib defines macros (None, Bool) that clash with it.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <sys/types.h>

#include <string>

// One running Xvfb process.
struct XvfbServer {
  pid_t pid = -1;
  int display_number = -1;
  std::string display_name;  // ":N"
};

// Starts Xvfb with one screen of width x height at the given depth (24 is
// TrueColor, 16 a 16-bit TrueColor visual); false with a text on failure.
// With die_with_caller the server is sent SIGTERM when the starting thread ends,
// so a program that crashes leaves no server behind.
bool start_xvfb(XvfbServer& server, int depth, int width, int height, std::string& error,
                bool die_with_caller = false);

// Terminates the server and waits for it; safe to call twice.
void stop_xvfb(XvfbServer& server);

// Creates a top-level window on the default screen (border_width of black),
// maps it and waits until it is mapped; no events stay selected.
Window create_mapped_window(Display* display, int x, int y, int width, int height, int border_width,
                            unsigned long background);

// Test fixture: a server, an open connection and one mapped 800 x 600 window
// at 0,0 with a white background, ready to draw into and read back.
class XvfbTest : public ::testing::Test {
 protected:
  virtual int depth() const { return 24; }
  void SetUp() override;
  void TearDown() override;

  // Creates and maps another top-level window and waits until it is mapped.
  Window make_mapped_window(int x, int y, int width, int height, unsigned long background);
  // Reads one pixel of a window back as 0xRRGGBB.
  unsigned long pixel_at(Window w, int x, int y);
  // Writes the window's current contents to a PNG-free PPM file (for looking at).
  bool save_ppm(Window w, const std::string& path);

  XvfbServer server;
  Display* display = nullptr;
  int screen = 0;
  Window window = 0;
};

// The same on a 16-bit screen.
class Xvfb16Test : public XvfbTest {
 protected:
  int depth() const override { return 16; }
};
