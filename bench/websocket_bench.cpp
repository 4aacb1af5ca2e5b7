// The WebSocket library, each beside its reference in the same run:
// - masking 1 MiB in place beside memcpy of 1 MiB;
// - permessage-deflate compressing a 1 MiB message (no context takeover, so
//   each round starts afresh) beside raw zlib with the same level, window,
//   memory level and flush, and inflating it again beside raw zlib with the
//   same window and pieces;
// - 1 MiB messages from a client session to a server session on loopback
//   beside the same bytes over the bare stream pair under them;
// - 64-byte messages, one at a time, as a rate;
// - the same 1 MiB and 64-byte rounds between a `ws` client and a `ws` server
//   in one process (tests/interop/websocket/ws_bench.mjs), when installed.
// The time ratios are printed after the run; nothing is asserted.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/node_script.h"
#include "bench/ratio_reporter.h"
#include "dravent/dravent.h"
#include "dravent/transports/stream.h"
#include "websocket/deflate.h"
#include "websocket/frame.h"
#include "websocket/session.h"

namespace ravo {
namespace {

constexpr size_t kMiB = 1 << 20;

// Compressible but not trivial: words from a small alphabet.
std::vector<uint8_t> sample(size_t n) {
  std::mt19937 gen(7);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>('a' + gen() % 6);
  return out;
}

void BM_Mask1MiB(benchmark::State& state) {
  std::vector<uint8_t> data(kMiB, 0x5a);
  const MaskKey key{0x37, 0xfa, 0x21, 0x3d};
  for (auto _ : state) {
    mask(data.data(), data.size(), key, 0);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Mask1MiB);

void BM_Memcpy1MiB(benchmark::State& state) {
  std::vector<uint8_t> from(kMiB, 0x5a), to(kMiB);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kMiB);
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_Memcpy1MiB);

void BM_DeflateExtCompress1MiB(benchmark::State& state) {
  auto made = deflateFactory(0).factory(false, {{"client_no_context_takeover", ""}});
  ExtRef ext = made.value();
  const auto msg = sample(kMiB);
  for (auto _ : state) {
    auto f = makeRc<Frame>();
    f->fin = true;
    f->opcode = Opcode::Binary;
    f->data = msg;
    auto out = waitFor(ext->encode(f));
    benchmark::DoNotOptimize(out->data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_DeflateExtCompress1MiB)->Unit(benchmark::kMillisecond);

// zlib as the extension drives it: level 6, 15-bit raw window, memory level 8,
// a sync flush into 65,535-byte pieces, and a reset after the message.
void BM_ZlibCompress1MiB(benchmark::State& state) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  const auto msg = sample(kMiB);
  for (auto _ : state) {
    std::vector<uint8_t> out;
    z.next_in = const_cast<Bytef*>(msg.data());
    z.avail_in = static_cast<uInt>(msg.size());
    do {
      const size_t at = out.size();
      out.resize(at + 65535);
      z.next_out = out.data() + at;
      z.avail_out = 65535;
      deflate(&z, Z_SYNC_FLUSH);
      out.resize(at + 65535 - z.avail_out);
    } while (z.avail_out == 0);
    deflateReset(&z);
    benchmark::DoNotOptimize(out.data());
  }
  deflateEnd(&z);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_ZlibCompress1MiB)->Unit(benchmark::kMillisecond);

// The compressed form of the sample message, as a client without context
// takeover sends it (without the 00 00 FF FF tail).
std::vector<uint8_t> compressedSample() {
  auto made = deflateFactory(0).factory(false, {{"client_no_context_takeover", ""}});
  auto f = makeRc<Frame>();
  f->fin = true;
  f->opcode = Opcode::Binary;
  f->data = sample(kMiB);
  return waitFor(made.value()->encode(f))->data;
}

// The server's extension inflating that message each round. The payload is
// handed over as an earlier extension would leave it in the frame, so no
// stream is read: what is timed is collecting the payload and inflating it.
void BM_DeflateExtDecompress1MiB(benchmark::State& state) {
  auto made = deflateFactory(0).factory(true, {{"client_no_context_takeover", ""}});
  ExtRef ext = made.value();
  auto session = newWSSession(makeRc<AsyncStream>(), false, 1 << 20, nullptr, {ext});
  const auto payload = compressedSample();
  for (auto _ : state) {
    auto f = makeRc<Frame>();
    f->fin = true;
    f->rsv1 = true;
    f->opcode = Opcode::Binary;
    f->data = payload;
    f->length = payload.size();
    auto out = waitFor(ext->decode(f));
    if (out->data.size() != kMiB) state.SkipWithError("the message did not inflate whole");
    benchmark::DoNotOptimize(out->data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_DeflateExtDecompress1MiB)->Unit(benchmark::kMillisecond);

// zlib as the extension drives it: a 15-bit raw window, the payload with the
// tail put back, output into 65,535-byte pieces, and a reset after the message.
void BM_ZlibDecompress1MiB(benchmark::State& state) {
  z_stream z{};
  inflateInit2(&z, -15);
  const auto payload = compressedSample();
  for (auto _ : state) {
    std::vector<uint8_t> in(payload);
    in.insert(in.end(), {0x00, 0x00, 0xFF, 0xFF});
    std::vector<uint8_t> out;
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(in.size());
    do {
      const size_t at = out.size();
      out.resize(at + 65535);
      z.next_out = out.data() + at;
      z.avail_out = 65535;
      inflate(&z, Z_NO_FLUSH);
      out.resize(at + 65535 - z.avail_out);
    } while (z.avail_out == 0);
    inflateReset(&z);
    benchmark::DoNotOptimize(out.data());
  }
  inflateEnd(&z);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_ZlibDecompress1MiB)->Unit(benchmark::kMillisecond);

// A connected pair of stream pairs on 127.0.0.1, both ends on this loop.
struct Loopback {
  Rc<StreamServer> server;
  Rc<StreamTransport> a, b;
  Rc<AsyncStream> client, accepted;
  Loopback() {
    server = createStreamServer(initTAddress("127.0.0.1", 0), {ServerFlags::TcpNoDelay});
    auto in = accept(server);
    a = waitFor(connect(localAddress(*server)));
    b = waitFor(in);
    client = streamOf(a);
    accepted = streamOf(b);
  }
  ~Loopback() {
    for (auto& s : {client, accepted}) {
      waitFor(closeWait(s->reader));
      waitFor(closeWait(s->writer));
    }
    waitFor(closeWait(a));
    waitFor(closeWait(b));
    waitFor(closeWait(server));
  }
  static Rc<AsyncStream> streamOf(Rc<StreamTransport> t) {
    auto s = makeRc<AsyncStream>();
    s->reader = newAsyncStreamReader(t);
    s->writer = newAsyncStreamWriter(t);
    return s;
  }
};

class FixedRandom : public RandomSource {
 public:
  void generate(uint8_t* out, size_t n) override {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(0x37 + i);
  }
};

void sessionRounds(benchmark::State& state, size_t size) {
  Loopback l;
  auto client = newWSSession(l.client, true, 1 << 20, makeRc<FixedRandom>());
  auto server = newWSSession(l.accepted, false, 1 << 20);
  // Each round sends on the message the last one received, so that the bench
  // makes no copy of its own: what is timed is the session's cost of a
  // message (its one allocation on receipt among it), not the caller's.
  std::vector<uint8_t> msg(size, 0x5a);
  for (auto _ : state) {
    auto got = server->recvMsg(static_cast<int64_t>(size) + 1);
    auto sent = client->send(std::move(msg), Opcode::Binary);
    pollFor(got);
    msg = std::move(got.value());
    benchmark::DoNotOptimize(msg.data());
    waitFor(sent);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  auto answering = server->recvMsg(1);
  waitFor(client->close());
  (void)pollFor(answering);
  waitFor(server->close());
}

void BM_SessionMessages1MiB(benchmark::State& state) { sessionRounds(state, kMiB); }
BENCHMARK(BM_SessionMessages1MiB)->Unit(benchmark::kMillisecond);

void BM_RawTcp1MiB(benchmark::State& state) {
  Loopback l;
  std::vector<uint8_t> msg(kMiB, 0x5a), got(kMiB);
  for (auto _ : state) {
    auto r = readExactly(l.accepted->reader, got.data(), static_cast<int64_t>(kMiB));
    auto w = write(l.client->writer, msg.data(), static_cast<int64_t>(kMiB));
    waitFor(r);
    waitFor(w);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_RawTcp1MiB)->Unit(benchmark::kMillisecond);

void BM_SessionMessages64B(benchmark::State& state) { sessionRounds(state, 64); }
BENCHMARK(BM_SessionMessages64B);

// A `ws` client and server in one process doing the same rounds
// (tests/interop/websocket/ws_bench.mjs); the time of one is what the script
// measured over a few seconds.
void wsPairRounds(benchmark::State& state, size_t size) {
  const auto script = bench::interopDir() / "websocket" / "ws_bench.mjs";
  if (!std::filesystem::exists(script.parent_path() / "node_modules" / "ws")) {
    state.SkipWithError("tests/interop/websocket/node_modules is not installed");
    return;
  }
  for (auto _ : state) {
    const double seconds =
        bench::secondsPerRound(script, {"--size", std::to_string(size), "--seconds", "3"});
    if (seconds <= 0) {
      state.SkipWithError("the ws pair did not run");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_WsPairMessages1MiB(benchmark::State& state) { wsPairRounds(state, kMiB); }
BENCHMARK(BM_WsPairMessages1MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

void BM_WsPairMessages64B(benchmark::State& state) { wsPairRounds(state, 64); }
BENCHMARK(BM_WsPairMessages64B)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(
      argc, argv,
      {{"BM_Mask1MiB", "BM_Memcpy1MiB", "<= 2x (50 %)"},
       {"BM_DeflateExtCompress1MiB", "BM_ZlibCompress1MiB", "<= 1.11x (90 %)"},
       {"BM_DeflateExtDecompress1MiB", "BM_ZlibDecompress1MiB", "<= 1.11x (90 %)"},
       {"BM_SessionMessages1MiB", "BM_RawTcp1MiB", "<= 1.43x (70 %)"},
       {"BM_SessionMessages1MiB", "BM_WsPairMessages1MiB/iterations:1/manual_time",
        "none, printed"},
       {"BM_SessionMessages64B", "BM_WsPairMessages64B/iterations:1/manual_time",
        "<= 1x (100 %)"}});
}
