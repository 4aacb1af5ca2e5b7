// The flat hash-to-sequence table against std::unordered_map under seeded
// random operations, and with hashes that share their first eight bytes, which
// all land in one probe run, so removals from the middle of a run and runs
// that wrap past the array's end are exercised.
#include "ravo/node/delivery_monitor/latest_table.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_map>
#include <vector>

namespace ravo {
namespace {

RavoMessageHash hashOf(uint64_t prefix, uint32_t tail) {
  RavoMessageHash h;
  for (int i = 0; i < 8; ++i) h.data[i] = static_cast<uint8_t>(prefix >> (8 * i));
  for (int i = 0; i < 4; ++i) h.data[28 + i] = static_cast<uint8_t>(tail >> (8 * i));
  return h;
}

void runAgainstModel(const std::vector<RavoMessageHash>& pool, uint32_t seed, int steps) {
  LatestTable table;
  std::unordered_map<RavoMessageHash, uint64_t> model;
  std::mt19937 rng(seed);
  uint64_t seq = 0;
  for (int step = 0; step < steps; ++step) {
    const RavoMessageHash& h = pool[rng() % pool.size()];
    switch (rng() % 3) {
      case 0:
        table.set(h, seq);
        model[h] = seq++;
        break;
      case 1: {
        // Half the removals name a stale number, which must leave the entry.
        auto it = model.find(h);
        const uint64_t named = it != model.end() && rng() % 2 ? it->second : seq + 1;
        table.eraseIfLatest(h, named);
        if (it != model.end() && it->second == named) model.erase(it);
        break;
      }
      default:
        break;
    }
    ASSERT_EQ(table.size(), model.size()) << "step " << step;
    for (const auto& p : pool) ASSERT_EQ(table.contains(p), model.contains(p)) << "step " << step;
  }
}

TEST(LatestTable, MatchesAMapUnderRandomOperations) {
  std::vector<RavoMessageHash> pool;
  for (uint32_t i = 0; i < 200; ++i) pool.push_back(hashOf(uint64_t{i} * 0x9e3779b97f4a7c15ULL, i));
  for (uint32_t seed : {1u, 2u, 3u}) runAgainstModel(pool, seed, 3000);
}

TEST(LatestTable, HashesSharingAPrefixShareOneRun) {
  std::vector<RavoMessageHash> pool;
  for (uint32_t i = 0; i < 40; ++i) pool.push_back(hashOf(0x0123456789abcdefULL, i));
  for (uint32_t seed : {4u, 5u}) runAgainstModel(pool, seed, 2000);
}

TEST(LatestTable, GrowsPastManyEntriesAndEmptiesAgain) {
  LatestTable table;
  std::vector<RavoMessageHash> hashes;
  for (uint32_t i = 0; i < 100'000; ++i) hashes.push_back(hashOf(uint64_t{i} << 20, i));
  for (uint32_t i = 0; i < hashes.size(); ++i) table.set(hashes[i], i);
  ASSERT_EQ(table.size(), hashes.size());
  for (uint32_t i = 0; i < hashes.size(); ++i) table.eraseIfLatest(hashes[i], i);
  EXPECT_EQ(table.size(), 0u);
  for (const auto& h : hashes) ASSERT_FALSE(table.contains(h));
}

}  // namespace
}  // namespace ravo
