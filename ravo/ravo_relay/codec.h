// What other parts of the node need to know of the relay without the router
// itself: its protocol id and the upper bound of its mesh degree, which the
// peer manager keeps enough relay connection slots for. Includes nothing of the
// router, so that the peer manager builds beside the gossipsub track.
//
// Constants only; usable from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace ravo {

// Offered ahead of the gossipsub ids; a relay peer is a peer with an open
// stream of this id.
inline constexpr std::string_view RavoRelayCodec = "/jiv/ravo/relay/2.0.0";

// The relay's `dHigh`: its router keeps at most this many peers in a topic's mesh.
inline constexpr int64_t RavoRelayDHigh = 8;

// A function of the relay type, not of a router: it needs none.
constexpr int64_t getDHigh() {
  return RavoRelayDHigh;
}

}  // namespace ravo
