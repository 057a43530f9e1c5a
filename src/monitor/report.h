// The report of unusual processes, the self-test line and bounded formatting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "monitor/scan.h"

// printf-style formatting into at most 8191 characters; longer results are cut.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

const char* policy_name(std::int32_t policy);  // "OTHER", "FIFO", "RR" or "?"

// Appends one line per process, the summary, the all-default line and the self-test line.
void format_report(std::string& out, const std::vector<ProcInfo>& unusual, std::uint32_t scanned,
                   bool selftest);
