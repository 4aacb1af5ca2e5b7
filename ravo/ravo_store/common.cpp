/*
 * Translates between the status numbers of the store protocol, the `ErrorCode` kinds and the text
 * of an error.
 */
#include "ravo/ravo_store/common.h"

#include <utility>

namespace ravo {

ErrorCode parse(uint32_t code) {
  switch (code) {
    case 0:
    case 300:
    case 400:
    case 429:
    case 503:
    case 504:
      // The cast holds because each number listed is the value of an enumerator; a new kind needs
      // its case here, or it parses as UNKNOWN.
      return static_cast<ErrorCode>(code);
    default:
      return ErrorCode::UNKNOWN;
  }
}

StoreError StoreError::init(uint32_t code, std::string text) {
  switch (code) {
    case 300:
      return {ErrorCode::BAD_RESPONSE, std::move(text), {}};
    case 400:
      return {ErrorCode::BAD_REQUEST, std::move(text), {}};
    case 429:
      return {ErrorCode::TOO_MANY_REQUESTS, {}, {}};
    case 503:
      return {ErrorCode::SERVICE_UNAVAILABLE, {}, {}};
    case 504:
      // The text lands in `address`, not `cause`, so code 504 with "x" prints as
      // "PEER_DIAL_FAILURE: x".
      return {ErrorCode::PEER_DIAL_FAILURE, {}, std::move(text)};
    default:
      return {};
  }
}

std::string toString(const StoreError& e) {
  switch (e.kind) {
    case ErrorCode::TOO_MANY_REQUESTS:
      return "TOO_MANY_REQUESTS";
    case ErrorCode::SERVICE_UNAVAILABLE:
      return "SERVICE_UNAVAILABLE";
    case ErrorCode::PEER_DIAL_FAILURE:
      return "PEER_DIAL_FAILURE: " + e.address + (e.cause.empty() ? "" : ": " + e.cause);
    case ErrorCode::BAD_RESPONSE:
      return "BAD_RESPONSE: " + e.cause;
    case ErrorCode::BAD_REQUEST:
      return "BAD_REQUEST: " + e.cause;
    default:
      return "UNKNOWN";
  }
}

}  // namespace ravo
