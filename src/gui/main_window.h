// The graphical front-end: window, styles, widgets and the event loop.
#pragma once

#include <X11/Xlib.h>

#include "app/options.h"
#include "gui/themes.h"
#include "render/styles.h"

// Where the main window goes and how large it is.
struct WindowGeometry {
  int x = 0, y = 0;
  int width = 0, height = 0;
};

// --- the front-end ---
// 0 after WM_DELETE_WINDOW or the window's destruction, 1 when the display cannot be opened;
// exits 2 on a refused log.
int gui_main();

// --- pieces of the start-up, shared with the tests ---
// The events the main window asks for.
inline constexpr long main_window_event_mask = KeyPressMask | ButtonPressMask | ButtonReleaseMask |
                                               PointerMotionMask | ExposureMask | StructureNotifyMask;
// 20,20 and --geometry or 760x560; with --fullscreen 0,0 and the screen minus 2 each way.
WindowGeometry main_window_geometry(const CommonOptions& options, int screen_width, int screen_height);
// The theme's background (channels widened as c * 257), or white without a theme or on failure.
unsigned long window_background_pixel(Display* display, int screen, const Theme* theme);
// Publishes gui_context, registers "default" (coloured by theme) and "dark", makes "default"
// current, creates the seven widgets into main_widgets and wires the three buttons' actions.
void build_main_contents(StyleRegistry& registry, Display* display, Window window, const Theme* theme);

// --- the event loop ---
// Handles one event of the main window as the loop does; false when the window is to close
// (WM_DELETE_WINDOW, or the DestroyNotify of the main window).
bool handle_main_event(XEvent& event, Atom wm_delete_window);
