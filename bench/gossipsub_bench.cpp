// The gossip router's hot paths:
// - one heartbeat tick with 100 peers in 10 topics and 3,000 ids in the gossip
//   window (goal: under 1 % of the 1 s heartbeat interval);
// - one score update of 1,000 peers in 10 scored topics (goal: under 0.02 % of
//   the relay's 12 s decay interval);
// - the relay path of one received 1 KiB message (the screen with the relay's
//   SHA-256 id, a validator that accepts at once, the message cache, a forward
//   to 8 mesh peers, local delivery, no observers) beside the decode and the
//   encode of the same message (goal: within 8x of the two together; the two
//   digests the path takes of every message, the SHA-256 of its data as its id
//   and the salted id of the seen cache, cost about 2.7x the decode and encode
//   by themselves, the row beside them);
// - two of our nodes relaying 1 KiB messages over TCP, Noise and yamux, and
//   for reference a pair of JavaScript gossipsub nodes doing the same in one
//   process when the interop packages are installed (printed, never compared).
// The ratios are printed after the run, with logging at the node's default
// level. Measurements only; nothing is asserted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/node_script.h"
#include "bench/ratio_reporter.h"
#include "dravent/dravent.h"
#include "foundation/quillspire/log.h"
#include "libp2p/builders.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/protocols/pubsub/gossipsub.h"
#include "libp2p/protocols/pubsub/gossipsub/behavior.h"
#include "libp2p/protocols/pubsub/gossipsub/scoring.h"
#include "libp2p/protocols/pubsub/rpc/protobuf.h"
#include "tests/libp2p/protocols/pubsub/relay_params.h"
#include "tests/libp2p/stream/sink_stream.h"

namespace ravo {
namespace {

const std::string kTopic = "/ravo/2/rs/1/0";

Rc<Switch> makeSwitch(bool tcp) {
  SwitchBuilder b;
  b.withRng(newRng().value())
      .withNoise()
      .withYamux()
      .withMaxConnections(1000)
      .withAddresses({MultiAddress::init("/ip4/127.0.0.1/tcp/0").value()}, false);
  if (tcp) b.withTcpTransport({ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay});
  return b.build();
}

// A router on a switch that is never started, under a clock the bench moves.
struct Bench {
  Rc<Switch> sw = makeSwitch(false);
  Moment clock = now();
  Rc<GossipSub> router;
  std::vector<Rc<testing::SinkStream>> sinks;
  TopicHandler handler{[](std::string, Bytes) { return Future<void>::completedVoid(); }};

