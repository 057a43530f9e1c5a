// The background sampler thread: CSV sample rows, the screenshot, stop signals.
#pragma once

#include <X11/Xlib.h>

#include <atomic>

extern std::atomic<int> stop_requested;  // set by on_stop_signal; lock-free
extern int self_pipe[2];                 // read end, write end; -1 until created

void on_stop_signal(int signal_number);  // async-signal-safe: flag + one byte
[[noreturn]] void sampler_main(Display* display, Window window);  // ends the process
