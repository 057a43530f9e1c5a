// Shared by the tests that build the main window's widgets in this process.
#pragma once

#include "widgets/gui_context.h"
#include "widgets/widgets.h"

// Deletes whichever of the seven main-window widgets exist and empties main_widgets.
inline void drop_main_widgets() {
  MainWidgets& w = main_widgets;
  delete w.heading_label;
  delete w.scan_button;
  delete w.selftest_button;
  delete w.example_button;
  delete w.action_label;
  delete w.output_view;
  delete w.status_label;
  main_widgets = MainWidgets{};
}
