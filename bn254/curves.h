// The groups of the BN254 curve: G1, the points of y² = x³ + 3 over Fq (all of
// prime order r), and G2, the order-r subgroup of the twist y² = x³ + 3/ξ over
// Fq2. `Jacobian<C>` holds a point as (X, Y, Z) with x = X/Z², y = Y/Z³ and
// Z = 0 at infinity, which is how sums are formed; `Affine<C>` is the reduced
// form that encodings, tables and pairings read.
//
// Plain values: copy them freely, use them from any thread.
#pragma once

#include <span>
#include <vector>

#include "bn254/towers.h"

namespace ravo::bn254 {

template <class F>
struct AffinePoint {
  F x, y;
  bool infinity = true;

  friend bool operator==(const AffinePoint& a, const AffinePoint& b) {
    return a.infinity == b.infinity && (a.infinity || (a.x == b.x && a.y == b.y));
  }
  AffinePoint operator-() const { return {x, -y, infinity}; }
};

struct G1Curve {
  using Field = Fq;
  static Fq b();
};
struct G2Curve {
  using Field = Fq2;
  static Fq2 b();
};

template <class C>
class Jacobian {
 public:
  using F = typename C::Field;
  using Affine = AffinePoint<F>;

  F x, y, z;  // z = 0 at infinity

  Jacobian() = default;
  Jacobian(const F& x_, const F& y_, const F& z_) : x(x_), y(y_), z(z_) {}
  Jacobian(const Affine& p) {  // NOLINT: an affine point is a point
    if (!p.infinity) {
      x = p.x;
      y = p.y;
      z = F::one();
    }
  }
  static Jacobian infinity() { return {}; }
  bool isInfinity() const { return z.isZero(); }

  Jacobian dbl() const;
  friend Jacobian operator+(const Jacobian& a, const Jacobian& b) { return a.add(b); }
  Jacobian& operator+=(const Jacobian& b) { return *this = add(b); }
  Jacobian& operator+=(const Affine& b) { return *this = addMixed(b); }
  Jacobian operator-() const { return {x, -y, z}; }
  friend Jacobian operator-(const Jacobian& a, const Jacobian& b) { return a + (-b); }
  Jacobian add(const Jacobian& b) const;
  Jacobian addMixed(const Affine& b) const;
  // k·P for a canonical scalar.
  Jacobian mul(const UInt256& k) const;
  Jacobian mul(const Fr& k) const { return mul(k.value()); }

  Affine toAffine() const;
  bool operator==(const Jacobian& b) const;
};

using G1 = Jacobian<G1Curve>;
using G2 = Jacobian<G2Curve>;
using G1Affine = G1::Affine;
using G2Affine = G2::Affine;

extern template class Jacobian<G1Curve>;
extern template class Jacobian<G2Curve>;

// The generators the proof systems agree on: (1, 2) and the twist point of
// EIP-197.
const G1Affine& g1Generator();
const G2Affine& g2Generator();

// Whether a finite point satisfies its curve's equation (infinity does).
bool isOnCurve(const G1Affine& p);
bool isOnCurve(const G2Affine& p);
// Whether a point of the twist lies in G2. It uses the endomorphism ψ (the
// Frobenius map carried to the twist), which acts on G2 as multiplication by
// 6x², x the curve's parameter: one short scalar product instead of one by r.
bool isInG2(const G2Affine& p);
// ψ: (x, y) ↦ (x̄·ξ^((q−1)/3), ȳ·ξ^((q−1)/2)).
G2 psi(const G2& p);

// Affine forms of many points with one inversion.
template <class C>
std::vector<typename Jacobian<C>::Affine> batchToAffine(std::span<const Jacobian<C>> points);

}  // namespace ravo::bn254
