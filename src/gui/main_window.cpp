#include "gui/main_window.h"

#include <cstdio>

int gui_main() {
  std::fputs("prioscope: the graphical front-end is not built yet; run with --logic run for the console report\n",
             stderr);
  return 1;
}
