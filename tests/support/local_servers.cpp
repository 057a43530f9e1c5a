/*
 * Runs server programs on loopback ports for a test and talks to them with a small HTTP client.
 * Both start functions only supply an argument list and a ready path; the shared template picks a
 * port, forks, and then polls with http_get until the server answers 200, ends or runs out of
 * time. The record's pid drives the rest: it is positive while there is a child to reap and goes
 * back to -1 once has_ended or stop_server has reaped it. The log file on disk is the source for
 * error messages and for recognising a taken port.
 */
#include "local_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "files.h"
#include "run_binary.h"

namespace {

void sleep_ms(int ms) {
  timespec wait{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&wait, nullptr);
}

// A port the kernel just handed out on 127.0.0.1; the server binds it a moment
// later (a collision shows as "address already in use", and start retries).
int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  // Zeroed, so the port is 0, which asks the kernel to choose a free one; getsockname then tells
  // which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// Forks and execs argv with standard input from /dev/null and both outputs
// appended to log_path; -1 when it could not fork.
pid_t spawn_logged(const std::vector<std::string>& argv, const std::string& log_path) {
  ExecVectors exec = exec_vectors(argv, {});
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Exits with 126 when a file could not be opened and 127 when execve failed; the parent sees
    // either as a server that ended early.
    if (in < 0 || log < 0) _exit(126);
    dup2(in, 0);
    dup2(log, 1);
    dup2(log, 2);
    execve(exec.args[0], exec.args.data(), exec.envp.data());
    _exit(127);
  }
  return pid;
}

// True once the child has ended (reaped here).
bool has_ended(LocalServer& server) {
  int status = 0;
  // A pid already reset to -1 counts as ended, and waitpid must not be given it, since -1 would
  // reap any child of the test.
  if (server.pid <= 0) return true;
  if (waitpid(server.pid, &status, WNOHANG) != server.pid) return false;
  server.pid = -1;
  return true;
}

// Starts make_argv(port) until one answers 200 on ready_path within limit_ms;
// a new port when the old one was taken in between.
template <typename MakeArgv>
bool start_on_free_port(LocalServer& server, const std::string& log_path, const std::string& ready_path,
                        int limit_ms, MakeArgv make_argv, std::string& error) {
  server.log_path = log_path;
  for (int attempt = 0; attempt < 3; ++attempt) {
    server.port = free_loopback_port();
    if (server.port == 0) {
      error = server.name + ": no free port on 127.0.0.1";
      return false;
    }
    server.pid = spawn_logged(make_argv(server.port), log_path);
    if (server.pid < 0) {
      error = server.name + ": fork: " + std::strerror(errno);
      return false;
    }
    const long long deadline = monotonic_ms() + limit_ms;
    std::string last;
    while (monotonic_ms() < deadline) {
      if (has_ended(server)) break;
      // One request may take up to 2 s, so the last try can run past the deadline by about that
      // much.
      const HttpReply reply = http_get(server.port, ready_path, 2000);
      if (reply.received && reply.status == 200) return true;
      last = reply.received ? "status " + std::to_string(reply.status) : reply.error;
      sleep_ms(50);
    }
    // Taken before stop_server, which also leaves pid at -1 and would make a server that was
    // merely slow look as if it had ended by itself.
    const bool ended = server.pid < 0;
    const std::string log = server_log(server);
    if (ended && log.find("address already in use") != std::string::npos) continue;
    stop_server(server);
    error = server.name + (ended ? " ended before it was ready" : " not ready in time (last: " + last + ")") +
            "; its log:\n" + log;
    return false;
  }
  error = server.name + ": every port tried was taken; its log:\n" + server_log(server);
  return false;
}

}  // namespace

LocalServer::~LocalServer() { stop_server(*this); }

bool start_node_exporter(LocalServer& server, const std::string& textfile_dir, const std::string& log_path,
                         std::string& error) {
  return start_on_free_port(
      server, log_path, "/metrics", 30000,
      [&](int port) {
        return std::vector<std::string>{node_exporter_path,
                                        "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                        "--collector.disable-defaults", "--collector.textfile",
                                        "--collector.textfile.directory=" + textfile_dir};
      },
      error);
}

