// The discv5 service's shard predicate, run on every record of every lookup,
// beside the bare capability and shard reads it is made of, on the same 16
// records: the predicate's own work (the bootstrap comparison and the order of
// its checks) should add little to them.
#include <benchmark/benchmark.h>

#include "ratio_reporter.h"
#include "ravo/discovery/ravo_discv5.h"
#include "ravo/ravo_enr/capabilities.h"

namespace ravo {
namespace {

EthPrivateKey key(uint8_t seed) {
  return EthPrivateKey::fromRaw(Bytes(32, seed)).value();
}

Record discovered(uint8_t seed, uint16_t cluster, std::vector<uint16_t> shards, bool ravo2) {
  std::vector<FieldPair> extra;
  if (!shards.empty())
    extra.push_back(
        {"rs", Field::ofBytes(toIndicesList(RelayShards::init(cluster, shards).value()).value())});
  if (ravo2) extra.push_back({"ravo2", Field::ofBytes({0x01})});
  return Record::init(1, key(seed), parseIpAddress("10.0.0.1"), 60000, 9000, extra).value();
}

// A lookup's worth: matches on either own shard, other shards, another
// cluster, no capability field, no shard field.
std::vector<Record> lookupRecords() {
  std::vector<Record> out;
  for (uint8_t i = 0; i < 16; ++i) {
    switch (i % 5) {
      case 0:
        out.push_back(discovered(i + 1, 1, {3}, true));
        break;
      case 1:
        out.push_back(discovered(i + 1, 1, {5, 6, 7}, true));
        break;
      case 2:
        out.push_back(discovered(i + 1, 2, {0}, true));
        break;
      case 3:
        out.push_back(discovered(i + 1, 1, {0}, false));
        break;
      default:
        out.push_back(discovered(i + 1, 1, {}, true));
        break;
    }
  }
  return out;
}

std::vector<Record> bootstrap() {
  return {discovered(101, 1, {}, false), discovered(102, 1, {}, false),
          discovered(103, 1, {}, false)};
}

void BM_Predicate(benchmark::State& state) {
  const auto records = lookupRecords();
  const RavoDiscv5Predicate predicate(bootstrap(),
                                      RelayShards::init(1, std::vector<uint16_t>{0, 3}).value());
  for (auto _ : state) {
    int kept = 0;
    for (const auto& r : records) kept += predicate(r);
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_Predicate);

// The same capability and shard calls, with nothing around them.
void BM_BareReads(benchmark::State& state) {
  const auto records = lookupRecords();
  for (auto _ : state) {
    int kept = 0;
    for (const auto& r : records) {
      if (getCapabilities(r).empty()) continue;
      kept += containsShard(r, 1, 0) || containsShard(r, 1, 3);
    }
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_BareReads);

}  // namespace
}  // namespace ravo

int main(int argc, char** argv) {
  return bench::runAndPrintRatios(argc, argv, {{"BM_Predicate", "BM_BareReads", "within 1.2x"}});
}
