/*
 * Builds the plain-text answers of the REST endpoints. The helpers named after a failure go
 * through `RestApiResponse::error` with a fixed status, while `ok` and `textResponse` go through
 * `RestApiResponse::response`.
 */
#include "ravo/ravo_api/rest/responses.h"

namespace ravo::rest {

RestApiResponse ok() {
  return RestApiResponse::response(std::string("OK"), HttpCode::Http200, TextMediaType);
}

// The status is the caller's choice and is not checked: even a 4xx or 5xx given here is built as a
// response, not as an error.
RestApiResponse textResponse(std::string text, HttpCode status) {
  return RestApiResponse::response(std::move(text), status, TextMediaType);
}

RestApiResponse badRequest(std::string message) {
  return RestApiResponse::error(HttpCode::Http400, std::move(message), TextMediaType);
}

RestApiResponse notFound(std::string message) {
  return RestApiResponse::error(HttpCode::Http404, std::move(message), TextMediaType);
}

RestApiResponse preconditionFailed(std::string message) {
  return RestApiResponse::error(HttpCode::Http412, std::move(message), TextMediaType);
}

RestApiResponse tooManyRequests(std::string message) {
  return RestApiResponse::error(HttpCode::Http429, std::move(message), TextMediaType);
}

RestApiResponse internalServerError(std::string message) {
  return RestApiResponse::error(HttpCode::Http500, std::move(message), TextMediaType);
}

RestApiResponse serviceUnavailable(std::string message) {
  return RestApiResponse::error(HttpCode::Http503, std::move(message), TextMediaType);
}

}  // namespace ravo::rest
