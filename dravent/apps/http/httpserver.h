// The HTTP/1.1 server: one listening TCP address, a request loop per accepted
// connection, and the request and response objects of one exchange. The REST
// server and the metrics endpoint run on it, each with its own limits.
//
// A connection's loop reads a head within `headersTimeout` into the
// connection's reused buffer, checks it, and hands the request (or the error
// that took its place) to the handler chain: the middlewares in order, then the
// processing callback. A handler answers through the request's response
// (`respond`, `redirect`), or returns `defaultResponse` to leave the answer to
// the server; a body is read only when the handler asks (`getBody`,
// `getBodyReader`) and must arrive within `bodyTimeout` of its head. The server
// answers what the handler left open, then keeps the connection (only with
// `Http11Pipeline`, a keep-alive request and a body read to its end), shuts it
// down gracefully, or closes it at once. Framing that request smuggling relies
// on (Content-Length beside Transfer-Encoding, a length that is no number, a
// last coding other than chunked) is refused before any handler runs.
//
// What a client can make the server hold is bounded: `maxConnections`
// connections at a time (one more gets "503 Service Unavailable" and is closed
// at once), each with one head buffer of `maxHeadersSize` bytes, a head within
// `headersTimeout`, a body of at most `maxRequestBodySize` bytes within
// `bodyTimeout`, and each answer it has to take, and the shutdown after it,
// within `answerTimeout`: a peer that reads nothing of an answer larger than
// the socket buffers has its connection closed then, counted in
// "http_server_answer_timeouts" and logged once per address. The accept loop
// backs off while the process is out of descriptors instead of spinning, and
// tries again.
//
// With `reclaimHeadless`, connections that have not sent a complete head
// cannot keep a client from another address out: at the limit, a newcomer
// takes the place of one that is still waiting for its head, from the address
// that holds the most of those (its longest-waiting one), as long as that
// address is not the newcomer's own. A peer that dribbles its heads then only
// crowds out itself. Each such close is counted in
// "http_server_reclaimed_connections" and logged once per address.
//
// With `reclaimCrowded` as well, connections being answered cannot keep
// another address out either: a peer that asks and then reads nothing of an
// answer larger than the socket buffers holds its place until `answerTimeout`,
// and a host that does so on every place would keep each other client out.
// At the limit, when no connection waits for its head, a newcomer takes the
// place of the oldest connection of the address that holds more than half of
// the places, if that is not the newcomer's own; it is closed without the rest
// of its answer, counted in "http_server_reclaimed_crowded_connections" and
// logged once per address. An address holding half or less is left alone, so
// a few honest scrapers are never cut off by each other.
//
// Every answer carries "X-Content-Type-Options: nosniff", and a body without
// a type of its own goes out as "text/plain; charset=utf-8", so that no text a
// handler echoes is ever run as a page.
//
// Calling order: `HttpServer::create` (listening, accepting nothing), `start`,
// `stop` (accepting no more; connections being served go on), `drop` (ends every
// connection), `closeWait` (all of it and the listening socket; the server
// cannot be used again). Its owner must `closeWait` it before dropping it.
//
// Everything belongs to the loop of the thread that made the server; nothing
// here may cross threads. Tracker counters: "httpserver.unsecure.connection",
// "httpserver.request", and the body readers' "http.body.reader".
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dravent/apps/http/httpbodyrw.h"
#include "dravent/apps/http/httpclient.h"
#include "dravent/apps/http/httpcommon.h"
#include "dravent/apps/http/httptable.h"
#include "dravent/streams/boundstream.h"
#include "dravent/taskset.h"
#include "dravent/transports/stream.h"
#include "foundation/metrics.h"
#include "foundation/once_per_peer.h"
#include "httputils/httputils.h"

