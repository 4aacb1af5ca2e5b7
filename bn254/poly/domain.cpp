/*
 * Builds evaluation domains of Fr and runs the transforms over them. Construction derives ω, its
 * inverse and the inverse of the size from one shared root. Both directions pass through
 * transform, which pads the vector and picks the iterative parallel radix-2 path or the recursive
 * mixed-radix one; the inverse swaps in ω^−1 and then divides by the size.
 */
#include "bn254/poly/domain.h"

#include <algorithm>

#include "foundation/parallel.h"

namespace ravo::bn254 {

namespace {

constexpr unsigned kTwoAdicity = 28;
constexpr unsigned kThreeAdicity = 2;

// A primitive (2^28 · 9)-th root of unity: 5 generates Fr*.
const Fr& mixedRoot() {
  static const Fr root =
      Fr::fromU64(5).pow((frModulus() - u256(1)) / (u256(1ull << kTwoAdicity) * u256(9)));
  return root;
}

// Rounds up when n is no power of two: 5 gives 3, and 1 gives 0.
unsigned log2Exact(size_t n) {
  unsigned k = 0;
  while ((size_t(1) << k) < n) ++k;
  return k;
}

void bitReverse(std::vector<Fr>& v, unsigned bits) {
  size_t n = v.size();
  for (size_t i = 0; i < n; ++i) {
    size_t j = 0;
    for (unsigned b = 0; b < bits; ++b) j |= ((i >> b) & 1) << (bits - 1 - b);
    if (i < j) std::swap(v[i], v[j]);
  }
}

void radix2(std::vector<Fr>& v, const Fr& root, unsigned bits) {
  size_t n = v.size();
  if (n <= 1) return;
  bitReverse(v, bits);
  auto& pool = ParallelPool::instance();
  // Twiddles ω^j for j < n/2; the stage of length len takes every (n/len)-th.
  std::vector<Fr> tw(n / 2);
  pool.parallelFor(0, tw.size(), 1024, [&](size_t lo, size_t hi) {
    Fr w = root.pow(u256(lo));
    for (size_t j = lo; j < hi; ++j, w *= root) tw[j] = w;
  });
  // Every stage reads what the one before wrote, so stages run in sequence and only the
  // butterflies within one are shared out.
  for (size_t len = 2; len <= n; len <<= 1) {
    size_t half = len / 2, step = n / len;
    pool.parallelFor(0, n / 2, 2048, [&](size_t lo, size_t hi) {
      for (size_t k = lo; k < hi; ++k) {
        // k numbers the n/2 butterflies, each owning its two slots, so pieces never touch the same
        // element. With n = 8 and len = 4, k = 3 gives j = 1, i0 = 5, i1 = 7 and twiddle tw[2].
        size_t j = k % half;
        size_t i0 = (k / half) * len + j, i1 = i0 + half;
        Fr t = v[i1] * tw[j * step];
        v[i1] = v[i0] - t;
        v[i0] = v[i0] + t;
      }
    });
  }
}

// Mixed radix by recursion: only for domains beyond 2^28 points (and small ones
// in tests), so it allocates freely. `in` is read with the stride.
void mixed(const Fr* in, size_t stride, Fr* out, size_t n, const Fr& root) {
  if (n == 1) {
    out[0] = in[0];
    return;
  }
  size_t p = n % 3 == 0 ? 3 : 2, m = n / p;
  std::vector<Fr> sub(n);
  Fr rootP = root.pow(u256(p));
  // Splits by index modulo p: for n = 6, p is 3 and the first sub-transform takes in[0] and in[3].
  // ω^p has order m, which is why Y_j repeats with k mod m below.
  for (size_t j = 0; j < p; ++j) mixed(in + j * stride, stride * p, sub.data() + j * m, m, rootP);
  // X[k] = Σ_j ω^(jk) · Y_j[k mod m].
  Fr wk = Fr::one();
  for (size_t k = 0; k < n; ++k, wk *= root) {
    Fr acc = Fr::zero(), w = Fr::one();
    for (size_t j = 0; j < p; ++j, w *= wk) acc += sub[j * m + k % m] * w;
    out[k] = acc;
  }
}

}  // namespace

EvaluationDomain::EvaluationDomain(unsigned twos, unsigned threes)
    : twos_(twos), threes_(threes) {
  size_ = size_t(1) << twos;
  for (unsigned i = 0; i < threes; ++i) size_ *= 3;
  // Raising a root of order 2^28·9 to 2^(28−twos)·3^(2−threes) leaves order 2^twos·3^threes; twos
  // = 3 and threes = 0 give exponent 2^25·9 and order 8.
  UInt256 cofactor = u256(1ull << (kTwoAdicity - twos));
  for (unsigned i = threes; i < kThreeAdicity; ++i) cofactor = cofactor * u256(3);
  // For threes = 0 this is ω^(2^(28 − twos)) with ω = 5^((r−1)/2^28).
  omega_ = mixedRoot().pow(cofactor);
  omegaInv_ = omega_.inverse();
  sizeInv_ = Fr::fromU64(size_).inverse();
}

std::optional<EvaluationDomain> EvaluationDomain::withFactors(unsigned twos, unsigned threes) {
  if (twos > kTwoAdicity || threes > kThreeAdicity) return std::nullopt;
  return EvaluationDomain(twos, threes);
}

Result<EvaluationDomain, SynthesisError> EvaluationDomain::create(size_t n) {
  if (n <= (size_t(1) << kTwoAdicity)) return ok(EvaluationDomain(log2Exact(std::max<size_t>(n, 1)), 0));
  std::optional<EvaluationDomain> best;
  // For n = 2^28 + 1 the candidate 3·2^27 loses to the smaller 9·2^25, so both powers of three
  // must be tried.
  for (unsigned threes = 1; threes <= kThreeAdicity; ++threes)
    for (unsigned twos = 0; twos <= kTwoAdicity; ++twos) {
      size_t size = (size_t(1) << twos) * (threes == 1 ? 3 : 9);
      if (size >= n && (!best || size < best->size())) best = EvaluationDomain(twos, threes);
    }
  if (!best) return err(SynthesisError::PolynomialDegreeTooLarge);
  return ok(*best);
}

void EvaluationDomain::transform(std::vector<Fr>& values, const Fr& root) const {
  RAVO_ASSERT(values.size() <= size_, "more values than the domain has points");
  values.resize(size_);
  if (threes_ == 0) {
    radix2(values, root, twos_);
  } else {
    // The recursion reads strided input from the whole array, so its output needs a separate
    // buffer.
    std::vector<Fr> out(size_);
    mixed(values.data(), 1, out.data(), size_, root);
    values = std::move(out);
  }
}

void EvaluationDomain::fft(std::vector<Fr>& values) const {
  transform(values, omega_);
}

void EvaluationDomain::ifft(std::vector<Fr>& values) const {
  transform(values, omegaInv_);
  ParallelPool::instance().parallelFor(0, values.size(), 4096, [&](size_t lo, size_t hi) {
    // A forward and an inverse pass together multiply each coefficient by the size; this takes
    // that factor out.
    for (size_t i = lo; i < hi; ++i) values[i] *= sizeInv_;
  });
}

void distributePowers(std::span<Fr> values, const Fr& g) {
  auto& pool = ParallelPool::instance();
  size_t chunk = std::max<size_t>(1024, values.size() / pool.threads());
  pool.parallelFor(0, values.size(), chunk, [&](size_t lo, size_t hi) {
    Fr w = g.pow(u256(lo));
    for (size_t k = lo; k < hi; ++k, w *= g) values[k] *= w;
  });
}

}  // namespace ravo::bn254
