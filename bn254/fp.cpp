/*
 * Carries field elements in and out of Montgomery form and computes powers, roots and inverses.
 * Integers enter by a product with 2^512 mod p and leave through value(); inverse() and sqrt()
 * rest on pow(). A further field needs its own explicit instantiation at the end.
 */
#include "bn254/fp.h"

#include <vector>

namespace ravo::bn254 {

template <class P>
std::optional<Fp<P>> Fp<P>::fromCanonical(const UInt256& v) {
  if (detail::geq(v.words, kModulus)) return std::nullopt;
  // The product divides by 2^256, so v · 2^512 / 2^256 leaves v · 2^256.
  return fromMontgomery(v.words) * fromMontgomery(kR2);
}

template <class P>
Fp<P> Fp<P>::fromReduced(const UInt256& v) {
  // p is above 2^253.6, so at most five subtractions bring any 256-bit value below it.
  Limbs w = v.words;
  while (detail::geq(w, kModulus)) detail::subBorrow(w, w, kModulus);
  return fromMontgomery(w) * fromMontgomery(kR2);
}

template <class P>
Fp<P> Fp<P>::fromText(std::string_view text) {
  bool hex = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  return fromReduced(UInt256::parse(text, hex ? 16 : 10));
}

template <class P>
UInt256 Fp<P>::value() const {
  // Multiplying by 1 in Montgomery form divides by 2^256.
  return UInt256{mul(m_, Limbs{1, 0, 0, 0})};
}

template <class P>
Fp<P> Fp<P>::pow(const UInt256& e) const {
  Fp result = one();
  for (int i = 255; i >= 0; --i) {
    result = result.square();
    if ((e.words[i / 64] >> (i % 64)) & 1) result *= *this;
  }
  return result;
}

template <class P>
Fp<P> Fp<P>::inverse() const {
  // Fermat: a^(p − 2) · a = 1 for nonzero a.
  return pow(UInt256{kModulus} - u256(2));
}

template <class P>
bool Fp<P>::isLargerHalf() const {
  UInt256 half = UInt256{kModulus} >> 1;
  return !(value() <= half);
}

template <class P>
std::optional<Fp<P>> Fp<P>::sqrt() const {
  if (isZero()) return zero();
  const UInt256 p{kModulus};
  if constexpr (P::kTwoAdicity == 1) {
    Fp root = pow((p + u256(1)) >> 2);
    // p mod 4 is 3 here; a non-square yields a root of its negative, hence the check.
    if (root.square() != *this) return std::nullopt;
    return root;
  } else {
    // Tonelli and Shanks: p - 1 = 2^s · t with t odd.
    constexpr unsigned s = P::kTwoAdicity;
    UInt256 t = (p - u256(1)) >> s;
    Fp z = fromU64(P::kNonResidue).pow(t);
    // x² = this · b holds from here on, so x is the root once b is one.
    Fp x = pow((t + u256(1)) >> 1);
    Fp b = pow(t);
    unsigned m = s;
    while (b != one()) {
      unsigned i = 0;
      // i becomes the least number of squarings taking b to one; reaching m proves a non-square.
      for (Fp b2 = b; b2 != one(); b2 = b2.square())
        if (++i == m) return std::nullopt;
      Fp c = z;
      for (unsigned j = 0; j + i + 1 < m; ++j) c = c.square();
      x *= c;
      z = c.square();
      b *= z;
      m = i;
    }
    return x;
  }
}

template <class F>
void batchInverse(std::span<F> values) {
  std::vector<F> prefix(values.size());
  F acc = F::one();
  for (size_t i = 0; i < values.size(); ++i) {
    prefix[i] = acc;
    // A zero would wipe out the shared product.
    if (!values[i].isZero()) acc *= values[i];
  }
  F inv = acc.inverse();
  for (size_t i = values.size(); i-- > 0;) {
    if (values[i].isZero()) continue;
    F v = values[i];
    // For values a, b: inv starts as 1/(ab), times prefix a gives 1/b, then times b gives 1/a.
    values[i] = inv * prefix[i];
    inv *= v;
  }
}

template class Fp<FrParams>;
template class Fp<FqParams>;
template void batchInverse<Fr>(std::span<Fr>);
template void batchInverse<Fq>(std::span<Fq>);

}  // namespace ravo::bn254
