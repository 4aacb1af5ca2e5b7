// What an idle connection costs the switch that accepted it, in resident
// memory. A child process (this program with --serve) listens as the interop
// suite's test peer does (TCP, Noise, yamux or mplex, identify, ping, echo);
// the benchmark connects to it from peers of its own, one connection each:
// - our switches;
// - our switches that first echo 1 MiB over a stream of the connection, so
//   that what a connection keeps after traffic shows;
// - JavaScript libp2p nodes (tests/interop/idle_dialers.mjs, the interop
//   suite's packages), when installed.
// Once identify has run both ways on every connection and no stream is left
// open, it reads the child's VmRSS from /proc, before and after the measured
// connections (a few connections made first take what the first ones cost
// once: code pages, caches, the peer store's tables). Counters: the growth
// of the child's resident memory per connection ("KiB_rss"), and of the bytes
// its allocator has handed out ("KiB_heap"); the difference is what the
// allocator keeps resident without handing it out. The time column is that
// of opening the connections. Measurements only; nothing is asserted.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/node_script.h"
#include "dravent/dravent.h"
#include "libp2p/builders.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/peerstore.h"
#include "libp2p/protocols/ping.h"
#include "tests/interop/peer_support.h"
#include "tests/libp2p/echo_protocol.h"
#include "tests/libp2p/utils/heap_support.h"

