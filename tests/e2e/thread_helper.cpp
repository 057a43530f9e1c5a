// A process whose threads give themselves scheduling values of their own, for
// the end-to-end thread scan. Usage: thread_helper READY_FILE SETTING...; SETTING is
// plain, nice:N, batch, idle or fifo:N. One thread per setting, named "t-" + the
// setting without ":" (so "t-nice5"), sets its value for itself only (a thread id
// given to setpriority, policy 0 to sched_setscheduler) and waits. When every
// thread is set, READY_FILE gets one line per thread, "NAME ok" or
// "NAME refused", written under another name and renamed into place. The main
// thread keeps the values it was started with; the helper runs until killed.
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct ThreadJob {
  std::string setting;
  std::string name;
  bool ok = false;
  pthread_barrier_t* set = nullptr;
};

bool apply(const std::string& setting) {
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  const std::size_t colon = setting.find(':');
  const std::string kind = setting.substr(0, colon);
  const int value = colon == std::string::npos ? 0 : std::atoi(setting.c_str() + colon + 1);
  sched_param param{};
  if (kind == "plain") return true;
  if (kind == "nice") return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), value) == 0;
  if (kind == "batch") return sched_setscheduler(0, SCHED_BATCH, &param) == 0;
  if (kind == "idle") return sched_setscheduler(0, SCHED_IDLE, &param) == 0;
  if (kind == "fifo") {
    param.sched_priority = value;
    return sched_setscheduler(0, SCHED_FIFO, &param) == 0;
  }
  return false;
}

void* run(void* arg) {
  ThreadJob& job = *static_cast<ThreadJob*>(arg);
  prctl(PR_SET_NAME, job.name.c_str());
  job.ok = apply(job.setting);
  pthread_barrier_wait(job.set);
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: thread_helper READY_FILE SETTING...\n");
    return 2;
  }
  std::vector<ThreadJob> jobs(static_cast<std::size_t>(argc - 2));
  pthread_barrier_t set;
  pthread_barrier_init(&set, nullptr, static_cast<unsigned>(jobs.size() + 1));
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    jobs[i].setting = argv[i + 2];
    jobs[i].name = "t-";
    for (char c : jobs[i].setting)
      if (c != ':') jobs[i].name += c;
    jobs[i].set = &set;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, run, &jobs[i]) != 0) {
      std::fprintf(stderr, "thread_helper: cannot start a thread\n");
      return 1;
    }
  }
  pthread_barrier_wait(&set);
  const std::string ready = argv[1];
  const std::string partial = ready + ".part";
  std::FILE* out = std::fopen(partial.c_str(), "w");
  if (!out) return 1;
  for (const ThreadJob& job : jobs) std::fprintf(out, "%s %s\n", job.name.c_str(), job.ok ? "ok" : "refused");
  if (std::fclose(out) != 0 || std::rename(partial.c_str(), ready.c_str()) != 0) return 1;
  for (;;) pause();
}
