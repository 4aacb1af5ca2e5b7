// `Fp<P>`: an element of a prime field of the BN254 curve, in Montgomery form
// on four 64-bit limbs (value · 2^256 mod p, least significant limb first).
// `Fr` is the scalar field of the curve's groups (the proof system's field),
// `Fq` the base field of the curve's coordinates. Both primes are below 2^254,
// which the multiplication relies on (its carries never reach a fifth limb).
//
// Plain value of 32 bytes: copy it freely, use it from any thread. Arithmetic
// never allocates and never fails; the inverse of zero is zero.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "foundation/uint256.h"

namespace ravo::bn254 {

using Limbs = std::array<uint64_t, 4>;

namespace detail {

using u128 = unsigned __int128;

constexpr bool geq(const Limbs& a, const Limbs& b) {
  for (int i = 3; i >= 0; --i)
    if (a[i] != b[i]) return a[i] > b[i];
  return true;
}

// a - b, and whether it borrowed.
constexpr bool subBorrow(Limbs& out, const Limbs& a, const Limbs& b) {
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    u128 d = u128(a[i]) - b[i] - borrow;
    out[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return borrow != 0;
}

constexpr uint64_t addCarry(Limbs& out, const Limbs& a, const Limbs& b) {
  uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    u128 s = u128(a[i]) + b[i] + carry;
    out[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return carry;
}

// -p^-1 mod 2^64, by Newton's iteration.
constexpr uint64_t montgomeryInv(uint64_t p0) {
  uint64_t inv = 1;
  for (int i = 0; i < 6; ++i) inv *= 2 - p0 * inv;
  return ~inv + 1;
}

// 2^k mod p for k up to 512, by doubling.
constexpr Limbs pow2Mod(const Limbs& p, int k) {
  Limbs v{1, 0, 0, 0};
  for (int i = 0; i < k; ++i) {
    uint64_t carry = addCarry(v, v, v);
    Limbs t{};
    if (carry || geq(v, p)) {
      subBorrow(t, v, p);
      v = t;
    }
  }
  return v;
}

}  // namespace detail

template <class P>
class Fp {
 public:
  static constexpr Limbs kModulus = P::kModulus;
  static constexpr uint64_t kInv = detail::montgomeryInv(P::kModulus[0]);
  static constexpr Limbs kR = detail::pow2Mod(P::kModulus, 256);
  static constexpr Limbs kR2 = detail::pow2Mod(P::kModulus, 512);

  constexpr Fp() = default;

  static constexpr Fp zero() { return Fp(); }
  static constexpr Fp one() { return fromMontgomery(kR); }
  static constexpr Fp fromU64(uint64_t v) { return fromMontgomery({v, 0, 0, 0}) * fromMontgomery(kR2); }
  // Limbs taken as the Montgomery form itself; they must be below p.
  static constexpr Fp fromMontgomery(const Limbs& m) {
    Fp f;
    f.m_ = m;
    return f;
  }
  // The value, or nothing when it is p or more.
  static std::optional<Fp> fromCanonical(const UInt256& v);
  // Any 256-bit value, reduced modulo p.
  static Fp fromReduced(const UInt256& v);
  // 32 little-endian bytes, reduced modulo p.
  static Fp fromBytesLE(std::span<const uint8_t, 32> bytes) {
    return fromReduced(UInt256::fromBytesLE(bytes));
  }
  // A decimal or "0x" hexadecimal constant of the code; reduced modulo p.
  static Fp fromText(std::string_view text);

  // The canonical value in [0, p).
  UInt256 value() const;
  std::array<uint8_t, 32> toBytesLE() const { return value().toBytesLE(); }
  const Limbs& montgomery() const { return m_; }

  bool isZero() const { return (m_[0] | m_[1] | m_[2] | m_[3]) == 0; }
  friend bool operator==(const Fp&, const Fp&) = default;

  friend constexpr Fp operator+(const Fp& a, const Fp& b) {
    // Below 2^255: the sum of two values below p never carries out.
    using detail::u128;
    u128 s = u128(a.m_[0]) + b.m_[0];
    uint64_t s0 = static_cast<uint64_t>(s);
    s = u128(a.m_[1]) + b.m_[1] + static_cast<uint64_t>(s >> 64);
    uint64_t s1 = static_cast<uint64_t>(s);
    s = u128(a.m_[2]) + b.m_[2] + static_cast<uint64_t>(s >> 64);
    uint64_t s2 = static_cast<uint64_t>(s);
    uint64_t s3 = a.m_[3] + b.m_[3] + static_cast<uint64_t>(s >> 64);
    return fromMontgomery(reduced({s0, s1, s2, s3}));
  }
  friend constexpr Fp operator-(const Fp& a, const Fp& b) {
    using detail::u128;
    u128 d = u128(a.m_[0]) - b.m_[0];
    uint64_t d0 = static_cast<uint64_t>(d);
    d = u128(a.m_[1]) - b.m_[1] - (static_cast<uint64_t>(d >> 64) & 1);
    uint64_t d1 = static_cast<uint64_t>(d);
    d = u128(a.m_[2]) - b.m_[2] - (static_cast<uint64_t>(d >> 64) & 1);
    uint64_t d2 = static_cast<uint64_t>(d);
    d = u128(a.m_[3]) - b.m_[3] - (static_cast<uint64_t>(d >> 64) & 1);
    uint64_t d3 = static_cast<uint64_t>(d);
    if (static_cast<uint64_t>(d >> 64) & 1) {
      // Borrowed: add p back.
      u128 s = u128(d0) + kModulus[0];
      d0 = static_cast<uint64_t>(s);
      s = u128(d1) + kModulus[1] + static_cast<uint64_t>(s >> 64);
      d1 = static_cast<uint64_t>(s);
      s = u128(d2) + kModulus[2] + static_cast<uint64_t>(s >> 64);
      d2 = static_cast<uint64_t>(s);
      d3 = d3 + kModulus[3] + static_cast<uint64_t>(s >> 64);
    }
    return fromMontgomery({d0, d1, d2, d3});
  }
  friend constexpr Fp operator-(const Fp& a) { return Fp() - a; }
  friend constexpr Fp operator*(const Fp& a, const Fp& b) {
    Fp r;
    r.m_ = mul(a.m_, b.m_);
    return r;
  }
  Fp& operator+=(const Fp& b) { return *this = *this + b; }
  Fp& operator-=(const Fp& b) { return *this = *this - b; }
  Fp& operator*=(const Fp& b) { return *this = *this * b; }
  constexpr Fp dbl() const { return *this + *this; }
  constexpr Fp square() const { return *this * *this; }

  // this^e.
  Fp pow(const UInt256& e) const;
  // The multiplicative inverse; zero for zero.
  Fp inverse() const;
  // A square root, or nothing for a non-square.
  std::optional<Fp> sqrt() const;
  // Whether the canonical value is above (p - 1) / 2, that is above that of -this.
  bool isLargerHalf() const;

 private:
  // Montgomery product (CIOS), unrolled. With p below 2^254 the running sum
  // stays within four limbs, so the two top words of the textbook form are
  // never needed.
  static constexpr Limbs mul(const Limbs& a, const Limbs& b) {
    using detail::u128;
    constexpr uint64_t p0 = kModulus[0], p1 = kModulus[1], p2 = kModulus[2], p3 = kModulus[3];
    uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0;
    auto round = [&](uint64_t bi) {
      u128 x = u128(a[0]) * bi + t0;
      uint64_t A = static_cast<uint64_t>(x >> 64), lo = static_cast<uint64_t>(x);
      uint64_t m = lo * kInv;
      uint64_t C = static_cast<uint64_t>((u128(m) * p0 + lo) >> 64);
      x = u128(a[1]) * bi + t1 + A;
      A = static_cast<uint64_t>(x >> 64);
      u128 y = u128(m) * p1 + static_cast<uint64_t>(x) + C;
      C = static_cast<uint64_t>(y >> 64);
      t0 = static_cast<uint64_t>(y);
      x = u128(a[2]) * bi + t2 + A;
      A = static_cast<uint64_t>(x >> 64);
      y = u128(m) * p2 + static_cast<uint64_t>(x) + C;
      C = static_cast<uint64_t>(y >> 64);
      t1 = static_cast<uint64_t>(y);
      x = u128(a[3]) * bi + t3 + A;
      A = static_cast<uint64_t>(x >> 64);
      y = u128(m) * p3 + static_cast<uint64_t>(x) + C;
      C = static_cast<uint64_t>(y >> 64);
      t2 = static_cast<uint64_t>(y);
      t3 = C + A;
    };
    round(b[0]);
    round(b[1]);
    round(b[2]);
    round(b[3]);
    return reduced({t0, t1, t2, t3});
  }

  // v − p when that does not borrow, else v; v must be below 2p.
  static constexpr Limbs reduced(const Limbs& v) {
    uint64_t r0 = v[0] - kModulus[0];
    uint64_t b = v[0] < kModulus[0];
    uint64_t r1 = v[1] - kModulus[1] - b;
    b = (v[1] < kModulus[1]) | ((v[1] == kModulus[1]) & b);
    uint64_t r2 = v[2] - kModulus[2] - b;
    b = (v[2] < kModulus[2]) | ((v[2] == kModulus[2]) & b);
    uint64_t r3 = v[3] - kModulus[3] - b;
    b = (v[3] < kModulus[3]) | ((v[3] == kModulus[3]) & b);
    return b ? v : Limbs{r0, r1, r2, r3};
  }

  Limbs m_{};
};

struct FrParams {
  static constexpr Limbs kModulus = {0x43e1f593f0000001, 0x2833e84879b97091, 0xb85045b68181585d,
                                     0x30644e72e131a029};
  static constexpr unsigned kTwoAdicity = 28;
  static constexpr uint64_t kNonResidue = 5;
};
struct FqParams {
  static constexpr Limbs kModulus = {0x3c208c16d87cfd47, 0x97816a916871ca8d, 0xb85045b68181585d,
                                     0x30644e72e131a029};
  static constexpr unsigned kTwoAdicity = 1;
  static constexpr uint64_t kNonResidue = 3;
};

using Fr = Fp<FrParams>;
using Fq = Fp<FqParams>;

extern template class Fp<FrParams>;
extern template class Fp<FqParams>;

// The moduli as integers.
inline UInt256 frModulus() {
  return UInt256{FrParams::kModulus};
}
inline UInt256 fqModulus() {
  return UInt256{FqParams::kModulus};
}

// Each element's inverse in place, with one inversion for all (zeros stay zero).
template <class F>
void batchInverse(std::span<F> values);

}  // namespace ravo::bn254
