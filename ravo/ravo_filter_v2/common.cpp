/*
 * Builds the protocol's errors, renders them for answers and logs, and reads them back from a
 * status code. The service sends a failure as its kind's number with the `toString` text, and the
 * client passes that pair to `parseFilterSubscribeError`.
 */
#include "ravo/ravo_filter_v2/common.h"

#include <utility>

namespace ravo {

std::string toString(const FilterSubscribeError& e) {
  std::string out(enumName(e.kind));
  if (e.kind == FilterSubscribeErrorKind::PEER_DIAL_FAILURE) return out + ": " + e.address;
  if (e.kind == FilterSubscribeErrorKind::UNKNOWN) return out;
  return out + ": " + e.cause;
}

void logJson(LogJsonWriter& w, const FilterSubscribeError& e) {
  w.beginObject();
  w.writeMember("kind", e.kind);
  if (e.kind == FilterSubscribeErrorKind::PEER_DIAL_FAILURE)
    w.writeMember("address", e.address);
  else if (e.kind != FilterSubscribeErrorKind::UNKNOWN)
    w.writeMember("cause", e.cause);
  w.endObject();
}

FilterSubscribeError badResponse(std::string cause) {
  return {FilterSubscribeErrorKind::BAD_RESPONSE, std::move(cause), {}};
}

FilterSubscribeError badRequest(std::string cause) {
  return {FilterSubscribeErrorKind::BAD_REQUEST, std::move(cause), {}};
}

FilterSubscribeError notFound(std::string cause) {
  return {FilterSubscribeErrorKind::NOT_FOUND, std::move(cause), {}};
}

FilterSubscribeError serviceUnavailable(std::string cause) {
  return {FilterSubscribeErrorKind::SERVICE_UNAVAILABLE, std::move(cause), {}};
}

FilterSubscribeError peerDialFailure(std::string address) {
  return {FilterSubscribeErrorKind::PEER_DIAL_FAILURE, {}, std::move(address)};
}

FilterSubscribeErrorKind parseFilterSubscribeErrorKind(uint32_t statusCode) {
  switch (statusCode) {
    case 300:
    case 400:
    case 404:
    case 429:
    case 503:
      // The cast narrows to 16 bits, so only listed codes may reach it: 65936 would come out as
      // 400.
      return static_cast<FilterSubscribeErrorKind>(statusCode);
    default:
      return FilterSubscribeErrorKind::UNKNOWN;
  }
}

FilterSubscribeError parseFilterSubscribeError(uint32_t statusCode, std::string cause) {
  auto kind = parseFilterSubscribeErrorKind(statusCode);
  if (kind == FilterSubscribeErrorKind::UNKNOWN) return {};
  // The cause is the description as received, kind name included: 404 with "NOT_FOUND: peer has no
  // subscriptions" renders as "NOT_FOUND: NOT_FOUND: peer has no subscriptions".
  return {kind, std::move(cause), {}};
}

}  // namespace ravo
