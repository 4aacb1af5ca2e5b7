#include "bn254/msm/msm.h"

#include <gtest/gtest.h>

#include "bn254_support.h"
#include "foundation/parallel.h"

namespace ravo::bn254 {
namespace {

using namespace testing;

template <class Point>
Point naive(std::span<const typename Point::Affine> bases, std::span<const Fr> scalars) {
  Point acc;
  for (size_t i = 0; i < bases.size(); ++i) acc += Point(bases[i]).mul(scalars[i]);
  return acc;
}

// Scalars that reach the digit edges: zero, one, r − 1, the window boundaries,
// and random ones; bases with repeats and infinity.
TEST(Msm, AgreesWithNaiveSums) {
  std::mt19937_64 rng(41);
  for (size_t n : {1u, 5u, 40u, 300u}) {
    SCOPED_TRACE(n);
    std::vector<G1Affine> b1;
    std::vector<G2Affine> b2;
    std::vector<Fr> k;
    for (size_t i = 0; i < n; ++i) {
      b1.push_back(i % 7 == 3 ? G1Affine{} : randomG1(rng).toAffine());
      b2.push_back(i % 5 == 2 && i > 0 ? b2[i - 1] : randomG2(rng).toAffine());
      switch (i % 6) {
        case 0:
          k.push_back(Fr::zero());
          break;
        case 1:
          k.push_back(-Fr::one());
          break;
        case 2:
          k.push_back(Fr::fromU64((1u << (i % 12)) - 1 + (i % 3)));
          break;
        default:
          k.push_back(randomField<Fr>(rng));
      }
    }
    EXPECT_EQ(msm(b1, k), naive<G1>(b1, k));
    EXPECT_EQ(msm(b2, k), naive<G2>(b2, k));
  }
  EXPECT_TRUE(msm(std::span<const G1Affine>{}, std::span<const Fr>{}).isInfinity());
}

TEST(Msm, CrossThreadSameResultForAnyPoolSize) {
  std::mt19937_64 rng(42);
  std::vector<G1Affine> b;
  std::vector<Fr> k;
  for (int i = 0; i < 200; ++i) {
    b.push_back(randomG1(rng).toAffine());
    k.push_back(randomField<Fr>(rng));
  }
  auto& pool = ParallelPool::instance();
  size_t saved = pool.threads();
  pool.resize(1);
  G1 one = msm(b, k);
  pool.resize(7);
  EXPECT_EQ(msm(b, k), one);
  pool.resize(saved);
}

// Enough points for wide windows (ten bits, 512 buckets a window), whose
// buckets a pool of several threads shares out in ranges, a task each, on
// the pool's workers at once: the sums of the ranges must add up to the
// product. One worker leaves each window whole; seven and fifteen split them.
// Named to run under the thread sanitizer, which sees the ranges' tasks
// share the digits and write their sums side by side.
TEST(Msm, CrossThreadWindowsSplitIntoBucketRangesAgreeWithNaiveSums) {
  std::mt19937_64 rng(43);
  std::vector<G1Affine> b;
  std::vector<Fr> k;
  for (int i = 0; i < 3000; ++i) {
    b.push_back(i % 97 == 5 ? G1Affine{} : randomG1(rng).toAffine());
    k.push_back(i % 11 == 0 ? -Fr::one() : randomField<Fr>(rng));
  }
  const G1 expected = naive<G1>(b, k);
  auto& pool = ParallelPool::instance();
  size_t saved = pool.threads();
  for (size_t workers : {1u, 7u, 15u}) {
    SCOPED_TRACE(workers);
    pool.resize(workers);
    EXPECT_EQ(msm(b, k), expected);
  }
  pool.resize(saved);
}

}  // namespace
}  // namespace ravo::bn254