  explicit Bench(GossipSubParams params = testing::relayParams()) {
    PubSubSettings s = testing::relaySettings();
    s.clock = [this] { return clock; };
    router = PubSub::create<GossipSub>(*sw, s, std::move(params));
  }
  ~Bench() {
    waitFor(router->stop());
    for (auto& s : sinks) waitFor(s->close());
  }
  Rc<PubSubPeer> peer(int i, const std::vector<std::string>& topics) {
    auto key = PrivateKey::random(*router->rng);
    auto p = router->getOrCreatePeer(PeerId::init(key).value(), {}, "/meshsub/1.2.0");
    auto sink = testing::SinkStream::make(i % 2 ? Direction::Out : Direction::In);
    p->sendConn = sink;
    sinks.push_back(sink);
    for (const auto& t : topics) router->handleSubscribe(p, t, true);
    return p;
  }
};

std::vector<std::string> topicNames(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("/ravo/2/rs/1/" + std::to_string(i));
  return out;
}

void BM_HeartbeatTick(benchmark::State& state) {
  Bench b;
  auto topics = topicNames(10);
  for (const auto& t : topics) b.router->subscribe(t, b.handler);
  for (int i = 0; i < 100; ++i) b.peer(i, topics);
  for (const auto& t : topics) rebalanceMesh(*b.router, t);
  // 1,000 new messages per tick; the window spans three ticks.
  uint64_t n = 0;
  auto fill = [&] {
    for (int i = 0; i < 1000; ++i, ++n) {
      Message m{{}, Bytes(16), {}, topics[n % topics.size()], {}, {}};
      std::memcpy(m.data.data(), &n, sizeof n);
      b.router->mcache.put(testing::dataHashId(m).value(), m);
    }
  };
  for (int i = 0; i < 3; ++i) {
    fill();
    onHeartbeat(*b.router);
  }
  for (auto _ : state) {
    state.PauseTiming();
    fill();
    b.clock += seconds(1);
    state.ResumeTiming();
    onHeartbeat(*b.router);
  }
}
BENCHMARK(BM_HeartbeatTick)->Unit(benchmark::kMicrosecond);

void BM_UpdateScores(benchmark::State& state) {
  Bench b;
  auto topics = topicNames(10);
  for (const auto& t : topics) {
    b.router->subscribe(t, b.handler);
    (void)b.router->setTopicParams(t, testing::relayTopicParams());
  }
  std::vector<Rc<PubSubPeer>> peers;
  for (int i = 0; i < 1000; ++i) {
    auto p = b.peer(i, {});
    p->address = some(MultiAddress::init("/ip4/10.0." + std::to_string(i / 250) + "." +
                                         std::to_string(i % 250) + "/tcp/9000")
                          .value());
    for (const auto& t : topics) {
      grafted(*b.router, p, t);
      rewardDelivered(*b.router, *p, t, true);
    }
    peers.push_back(p);
  }
  for (auto _ : state) {
    b.clock += seconds(12);
    updateScores(*b.router);
  }
}
BENCHMARK(BM_UpdateScores)->Unit(benchmark::kMicrosecond);

// A frame of one anonymous 1 KiB message; the first 8 bytes of its data are
// rewritten per iteration so that every message is new.
struct RelayFrame {
  Bytes frame;
  size_t dataAt = 0;
  RelayFrame() {
    RPCMsg rpc;
    rpc.messages = {Message{{}, Bytes(1024, 0x5a), {}, kTopic, {}, {}}};
    frame = encodeRpcMsg(rpc, true);
    Bytes marker(1024, 0x5a);
    auto it = std::search(frame.begin(), frame.end(), marker.begin(), marker.end());
    dataAt = static_cast<size_t>(it - frame.begin());
  }
  void stamp(uint64_t n) { std::memcpy(frame.data() + dataAt, &n, sizeof n); }
};

void BM_RelayPath(benchmark::State& state) {
  Bench b;
  b.router->subscribe(kTopic, b.handler);
  b.router->addValidator({kTopic}, ValidatorHandler([](std::string, Message) {
                           return Future<ValidationResult>::completedWith(ValidationResult::Accept);
                         }));
  auto sender = b.peer(0, {kTopic});
  for (int i = 1; i <= 8; ++i) b.router->mesh.addPeer(kTopic, b.peer(i, {kTopic}));
  RelayFrame f;
  uint64_t n = 0;
  for (auto _ : state) {
    f.stamp(++n);
    auto handled = b.router->rpcHandler(sender, f.frame);
    if (!handled.completed()) state.SkipWithError("the relay path suspended");
    if (n % 4096 == 0) {
      // A heartbeat's worth of cache and seen-cache turnover, outside the
      // measured path.
      state.PauseTiming();
      b.router->mcache.shift();
      b.clock += minutes(3);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_RelayPath)->Unit(benchmark::kMicrosecond);

// The two digests of one relayed message: its id and its salted id.
void BM_RelayDigests(benchmark::State& state) {
  Bench b;
  Message m{{}, Bytes(1024, 0x5a), {}, kTopic, {}, {}};
  uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    std::memcpy(m.data.data(), &n, sizeof n);
    auto salted = b.router->salt(testing::dataHashId(m).value());
    benchmark::DoNotOptimize(salted);
  }
}
BENCHMARK(BM_RelayDigests)->Unit(benchmark::kMicrosecond);

void BM_DecodeAndEncode(benchmark::State& state) {
  RelayFrame f;
  uint64_t n = 0;
  for (auto _ : state) {
    f.stamp(++n);
    auto rpc = decodeRpcMsg(f.frame);
    auto bytes = encodeRpcMsg(rpc.value(), true);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_DecodeAndEncode)->Unit(benchmark::kMicrosecond);

// Messages of 1 KiB from one node of ours to another over TCP, Noise and
// yamux, 1,000 per iteration.
void BM_TwoNodesRelay(benchmark::State& state) {
  struct Node {
    Rc<Switch> sw = makeSwitch(true);
    Rc<GossipSub> router;
    int64_t received = 0;
    TopicHandler handler{[this](std::string, Bytes) {
      ++received;
      return Future<void>::completedVoid();
    }};
    Node() {
      router = PubSub::create<GossipSub>(*sw, testing::relaySettings(), testing::relayParams());
      sw->mount(router);
      router->subscribe(kTopic, handler);
      waitFor(sw->start());
    }
  } a, b;
  waitFor(a.sw->connect(b.sw->peerInfo->peerId, b.sw->peerInfo->listenAddrs, false));
  while (a.router->mesh.peers(kTopic) == 0 || b.router->mesh.peers(kTopic) == 0)
    waitFor(sleepAsync(milliseconds(1)));
  // The thousand messages go out in one burst, which the publisher's peer
  // holds in its own queue while the stream's window is shut.
  uint64_t n = 0;
  for (auto _ : state) {
    const int64_t target = b.received + 1000;
    for (int i = 0; i < 1000; ++i) {
      Bytes data(1024, 0x33);
      ++n;
      std::memcpy(data.data(), &n, sizeof n);
      (void)waitFor(a.router->publish(kTopic, std::move(data)));
    }
    while (b.received < target) waitFor(sleepAsync(ZeroDuration));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
  waitFor(a.sw->stop());
  waitFor(b.sw->stop());
}
BENCHMARK(BM_TwoNodesRelay)->Unit(benchmark::kMillisecond);

// The JavaScript pair: js_gossipsub_pair.mjs prints its messages per second.
void jsPairReference() {
  std::filesystem::path dir = bench::interopDir() / "pubsub";
  if (!std::filesystem::exists(dir / "node_modules")) {
    std::printf("js gossipsub pair: tests/interop/pubsub/node_modules is not installed\n");
    return;
  }
  std::string line = bench::NodeScript(dir / "js_gossipsub_pair.mjs", {}).readLine();
  std::printf("js gossipsub pair (reference): %s\n", line.empty() ? "did not run" : line.c_str());
}

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  // A node logs at INFO unless told otherwise; with no level set every trace
  // statement of the paths would be offered to the sinks.
  ravo::setLogLevel(ravo::LogLevel::INFO);
  // The reporter's times are in seconds.
  return bench::runAndReport(argc, argv, [](const bench::RatioReporter& reporter) {
    if (double tick = reporter.time("BM_HeartbeatTick"); tick > 0)
      std::printf("tick: %.3f %% of the 1 s heartbeat (goal: under 1 %%)\n", tick / 1 * 100);
    if (double update = reporter.time("BM_UpdateScores"); update > 0)
      std::printf("updateScores: %.4f %% of the 12 s decay interval (goal: under 0.02 %%)\n",
                  update / 12 * 100);
    if (double r = reporter.ratio("BM_RelayPath", "BM_DecodeAndEncode"); r > 0)
      std::printf("relay path: %.2fx the decode and encode (goal: within 8x)\n", r);
    if (double r = reporter.ratio("BM_RelayDigests", "BM_DecodeAndEncode"); r > 0)
      std::printf("its two digests: %.2fx the decode and encode\n", r);
    if (double two = reporter.time("BM_TwoNodesRelay"); two > 0) {
      // One iteration relays 1,000 messages.
      std::printf("two nodes of ours: %.0f messages of 1 KiB per second\n", 1000 / two);
      ravo::jsPairReference();
    }
  });
}
