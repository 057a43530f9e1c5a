// Capturing the window into a PNG file.
#pragma once

#include <X11/Xlib.h>

#include <string>

// True when written; false with error set. The caller holds the display lock.
bool save_window_screenshot(Display* display, Window window, int fallback_width, int fallback_height,
                            const std::string& path, std::string& error);
