// `EvaluationDomain`: a multiplicative subgroup of Fr on which polynomials are
// moved between coefficients and evaluations by FFT. Radix-2 domains (up to
// 2^28 points, the field's 2-adicity) use ω = 5^((r−1)/2^28) and its powers;
// beyond that, domains of 2^a·3^b points (b at most 2) take over.
//
// A domain is an immutable value: copy it freely, use it from any thread. The
// transforms spread their butterflies over the process pool and return when
// done; the caller keeps the vector alive meanwhile.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "bn254/fp.h"
#include "bn254/synthesis_error.h"
#include "foundation/results.h"

namespace ravo::bn254 {

class EvaluationDomain {
 public:
  // The smallest domain with at least n points.
  static Result<EvaluationDomain, SynthesisError> create(size_t n);
  // The domain of 2^twos · 3^threes points, when the field has one.
  static std::optional<EvaluationDomain> withFactors(unsigned twos, unsigned threes);

  size_t size() const { return size_; }
  // A primitive size-th root of unity.
  const Fr& generator() const { return omega_; }
  bool isRadix2() const { return threes_ == 0; }

  // Coefficients to evaluations at ω^0, ω^1, …; the vector is padded with zeros
  // to the domain's size (it must not be longer).
  void fft(std::vector<Fr>& values) const;
  // Evaluations back to coefficients.
  void ifft(std::vector<Fr>& values) const;

 private:
  EvaluationDomain(unsigned twos, unsigned threes);
  void transform(std::vector<Fr>& values, const Fr& root) const;

  size_t size_ = 1;
  unsigned twos_ = 0, threes_ = 0;
  Fr omega_, omegaInv_, sizeInv_;
};

// values[k] *= g^k, in pieces of at least 1024 elements (or length / threads),
// each starting from g raised to its first index.
void distributePowers(std::span<Fr> values, const Fr& g);

}  // namespace ravo::bn254
