// Two hosts as two node_exporter instances, each with only the textfile
// collector and its own directory; prioscope writes each directory's file,
// and a Prometheus server scrapes both. Every server is started here on a
// free port of 127.0.0.1 and stopped by its process id.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "local_servers.h"
#include "run_binary.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

long long monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// The samples of an exposition: series (name{labels}) -> value, comments left out.
std::map<std::string, std::string> samples_of(const std::string& exposition) {
  std::map<std::string, std::string> samples;
  std::istringstream in(exposition);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t blank = line.rfind(' ');
    samples[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return samples;
}

double number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// The series a report's entries give, computed from the JSON report by Python
// (kind from "thread_of" and "kernel", the policy label from "policy"), one
// "series value" per line, plus the report's scanned counts.
constexpr const char* expected_series_script = R"(import json, sys
report = json.load(open(sys.argv[1], encoding='ascii'))
kinds = ['process', 'kernel'] + (['thread'] if 'threads_scanned' in report else [])
policies = ['OTHER', 'FIFO', 'RR', 'BATCH', 'IDLE', 'DEADLINE', 'EXT', 'unknown']
count = {}
def add(series):
    count[series] = count.get(series, 0) + 1
for k in kinds:
    for p in policies:
        count['prioscope_unusual_tasks{kind="%s",policy="%s"}' % (k, p)] = 0
    for f in ['real_time', 'boosted', 'deprioritized']:
        count['prioscope_%s_tasks{kind="%s"}' % (f, k)] = 0
for e in report['unusual']:
    k = 'thread' if 'thread_of' in e else 'kernel' if e['kernel'] else 'process'
    p = e['policy'] if e['policy'] != '?' else 'unknown'
    add('prioscope_unusual_tasks{kind="%s",policy="%s"}' % (k, p))
    if e['real_time']: add('prioscope_real_time_tasks{kind="%s"}' % k)
    if e['nice'] < 0: add('prioscope_boosted_tasks{kind="%s"}' % k)
    if e['nice'] > 10: add('prioscope_deprioritized_tasks{kind="%s"}' % k)
for series in sorted(count):
    print(series, count[series])
print('scanned', report['scanned'])
print('threads_scanned', report.get('threads_scanned', 0))
)";

// One host: its collector directory, its exporter, its prioscope run.
struct Host {
  std::string name;
  std::vector<std::string> options;  // the console options of its run
  fs::path dir;
  LocalServer exporter;
  std::string file;                                // the metrics file as written
  std::map<std::string, std::string> from_report;  // the series the run's report gives
};

class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp.path.empty());
    for (const char* server : {node_exporter_path, prometheus_path})
      if (access(server, X_OK) != 0)
        GTEST_SKIP() << server << " is not installed (prometheus-node-exporter, prometheus)";
  }
  void TearDown() override {
    if (!HasFailure()) return;
    for (const LocalServer* server : servers)
      std::cerr << "---- log of " << server->name << " (port " << server->port << ")\n"
                << server_log(*server) << "\n";
  }

  // Runs prioscope for the host, writing its collector directory's file; the
  // report is JSON, so that its entries can be counted independently.
  void run_prioscope(Host& host) {
    host.dir = temp.path / host.name;
    fs::create_directories(host.dir);
    const std::string path = (host.dir / "prioscope.prom").string();
    std::vector<std::string> argv = {prioscope_path(), "--logic", "run", "--json", "--metrics", path};
    argv.insert(argv.end(), host.options.begin(), host.options.end());
    const ChildResult run = run_binary(argv);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.err, "");
    host.file = read_file(path);
    ASSERT_FALSE(host.file.empty());
    // Prometheus's own linter of the text format (reads standard input).
    if (access("/usr/bin/promtool", X_OK) == 0) {
      const ChildResult lint =
          run_binary({"/bin/sh", "-c", "exec /usr/bin/promtool check metrics < \"$0\"", path});
      EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
      EXPECT_EQ(lint.out + lint.err, "");
    }
    const std::string report = (temp.path / (host.name + ".json")).string();
    write_file(report, run.out);
    const ChildResult python = run_binary({"/usr/bin/python3", "-c", expected_series_script, report});
    ASSERT_EQ(python.status, 0) << python.err << "report: " << run.out;
    std::istringstream lines(python.out);
    for (std::string series, value; lines >> series >> value;) host.from_report[series] = value;
  }

  TempDir temp{"prioscope-fleet"};
  std::vector<const LocalServer*> servers;
};

