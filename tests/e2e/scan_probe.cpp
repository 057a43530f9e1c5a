// Small programs for the scan's end-to-end tests, one per first argument:
//
//   scan_probe read [--threads]
//     Reads /proc on its own, as an independent check of the report: every
//     entry named by a number whose stat file it can read, one line per
//     unusual one in directory order, "PID nice N priority P rt_priority R
//     policy NAME" (a thread: "... policy NAME of PID", after its process),
//     then "scanned N" and, with --threads, "threads N".
//   scan_probe esrch-odd PROGRAM ARG...
//     Runs PROGRAM under a seccomp filter that answers ESRCH to the
//     scheduling queries (getpriority, sched_getscheduler, sched_getparam,
//     sched_getattr) about every odd id.
//   scan_probe ask ID...
//     Prints "ID R1 R2 R3" per id: what getpriority, sched_getscheduler and
//     sched_getparam answered about it ("ok" or the error's name).
//   scan_probe same-id ID [--threads] PROGRAM ARG...
//     Run in a PID namespace of its own that sees its parent namespace's
//     /proc: starts a child that has the id ID both here and in the parent
//     namespace. The child prints "== ids" with its own id and what
//     /proc/self names, "== reader" with what `read` prints (with
//     --threads as `read --threads` does), "== program", then becomes
//     PROGRAM. Exits with the child's status.
#include <dirent.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* policy_name(long policy) {
  static const char* const names[] = {"OTHER", "FIFO", "RR", "BATCH", "?", "IDLE", "DEADLINE", "EXT"};
  return policy >= 0 && policy <= 7 ? names[policy] : "?";
}

// Fields 18, 19, 40 and 41 of one stat file; false when it cannot be read.
struct Values {
  long priority = 0, nice = 0, rt_priority = 0, policy = 0;
};
bool read_values(const std::string& path, Values& v) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return false;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream words(line.substr(close + 1));
  std::vector<std::string> fields;  // fields[0] is field 3
  for (std::string w; words >> w;) fields.push_back(w);
  if (fields.size() < 39) return false;
  v.priority = std::atol(fields[15].c_str());
  v.nice = std::atol(fields[16].c_str());
  v.rt_priority = std::atol(fields[37].c_str());
  v.policy = std::atol(fields[38].c_str());
  return true;
}

bool unusual(const Values& v) { return v.nice != 0 || v.policy != 0 || v.rt_priority > 0; }

void print_task(const std::string& id, const Values& v, const std::string& of) {
  std::printf("%s nice %ld priority %ld rt_priority %ld policy %s%s\n", id.c_str(), v.nice, v.priority,
              v.rt_priority, policy_name(v.policy), of.empty() ? "" : (" of " + of).c_str());
}

std::vector<std::string> numbered_entries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9') names.push_back(e->d_name);
    closedir(dir);
  }
  return names;
}

void read_proc(bool threads) {
  long scanned = 0, threads_scanned = 0;
  for (const std::string& pid : numbered_entries("/proc")) {
    Values v;
    if (!read_values("/proc/" + pid + "/stat", v)) continue;
    ++scanned;
    if (unusual(v)) print_task(pid, v, "");
    if (!threads) continue;
    for (const std::string& tid : numbered_entries("/proc/" + pid + "/task")) {
      Values t;
      if (tid == pid || !read_values("/proc/" + pid + "/task/" + tid + "/stat", t)) continue;
      ++threads_scanned;
      if (unusual(t)) print_task(tid, t, pid);
    }
  }
  std::printf("scanned %ld\n", scanned);
  if (threads) std::printf("threads %ld\n", threads_scanned);
}

#if defined(__x86_64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t native_arch = AUDIT_ARCH_AARCH64;
#else
#error "scan_probe: no seccomp architecture for this target"
#endif

// The low 32 bits of system-call argument i.
constexpr std::uint32_t arg_low(int i) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * i);
#else
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * i + 4);
#endif
}

bool install_esrch_filter() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getpriority, 4, 0),         // its id is argument 1
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_getscheduler, 5, 0),  // the others' argument 0
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_getparam, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sched_getattr, 3, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(1)),
      BPF_JUMP(BPF_JMP | BPF_JA | BPF_K, 1, 0, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg_low(0)),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 1, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ESRCH & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

const char* answer(int result) {
  if (result != -1) return "ok";
  return errno == ESRCH ? "ESRCH" : errno == EPERM ? "EPERM" : "other";
}

void ask(pid_t id) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(id));
  const char* first = nice == -1 && errno != 0 ? answer(-1) : "ok";
  const char* second = answer(sched_getscheduler(id));
  sched_param param{};
  std::printf("%d %s %s %s\n", id, first, second, answer(sched_getparam(id, &param)));
}

int run_same_id(pid_t id, bool threads, char** program) {
  pid_t ids[2] = {id, id};  // this namespace's, then its parent's
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uint64_t>(ids);
  args.set_tid_size = 2;
  const long child = syscall(SYS_clone3, &args, sizeof args);
  if (child < 0) {
    std::fprintf(stderr, "scan_probe: clone3 with id %d: %s\n", id, std::strerror(errno));
    return 3;
  }
  if (child == 0) {
    char self[32] = {};
    const ssize_t n = readlink("/proc/self", self, sizeof self - 1);
    std::printf("== ids\n%d %s\n== reader\n", getpid(), n > 0 ? self : "?");
    read_proc(threads);
    std::printf("== program\n");
    std::fflush(stdout);
    execv(program[0], program);
    _exit(127);
  }
  int status = 0;
  while (waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "read") {
    read_proc(argc > 2 && std::strcmp(argv[2], "--threads") == 0);
    return 0;
  }
  if (mode == "esrch-odd" && argc > 2) {
    if (!install_esrch_filter()) {
      std::fprintf(stderr, "scan_probe: seccomp: %s\n", std::strerror(errno));
      return 3;
    }
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "scan_probe: %s: %s\n", argv[2], std::strerror(errno));
    return 127;
  }
  if (mode == "ask") {
    for (int i = 2; i < argc; ++i) ask(static_cast<pid_t>(std::atoi(argv[i])));
    return 0;
  }
  if (mode == "same-id" && argc > 3) {
    const bool threads = std::strcmp(argv[3], "--threads") == 0;
    if (argc > (threads ? 4 : 3))
      return run_same_id(static_cast<pid_t>(std::atoi(argv[2])), threads, argv + (threads ? 4 : 3));
  }
  std::fprintf(stderr,
               "usage: scan_probe read [--threads] | esrch-odd PROGRAM ARG... | ask ID... |\n"
               "       same-id ID [--threads] PROGRAM ARG...\n");
  return 2;
}
