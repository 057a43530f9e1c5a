// The window executable: the whole program, the window included. The console
// executable hands over to it (argv unchanged) when the window is chosen.
#include <X11/Xlib.h>

#include "app/entry.h"
#include "gui/main_window.h"

int main(int argc, char** argv) {
  // Before any other Xlib call: the sampler thread shares the display connection.
  XInitThreads();
  return run_program(argc, argv, [](char**) { return gui_main(); });
}
