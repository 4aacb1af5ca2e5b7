// The peer-exchange vocabulary: the protocol id, the status a failed request
// comes back with (`PeerExchangeResponseStatus`) and the answer of a successful
// one, a list of node records as their RLP bytes.
//
// Plain values; usable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/enums.h"
#include "foundation/results.h"

namespace ravo {

inline constexpr std::string_view RavoPeerExchangeCodec = "/jiv/ravo/peer-exchange/2.0.0-alpha1";

enum class PeerExchangeResponseStatusCode : uint32_t {
  UNKNOWN = 0,
  SUCCESS = 200,
  BAD_REQUEST = 400,
  BAD_RESPONSE = 401,
  TOO_MANY_REQUESTS = 429,
  SERVICE_UNAVAILABLE = 503,
  DIAL_FAILURE = 599,
};
RAVO_ENUM_NAMES(PeerExchangeResponseStatusCode, UNKNOWN, SUCCESS, BAD_REQUEST, BAD_RESPONSE,
                TOO_MANY_REQUESTS, SERVICE_UNAVAILABLE, DIAL_FAILURE)

struct PeerExchangeResponseStatus {
  PeerExchangeResponseStatusCode status_code = PeerExchangeResponseStatusCode::UNKNOWN;
  Opt<std::string> status_desc;
  friend bool operator==(const PeerExchangeResponseStatus&,
                         const PeerExchangeResponseStatus&) = default;
};

// "(status_code: <name>, status_desc: <text or none>)".
std::string toString(const PeerExchangeResponseStatus& s);

struct PeerExchangePeerInfo {
  Bytes enr;
};

struct PeerExchangeResponse {
  std::vector<PeerExchangePeerInfo> peerInfos;
  PeerExchangeResponseStatus status;
  // Not on the wire: the source address (`sourceAddressOf`) of the stream the
  // client read the answer from, which the peers it names are charged to in
  // the peer store; empty for an answer that no client read.
  std::string source;
};

}  // namespace ravo
