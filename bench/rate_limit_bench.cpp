// One decision of the service limiter (peer bucket, then service bucket, with
// the expiring per-peer map refreshed) beside a bare lookup of the peer in a hash
// map: the decision should stay within a few lookups.
#include <benchmark/benchmark.h>

#include <unordered_map>
#include <vector>

#include "bench/ratio_reporter.h"
#include "ravo/common/rate_limit/request_limiter.h"

namespace ravo {
namespace {

std::vector<PeerId> peers(size_t n) {
  std::vector<PeerId> out;
  for (size_t i = 0; i < n; ++i) {
    Bytes raw = {0x00, 0x24, 0x08, 0x02, 0x12, 0x20};
    raw.resize(38, 0);
    for (size_t b = 0; b < 8; ++b) raw[6 + b] = static_cast<uint8_t>(i >> (8 * b));
    out.push_back(PeerId{raw});
  }
  return out;
}

void BM_LimiterDecision(benchmark::State& state) {
  auto ids = peers(100);
  RequestRateLimiter l(RateLimitSetting{1'000'000'000, seconds(1)});
  size_t i = 0;
  Moment t = now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(l.checkUsage("/bench", ids[i], t));
    if (++i == ids.size()) i = 0;
  }
}
BENCHMARK(BM_LimiterDecision);

void BM_RefHashMapLookup(benchmark::State& state) {
  auto ids = peers(100);
  std::unordered_map<PeerId, int64_t> map;
  for (const auto& p : ids) map[p] = 1;
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(ids[i]));
    if (++i == ids.size()) i = 0;
  }
}
BENCHMARK(BM_RefHashMapLookup);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(argc, argv,
                                  {{"BM_LimiterDecision", "BM_RefHashMapLookup", "<= 3x"}});
}