bool start_prometheus(LocalServer& server, const std::string& config_path, const std::string& storage_dir,
                      const std::string& log_path, std::string& error) {
  return start_on_free_port(
      server, log_path, "/-/ready", 60000,
      [&](int port) {
        return std::vector<std::string>{prometheus_path, "--config.file=" + config_path,
                                        "--storage.tsdb.path=" + storage_dir,
                                        "--web.listen-address=127.0.0.1:" + std::to_string(port)};
      },
      error);
}

bool stop_server(LocalServer& server) {
  // Nothing to stop counts as success, so a second call, or the destructor after an explicit stop,
  // does no harm.
  if (server.pid <= 0) return true;
  kill(server.pid, SIGTERM);
  const long long deadline = monotonic_ms() + 10000;
  while (monotonic_ms() < deadline) {
    if (has_ended(server)) return true;
    sleep_ms(20);
  }
  // SIGKILL cannot be caught or ignored, so the wait that follows needs no time limit.
  kill(server.pid, SIGKILL);
  while (waitpid(server.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  server.pid = -1;
  return false;
}

std::string server_log(const LocalServer& server) { return read_file(server.log_path); }

HttpReply http_get(int port, const std::string& target, int timeout_ms) {
  HttpReply reply;
  // One deadline covers connecting, sending and receiving together; each wait gets only what is
  // left of it.
  const long long deadline = monotonic_ms() + timeout_ms;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    reply.error = std::string("socket: ") + std::strerror(errno);
    return reply;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Waits for fd to be ready for events; false on timeout.
  auto wait_for = [&](short events) {
    for (;;) {
      // Worked out again on each round, so a poll interrupted by a signal does not start the full
      // wait anew.
      const long long left = deadline - monotonic_ms();
      if (left <= 0) return false;
      pollfd p{fd, events, 0};
      const int n = poll(&p, 1, static_cast<int>(left));
      if (n > 0) return true;
      if (n < 0 && errno != EINTR) return false;
    }
  };
  std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nConnection: close\r\n\r\n";
  std::string response;
  // On a non-blocking socket EINPROGRESS means the connection is still being made; the socket
  // turns writable when that has succeeded or failed.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    reply.error = std::string("connect: ") + std::strerror(errno);
  } else if (!wait_for(POLLOUT)) {
    reply.error = "connect: timed out";
  } else {
    // Being writable does not tell success from failure; SO_ERROR holds the result, such as a
    // refused connection while the server is still starting.
    int so_error = 0;
    socklen_t length = sizeof so_error;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length);
    if (so_error != 0) reply.error = std::string("connect: ") + std::strerror(so_error);
  }
  while (reply.error.empty() && !request.empty()) {
    // With MSG_NOSIGNAL a peer that has closed gives an EPIPE error here instead of a SIGPIPE that
    // would end the test. A partial send drops only the bytes that went out.
    const ssize_t n = send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n > 0) {
      request.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(POLLOUT)) reply.error = "send: timed out";
    } else {
      reply.error = std::string("send: ") + std::strerror(errno);
    }
  }
  char buffer[65536];
  while (reply.error.empty()) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      response.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // The end of the response is the server closing the connection, as asked for in the request;
      // no Content-Length is read.
      break;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!wait_for(POLLIN)) reply.error = "receive: timed out";
    } else {
      reply.error = std::string("receive: ") + std::strerror(errno);
    }
  }
  close(fd);
  if (!reply.error.empty()) return reply;
  const std::size_t end_of_headers = response.find("\r\n\r\n");
  int status = 0;
  // For "HTTP/1.0 200 OK" the %*s skips "1.0" without being counted, so one conversion is reported
  // and status is 200.
  if (end_of_headers == std::string::npos || std::sscanf(response.c_str(), "HTTP/%*s %d", &status) != 1) {
    reply.error = "not an HTTP response: " + response.substr(0, 200);
    return reply;
  }
  reply.received = true;
  reply.status = status;
  reply.body = response.substr(end_of_headers + 4);
  return reply;
}

std::string url_encoded(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be an invalid argument to isalnum and a negative index
  // into hex. The byte 0x7B, "{", splits into 7 and 11 and becomes "%7B".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string sample_value(const std::string& exposition, const std::string& series) {
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);)
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ')
      return line.substr(series.size() + 1);
  return "";
}
