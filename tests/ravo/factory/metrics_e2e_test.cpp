// The metrics endpoint of a node of ours, made and started by the application
// object with the build's own services on its 127.0.0.N: it serves "/metrics"
// until the node stops, leaves no thread and no bound port behind, serves
// again after a new start, and what it serves is read in full by the Python
// Prometheus client.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "dravent/apps/http/server_support.h"
#include "dravent/port_support.h"
#include "foundation/metrics_exposition.h"
#include "ravo/factory/app_fixture.h"

namespace ravo::testing {
namespace {

// Each sample the Python client read: its name and its labels, sorted, as
// "name k=<hex of v> ...", one per line; "family <name> <type>" per family.
const char* kPrometheusReader = R"PY(
import sys
from prometheus_client.parser import text_string_to_metric_families
for fam in text_string_to_metric_families(sys.stdin.read()):
    print('family', fam.name, fam.type)
    for s in fam.samples:
        labels = ' '.join('%s=%s' % (k, v.encode().hex()) for k, v in sorted(s.labels.items()))
        print(s.name, labels)
)PY";

std::string hexOf(const std::string& s) {
  return toHex(byteView(s));
}

std::string sampleLine(std::string_view name, std::span<const std::string> names,
                       std::span<const std::string> values) {
  std::vector<std::pair<std::string, std::string>> labels;
  for (size_t i = 0; i < names.size(); ++i)
    labels.emplace_back(names[i], i < values.size() ? values[i] : "");
  std::sort(labels.begin(), labels.end());
  std::string line(name);
  line += ' ';
  for (size_t i = 0; i < labels.size(); ++i)
    line += (i ? " " : "") + labels[i].first + "=" + hexOf(labels[i].second);
  return line;
}

// What the Python client reads from `text`; empty when it fails.
std::set<std::string> readByPrometheusClient(const std::string& text) {
  char dir[] = "/tmp/ravo_scrape_XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  std::string base = dir;
  std::ofstream(base + "/read.py") << kPrometheusReader;
  std::ofstream(base + "/metrics.txt") << text;
  std::string cmd = "/usr/bin/python3 " + base + "/read.py < " + base + "/metrics.txt";
  std::string out;
  bool ok = false;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ok = pclose(p) == 0;
  }
  std::remove((base + "/read.py").c_str());
  std::remove((base + "/metrics.txt").c_str());
  rmdir(dir);
  std::set<std::string> lines;
  if (!ok) return lines;
  std::istringstream s(out);
  for (std::string line; std::getline(s, line);) lines.insert(line);
  return lines;
}

class MetricsAppTest : public AppTest {
 protected:
  static AppEnv buildEnv() {
    AppEnv env = defaultAppEnv();
    env.setupLog = {};
    return env;
  }
  RavoConfRef metricsConf(const std::string& ip, uint16_t port) {
    auto c = conf(ip);
    c->metricsServerConf = some(MetricsServerConf{parseIpAddress(ip), port, false});
    return c;
  }
  // The answer to a GET of /metrics: the status, a blank line, the body.
  std::string scrape(const std::string& ip, uint16_t port) {
    OutputChild curl({"curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}",
                "http://" + ip + ":" + std::to_string(port) + "/metrics"});
    EXPECT_TRUE(curl.await());
    return curl.output();
  }
  static std::string statusOf(const std::string& scraped) {
    return scraped.substr(scraped.rfind('\n') + 1);
  }
};

