// The WebSocket library's HTTP/1.1 client: one object is one connection,
// plain or TLS, that sends one request (no body) and reads the response head;
// its byte streams then carry the WebSocket session.
//
// Each connection attempt is bounded (`connectTimeout`), so a dead address
// never holds the caller for the kernel's SYN timeout. A TLS layer that
// cannot be set up closes the TCP connection under it. Belongs to the loop of
// the thread that made it; one task at a time uses a client.
#pragma once

#include <cstdint>
#include <string>

#include "dravent/streams/tlsstream.h"
#include "dravent/transports/stream.h"
#include "websocket/http/httpcommon.h"

namespace ravo {

// The default limit of one connection attempt.
inline constexpr Duration WsConnectTimeout = seconds(12);

class WsHttpClient : public RcObject {
 public:
  bool connected = false;
  std::string hostname;
  TransportAddress address;
  HttpVersion version = HttpVersion::HttpVersion11;
  uint16_t port = 0;
  Rc<AsyncStream> stream;
  // TLS clients only.
  bool secure = false;
  EnumSet<TLSFlags> tlsFlags;
  TLSVersion minVersion = TLSVersion::TLS12;
  TLSVersion maxVersion = TLSVersion::TLS12;
};
using WsHttpClientRef = Rc<WsHttpClient>;

struct WsConnectOptions {
  HttpVersion version = HttpVersion::HttpVersion11;
  bool secure = false;
  EnumSet<TLSFlags> tlsFlags;
  TLSVersion tlsMinVersion = TLSVersion::TLS12;
  TLSVersion tlsMaxVersion = TLSVersion::TLS12;
  std::string hostName;  // the TLS server name
  Duration connectTimeout = WsConnectTimeout;
};

// A connection to `address`, sending without delay (TCP_NODELAY). An attempt
// that takes longer than `connectTimeout` fails with `TransportError`
// "Connection timed out".
Future<WsHttpClientRef> connect(TransportAddress address, WsConnectOptions options);
// Resolves "host:port" and tries each address in turn, moving on after a
// `TransportError`; "Unable to connect to host on any address!" when none
// answered. The server name defaults to the part of `host` before ":".
Future<WsHttpClientRef> connect(std::string host, WsConnectOptions options);

// Sends "<method> <path>[?query] <version>" and the table's fields (names
// normalized; nothing is added), then reads the response head (at most 8192
// bytes, within `headersTimeout`). A head that does not parse gives a
// response with code -1 or the status line's code and no fields. A field
// holding CR, LF or NUL is refused before anything is written.
Future<Rc<WsHttpResponse>> request(WsHttpClientRef client, std::string url, HttpMethod method,
                                   HttpTable headers,
                                   Duration headersTimeout = HttpHeadersTimeout);

Future<void, CancelOnly> close(WsHttpClientRef client);

}  // namespace ravo
