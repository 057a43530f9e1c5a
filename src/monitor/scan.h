// Reading scheduling values and process counts from /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One unusual process; name holds the raw bytes of the command name.
struct ProcInfo {
  std::int32_t pid = 0;
  std::string name;  // at most 255 bytes
  std::int32_t nice = 0;
  std::int32_t priority = 0;
  std::int32_t rt_priority = 0;
  std::int32_t policy = 0;
};

// Result of one scan; error_number != 0 means /proc could not be opened.
struct ScanResult {
  int error_number = 0;
  std::uint32_t scanned = 0;      // stat files read and parsed
  std::vector<ProcInfo> unusual;  // in directory order
};

// --- parsing ---
// Parses the whole content of a per-process stat file; nullopt when malformed.
std::optional<ProcInfo> parse_stat(std::int32_t pid, std::string_view content);
bool is_unusual(const ProcInfo& info);  // nice != 0, policy != 0 or rt_priority > 0

// --- reading ---
ScanResult scan_processes(const char* proc_root = "/proc");  // the program always passes /proc
std::vector<std::string> sample_proc_metrics(const char* proc_root = "/proc");  // {count, running}
