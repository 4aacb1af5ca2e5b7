// Uniform random draws from an injected generator: an index below a bound and
// the in-place Fisher-Yates permutation of a list. The peer manager shuffles
// peers with them to break ties between equally suitable ones.
//
// The generator belongs to its owner's loop (see rng.h): every node draws from
// a generator of its own, never one shared across threads.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "libp2p/crypto/rng.h"

namespace ravo {

// A number from 0 to `bound` inclusive, each equally likely (rejection sampling
// over 64-bit draws, so no value is favoured).
uint64_t uniformUpTo(HmacDrbgContext& rng, uint64_t bound);

// Draws for many indices at once: the generator's output is taken in blocks,
// since each call of the generator costs more than the bytes it gives.
class UniformDraws {
 public:
  explicit UniformDraws(HmacDrbgContext& rng, size_t expected) : rng_(rng), expected_(expected) {}
  // As `uniformUpTo`.
  uint64_t upTo(uint64_t bound);

 private:
  uint64_t next();
  HmacDrbgContext& rng_;
  size_t expected_;
  std::vector<uint64_t> block_;
  size_t used_ = 0;
};

// Permutes the list in place (Fisher-Yates), every order equally likely; lists
// of 0 or 1 elements are left as they are.
template <class T>
void shuffle(HmacDrbgContext& rng, std::vector<T>& list) {
  if (list.size() < 2) return;
  UniformDraws draws(rng, list.size() - 1);
  for (size_t i = list.size(); i > 1; --i) {
    size_t j = static_cast<size_t>(draws.upTo(i - 1));
    if (j != i - 1) std::swap(list[i - 1], list[j]);
  }
}

}  // namespace ravo
