// The filter protocol's vocabulary shared by the service, the client and the
// node: its two protocol ids and the subscribe error (`FilterSubscribeError`)
// with the result a subscribe, unsubscribe, unsubscribe-all or ping comes back
// as. A failed response carries the kind's number as its status code and the
// error's text form as its description.
//
// Plain values; usable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/enums.h"
#include "foundation/quillspire/properties.h"
#include "foundation/results.h"

namespace ravo {

inline constexpr std::string_view RavoFilterSubscribeCodec =
    "/jiv/ravo/filter-subscribe/2.0.0-beta1";
inline constexpr std::string_view RavoFilterPushCodec = "/jiv/ravo/filter-push/2.0.0-beta1";

enum class FilterSubscribeErrorKind : uint16_t {
  UNKNOWN = 0,
  BAD_RESPONSE = 300,
  BAD_REQUEST = 400,
  NOT_FOUND = 404,
  TOO_MANY_REQUESTS = 429,
  SERVICE_UNAVAILABLE = 503,
  PEER_DIAL_FAILURE = 504,
};
RAVO_ENUM_NAMES(FilterSubscribeErrorKind, UNKNOWN, BAD_RESPONSE, BAD_REQUEST, NOT_FOUND,
                TOO_MANY_REQUESTS, SERVICE_UNAVAILABLE, PEER_DIAL_FAILURE)

struct FilterSubscribeError {
  FilterSubscribeErrorKind kind = FilterSubscribeErrorKind::UNKNOWN;
  // The kinds 300 to 503.
  std::string cause;
  // PEER_DIAL_FAILURE.
  std::string address;

  friend bool operator==(const FilterSubscribeError&, const FilterSubscribeError&) = default;
};

// The kind's name, then ": " and the cause or address when the kind has one
// ("UNKNOWN" alone).
std::string toString(const FilterSubscribeError& e);
// JSON log form: {"kind": the name, then "cause" or "address" when the kind has
// one}; the text sink uses `toString`.
void logJson(LogJsonWriter& w, const FilterSubscribeError& e);

using FilterSubscribeResult = Result<void, FilterSubscribeError>;

FilterSubscribeError badResponse(std::string cause);
FilterSubscribeError badRequest(std::string cause);
FilterSubscribeError notFound(std::string cause);
FilterSubscribeError serviceUnavailable(std::string cause);
FilterSubscribeError peerDialFailure(std::string address);

// The kind a failed status code names: 300, 400, 404, 429 and 503 their own;
// every other code (504 and 0 included) UNKNOWN.
FilterSubscribeErrorKind parseFilterSubscribeErrorKind(uint32_t statusCode);
// The error of that kind with the cause; UNKNOWN keeps no text.
FilterSubscribeError parseFilterSubscribeError(uint32_t statusCode, std::string cause);

}  // namespace ravo
