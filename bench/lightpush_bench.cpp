// A current-version push round trip to a service whose push handler answers
// at once, over TCP, Noise and yamux on 127.0.0.1, beside an echo of the same
// request bytes on a new stream of the same connection. The push does what
// the echo does (a stream, a frame each way) plus the codec, the rate check
// and the handler: the goal is within 1.3 times the echo.
#include <benchmark/benchmark.h>

#include <string>

#include "dravent/dravent.h"
#include "libp2p/builders.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/protocols/pubsub/pubsub.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/ravo_lightpush/client.h"
#include "ravo/ravo_lightpush/protocol.h"
#include "ravo/ravo_lightpush/rpc_codec.h"
#include "tests/libp2p/echo_protocol.h"

namespace ravo {
namespace {

using testing::EchoCodec;

Rc<Switch> makeSwitch() {
  SwitchBuilder b;
  b.withRng(newRng().value())
      .withNoise()
      .withYamux()
      .withTcpTransport({ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay})
      .withAddresses({MultiAddress::init("/ip4/127.0.0.1/tcp/0").value()}, false);
  auto sw = b.build();
  sw->mount(makeRc<testing::EchoProtocol>());
  return sw;
}

Future<PushResult> answerAtOnce(RequestSource, PubsubTopic, RavoMessage) {
  co_return lightpushSuccessResult(1);
}

LightpushRequest request() {
  RavoMessage m;
  m.payload = Bytes(200, 0x5a);
  m.contentTopic = "/bench/1/lightpush/proto";
  m.timestamp = 1;
  return LightpushRequest{"0123456789abcdef0123", ok(std::string("/ravo/2/rs/1/0")), m};
}

struct Pair {
  Rc<Switch> service = makeSwitch();
  Rc<Switch> light = makeSwitch();
  Rc<PeerManager> servicePm = PeerManager::init(service).value();
  Rc<PeerManager> lightPm = PeerManager::init(light).value();
  Pair() {
    service->mount(RavoLightPush::create(servicePm, newRng().value(), answerAtOnce, none(), none(),
                                         DefaultMaxMessageSize));
    waitFor(service->start());
    waitFor(light->start());
    waitFor(light->connect(service->peerInfo->peerId, service->peerInfo->listenAddrs, false));
  }
  ~Pair() {
    waitFor(lightPm->close());
    waitFor(servicePm->close());
    waitFor(light->stop());
    waitFor(service->stop());
  }
};

void BM_PushRoundTrip(benchmark::State& state) {
  Pair p;
  auto client = RavoLightPushClient::create(p.lightPm, newRng().value());
  const PeerId id = p.service->peerInfo->peerId;
  for (auto _ : state) {
    auto r = waitFor(client->sendPushRequest(request(), id));
    if (r.isErr()) state.SkipWithError("push failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PushRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_EchoOfTheRequestBytes(benchmark::State& state) {
  Pair p;
  const PeerId id = p.service->peerInfo->peerId;
  const Bytes bytes = encode(request()).buffer;
  for (auto _ : state) {
    auto stream = waitFor(p.light->dial(id, std::string(EchoCodec)));
    waitFor(stream->writeLp(bytes));
    waitFor(stream->closeWrite());
    auto back = waitFor(stream->readLp(1 << 20));
    if (back.size() != bytes.size()) state.SkipWithError("echo failed");
    waitFor(stream->close());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_EchoOfTheRequestBytes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ravo
