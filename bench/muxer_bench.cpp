// The multiplexers' data path over a Noise-secured in-memory pair: one stream
// carrying 64 KiB writes, and 100 streams carrying 100-byte writes each round,
// for yamux and mplex, beside the same 64 KiB writes on the secured pair alone.
// After the run the one-stream results are printed as a share of the pair's
// own throughput. One stream of 100-byte round trips counts the heap
// allocations of a small frame's way out and back in. Measurements only;
// nothing is asserted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/ratio_reporter.h"
#include "dravent/dravent.h"
#include "libp2p/muxers/mplex/mplex.h"
#include "libp2p/muxers/yamux/yamux.h"
#include "tests/libp2p/muxers/queued_conn.h"

namespace ravo {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kSmall = 100;
constexpr int kStreams = 100;

struct Accepted : RcObject {
  std::vector<Rc<Connection>> streams;
};

Future<void, Raises<>> keep(Rc<Accepted> accepted, Rc<Connection> s) {
  accepted->streams.push_back(s);
  auto closed = s->join();
  co_await awaitFinished(closed);
}

Rc<Muxer> makeYamux(Rc<Connection> c) {
  return makeRc<Yamux>(std::move(c), 1000, YamuxDefaultWindow, 1 << 24, ZeroDuration, ZeroDuration);
}

Rc<Muxer> makeMplex(Rc<Connection> c) {
  return makeRc<Mplex>(std::move(c), ZeroDuration, ZeroDuration, 1000);
}

// Two muxers over a fresh secured pair, and `n` streams opened by the first
// with their other ends at the second.
struct Session {
  Rc<Muxer> a, b;
  Rc<Accepted> accepted = makeRc<Accepted>();
  std::vector<Rc<Connection>> mine;

  Session(Rc<Muxer> (*make)(Rc<Connection>), int n) {
    auto [ca, cb] = testing::securedPair();
    a = make(ca);
    b = make(cb);
    Rc<Accepted> acc = accepted;
    b->streamHandler = [acc](Rc<Connection> s) { return keep(acc, std::move(s)); };
    a->handler = a->handle();
    b->handler = b->handle();
    for (int i = 0; i < n; ++i) mine.push_back(waitFor(a->newStream()));
    while (static_cast<int>(accepted->streams.size()) < n) waitFor(sleepAsync(ZeroDuration));
  }
  ~Session() {
    for (auto& s : mine) waitFor(s->close());
    for (auto& s : accepted->streams) waitFor(s->close());
    waitFor(a->close());
    waitFor(b->close());
    waitFor(a->handler);
    waitFor(b->handler);
  }
};

void BM_SecuredPairAlone(benchmark::State& state) {
  auto [a, b] = testing::securedPair();
  Bytes msg(kChunk, 0x5a), got(kChunk);
  for (auto _ : state) {
    auto w = a->write(msg);
    auto r = b->readExactly(got.data(), kChunk);
    waitFor(r);
    waitFor(w);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  waitFor(a->close());
  waitFor(b->close());
}
BENCHMARK(BM_SecuredPairAlone);

void BM_OneStream(benchmark::State& state, Rc<Muxer> (*make)(Rc<Connection>)) {
  Session s(make, 1);
  auto& out = s.mine[0];
  auto& in = s.accepted->streams[0];
  Bytes msg(kChunk, 0x5a), got(kChunk);
  for (auto _ : state) {
    auto w = out->write(msg);
    auto r = in->readExactly(got.data(), kChunk);
    waitFor(r);
    waitFor(w);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_HundredStreams(benchmark::State& state, Rc<Muxer> (*make)(Rc<Connection>)) {
  Session s(make, kStreams);
  Bytes msg(kSmall, 0x5a);
  std::vector<Bytes> got(kStreams, Bytes(kSmall));
  for (auto _ : state) {
    std::vector<Future<void, LPStreamErrors>> writes, reads;
    for (auto& out : s.mine) writes.push_back(out->write(msg));
    for (int i = 0; i < kStreams; ++i)
      reads.push_back(s.accepted->streams[i]->readExactly(got[i].data(), kSmall));
    for (auto& r : reads) waitFor(r);
    for (auto& w : writes) waitFor(w);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStreams * kSmall));
}

// One 100-byte write, read at the other end: a frame each way of the secured
// pair's messages, with what it allocates.
void BM_SmallFrames(benchmark::State& state, Rc<Muxer> (*make)(Rc<Connection>)) {
  Session s(make, 1);
  auto& out = s.mine[0];
  auto& in = s.accepted->streams[0];
  Bytes msg(kSmall, 0x5a), got(kSmall);
  uint64_t before = bench::allocations();
  for (auto _ : state) {
    auto w = out->write(msg);
    auto r = in->readExactly(got.data(), kSmall);
    waitFor(r);
    waitFor(w);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(bench::allocations() - before) /
                                                static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSmall));
}

BENCHMARK_CAPTURE(BM_SmallFrames, Yamux, makeYamux);
BENCHMARK_CAPTURE(BM_SmallFrames, Mplex, makeMplex);
BENCHMARK_CAPTURE(BM_OneStream, Yamux, makeYamux);
BENCHMARK_CAPTURE(BM_OneStream, Mplex, makeMplex);
BENCHMARK_CAPTURE(BM_HundredStreams, Yamux, makeYamux);
BENCHMARK_CAPTURE(BM_HundredStreams, Mplex, makeMplex);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndReport(argc, argv, [](const bench::RatioReporter& reporter) {
    for (const char* muxer : {"Yamux", "Mplex"}) {
      double r = reporter.ratio("BM_SecuredPairAlone", std::string("BM_OneStream/") + muxer);
      if (r > 0) std::printf("%s, one stream: %.0f %% of the secured pair alone\n", muxer, 100 * r);
    }
  });
}
