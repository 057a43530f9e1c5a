// The main window's contents opened in this process as the program opens them,
// for the frame tests and the frame benchmark (no GoogleTest).
#pragma once

#include <X11/Xlib.h>

#include <functional>

#include "gui/themes.h"
#include "render/styles.h"

// Runs f with standard output sent to /dev/null (the actions print their results).
void without_stdout(const std::function<void()>& f);

// As the program does before its first frame: selects theme (or none) and its
// rounded look, gives window the theme's background, registers the styles,
// builds the seven widgets and shows the launch data (its printed copy dropped).
// The caller sets the render mode and draws the frame.
void open_main_window(StyleRegistry& registry, Display* display, Window window, const Theme* theme);

// A KeyPress of keysym on window, as the server would deliver it to the event loop.
XEvent key_press_event(Display* display, Window window, KeySym keysym);

// Deletes whichever of the seven main-window widgets exist and empties main_widgets.
void drop_main_widgets();
