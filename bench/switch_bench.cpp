// Two of our switches on loopback TCP, and on plain WebSocket beside it:
// - connections per second: dial, Noise, yamux and identify, then disconnect;
// - one-stream echo throughput over TCP + Noise + yamux, 1 MiB round trips,
//   beside the same round trips over a bare socket pair of the transport
//   layer, in two shapes: both ends on this thread, and the echoing end on a
//   thread (and loop) of its own; each ratio is printed after the run;
// - the same echo between two JavaScript libp2p peers in one process (the
//   interop suite's packages, tests/interop/echo_bench.mjs), over "/tcp" and
//   over "/ws" (tests/interop/websocket/ws_echo_bench.mjs), when installed,
//   each printed against ours;
// - for reference, our dialer against the JavaScript peer as the listener.
// Measurements only; nothing is asserted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/echo_rounds.h"
#include "bench/node_script.h"
#include "bench/ratio_reporter.h"
#include "bench/serving_thread.h"
#include "dravent/dravent.h"
#include "dravent/transports/stream.h"
#include "libp2p/builders.h"
#include "libp2p/crypto/rng.h"
#include "tests/libp2p/echo_protocol.h"

namespace ravo {
namespace {

// Most benchmarks here build two endpoints, run timed rounds between them and then shut both down.
// makeSwitch returns a switch that is already listening, and connectRounds and switchEcho hold the
// bodies shared by the TCP and /ws variants. Echo rounds go through echoRounds, for which
// SocketConn gives a bare transport the same call shape as a switch stream. In the two-thread
// variants a ServingThread runs the listening end and passes back what the client needs to reach
// it. main looks results up by benchmark name, so a name changed here must change there too.
constexpr size_t kEcho = 1 << 20;
using testing::EchoCodec;

// On TCP, or on plain WebSocket ("/ws").
Rc<Switch> makeSwitch(bool ws = false) {
  SwitchBuilder b;
  b.withRng(newRng().value()).withNoise().withYamux().withMaxConnections(1000).withMaxConnsPerPeer(
      1000);
  // Both branches use the same server flags and a system-chosen port, so the two kinds of switch
  // differ only in their transport.
  if (ws)
    b.withWsTransport(nullptr, nullptr, {}, {ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay})
        .withAddresses({MultiAddress::init("/ip4/127.0.0.1/tcp/0/ws").value()}, false);
  else
    b.withTcpTransport({ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay})
        .withAddresses({MultiAddress::init("/ip4/127.0.0.1/tcp/0").value()}, false);
  auto sw = b.build();
  // Mounted before start, so the echo protocol is there when the first peer connects.
  sw->mount(makeRc<testing::EchoProtocol>());
  waitFor(sw->start());
  return sw;
}

void connectRounds(benchmark::State& state, bool ws) {
  auto dialer = makeSwitch(ws);
  auto listener = makeSwitch(ws);
  // A reference into the listener's peerInfo, valid only while `listener` lives; the addresses
  // below are copied.
  const PeerId& id = listener->peerInfo->peerId;
  auto addrs = listener->peerInfo->listenAddrs;
  for (auto _ : state) {
    waitFor(dialer->connect(id, addrs, false));
    // The disconnect is part of the timed round. It also lets the next connect start without the
    // previous connection, as the same two switches serve all rounds.
    waitFor(dialer->disconnect(id));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  waitFor(dialer->stop());
  waitFor(listener->stop());
}

void BM_ConnectIdentifyDisconnect(benchmark::State& state) { connectRounds(state, false); }
BENCHMARK(BM_ConnectIdentifyDisconnect)->Unit(benchmark::kMillisecond);

void BM_ConnectIdentifyDisconnectWs(benchmark::State& state) { connectRounds(state, true); }
BENCHMARK(BM_ConnectIdentifyDisconnectWs)->Unit(benchmark::kMillisecond);

using bench::echoRounds;

void switchEcho(benchmark::State& state, bool ws) {
  auto dialer = makeSwitch(ws);
  auto listener = makeSwitch(ws);
  const PeerId& id = listener->peerInfo->peerId;
  // Dialed once, outside the timing: all rounds share this stream, so connection and negotiation
  // costs do not enter the throughput.
  auto stream = waitFor(dialer->dial(id, listener->peerInfo->listenAddrs, std::string(EchoCodec)));
  echoRounds(state, stream);
  waitFor(stream->close());
  waitFor(dialer->stop());
  waitFor(listener->stop());
}

void BM_EchoOverSwitches(benchmark::State& state) { switchEcho(state, false); }
BENCHMARK(BM_EchoOverSwitches)->Unit(benchmark::kMillisecond);

void BM_EchoOverSwitchesWs(benchmark::State& state) { switchEcho(state, true); }
BENCHMARK(BM_EchoOverSwitchesWs)->Unit(benchmark::kMillisecond);

// The bare socket layer: one stream transport echoing to another.
Future<void> socketEcho(Rc<StreamTransport> t) {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await readOnce(t, buf.data(), static_cast<int64_t>(buf.size()));
    // Zero bytes means the other end has closed. This is the coroutine's normal end, so callers
    // close the client before they wait for it.
    if (n == 0) co_return;
    // The write is awaited before the next read because both use the same buffer.
    co_await write(t, buf.data(), n);
  }
}

// Adapter that lets echoRounds drive a bare transport as it drives a switch stream.
struct SocketConn {
  Rc<StreamTransport> t;
  Future<int64_t, TransportErrors> write(const Bytes& msg) {
    // The ravo:: prefix is needed: inside the class the member of the same name hides the free
    // function.
    return ravo::write(t, msg.data(), static_cast<int64_t>(msg.size()));
  }
  Future<void, TransportErrors> readExactly(uint8_t* p, int64_t n) {
    return ravo::readExactly(t, p, n);
  }
  // Returns the object itself, so `conn->write(...)` works on a plain value just as it does on a
  // stream handle.
  SocketConn* operator->() { return this; }
};

void BM_EchoOverBareSockets(benchmark::State& state) {
  auto server = createStreamServer(initTAddress("127.0.0.1", 0),
                                   {ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay});
  // The accept is started but not awaited, since it can complete only after the connect below, on
  // this same thread.
  auto accepting = accept(server);
  auto client = waitFor(connect(localAddress(*server), DefaultStreamBufferSize, nullptr, {},
                                {SocketFlags::TcpNoDelay}));
  auto served = waitFor(accepting);
  auto echoing = socketEcho(served);
  SocketConn conn{client};
  echoRounds(state, conn);
  // The order matters: closing the client gives socketEcho its read of 0 bytes, the wait on
  // `echoing` then ends, and only after that is the transport it was using closed.
  waitFor(closeWait(client));
  pollFor(echoing);
  waitFor(closeWait(served));
  waitFor(closeWait(server));
}
BENCHMARK(BM_EchoOverBareSockets)->Unit(benchmark::kMillisecond);

// What a dialer needs to reach the listener; the switch itself stays with the serving side.
struct ListenerInfo {
  PeerId id;
  std::vector<MultiAddress> addrs;
};

void BM_EchoOverSwitchesTwoThreads(benchmark::State& state) {
  bench::ServingThread<ListenerInfo> listener([] {
    auto sw = makeSwitch();
    ListenerInfo info{sw->peerInfo->peerId, sw->peerInfo->listenAddrs};
    // The stop function's capture keeps the switch alive after this lambda returns.
    return std::make_pair(info, std::function<void()>([sw] { waitFor(sw->stop()); }));
  });
  auto dialer = makeSwitch();
  auto stream =
      waitFor(dialer->dial(listener.info().id, listener.info().addrs, std::string(EchoCodec)));
  echoRounds(state, stream);
  waitFor(stream->close());
  waitFor(dialer->stop());
}
// Wall time is used because this thread's CPU time would leave out the work done on the serving
// thread. It also adds "/real_time" to the name that main looks up.
BENCHMARK(BM_EchoOverSwitchesTwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EchoOverBareSocketsTwoThreads(benchmark::State& state) {
  bench::ServingThread<TransportAddress> server([] {
    auto server = createStreamServer(initTAddress("127.0.0.1", 0),
                                     {ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay});
    // The server is a parameter and not a capture. Parameters are copied into the coroutine frame,
    // while captures live in the lambda object, a temporary that is gone once this statement ends.
    auto serving = [](Rc<StreamServer> server) -> Future<void> {
      auto t = co_await accept(server);
      co_await socketEcho(t);
      co_await closeWait(t);
    }(server);
    return std::make_pair(localAddress(*server), std::function<void()>([server, serving] {
                            // `serving` ends only after its client has closed, so this stop
                            // function relies on the benchmark closing the client first.
                            pollFor(serving);
                            waitFor(closeWait(server));
                          }));
  });
  auto client = waitFor(
      connect(server.info(), DefaultStreamBufferSize, nullptr, {}, {SocketFlags::TcpNoDelay}));
  SocketConn conn{client};
  echoRounds(state, conn);
  waitFor(closeWait(client));
}
BENCHMARK(BM_EchoOverBareSocketsTwoThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two JavaScript peers echoing in one process; the time of one round is what
// the script measured over a few seconds.
void jsPairEcho(benchmark::State& state, const std::filesystem::path& script) {
  if (!std::filesystem::exists(script.parent_path() / "node_modules")) {
    state.SkipWithError("the interop suite's node_modules are not installed");
    return;
  }
  for (auto _ : state) {
    // Each iteration runs the whole script, and the time it reports replaces the time spent here,
    // which would include starting the process.
    const double seconds = bench::secondsPerRound(script, {"--seconds", "3"});
    if (seconds <= 0) {
      state.SkipWithError("the JavaScript echo did not run");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEcho));
}

void BM_EchoBetweenJsPeers(benchmark::State& state) {
  jsPairEcho(state, bench::interopDir() / "echo_bench.mjs");
}
// One fixed iteration keeps the library from repeating the script to fill its minimum time. Both
// settings become part of the name, "/iterations:1/manual_time", which main has to spell out.
BENCHMARK(BM_EchoBetweenJsPeers)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The same over the js-libp2p WebSocket transport ("/ws").
void BM_EchoBetweenJsPeersWs(benchmark::State& state) {
  jsPairEcho(state, bench::interopDir() / "websocket" / "ws_echo_bench.mjs");
}
BENCHMARK(BM_EchoBetweenJsPeersWs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The JavaScript peer of the interop suite as the listener, when installed.
void BM_EchoAgainstJsPeer(benchmark::State& state) {
  std::filesystem::path interop = bench::interopDir();
  if (!std::filesystem::exists(interop / "node_modules")) {
    state.SkipWithError("tests/interop/node_modules is not installed");
    return;
  }
  bench::NodeScript peer(interop / "js_peer.mjs",
                         {"--listen", "/ip4/127.0.0.1/tcp/0", "--muxer", "yamux"});
  // The script's first output line is expected to be its full address, needed because port 0 was
  // requested; a line that does not parse counts as a failed start.
  std::string line = peer.readLine();
  auto target = MultiAddress::init(line);
  if (target.isErr()) {
    state.SkipWithError("the JavaScript peer did not start");
  } else {
    auto dialer = makeSwitch();
    // dial takes the peer id and the address separately, so the full address is split into the
    // two.
    auto split = parseFullAddress(target.value()).value();
    auto stream = waitFor(dialer->dial(split.first, {split.second}, std::string(EchoCodec)));
    echoRounds(state, stream);
    waitFor(stream->close());
    waitFor(dialer->stop());
  }
}
BENCHMARK(BM_EchoAgainstJsPeer)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndReport(argc, argv, [](const bench::RatioReporter& reporter) {
    // The limit 1.43 is 1 / 0.70: at 70 % of the speed, a round takes about 1.43 times as long.
    bench::printRatios(reporter,
                       {{"BM_EchoOverSwitchesWs", "BM_EchoOverSwitches", "<= 1.43x (70 %)"},
                        {"BM_ConnectIdentifyDisconnectWs", "BM_ConnectIdentifyDisconnect",
                         "<= 1.43x (70 %)"}});
    // Time over time, with the bare sockets on top: 2 ms against 5 ms gives 0.4, printed as 40 %
    // of bare sockets.
    double r = reporter.ratio("BM_EchoOverBareSockets", "BM_EchoOverSwitches");
    if (r > 0) std::printf("echo over TCP + Noise + yamux: %.0f %% of bare sockets\n", 100 * r);
    double two = reporter.ratio("BM_EchoOverBareSocketsTwoThreads/real_time",
                                "BM_EchoOverSwitchesTwoThreads/real_time");
    if (two > 0)
      std::printf("echo over TCP + Noise + yamux, two threads: %.0f %% of bare sockets\n",
                  100 * two);
    // Here the JavaScript time is on top, so a value above 1 means our switches are faster: 30 ms
    // against 10 ms prints 3.00x.
    double jsPair =
        reporter.ratio("BM_EchoBetweenJsPeers/iterations:1/manual_time", "BM_EchoOverSwitches");
    if (jsPair > 0)
      std::printf("echo between two of our switches: %.2fx two JavaScript peers in one process\n",
                  jsPair);
    double jsPairWs = reporter.ratio("BM_EchoBetweenJsPeersWs/iterations:1/manual_time",
                                     "BM_EchoOverSwitchesWs");
    if (jsPairWs > 0)
      std::printf(
          "echo between two of our switches over /ws: %.2fx two JavaScript peers over /ws\n",
          jsPairWs);
    double js = reporter.ratio("BM_EchoOverSwitches", "BM_EchoAgainstJsPeer");
    if (js > 0)
      std::printf(
          "echo against the JavaScript peer: %.0f %% of the throughput between two of our "
          "switches\n",
          100 * js);
  });
}
