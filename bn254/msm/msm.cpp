#include "bn254/msm/msm.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>

#include "foundation/parallel.h"

namespace ravo::bn254 {

namespace {

// The fewest buckets a task takes: fewer would leave its passes too short to
// share an inversion among many additions.
constexpr size_t MinRangeBuckets = 128;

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

// k·P for a k of a few bits, by doubling and adding from the top bit.
template <class C>
Jacobian<C> timesSmall(const Jacobian<C>& p, size_t k) {
  Jacobian<C> acc;
  for (int bit = std::bit_width(k) - 1; bit >= 0; --bit) {
    acc = acc.dbl();
    if ((k >> bit) & 1) acc += p;
  }
  return acc;
}

// Each value's inverse in place (none may be zero), with one inversion.
template <class F>
void invertAll(std::vector<F>& v, std::vector<F>& prefix) {
  prefix.resize(v.size());
  F acc = F::one();
  for (size_t i = 0; i < v.size(); ++i) {
    prefix[i] = acc;
    acc *= v[i];
  }
  F inv = acc.inverse();
  for (size_t i = v.size(); i-- > 0;) {
    F x = v[i];
    v[i] = inv * prefix[i];
    inv *= x;
  }
}

// Σ d·P over one window's digits, with the buckets kept affine: the points of
// a pass go to distinct buckets, so their chord slopes share one inversion
// (about six products an addition instead of eleven). A point whose bucket is
// already taken in this pass waits for the next.
//
// The window's buffers live in a per-thread scratch that keeps its capacity
// from call to call: window sums run on the pool's workers, and buffers freed
// there after each proof leave the workers' malloc arenas fragmented, so that
// a process making proofs one after another kept growing.
template <class C>
struct WindowScratch {
  struct Item {
    uint32_t bucket, point;
    bool negate;
  };
  std::vector<typename Jacobian<C>::Affine> bucket;
  std::vector<Item> todo, next, batch;
  std::vector<typename C::Field> den, prefix;
  std::vector<uint8_t> busy;
  std::vector<Jacobian<C>> rest;

  // Products beyond this many points give their buffers back, so that one
  // large product does not leave each worker holding its size for good.
  static constexpr size_t KeptPoints = size_t{1} << 16;
  void releaseAfter(size_t n) {
    if (n > KeptPoints) *this = WindowScratch{};
  }
};

// Σ (lo + b + 1)·P over the points whose digit in this window falls in the
// buckets [lo, lo + buckets), as `windowSum` below.
template <class C>
Jacobian<C> windowSum(std::span<const typename Jacobian<C>::Affine> bases, std::span<const int32_t> digits,
                      size_t lo, size_t buckets) {
  using Point = Jacobian<C>;
  using Affine = typename Point::Affine;
  using F = typename C::Field;
  using Item = typename WindowScratch<C>::Item;
  static thread_local WindowScratch<C> scratch;
  const size_t n = bases.size();
  auto& bucket = scratch.bucket;
  auto& todo = scratch.todo;
  auto& next = scratch.next;
  auto& batch = scratch.batch;
  auto& den = scratch.den;
  auto& prefix = scratch.prefix;
  auto& busy = scratch.busy;
  auto& rest = scratch.rest;
  bucket.assign(buckets, Affine{});
  busy.assign(buckets, 0);
  todo.clear();
  rest.clear();
  todo.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const int d = digits[i];
    // One unsigned comparison keeps the digits of this range of buckets.
    const auto b = static_cast<uint32_t>((d > 0 ? d : -d) - 1) - static_cast<uint32_t>(lo);
    if (d != 0 && b < buckets && !bases[i].infinity)
      todo.push_back({b, static_cast<uint32_t>(i), d < 0});
  }
  auto pointOf = [&](const Item& it) { return it.negate ? -bases[it.point] : bases[it.point]; };
  while (!todo.empty()) {
    batch.clear();
    den.clear();
    next.clear();
    for (const Item& it : todo) {
      if (busy[it.bucket] || batch.size() >= buckets) {
        next.push_back(it);
        continue;
      }
      Affine& b = bucket[it.bucket];
      Affine p = pointOf(it);
      if (b.infinity) {
        b = p;
      } else if (b.x == p.x) {
        // A doubling or a cancellation: rare enough for the general formulas.
        b = (Point(b) + Point(p)).toAffine();
      } else {
        busy[it.bucket] = 1;
        batch.push_back(it);
        den.push_back(p.x - b.x);
      }
    }
    invertAll(den, prefix);
    for (size_t j = 0; j < batch.size(); ++j) {
      Affine& b = bucket[batch[j].bucket];
      Affine p = pointOf(batch[j]);
      F lambda = (p.y - b.y) * den[j];
      F x3 = lambda.square() - b.x - p.x;
      b.y = lambda * (b.x - x3) - b.y;
      b.x = x3;
      busy[batch[j].bucket] = 0;
    }
    std::swap(todo, next);
    // A pass that found few free buckets (the top windows have few digits)
    // would pay an inversion for a handful of additions: the rest goes to
    // Jacobian buckets instead.
    if (batch.size() < 64) break;
  }
  if (!todo.empty()) {
    rest.assign(buckets, Point{});
    for (const Item& it : todo) rest[it.bucket] += pointOf(it);
  }
  // Σ (b + 1)·bucket[b] as a running sum from the top bucket down; the range's
  // offset adds lo times the sum of all its buckets.
  Point running, acc;
  for (size_t b = buckets; b-- > 0;) {
    running += bucket[b];
    if (!rest.empty()) running += rest[b];
    acc += running;
  }
  scratch.releaseAfter(n);
  if (lo != 0) acc += timesSmall(running, lo);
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
  // Window by window, so that a window's digits are one run of memory.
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
        digits[w * n + i] = d - (carry << c);
      }
    }
  });

  // A task a window was too coarse: a few more windows than threads left most
  // threads idle through the last round. Each window's buckets are split into
  // ranges, a task each, enough of them for every thread to get several; a
  // range costs only its own buckets, so the split adds no work but a scan of
  // the window's digits and a small multiple per range.
  const size_t threads = pool.threads() + 1;  // the caller helps
  const size_t wanted = (8 * threads + windows - 1) / windows;
  const size_t parts = std::clamp<size_t>(wanted, 1, std::max<size_t>(1, size_t(half) / MinRangeBuckets));
  std::vector<Point> sums(size_t(windows) * parts);
  std::vector<std::function<void()>> tasks;
  tasks.reserve(sums.size());
  for (unsigned w = 0; w < windows; ++w)
    for (size_t r = 0; r < parts; ++r)
      tasks.emplace_back([&, w, r] {
        const size_t lo = size_t(half) * r / parts, hi = size_t(half) * (r + 1) / parts;
        sums[w * parts + r] =
            windowSum<C>(bases.first(n), std::span(digits).subspan(size_t(w) * n, n), lo, hi - lo);
      });
  pool.forkJoin(tasks);
  Point result;
  for (unsigned w = windows; w-- > 0;) {
    for (unsigned j = 0; j < c; ++j) result = result.dbl();
    for (size_t r = 0; r < parts; ++r) result += sums[w * parts + r];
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
