// Seeded random elements of the BN254 fields and groups, and their JSON forms
// for the oracle scripts (decimal strings; points affine, null at infinity).
#pragma once

#include <random>
#include <string>

#include "bn254/curves.h"
#include "json_lite.h"

namespace ravo::bn254::testing {

// The four 64-bit draws form a value of up to 2^256 − 1, which fromReduced brings below the
// field's modulus. Braces evaluate left to right, so a seed fixes the element.
template <class F>
F randomField(std::mt19937_64& rng) {
  return F::fromReduced(UInt256{{rng(), rng(), rng(), rng()}});
}
inline Fq2 randomFq2(std::mt19937_64& rng) {
  return {randomField<Fq>(rng), randomField<Fq>(rng)};
}
inline Fq6 randomFq6(std::mt19937_64& rng) {
  return {randomFq2(rng), randomFq2(rng), randomFq2(rng)};
}
inline Fq12 randomFq12(std::mt19937_64& rng) {
  return {randomFq6(rng), randomFq6(rng)};
}
inline G1 randomG1(std::mt19937_64& rng) {
  return G1(g1Generator()).mul(randomField<Fr>(rng));
}
// A multiple of the generator stays in the group of order r, which a random point of the twist
// need not do.
inline G2 randomG2(std::mt19937_64& rng) {
  return G2(g2Generator()).mul(randomField<Fr>(rng));
}

template <class F>
std::string dec(const F& f) {
  return "\"" + toString(f.value()) + "\"";
}
inline std::string dec(const Fq2& f) {
  return "[" + dec(f.c0) + "," + dec(f.c1) + "]";
}
// Left without brackets so that dec of an Fq12 can join two of these into one array of twelve
// strings.
inline std::string flat(const Fq6& f) {
  return dec(f.c0.c0) + "," + dec(f.c0.c1) + "," + dec(f.c1.c0) + "," + dec(f.c1.c1) + "," +
         dec(f.c2.c0) + "," + dec(f.c2.c1);
}
inline std::string dec(const Fq12& f) {
  return "[" + flat(f.c0) + "," + flat(f.c1) + "]";
}
template <class F>
std::string dec(const AffinePoint<F>& p) {
  return p.infinity ? "null" : "[" + dec(p.x) + "," + dec(p.y) + "]";
}
// Equal points can have different Jacobian coordinates; going through the affine form gives them
// one text.
template <class C>
std::string dec(const Jacobian<C>& p) {
  return dec(p.toAffine());
}

// Our JSON form of the oracle's answer, for comparing texts.
inline std::string text(const ravo::testing::Json& j) {
  using ravo::testing::Json;
  switch (j.kind) {
    case Json::Null:
      return "null";
    case Json::String:
      return "\"" + j.str + "\"";
    case Json::Array: {
      std::string s = "[";
      for (size_t i = 0; i < j.arr.size(); ++i) s += (i ? "," : "") + text(j.arr[i]);
      return s + "]";
    }
    // No text built by dec is "?", so an answer of another kind fails the comparison.
    default:
      return "?";
  }
}

}  // namespace ravo::bn254::testing
