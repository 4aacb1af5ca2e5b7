// The relay's costs over the gossip router it is built on, with logging off:
// one 1 KiB message through the inbound path (the observers, the ordered
// validator with 0 and with 2 no-op validators, the wrapping handler and the
// subscriber's handler) beside the bare router delivering the same bytes, and
// a publication to 8 peers beside the router's publication of the same bytes.
// Measurements only; the ratios are printed after the run.
#include <benchmark/benchmark.h>

#include <cstring>

#include "bench/ratio_reporter.h"
#include "foundation/quillspire/log.h"
#include "libp2p/builders.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/protocols/pubsub/rpc/protobuf.h"
#include "ravo/ravo_relay/message_id.h"
#include "ravo/ravo_relay/protocol.h"
#include "tests/libp2p/protocols/pubsub/relay_params.h"

namespace ravo {
namespace {

const std::string Topic = "/ravo/2/rs/1/2";
constexpr size_t PayloadSize = 1024;

// A peer's send stream that takes every write at once and is never read.
class SinkStream : public Connection {
 public:
  static Rc<SinkStream> make() {
    auto s = makeRc<SinkStream>();
    s->initStream();
    return s;
  }
  Future<void, LPStreamErrors> write(Bytes) override {
    return Future<void, LPStreamErrors>::completedVoid();
  }
  Future<void, LPStreamErrors> writeParts(std::span<const ByteView>) override {
    return Future<void, LPStreamErrors>::completedVoid();
  }
  Rc<Connection> getWrapped() override { return nullptr; }
};

Rc<Switch> benchSwitch() {
  auto rng = newRng().value();
  SwitchBuilder b;
  b.withRng(rng).withPrivateKey(PrivateKey::random(*rng)).withNoise().withAddresses({}, false);
  return b.build();
}

RavoMessage message() {
  RavoMessage m;
  m.payload = Bytes(PayloadSize, 0x5a);
  m.contentTopic = "/bench/1/relay/proto";
  m.timestamp = 1;
  return m;
}

// A router of either kind, subscribed with a handler that counts, and peers
// that are subscribed to the topic and write to sinks.
struct Bench {
  Rc<Switch> sw = benchSwitch();
  Rc<GossipSub> router;
  Rc<RavoRelay> relay;
  std::vector<Rc<PubSubPeer>> peers;
  int64_t delivered = 0;

  Bench(bool asRelay, int validators, int peerCount) {
    setLogLevel(LogLevel::FATAL);
    if (asRelay) {
      relay = RavoRelay::create(*sw, DefaultMaxMessageSize).value();
      router = relay;
      for (int i = 0; i < validators; ++i)
        relay->addValidator(
            [](PubsubTopic, RavoMessage) {
              return Future<ValidationResult>::completedWith(ValidationResult::Accept);
            },
            "");
      relay->subscribe(Topic, [this](PubsubTopic, RavoMessage) {
        ++delivered;
        return Future<void>::completedVoid();
      });
    } else {
      router = PubSub::create<GossipSub>(*sw, testing::relaySettings(), GossipsubParameters);
      router->subscribe(Topic, TopicHandler([this](std::string, Bytes) {
                          ++delivered;
                          return Future<void>::completedVoid();
                        }));
    }
    auto rng = newRng().value();
    for (int i = 0; i < peerCount; ++i) {
      auto peer = router->getOrCreatePeer(PeerId::init(PrivateKey::random(*rng)).value(), {},
                                          "/meshsub/1.2.0");
      peer->sendConn = SinkStream::make();
      router->handleSubscribe(peer, Topic, true);
      peers.push_back(peer);
    }
  }
  ~Bench() {
    for (auto& p : peers) waitFor(p->sendConn->close());
    waitFor(sw->stop());
  }
};

// The same bytes each time, made new by a counter written over the start of
// the payload, which the encoding carries as it is.
struct Frames {
  Bytes bytes;
  size_t at = 0;
  uint64_t n = 0;
  explicit Frames(Bytes b) : bytes(std::move(b)) {
    const Bytes marker(16, 0x5a);
    at = static_cast<size_t>(std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()) -
                             bytes.begin());
  }
  const Bytes& next() {
    ++n;
    std::memcpy(bytes.data() + at, &n, sizeof n);
    return bytes;
  }
};

void inbound(benchmark::State& state, bool asRelay, int validators) {
  Bench b(asRelay, validators, 1);
  RPCMsg rpc;
  rpc.messages.push_back(Message{{}, encode(message()).buffer, {}, Topic, {}, {}});
  Frames frames(encodeRpcMsg(rpc, false));
  for (auto _ : state) waitFor(b.router->rpcHandler(b.peers[0], frames.next()));
  if (b.delivered != static_cast<int64_t>(state.iterations())) state.SkipWithError("lost messages");
}

void BM_GossipInbound(benchmark::State& state) {
  inbound(state, false, 0);
}
void BM_RelayInbound0(benchmark::State& state) {
  inbound(state, true, 0);
}
void BM_RelayInbound2(benchmark::State& state) {
  inbound(state, true, 2);
}
BENCHMARK(BM_GossipInbound);
BENCHMARK(BM_RelayInbound0);
BENCHMARK(BM_RelayInbound2);

constexpr int PublishPeers = 8;

void BM_GossipPublish(benchmark::State& state) {
  Bench b(false, 0, PublishPeers);
  Frames data(encode(message()).buffer);
  for (auto _ : state) {
    auto n = waitFor(b.router->publish(Topic, data.next(), std::nullopt));
    if (n != PublishPeers) state.SkipWithError("not sent to every peer");
  }
}

void BM_RelayPublish(benchmark::State& state) {
  Bench b(true, 0, PublishPeers);
  RavoMessage m = message();
  for (auto _ : state) {
    ++m.timestamp;
    auto n = waitFor(b.relay->publish(Topic, m));
    if (n.isErr() || n.value() != PublishPeers) state.SkipWithError("not sent to every peer");
  }
}
BENCHMARK(BM_GossipPublish);
BENCHMARK(BM_RelayPublish);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(argc, argv,
                                  {{"BM_RelayInbound0", "BM_GossipInbound", "<= 2"},
                                   {"BM_RelayInbound2", "BM_GossipInbound", "<= 2"},
                                   {"BM_RelayPublish", "BM_GossipPublish", "<= 1.5"}});
}
