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
    Fp r;
    detail::addCarry(r.m_, a.m_, b.m_);
    r.reduceOnce();
    return r;
  }
  friend constexpr Fp operator-(const Fp& a, const Fp& b) {
    Fp r;
    if (detail::subBorrow(r.m_, a.m_, b.m_)) detail::addCarry(r.m_, r.m_, kModulus);
    return r;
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
  constexpr void reduceOnce() {
    Limbs t{};
    if (!detail::subBorrow(t, m_, kModulus)) m_ = t;
  }

  // Montgomery product (CIOS). With p below 2^254 the running sum stays within
  // four limbs, so the two top words of the textbook form are never needed.
  static constexpr Limbs mul(const Limbs& a, const Limbs& b) {
    using detail::u128;
    Limbs t{};
    for (int i = 0; i < 4; ++i) {
      u128 p0 = u128(a[0]) * b[i] + t[0];
      uint64_t A = static_cast<uint64_t>(p0 >> 64);
      uint64_t t0 = static_cast<uint64_t>(p0);
      uint64_t m = t0 * kInv;
      uint64_t C = static_cast<uint64_t>((u128(m) * kModulus[0] + t0) >> 64);
      for (int j = 1; j < 4; ++j) {
        u128 pj = u128(a[j]) * b[i] + t[j] + A;
        A = static_cast<uint64_t>(pj >> 64);
        u128 qj = u128(m) * kModulus[j] + static_cast<uint64_t>(pj) + C;
        C = static_cast<uint64_t>(qj >> 64);
        t[j - 1] = static_cast<uint64_t>(qj);
      }
      t[3] = C + A;
    }
    Limbs r{};
    if (!detail::subBorrow(r, t, kModulus)) return r;
    return t;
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
