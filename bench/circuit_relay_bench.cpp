// Circuits through a relay of our own, three switches on loopback TCP, each
// beside what it is compared with:
// - one-stream echo throughput, 1 MiB round trips, over a circuit of the
//   current protocol (a relay with large limits) beside a direct connection of
//   the same stack (TCP + Noise + yamux), and beside a circuit of the older
//   protocol at the same limits; all on one thread, and each peer on a thread
//   (and loop) of its own, as peers in processes of their own run;
// - the same circuit through the JavaScript relay of the interop suite
//   (tests/interop/js_peer.mjs with @libp2p/circuit-relay-v2), when installed;
// - a dial through the relay (transport dial, upgrade over the circuit, first
//   stream) beside a direct dial, upgrade and first stream.
// Relayed echo has a ceiling of a third of direct: its bytes are encrypted and
// decrypted three times per direction (by the dialer's connection to the
// relay, by the relay's to the listener, and end to end inside the circuit)
// where a direct connection does it once, and the relay copies each between
// its two connections; the goal is 30 % of direct.
// Measurements only; the ratios are printed after the run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/echo_rounds.h"
#include "bench/node_script.h"
#include "bench/ratio_reporter.h"
#include "bench/serving_thread.h"
#include "dravent/dravent.h"
#include "libp2p/builders.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/protocols/connectivity/relay/client.h"
#include "tests/libp2p/echo_protocol.h"

namespace ravo {
namespace {

using testing::EchoCodec;

Rc<Switch> makeSwitch(Rc<LPProtocol> circuitRelay) {
  SwitchBuilder b;
  b.withRng(newRng().value())
      .withNoise()
      .withYamux()
      .withTcpTransport({ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay})
      .withCircuitRelay(std::move(circuitRelay))
      .withAddresses({MultiAddress::init("/ip4/127.0.0.1/tcp/0").value()}, false);
  auto sw = b.build();
  sw->mount(makeRc<testing::EchoProtocol>());
  waitFor(sw->start());
  return sw;
}

// A relay that never ends a circuit while the bench runs.
relay::CircuitRelayParams benchLimits(bool v1Only) {
  relay::CircuitRelayParams p;
  p.limitDuration = 24 * 3600;
  p.limitData = uint64_t{1} << 50;
  p.isCircuitRelayV1 = v1Only;
  return p;
}

// A relay and two clients connected to it; the listener holds a reservation.
struct Trio {
  Rc<relay::Relay> server;
  Rc<Switch> relaySw, dialer, listener;
  MultiAddress circuit;

