// The WebSocket library's HTTP/1.1 server: it listens on one TCP address,
// plain or TLS, and hands out each connection's checked upgrade request. It
// reads no bodies, answers nothing but bare error responses (and the upgrade
// answer its caller sends with `sendResponse`), and handles one request per
// connection.
//
// Heads are read concurrently: the server keeps taking sockets from its
// backlog while others are still sending their heads, so a client that
// connects and sends nothing holds no later one up. At most
// `MaxPendingConnections` connections sit between being taken and being
// handed out (waiting outcomes count); further sockets wait in the backlog.
// At most `MaxPendingConnectionsPerAddress` of them may come from one source
// address (`ipSourceOf`: an IPv4 address, an IPv6 /64, as the libp2p layer
// counts hosts): a further socket from it is closed as soon as it is taken,
// counted in "ws_http_server_refused_connections" and logged once per
// address, so silent sockets from one host leave room for everyone else.
// Each connection's outcome, its request or its error, goes to the next
// `accept` in completion order; a failed connection is closed before its
// error is handed out.
//
// Two styles. In the accept style (no handler) the owner calls `accept` for
// each connection. In the callback style the server holds a handler and takes
// connections itself from its creation on: each goes to the per-connection
// callback (`handleConnCb`, or `handleTlsConnCb` for TLS), which reads its
// head without the `handshakeTimeout` of `accept`, calls the handler with the
// request, and closes the connection when the handler is done; failures are
// logged at debug level and go no further. `accept` refuses to run on such a
// server. The bounds on pending connections hold in both styles, a callback's
// connection counting until its head has been read.
//
// The server owns its accept task, the head reads in flight, the callbacks
// running (with their handlers) and the requests not yet handed out;
// `closeWait` cancels and closes all of them and the listening socket. A
// handed-out request's stream belongs to the caller. Belongs to the loop of
// the thread that made it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dravent/asyncsync.h"
#include "dravent/streams/tlsstream.h"
#include "dravent/taskset.h"
#include "dravent/transports/stream.h"
#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "websocket/http/httpcommon.h"

namespace ravo {

inline constexpr size_t MaxPendingConnections = 64;
// An eighth: one host of four addresses holds at most half of the places.
inline constexpr size_t MaxPendingConnectionsPerAddress = MaxPendingConnections / 8;
// "ws_http_server_refused_connections": sockets closed as soon as they were
// taken, their address holding `MaxPendingConnectionsPerAddress` already.
Counter& wsHttpRefusedConnections();

// The largest body a request may announce.
inline constexpr int64_t MaxRequestBody = 131072;

// The handler of a callback-style server: given each connection's checked
// request, it may use the request's stream until it completes; the server
// closes the connection then.
using WsHttpHandler = std::function<Future<void>(Rc<WsHttpRequest>)>;

class WsHttpServer : public RcObject {
 public:
  WsHttpServer();
  ~WsHttpServer() override;

  // In the callback style made with the per-connection callback and with this
  // server as its object (`udata`).
  Rc<StreamServer> server;
  // Present only in the callback style.
  WsHttpHandler handler;
  Duration handshakeTimeout;
  Duration headersTimeout;
  bool secure = false;
  EnumSet<TLSFlags> tlsFlags;
  Rc<TLSPrivateKey> tlsPrivateKey;
  Rc<TLSCertificate> tlsCertificate;
  TLSVersion minVersion = TLSVersion::TLS12;
  TLSVersion maxVersion = TLSVersion::TLS12;

  // The next connection's checked request; its error otherwise (the
  // connection then already closed). "Timed out parsing request" when the
  // connection took more than `handshakeTimeout`. On a server with a handler
  // `WsHttpError` "Callback already registered - cannot mix callback and
  // accepts styles!", and no connection is taken.
  Future<Rc<WsHttpRequest>> accept();
  // The per-connection callbacks of the callback style, plain and TLS, for
  // the stream server made by `create` (whose object is the `WsHttpServer`).
  // They read the request, call the handler and close the connection; every
  // failure is logged at debug level and none reaches the caller but
  // cancellation.
  static Future<void> handleConnCb(Rc<StreamServer> server, Rc<StreamTransport> transp);
  static Future<void> handleTlsConnCb(Rc<StreamServer> server, Rc<StreamTransport> transp);
  // Stops taking connections and closes every one the server holds, then
  // the listening socket. Pending `accept`s are cancelled.
  Future<void, Raises<>> closeWait();
  TransportAddress localAddress() const;
  // Connections taken and not yet handed out.
  size_t pending() const { return held_; }