namespace ravo {

inline constexpr const char* HttpServerUnsecureConnectionTrackerName =
    "httpserver.unsecure.connection";
inline constexpr const char* HttpServerRequestTrackerName = "httpserver.request";

// The accept loop's pause after a failed accept, doubling to the maximum.
inline constexpr Duration HttpServerAcceptRetryDelay = milliseconds(100);
inline constexpr Duration HttpServerAcceptRetryMaxDelay = seconds(5);

// "http_server_reclaimed_connections": connections still waiting for their
// head, closed at the limit to make room for a client from another address.
Counter& httpServerReclaimedConnections();
// "http_server_reclaimed_crowded_connections": the oldest connections of an
// address holding more than half of the places, closed at the limit to make
// room for a client from another address.
Counter& httpServerReclaimedCrowdedConnections();
// "http_server_answer_timeouts": answers (or shutdowns after one) a peer did
// not take within `answerTimeout`.
Counter& httpServerAnswerTimeouts();

enum class HttpServerFlags : uint8_t {
  Secure,                    // requests carry the scheme "https"; nothing else changes
  NoExpectHandler,           // no "100 Continue" interim answer
  NotifyDisconnect,          // a peer gone mid-head reaches the handler
  QueryCommaSeparatedArray,  // query values are split at ","
  Http11Pipeline             // keep-alive answers are allowed
};
RAVO_ENUM_NAMES(HttpServerFlags, Secure, NoExpectHandler, NotifyDisconnect,
                QueryCommaSeparatedArray, Http11Pipeline)

enum class HttpServerRunState : uint8_t { Running, Stopped, Closed };
RAVO_ENUM_NAMES(HttpServerRunState, Running, Stopped, Closed)

// What the connection's loop does after an exchange.
enum class HttpProcessExitType : uint8_t { KeepAlive, Graceful, Immediate };
RAVO_ENUM_NAMES(HttpProcessExitType, KeepAlive, Graceful, Immediate)

// Why a request is missing from a fence.
enum class HttpServerError : uint8_t { InterruptError, TimeoutError, ProtocolError, DisconnectError };
RAVO_ENUM_NAMES(HttpServerError, InterruptError, TimeoutError, ProtocolError, DisconnectError)

enum class HttpResponseFlags : uint8_t { KeepAlive, Stream };
RAVO_ENUM_NAMES(HttpResponseFlags, KeepAlive, Stream)

enum class HttpResponseState : uint8_t {
  Empty,
  Prepared,
  Sending,
  Finished,
  Failed,
  Cancelled,
  ErrorCode,
  Default
};
RAVO_ENUM_NAMES(HttpResponseState, Empty, Prepared, Sending, Finished, Failed, Cancelled,
                ErrorCode, Default)

enum class HttpRequestFlags : uint8_t {
  BoundBody,       // the body has a declared length
  UnboundBody,     // the body is chunked
  MultipartForm,   // multipart/form-data
  UrlencodedForm,  // application/x-www-form-urlencoded
  ClientExpect     // the client waits for "100 Continue"
};
RAVO_ENUM_NAMES(HttpRequestFlags, BoundBody, UnboundBody, MultipartForm, UrlencodedForm,
                ClientExpect)

// The error that took the place of a request. `exc` (an `HttpError`) is set
// for protocol errors only; `code` is the status the server answers with.
struct HttpProcessError {
  HttpServerError kind = HttpServerError::InterruptError;
  HttpCode code = HttpCode::Http100;
  std::exception_ptr exc;
  Opt<TransportAddress> remote;

