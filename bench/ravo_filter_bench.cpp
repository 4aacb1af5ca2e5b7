// The filter service's hot paths, with logging off:
// - `findSubscribedPeers` for a criterion held by 1,000 peers in a table of
//   100,000 criteria, beside walking the same set with one hash lookup per
//   peer (the least the answer can cost);
// - the fan-out of one 1 KiB message to 100 and to 1,000 subscribers over
//   TCP on 127.0.0.1, beside bare `writeLp` calls of the same encoded bytes on
//   the same push streams.
// Measurements only; the ratios are printed after the run. On this shared
// machine the clock varies from run to run: under
// `valgrind --tool=callgrind --instr-atstart=no` only the fan-out loops are
// instrumented, and each prints its iteration count, so instructions per
// fan-out compare exactly.
#include <benchmark/benchmark.h>

#include <cstdio>

#include <memory>
#include <vector>

#include "bench/ratio_reporter.h"
#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log.h"
#include "libp2p/builders.h"
#include "libp2p/crypto/rng.h"
#include "ravo/common/frame_limits.h"
#include "ravo/ravo_filter_v2/protocol.h"
#include "ravo/ravo_filter_v2/rpc_codec.h"

// Valgrind's client requests, when its headers are installed.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define RUNNING_ON_VALGRIND 0
#endif

namespace ravo {
namespace {

PeerId randomPeer(HmacDrbgContext& rng) {
  return PeerId::init(PrivateKey::random(rng)).value();
}

// ---- the table ----

struct Table {
  FilterSubscriptions subs{hours(1), 2000, 1000};
  std::vector<PeerId> holders;
  FilterCriterion hot{"/ravo/2/rs/1/0", "/bench/1/hot/proto"};
  Table() {
    auto rng = newRng().value();
    // 100 peers share the 99,999 cold criteria, 1,000 criteria each.
    std::vector<PeerId> others;
    for (int i = 0; i < 100; ++i) others.push_back(randomPeer(*rng));
    for (int i = 0; i < 99'999; ++i) {
      FilterCriteria one = {{"/ravo/2/rs/1/0", "/bench/1/t" + std::to_string(i) + "/proto"}};
      (void)subs.addSubscription(others[static_cast<size_t>(i) % others.size()], one);
    }
    for (int i = 0; i < 1000; ++i) {
      holders.push_back(randomPeer(*rng));
      (void)subs.addSubscription(holders.back(), {hot});
    }
  }
};

Table& table() {
  static Table t;
  return t;
}

void BM_FindSubscribedPeers(benchmark::State& state) {
  auto& t = table();
  for (auto _ : state) {
    auto found = t.subs.findSubscribedPeers(t.hot.pubsubTopic, t.hot.contentTopic);
    benchmark::DoNotOptimize(found.data());
  }
}

// The criterion's set walked with one lookup per peer into the peer index.
void BM_WalkTheSet(benchmark::State& state) {
  auto& t = table();
  const auto& index = t.subs.subscriptions();
  const auto& peers = t.subs.peersSubscribed();
  for (auto _ : state) {
    std::vector<PeerId> found;
    const auto& set = *index.find(t.hot.pubsubTopic, t.hot.contentTopic);
    found.reserve(set.size());
    const Moment at = now();
    for (const auto& p : set)
      if (auto it = peers.find(p); it != peers.end() && at - it->second.lastSeen <= hours(1))
        found.push_back(p);
    benchmark::DoNotOptimize(found.data());
  }
}

BENCHMARK(BM_FindSubscribedPeers);
BENCHMARK(BM_WalkTheSet);

// ---- the fan-out ----

Rc<Switch> tcpSwitch(const Rc<HmacDrbgContext>& rng, int64_t maxConnections) {
  SwitchBuilder b;
  b.withRng(rng)
      .withPrivateKey(PrivateKey::random(*rng))
      .withNoise()
      .withYamux()
      .withMaxConnections(maxConnections)
      // The subscribers all dial from 127.0.0.1.
      .withMaxIncomingPerAddress(0)
      .withPeerStore(maxConnections + 100)
      .withTcpTransport({ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay})
      .withAddresses({MultiAddress::init("/ip4/127.0.0.1/tcp/0").value()}, false);
  return b.build();
}

// Reads push frames and drops them.
Future<void> drain(Rc<Connection> conn) {
  for (;;) {
    auto frame = conn->readLp(MaxFilterPushSize);
    co_await awaitFinished(frame);
    if (!frame.completed()) co_return;
  }
}

struct FanOut {
  Rc<HmacDrbgContext> rng = newRng().value();
  Rc<Switch> svc;
  Rc<PeerManager> pm;
  Rc<RavoFilter> service;
  std::vector<Rc<Switch>> subscribers;
  std::vector<Rc<Connection>> streams;
  uint64_t sequence = 0;

