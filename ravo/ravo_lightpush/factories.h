// The lightpush lines of the node's `ProtocolFactories`: the services and
// clients of both versions. The services read requests up to the relay's
// maximum message size and an envelope, so the caller gives that size.
//
// Fills the table once, before the node is made; the objects belong to the
// node's loop.
#pragma once

#include <cstdint>

#include "ravo/node/protocol_factories.h"

namespace ravo {

void addLightPushFactories(ProtocolFactories& factories, int64_t maxMessageSize);

}  // namespace ravo
