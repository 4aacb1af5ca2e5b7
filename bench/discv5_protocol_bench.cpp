// The discovery protocol over loopback UDP: PING to PONG round trips on an
// established session beside a raw UDP echo of the same sizes between the same
// addresses, and the wall time of one random query over a network of twenty
// protocols on 127.0.0.1 to 127.0.0.20 (printed, no reference).
#include <benchmark/benchmark.h>

#include <random>

#include "bench/ratio_reporter.h"
#include "discovery/eth/p2p/discoveryv5/messages_encoding.h"
#include "discovery/eth/p2p/discoveryv5/protocol.h"
#include "dravent/asyncfutures.h"

namespace ravo {
namespace {

using discv5::Protocol;

SkRngFill seeded(uint64_t seed) {
  auto gen = std::make_shared<std::mt19937_64>(seed);
  return [gen](std::span<uint8_t> out) {
    for (auto& b : out) b = static_cast<uint8_t>((*gen)());
  };
}

Rc<Protocol> makeProtocol(const std::string& ip, uint16_t port, uint64_t seed,
                          std::vector<Record> bootstrap = {}) {
  auto rng = seeded(seed);
  EthPrivateKey key = EthKeyPair::random(rng).seckey;
  IpAddress a = parseIpAddress(ip);
  // The round trips come from one address as fast as the loop goes, far past
  // the rate of requests that guards against a flood.
  discv5::DiscoveryConfig config = discv5::defaultDiscoveryConfig;
  config.requestsPerAddressPerSecond = int64_t{1} << 40;
  auto p = Protocol::newProtocol(key, a, std::nullopt, port, {}, std::move(bootstrap), std::nullopt,
                                 port, a, false, false, config, rng);
  p->open();
  return p;
}

void BM_PingPongOnASession(benchmark::State& state) {
  auto a = makeProtocol("127.0.0.61", 29161, 1);
  auto b = makeProtocol("127.0.0.62", 29162, 2);
  Rc<Node> bNode = Node::fromRecord(b->localNode->record);
  if (waitFor(a->ping(bNode)).isErr()) std::abort();
  for (auto _ : state) {
    auto pong = waitFor(a->ping(bNode));
    if (pong.isErr()) std::abort();
    benchmark::DoNotOptimize(pong);
  }
  waitFor(a->closeWait());
  waitFor(b->closeWait());
}
BENCHMARK(BM_PingPongOnASession);

// Echoes every datagram back, as the PONG side would, but with no work at all.
struct Echo : RcObject {
  size_t received = 0;
};

void BM_RefRawUdpEcho(benchmark::State& state) {
  // The sizes of a PING packet (16 + 55 + 12 + 16 bytes and change) and its PONG.
  const Bytes ping(103, 1);
  auto echo = makeRc<Echo>();
  auto server = newDatagramTransport(
      [](Rc<DatagramTransport> t, TransportAddress from) -> Future<void> {
        auto m = getMessage(*t);
        m.resize(110);
        co_await sendTo(t, from, std::move(m));
      },
      AnyAddress, initTAddress("127.0.0.62", 29164));
  auto client = newDatagramTransport(
      [echo](Rc<DatagramTransport> t, TransportAddress) -> Future<void> {
        getMessage(*t);
        ++echo->received;
        return Future<void>::completedVoid();
      },
      AnyAddress, initTAddress("127.0.0.61", 29163));
  const TransportAddress to = initTAddress("127.0.0.62", 29164);
  for (auto _ : state) {
    const size_t before = echo->received;
    waitFor(sendTo(client, to, ping));
    while (echo->received == before) waitFor(sleepAsync(ZeroDuration));
  }
  waitFor(closeWait(client));
  waitFor(closeWait(server));
}
BENCHMARK(BM_RefRawUdpEcho);

void BM_RandomQueryOverTwentyNodes(benchmark::State& state) {
  std::vector<Rc<Protocol>> nodes;
  for (int i = 1; i <= 20; ++i) {
    std::vector<Record> boot;
    if (i > 1) boot.push_back(nodes[0]->localNode->record);
    nodes.push_back(makeProtocol("127.0.0." + std::to_string(i), 29200, 100 + i, boot));
  }
  // Every node pings every other, so each knows all of them as seen.
  for (auto& p : nodes)
    for (auto& q : nodes)
      if (p != q) {
        p->addNode(q->localNode->record);
        if (waitFor(p->ping(Node::fromRecord(q->localNode->record))).isErr()) std::abort();
      }
  size_t found = 0;
  for (auto _ : state) found += waitFor(nodes[7]->queryRandom()).size();
  state.counters["found"] =
      benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
  for (auto& p : nodes) waitFor(p->closeWait());
}
BENCHMARK(BM_RandomQueryOverTwentyNodes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(argc, argv,
                                  {{"BM_PingPongOnASession", "BM_RefRawUdpEcho", "<= 2x"}});
}