TEST_F(MetricsAppTest, ANodeServesUntilItStopsAndAgainAfterANewStart) {
  const std::string ip = "127.0.0.41";
  const uint16_t port = detail::unusedPort(SOCK_STREAM, ip);
  const int threads = threadCount();
  auto app = startedApp(metricsConf(ip, port), buildEnv());
  ASSERT_TRUE(app);
  EXPECT_EQ(statusOf(scrape(ip, port)), "200");
  EXPECT_EQ(threadCount(), threads + 1);

  waitFor(stop(app));
  EXPECT_TRUE(threadsFallBackTo(threads)) << "a thread of the endpoint is left";
  EXPECT_TRUE(portIsFree(ip, port));

  auto again = waitFor(startRavo(app));
  ASSERT_TRUE(again.isOk()) << again.error();
  EXPECT_EQ(statusOf(scrape(ip, port)), "200");
  waitFor(stop(app));
  EXPECT_TRUE(threadsFallBackTo(threads));
}

TEST_F(MetricsAppTest, ABusyPortEndsTheStartWithItsText) {
  const std::string ip = "127.0.0.42";
  const uint16_t port = detail::unusedPort(SOCK_STREAM, ip);
  auto other = HttpServer::create(initTAddress(ip, port), recording(makeRc<Seen>(), answer()));
  ASSERT_TRUE(other.isOk());
  auto made = create(metricsConf(ip, port), buildEnv());
  ASSERT_TRUE(made.isOk()) << made.error();
  auto start = waitFor(startRavo(made.value()));
  ASSERT_TRUE(start.isErr());
  EXPECT_EQ(start.error(),
            "Starting monitoring and external interfaces failed: Starting metrics server failed: "
            "metrics HTTP server start failed: Metrics server returns an error: " +
                transportOsError(OSErrorCode{EADDRINUSE}).msg());
  waitFor(closeWait(other.value()));
}

TEST_F(MetricsAppTest, ThePrometheusClientReadsEverySampleOfTheRegistry) {
  const std::string ip = "127.0.0.43";
  const uint16_t port = detail::unusedPort(SOCK_STREAM, ip);
  auto app = startedApp(metricsConf(ip, port), buildEnv());
  ASSERT_TRUE(app);

  // Every kind of collector is there, with and without labels.
  std::set<std::string> kinds;
  std::set<std::string> families, samples;
  {
    Registry& r = defaultRegistry();
    std::lock_guard<std::mutex> g(r.lock);
    for (const auto& c : r.collectors) {
      const char* kind = dynamic_cast<Histogram*>(c.get()) ? "histogram"
                         : dynamic_cast<Counter*>(c.get()) ? "counter"
                         : dynamic_cast<Gauge*>(c.get())   ? "gauge"
                                                           : "custom";
      kinds.insert(std::string(kind) + (c->labels->empty() ? "" : " labelled"));
      families.insert("family " + c->name);
      c->collect([&](std::string_view name, std::span<const std::string> names,
                     std::span<const std::string> values, double, Timestamp) {
        samples.insert(sampleLine(name, names, values));
      });
    }
  }
  for (const char* kind : {"counter", "counter labelled", "gauge", "gauge labelled", "histogram",
                           "histogram labelled", "custom", "custom labelled"})
    EXPECT_EQ(kinds.count(kind), 1u) << kind;

  EXPECT_GT(samples.size(), 100u) << "the node's modules declare their metrics at load";
  std::string scraped = scrape(ip, port);
  ASSERT_EQ(statusOf(scraped), "200");
  std::set<std::string> read = readByPrometheusClient(scraped.substr(0, scraped.rfind('\n')));
  ASSERT_FALSE(read.empty()) << "the client could not read the scrape";
  std::set<std::string> readFamilies;
  for (const auto& line : read)
    if (line.starts_with("family ")) readFamilies.insert(line.substr(0, line.find(' ', 7)));
  // The client names a counter's family without its "_total" suffix.
  for (const auto& f : families) {
    const std::string bare = f.ends_with("_total") ? f.substr(0, f.size() - 6) : f;
    EXPECT_EQ(readFamilies.count(f) + (bare == f ? 0 : readFamilies.count(bare)), 1u) << f;
  }
  for (const auto& s : samples) EXPECT_EQ(read.count(s), 1u) << s;
}

}  // namespace
}  // namespace ravo::testing
