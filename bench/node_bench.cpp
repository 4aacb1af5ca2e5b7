// The node's relay message path: the combined topic handler with no service
// mounted and with filter, both archives and synchronisation faked, beside the
// application handler with the two metric updates called directly. Log
// records are on and written to /dev/null.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/bench_node.h"
#include "bench/ratio_reporter.h"
#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "foundation/quillspire/output.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/ravo_switch.h"

namespace ravo {
namespace {

class NullFilter : public RavoFilterPort {
 public:
  Future<void> startFilter() override { co_return; }
  Future<void> handleMessage(PubsubTopic, RavoMessage) override { co_return; }
  std::vector<FilterSubscriber> subscribers() const override { return {}; }
};
class NullArchive : public ArchivePort {
 public:
  void start() override {}
  Future<void> stopWait() override { co_return; }
  Future<void> handleMessage(PubsubTopic, RavoMessage) override { co_return; }
  Future<ArchiveResult> findMessages(ArchiveQuery) override { co_return ok(ArchiveResponse{}); }
  Future<Result<void, std::string>, CancelOnly> syncMessageIngress(RavoMessageHash, PubsubTopic,
                                                                   RavoMessage) override {
    co_return ok();
  }
};
class NullLegacyArchive : public LegacyArchivePort {
 public:
  Future<void> handleMessage(PubsubTopic, RavoMessage) override { co_return; }
  Future<LegacyArchiveResult> findMessagesV2(legacy_archive::ArchiveQuery) override {
    co_return ok(legacy_archive::ArchiveResponse{});
  }
};
class NullSync : public SyncReconciliationPort {
 public:
  Future<void> startSync() override { co_return; }
  Future<void> stopSync() override { co_return; }
  void messageIngress(const PubsubTopic&, const RavoMessage&) override {}
  bool contains(const SyncID&) override { return false; }
};

// Log lines go to /dev/null, as a node's would to a discarded output.
void devNullWriter(LogLevel, std::string_view line) {
  // Opened when the first line is logged and kept for the life of the process, so later lines pay
  // for the write but not for an open.
  static FILE* sink = std::fopen("/dev/null", "w");
  std::fwrite(line.data(), 1, line.size(), sink);
}

// The log level and writer are process-wide and stay set after the node is gone. They are set
// before the node is built, so records from its construction are discarded too.
struct BenchNode {
  Rc<RavoNode> node;
  BenchNode() {
    setLogLevel(LogLevel::INFO);
    defaultQuillspireStreamOutputs[0].writer.store(devNullWriter);
    node = bench::newBenchNode();
  }
  ~BenchNode() {
    waitFor(node->close());
    waitFor(node->peerManager->close());
  }
};

Future<void> appHandler(PubsubTopic, RavoMessage) {
  co_return;
}

RavoMessage benchMessage() {
  RavoMessage m;
  m.contentTopic = "/app/1/chat/proto";
  m.payload.assign(200, 7);
  return m;
}

void BM_AppHandlerAndMetrics(benchmark::State& state) {
  auto msg = benchMessage();
  for (auto _ : state) {
    traceHandler(msg);
    auto f = appHandler("/ravo/2/rs/1/0", msg);
    benchmark::DoNotOptimize(f.completed());
  }
}
BENCHMARK(BM_AppHandlerAndMetrics);

// Callers mount their services before calling this, because the handler is built here, once,
// outside the timed loop. The future is sampled with completed() and not waited for, so the loop
// times the call itself.
void runHandler(benchmark::State& state, RavoNode& node) {
  auto handler = makeTopicHandler(node, appHandler);
  auto msg = benchMessage();
  for (auto _ : state) {
    auto f = handler("/ravo/2/rs/1/0", msg);
    benchmark::DoNotOptimize(f.completed());
  }
}

void BM_TopicHandlerNoService(benchmark::State& state) {
  BenchNode b;
  runHandler(state, *b.node);
}
BENCHMARK(BM_TopicHandlerNoService);

void BM_TopicHandlerEveryService(benchmark::State& state) {
  BenchNode b;
  b.node->ravoFilter = makeRc<NullFilter>();
  b.node->ravoArchive = makeRc<NullArchive>();
  b.node->ravoLegacyArchive = makeRc<NullLegacyArchive>();
  b.node->ravoStoreReconciliation = makeRc<NullSync>();
  runHandler(state, *b.node);
}
BENCHMARK(BM_TopicHandlerEveryService);

// Publishing with no peer: the relay's own work beside the node's topic
// resolution and result around it.
struct RelayBenchNode : BenchNode {
  // The base constructor has already built the node when the relay is created on its switch. On
  // destruction this class's body runs first, so the relay stops before the node closes.
  Rc<RavoRelay> relay;
  RelayBenchNode() {
    relay = RavoRelay::create(*node->sw, 150 * 1024).value();
    node->ravoRelay = relay;
    waitFor(relay->startRelay());
    node->ravoAutoSharding = ok(Sharding{1, 8});
  }
  ~RelayBenchNode() { waitFor(relay->stopRelay()); }
};

void BM_RelayPublish(benchmark::State& state) {
  RelayBenchNode b;
  auto msg = benchMessage();
  // Resolved once, outside the loop, with the same Sharding{1, 8} the fixture gives the node.
  // Change both together, or the two publish benchmarks may use different topics.
  const PubsubTopic topic = toPubsubTopic(getShard(Sharding{1, 8}, msg.contentTopic).value());
  for (auto _ : state) {
    // Gives each round a different message, since an identical one could be taken for a duplicate
    // and cut the publish short.
    ++msg.timestamp;
    auto f = b.relay->publish(topic, msg);
    benchmark::DoNotOptimize(waitFor(f).isErr());
  }
}
BENCHMARK(BM_RelayPublish);

void BM_NodePublish(benchmark::State& state) {
  RelayBenchNode b;
  auto msg = benchMessage();
  for (auto _ : state) {
    ++msg.timestamp;
    // The empty topic leaves the node to work one out on each call, a cost BM_RelayPublish keeps
    // out of its loop.
    auto f = publish(b.node, {}, msg);
    benchmark::DoNotOptimize(waitFor(f).isErr());
  }
}
BENCHMARK(BM_NodePublish);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  // Each row names a measured benchmark, its baseline and the target printed for the pair. The
  // names must match the registered functions, so rename them together. For example, if the relay
  // alone took 10 us, a node publish of 11 us would sit exactly at 1.1x.
  return bench::runAndPrintRatios(
      argc, argv,
      {{"BM_TopicHandlerNoService", "BM_AppHandlerAndMetrics", "within 1.5x"},
       {"BM_TopicHandlerEveryService", "BM_AppHandlerAndMetrics", "for reference"},
       {"BM_NodePublish", "BM_RelayPublish", "within 1.1x"}});
}
