// Lines of /proc/<pid>/stat written by the tests' fake process tables.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "monitor/scan.h"

// The four scheduling fields of a stat line, and its flags word.
struct Sched {
  int priority = 20;
  int nice = 0;
  int rt_priority = 0;
  int policy = 0;
  const char* flags = "9";  // field 9 as written; 9 has no PF_KTHREAD (0x00200000)
};

// Flags words as the kernel writes them: a user process (PF_RANDOMIZE |
// PF_FORKNOEXEC), kthreadd and a kworker; the others are built around the bit.
constexpr const char* user_flags = "4194560";      // 0x00400100
constexpr const char* kthreadd_flags = "2129984";  // 0x00208040
constexpr const char* kworker_flags = "69238880";  // 0x04208060

// A stat line as the kernel writes it: "pid (name) S ..." with `last_field`
// fields joined by gap; unnamed fields hold their own field number, so a parser
// that counts wrong picks up a visibly wrong value.
inline std::string stat_line(int pid, const std::string& name, Sched s, int last_field = 52,
                             const char* gap = " ") {
  std::string line = std::to_string(pid) + " (" + name + ") S";
  for (int field = 4; field <= last_field; ++field) {
    if (field == 9) {
      line += gap + std::string(s.flags);
      continue;
    }
    int value = field;
    if (field == 18) value = s.priority;
    if (field == 19) value = s.nice;
    if (field == 40) value = s.rt_priority;
    if (field == 41) value = s.policy;
    line += gap + std::to_string(value);
  }
  return line + "\n";
}

// A ProcInfo as a scan would return it.
inline ProcInfo proc_info(std::int32_t pid, std::string name, std::int32_t nice, std::int32_t priority,
                          std::int32_t rt_priority, std::int32_t policy, std::int32_t thread_of = 0,
                          bool kernel = false) {
  ProcInfo info;
  info.pid = pid;
  info.name = std::move(name);
  info.nice = nice;
  info.priority = priority;
  info.rt_priority = rt_priority;
  info.policy = policy;
  info.thread_of = thread_of;
  info.kernel = kernel;
  return info;
}
