#include "bn254/towers.h"

namespace ravo::bn254 {

Fq2 Fq2::inverse() const {
  Fq n = (c0.square() + c1.square()).inverse();
  return {c0 * n, -(c1 * n)};
}

Fq2 Fq2::pow(const UInt256& e) const {
  Fq2 result = one();
  for (int i = 255; i >= 0; --i) {
    result = result.square();
    if ((e.words[i / 64] >> (i % 64)) & 1) result *= *this;
  }
  return result;
}

std::optional<Fq2> Fq2::sqrt() const {
  // With u² = −1, (x0 + x1·u)² = a0 + a1·u gives x0² − x1² = a0 and 2·x0·x1 = a1,
  // so x0² = (a0 ± |a|) / 2 with |a| the root of the norm a0² + a1².
  if (c1.isZero()) {
    if (auto s = c0.sqrt()) return Fq2{*s, Fq::zero()};
    if (auto s = (-c0).sqrt()) return Fq2{Fq::zero(), *s};
    return std::nullopt;
  }
  auto norm = (c0.square() + c1.square()).sqrt();
  if (!norm) return std::nullopt;
  const Fq half = Fq::fromU64(2).inverse();
  auto x0 = ((c0 + *norm) * half).sqrt();
  if (!x0) x0 = ((c0 - *norm) * half).sqrt();
  if (!x0 || x0->isZero()) return std::nullopt;
  Fq2 root{*x0, c1 * (x0->dbl()).inverse()};
  if (root.square() != *this) return std::nullopt;
  return root;
}

Fq6 operator*(const Fq6& a, const Fq6& b) {
  Fq2 t0 = a.c0 * b.c0, t1 = a.c1 * b.c1, t2 = a.c2 * b.c2;
  return {((a.c1 + a.c2) * (b.c1 + b.c2) - t1 - t2).mulByNonResidue() + t0,
          (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1 + t2.mulByNonResidue(),
          (a.c0 + a.c2) * (b.c0 + b.c2) - t0 - t2 + t1};
}

Fq6 Fq6::mulBy01(const Fq2& b0, const Fq2& b1) const {
  Fq2 t0 = c0 * b0, t1 = c1 * b1;
  return {(c2 * b1).mulByNonResidue() + t0, (c0 + c1) * (b0 + b1) - t0 - t1, c2 * b0 + t1};
}

Fq6 Fq6::frobenius() const {
  const auto& k = frobeniusCoefficients();
  // v = w², so the coefficient of v^i scales as that of w^(2i).
  return {c0.frobenius(), c1.frobenius() * k[2], c2.frobenius() * k[4]};
}

Fq6 Fq6::inverse() const {
  Fq2 t0 = c0.square() - (c1 * c2).mulByNonResidue();
  Fq2 t1 = c2.square().mulByNonResidue() - c0 * c1;
  Fq2 t2 = c1.square() - c0 * c2;
  Fq2 d = (c0 * t0 + (c2 * t1 + c1 * t2).mulByNonResidue()).inverse();
  return {t0 * d, t1 * d, t2 * d};
}

Fq12 operator*(const Fq12& a, const Fq12& b) {
  Fq6 t0 = a.c0 * b.c0, t1 = a.c1 * b.c1;
  return {t0 + t1.mulByNonResidue(), (a.c0 + a.c1) * (b.c0 + b.c1) - t0 - t1};
}

Fq12 Fq12::square() const {
  // (c0 + c1·w)² = c0² + c1²·v + 2·c0·c1·w, with two products instead of three.
  Fq6 t = c0 * c1;
  Fq6 s = (c0 + c1) * (c0 + c1.mulByNonResidue());
  return {s - t - t.mulByNonResidue(), t + t};
}

Fq12 Fq12::cyclotomicSquare() const {
  // Seen over Fq4 = Fq2[y]/(y² − ξ): the pairs (z0, z1), (z2, z3), (z4, z5)
  // are squared as Fq4 elements, then recombined.
  Fq2 z0 = c0.c0, z4 = c0.c1, z3 = c0.c2, z2 = c1.c0, z1 = c1.c1, z5 = c1.c2;
  auto fq4Square = [](const Fq2& a, const Fq2& b, Fq2& lo, Fq2& hi) {
    Fq2 t = a * b;
    lo = (a + b) * (a + b.mulByNonResidue()) - t - t.mulByNonResidue();
    hi = t.dbl();
  };
  Fq2 t0, t1, t2, t3, t4, t5;
  fq4Square(z0, z1, t0, t1);
  fq4Square(z2, z3, t2, t3);
  fq4Square(z4, z5, t4, t5);
  z0 = (t0 - z0).dbl() + t0;
  z1 = (t1 + z1).dbl() + t1;
  Fq2 t = t5.mulByNonResidue();
  z2 = (t + z2).dbl() + t;
  z3 = (t4 - z3).dbl() + t4;
  z4 = (t2 - z4).dbl() + t2;
  z5 = (t3 + z5).dbl() + t3;
  return {{z0, z4, z3}, {z2, z1, z5}};
}

Fq12 Fq12::frobenius() const {
  const auto& k = frobeniusCoefficients();
  // Coefficient of w^i: c0.c0 → w⁰, c1.c0 → w¹, c0.c1 → w², c1.c1 → w³,
  // c0.c2 → w⁴, c1.c2 → w⁵.
  return {{c0.c0.frobenius(), c0.c1.frobenius() * k[2], c0.c2.frobenius() * k[4]},
          {c1.c0.frobenius() * k[1], c1.c1.frobenius() * k[3], c1.c2.frobenius() * k[5]}};
}

Fq12 Fq12::inverse() const {
  Fq6 d = (c0.square() - c1.square().mulByNonResidue()).inverse();
  return {c0 * d, -(c1 * d)};
}

Fq12 Fq12::pow(const UInt256& e) const {
  Fq12 result = one();
  for (int i = 255; i >= 0; --i) {
    result = result.square();
    if ((e.words[i / 64] >> (i % 64)) & 1) result *= *this;
  }
  return result;
}

Fq12 Fq12::mulByLine(const Fq2& a0, const Fq2& a1, const Fq2& a3) const {
  // The sparse factor is l0 + l1·w with l0 = a0 and l1 = a1 + a3·v.
  Fq6 t0 = c0.scale(a0);
  Fq6 t1 = c1.mulBy01(a1, a3);
  Fq6 mid = (c0 + c1).mulBy01(a0 + a1, a3);
  return {t0 + t1.mulByNonResidue(), mid - t0 - t1};
}

const std::array<Fq2, 6>& frobeniusCoefficients() {
  static const std::array<Fq2, 6> k = [] {
    const Fq2 xi{Fq::fromU64(9), Fq::one()};
    Fq2 step = xi.pow((fqModulus() - u256(1)) / u256(6));
    std::array<Fq2, 6> out;
    out[0] = Fq2::one();
    for (int i = 1; i < 6; ++i) out[i] = out[i - 1] * step;
    return out;
  }();
  return k;
}

}  // namespace ravo::bn254
