// Reading REST inputs: a request body as JSON (sent as "application/json" or
// "text/plain"), answered with a 400 when it cannot be used, and path and
// query values by their type.
//
// Pure functions; usable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/ravo_api/rest/responses.h"
#include "ravo/ravo_api/rest/serdes.h"
#include "vantor/route.h"

namespace ravo {

// The body's media type is JSON or plain text (letter case and parameters
// ignored, "*" matching anything).
bool isJsonOrTextBody(const ContentBody& body);

// The decoded body, or the 400 answer to send back.
template <class T>
Result<T, RestApiResponse> decodeRequestBody(const Opt<ContentBody>& body,
                                             JsonReaderFlags flags = {}) {
  if (body.isErr()) return err(rest::badRequest("Missing content body"));
  if (!isJsonOrTextBody(body.value()))
    return err(rest::badRequest("Wrong Content-Type, expected application/json or text/plain"));
  auto decoded = decodeFromJsonBytes<T>(body.value().data, flags);
  if (decoded.isErr())
    return err(rest::badRequest("Invalid content body, could not decode. " + decoded.error()));
  return ok(std::move(decoded.value()));
}

// A present, non-empty query parameter's text; absent otherwise.
Opt<std::string> toOpt(const HttpTable& params, std::string_view name);

// A query parameter's integer: an optional sign, then decimal digits with
// "_" skipped between two of them, nothing after; "invalid integer: " and
// the text, or "Parsed integer outside of valid range", otherwise.
Result<int64_t, std::string> readQueryInteger(std::string_view text);

// The pieces between the commas of a query value, empty ones included.
std::vector<std::string> splitAtCommas(std::string_view text);

// Path values of 16 bits are read with `Base10::decode`
// (dravent/transports/common.h), whose texts the endpoints answer with.

}  // namespace ravo