  explicit Trio(bool v1Only) {
    server = relay::Relay::make(benchLimits(v1Only));
    relaySw = makeSwitch(server);
    auto listenerClient = relay::RelayClient::make();
    listener = makeSwitch(listenerClient);
    dialer = makeSwitch(relay::RelayClient::make());
    const PeerId& r = relaySw->peerInfo->peerId;
    waitFor(listener->connect(r, relaySw->peerInfo->listenAddrs, false));
    waitFor(dialer->connect(r, relaySw->peerInfo->listenAddrs, false));
    if (!v1Only) waitFor(listenerClient->reserve(r, {}));
    circuit = MultiAddress::init(toString(relaySw->peerInfo->listenAddrs.at(0)) + "/p2p/" +
                                 toString(r) + "/p2p-circuit")
                  .value();
  }
  ~Trio() {
    waitFor(dialer->stop());
    waitFor(listener->stop());
    waitFor(relaySw->stop());
  }
};

using bench::echoRounds;

void BM_EchoDirect(benchmark::State& state) {
  auto dialer = makeSwitch(nullptr);
  auto listener = makeSwitch(nullptr);
  auto stream = waitFor(dialer->dial(listener->peerInfo->peerId, listener->peerInfo->listenAddrs,
                                     std::string(EchoCodec)));
  echoRounds(state, stream);
  waitFor(stream->close());
  waitFor(dialer->stop());
  waitFor(listener->stop());
}
BENCHMARK(BM_EchoDirect)->Unit(benchmark::kMillisecond);

void echoThroughRelay(benchmark::State& state, bool v1Only) {
  Trio t(v1Only);
  auto stream =
      waitFor(t.dialer->dial(t.listener->peerInfo->peerId, {t.circuit}, std::string(EchoCodec)));
  echoRounds(state, stream);
  waitFor(stream->close());
}
void BM_EchoRelayed(benchmark::State& state) { echoThroughRelay(state, false); }
BENCHMARK(BM_EchoRelayed)->Unit(benchmark::kMillisecond);
void BM_EchoRelayedV1(benchmark::State& state) { echoThroughRelay(state, true); }
BENCHMARK(BM_EchoRelayedV1)->Unit(benchmark::kMillisecond);

// ---- each peer on a thread of its own ----

struct PeerAt {
  PeerId id;
  std::vector<MultiAddress> addrs;
};

// A switch served from a thread of its own; `prepare` runs there once it has
// started.
using Prepare = std::function<void(const Rc<Switch>&, const Rc<LPProtocol>&)>;
bench::ServingThread<PeerAt> servedSwitch(std::function<Rc<LPProtocol>()> relay,
                                          Prepare prepare = {}) {
  return bench::ServingThread<PeerAt>([relay, prepare] {
    Rc<LPProtocol> circuitRelay = relay ? relay() : nullptr;
    auto sw = makeSwitch(circuitRelay);
    if (prepare) prepare(sw, circuitRelay);
    PeerAt at{sw->peerInfo->peerId, sw->peerInfo->listenAddrs};
    return std::make_pair(at, std::function<void()>([sw] { waitFor(sw->stop()); }));
  });
}

// A listener on its own thread holding a reservation on `relay`, and the
// circuit address through it.
bench::ServingThread<PeerAt> reservingListener(const PeerAt& relay) {
  return servedSwitch([] { return relay::RelayClient::make(); },
                      [relay](const Rc<Switch>& sw, const Rc<LPProtocol>& circuitRelay) {
                        auto client = Rc<relay::RelayClient>(
                            dynamic_cast<relay::RelayClient*>(circuitRelay.get()));
                        waitFor(sw->connect(relay.id, relay.addrs, false));
                        waitFor(client->reserve(relay.id, {}));
                      });
}

MultiAddress circuitVia(const PeerAt& relay) {
  return MultiAddress::init(toString(relay.addrs.at(0)) + "/p2p/" + toString(relay.id) +
                            "/p2p-circuit")
      .value();
}

// Echo rounds from this thread to `listener` through the relay at `relay`.
void echoVia(benchmark::State& state, const PeerAt& relay, const PeerAt& listener) {
  auto dialer = makeSwitch(relay::RelayClient::make());
  waitFor(dialer->connect(relay.id, relay.addrs, false));
  auto stream = waitFor(dialer->dial(listener.id, {circuitVia(relay)}, std::string(EchoCodec)));
  echoRounds(state, stream);
  waitFor(stream->close());
  waitFor(dialer->stop());
}

void BM_EchoDirectThreads(benchmark::State& state) {
  auto listener = servedSwitch({});
  auto dialer = makeSwitch(nullptr);
  auto stream =
      waitFor(dialer->dial(listener.info().id, listener.info().addrs, std::string(EchoCodec)));
  echoRounds(state, stream);
  waitFor(stream->close());
  waitFor(dialer->stop());
}
BENCHMARK(BM_EchoDirectThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EchoRelayedThreads(benchmark::State& state) {
  auto relaySw = servedSwitch([] { return relay::Relay::make(benchLimits(false)); });
  auto listener = reservingListener(relaySw.info());
  echoVia(state, relaySw.info(), listener.info());
}
BENCHMARK(BM_EchoRelayedThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// The JavaScript relay with limits as large as the bench relay's, our
// listener and dialer on threads as above.
void BM_EchoThroughJsRelay(benchmark::State& state) {
  std::filesystem::path interop = bench::interopDir();
  if (!std::filesystem::exists(interop / "node_modules")) {
    state.SkipWithError("tests/interop/node_modules is not installed");
    return;
  }
  bench::NodeScript js(interop / "js_peer.mjs",
                       {"--listen", "/ip4/127.0.0.1/tcp/0", "--relay", "--relay-duration",
                        "86400", "--relay-data", std::to_string(uint64_t{1} << 50)});
  auto address = MultiAddress::init(js.readLine());
  auto split = address.isOk() ? parseFullAddress(address.value())
                              : MaResult<std::pair<PeerId, MultiAddress>>(err(address.error()));
  if (split.isErr()) {
    state.SkipWithError("the JavaScript relay did not start");
    return;
  }
  PeerAt relay{split.value().first, {split.value().second}};
  auto listener = reservingListener(relay);
  echoVia(state, relay, listener.info());
}
BENCHMARK(BM_EchoThroughJsRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

// Connect, upgrade, open the first stream, then disconnect (untimed, with
// `settled` holding before the next round).
void dialRounds(benchmark::State& state, const Rc<Switch>& dialer, const PeerId& id,
                const std::vector<MultiAddress>& addrs, std::function<bool()> settled = {}) {
  for (auto _ : state) {
    auto stream = waitFor(dialer->dial(id, addrs, std::string(EchoCodec)));
    waitFor(stream->close());
    state.PauseTiming();
    waitFor(dialer->disconnect(id));
    while (settled && !settled()) waitFor(sleepAsync(milliseconds(1)));
    state.ResumeTiming();
  }
}

void BM_DialDirect(benchmark::State& state) {
  auto dialer = makeSwitch(nullptr);
  auto listener = makeSwitch(nullptr);
  dialRounds(state, dialer, listener->peerInfo->peerId, listener->peerInfo->listenAddrs);
  waitFor(dialer->stop());
  waitFor(listener->stop());
}
BENCHMARK(BM_DialDirect)->Unit(benchmark::kMillisecond);

void BM_DialRelayed(benchmark::State& state) {
  Trio t(false);
  // The relay has let the last circuit go before the next dial.
  dialRounds(state, t.dialer, t.listener->peerInfo->peerId, {t.circuit},
             [&t] { return t.server->circuits() == 0; });
}
BENCHMARK(BM_DialRelayed)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(
      argc, argv,
      {{"BM_EchoRelayed", "BM_EchoDirect", "at most 3.3x: 30 % of direct"},
       {"BM_EchoRelayedThreads/real_time", "BM_EchoDirectThreads/real_time",
        "at most 3.3x: 30 % of direct"},
       {"BM_EchoThroughJsRelay/real_time", "BM_EchoRelayedThreads/real_time", "printed"},
       {"BM_DialRelayed", "BM_DialDirect", "at most 3x"},
       {"BM_EchoRelayedV1", "BM_EchoRelayed", "at most 1.1x"}});
}
