// Request ids of the request-response protocols (store queries, lightpush).
//
// Draws from the caller's generator, which belongs to the caller's loop.
#pragma once

#include <string>

#include "libp2p/crypto/rng.h"

namespace ravo {

// 10 random bytes as 20 lower-case hexadecimal digits.
std::string generateRequestId(HmacDrbgContext& rng);

}  // namespace ravo
