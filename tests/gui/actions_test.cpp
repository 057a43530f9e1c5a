// What the button actions put into the three widgets and onto the terminal.
// No server: the widgets are plain records and showing a result draws nothing.
#include <gtest/gtest.h>

#include "gui/actions.h"

#include <string>
#include <vector>

#include "app/run_result.h"
#include "gui/themes.h"
#include "main_window_open.h"
#include "monitor/example.h"
#include "widgets/gui_context.h"
#include "widgets/widgets.h"

namespace {

// The actions write to the global main_widgets, so each test gets new widgets and a reset
// gui_context and current_theme, and no text, scroll or selection carries over from the test
// before. The accessors dereference those widgets, so they are valid only between SetUp and
// TearDown.
class ActionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gui_context = GuiContext{};
    current_theme = nullptr;
    main_widgets.action_label = label_new("", 100);
    main_widgets.output_view = text_view_new();
    main_widgets.status_label = label_new("", 520);
  }
  void TearDown() override { drop_main_widgets(); }
  const std::string& view_text() { return main_widgets.output_view->base.text; }
  const std::string& action_text() { return main_widgets.action_label->base.text; }
  const std::string& status_text() { return main_widgets.status_label->base.text; }
};

TEST_F(ActionsTest, ShowRunResultPrintsTheResultAndFillsTheThreeWidgets) {
  struct Case {
    const char* name;
    RunResult result;
    std::string action;
    std::string view, action_label, status;
    std::string printed_out, printed_err;
  };
  // Longer than the 110 bytes the status keeps: 130 go in, and the view and the terminal still get
  // all 130.
  const std::string long_line(130, 'x');
  // The status is the last line with text: "1 processes scanned\nall quiet\n\n\n" gives "all
  // quiet", while the view keeps the trailing blank lines. Error lines are stored without a
  // newline and gain one both on standard error and in the view.
  const Case cases[] = {
      {"report with blank lines at the end",
       {"1 processes scanned\nall quiet\n\n\n", {}, 0},
       "scan: rc 0",
       "1 processes scanned\nall quiet\n\n\n",
       "scan: rc 0",
       "all quiet",
       "1 processes scanned\nall quiet\n\n\n",
       ""},
      {"colour sequences reach the terminal unchanged, not the window",
       {"\x1b[1mbold\x1b[0m line\n", {}, 0},
       "scan: \x1b[31mrc\x1b[0m 0",
       "bold line\n",
       "scan: rc 0",
       "bold line",
       "\x1b[1mbold\x1b[0m line\n",
       ""},
      {"failed scan: the error line is the status",
       {"", {"prioscope: error: cannot read /proc"}, 1},
       "scan: rc 1",
       "prioscope: error: cannot read /proc\n",
       "scan: rc 1",
       "prioscope: error: cannot read /proc",
       "",
       "prioscope: error: cannot read /proc\n"},
      {"long status line is cut to 110 bytes",
       {long_line + "\n", {}, 0},
       "selftest: rc 0",
       long_line + "\n",
       "selftest: rc 0",
       std::string(110, 'x'),
       long_line + "\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One set of widgets serves all cases, so each case first plants a stale cursor, scroll
    // position and selection. Without them the reset checks below could pass on values that were
    // never touched.
    main_widgets.output_view->cursor = 17;
    main_widgets.output_view->top_line = 4;
    main_widgets.action_label->sel_start = 0;
    main_widgets.action_label->sel_end = 3;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    show_run_result(c.result, c.action);
    // Both captures end before the first expectation, so failure messages reach the real terminal
    // and not the compared text.
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, c.printed_out);
    EXPECT_EQ(err, c.printed_err);
    EXPECT_EQ(view_text(), c.view);
    EXPECT_EQ(action_text(), c.action_label);
    EXPECT_EQ(status_text(), c.status);
    EXPECT_EQ(main_widgets.output_view->cursor, 0);
    EXPECT_EQ(main_widgets.output_view->top_line, 0);
    EXPECT_EQ(main_widgets.action_label->sel_start, -1);
  }
}

TEST_F(ActionsTest, ShowExampleDataShowsTheExampleReportAndKeepsTheActionTextAsGiven) {
  const RunResult example = example_report();
  // The control byte \x01 must survive in the action label, whereas show_run_result strips the
  // colour sequences from its action text.
  for (const std::string action : {"mock data (launch)", "mock data", "odd \x01 text"}) {
    SCOPED_TRACE(action);
    main_widgets.output_view->top_line = 9;
    testing::internal::CaptureStdout();
    show_example_data(action);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), example.output);
    // Only the view's copy is sanitized; standard output gets the report's bytes unchanged.
    EXPECT_EQ(view_text(), sanitize_for_display(example.output));
    EXPECT_EQ(action_text(), action);
    // A fixed sentence, not the report's last line as after a real run.
    EXPECT_EQ(status_text(), "example processes, nothing was scanned");
    EXPECT_EQ(main_widgets.output_view->top_line, 0);
  }
}

}  // namespace
