// Sets on itself what the standard tools cannot, then becomes the given command:
//   sched_helper batch-slice NS COMMAND...   SCHED_BATCH with a slice of NS nanoseconds
//   sched_helper uclamp MIN MAX COMMAND...   utilization clamps MIN-MAX, class kept
//   sched_helper not-dumpable NAME           not dumpable, renamed NAME, then waits
// Exits 77 with the reason on standard error when the kernel refuses the setting.
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
  std::uint32_t sched_util_min;
  std::uint32_t sched_util_max;
};

constexpr std::uint64_t keep_policy = 0x08, keep_params = 0x10, clamp_min = 0x20, clamp_max = 0x40;

int refused(const char* what) {
  std::fprintf(stderr, "sched_helper: %s: %s\n", what, std::strerror(errno));
  return 77;
}

int become(char** argv) {
  execvp(argv[0], argv);
  std::fprintf(stderr, "sched_helper: %s: %s\n", argv[0], std::strerror(errno));
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "batch-slice") == 0) {
    SchedAttr attr{};
    attr.size = sizeof attr;
    attr.sched_policy = 3;  // SCHED_BATCH
    attr.sched_runtime = std::strtoull(argv[2], nullptr, 10);
    if (syscall(SYS_sched_setattr, 0, &attr, 0u) != 0) return refused("sched_setattr (BATCH with a slice)");
    return become(argv + 3);
  }
  if (argc >= 5 && std::strcmp(argv[1], "uclamp") == 0) {
    SchedAttr attr{};
    attr.size = sizeof attr;
    attr.sched_flags = keep_policy | keep_params | clamp_min | clamp_max;
    attr.sched_util_min = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
    attr.sched_util_max = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    if (syscall(SYS_sched_setattr, 0, &attr, 0u) != 0) return refused("sched_setattr (utilization clamps)");
    return become(argv + 4);
  }
  if (argc == 3 && std::strcmp(argv[1], "not-dumpable") == 0) {
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return refused("prctl PR_SET_DUMPABLE");
    if (prctl(PR_SET_NAME, argv[2], 0, 0, 0) != 0) return refused("prctl PR_SET_NAME");
    while (true) pause();
  }
  std::fprintf(stderr,
               "usage: sched_helper batch-slice NS CMD... | uclamp MIN MAX CMD... | not-dumpable NAME\n");
  return 2;
}
