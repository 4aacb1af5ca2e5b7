// What the HTTP server and client share beyond the vocabulary: the tree of HTTP
// error classes with the functions that raise them, the state of a connection,
// request or body stream, the record of an error answer, and the readers that
// turn Content-Encoding, Transfer-Encoding and Content-Type values into checked
// values.
//
// A handler that catches `HttpTransportError` sees every connection, read,
// write, address and disconnect failure; one that catches `HttpProtocolError`
// sees every malformed message together with the status to answer it with.
//
// Stateless; usable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dravent/errors.h"
#include "dravent/transports/common.h"
#include "foundation/enums.h"
#include "foundation/results.h"
#include "httputils/httputils.h"

namespace ravo {

RAVO_ERROR_CLASS(HttpError, AsyncError);
RAVO_ERROR_CLASS(HttpTransportError, HttpError);
RAVO_ERROR_CLASS(HttpConnectionError, HttpTransportError);
RAVO_ERROR_CLASS(HttpReadError, HttpTransportError);
RAVO_ERROR_CLASS(HttpDisconnectError, HttpReadError);
RAVO_ERROR_CLASS(HttpWriteError, HttpTransportError);
RAVO_ERROR_CLASS(HttpAddressError, HttpTransportError);

// A malformed message; `code` is the status the peer is to be answered with.
class HttpProtocolError : public HttpError {
 public:
  HttpProtocolError(HttpCode code, std::string msg) : HttpError(std::move(msg)), code(code) {}
  const char* name() const noexcept override { return "HttpProtocolError"; }
  HttpCode code;
};

RAVO_ERROR_CLASS(HttpRequestError, HttpProtocolError);
RAVO_ERROR_CLASS(HttpRequestBodyError, HttpRequestError);
RAVO_ERROR_CLASS(HttpRequestBodyTooLargeError, HttpRequestBodyError);
RAVO_ERROR_CLASS(HttpInterruptError, HttpError);
RAVO_ERROR_CLASS(HttpInvalidUsageError, HttpError);
RAVO_ERROR_CLASS(HttpUseClosedError, HttpInvalidUsageError);

// An error answer as the server builds it before sending.
struct HttpMessage {
  HttpCode code = HttpCode::Http400;
  MediaType contentType;
  std::string message;
};

enum class HttpState : uint8_t { Alive, Closing, Closed };
RAVO_ENUM_NAMES(HttpState, Alive, Closing, Closed)

enum class ContentEncodingFlags : uint8_t { Identity, Br, Compress, Deflate, Gzip };
RAVO_ENUM_NAMES(ContentEncodingFlags, Identity, Br, Compress, Deflate, Gzip)

enum class TransferEncodingFlags : uint8_t { Identity, Chunked, Compress, Deflate, Gzip };
RAVO_ENUM_NAMES(TransferEncodingFlags, Identity, Chunked, Compress, Deflate, Gzip)

[[noreturn]] void raiseHttpConnectionError(std::string msg);
[[noreturn]] void raiseHttpReadError(std::string msg);
[[noreturn]] void raiseHttpWriteError(std::string msg);
[[noreturn]] void raiseHttpAddressError(std::string msg);
// "Remote peer disconnected".
[[noreturn]] void raiseHttpDisconnectError();
// With code 400.
[[noreturn]] void raiseHttpProtocolError(std::string msg);
[[noreturn]] void raiseHttpProtocolError(HttpCode code, std::string msg);
[[noreturn]] void raiseHttpProtocolError(const HttpMessage& msg);
// Code 413, "Maximum size of request's body reached".
[[noreturn]] void raiseHttpRequestBodyTooLargeError();

// Each takes every value the message carried for its header. No value is
// {Identity}; every value is split at ",", and each trimmed, lower-cased piece
// must name a coding of the header ("Incorrect Content-Encoding value",
// "Incorrect Transfer-Encoding value").
Result<EnumSet<ContentEncodingFlags>, std::string> getContentEncoding(
    const std::vector<std::string>& values);
Result<EnumSet<TransferEncodingFlags>, std::string> getTransferEncoding(
    const std::vector<std::string>& values);
// A Content-Length value as a decimal number that fits in 64 bits, spaces and
// tabs around it aside; none for anything else (a sign, letters, blanks only).
Opt<uint64_t> getContentLength(std::string_view value);
// Exactly one value, which must parse ("No Content-Type values found",
// "Multiple Content-Type values found", "Invalid Content-Type header format").
Result<ContentTypeData, std::string> getContentType(const std::vector<std::string>& values);

}  // namespace ravo
