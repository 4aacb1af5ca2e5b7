// The largest frames the node's light request/response protocols read from a
// peer. A peer announces a frame's length before sending it; reading refuses
// a longer one before taking any of its bytes, so what one stream can make a
// service hold stays bounded.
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

}  // namespace ravo
