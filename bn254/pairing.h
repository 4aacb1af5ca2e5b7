// The optimal ate pairing e: G1 × G2 → GT ⊂ Fq12 of BN254: a Miller loop over
// 6x + 2 (x = 4965661367192848881) with the two Frobenius steps of the ate
// variant, then the final exponentiation to the power (q¹² − 1)/r.
//
// `G2Prepared` holds the line coefficients of one G2 point, so a point that is
// paired many times (a verifying key's) is walked once. Plain values: copy
// them freely, use them from any thread.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "bn254/curves.h"

namespace ravo::bn254 {

struct G2Prepared {
  struct Line {
    Fq2 a, b, c;
  };
  std::vector<Line> lines;
  bool infinity = true;

  explicit G2Prepared(const G2Affine& q);
  G2Prepared() = default;
};

// The product of the Miller loops of the pairs, before the final exponentiation.
// Pairs with a point at infinity contribute 1.
Fq12 millerLoop(std::span<const std::pair<G1Affine, const G2Prepared*>> pairs);
Fq12 finalExponentiation(const Fq12& f);

Fq12 pairing(const G1Affine& p, const G2Affine& q);
// Π e(Pᵢ, Qᵢ), with one final exponentiation for all.
Fq12 multiPairing(std::span<const std::pair<G1Affine, G2Affine>> pairs);

}  // namespace ravo::bn254
