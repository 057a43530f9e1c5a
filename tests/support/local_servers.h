// Debian's node_exporter and Prometheus started by a test on 127.0.0.1: each
// on a free port, with its own files, waited for with limits, stopped by its
// process id. No GoogleTest, so a benchmark could use it too.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The packaged servers; a test skips when they are missing.
constexpr const char* node_exporter_path = "/usr/bin/prometheus-node-exporter";
constexpr const char* prometheus_path = "/usr/bin/prometheus";

// One started server; stopped (SIGTERM, then SIGKILL after 10 s) when it goes away.
struct LocalServer {
  std::string name;      // "node_exporter A", for messages
  pid_t pid = -1;        // -1 when not running
  int port = 0;          // on 127.0.0.1
  std::string log_path;  // its standard output and standard error

  LocalServer() = default;
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  ~LocalServer();
};

// What an HTTP GET on 127.0.0.1 returned.
struct HttpReply {
  bool received = false;  // a whole response arrived in time
  int status = 0;         // the HTTP status code
  std::string body;
  std::string error;  // why nothing was received
};

// --- servers ---
// node_exporter with only the textfile collector, reading textfile_dir.
// false with error (including the server's log) when it did not come up in 30 s.
bool start_node_exporter(LocalServer& server, const std::string& textfile_dir, const std::string& log_path,
                         std::string& error);
// Prometheus with the configuration file and a storage directory of its own;
// false with error (with the log) when it was not ready in 60 s.
bool start_prometheus(LocalServer& server, const std::string& config_path, const std::string& storage_dir,
                      const std::string& log_path, std::string& error);
// SIGTERM by pid and wait, SIGKILL after 10 s; true when it had ended by SIGTERM.
bool stop_server(LocalServer& server);
// The server's log, for failure messages.
std::string server_log(const LocalServer& server);

// --- HTTP ---
// GET target (e.g. "/metrics") from 127.0.0.1:port with HTTP/1.0, at most timeout_ms.
HttpReply http_get(int port, const std::string& target, int timeout_ms = 10000);
// Percent-encodes a query value (everything but letters, digits and -._~).
std::string url_encoded(const std::string& text);

// --- the text exposition ---
// The value of the sample whose series is exactly series (name{labels} as
// written), or "" when the text has none.
std::string sample_value(const std::string& exposition, const std::string& series);
