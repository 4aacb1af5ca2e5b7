/*
 * Checks that shuffle leaves lists of up to one element alone and yields the six orders of three
 * elements about equally often, and that uniformUpTo respects its bound.
 */
#include "libp2p/crypto/shuffle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "libp2p/key_test_support.h"

namespace ravo::testing {
namespace {

TEST(Shuffle, ShortListsStayAsTheyAre) {
  auto rng = testRng("shuffle");
  std::vector<int> none, one{7};
  shuffle(*rng, none);
  shuffle(*rng, one);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(one, std::vector<int>{7});
}

TEST(Shuffle, EveryOrderOfThreeComesAboutEquallyOften) {
  auto rng = testRng("shuffle orders");
  std::map<std::vector<int>, int> seen;
  constexpr int kRuns = 6000;
  for (int i = 0; i < kRuns; ++i) {
    std::vector<int> v{1, 2, 3};
    shuffle(*rng, v);
    ++seen[v];
  }
  ASSERT_EQ(seen.size(), 6u);
  // 1000 expected each; 4.5 standard deviations either side.
  for (const auto& [order, count] : seen) EXPECT_NEAR(count, kRuns / 6, 130);
}

TEST(Shuffle, DrawsStayWithinTheBound) {
  auto rng = testRng("uniform");
  EXPECT_EQ(uniformUpTo(*rng, 0), 0u);
  // The bound is inclusive: 0 to 4 are five values, so 5000 draws give about 1000 each.
  std::vector<int> hits(5);
  for (int i = 0; i < 5000; ++i) {
    auto v = uniformUpTo(*rng, 4);
    ASSERT_LE(v, 4u);
    ++hits[v];
  }
  for (int h : hits) EXPECT_NEAR(h, 1000, 150);
  // Here bound + 1 would wrap to zero in 64 bits; the call must still return.
  uniformUpTo(*rng, UINT64_MAX);
}

}  // namespace
}  // namespace ravo::testing