namespace ravo {
namespace {

constexpr int kWarmUp = 8;
// Connections opened at once.
constexpr int kBatch = 16;
constexpr Duration kSettleLimit = seconds(60);

// ---- the child ----

// Listens; answers each "status" line with "<connections> <identified peers>
// <open streams> <heap bytes>"; stops at the end of its input.
int serve() {
  auto rng = newRng().value();
  SwitchBuilder b;
  b.withRng(rng)
      .withNoise()
      .withTcpTransport({ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay})
      .withSignedPeerRecord(true)
      .withYamux()
      .withMplex()
      .withMaxConnections(100000)
      // Every measured peer dials from 127.0.0.1.
      .withMaxIncomingPerAddress(0)
      .withPeerStore(100000)
      .withAddresses({MultiAddress::init("/ip4/127.0.0.1/tcp/0").value()}, false);
  auto sw = b.build();
  sw->mount(Ping::create(nullptr, rng));
  sw->mount(makeRc<testing::EchoProtocol>());
  waitFor(sw->start());
  interop::printLine(interop::fullTcpAddress(*sw));
  interop::serveStdinLines([&](std::string line) {
    if (line == "status") {
      size_t connections = 0, streams = 0;
      for (const auto& [peer, muxers] : sw->connManager->getConnections()) {
        connections += muxers.size();
        for (const auto& m : muxers) streams += m->getStreams().size();
      }
      size_t identified = sw->peerStore->book<AgentBook>().book.size();
      interop::printLine(std::to_string(connections) + " " + std::to_string(identified) + " " +
                         std::to_string(streams) + " " + std::to_string(testing::heapInUse()));
    }
    return Future<void>::completedVoid();
  });
  waitFor(sw->stop());
  return 0;
}

// ---- the benchmark ----

int64_t residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  return -1;
}

struct Status {
  size_t connections = 0, identified = 0, streams = 0;
  int64_t heap = 0;
};

Status askStatus(bench::ChildProcess& child) {
  Status s;
  if (!child.writeLine("status")) return s;
  std::string line = child.readLine();
  long long heap = 0;
  if (std::sscanf(line.c_str(), "%zu %zu %zu %lld", &s.connections, &s.identified, &s.streams,
                  &heap) == 4)
    s.heap = heap;
  return s;
}

// Waits until the child holds `expected` connections, each identified, and
// no stream: identify is then over in both directions. False when that does
// not come about.
bool settle(bench::ChildProcess& child, size_t expected, Status& s) {
  Moment deadline = now() + kSettleLimit;
  for (;;) {
    s = askStatus(child);
    if (s.connections == expected && s.identified == expected && s.streams == 0) return true;
    if (now() > deadline) return false;
    waitFor(sleepAsync(milliseconds(20)));
  }
}

// Opens `count` more connections to the child at `target`, each from a peer
// of its own, and keeps them open until it is destroyed; false when they could
// not be opened.
using Opener = std::function<bool(int count)>;

void measure(benchmark::State& state, const std::function<Opener(const MultiAddress&)>& make) {
  const int count = static_cast<int>(state.range(0));
  double rssPerConn = 0, heapPerConn = 0;
  for (auto _ : state) {
    bench::ChildProcess child("/proc/self/exe", {"--serve"});
    auto target = MultiAddress::init(child.readLine());
    if (!child.spawned() || target.isErr()) {
      state.SkipWithError("the listening child did not start");
      return;
    }
    Opener open = make(target.value());
    Status before, after;
    int64_t rssBefore = -1, rssAfter = -1;
    if (open(kWarmUp) && settle(child, kWarmUp, before)) rssBefore = residentKiB(child.pid());
    if (rssBefore >= 0 && open(count) && settle(child, kWarmUp + count, after))
      rssAfter = residentKiB(child.pid());
    if (rssBefore < 0 || rssAfter < 0) {
      state.SkipWithError("the connections did not settle");
      return;
    }
    rssPerConn = static_cast<double>(rssAfter - rssBefore) / count;
    heapPerConn = static_cast<double>(after.heap - before.heap) / 1024.0 / count;
  }
  state.counters["KiB_rss"] = rssPerConn;
  state.counters["KiB_heap"] = heapPerConn;
}

Rc<Switch> makeDialer() {
  SwitchBuilder b;
  b.withRng(newRng().value())
      .withNoise()
      .withYamux()
      .withTcpTransport({ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay})
      .withAddresses({}, false);
  auto sw = b.build();
  waitFor(sw->start());
  return sw;
}

// Connects, then, when `echoBytes` is positive, sends that many bytes over an
// echo stream, reads them back and closes the stream.
Future<void> connectAndEcho(Rc<Switch> sw, PeerId id, MultiAddress addr, size_t echoBytes) {
  std::vector<MultiAddress> addrs{addr};
  co_await sw->connect(id, addrs, false);
  if (echoBytes == 0) co_return;
  auto stream = co_await sw->dial(id, std::string(testing::EchoCodec));
  Bytes msg(echoBytes, 0x5a), got(echoBytes);
  auto sent = stream->write(std::move(msg));
  co_await stream->readExactly(got.data(), static_cast<int64_t>(echoBytes));
  co_await sent;
  co_await stream->close();
}

// Our switches as the peers.
Opener ourDialers(const MultiAddress& target, size_t echoBytes) {
  auto [id, addr] = parseFullAddress(target).value();
  auto dialers = std::make_shared<std::vector<Rc<Switch>>>();
  // The switches stop when the last copy of the opener goes.
  auto stopper = std::shared_ptr<void>(nullptr, [dialers](void*) {
    for (auto& d : *dialers) waitFor(d->stop());
  });
  return [=, id = id, addr = addr](int count) {
    (void)stopper;
    for (int done = 0; done < count;) {
      std::vector<Future<void>> dials;
      for (; done < count && static_cast<int>(dials.size()) < kBatch; ++done) {
        dialers->push_back(makeDialer());
        dials.push_back(connectAndEcho(dialers->back(), id, addr, echoBytes));
      }
      for (auto& d : dials) waitFor(d);
    }
    return true;
  };
}

void BM_IdleConnectionMemory(benchmark::State& state) {
  measure(state, [](const MultiAddress& target) { return ourDialers(target, 0); });
}
BENCHMARK(BM_IdleConnectionMemory)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

// Each connection carries a 1 MiB echo (as much as the stream's window
// allows in flight at a time) before it goes idle: what it keeps of that.
void BM_IdleConnectionMemoryAfterEcho(benchmark::State& state) {
  measure(state, [](const MultiAddress& target) { return ourDialers(target, 1 << 20); });
}
BENCHMARK(BM_IdleConnectionMemoryAfterEcho)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

// JavaScript libp2p nodes as the peers, when the interop suite's packages are
// installed.
void BM_IdleConnectionMemoryJsPeers(benchmark::State& state) {
  if (!std::filesystem::exists(bench::interopDir() / "node_modules")) {
    state.SkipWithError("tests/interop/node_modules is not installed");
    return;
  }
  measure(state, [](const MultiAddress& target) -> Opener {
    auto scripts = std::make_shared<std::vector<std::unique_ptr<bench::NodeScript>>>();
    return [scripts, text = toString(target)](int count) {
      scripts->push_back(std::make_unique<bench::NodeScript>(
          bench::interopDir() / "idle_dialers.mjs",
          std::vector<std::string>{"--target", text, "--count", std::to_string(count)}));
      return scripts->back()->readLine().find("\"connected\"") != std::string::npos;
    };
  });
}
BENCHMARK(BM_IdleConnectionMemoryJsPeers)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--serve") return ravo::serve();
  // A child that died is told by its status answer, not by a signal.
  std::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
