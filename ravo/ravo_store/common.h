// The store query vocabulary: the request a client sends (`StoreQueryRequest`),
// the answer (`StoreQueryResponse` of `RavoMessageKeyValue` entries), the
// store's error (`StoreError` with its `ErrorCode`) and the handler a store
// service answers queries with. The node core converts between these and the
// archive's queries; the store service and client put them on the wire.
//
// Plain values; copies are independent and usable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dravent/futures.h"
#include "foundation/enums.h"
#include "foundation/results.h"
#include "ravo/common/paging.h"
#include "ravo/ravo_core/message/digest.h"

namespace ravo {

inline constexpr std::string_view RavoStoreCodec = "/jiv/ravo/store-query/3.0.0";

struct StoreQueryRequest {
  std::string requestId;
  bool includeData = false;
  Opt<PubsubTopic> pubsubTopic;
  std::vector<ContentTopic> contentTopics;
  Opt<node::Timestamp> startTime;
  Opt<node::Timestamp> endTime;
  std::vector<RavoMessageHash> messageHashes;
  Opt<RavoMessageHash> paginationCursor;
  PagingDirection paginationForward = PagingDirection::BACKWARD;
  Opt<uint64_t> paginationLimit;
};

struct RavoMessageKeyValue {
  RavoMessageHash messageHash;
  Opt<RavoMessage> message;
  Opt<PubsubTopic> pubsubTopic;
};

struct StoreQueryResponse {
  std::string requestId;
  uint32_t statusCode = 0;
  std::string statusDesc;
  std::vector<RavoMessageKeyValue> messages;
  Opt<RavoMessageHash> paginationCursor;
};

enum class ErrorCode : uint32_t {
  UNKNOWN = 0,
  BAD_RESPONSE = 300,
  BAD_REQUEST = 400,
  TOO_MANY_REQUESTS = 429,
  SERVICE_UNAVAILABLE = 503,
  PEER_DIAL_FAILURE = 504,
};
RAVO_ENUM_NAMES(ErrorCode, UNKNOWN, BAD_RESPONSE, BAD_REQUEST, TOO_MANY_REQUESTS,
                SERVICE_UNAVAILABLE, PEER_DIAL_FAILURE)

// The code itself when it names a kind; UNKNOWN for every other number (200 too).
ErrorCode parse(uint32_t code);

struct StoreError {
  ErrorCode kind = ErrorCode::UNKNOWN;
  // BAD_RESPONSE and BAD_REQUEST; for PEER_DIAL_FAILURE what is known of why
  // (a connected peer that does not serve the protocol), else empty.
  std::string cause;
  // PEER_DIAL_FAILURE.
  std::string address;

  // 300 and 400 keep the text as cause, 504 as address; other codes keep nothing
  // (an unknown code is UNKNOWN).
  static StoreError init(uint32_t code, std::string text);
  friend bool operator==(const StoreError&, const StoreError&) = default;
};

// "TOO_MANY_REQUESTS", "SERVICE_UNAVAILABLE", "PEER_DIAL_FAILURE: <address>"
// (with ": <cause>" when one is known),
// "BAD_RESPONSE: <cause>", "BAD_REQUEST: <cause>", "UNKNOWN".
std::string toString(const StoreError& e);

using StoreQueryResult = Result<StoreQueryResponse, StoreError>;
using StoreQueryRequestHandler = std::function<Future<StoreQueryResult>(StoreQueryRequest)>;

}  // namespace ravo
