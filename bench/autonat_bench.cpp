// The AutoNAT v1 server's request path off the network: decoding a Dial, its
// checks and the address set it would dial, for 8 and for 100 candidates,
// beside decoding the same request alone. The goal is within 2 times the
// decode: the checks and the address set must not cost more than reading the
// request did.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "libp2p/protocols/connectivity/autonat/server.h"

namespace ravo {
namespace {

using namespace autonat;

PeerId fakePeer() {
  PeerId p;
  p.data = {0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8};
  return p;
}

// A Dial from the peer listing `n` candidates on other hosts, each with its
// own port.
Bytes request(size_t n) {
  AutonatPeerInfo info{some(fakePeer()), {}};
  for (size_t i = 0; i < n; ++i)
    info.addrs.push_back(MultiAddress::init("/ip4/198.51." + std::to_string(i / 250) + "." +
                                            std::to_string(i % 250) + "/tcp/" +
                                            std::to_string(4000 + i))
                             .value());
  return encode(AutonatDial{some(info)}).buffer;
}

void BM_AutonatDecode(benchmark::State& state) {
  const Bytes req = request(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto msg = decode(req);
    benchmark::DoNotOptimize(msg);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AutonatDecode)->Arg(8)->Arg(100);

void BM_AutonatRequestPath(benchmark::State& state) {
  const Bytes req = request(static_cast<size_t>(state.range(0)));
  const PeerId peer = fakePeer();
  const Opt<MultiAddress> observed = some(MultiAddress::init("/ip4/203.0.113.7/tcp/53001").value());
  for (auto _ : state) {
    auto msg = decode(req);
    auto addrs = dialBackAddrs(msg.value(), peer, observed);
    benchmark::DoNotOptimize(addrs);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AutonatRequestPath)->Arg(8)->Arg(100);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(
      argc, argv,
      {{"BM_AutonatRequestPath/8", "BM_AutonatDecode/8", "within 2x"},
       {"BM_AutonatRequestPath/100", "BM_AutonatDecode/100", "within 2x"}});
}
