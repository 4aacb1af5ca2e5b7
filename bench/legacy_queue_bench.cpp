// The legacy queue driver, the in-memory store of a node with the legacy store
// on any engine but SQLite and PostgreSQL: `put` at its capacity of 25,000
// messages, each insert evicting the oldest, and a walk of the full queue by
// 100-row V2 pages in each direction (time per page printed). It lives apart
// from the SQLite bench because the sorted set's header and the node's
// headers both name a `Direction`.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ravo/ravo_archive_legacy/driver/queue_driver/queue_driver.h"
#include "ravo/ravo_core/message/digest.h"

namespace ravo::legacy_archive {
namespace {

using Clock = std::chrono::steady_clock;

const PubsubTopic kTopic = "/ravo/2/rs/1/3";
constexpr node::Timestamp kBase = 1'700'000'000'000'000'000;
constexpr int64_t kQueueCapacity = 25'000;

struct Row {
  RavoMessage msg;
  MessageDigest digest;
  RavoMessageHash hash;
};

std::vector<Row> rows(int64_t n, int64_t first = 0) {
  std::vector<Row> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = first; i < first + n; ++i) {
    RavoMessage m;
    m.contentTopic = "/bench/1/chat/proto";
    m.payload = Bytes(100, static_cast<uint8_t>(i));
    m.payload[0] = static_cast<uint8_t>(i >> 8);
    m.payload[1] = static_cast<uint8_t>(i >> 16);
    m.timestamp = kBase + i;
    out.push_back({m, computeDigest(m), computeMessageHash(kTopic, m)});
  }
  return out;
}

Rc<QueueDriver> fullQueue() {
  auto driver = makeRc<QueueDriver>(kQueueCapacity);
  for (auto& r : rows(kQueueCapacity))
    (void)driver->put(kTopic, r.msg, r.digest, r.hash, r.msg.timestamp);
  return driver;
}

// ---- the queue driver ----

void BM_LegacyQueuePut(benchmark::State& state) {
  auto driver = fullQueue();
  auto more = rows(200'000, kQueueCapacity);
  size_t i = 0;
  for (auto _ : state) {
    auto& r = more[i++ % more.size()];
    auto done = driver->put(kTopic, r.msg, r.digest, r.hash, r.msg.timestamp);
    benchmark::DoNotOptimize(done.value().isOk());
  }
}
BENCHMARK(BM_LegacyQueuePut)->Iterations(200'000)->Repetitions(5);

// One iteration walks the full queue by 100-row pages, each from the last
// row's position; the time of one page is printed after the run.
std::map<std::string, double>& pageTimes() {
  static std::map<std::string, double> t;
  return t;
}

void BM_LegacyQueueWalk(benchmark::State& state) {
  auto driver = fullQueue();
  bool ascending = state.range(0) == 1;
  size_t pages = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    Opt<ArchiveCursor> cursor;
    size_t seen = 0;
    while (true) {
      auto page = driver->getMessagesV2({}, {}, cursor, {}, {}, 100, ascending, "");
      const auto& got = page.value().value();
      if (got.empty()) break;
      seen += got.size();
      ++pages;
      const auto& last = got.back();
      ArchiveCursor c;
      c.digest = fromBytes(last.digest);
      c.storeTime = last.storedAt;
      c.senderTime = last.message.timestamp;
      c.pubsubTopic = last.pubsubTopic;
      cursor = some(c);
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (seen != static_cast<size_t>(kQueueCapacity)) state.SkipWithError("the walk missed rows");
  }
  state.counters["pages"] = static_cast<double>(pages) / static_cast<double>(state.iterations());
  pageTimes()[std::string("queue walk, 100-row pages, ") + (ascending ? "forward" : "backward")] =
      pages ? seconds / static_cast<double>(pages) * 1e6 : 0;
}
BENCHMARK(BM_LegacyQueueWalk)->Arg(1)->Arg(0)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ravo::legacy_archive

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [name, us] : ravo::legacy_archive::pageTimes())
    std::printf("%-48s %9.1f us a page\n", name.c_str(), us);
  return 0;
}
