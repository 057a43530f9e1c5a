// A private Xvfb server per test, with an open connection and a mapped window.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "pixels.h"  // read_rgb for every fixture
#include "xvfb_server.h"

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
