// The SHA-256 multihash beside OpenSSL's SHA-256 called directly: the record
// should add little to the digest itself.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include "libp2p/multihash.h"

namespace ravo {
namespace {

void BM_MultiHashSha256(benchmark::State& state) {
  Bytes input(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(MultiHash::digest("sha2-256", input));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MultiHashSha256)->Arg(1024)->Arg(1 << 20);

void BM_OpenSslSha256(benchmark::State& state) {
  Bytes input(static_cast<size_t>(state.range(0)), 0x5a);
  uint8_t md[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(input.data(), input.size(), md);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_OpenSslSha256)->Arg(1024)->Arg(1 << 20);

}  // namespace
}  // namespace ravo
