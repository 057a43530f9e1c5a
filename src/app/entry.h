// The program's entry shared by its two executables: the console one, which
// maps no window library, and the window one, which holds the window too.
#pragma once

// --- entry ---
// Everything main does after its own start-up: standard streams made safe, the
// common options parsed, then one front-end; start_window(argv) runs when the
// window is chosen and its result is the exit status.
int run_program(int argc, char** argv, int (*start_window)(char** argv));
