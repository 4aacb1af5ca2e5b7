// The extension fields above Fq that the curve's twist and the pairing live in:
// Fq2 = Fq[u] / (u² + 1), Fq6 = Fq2[v] / (v³ − ξ) with ξ = 9 + u, and
// Fq12 = Fq6[w] / (w² − v). An element's components are stored lowest first
// (c0 + c1·u, c0 + c1·v + c2·v², c0 + c1·w).
//
// Plain values: copy them freely, use them from any thread. The Frobenius
// constants are computed once, on first use, and only read afterwards.
#pragma once

#include <optional>

#include "bn254/fp.h"

namespace ravo::bn254 {

struct Fq2 {
  Fq c0, c1;

  static Fq2 zero() { return {}; }
  static Fq2 one() { return {Fq::one(), Fq::zero()}; }
  bool isZero() const { return c0.isZero() && c1.isZero(); }
  friend bool operator==(const Fq2&, const Fq2&) = default;

  friend Fq2 operator+(const Fq2& a, const Fq2& b) { return {a.c0 + b.c0, a.c1 + b.c1}; }
  friend Fq2 operator-(const Fq2& a, const Fq2& b) { return {a.c0 - b.c0, a.c1 - b.c1}; }
  friend Fq2 operator-(const Fq2& a) { return {-a.c0, -a.c1}; }
  friend Fq2 operator*(const Fq2& a, const Fq2& b) {
    Fq t0 = a.c0 * b.c0, t1 = a.c1 * b.c1;
    return {t0 - t1, (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1};
  }
  Fq2& operator+=(const Fq2& b) { return *this = *this + b; }
  Fq2& operator-=(const Fq2& b) { return *this = *this - b; }
  Fq2& operator*=(const Fq2& b) { return *this = *this * b; }
  Fq2 scale(const Fq& k) const { return {c0 * k, c1 * k}; }
  Fq2 dbl() const { return *this + *this; }
  Fq2 square() const {
    Fq t = c0 * c1;
    return {(c0 + c1) * (c0 - c1), t + t};
  }
  // Times ξ = 9 + u.
  Fq2 mulByNonResidue() const {
    Fq c0x8 = c0.dbl().dbl().dbl(), c1x8 = c1.dbl().dbl().dbl();
    return {c0x8 + c0 - c1, c1x8 + c1 + c0};
  }
  Fq2 conjugate() const { return {c0, -c1}; }
  // The q-th power, which is the conjugate.
  Fq2 frobenius() const { return conjugate(); }
  Fq2 inverse() const;
  Fq2 pow(const UInt256& e) const;
  std::optional<Fq2> sqrt() const;
};

struct Fq6 {
  Fq2 c0, c1, c2;

  static Fq6 zero() { return {}; }
  static Fq6 one() { return {Fq2::one(), {}, {}}; }
  bool isZero() const { return c0.isZero() && c1.isZero() && c2.isZero(); }
  friend bool operator==(const Fq6&, const Fq6&) = default;

  friend Fq6 operator+(const Fq6& a, const Fq6& b) { return {a.c0 + b.c0, a.c1 + b.c1, a.c2 + b.c2}; }
  friend Fq6 operator-(const Fq6& a, const Fq6& b) { return {a.c0 - b.c0, a.c1 - b.c1, a.c2 - b.c2}; }
  friend Fq6 operator-(const Fq6& a) { return {-a.c0, -a.c1, -a.c2}; }
  friend Fq6 operator*(const Fq6& a, const Fq6& b);
  Fq6& operator*=(const Fq6& b) { return *this = *this * b; }
  Fq6 square() const { return *this * *this; }
  // Times v.
  Fq6 mulByNonResidue() const { return {c2.mulByNonResidue(), c0, c1}; }
  Fq6 scale(const Fq2& k) const { return {c0 * k, c1 * k, c2 * k}; }
  // Times b0 + b1·v.
  Fq6 mulBy01(const Fq2& b0, const Fq2& b1) const;
  Fq6 frobenius() const;
  Fq6 inverse() const;
};

struct Fq12 {
  Fq6 c0, c1;

  static Fq12 one() { return {Fq6::one(), {}}; }
  bool isOne() const { return *this == one(); }
  friend bool operator==(const Fq12&, const Fq12&) = default;

  friend Fq12 operator*(const Fq12& a, const Fq12& b);
  Fq12& operator*=(const Fq12& b) { return *this = *this * b; }
  Fq12 square() const;
  // The square of an element of the cyclotomic subgroup (of order q⁴ − q² + 1,
  // where the final exponentiation's easy part lands), by Granger and Scott's
  // formulas: cheaper than `square`, and wrong for any other element.
  Fq12 cyclotomicSquare() const;
  // The q^6-th power; the inverse of an element of the cyclotomic subgroup.
  Fq12 conjugate() const { return {c0, -c1}; }
  Fq12 frobenius() const;
  Fq12 inverse() const;
  Fq12 pow(const UInt256& e) const;
  // Times the sparse element a0 + a1·w + a3·w³ (w-powers of the line values).
  Fq12 mulByLine(const Fq2& a0, const Fq2& a1, const Fq2& a3) const;
};

// ξ^(k·(q−1)/6) for k = 0..5: the factors by which the Frobenius map scales the
// coefficient of w^k.
const std::array<Fq2, 6>& frobeniusCoefficients();

}  // namespace ravo::bn254
