// The largest frames the node's request-response protocols read from a peer.
// A hostile peer announces any length it likes; these bounds keep what one
// stream can make a service or a client hold to a request's worth. A request
// bound leaves room for every message the relay itself accepts.
//
// Plain constants and functions; usable from any thread.
#pragma once

#include <cstdint>

namespace ravo {

// Lightpush requests of both versions: a message of the relay's maximum size
// and the envelope around it.
inline constexpr int64_t lightpushRequestFrameLimit(int64_t maxMessageSize) {
  return maxMessageSize + 64 * 1024;
}
// Lightpush responses of both versions: an id, a status and a short text.
inline constexpr int64_t LightpushResponseFrameLimit = 64 * 1024;

}  // namespace ravo
