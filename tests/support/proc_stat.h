// Lines of /proc/<pid>/stat written by the tests' fake process tables.
#pragma once

#include <string>

// The four scheduling fields of a stat line, and its flags word.
struct Sched {
  int priority = 20;
  int nice = 0;
  int rt_priority = 0;
  int policy = 0;
  const char* flags = "9";  // field 9 as written; 9 has no PF_KTHREAD (0x00200000)
};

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
