// What the WebSocket library's small HTTP server and client share: the
// request and response records of the upgrade, the HTTP layer's error, the
// header-block constants, the closing of a connection's byte streams and the
// bare error answer to a bad request.
//
// A record shares its connection's stream pair with the object that owns the
// connection; closing the pair through `closeWait` closes that connection.
// Everything runs on the loop of the thread that owns the connection; the
// operations keep no reference after they finish.
#pragma once

#include <cstdint>
#include <string>

#include "dravent/apps/http/httpclient.h"
#include "dravent/apps/http/httptable.h"
#include "dravent/streams/asyncstream.h"
#include "dravent/timer.h"
#include "httputils/httputils.h"

namespace ravo {

// Named apart from the node's own HTTP layer, whose error is `HttpError`.
RAVO_ERROR_CLASS(WsHttpError, CatchableError);

enum class ReqStatus : uint8_t { Success = 0, Error = 1, ErrorFailure = 2 };
RAVO_ENUM_NAMES(ReqStatus, Success, Error, ErrorFailure)

inline constexpr char HeaderSep[] = "\r\n\r\n";
// The whole header block, separator included, that either side reads.
inline constexpr int64_t MaxHttpHeadersSize = 8192;
inline constexpr Duration HttpHeadersTimeout = seconds(120);

class WsHttpCommon : public RcObject {
 public:
  HttpTable headers;
  int64_t code = 0;
  HttpVersion version = HttpVersion::HttpVersion11;
  Rc<AsyncStream> stream;
};

// A request the server read.
class WsHttpRequest : public WsHttpCommon {
 public:
  Uri uri;
  HttpMethod meth = HttpMethod::MethodGet;
};

// A response the client read.
class WsHttpResponse : public WsHttpCommon {
 public:
  std::string reason;
};

// Closes the reader, the writer, the layers below them (the plain streams
// under a TLS pair) and the transport under the reader at once and waits for
// all of them; what is already closing is skipped, so a second call does no
// work. Never fails.
Future<void, CancelOnly> closeWait(Rc<AsyncStream> stream);
// Starts the same closes and returns.
void close(const Rc<AsyncStream>& stream);

// Whether a header name or value holds CR, LF or NUL, which would end the
// field (or the head) early: what we write must never carry one.
bool breaksHeaderLine(std::string_view text);

// Writes the bare answer "<version> <code text>\r\n\r\n<code text>" in one
// write: no header field at all. Fails with the write's error; closes nothing.
Future<void> sendError(Rc<AsyncStreamWriter> stream, HttpCode code, HttpVersion version);

}  // namespace ravo
