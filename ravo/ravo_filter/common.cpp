/*
 * Builds filter subscribe errors and renders them as the kind's name followed by the text that
 * goes with it: the address for a dial failure, nothing for UNKNOWN, the cause for the rest.
 */
#include "ravo/ravo_filter/common.h"

#include <utility>

namespace ravo {

std::string toString(const FilterSubscribeError& e) {
  std::string out(enumName(e.kind));
  if (e.kind == FilterSubscribeErrorKind::PEER_DIAL_FAILURE) return out + ": " + e.address;
  if (e.kind == FilterSubscribeErrorKind::UNKNOWN) return out;
  return out + ": " + e.cause;
}

FilterSubscribeError serviceUnavailable(std::string cause) {
  return {FilterSubscribeErrorKind::SERVICE_UNAVAILABLE, std::move(cause), {}};
}

FilterSubscribeError badResponse(std::string cause) {
  return {FilterSubscribeErrorKind::BAD_RESPONSE, std::move(cause), {}};
}

}  // namespace ravo