TEST_F(Fleet, TwoExportersServeEachRunsCountsAndPrometheusSumsThem) {
  Host hosts[2];
  hosts[0].name = "host-a";
  hosts[1].name = "host-b";
  hosts[1].options = {"--threads"};
  for (Host& host : hosts) {
    SCOPED_TRACE(host.name);
    ASSERT_NO_FATAL_FAILURE(run_prioscope(host));
    host.exporter.name = "node_exporter " + host.name;
    servers.push_back(&host.exporter);
    std::string error;
    ASSERT_TRUE(start_node_exporter(host.exporter, host.dir.string(),
                                    (temp.path / (host.name + ".log")).string(), error))
        << error;
  }

  double expected_sum = 0;
  for (Host& host : hosts) {
    SCOPED_TRACE(host.name);
    const std::map<std::string, std::string> in_file = samples_of(host.file);
    // The file against the run's own report.
    for (const auto& [series, value] : host.from_report) {
      if (series == "scanned" || series == "threads_scanned") continue;
      ASSERT_TRUE(in_file.count(series)) << series << " missing from\n" << host.file;
      EXPECT_EQ(in_file.at(series), value) << series;
    }
    const bool threads = !host.options.empty();
    const double scanned_file = number(in_file.at("prioscope_scanned_tasks{kind=\"process\"}")) +
                                number(in_file.at("prioscope_scanned_tasks{kind=\"kernel\"}"));
    EXPECT_EQ(scanned_file, number(host.from_report.at("scanned")));
    EXPECT_EQ(in_file.count("prioscope_scanned_tasks{kind=\"thread\"}"), threads ? 1u : 0u);
    double threads_file = 0;
    if (threads) {
      threads_file = number(in_file.at("prioscope_scanned_tasks{kind=\"thread\"}"));
      EXPECT_EQ(threads_file, number(host.from_report.at("threads_scanned")));
    }
    expected_sum += scanned_file + threads_file;
    // The run said nothing about entries it could not read (its standard error is empty).
    EXPECT_EQ(in_file.count("prioscope_unreadable_tasks") ? in_file.at("prioscope_unreadable_tasks") : "none",
              "0");

    // The exporter serves every sample of the file, as parsed by node_exporter itself.
    const HttpReply reply = http_get(host.exporter.port, "/metrics");
    ASSERT_TRUE(reply.received) << reply.error;
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::map<std::string, std::string> served = samples_of(reply.body);
    EXPECT_EQ(served.count("node_textfile_scrape_error"), 1u) << reply.body;
    EXPECT_EQ(served.count("node_textfile_scrape_error") ? served.at("node_textfile_scrape_error") : "", "0");
    std::size_t prioscope_series = 0;
    for (const auto& [series, value] : served) {
      if (series.rfind("prioscope_", 0) != 0) continue;
      ++prioscope_series;
      ASSERT_TRUE(in_file.count(series)) << "served but not written: " << series;
      EXPECT_EQ(number(value), number(in_file.at(series))) << series << " served as " << value;
    }
    EXPECT_EQ(prioscope_series, in_file.size()) << reply.body;
  }

  // Prometheus scrapes both exporters every second.
  const fs::path config = temp.path / "prometheus.yml";
  std::ofstream(config) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                        << "scrape_configs:\n  - job_name: prioscope\n    static_configs:\n"
                        << "      - targets: ['127.0.0.1:" << hosts[0].exporter.port
                        << "', '127.0.0.1:" << hosts[1].exporter.port << "']\n";
  LocalServer prometheus;
  prometheus.name = "prometheus";
  servers.push_back(&prometheus);
  std::string error;
  ASSERT_TRUE(start_prometheus(prometheus, config.string(), (temp.path / "tsdb").string(),
                               (temp.path / "prometheus.log").string(), error))
      << error;

  // Until both scrapes have landed the sum is one file's or nothing.
  const std::string query = "/api/v1/query?query=" + url_encoded("sum(prioscope_scanned_tasks)");
  const std::regex value(R"re("value":\[[0-9.e+]+,"([^"]+)"\])re");
  const long long deadline = monotonic_ms() + 60000;
  std::string last;
  double got = -1;
  while (monotonic_ms() < deadline) {
    const HttpReply reply = http_get(prometheus.port, query);
    last = reply.received ? reply.body : reply.error;
    std::smatch m;
    if (reply.received && std::regex_search(reply.body, m, value)) {
      got = number(m[1]);
      if (got == expected_sum) break;
    }
    usleep(200 * 1000);
  }
  EXPECT_EQ(got, expected_sum) << "last answer: " << last;
  // The README's alert groups by instance: one series per host.
  const HttpReply hosts_seen =
      http_get(prometheus.port,
               "/api/v1/query?query=" + url_encoded("count(sum by (instance) "
                                                    "(prioscope_real_time_tasks{kind!=\"kernel\"}))"));
  std::smatch m;
  EXPECT_TRUE(hosts_seen.received && std::regex_search(hosts_seen.body, m, value) && m[1] == "2")
      << hosts_seen.body << hosts_seen.error;
  EXPECT_TRUE(stop_server(prometheus)) << "prometheus needed SIGKILL";
  for (Host& host : hosts) EXPECT_TRUE(stop_server(host.exporter)) << host.exporter.name << " needed SIGKILL";
}

// The README's alert rules, as promtool (from Debian's prometheus) reads them.
TEST(FleetReadme, TheAlertRulesPassPromtool) {
  constexpr const char* promtool = "/usr/bin/promtool";
  if (access(promtool, X_OK) != 0) GTEST_SKIP() << promtool << " is not installed (prometheus)";
  const TempDir temp{"prioscope-rules"};
  ASSERT_FALSE(temp.path.empty());
  std::istringstream readme(read_file(fs::path(PRIOSCOPE_SOURCE_DIR) / "README.md"));
  std::string rules;
  bool in_block = false;
  for (std::string line; std::getline(readme, line);) {
    if (line == "    groups:") in_block = true;
    if (in_block && !line.empty() && line.rfind("    ", 0) != 0) break;
    if (in_block) rules += (line.empty() ? "" : line.substr(4)) + "\n";
  }
  ASSERT_FALSE(rules.empty()) << "no indented \"groups:\" block in the README";
  write_file(temp.path / "rules.yml", rules);
  const ChildResult check = run_binary({promtool, "check", "rules", (temp.path / "rules.yml").string()});
  EXPECT_EQ(check.status, 0) << check.out << check.err << "rules:\n" << rules;
  EXPECT_NE(check.out.find("SUCCESS: 3 rules found"), std::string::npos) << check.out << check.err;
}

}  // namespace
