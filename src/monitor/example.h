// The fixed example report, built without touching /proc.
#pragma once

#include "app/run_result.h"

RunResult example_report();  // four built-in rows, 128 scanned, status 0
