#include "bn254/msm/msm.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "foundation/parallel.h"

namespace ravo::bn254 {

namespace {

unsigned windowBits(size_t n) {
  if (n < 32) return 3;
  return static_cast<unsigned>(std::log(double(n))) + 2;
}

// A few points (a verifier's inputs): four-bit windows with the doublings
// shared by all points.
template <class C>
Jacobian<C> straus(std::span<const typename Jacobian<C>::Affine> bases, std::span<const Fr> scalars, size_t n) {
  using Point = Jacobian<C>;
  std::vector<std::array<Point, 16>> tables(n);
  std::vector<UInt256> k(n);
  for (size_t i = 0; i < n; ++i) {
    tables[i][1] = Point(bases[i]);
    for (int j = 2; j < 16; ++j) tables[i][j] = tables[i][j - 1].addMixed(bases[i]);
    k[i] = scalars[i].value();
  }
  Point acc;
  for (int w = 63; w >= 0; --w) {
    acc = acc.dbl().dbl().dbl().dbl();
    for (size_t i = 0; i < n; ++i)
      if (unsigned nibble = (k[i].words[w / 16] >> (4 * (w % 16))) & 15) acc += tables[i][nibble];
  }
  return acc;
}

template <class C>
Jacobian<C> pippenger(std::span<const typename Jacobian<C>::Affine> bases, std::span<const Fr> scalars) {
  using Point = Jacobian<C>;
  size_t n = std::min(bases.size(), scalars.size());
  if (n == 0) return Point::infinity();
  if (n <= 16) return straus<C>(bases, scalars, n);
  const unsigned c = windowBits(n);
  // Signed digits in [−2^(c−1), 2^(c−1)]; one window more than 254/c takes the
  // last carry.
  const unsigned windows = 254 / c + 2;
  const int half = 1 << (c - 1);
  std::vector<int32_t> digits(n * windows);
  auto& pool = ParallelPool::instance();
  pool.parallelFor(0, n, 256, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      UInt256 k = scalars[i].value();
      int carry = 0;
      for (unsigned w = 0; w < windows; ++w) {
        unsigned bit = w * c;
        uint64_t raw = 0;
        if (bit < 256) {
          raw = k.words[bit / 64] >> (bit % 64);
          if (bit % 64 + c > 64 && bit / 64 + 1 < 4) raw |= k.words[bit / 64 + 1] << (64 - bit % 64);
        }
        int d = static_cast<int>(raw & ((1u << c) - 1)) + carry;
        carry = d > half ? 1 : 0;
        digits[i * windows + w] = d - (carry << c);
      }
    }
  });

  std::vector<Point> sums(windows);
  std::vector<std::function<void()>> tasks;
  for (unsigned w = 0; w < windows; ++w)
    tasks.emplace_back([&, w] {
      std::vector<Point> buckets(half);
      for (size_t i = 0; i < n; ++i) {
        int d = digits[i * windows + w];
        if (d > 0) buckets[d - 1] += bases[i];
        else if (d < 0) buckets[-d - 1] += -bases[i];
      }
      // Σ b·bucket[b] as a running sum from the top bucket down.
      Point running, acc;
      for (size_t b = buckets.size(); b-- > 0;) {
        running += buckets[b];
        acc += running;
      }
      sums[w] = acc;
    });
  pool.forkJoin(tasks);
  Point result;
  for (unsigned w = windows; w-- > 0;) {
    for (unsigned j = 0; j < c; ++j) result = result.dbl();
    result += sums[w];
  }
  return result;
}

}  // namespace

G1 msm(std::span<const G1Affine> bases, std::span<const Fr> scalars) {
  return pippenger<G1Curve>(bases, scalars);
}

G2 msm(std::span<const G2Affine> bases, std::span<const Fr> scalars) {
  return pippenger<G2Curve>(bases, scalars);
}

}  // namespace ravo::bn254
