// Length-prefixed messages and a multistream-select negotiation between the two
// ends of a bridged pair: the per-message cost every protocol pays above the
// transport. Measurements only; nothing is asserted.
#include <benchmark/benchmark.h>

#include "dravent/dravent.h"
#include "libp2p/multistream.h"
#include "libp2p/stream/bridgestream.h"

namespace ravo {
namespace {

void LpRoundTrip(benchmark::State& state) {
  auto [a, b] = bridgedConnections();
  Bytes msg(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) {
    auto sent = a->writeLp(msg);
    benchmark::DoNotOptimize(waitFor(b->readLp(1 << 20)));
    waitFor(sent);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  waitFor(a->close());
}
BENCHMARK(LpRoundTrip)->Arg(16)->Arg(1024)->Arg(65536);

void MultistreamNegotiation(benchmark::State& state) {
  const std::vector<std::string> protos = {"/meshsub/1.2.0", "/meshsub/1.1.0"};
  const std::vector<std::string> served = {"/meshsub/1.1.0"};
  for (auto _ : state) {
    auto [a, b] = bridgedConnections();
    auto listener = MultistreamSelect::handle(b, served);
    benchmark::DoNotOptimize(waitFor(MultistreamSelect::select(a, protos)));
    waitFor(listener);
    waitFor(a->close());
  }
}
BENCHMARK(MultistreamNegotiation);

}  // namespace
}  // namespace ravo
