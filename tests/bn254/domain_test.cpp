/*
 * Checks how evaluation domains choose their size and root of unity, and that their transforms
 * compute what direct polynomial evaluation computes. Both the power-of-two sizes and the mixed
 * sizes with factors of three are covered. The expected values come from the two helpers below,
 * which use plain field arithmetic and no transform.
 */
#include "bn254/poly/domain.h"

#include <gtest/gtest.h>

#include "bn254_support.h"

namespace ravo::bn254 {
namespace {

using namespace testing;

// Horner's rule from the highest coefficient down: {1, 2, 3} at x = 2 gives 3, then 8, then 17.
// The test i-- > 0 ends the loop before the unsigned index is used past zero.
Fr evaluate(const std::vector<Fr>& coeffs, const Fr& x) {
  Fr acc;
  for (size_t i = coeffs.size(); i-- > 0;) acc = acc * x + coeffs[i];
  return acc;
}

// Trying order/2 and order/3 is enough only when the order has no prime factor but 2 and 3. For
// order 72 the powers tried are 72, 36 and 24.
bool isPrimitiveRoot(const Fr& g, size_t order) {
  if (g.pow(u256(order)) != Fr::one()) return false;
  for (size_t p : {2, 3})
    if (order % p == 0 && g.pow(u256(order / p)) == Fr::one()) return false;
  return true;
}

TEST(Domain, SizesAndRoots) {
  auto d = EvaluationDomain::create(5000).value();
  EXPECT_EQ(d.size(), 8192u);
  auto doubled = EvaluationDomain::create(2 * d.size()).value();
  EXPECT_TRUE(isPrimitiveRoot(doubled.generator(), 16384));
  EXPECT_EQ(doubled.generator().square(), d.generator());
  // ω = 5^((r−1)/2^28) itself is the root of the largest radix-2 domain.
  auto largest = EvaluationDomain::withFactors(28, 0);
  EXPECT_EQ(largest->generator(), Fr::fromU64(5).pow((frModulus() - u256(1)) >> 28));
  EXPECT_EQ(EvaluationDomain::create(1).value().size(), 1u);
  EXPECT_EQ(EvaluationDomain::create(4096).value().size(), 4096u);
  // r − 1 is divisible by 2^28 and 3^2 but by no higher power of either, so these roots do not
  // exist.
  EXPECT_FALSE(EvaluationDomain::withFactors(29, 0).has_value());
  EXPECT_FALSE(EvaluationDomain::withFactors(1, 3).has_value());
  // Above 2^28 points the mixed domains take over, until none is large enough.
  auto big = EvaluationDomain::create((size_t(1) << 28) + 1);
  // 9·2^25 = 301989888 is the smallest mixed size that fits: 3·2^26 is too small and 3·2^27 is
  // larger.
  EXPECT_EQ(big.value().size(), 9 * (size_t(1) << 25));
  EXPECT_FALSE(big.value().isRadix2());
  EXPECT_EQ(EvaluationDomain::create(9 * (size_t(1) << 28)).value().size(), 9 * (size_t(1) << 28));
  auto tooBig = EvaluationDomain::create(9 * (size_t(1) << 28) + 1);
  ASSERT_TRUE(tooBig.isErr());
  EXPECT_EQ(toString(tooBig.error()), "PolynomialDegreeTooLarge");
}

TEST(Domain, TransformsAgreeWithNaiveEvaluation) {
  std::mt19937_64 rng(31);
  struct Case {
    unsigned twos, threes;
  } cases[] = {{0, 0}, {1, 0}, {4, 0}, {13, 0}, {3, 2}, {2, 1}};
  // The sizes are 1, 2, 16, 8192, 72 and 12.
  for (const auto& c : cases) {
    auto d = *EvaluationDomain::withFactors(c.twos, c.threes);
    SCOPED_TRACE(d.size());
    EXPECT_TRUE(isPrimitiveRoot(d.generator(), d.size()));
    std::vector<Fr> coeffs(d.size());
    for (auto& v : coeffs) v = randomField<Fr>(rng);
    std::vector<Fr> evals = coeffs;
    d.fft(evals);
    // Each direct evaluation walks the whole polynomial, so only a few indices are tried. The
    // bound below drops index 1 when the size is 1.
    for (size_t k : {size_t(0), size_t(1), d.size() - 1, d.size() / 2})
      if (k < d.size()) {
        EXPECT_EQ(evals[k], evaluate(coeffs, d.generator().pow(u256(k))));
      }
    d.ifft(evals);
    EXPECT_EQ(evals, coeffs);
  }
}

// Coefficient k times g^k, then the FFT, evaluates at the coset g·ω^k.
TEST(Domain, CosetEvaluation) {
  std::mt19937_64 rng(32);
  auto d = EvaluationDomain::create(3000).value();
  // The domain has 4096 points and g has order 8192 with g² = ω, so the coset g·ω^k shares no
  // point with the domain.
  Fr g = EvaluationDomain::create(2 * d.size()).value().generator();
  std::vector<Fr> coeffs(2500);
  for (auto& v : coeffs) v = randomField<Fr>(rng);
  std::vector<Fr> evals = coeffs;
  evals.resize(d.size());
  distributePowers(evals, g);
  d.fft(evals);
  for (size_t k : {size_t(0), size_t(7), size_t(4095)})
    EXPECT_EQ(evals[k], evaluate(coeffs, g * d.generator().pow(u256(k))));
}

}  // namespace
}  // namespace ravo::bn254
