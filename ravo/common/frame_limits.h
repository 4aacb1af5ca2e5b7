// The largest message each node protocol reads from a peer, its length prefix
// not counted. A frame announced above its protocol's bound is refused by the
// stream layer before any of it is buffered, so these numbers are what a peer
// can make the node hold per stream.
//
// Constants; usable from any thread.
#pragma once

#include <cstdint>

namespace ravo {

// Peer exchange, both ways: an answer of at most 60 records of at most 300
// bytes each fits far below it.
inline constexpr int64_t PeerExchangeMaxFrameSize = 1'601'536;
// Metadata, both ways.
inline constexpr int64_t MetadataMaxMessageSize = 1'024;

}  // namespace ravo
