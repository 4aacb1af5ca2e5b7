// Log statements: one filtered by its level (the cost every disabled debug
// statement pays), and formatted ones into the text sink alone, into both
// sinks, and with a structured value. The writer counts bytes, so the numbers
// are the statement's own cost; allocations per statement are counted by
// replacing the global operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "dravent/log_forms.h"
#include "foundation/quillspire/log.h"

namespace {
std::atomic<uint64_t> gBytes{0};
}  // namespace

namespace ravo {
namespace {

RAVO_LOG_TOPICS("ravo node");

void countingWriter(LogLevel, std::string_view line) {
  gBytes.fetch_add(line.size(), std::memory_order_relaxed);
}

// Installs the writers and the level for one benchmark, and counts allocations.
class Setup {
 public:
  Setup(benchmark::State& state, LogLevel level, LogWriter text, LogWriter json) : state_(state) {
    setLogLevel(level);
    defaultQuillspireStreamOutputs[0].colors.store(false);
    defaultQuillspireStreamOutputs[0].writer.store(text);
    defaultQuillspireStreamOutputs[1].writer.store(json);
    allocs_ = bench::allocations();
  }
  ~Setup() {
    state_.counters["allocs/op"] = benchmark::Counter(static_cast<double>(bench::allocations() - allocs_),
                                                      benchmark::Counter::kAvgIterations);
    for (auto& output : defaultQuillspireStreamOutputs) output.writer.store(nullptr);
    setLogLevel(LogLevel::NONE);
  }

 private:
  benchmark::State& state_;
  uint64_t allocs_;
};

void BM_FilteredStatement(benchmark::State& state) {
  Setup setup(state, LogLevel::INFO, &countingWriter, &countingWriter);
  int64_t i = 0;
  for (auto _ : state) {
    RAVO_DEBUG("Peer connected", (peerCount, i), (reason, "closed by peer"));
    benchmark::DoNotOptimize(++i);
  }
}
BENCHMARK(BM_FilteredStatement);

void BM_TextStatement(benchmark::State& state) {
  Setup setup(state, LogLevel::DEBUG, &countingWriter, &discardLogOutput);
  int64_t i = 0;
  for (auto _ : state) {
    RAVO_INFO("Peer connected", (peerCount, i), (reason, "closed by peer"));
    ++i;
  }
}
BENCHMARK(BM_TextStatement);

void BM_TextAndJsonStatement(benchmark::State& state) {
  Setup setup(state, LogLevel::DEBUG, &countingWriter, &countingWriter);
  int64_t i = 0;
  for (auto _ : state) {
    RAVO_INFO("Peer connected", (peerCount, i), (reason, "closed by peer"));
    ++i;
  }
}
BENCHMARK(BM_TextAndJsonStatement);

void BM_StructuredValueStatement(benchmark::State& state) {
  Setup setup(state, LogLevel::DEBUG, &countingWriter, &countingWriter);
  std::vector<std::string> protos = {"/meshsub/1.1.0", "/ipfs/id/1.0.0", "/jiv/ravo/relay/2.0.0"};
  for (auto _ : state) RAVO_INFO("Dialing", (protocols, protos), (timeout, seconds(10)));
}
BENCHMARK(BM_StructuredValueStatement);

}  // namespace
}  // namespace ravo