  explicit FanOut(size_t n) {
    svc = tcpSwitch(rng, static_cast<int64_t>(n) + 10);
    PeerManagerParams params;
    params.rng = rng;
    pm = PeerManager::init(svc, params).value();
    service =
        RavoFilter::create(pm, hours(1), static_cast<uint32_t>(n), 10, seconds(120), std::nullopt);
    waitFor(service->start());
    svc->mount(service);
    waitFor(svc->start());
    auto sink = makeRc<LPProtocol>();
    sink->setHandler([](Rc<Connection> conn, std::string) { return drain(conn); });
    sink->setCodec(std::string(RavoFilterPushCodec));
    for (size_t i = 0; i < n; ++i) {
      auto sw = tcpSwitch(rng, 10);
      sw->mount(sink);
      waitFor(sw->start());
      waitFor(sw->connect(svc->peerInfo->peerId, svc->peerInfo->addrs, false));
      (void)service->subscriptions.addSubscription(sw->peerInfo->peerId, {criterion()});
      subscribers.push_back(sw);
    }
    // The first fan-out opens the push streams; later ones reuse them.
    waitFor(service->handleMessage(criterion().pubsubTopic, next()));
    for (const auto& sw : subscribers) {
      auto s = waitFor(
          pm->getStreamByPeerIdAndProtocol(sw->peerInfo->peerId, std::string(RavoFilterPushCodec)));
      streams.push_back(s.value());
    }
  }
  static FilterCriterion criterion() { return {"/ravo/2/rs/1/0", "/bench/1/fan/proto"}; }
  RavoMessage next() {
    RavoMessage m;
    m.payload = Bytes(1024, 0x5a);
    for (size_t i = 0; i < 8; ++i) m.payload[i] = static_cast<uint8_t>(sequence >> (8 * i));
    ++sequence;
    m.contentTopic = criterion().contentTopic;
    m.timestamp = 1;
    return m;
  }
};

FanOut& fanOut(size_t n) {
  static std::unique_ptr<FanOut> f100, f1000;
  auto& f = n == 100 ? f100 : f1000;
  if (!f) f = std::make_unique<FanOut>(n);
  return *f;
}

// Instruments the loop that follows, while it runs, under callgrind.
struct Instrumented {
  const benchmark::State& state;
  const char* name;
  explicit Instrumented(const benchmark::State& s, const char* n) : state(s), name(n) {
    CALLGRIND_START_INSTRUMENTATION;
  }
  ~Instrumented() {
    CALLGRIND_STOP_INSTRUMENTATION;
    if (RUNNING_ON_VALGRIND)
      std::fprintf(stderr, "%s/%lld iterations %lld\n", name,
                   static_cast<long long>(state.range(0)),
                   static_cast<long long>(state.iterations()));
  }
};

void BM_FanOut(benchmark::State& state) {
  auto& f = fanOut(static_cast<size_t>(state.range(0)));
  Instrumented measured(state, "BM_FanOut");
  for (auto _ : state) waitFor(f.service->handleMessage(FanOut::criterion().pubsubTopic, f.next()));
}

void BM_BareWrites(benchmark::State& state) {
  auto& f = fanOut(static_cast<size_t>(state.range(0)));
  Instrumented measured(state, "BM_BareWrites");
  for (auto _ : state) {
    const Bytes bytes = encode(MessagePush{f.next(), FanOut::criterion().pubsubTopic}).buffer;
    std::vector<Future<void, LPStreamErrors>> writes;
    std::vector<FutureBaseRef> refs;
    writes.reserve(f.streams.size());
    for (const auto& s : f.streams) {
      writes.push_back(s->writeLp(bytes));
      refs.emplace_back(writes.back());
    }
    waitFor(allFutures(refs));
  }
}

BENCHMARK(BM_FanOut)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareWrites)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(argc, argv,
                                  {{"BM_FindSubscribedPeers", "BM_WalkTheSet", "<= 1.5"},
                                   {"BM_FanOut/100", "BM_BareWrites/100", "<= 1.3"},
                                   {"BM_FanOut/1000", "BM_BareWrites/1000", "<= 1.3"}});
}