 private:
  struct Outcome {
    Rc<WsHttpRequest> request;
    std::exception_ptr error;
    // The source address the connection came from (`ipSourceOf`); empty
    // for none.
    std::string source;
  };
  // The `create` functions' maker, which starts the callback style's loop.
  friend struct WsHttpServerMaker;
  // Takes the connections of the stream server, to the head reads of the
  // accept style or to the callbacks.
  static Future<void, Raises<>> acceptLoop(Rc<WsHttpServer> self);
  static Future<void, Raises<>> serveConnection(Rc<WsHttpServer> self, Rc<StreamTransport> transp,
                                                std::string source);
  // One connection of the callback style: the stream server's callback, then
  // the socket closed in case the callback left it open.
  static Future<void, Raises<>> serveCallback(Rc<WsHttpServer> self, Rc<StreamTransport> transp);
  static Future<void> handleConn(Rc<StreamServer> server, Rc<StreamTransport> transp, bool tls);
  // The connection's reader and writer, through TLS on a secure server; what
  // was made before a failure stays in `stream` for the caller to close.
  void openStream(AsyncStream& stream, const Rc<StreamTransport>& transp) const;
  // A callback's connection has its head read (or gave up): it no longer
  // counts as pending. Once per connection; later calls do nothing.
  void headDone(const StreamTransport* transp);
  Future<Rc<WsHttpRequest>> parseRequest(Rc<AsyncStream> stream);
  void deliver(Outcome outcome);
  // Takes a connection from `source` into the count of those held; false,
  // with the refusal counted and logged, when its address is at its bound.
  bool hold(const std::string& source);
  // A held connection is handed out or dropped.
  void unhold(const std::string& source);

  Rc<AsyncQueue<Outcome>> outcomes_;
  Rc<AsyncEvent> slotFree_;
  size_t held_ = 0;
  // Connections held per source address; an address holding none has no entry.
  std::unordered_map<std::string, size_t> heldFrom_;
  // The callback style's connections still pending, with their source.
  std::unordered_map<const StreamTransport*, std::string> reading_;
  OncePerPeer refusalsLogged_;
  Future<void, Raises<>> loop_;
  TaskSet heads_;
  bool closing_ = false;
  // The stream server's error that ended the accept task.
  std::exception_ptr ended_;
};
using WsHttpServerRef = Rc<WsHttpServer>;

// A listening plain server; its connections send without delay (TCP_NODELAY)
// whatever `flags` say. A `handshakeTimeout` of zero is `headersTimeout` plus
// 5 %. With a `handler` it serves in the callback style from now on.
WsHttpServerRef createWsHttpServer(const TransportAddress& address, WsHttpHandler handler,
                                   EnumSet<ServerFlags> flags,
                                   Duration headersTimeout = HttpHeadersTimeout,
                                   Duration handshakeTimeout = Duration());
// A listening TLS server, its connections likewise without delay.
WsHttpServerRef createWsHttpServer(const TransportAddress& address, Rc<TLSPrivateKey> key,
                                   Rc<TLSCertificate> certificate, WsHttpHandler handler,
                                   EnumSet<ServerFlags> flags, EnumSet<TLSFlags> tlsFlags,
                                   TLSVersion minVersion, TLSVersion maxVersion,
                                   Duration headersTimeout = HttpHeadersTimeout,
                                   Duration handshakeTimeout = Duration());
// The same servers without a handler: the accept style.
WsHttpServerRef createWsHttpServer(const TransportAddress& address, EnumSet<ServerFlags> flags,
                                   Duration headersTimeout = HttpHeadersTimeout,
                                   Duration handshakeTimeout = Duration());
WsHttpServerRef createWsHttpServer(const TransportAddress& address, Rc<TLSPrivateKey> key,
                                   Rc<TLSCertificate> certificate, EnumSet<ServerFlags> flags,
                                   EnumSet<TLSFlags> tlsFlags, TLSVersion minVersion,
                                   TLSVersion maxVersion,
                                   Duration headersTimeout = HttpHeadersTimeout,
                                   Duration handshakeTimeout = Duration());

// The request a parsed head describes (`head` holding its bytes), on `stream`.
Rc<WsHttpRequest> makeRequest(const HttpRequestHeader& header, const std::vector<uint8_t>& head,
                              Rc<AsyncStream> stream);

// Writes one response: the status line, "Date", the headers (names
// normalized, one line per value) and the body, in one write. A non-empty body
// sets "Content-Length" (with a warning when it was wrong) and a
// "Content-Type" (`content`, or "text/html"). A name or value holding CR, LF
// or NUL is refused with `WsHttpError` before anything is written.
Future<void> sendResponse(Rc<WsHttpRequest> request, HttpCode code, HttpTable headers,
                          std::vector<uint8_t> data = {},
                          HttpVersion version = HttpVersion::HttpVersion11,
                          std::string content = "");

}  // namespace ravo
