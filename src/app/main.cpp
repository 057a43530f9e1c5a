// The console executable: every console path runs here, without the window
// library mapped; the window is the window executable's, started in place.
#include "app/entry.h"
#include "app/window_start.h"

int main(int argc, char** argv) { return run_program(argc, argv, exec_window_program); }
