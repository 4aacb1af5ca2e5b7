// The answers every REST endpoint builds: plain text for errors and simple
// answers, compact JSON for data. Each makes a `RestApiResponse`
// (vantor/route.h) that request processing sends; none touches the
// connection.
//
// In their own namespace: the names are those of every answer, and other
// modules of the node use some of them for their own kinds of result.
//
// Pure functions; usable from any thread.
#pragma once

#include <string>

#include "ravo/ravo_api/rest/serdes.h"
#include "vantor/route.h"

namespace ravo {

inline constexpr const char* JsonMediaType = "application/json";
inline constexpr const char* TextMediaType = "text/plain";

namespace rest {

// 200 "OK".
RestApiResponse ok();
RestApiResponse textResponse(std::string text, HttpCode status);
RestApiResponse badRequest(std::string message);
RestApiResponse notFound(std::string message);
RestApiResponse preconditionFailed(std::string message);
RestApiResponse tooManyRequests(std::string message);
RestApiResponse internalServerError(std::string message = "");
RestApiResponse serviceUnavailable(std::string message);

// The value's compact JSON as an "application/json" answer, or "unable to
// serialize data".
template <class T>
Result<RestApiResponse, std::string> jsonResponse(const T& value, HttpCode status) {
  auto bytes = encodeIntoJsonBytes(value);
  if (bytes.isErr()) return err(bytes.error());
  return ravo::ok(RestApiResponse::response(std::move(bytes.value()), status, JsonMediaType));
}

}  // namespace rest
}  // namespace ravo
