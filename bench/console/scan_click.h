// The "Scan processes" click in the program's real window under Xvfb, timed
// from the press to the status line changing.
#pragma once

#include <string>
#include <vector>

// Clicks timed in one run, the parallel and the sequential program in turns.
struct ClickFigures {
  bool ok = false;
  std::string error;                       // why nothing was measured
  std::vector<double> parallel_seconds;    // the program as built
  std::vector<double> sequential_seconds;  // the same binary with TESSERA_SCAN_THREADS=1
};

// Starts one Xvfb per program (so the windows never cover each other), the
// prioscope window on each, and times rounds clicks on each in turns. Before
// every timed click "Show example data" puts the other status line up.
ClickFigures measure_scan_clicks(const std::string& prioscope, int rounds);

// Start-up to first frame of each program's window, in turns on one Xvfb.
struct FirstFrameFigures {
  bool ok = false;
  std::string error;                         // why nothing was measured
  std::vector<std::vector<double>> seconds;  // per program: fork to the first frame shown
};

// Starts each program (no arguments, DISPLAY set) rounds times in turns, after one
// unmeasured start each, and times from the fork until its window's status line
// shows text (the first frame's last widget); the window is then killed.
FirstFrameFigures measure_first_frames(const std::vector<std::string>& programs, int rounds);
