// GET "/store/v3/messages" answered by the node itself from an in-memory
// archive of 10,000 messages, one page of 20 with their data, driven by wrk on
// loopback with every connection closed after its answer, beside GET
// "/health" on the same server (goal: at least 0.5x its requests per second).
// The node and its REST server run on a thread of their own; wrk is a child
// process. Measurements only; nothing is asserted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/bench_node.h"
#include "bench/ratio_reporter.h"
#include "bench/server_thread.h"
#include "bench/wrk.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/health_monitor/node_health_monitor.h"
#include "ravo/ravo_api/rest/health/handlers.h"
#include "ravo/ravo_api/rest/server.h"
#include "ravo/ravo_api/rest/store/handlers.h"
#include "ravo/ravo_archive/driver/builder.h"
#include "ravo/ravo_archive/factories.h"
#include "ravo/ravo_store/protocol.h"

namespace ravo {
namespace {

constexpr int ArchivedMessages = 10'000;
const std::string MemoryDbUrl = "memory://bench:bench@localhost:1/bench";

bench::WrkRun page, health;

// A store node on the in-memory driver holding `ArchivedMessages` messages,
// with the store route and the health route on one REST server.
bench::ServerThread storeServer() {
  return bench::ServerThread([] {
    using Served = std::pair<uint16_t, std::function<void()>>;
    auto node = bench::newBenchNode();
    node->factories.archive = archiveFactory();
    node->factories.store = storeFactory();
    // Any engine but SQLite and PostgreSQL gives the in-memory driver.
    auto driver = waitFor(newArchiveDriver(MemoryDbUrl, false, false, 2, {}));
    if (driver.isErr() || mountArchive(*node, driver.value(), nullptr).isErr())
      return Served(0, {});
    waitFor(mountStore(node, {}));
    const auto now = getNowInNanosecondTime();
    for (int i = 0; i < ArchivedMessages; ++i) {
      RavoMessage m;
      m.contentTopic = "/bench/1/chat/proto";
      m.payload = Bytes(100, static_cast<uint8_t>(i));
      m.timestamp = now - (ArchivedMessages - i) * 1000;
      waitFor(node->ravoArchive->handleMessage("/ravo/2/rs/1/0", m));
    }
    // A page that comes back without a cursor means the archive refused the
    // messages: serve nothing, so the run fails instead of timing empty pages.
    auto first = waitFor(rest::restStoreV3MessagesGetHandler(
        node, std::nullopt, HttpTable::init({{"pageSize", "20"}})));
    const std::string text(first.content.data.begin(), first.content.data.end());
    if (first.status != HttpCode::Http200 || text.find("paginationCursor") == std::string::npos)
      return Served(0, {});
    auto monitor = NodeHealthMonitor::init({}, node->rng);
    monitor->setNode(node);
    auto made = newRestHttpServer(parseIpAddress("127.0.0.1"), 0, none(), RestServerLimits::init());
    if (made.isErr()) return Served(0, {});
    RavoRestServerRef s = made.value();
    installHealthApiHandler(*s->router, monitor);
    rest::installStoreApiHandlers(*s->router, node, std::nullopt);
    start(s);
    return Served(localAddress(*s).port, [s, node] {
      waitFor(stop(s));
      bench::closeBenchNode(node);
    });
  });
}

void BM_RestStorePageWrk(benchmark::State& state) {
  bench::ServerThread server = storeServer();
  for (auto _ : state) {
    page = bench::drive(server.port(), "/store/v3/messages?includeData=true&pageSize=20");
    bench::reportWrk(state, page);
  }
}
BENCHMARK(BM_RestStorePageWrk)->Iterations(1)->UseManualTime();

void BM_RestHealthWrk(benchmark::State& state) {
  bench::ServerThread server = storeServer();
  for (auto _ : state) {
    health = bench::drive(server.port(), "/health");
    bench::reportWrk(state, health);
  }
}
BENCHMARK(BM_RestHealthWrk)->Iterations(1)->UseManualTime();

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndReport(argc, argv, [](const bench::RatioReporter&) {
    using ravo::health;
    using ravo::page;
    if (page.ok && health.ok)
      std::printf("%-30s %6.2fx %-22s (goal: >= 0.5)\n", "requests/s, store:health",
                  page.requestsPerSecond / health.requestsPerSecond, "BM_RestHealthWrk");
  });
}
