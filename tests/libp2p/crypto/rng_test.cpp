#include "libp2p/crypto/rng.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ravo {
namespace {

TEST(Rng, MissingOrFailingEntropySourceGivesNone) {
  EXPECT_TRUE(newRng(nullptr).isErr());
  EXPECT_TRUE(newRng([](const br_prng_class**) { return 0; }).isErr());
}

TEST(Rng, GeneratorsAreIndependent) {
  auto a = newRng(), b = newRng();
  ASSERT_TRUE(a.isOk());
  ASSERT_TRUE(b.isOk());
  auto x = a.value()->generate<32>(), y = b.value()->generate<32>();
  EXPECT_NE(x, y);
  // Each draw advances the state.
  EXPECT_NE(x, a.value()->generate<32>());
}

TEST(Rng, FixedSizeDrawFillsTheWholeArray) {
  auto rng = newRng().value();
  // Over a few draws every byte position takes a non-zero value at least once.
  std::array<bool, 32> seen{};
  for (int i = 0; i < 8; ++i) {
    auto out = rng->generate<32>();
    for (size_t j = 0; j < out.size(); ++j) seen[j] = seen[j] || out[j] != 0;
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool s) { return s; }));
  rng->generate(std::span<uint8_t>());  // draws nothing, does not fail
}

TEST(Rng, SameSeedSameOutput) {
  auto seeder = [](const br_prng_class** ctx) {
    (*ctx)->update(ctx, "seed", 4);
    return 1;
  };
  auto a = newRng(seeder).value(), b = newRng(seeder).value();
  EXPECT_EQ(a->generate<10>(), b->generate<10>());
}

}  // namespace
}  // namespace ravo
