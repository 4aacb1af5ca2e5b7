// Varint decoding of the shortest and the longest encodings.
#include <benchmark/benchmark.h>

#include "libp2p/varint.h"

namespace ravo {
namespace {

// Encodes the value once and times only the decoding. 100 fits in seven bits and takes 1 byte; 64
// set bits need ten groups of seven, so 10 bytes, the size of `buf`.
void decode(benchmark::State& state, uint64_t value) {
  uint8_t buf[10];
  int len = 0;
  (void)putUVarint(VarintKind::PB, buf, len, value);
  ByteView in(buf, static_cast<size_t>(len));
  for (auto _ : state) {
    int n = 0;
    uint64_t v = 0;
    benchmark::DoNotOptimize(getUVarint(VarintKind::PB, in, n, v));
    benchmark::DoNotOptimize(v);
  }
}

void BM_VarintDecode1Byte(benchmark::State& state) {
  decode(state, 100);
}
void BM_VarintDecode10Bytes(benchmark::State& state) {
  decode(state, ~uint64_t{0});
}
BENCHMARK(BM_VarintDecode1Byte);
BENCHMARK(BM_VarintDecode10Bytes);

}  // namespace
}  // namespace ravo
