/*
 * Hex-encodes bytes drawn from the caller's generator, two digits for each.
 */
#include "ravo/common/utils/requests.h"

#include "foundation/bytes.h"

namespace ravo {

std::string generateRequestId(HmacDrbgContext& rng) {
  auto bytes = rng.generate<10>();
  return toHex(ByteView(bytes));
}

}  // namespace ravo
