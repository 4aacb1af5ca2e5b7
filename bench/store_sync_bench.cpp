// Store synchronisation in memory, each beside what it does at the least: a
// whole reconciliation of two 50k-identifier windows beside std::set_difference
// of the two sorted lists (a session must at least find the differences), the
// fingerprint of a 50k range beside a bare XOR loop over the same hashes, and
// 100k inserts in random order beside appending them to a vector and sorting
// it. The sessions also count the bytes of all their payloads, beside one raw
// list of the window's identifiers (40 bytes each): for a clustered gap of 500
// messages and for 1 % random differences (the latter touches nearly every
// 100-element leaf, so it is reported only).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/ratio_reporter.h"
#include "ravo/ravo_store_sync/codec.h"
#include "ravo/ravo_store_sync/storage/seq_storage.h"

namespace ravo {
namespace {

constexpr node::Timestamp Start = 1'700'000'000'000'000'000;
constexpr node::Timestamp Length = 3'600'000'000'000;
constexpr size_t Window = 50'000;

// The window's identifiers, evenly spread with random hashes, ascending.
std::vector<SyncID> windowIds(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<SyncID> ids(n);
  for (size_t i = 0; i < n; ++i) {
    ids[i].time = Start + static_cast<node::Timestamp>(i) * (Length / static_cast<int64_t>(n));
    for (auto& b : ids[i].hash.data) b = static_cast<uint8_t>(rng());
  }
  return ids;
}

SeqStorage storageOf(const std::vector<SyncID>& ids) {
  SeqStorage s(Window, 100, 8);
  std::vector<std::string> topics(ids.size(), "/ravo/2/rs/0/0"), contents(ids.size(), "/c");
  (void)s.batchInsert(ids, topics, contents);
  return s;
}

struct Session {
  size_t bytes = 0;
  size_t differences = 0;
};

// One session over the wire encoding, from the opening payload to the empty one.
Session reconcile(SeqStorage& init, SeqStorage& resp) {
  RangesData opening;
  SyncBounds whole{{Start, {}}, {Start + Length, RavoMessageHash{FullFingerprint}}};
  opening.ranges = {{whole, RangeType::Fingerprint}};
  opening.fingerprints = {init.computeFingerprint(whole, {}, {})};
  Bytes wire = deltaEncode(opening);
  Session s;
  SeqStorage* receiver = &resp;
  SeqStorage* other = &init;
  std::vector<RavoMessageHash> send, recv;
  for (int trips = 0; trips < 64; ++trips) {
    s.bytes += wire.size();
    auto in = deltaDecode(wire);
    if (in.isErr() || settled(in.value())) break;
    auto out = receiver->processPayload(in.value(), send, recv);
    if (out.isErr()) break;
    wire = deltaEncode(out.value());
    std::swap(receiver, other);
  }
  s.differences = send.size();
  return s;
}

// Both sides' lists: the full window, and the window less a gap.
struct Pair {
  std::vector<SyncID> full, partial;
};

Pair clusteredGap() {
  Pair p{windowIds(Window, 46), {}};
  p.partial = p.full;
  p.partial.erase(p.partial.begin() + 20'000, p.partial.begin() + 20'500);
  return p;
}

Pair randomDifferences() {
  Pair p{windowIds(Window, 46), {}};
  std::mt19937_64 rng(7);
  for (const auto& id : p.full)
    if (rng() % 100 != 0) p.partial.push_back(id);
  return p;
}

template <Pair (*Make)()>
void BM_Reconcile(benchmark::State& state) {
  Pair p = Make();
  SeqStorage a = storageOf(p.full), b = storageOf(p.partial);
  Session last;
  for (auto _ : state) {
    last = reconcile(b, a);
    benchmark::DoNotOptimize(last);
  }
  state.counters["payload_bytes"] = static_cast<double>(last.bytes);
  state.counters["raw_list_bytes"] = static_cast<double>(40 * p.full.size());
  state.counters["bytes_ratio"] = static_cast<double>(last.bytes) / (40.0 * p.full.size());
  state.counters["differences"] = static_cast<double>(last.differences);
}
BENCHMARK_TEMPLATE(BM_Reconcile, clusteredGap)->Name("BM_ReconcileClusteredGap");
BENCHMARK_TEMPLATE(BM_Reconcile, randomDifferences)->Name("BM_ReconcileRandomDifferences");

void BM_RefSetDifference(benchmark::State& state) {
  Pair p = clusteredGap();
  std::vector<SyncID> out;
  for (auto _ : state) {
    out.clear();
    std::set_difference(p.full.begin(), p.full.end(), p.partial.begin(), p.partial.end(),
                        std::back_inserter(out));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RefSetDifference);

void BM_Fingerprint(benchmark::State& state) {
  auto ids = windowIds(Window, 46);
  SeqStorage s = storageOf(ids);
  SyncBounds whole{{Start, {}}, {Start + Length, RavoMessageHash{FullFingerprint}}};
  for (auto _ : state) benchmark::DoNotOptimize(s.computeFingerprint(whole, {}, {}));
}
BENCHMARK(BM_Fingerprint);

void BM_RefXorLoop(benchmark::State& state) {
  auto ids = windowIds(Window, 46);
  for (auto _ : state) {
    Fingerprint fp = EmptyFingerprint;
    for (const auto& id : ids) xorInto(fp, id.hash);
    benchmark::DoNotOptimize(fp);
  }
}
BENCHMARK(BM_RefXorLoop);

std::vector<SyncID> shuffled(size_t n) {
  auto ids = windowIds(n, 46);
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(3));
  return ids;
}

void BM_InsertOutOfOrder(benchmark::State& state) {
  auto ids = shuffled(100'000);
  for (auto _ : state) {
    SeqStorage s(Window, 100, 8);
    for (const auto& id : ids) (void)s.insert(id, "/ravo/2/rs/0/0", "/c");
    benchmark::DoNotOptimize(s.length());
  }
}
BENCHMARK(BM_InsertOutOfOrder)->Unit(benchmark::kMillisecond);

void BM_RefAppendAndSort(benchmark::State& state) {
  auto ids = shuffled(100'000);
  for (auto _ : state) {
    std::vector<SyncID> v;
    v.reserve(Window);
    for (const auto& id : ids) v.push_back(id);
    std::sort(v.begin(), v.end());
    benchmark::DoNotOptimize(v.data());
  }
}
BENCHMARK(BM_RefAppendAndSort)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(
      argc, argv,
      {{"BM_ReconcileClusteredGap", "BM_RefSetDifference", "<= 5x"},
       {"BM_Fingerprint", "BM_RefXorLoop", "<= 1.2x"},
       {"BM_InsertOutOfOrder", "BM_RefAppendAndSort", "printed"}});
}