  static HttpProcessError init(HttpServerError kind);
  static HttpProcessError init(HttpServerError kind, Opt<TransportAddress> remote, HttpCode code);
  static HttpProcessError init(HttpServerError kind, std::exception_ptr exc,
                               Opt<TransportAddress> remote, HttpCode code);
};

class HttpServer;
class HttpConnection;
class HttpConnectionHolder;
class HttpRequest;
class HttpResponse;
class HttpServerMiddleware;
using HttpServerRef = Rc<HttpServer>;
using HttpConnectionRef = Rc<HttpConnection>;
using HttpConnectionHolderRef = Rc<HttpConnectionHolder>;
using HttpRequestRef = Rc<HttpRequest>;
using HttpResponseRef = Rc<HttpResponse>;
using HttpServerMiddlewareRef = Rc<HttpServerMiddleware>;

using RequestFence = Result<HttpRequestRef, HttpProcessError>;
using ConnectionFence = Result<HttpConnectionRef, HttpProcessError>;
// An error answer or a refusal, with the status to answer with.
template <class T>
using HttpResultMessage = Result<T, HttpMessage>;

// A handler gives the response it answered with, a marker of
// `defaultResponse`, or null; it fails only by cancellation, and must be done
// with the request when its future completes.
using HttpHandlerFuture = Future<HttpResponseRef, CancelOnly>;
using HttpProcessCallback2 = std::function<HttpHandlerFuture(RequestFence)>;
// A middleware may answer itself, call `next`, or both.
using MiddlewareHandleCallback = std::function<HttpHandlerFuture(
    HttpServerMiddlewareRef self, RequestFence fence, HttpProcessCallback2 next)>;
// A factory that fails closes the transport itself.
using HttpConnectionCallback =
    std::function<Future<HttpConnectionRef, Raises<CancelledError, HttpConnectionError>>(
        HttpServerRef, Rc<StreamTransport>)>;
using HttpCloseConnectionCallback = std::function<Future<void, Raises<>>(HttpConnectionRef)>;

// Users derive their middlewares from it to carry their own data.
class HttpServerMiddleware : public RcObject {
 public:
  MiddlewareHandleCallback handler;
};

// The settings of `HttpServer::create` besides the address, the handler and
// the middlewares.
struct HttpServerOptions {
  EnumSet<HttpServerFlags> flags;
  EnumSet<ServerFlags> socketFlags = {ServerFlags::ReuseAddr};
  Uri baseUri;  // empty host name: "http://" + the bound address + "/"
  std::string serverIdent;  // the Server header; empty sends none
  int64_t maxConnections = -1;  // negative: no limit
  int64_t bufferSize = 4096;    // of accepted transports
  int64_t backlogSize = 2147483647;
  Duration headersTimeout = seconds(10);  // infinite: no limit
  Duration bodyTimeout = seconds(30);     // from the end of the head; infinite: no limit
  // Each write of an answer, and the shutdown after it; infinite: no limit.
  Duration answerTimeout = seconds(30);
  int64_t maxHeadersSize = 8192;          // the empty line included; at least 1
  int64_t maxRequestBodySize = 1048576;
  DualStackType dualstack = DualStackType::Auto;
  // At the limit, a connection without a complete head gives its place to a
  // client from another address (see above); off: the newcomer is refused.
  bool reclaimHeadless = false;
  // At the limit, the oldest connection of an address holding more than half
  // of the places gives its place to a client from another address (see
  // above); off: only headless ones do, if `reclaimHeadless`.
  bool reclaimCrowded = false;
};

class HttpServer : public RcObject {
 public:
  // `new`: listening on `address` and accepting nothing until `start`. The
  // error is the operating system's text when the socket cannot be made,
  // bound or put to listening, or names a `maxHeadersSize` below 1.
  static HttpResult<HttpServerRef> create(TransportAddress address,
                                          HttpProcessCallback2 processCallback,
                                          HttpServerOptions options = {},
                                          std::vector<HttpServerMiddlewareRef> middlewares = {});

  Rc<StreamServer> instance;
  TransportAddress address;  // as bound: port 0 reads back as the chosen one
  int64_t maxConnections = -1;
  int64_t backlogSize = 2147483647;
  Uri baseUri;
  std::string serverIdent;
  EnumSet<HttpServerFlags> flags;
  EnumSet<ServerFlags> socketFlags;
  // The connections being served, by the order they were accepted in; the
  // key is a counter, so an entry never replaces another.
  std::map<uint64_t, HttpConnectionHolderRef> connections;
  uint64_t lastConnectionKey = 0;
  // The connection loops and the refusals at the limit.
  Rc<TaskSet> tasks;
  Future<void, Raises<>> acceptLoop;  // empty until the first `start`
  Future<void> lifetime;              // completed by `closeWait`
  bool closing = false;
  Duration headersTimeout;
  Duration bodyTimeout;
  Duration answerTimeout;
  int64_t bufferSize = 0;
  int64_t maxHeadersSize = 0;
  int64_t maxRequestBodySize = 0;
  bool reclaimHeadless = false;
  bool reclaimCrowded = false;
  // The addresses whose connections were reclaimed and logged.
  OncePerPeer reclaimsLogged;
  // The addresses that let an answer time out and were logged.
  OncePerPeer answerTimeoutsLogged;
  HttpProcessCallback2 processCallback;
  HttpConnectionCallback createConnCallback;
  // The prepared chain, empty without middlewares.
  std::vector<HttpProcessCallback2> middlewares;
};

class HttpConnection : public RcObject {
 public:
  // `new`: a plain connection over an accepted transport.
  static HttpConnectionRef create(HttpServerRef server, Rc<StreamTransport> transp);

