// Adding a message to a full REST message cache, which the relay does for
// every message of a followed topic: at capacity 100,000 beside capacity 50
// (the ratio is printed after the run; adding should not grow with the
// capacity). Each added message evicts the earliest one. Measurements only;
// nothing is asserted.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "ravo/ravo_api/message_cache.h"

namespace ravo {
namespace {

void BM_AddMessage(benchmark::State& state) {
  const size_t capacity = static_cast<size_t>(state.range(0));
  // One message more than the cache holds, taken in turn: the next one to add
  // is always the one evicted longest ago, so none is a duplicate.
  std::vector<RavoMessage> pool(capacity + 1);
  for (size_t i = 0; i < pool.size(); ++i) {
    const std::string text = "payload " + std::to_string(i);
    pool[i].payload = Bytes(text.begin(), text.end());
    pool[i].contentTopic = "/bench/1/topic-" + std::to_string(i % 4) + "/proto";
    pool[i].timestamp = static_cast<int64_t>(i);
  }
  MessageCache cache(capacity);
  cache.pubsubSubscribe("/ravo/2/rs/1/0");
  size_t next = 0;
  for (size_t i = 0; i < capacity; ++i) cache.addMessage("/ravo/2/rs/1/0", pool[next++]);
  for (auto _ : state) {
    cache.addMessage("/ravo/2/rs/1/0", pool[next]);
    if (++next == pool.size()) next = 0;
  }
  benchmark::DoNotOptimize(cache.size());
}
BENCHMARK(BM_AddMessage)->Arg(100000)->Arg(50);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(argc, argv,
                                  {{"BM_AddMessage/100000", "BM_AddMessage/50", "within 2x"}});
}
