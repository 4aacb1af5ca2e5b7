/*
 * Draws field elements by rejection, since reducing modulo r instead would favour the small
 * residues.
 */
#include "bn254/random_source.h"

namespace ravo::bn254 {

Fr drawFr(RandomSource& source) {
  for (;;) {
    Limbs w;
    for (auto& x : w) x = source.nextU64();
    w[3] &= 0x3FFFFFFFFFFFFFFFull;
    if (!detail::geq(w, FrParams::kModulus)) return Fr::fromMontgomery(w);
  }
}

}  // namespace ravo::bn254