  HttpState state = HttpState::Alive;
  HttpServerRef server;
  Rc<StreamTransport> transp;
  Rc<AsyncStreamReader> mainReader;
  Rc<AsyncStreamWriter> mainWriter;
  // What requests are read from and answers written to: the main streams.
  Rc<AsyncStreamReader> reader;
  Rc<AsyncStreamWriter> writer;
  HttpCloseConnectionCallback closeCb;
  Moment createMoment;
  Opt<std::string> currentRawQuery;  // the target of the latest head
  std::vector<uint8_t> buffer;       // `maxHeadersSize` bytes, reused for every head
  // Whether a head is being waited for, and since when.
  bool awaitingHead = false;
  Moment awaitingHeadSince;
};

// The entry of `HttpServer::connections`.
class HttpConnectionHolder : public RcObject {
 public:
  HttpConnectionRef connection;  // null until it is made
  HttpServerRef server;
  Future<void, Raises<>> future;  // the connection's loop
  Rc<StreamTransport> transp;
  Moment acceptMoment;
  std::string source;        // the peer's IP address, without the port
  std::string connectionId;  // for logs
  uint64_t key = 0;
};

class HttpRequest : public RcObject {
 public:
  HttpState state = HttpState::Alive;
  HttpTable headers;
  HttpTable query;  // decoded
  std::string rawPath;  // the target as received
  Uri uri;
  std::string scheme;  // from the server's flags, not the request
  HttpVersion version = HttpVersion::HttpVersion11;
  HttpMethod meth = HttpMethod::MethodGet;
  EnumSet<ContentEncodingFlags> contentEncoding;
  EnumSet<TransferEncodingFlags> transferEncoding;
  EnumSet<HttpRequestFlags> requestFlags;
  int64_t contentLength = 0;
  Opt<ContentTypeData> contentTypeData;
  HttpConnectionRef connection;
  HttpResponseRef response;  // null until the first `getResponse`
  // When the body must have arrived by (its head's end plus `bodyTimeout`).
  Moment bodyDeadline;
  // Whether `getBody` read the body whole, and the length-bounded reader of
  // the latest body reader (which counts what it took from the connection): a
  // body left unread ends a kept-alive connection after the answer.
  bool bodyRead = false;
  Rc<BoundedStreamReader> bodyBound;
  Rc<TimerCallback> bodyTimer;
};

class HttpResponse : public RcObject {
 public:
  HttpCode status = HttpCode::Http200;
  HttpVersion version = HttpVersion::HttpVersion11;
  HttpTable headersTable;
  EnumSet<HttpResponseFlags> flags;
  HttpResponseState state = HttpResponseState::Empty;
  HttpConnectionRef connection;  // null for the markers of `defaultResponse`
  // A HEAD request gets the head of its answer only.
  HttpMethod requestMethod = HttpMethod::MethodGet;
};

// ---- the server ----

HttpServerRunState state(const HttpServer& server);
// Starts the accept loop when the server is `Stopped`; nothing otherwise.
void start(HttpServerRef server);
// Ends the accept loop; connections being served go on.
Future<void, Raises<>> stop(HttpServerRef server);
// Ends every connection's loop and empties `connections`; accepting goes on.
Future<void, Raises<>> drop(HttpServerRef server);
// `stop`, `drop`, then the listening socket; `Closed` for good. Shielded: a
// cancelled wait still lets the close finish.
Future<void, Raises<>> closeWait(HttpServerRef server);

// The chain for `processCallback` and the middlewares, first to last.
std::vector<HttpProcessCallback2> prepareMiddlewares(
    HttpProcessCallback2 processCallback, const std::vector<HttpServerMiddlewareRef>& middlewares);
// The future of the first handler of the chain.
HttpHandlerFuture invokeProcessCallback(const HttpServer& server, RequestFence fence);

// ---- connections ----

// The default `HttpConnectionCallback`.
Future<HttpConnectionRef, Raises<CancelledError, HttpConnectionError>> createConnection(
    HttpServerRef server, Rc<StreamTransport> transp);
// Calls the connection's `closeCb`; never fails.
Future<void, Raises<>> closeWait(HttpConnectionRef conn);
// Shuts the sending side down (the peer reads the end), then `closeWait`.
Future<void, Raises<>> gracefulCloseWait(HttpConnectionRef conn);
// The `closeCb` of plain connections: the streams, then the transport.
Future<void, Raises<>> closeUnsecureConnection(HttpConnectionRef conn);
// "<remote>_<local>", or the operating system's text.
HttpResult<std::string> getId(StreamTransport& transp);
// The connection from the factory, or the error that ends the connection.
Future<ConnectionFence, Raises<>> getConnectionFence(HttpServerRef server,
                                                     Rc<StreamTransport> transp);

// ---- reading a request ----

// Reads and prepares one head.
Future<HttpRequestRef, Raises<CancelledError, HttpProtocolError, HttpDisconnectError>> getRequest(
    HttpConnectionRef conn);
// `getRequest` under `headersTimeout`, every failure turned into a fence.
Future<RequestFence, Raises<>> getRequestFence(HttpServerRef server, HttpConnectionRef conn);
// The request of a parsed head in the connection's buffer, or the refusal.
HttpResultMessage<HttpRequestRef> prepareRequest(HttpConnectionRef conn,
                                                 const HttpRequestHeader& head);
// Fills `request` and checks it in order; the first failure ends it.
HttpResultMessage<void> updateRequest(HttpRequest& request, std::string scheme, HttpMethod meth,
                                      HttpVersion version, std::string target, HttpTable headers);
// One exchange; what the connection's loop does next.
Future<HttpProcessExitType, Raises<>> processRequest(HttpServerRef server, HttpConnectionRef conn,
                                                     std::string connectionId);
// The server's own answer after the handler.
Future<HttpProcessExitType, Raises<>> sendDefaultResponse(HttpConnectionRef conn,
                                                          RequestFence fence,
                                                          HttpResponseRef response);
// One error answer, header names in lower case; a write error is ignored.
Future<void, CancelOnly> sendErrorResponse(HttpConnectionRef conn, HttpVersion version,
                                           HttpCode code, bool keepAlive, std::string contentType,
                                           std::string body);
HttpVersion getResponseVersion(const RequestFence& fence);
Opt<TransportAddress> getRemoteAddress(const Rc<StreamTransport>& transp);
Opt<TransportAddress> getRemoteAddress(const HttpConnectionRef& conn);

// ---- the body ----

bool hasBody(const HttpRequest& request);
// A new body reader, or "Request do not have body available". Its reads fail
// with `HttpRequestBodyTimeoutError` once `bodyDeadline` has passed.
HttpResult<Rc<HttpBodyReader>> getBodyReader(HttpRequestRef request);
// "100 Continue" when the HTTP/1.1 client waits for it.
Future<void, Raises<CancelledError, HttpWriteError>> handleExpect(HttpRequestRef request);
// The whole body (empty without one): `HttpRequestBodyTooLargeError` past
// `maxRequestBodySize`, the protocol error 408 "Request body timed out" past
// `bodyDeadline`, `HttpReadError` for other stream errors.
Future<std::vector<uint8_t>, Raises<CancelledError, HttpProtocolError, HttpTransportError>> getBody(
    HttpRequestRef request);
// Closes the request and its response; never fails.
Future<void, Raises<>> closeWait(HttpRequestRef request);

// The stream error of a body read whose deadline passed.
class HttpRequestBodyTimeoutError : public AsyncStreamReadError {
 public:
  HttpRequestBodyTimeoutError() : AsyncStreamReadError("Request body timed out") {}
  const char* name() const noexcept override { return "HttpRequestBodyTimeoutError"; }
};

// ---- answering ----

// The request's response, made on first use with the keep-alive decision.
HttpResponseRef getResponse(HttpRequestRef request);
HttpResponseState getResponseState(const HttpResponse& response);
void setResponseState(HttpResponse& response, HttpResponseState state);
EnumSet<HttpServerFlags> getServerFlags(const HttpRequest& request);
// Both only in state `Empty` or `ErrorCode` (a defect otherwise).
void addHeader(HttpResponse& response, std::string_view name, std::string value);
void setHeader(HttpResponse& response, std::string_view name, std::string value);
bool hasHeader(const HttpResponse& response, std::string_view name);
// Adds the default headers the handler did not set; the head text.
std::string prepareLengthHeaders(HttpResponse& response, int64_t length);
// The head text as the response stands. A header whose name or value holds
// CR, LF or NUL is left out (and logged).
std::string createHeaders(const HttpResponse& response);
// Writes head and body (the head alone for HEAD); from `Empty` only.
Future<void, Raises<CancelledError, HttpWriteError>> sendBody(HttpResponseRef response,
                                                              std::string body);
Future<void, Raises<CancelledError, HttpWriteError>> sendBody(HttpResponseRef response,
                                                              std::vector<uint8_t> body);
using RespondFuture = Future<HttpResponseRef, Raises<CancelledError, HttpWriteError>>;
RespondFuture respond(HttpRequestRef request, HttpCode code, std::string content = "",
                      HttpTable headers = HttpTable::init());
RespondFuture respond(HttpRequestRef request, HttpCode code, std::vector<uint8_t> content,
                      HttpTable headers = HttpTable::init());
// `respond` with no content and "location" set to `location`.
RespondFuture redirect(HttpRequestRef request, HttpCode code, std::string location,
                       HttpTable headers = HttpTable::init());
// The marker that leaves the answer to the server.
HttpResponseRef defaultResponse();
// The marker for an error the handler did not answer: 408 for a time-out,
// nothing more for a transport error, a protocol error's own code, else 503.
HttpResponseRef defaultResponse(const std::exception_ptr& error);
// True once a send has begun.
bool responded(const HttpRequest& request);
// The peer's address; `HttpAddressError` with the system's text.
TransportAddress remoteAddress(const HttpRequest& request);
TransportAddress remoteAddress(const HttpConnection& conn);

}  // namespace ravo
