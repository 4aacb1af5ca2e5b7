// The pub/sub hot paths: decoding and encoding one-message RPCs of 1 KiB and
// 150 KiB and IHAVE records of 500 and 5,000 ids, the salted message id, and
// the seen cache holding 1.2 M entries, each beside its reference (a copy of
// the frame, a SHA-256 of 64 bytes, a bare hash-set insert). After the run the
// ratios and the cache's bytes per entry are printed. Measurements only;
// nothing is asserted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "alloc_counter.h"
#include "bench/ratio_reporter.h"
#include "libp2p/crypto/sha256.h"
#include "libp2p/protocols/pubsub/floodsub.h"
#include "libp2p/protocols/pubsub/rpc/protobuf.h"
#include "libp2p/protocols/pubsub/timedcache.h"

namespace ravo {
namespace {

constexpr int64_t kSeenEntries = 1'200'000;
// The default id of a message: 16 hex digits and a 52-character peer id.
constexpr size_t kIdSize = 68;

Bytes messageFrame(size_t payload) {
  RPCMsg rpc;
  Message m;
  static const PeerId author = PeerId::init(PrivateKey::random(*newRng().value())).value();
  m.fromPeer = author;
  m.data.assign(payload, 0x5a);
  m.seqno = Bytes(8, 1);
  m.topic = "/ravo/2/rs/1/0";
  m.signature = Bytes(64, 0x22);
  m.key = Bytes(36, 0x08);
  rpc.messages = {m};
  return encodeRpcMsg(rpc, false);
}

RPCMsg ihaveRpc(int ids) {
  ControlIHave ihave{"/ravo/2/rs/1/0", {}};
  for (int i = 0; i < ids; ++i) {
    MessageId id(kIdSize, 0x30);
    id[0] = static_cast<uint8_t>(i);
    id[1] = static_cast<uint8_t>(i >> 8);
    ihave.messageIDs.push_back(std::move(id));
  }
  RPCMsg rpc;
  rpc.control = ControlMessage{{ihave}, {}, {}, {}, {}};
  return rpc;
}

void BM_DecodeMessage(benchmark::State& state) {
  Bytes frame = messageFrame(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto rpc = decodeRpcMsg(frame);
    benchmark::DoNotOptimize(rpc);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_DecodeMessage)->Arg(1024)->Arg(150 * 1024);

void BM_EncodeMessage(benchmark::State& state) {
  auto rpc = decodeRpcMsg(messageFrame(static_cast<size_t>(state.range(0)))).value();
  for (auto _ : state) {
    auto bytes = encodeRpcMsg(rpc, false);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_EncodeMessage)->Arg(1024)->Arg(150 * 1024);

// The reference of the decode: one copy of the frame's bytes.
void BM_CopyFrame(benchmark::State& state) {
  Bytes frame = messageFrame(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Bytes copy(frame.begin(), frame.end());
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyFrame)->Arg(150 * 1024);

void BM_DecodeIHave(benchmark::State& state) {
  Bytes frame = encodeRpcMsg(ihaveRpc(static_cast<int>(state.range(0))), false);
  for (auto _ : state) {
    auto rpc = decodeRpcMsg(frame);
    benchmark::DoNotOptimize(rpc);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeIHave)->Arg(500)->Arg(5000);

void BM_EncodeIHave(benchmark::State& state) {
  RPCMsg rpc = ihaveRpc(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto bytes = encodeRpcMsg(rpc, false);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeIHave)->Arg(5000);

// A frame of 8 MiB, the largest at a `maxMessageSize` of 8192KiB, of empty
// subscriptions: two bytes each, refused within its budget. Beside the time,
// what the refusal allocates.
void BM_RefuseEmptyRecords(benchmark::State& state) {
  Bytes frame;
  for (int64_t i = 0; i < state.range(0) / 2; ++i) frame.insert(frame.end(), {0x0a, 0x00});
  const int64_t budget = decodeBudget(static_cast<int64_t>(frame.size()));
  const uint64_t allocs = bench::allocations();
  const int64_t allocated = bench::allocatedBytes();
  for (auto _ : state) {
    auto rpc = decodeRpcMsg(frame, budget);
    if (rpc.isOk()) state.SkipWithError("a frame of empty records was decoded");
    benchmark::DoNotOptimize(rpc);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["allocs/frame"] = static_cast<double>(bench::allocations() - allocs) / n;
  state.counters["MiB/frame"] =
      static_cast<double>(bench::allocatedBytes() - allocated) / n / (1 << 20);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_RefuseEmptyRecords)->Arg(8 << 20)->Unit(benchmark::kMillisecond);

// The salt as the flood router keeps it: a state that absorbed 32 bytes.
Sha256 saltState() {
  Sha256 s;
  s.update(Bytes(32, 0x42));
  return s;
}

// As the flood router salts: the salt state copied into a scratch state that
// is reused, then the id absorbed.
void BM_SaltedId(benchmark::State& state) {
  Sha256 salt = saltState();
  Sha256 scratch;
  MessageId id(kIdSize, 0x61);
  for (auto _ : state) {
    scratch = salt;
    scratch.update(id);
    SaltedId out{scratch.finishSpent()};
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SaltedId);

void BM_Sha256Of64(benchmark::State& state) {
  Bytes data(64, 0x61);
  for (auto _ : state) {
    auto d = Sha256::digest(data);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_Sha256Of64);

// Uniform keys from a counter, as salted ids are.
SaltedId keyOf(uint64_t i) {
  SaltedId k;
  for (size_t part = 0; part < 4; ++part) {
    uint64_t z = i * 4 + part + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    __builtin_memcpy(k.data.data() + 8 * part, &z, 8);
  }
  return k;
}

int64_t gSeenBytesPerEntry = 0;

void BM_SeenCachePut(benchmark::State& state) {
  int64_t before = bench::liveBytes();
  TimedCache<SaltedId> seen(FloodSubSeenTTL);
  Moment t = now();
  uint64_t next = 0;
  for (; next < static_cast<uint64_t>(kSeenEntries); ++next) seen.put(keyOf(next), t);
  gSeenBytesPerEntry = (bench::liveBytes() - before) / kSeenEntries;
  uint64_t allocs = bench::allocations();
  for (auto _ : state) {
    bool hit = seen.put(keyOf(next++), t);
    benchmark::DoNotOptimize(hit);
  }
  state.counters["allocs/put"] =
      static_cast<double>(bench::allocations() - allocs) / static_cast<double>(state.iterations());
  state.counters["bytes/entry"] = static_cast<double>(gSeenBytesPerEntry);
}
BENCHMARK(BM_SeenCachePut)->Iterations(1'000'000);

// The flood's put: a cache of the node's size, each id charged to one of
// eight addresses, every one at its share, so that each put takes the place
// of its address's own earliest id.
void BM_SeenCachePutAtShare(benchmark::State& state) {
  TimedCache<SaltedId> seen(FloodSubSeenTTL, SeenCacheEntries, SeenCacheEntriesPerAddress);
  std::vector<std::string> sources;
  for (int i = 0; i < 8; ++i) sources.push_back("/ip4/127.0.0." + std::to_string(i + 2));
  Moment t = now();
  uint64_t next = 0;
  for (; next < static_cast<uint64_t>(SeenCacheEntries); ++next)
    seen.put(keyOf(next), t, &sources[next % 8]);
  for (auto _ : state) {
    bool hit = seen.put(keyOf(next), t, &sources[next % 8]);
    ++next;
    benchmark::DoNotOptimize(hit);
  }
  if (seen.shareEvicted() < static_cast<uint64_t>(state.iterations()))
    state.SkipWithError("the puts did not meet their shares");
}
BENCHMARK(BM_SeenCachePutAtShare)->Iterations(1'000'000);

// The reference of the put: a bare insert into a hash set of the same size.
void BM_HashSetInsert(benchmark::State& state) {
  std::unordered_set<SaltedId> set;
  uint64_t next = 0;
  for (; next < static_cast<uint64_t>(kSeenEntries); ++next) set.insert(keyOf(next));
  for (auto _ : state) {
    auto r = set.insert(keyOf(next++));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HashSetInsert)->Iterations(1'000'000);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndReport(argc, argv, [](const bench::RatioReporter& reporter) {
    auto show = [](const char* what, double r, const char* goal) {
      if (r > 0) std::printf("%-44s %6.2f  (goal %s)\n", what, r, goal);
    };
    show("150 KiB decode / copy of its bytes",
         reporter.ratio("BM_DecodeMessage/153600", "BM_CopyFrame/153600"), "<= 2");
    show("IHAVE decode per id, 5000 ids / 500 ids",
         reporter.time("BM_DecodeIHave/5000") / 5000 / (reporter.time("BM_DecodeIHave/500") / 500),
         "1 +- 0.1");
    show("salted id / SHA-256 of 64 bytes", reporter.ratio("BM_SaltedId", "BM_Sha256Of64"),
         "<= 1.2");
    show(
        "seen-cache put / hash-set insert",
        reporter.ratio("BM_SeenCachePut/iterations:1000000", "BM_HashSetInsert/iterations:1000000"),
        "<= 2");
    show("seen-cache put at its address's share / put",
         reporter.ratio("BM_SeenCachePutAtShare/iterations:1000000",
                        "BM_SeenCachePut/iterations:1000000"),
         "<= 1.2");
    // An id's key, its times, and its links in expiry order and among its
    // address's ids.
    if (ravo::gSeenBytesPerEntry > 0)
      std::printf("%-44s %6lld  (goal <= 120)\n", "seen-cache bytes per entry at 1.2 M",
                  static_cast<long long>(ravo::gSeenBytesPerEntry));
  });
}
