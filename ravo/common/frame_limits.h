// The largest frames the node's request/response protocols read from a peer,
// length prefix not counted. Each reader passes its bound to `readLp`, so a
// peer can never make the node allocate more than this for one message.
//
// Constants; usable anywhere.
#pragma once

#include <cstdint>

namespace ravo {

// A filter subscribe request read by the service, and a message push read by
// the client: a relayed message of the largest size with its topics around it.
inline constexpr int64_t MaxFilterRequestSize = 1'601'536;
inline constexpr int64_t MaxFilterPushSize = 1'601'536;
// A filter subscribe response read by the client.
inline constexpr int64_t MaxFilterResponseSize = 65'536;

}  // namespace ravo
