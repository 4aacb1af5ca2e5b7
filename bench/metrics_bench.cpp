// Metric updates sit on the hot paths of every protocol; rendering runs on each scrape.
#include <benchmark/benchmark.h>

#include "foundation/metrics.h"
#include "foundation/metrics_exposition.h"

namespace ravo {
namespace {

void BM_CounterIncrement(benchmark::State& state) {
  // The library may run this function several times while it settles the iteration count; each run
  // starts with its own registry and counter.
  auto r = newRegistry();
  auto c = newCounter("bench_plain_total", "h", {}, *r);
  for (auto _ : state) incCounter(*c);
}
BENCHMARK(BM_CounterIncrement);

void BM_LabelledCounterIncrement(benchmark::State& state) {
  auto r = newRegistry();
  auto c = newCounter("bench_labelled", "h", {"topic"}, *r);
  // All 64 label values exist before timing starts, so the loop updates "topic-42" among 64 series
  // and never times a first use.
  for (int i = 0; i < 64; ++i) incCounter(*c, {"topic-" + std::to_string(i)});
  for (auto _ : state) incCounter(*c, {"topic-42"});
}
BENCHMARK(BM_LabelledCounterIncrement);

void BM_CounterIncrementContended(benchmark::State& state) {
  // Static, so the four threads update one counter; locals would give each thread its own and
  // remove the contention being measured.
  static auto r = newRegistry();
  static auto c = newCounter("bench_shared", "h", {}, *r);
  for (auto _ : state) incCounter(*c);
}
BENCHMARK(BM_CounterIncrementContended)->Threads(4);

// 1,000 series: 250 counter combinations (a "_total" and a "_created" line each) and
// 500 gauge combinations.
void BM_Render1000Series(benchmark::State& state) {
  auto r = newRegistry();
  auto c = newCounter("bench_messages", "Messages by peer", {"peer", "dir"}, *r);
  auto g = newGauge("bench_queue", "Queue depth by peer", {"peer"}, *r);
  for (int i = 0; i < 250; ++i) {
    std::string peer = "16Uiu2HAm" + std::to_string(i);
    // Each peer gets one direction, peer 3 only "in", so 250 peers make 250 combinations, not 500.
    incCounter(*c, {peer, i % 2 ? "in" : "out"}, i);
    setGauge(*g, {peer}, i * 0.5);
    setGauge(*g, {peer + "x"}, i * 0.25);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = toText(*r);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // Nothing updates the registry during the loop, so the last text's size stands for every
  // iteration's.
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_Render1000Series);

}  // namespace
}  // namespace ravo
