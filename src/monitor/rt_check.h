// The machine's real-time set-up (--rt-check): what decides whether a real-time
// task gets the processor it asks for, read from /sys, /proc/sys and the cpu
// cgroups through roots of its own (tests give fixture trees), and the warnings
// for the real-time user tasks of a scan. A fact that cannot be read is
// "unknown" with its reason; it never fails a run.
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/scan.h"

// Where the facts are read; the program passes /sys, /proc/sys and the cpu
// controller's mount as rt_roots finds it.
struct RtRoots {
  std::string sys = "/sys";
  std::string proc_sys = "/proc/sys";
  std::string cgroup;          // the cpu controller's mount point; empty when none is mounted
  std::string cgroup_shown;    // put before every cgroup path shown: the mount's root in its
                               // hierarchy ("" for "/"), so paths read as /proc/PID/cgroup has them
  std::string cgroup_unknown;  // why the mount could not be looked for (mountinfo unreadable)
};

// In every fact: unknown is empty when the fact was read, else why it could not be
// ("sched_rt_runtime_us: Permission denied"), and the fact's other fields mean nothing.

// The preemption model.
struct RtKernel {
  std::string preempt;  // "PREEMPT_RT", else the word of uname -v ("PREEMPT_DYNAMIC", "PREEMPT") or "none"
  std::string unknown;
};

// sched_rt_runtime_us of every sched_rt_period_us: the processor time real-time tasks may take.
struct RtThrottling {
  long long runtime_us = 0;  // -1: no limit
  long long period_us = 0;   // > 0
  std::string unknown;
};

// RT group scheduling: each cpu cgroup has a real-time budget of its own.
struct RtGroupScheduling {
  bool on = false;                   // the cpu cgroups have cpu.rt_runtime_us
  std::vector<std::string> refused;  // cgroups that hold tasks and have cpu.rt_runtime_us 0, sorted
  std::string unknown;
  std::string incomplete;  // on, but a cgroup below could not be read: "PATH: reason" of the first
};

// A CPU list file of /sys/devices/system/cpu (isolated, nohz_full).
struct RtCpuList {
  bool built = true;       // the file exists
  std::string list;        // as the kernel wrote it, "" for none
  std::vector<bool> cpus;  // cpus[n]: CPU n is in the list
  std::string unknown;
};

// sched_ext, the BPF scheduler class.
struct RtSchedExt {
  bool built = false;  // /sys/kernel/sched_ext exists
  std::string state;   // its state file: "enabled", "disabled", or a state in between
  std::string ops;     // root/ops: the running scheduler's name, when enabled
  std::string unknown;
};

// Every fact, in the order of the lines.
struct RtFacts {
  RtKernel kernel;
  RtThrottling throttling;
  RtGroupScheduling group;
  RtCpuList isolated;
  RtCpuList nohz_full;
  RtSchedExt sched_ext;
};

enum class RtRule { above_irq_threads, not_isolated, throttled };  // in line order within a task
constexpr const char* rt_rule_names[] = {"above_irq_threads", "not_isolated", "throttled"};
constexpr int rt_rule_count = 3;

// The lowest priority of the visible real-time interrupt threads, or the one assumed.
struct IrqFloor {
  std::int32_t priority = 50;  // the kernel's default for threaded interrupts
  std::int32_t policy = 1;     // FIFO
  bool assumed = true;         // no interrupt thread visible (a PID namespace)
};

// One warning about one real-time user task.
struct RtWarning {
  RtRule rule = RtRule::above_irq_threads;
  ProcInfo task;
  IrqFloor irq;  // above_irq_threads: what it is at or above
};

// --- finding the roots ---
// sys_root, proc_root's sys/ and the cpu controller's mount as proc_root's self/mountinfo
// lists it (parse_cpu_mount, monitor/cgroups.h); the program passes /proc and /sys.
RtRoots rt_roots(const char* proc_root, const char* sys_root);
// The kernel's version text, as uname -v prints it; "" when uname fails.
std::string kernel_version_text();

// --- reading ---
// The preemption word of a uname -v text: "PREEMPT_RT" (also "PREEMPT RT"), else the first word
// that is "PREEMPT" or begins "PREEMPT_", else "none".
std::string preempt_word(std::string_view uname_version);
// A CPU list in the kernel's syntax ("0-3,8"); nullopt when malformed or past CPU 65535.
std::optional<std::vector<bool>> parse_cpu_list(std::string_view text);
// Every fact, read through roots; uname_version is uname -v's text (kernel_version_text).
RtFacts read_rt_facts(const RtRoots& roots, std::string_view uname_version);
// The same on a thread of its own, so that a caller can scan meanwhile: each read of
// sched_rt_runtime_us or sched_rt_period_us makes the kernel rebuild its deadline
// accounting, which walks every task once a SCHED_DEADLINE task exists. get() gives the
// facts; where no thread can be started they are read then, on the caller's thread.
std::future<RtFacts> read_rt_facts_async(RtRoots roots, std::string uname_version);
// Runtime below the period: real-time tasks are stopped for the rest of each period.
bool throttling_on(const RtThrottling& throttling);

// --- warnings ---
// The lowest-priority FIFO or RR kernel thread named "irq/...", else the assumed floor.
IrqFloor irq_thread_floor(const std::vector<ProcInfo>& unusual);
// The CPUs a task may run on, from the Cpus_allowed_list of its status file under
// proc_root (a thread's under its process's task directory); nullopt when unreadable.
std::optional<std::vector<bool>> task_affinity(const char* proc_root, const ProcInfo& task);
// The warnings for the FIFO and RR user tasks of unusual, in list order, rules in
// RtRule order within a task; affinities are read only when CPUs are isolated.
std::vector<RtWarning> rt_warnings(const RtFacts& facts, const std::vector<ProcInfo>& unusual,
                                   const char* proc_root);

// --- output ---
// One "rt: " line per fact, then one per warning.
void append_rt_lines(std::string& out, const RtFacts& facts, const std::vector<RtWarning>& warnings);
// "rt":{...}, with its trailing comma, for the JSON report; unknown facts are null.
void append_rt_json(std::string& out, const RtFacts& facts, const std::vector<RtWarning>& warnings);
// The Prometheus gauges, with # HELP and # TYPE: warnings by rule, PREEMPT_RT, the runtime
// ratio, isolated CPUs (NaN for an unknown fact).
void append_rt_metrics(std::string& out, const RtFacts& facts, const std::vector<RtWarning>& warnings);
