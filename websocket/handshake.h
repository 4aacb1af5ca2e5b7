// Both ends of the WebSocket opening handshake. The server side takes a
// request the library's HTTP server has read and checked, answers it with
// "101 Switching Protocols" and returns a session on its connection; the
// client side connects with the library's HTTP client, sends the upgrade
// request, checks the answer as RFC 6455 section 4.1 asks (status, accept
// value, "Upgrade" and "Connection") and returns a masking session.
//
// A server object only holds settings, so several upgrades may run on it at
// once. On a failed upgrade the server side closes nothing (the caller owns
// the request's stream); the client side closes its HTTP connection on every
// failure after it was opened. Everything runs on the caller's loop; the
// caller keeps the random source alive as long as the sessions.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "websocket/extensions.h"
#include "websocket/http/httpclient.h"
#include "websocket/http/httpserver.h"
#include "websocket/session.h"

namespace ravo {

inline constexpr char HandshakeGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
inline constexpr uint64_t WebSocketVersion = 13;

// Header hooks of a handshake: `append` may change the headers we send,
// `verify` checks the headers we received. Either may be empty.
struct Hook {
  std::function<Result<void, std::string>(HttpTable& headers)> append;
  std::function<Future<Result<void, std::string>, Raises<>>(const HttpTable& headers)> verify;
};

class WSServer : public WebSocket {
 public:
  std::vector<std::string> protocols;
  std::vector<ExtFactory> factories;
};

// Base64 of the SHA-1 of the key and the handshake GUID.
std::string acceptValue(std::string_view key);

Future<WSSessionRef> handleRequest(Rc<WSServer> ws, Rc<WsHttpRequest> request,
                                   uint64_t version = WebSocketVersion, std::vector<Hook> hooks = {});

struct WsClientOptions {
  std::string path;
  std::string hostName;  // "Host" and the TLS server name; derived when empty
  std::vector<std::string> protocols;
  std::vector<ExtFactory> factories;
  std::vector<Hook> hooks;
  bool secure = false;
  EnumSet<TLSFlags> flags;
  uint64_t version = WebSocketVersion;
  int64_t frameSize = 1 << 20;
  ControlCb onPing, onPong;
  CloseCb onClose;
  Rc<RandomSource> rng;  // required
  Duration connectTimeout = WsConnectTimeout;
};

// The address form: connects to `host` itself; "Host" defaults to its text.
Future<WSSessionRef> connect(TransportAddress host, WsClientOptions options);
// The text form: "name:port", each resolved address tried in turn.
Future<WSSessionRef> connect(std::string host, WsClientOptions options);
// A "ws" or "wss" URI (`WSWrongUriSchemeError` otherwise); the port defaults
// to 80 or 443 and only the path is sent.
Future<WSSessionRef> connect(const Uri& uri, WsClientOptions options);

}  // namespace ravo
