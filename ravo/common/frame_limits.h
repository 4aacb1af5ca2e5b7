// The largest frames the node's light request/response protocols read from a
// peer, length prefix not counted. A peer announces a frame's length before
// sending it; reading refuses a longer one before taking any of its bytes, so
// what one stream can make a service hold stays bounded.
//
// Constants and pure functions; usable from any thread.
#pragma once

#include <cstdint>

namespace ravo {

// The request frame of every light service.
inline constexpr int64_t MaxRpcRequestSize = 1'601'536;
// Room for a reply's own fields beside the messages it carries.
inline constexpr int64_t RpcResponseOverhead = 65'536;

// A full store page (100 entries) of the largest messages the node relays.
constexpr int64_t maxStoreResponseSize(int64_t maxMessageSize) {
  return 100 * maxMessageSize + RpcResponseOverhead;
}

// Peer exchange, both ways: an answer of at most 60 records of at most 300
// bytes each fits far below it.
inline constexpr int64_t PeerExchangeMaxFrameSize = MaxRpcRequestSize;
// Metadata, both ways.
inline constexpr int64_t MetadataMaxMessageSize = 1'024;

}  // namespace ravo
