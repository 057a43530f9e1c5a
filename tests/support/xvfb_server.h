// A private Xvfb server: started with -displayfd so parallel runs never
// collide, never the caller's DISPLAY. Free of GoogleTest, for the benchmarks too.
#pragma once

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
