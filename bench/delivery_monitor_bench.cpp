// The delivery monitors' checks, with logging off:
// - one send-monitor cycle over 10,000 pending messages against a store that
//   answers at once that it holds each asked hash, beside building the 100
//   bare hash requests of the same hashes. Those are the least a cycle sends,
//   not all it must do: it also settles each of the 10,000 entries the store
//   confirms (finds it, hands its message to the delivery feedback and drops
//   it), a few allocations each, which puts the goal at 200 times the bare
//   requests;
// - one receive check with 100,000 recorded pushes and 2,000 hashes in the
//   store's window answer (prepared before the check), all received, beside
//   the bare set difference of the same hashes against the same set.
// Measurements only; the ratios are printed after the run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/ratio_reporter.h"
#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "ravo/node/delivery_monitor/recv_monitor.h"
#include "ravo/node/delivery_monitor/send_monitor.h"

namespace ravo {
namespace {

const PubsubTopic Topic = "/ravo/2/rs/1/0";
const ContentTopic Chat = "/bench/1/chat/proto";
constexpr node::Timestamp T0 = 1'800'000'000'000'000'000;

RavoMessage numbered(int i) {
  RavoMessage m;
  const std::string text = "message " + std::to_string(i);
  m.payload.assign(text.begin(), text.end());
  m.contentTopic = Chat;
  m.timestamp = T0;
  return m;
}

StoreQueryResponse pageOf(const std::vector<RavoMessageHash>& hashes) {
  StoreQueryResponse page;
  page.statusCode = 200;
  page.messages.reserve(hashes.size());
  for (const auto& h : hashes) page.messages.push_back({h, {}, {}});
  return page;
}

// Answers every query at once: a hash query with each asked hash as held, a
// window query with the page prepared beforehand (a store client hands over a
// page it has decoded; decoding is not the monitor's cost).
class InstantStore : public RavoStoreClientPort {
 public:
  std::vector<RavoMessageHash> window;
  StoreQueryResponse preparedWindowPage;
  Future<StoreQueryResult> query(StoreQueryRequest request, Rc<RemotePeerInfo>) override {
    return queryToAny(std::move(request));
  }
  Future<StoreQueryResult> queryToAny(StoreQueryRequest request) override {
    StoreQueryResponse page = request.messageHashes.empty() ? std::move(preparedWindowPage)
                                                            : pageOf(request.messageHashes);
    return Future<StoreQueryResult>::completedWith(ok(std::move(page)));
  }
};

// Only there so that the send monitor can be made.
class IdleLightpush : public RavoLightPushClientPort {
 public:
  Future<PushResult> publish(Opt<PubsubTopic>, RavoMessage, Rc<RemotePeerInfo>) override {
    co_return ok(uint32_t{1});
  }
  Future<PushResult> publishWithConn(PubsubTopic, RavoMessage, Rc<Connection>, PeerId) override {
    co_return ok(uint32_t{1});
  }
  Future<PushResult> publishToAny(PubsubTopic, RavoMessage) override { co_return ok(uint32_t{1}); }
  void addPublishObserver(Rc<PublishObserver>) override {}
};

struct SendWorld {
  std::vector<RavoMessage> messages;
  std::vector<RavoMessageHash> hashes;
  node::Timestamp now = T0;
  Rc<SendMonitor> monitor;
  std::string path = "/tmp/delivery_monitor_bench_nd.db";
  SendWorld() {
    for (int i = 0; i < 10'000; ++i) {
      messages.push_back(numbered(i));
      hashes.push_back(computeMessageHash(Topic, messages.back()));
    }
    monitor = SendMonitor::create(makeRc<InstantStore>(), nullptr, makeRc<IdleLightpush>(), path,
                                  {}, [this] { return now; })
                  .value();
    monitor->setDeliveryFeedback(
        [](DeliverySuccess, DeliveryDirection, std::string, RavoMessageHash, RavoMessage) {});
  }
  ~SendWorld() {
    monitor = nullptr;
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  }
};

void BM_SendCycle(benchmark::State& state) {
  setLogLevel(LogLevel::FATAL);
  SendWorld w;
  for (auto _ : state) {
    state.PauseTiming();
    w.now = T0;
    for (const auto& m : w.messages) w.monitor->onMessagePublished(Topic, m);
    w.now = T0 + seconds(4).nanos();
    state.ResumeTiming();
    waitFor(w.monitor->processMessages());
  }
  if (w.monitor->pendingCount() != 0) state.SkipWithError("the cycle left messages pending");
}

void BM_BareHashRequests(benchmark::State& state) {
  SendWorld w;
  for (auto _ : state) {
    std::vector<StoreQueryRequest> requests;
    for (size_t from = 0; from < w.hashes.size(); from += 100) {
      StoreQueryRequest r;
      r.includeData = false;
      r.paginationLimit = some(uint64_t{100});
      r.messageHashes.assign(w.hashes.begin() + static_cast<std::ptrdiff_t>(from),
                             w.hashes.begin() + static_cast<std::ptrdiff_t>(from + 100));
      requests.push_back(std::move(r));
    }
    benchmark::DoNotOptimize(requests.data());
  }
}

struct RecvWorld {
  std::vector<RavoMessageHash> received;
  Rc<InstantStore> store = makeRc<InstantStore>();
  Rc<RecvMonitor> monitor;
  RecvWorld() {
    RecvMonitorSettings settings;
    settings.paging.pageLimit = 2'000;
    monitor = RecvMonitor::create(store, nullptr, settings, [] { return T0; });
    monitor->onSubscribe(Topic, {Chat});
    for (int i = 0; i < 100'000; ++i) {
      const RavoMessage m = numbered(i);
      monitor->onMessagePushed(Topic, m);
      received.push_back(computeMessageHash(Topic, m));
    }
    for (int i = 0; i < 2'000; ++i) store->window.push_back(received[static_cast<size_t>(i) * 50]);
  }
};

void BM_RecvCheck(benchmark::State& state) {
  setLogLevel(LogLevel::FATAL);
  RecvWorld w;
  for (auto _ : state) {
    state.PauseTiming();
    w.store->preparedWindowPage = pageOf(w.store->window);
    state.ResumeTiming();
    waitFor(w.monitor->checkMessages());
  }
}

void BM_BareSetDifference(benchmark::State& state) {
  RecvWorld w;
  const std::unordered_set<RavoMessageHash> set(w.received.begin(), w.received.end());
  for (auto _ : state) {
    std::vector<RavoMessageHash> missed;
    for (const auto& h : w.store->window)
      if (!set.contains(h)) missed.push_back(h);
    benchmark::DoNotOptimize(missed.data());
  }
}

BENCHMARK(BM_SendCycle)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareHashRequests)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecvCheck)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSetDifference)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(argc, argv,
                                  {{"BM_SendCycle", "BM_BareHashRequests", "<= 200"},
                                   {"BM_RecvCheck", "BM_BareSetDifference", "<= 1.5"}});
}
