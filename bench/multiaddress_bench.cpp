// Multiaddress parsing from text and printing back.
#include <benchmark/benchmark.h>

#include "libp2p/multiaddress.h"

namespace ravo {
namespace {

// Both benchmarks use this one address, so parsing and printing are timed over the same three
// components.
constexpr char kAddress[] =
    "/ip4/127.0.0.1/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";

void BM_MultiAddressParse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(MultiAddress::init(std::string_view(kAddress)));
}
BENCHMARK(BM_MultiAddressParse);

void BM_MultiAddressPrint(benchmark::State& state) {
  // Parsed once before the loop, so the timing covers only turning the held address back into
  // text.
  MultiAddress ma = MultiAddress::init(std::string_view(kAddress)).value();
  for (auto _ : state) benchmark::DoNotOptimize(ma.toString());
}
BENCHMARK(BM_MultiAddressPrint);

}  // namespace
}  // namespace ravo
