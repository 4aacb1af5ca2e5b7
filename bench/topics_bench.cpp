// Content-topic parsing plus automatic sharding beside one SHA-256 of the
// input: the shard rule is one digest of application and version, so the parse
// should cost about as much as the hash.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include "bench/ratio_reporter.h"
#include "ravo/ravo_core/topics/sharding.h"

namespace ravo {
namespace {

constexpr std::string_view kTopic = "/ravo/2/default-content/proto";

void BM_ParseAndShard(benchmark::State& state) {
  Sharding s{1, 8};
  for (auto _ : state) benchmark::DoNotOptimize(getShard(s, kTopic));
}
BENCHMARK(BM_ParseAndShard);

void BM_RefSha256(benchmark::State& state) {
  uint8_t md[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(reinterpret_cast<const uint8_t*>(kTopic.data()), kTopic.size(), md);
    benchmark::DoNotOptimize(md);
  }
}
BENCHMARK(BM_RefSha256);

void BM_ParseStaticShard(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RelayShard::parse("/ravo/2/rs/1/2"));
}
BENCHMARK(BM_ParseStaticShard);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(argc, argv, {{"BM_ParseAndShard", "BM_RefSha256", "<= 2x"}});
}
