// The three button actions and the operations that show a result in the window.
#pragma once

#include <string_view>

#include "app/run_result.h"

void scan_action();      // run_console({}), "scan: rc %d", frame
void selftest_action();  // run_console({"--selftest"}), "selftest: rc %d", frame
void example_action();   // show_example_data("mock data"), frame

void show_run_result(const RunResult& result, std::string_view action_text);  // print + widgets
void show_example_data(std::string_view action_text);  // example report, print + widgets
