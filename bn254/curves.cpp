/*
 * Adds, doubles and scales points of both groups in Jacobian form, where sums need no field
 * inversion; that cost falls on toAffine and batchToAffine. mul is built from dbl and add, and
 * isInG2 from mul and psi. The formulas for sums never read the curve constant b, so they cannot
 * tell whether a point is on its curve; isOnCurve has to ask that separately.
 */
#include "bn254/curves.h"

namespace ravo::bn254 {

Fq G1Curve::b() {
  static const Fq b = Fq::fromU64(3);
  return b;
}

Fq2 G2Curve::b() {
  // 3/ξ with ξ = 9 + u. The inversion runs once, on the first call, because the result is static.
  static const Fq2 b = Fq2{Fq::fromU64(3), Fq::zero()} * Fq2{Fq::fromU64(9), Fq::one()}.inverse();
  return b;
}

template <class C>
Jacobian<C> Jacobian<C>::dbl() const {
  if (isInfinity()) return *this;
  // dbl-2009-l, for curves with a = 0.
  F a = x.square(), b = y.square(), c = b.square();
  // (x + y²)² − x² − y⁴ leaves 2xy², so d is 4xy², got with a squaring in place of a product.
  F d = ((x + b).square() - a - c).dbl();
  F e = a.dbl() + a;
  F f = e.square();
  Jacobian r;
  r.x = f - d.dbl();
  r.y = e * (d - r.x) - c.dbl().dbl().dbl();
  r.z = (y * z).dbl();
  return r;
}

template <class C>
Jacobian<C> Jacobian<C>::add(const Jacobian& o) const {
  if (isInfinity()) return o;
  if (o.isInfinity()) return *this;
  // add-2007-bl.
  F z1z1 = z.square(), z2z2 = o.z.square();
  // Both points are brought to a common denominator, so h = 0 means equal x and rr = 0 equal y.
  F u1 = x * z2z2, u2 = o.x * z1z1;
  F s1 = y * o.z * z2z2, s2 = o.y * z * z1z1;
  F h = u2 - u1;
  F rr = (s2 - s1).dbl();
  // With equal x the general formula would give z = 0 even for P + P, so equal points go to dbl;
  // opposite points do sum to infinity.
  if (h.isZero()) return rr.isZero() ? dbl() : infinity();
  F i = h.dbl().square();
  F j = h * i;
  F v = u1 * i;
  Jacobian r;
  r.x = rr.square() - j - v.dbl();
  r.y = rr * (v - r.x) - (s1 * j).dbl();
  r.z = ((z + o.z).square() - z1z1 - z2z2) * h;
  return r;
}

template <class C>
Jacobian<C> Jacobian<C>::addMixed(const Affine& o) const {
  if (o.infinity) return *this;
  if (isInfinity()) return Jacobian(o);
  // madd-2007-bl.
  F z1z1 = z.square();
  // The affine point has z = 1, so x and y of this point already stand for u1 and s1 of add.
  F u2 = o.x * z1z1, s2 = o.y * z * z1z1;
  F h = u2 - x;
  F rr = (s2 - y).dbl();
  if (h.isZero()) return rr.isZero() ? dbl() : infinity();
  F hh = h.square();
  F i = hh.dbl().dbl();
  F j = h * i;
  F v = x * i;
  Jacobian r;
  r.x = rr.square() - j - v.dbl();
  r.y = rr * (v - r.x) - (y * j).dbl();
  r.z = (z + h).square() - z1z1 - hh;
  return r;
}

template <class C>
Jacobian<C> Jacobian<C>::mul(const UInt256& k) const {
  // Four-bit windows over the scalar, most significant first.
  Jacobian table[16];
  // table[i] holds i·P. table[0] is never read, as zero nibbles are skipped, and table[2] = P + P
  // relies on add turning to dbl.
  table[1] = *this;
  for (int i = 2; i < 16; ++i) table[i] = table[i - 1] + *this;
  Jacobian acc;
  for (int i = 63; i >= 0; --i) {
    // Four doublings make room for the next nibble. For k = 0x25 acc stays at infinity through 62
    // zero nibbles, becomes 2P, then 32P + 5P = 37P.
    acc = acc.dbl().dbl().dbl().dbl();
    unsigned nibble = (k.words[i / 16] >> (4 * (i % 16))) & 15;
    if (nibble) acc += table[nibble];
  }
  return acc;
}

template <class C>
typename Jacobian<C>::Affine Jacobian<C>::toAffine() const {
  if (isInfinity()) return {};
  F zi = z.inverse(), zi2 = zi.square();
  return {x * zi2, y * zi2 * zi, false};
}

template <class C>
bool Jacobian<C>::operator==(const Jacobian& b) const {
  // The same point has many (X, Y, Z) forms, so the fractions are compared cross-multiplied.
  // Infinity is settled first, since z = 0 would make both products vanish.
  if (isInfinity() || b.isInfinity()) return isInfinity() == b.isInfinity();
  auto z1z1 = z.square(), z2z2 = b.z.square();
  return x * z2z2 == b.x * z1z1 && y * z2z2 * b.z == b.y * z1z1 * z;
}

template <class C>
std::vector<typename Jacobian<C>::Affine> batchToAffine(std::span<const Jacobian<C>> points) {
  using F = typename C::Field;
  std::vector<F> zs(points.size());
  for (size_t i = 0; i < points.size(); ++i) zs[i] = points[i].z;
  // Fq shares the work through batchInverse; Fq2 elements are inverted one by one.
  if constexpr (std::is_same_v<F, Fq>) {
    batchInverse<Fq>(zs);
  } else {
    for (auto& z : zs) z = z.inverse();
  }
  std::vector<typename Jacobian<C>::Affine> out(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    // The entry keeps its default value, which is infinity, so indices still match the input.
    if (points[i].isInfinity()) continue;
    F zi2 = zs[i].square();
    out[i] = {points[i].x * zi2, points[i].y * zi2 * zs[i], false};
  }
  return out;
}

// The templates are defined in this file, so a further curve needs its own instantiations here.
template class Jacobian<G1Curve>;
template class Jacobian<G2Curve>;
template std::vector<G1Affine> batchToAffine<G1Curve>(std::span<const G1>);
template std::vector<G2Affine> batchToAffine<G2Curve>(std::span<const G2>);

const G1Affine& g1Generator() {
  static const G1Affine g{Fq::fromU64(1), Fq::fromU64(2), false};
  return g;
}

const G2Affine& g2Generator() {
  static const G2Affine g{
      {Fq::fromText("10857046999023057135944570762232829481370756359578518086990519993285655852781"),
       Fq::fromText("11559732032986387107991004021392285783925812861821192530917403151452391805634")},
      {Fq::fromText("8495653923123431417604973247489272438418190587263600148770280649306958101930"),
       Fq::fromText("4082367875863433681332203403145435568316851327593401208105741076214120093531")},
      false};
  return g;
}

bool isOnCurve(const G1Affine& p) {
  return p.infinity || p.y.square() == p.x.square() * p.x + G1Curve::b();
}

bool isOnCurve(const G2Affine& p) {
  return p.infinity || p.y.square() == p.x.square() * p.x + G2Curve::b();
}

G2 psi(const G2& p) {
  const auto& k = frobeniusCoefficients();
  // z takes no coefficient: conjugation respects quotients, so k[2] and k[3] scale the affine x
  // and y directly.
  return {p.x.conjugate() * k[2], p.y.conjugate() * k[3], p.z.conjugate()};
}

bool isInG2(const G2Affine& p) {
  if (p.infinity) return true;
  // This must come before the comparison below, whose arithmetic does not involve b.
  if (!isOnCurve(p)) return false;
  // 6x² with x = 4965661367192848881.
  static const UInt256 sixXSquared = u256(6) * u256(4965661367192848881ull) * u256(4965661367192848881ull);
  G2 q(p);
  return psi(q) == q.mul(sixXSquared);
}

}  // namespace ravo::bn254
