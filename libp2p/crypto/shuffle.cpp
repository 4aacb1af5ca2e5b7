#include "libp2p/crypto/shuffle.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>

namespace ravo {

namespace {

template <class Draw>
uint64_t below(uint64_t bound, Draw draw) {
  if (bound == 0) return 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (bound == kMax) return draw();
  const uint64_t range = bound + 1;
  // The largest multiple of `range` that fits: draws at or above it would
  // favour the low values, so they are drawn again.
  const uint64_t limit = kMax - kMax % range;
  for (;;) {
    uint64_t v = draw();
    if (v < limit) return v % range;
  }
}

}  // namespace

uint64_t uniformUpTo(HmacDrbgContext& rng, uint64_t bound) {
  return below(bound, [&] {
    auto bytes = rng.generate<8>();
    uint64_t v;
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
  });
}

uint64_t UniformDraws::next() {
  if (used_ == block_.size()) {
    // The expected count first, then small blocks for the rare redraws.
    block_.assign(std::max<size_t>(expected_, 4), 0);
    expected_ = 4;
    rng_.generate(std::span<uint8_t>(reinterpret_cast<uint8_t*>(block_.data()),
                                     block_.size() * sizeof(uint64_t)));
    used_ = 0;
  }
  return block_[used_++];
}

uint64_t UniformDraws::upTo(uint64_t bound) {
  return below(bound, [&] { return next(); });
}

}  // namespace ravo
