#include "libp2p/crypto/shuffle.h"

#include <array>
#include <cstring>
#include <limits>

namespace ravo {

uint64_t uniformUpTo(HmacDrbgContext& rng, uint64_t bound) {
  if (bound == 0) return 0;
  auto draw = [&] {
    auto bytes = rng.generate<8>();
    uint64_t v;
    std::memcpy(&v, bytes.data(), sizeof v);
    return v;
  };
  if (bound == std::numeric_limits<uint64_t>::max()) return draw();
  const uint64_t range = bound + 1;
  // The largest multiple of `range` that fits: draws at or above it would
  // favour the low values, so they are drawn again.
  const uint64_t limit =
      std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % range;
  for (;;) {
    uint64_t v = draw();
    if (v < limit) return v % range;
  }
}

}  // namespace ravo
