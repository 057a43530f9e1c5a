/*
 * Carries out the button clicks: each action gets a result, prints it, copies it into the output
 * view and the two labels, then draws a frame. The show functions leave drawing to their caller
 * and dereference main_widgets, so build_main_contents must run first.
 */
#include "gui/actions.h"

#include <string>
#include <vector>

#include "monitor/console.h"
#include "monitor/example.h"
#include "monitor/report.h"
#include "render/frame.h"
#include "widgets/gui_context.h"
#include "widgets/widgets.h"

namespace {

// One console run shown in the window under "<name>: rc <status>".
void run_and_show(const std::vector<std::string>& args, const char* action_format) {
  // Nothing in the window changes until the run has returned; a scan with status 2 then gives
  // "scan: rc 2".
  const RunResult result = run_console(args);
  show_run_result(result, format_text(action_format, result.status));
  draw_frame();
}

}  // namespace

void scan_action() { run_and_show({}, "scan: rc %d"); }

void selftest_action() { run_and_show({"--selftest"}, "selftest: rc %d"); }

void example_action() {
  show_example_data("mock data");
  draw_frame();
}

void show_run_result(const RunResult& result, std::string_view action_text) {
  print_run_result(result);
  text_view_set_text(*main_widgets.output_view, display_text(result));
  label_set_text(*main_widgets.action_label, sanitize_for_display(action_text));
  label_set_text(*main_widgets.status_label, status_line(result));
}

// Also called by gui_main for the launch data, before the first frame is drawn.
void show_example_data(std::string_view action_text) {
  const RunResult result = example_report();
  print_run_result(result);
  text_view_set_text(*main_widgets.output_view, sanitize_for_display(result.output));
  label_set_text(*main_widgets.action_label, action_text);
  label_set_text(*main_widgets.status_label, status_line(result));
}
