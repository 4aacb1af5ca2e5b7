// The metrics endpoint beside references: one scrape of "/metrics" over
// loopback (connection, request, rendering on the endpoint's thread, answer)
// of a registry of 2,000 series beside a bare `toText` of the same registry;
// and relay publish throughput between two nodes of ours on loopback while a
// scraper polls the publisher's "/metrics" every second, beside the same run
// without the scraper. Log records are off. After the run the ratios are
// printed.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/loopback.h"
#include "bench/ratio_reporter.h"
#include "dravent/apps/metrics/metrics_server.h"
#include "dravent/asyncfutures.h"
#include "foundation/metrics_exposition.h"
#include "ravo/factory/conf_builder/conf_builder.h"
#include "ravo/factory/ravo.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/ravo_core/time.h"

namespace ravo {
namespace {

using bench::freePort;

// A GET of /metrics with blocking sockets; the answer's size, 0 on failure.
size_t scrape(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  size_t total = 0;
  static const std::string request = "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == ssize_t(request.size())) {
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += size_t(n);
  }
  ::close(fd);
  return total;
}

size_t seriesIn(Registry& r) {
  size_t n = 0;
  std::lock_guard<std::mutex> g(r.lock);
  for (const auto& c : r.collectors)
    c->collect([&](std::string_view, std::span<const std::string>, std::span<const std::string>,
                   double, Timestamp) { ++n; });
  return n;
}

// Fills the default registry up to 2,000 series with a labelled gauge.
void twoThousandSeries() {
  static bool done = false;
  if (done) return;
  done = true;
  static auto g = newGauge("bench_scraped_series", "series of the scrape benchmark", {"peer"});
  size_t have = seriesIn(defaultRegistry());
  for (size_t i = have; i < 2000; ++i)
    setGauge(*g, {"16Uiu2HAmBenchPeer" + std::to_string(i)}, double(i));
}


void BM_Scrape2000Series(benchmark::State& state) {
  twoThousandSeries();
  const uint16_t port = freePort();
  auto made = MetricsHttpServer::create("127.0.0.1", port);
  if (made.isErr()) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  auto server = made.value();
  auto started = start(server);
  pollFor(started);
  if (!started.completed()) {
    state.SkipWithError("the endpoint did not start");
    waitFor(close(server));
    return;
  }
  for (auto _ : state)
    if (scrape(port) < 1000) state.SkipWithError("no exposition");
  waitFor(close(server));
}
BENCHMARK(BM_Scrape2000Series)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ToText2000Series(benchmark::State& state) {
  twoThousandSeries();
  for (auto _ : state) {
    std::string text = toText(defaultRegistry());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ToText2000Series)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- relay throughput with and without scraping ----

RavoConfRef relayConf(HmacDrbgContext& rng, const std::string& ip, uint16_t metricsPort) {
  RavoConfRef c = RavoConfBuilder::init().build(rng).value();
  c->relay = true;
  c->endpointConf.p2pListenAddress = parseIpAddress(ip);
  c->endpointConf.p2pTcpPort = 0;
  c->endpointConf.natStrategy = "none";
  c->dnsAddrsNameServers = {parseIpAddress("127.0.0.1")};
  c->logLevel = LogLevel::FATAL;
  c->colocationLimit = 0;
  if (metricsPort != 0)
    c->metricsServerConf = some(MetricsServerConf{parseIpAddress("127.0.0.1"), metricsPort, false});
  return c;
}

const std::string kTopic = "/ravo/2/rs/0/0";

// A publisher with its metrics endpoint and a subscriber connected to it,
// their meshes formed.
struct RelayPair {
  Rc<Ravo> a, b;
  uint16_t metricsPort = freePort();
  Rc<AsyncEvent> arrived = newAsyncEvent();
  int64_t received = 0;
  std::string error;

  RelayPair() {
    auto rng = newRng().value();
    auto callbacks = makeRc<AppCallbacks>();
    callbacks->relayHandler = [this](PubsubTopic, RavoMessage) -> Future<void> {
      ++received;
      arrived->fire();
      co_return;
    };
    // A relay node subscribes to its shards for a host that takes messages.
    auto quiet = makeRc<AppCallbacks>();
    quiet->relayHandler = [](PubsubTopic, RavoMessage) -> Future<void> { co_return; };
    auto madeA = waitFor(Ravo::create(relayConf(*rng, "127.0.0.61", metricsPort), quiet));
    if (madeA.isErr() || waitFor(startRavo(madeA.value())).isErr()) {
      error = "the publisher did not start";
      return;
    }
    a = madeA.value();
    auto cb = relayConf(*rng, "127.0.0.62", 0);
    cb->staticNodes = {toString(a->node->announcedAddresses.at(0)) + "/p2p/" +
                       toString(peerId(*a->node))};
    auto madeB = waitFor(Ravo::create(cb, callbacks));
    if (madeB.isErr() || waitFor(startRavo(madeB.value())).isErr()) {
      error = "the subscriber did not start";
      return;
    }
    b = madeB.value();
    for (int i = 0; i < 1000; ++i) {
      auto na = a->node->ravoRelay->getNumPeersInMesh(kTopic);
      auto nb = b->node->ravoRelay->getNumPeersInMesh(kTopic);
      if (na.isOk() && na.value() > 0 && nb.isOk() && nb.value() > 0) return;
      waitFor(sleepAsync(ravo::milliseconds(10)));
    }
    error = "no mesh";
  }
  ~RelayPair() {
    for (auto& app : {b, a}) {
      if (!app) continue;
      waitFor(stop(app));
      waitFor(close(app));
    }
  }
  // Publishes one message and waits until the subscriber has it.
  bool oneMessage(uint64_t n) {
    RavoMessage m;
    m.payload = Bytes(1024, uint8_t(n));
    m.contentTopic = "/bench/1/relay/proto";
    m.timestamp = getNowInNanosecondTime();
    const int64_t before = received;
    arrived->clear();
    auto sent = waitFor(publish(a->node, some(kTopic), m));
    if (sent.isErr()) return false;
    while (received == before) waitFor(arrived->wait());
    return true;
  }
};

void relayThroughput(benchmark::State& state, bool scraping) {
  RelayPair pair;
  if (!pair.error.empty()) {
    state.SkipWithError(pair.error.c_str());
    return;
  }
  std::atomic<bool> done{false};
  std::atomic<int> scrapes{0};
  std::thread scraper;
  if (scraping)
    scraper = std::thread([&] {
      while (!done) {
        if (scrape(pair.metricsPort) > 0) ++scrapes;
        for (int i = 0; i < 100 && !done; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  uint64_t n = 0;
  for (auto _ : state)
    if (!pair.oneMessage(++n)) state.SkipWithError("a publish failed");
  done = true;
  if (scraper.joinable()) scraper.join();
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.counters["scrapes"] = scrapes.load();
}

void BM_RelayPublishScraped(benchmark::State& state) {
  relayThroughput(state, true);
}
void BM_RelayPublishUnscraped(benchmark::State& state) {
  relayThroughput(state, false);
}
BENCHMARK(BM_RelayPublishScraped)->MinTime(5)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RelayPublishUnscraped)->MinTime(5)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndReport(argc, argv, [](const bench::RatioReporter& r) {
    // Real time: the scrape's work is on the endpoint's thread.
    const double scrape = r.time("BM_Scrape2000Series/real_time");  // microseconds
    const double render = r.time("BM_ToText2000Series/real_time");
    if (scrape > 0 && render > 0)
      std::printf("%-30s %6.2fx %-22s (goal: <= 1.3x + 1 ms: %s)\n", "BM_Scrape2000Series",
                  scrape / render, "BM_ToText2000Series",
                  scrape <= 1.3 * render + 1000 ? "met" : "missed");
    bench::printRatios(r, {{"BM_RelayPublishScraped/min_time:5.000/real_time",
                            "BM_RelayPublishUnscraped/min_time:5.000/real_time", "<= 1.05"}});
  });
}
