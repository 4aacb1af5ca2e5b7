// `RandomSource`: where the proof system takes its randomness from, a stream of
// 64-bit words. The prover and the key generators are handed one; the library
// above supplies the operating system's generator and a seeded ChaCha20 one,
// and tests their own fixed sources.
//
// A source belongs to the thread that uses it.
#pragma once

#include <cstdint>

#include "bn254/fp.h"

namespace ravo::bn254 {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual uint64_t nextU64() = 0;
};

// A uniformly random element: four words w0..w3 with the two top bits of w3
// cleared, drawn again while the 256-bit value is not below r. The value is
// taken as the element's Montgomery form, so the element is V · 2^−256 mod r.
Fr drawFr(RandomSource& source);

}  // namespace ravo::bn254
