// The errors of peer discovery: `DiscoveryError` for a search or an
// advertisement that failed, and `AdvertiseError` for one refused for its
// arguments (a namespace, a time to live, a limit out of bounds).
//
// Plain types; usable from any thread.
#pragma once

#include "libp2p/errors.h"

namespace ravo {

RAVO_ERROR_CLASS(DiscoveryError, LPError);
RAVO_ERROR_CLASS(AdvertiseError, DiscoveryError);

}  // namespace ravo
