// Scans in a child process whose descriptor limit leaves only a few
// descriptors free (or that runs as another user), and a whole scan result
// as text for comparing them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "monitor/scan.h"

// Every field of a scan result, one line per listed entry, so a comparison shows where two part.
inline std::string describe_scan(const ScanResult& r) {
  std::string text = "error " + std::to_string(r.error_number) + ", scanned " + std::to_string(r.scanned) +
                     ", threads " + std::to_string(r.threads_scanned) + ", unreadable " +
                     std::to_string(r.unreadable) + " (" +
                     (r.unreadable ? std::strerror(r.unreadable_error) : "") + ")\n";
  for (const ProcInfo& p : r.unusual)
    text += std::to_string(p.pid) + " [" + p.name + "] nice " + std::to_string(p.nice) + " prio " +
            std::to_string(p.priority) + " rt " + std::to_string(p.rt_priority) + " policy " +
            std::to_string(p.policy) + " of " + std::to_string(p.thread_of) + "\n";
  return text;
}

// The readers every descriptor-shortage test compares, each with base's other
// fields: one thread (base itself), 2, 8 and 12 readers from the first entry,
// and 8 with the program's own cut-over.
inline std::vector<ScanOptions> shortage_readers(const ScanOptions& base) {
  ScanOptions one = base;
  one.reader_threads = 1;
  std::vector<ScanOptions> options = {one};
  for (int readers : {2, 8, 12}) {
    ScanOptions o = one;
    o.reader_threads = readers;
    o.entries_per_reader = 0;
    options.push_back(o);
  }
  ScanOptions cut_over = one;
  cut_over.reader_threads = 8;
  options.push_back(cut_over);
  return options;
}

// In the child: every descriptor below the highest open one taken, then the
// soft limit set so that exactly spare more can be opened.
inline bool leave_spare_descriptors(int spare) {
  int highest = -1;
  if (DIR* fds = opendir("/proc/self/fd")) {
    const int own = dirfd(fds);
    while (dirent* e = readdir(fds)) {
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && fd != own && fd > highest) highest = fd;
    }
    closedir(fds);
  }
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) return false;
    if (fd > highest) {
      close(fd);
      break;
    }
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The texts body (bool(std::vector<std::string>& texts)) gives in a forked child, in
// order, or nothing with error set when the child failed (body returned false).
template <typename Body>
std::vector<std::string> texts_from_child(Body body, std::string& error) {
  int fds[2];
  if (pipe(fds) != 0) {
    error = std::strerror(errno);
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::vector<std::string> texts;
    if (!body(texts)) _exit(3);
    for (std::string& text : texts) {
      text += '\0';
      for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = write(fds[1], text.data() + done, text.size() - done);
        if (n <= 0) _exit(4);
        done += static_cast<std::size_t>(n);
      }
    }
    _exit(0);
  }
  close(fds[1]);
  std::string all;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = pid < 0 ? std::string("fork: ") + std::strerror(errno)
                    : "the child ended with status " + std::to_string(status);
    return {};
  }
  std::vector<std::string> texts;
  for (std::size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
    texts.push_back(all.substr(start, end - start));
  return texts;
}

// One scan of root per entry of options, in a forked child that first runs
// prepare (false: the child fails); their describe_scan texts in order, or
// nothing with error set when the child failed.
template <typename Prepare>
std::vector<std::string> scan_in_child(const char* root, const std::vector<ScanOptions>& options,
                                       Prepare prepare, std::string& error) {
  return texts_from_child(
      [&](std::vector<std::string>& texts) {
        if (!prepare()) return false;
        for (const ScanOptions& o : options) texts.push_back(describe_scan(scan_processes_with(root, o)));
        return true;
      },
      error);
}

// scan_in_child where the child may open only spare descriptors beyond those open.
inline std::vector<std::string> scan_with_spare_descriptors(const char* root, int spare,
                                                            const std::vector<ScanOptions>& options,
                                                            std::string& error) {
  return scan_in_child(
      root, options, [spare] { return leave_spare_descriptors(spare); }, error);
}
