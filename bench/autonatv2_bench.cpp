// The AutoNAT v2 server's amplification guard counting 102,400 filler bytes
// (the 100 frames our client sends for the most it agrees to pay), beside
// reading the same frames with a raw `readLp` each on the same kind of
// stream. The goal is within 1.2 times the raw reads: checking and counting a
// frame must cost little beside receiving it. Both are handed their frames
// before the clock runs.
#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "dravent/dravent.h"
#include "libp2p/protocols/connectivity/autonatv2/client.h"
#include "libp2p/protocols/connectivity/autonatv2/server.h"
#include "libp2p/stream/bridgestream.h"

namespace ravo {
namespace {

using namespace autonatv2;

constexpr size_t Frames = MaxAcceptedNumBytes / FillerChunk;

// A stream holding the client's filler frames, unread.
Rc<Connection> loaded(Rc<Connection>& writer) {
  auto [reader, w] = bridgedConnections(true, Direction::In, Direction::In, 1 << 20);
  const Bytes frame = encode(AutonatV2Msg{DialDataResponse{Bytes(FillerChunk, 0)}}).buffer;
  for (size_t i = 0; i < Frames; ++i) waitFor(w->writeLp(frame));
  writer = w;
  return reader;
}

// Times `read` of the loaded frames, and only that.
template <class Read>
void overLoadedFrames(benchmark::State& state, Read read) {
  for (auto _ : state) {
    state.PauseTiming();
    Rc<Connection> writer;
    auto reader = loaded(writer);
    state.ResumeTiming();
    read(reader);
    state.PauseTiming();
    waitFor(writer->close());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(MaxAcceptedNumBytes));
}

void BM_AutonatV2RawFrames(benchmark::State& state) {
  overLoadedFrames(state, [](const Rc<Connection>& reader) {
    for (size_t i = 0; i < Frames; ++i)
      benchmark::DoNotOptimize(waitFor(reader->readLp(DialDataLpSize)));
  });
}
BENCHMARK(BM_AutonatV2RawFrames);

void BM_AutonatV2Guard(benchmark::State& state) {
  overLoadedFrames(state, [](const Rc<Connection>& reader) {
    waitFor(handleDialDataResponses(reader, MaxAcceptedNumBytes));
  });
}
BENCHMARK(BM_AutonatV2Guard);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(
      argc, argv, {{"BM_AutonatV2Guard", "BM_AutonatV2RawFrames", "within 1.2x"}});
}
