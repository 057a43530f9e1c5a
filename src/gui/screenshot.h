// Capturing the window into a PNG file.
#pragma once

#include <X11/Xlib.h>

#include <string>

// --- capture ---
// Reads the window back (current size; the fallback size only when its attributes cannot be read),
// retrying an all-black capture twice, and writes it with write_png. True when written; false with
// error "XGetImage failed", "screenshot is solid black after retries" or the writer's text.
// The caller holds the display lock for the whole call; costs at least 0.3 s.
bool save_window_screenshot(Display* display, Window window, int fallback_width, int fallback_height,
                            const std::string& path, std::string& error);

// --- the one capture of the process ---
// True for the first caller only: the sampler before it captures, the event loop's thread when the
// window went first. Whoever gets false leaves ending the process to the other.
bool claim_screenshot();
// "cannot write screenshot PATH: the window was closed before the capture"
std::string window_closed_message(const std::string& path);
