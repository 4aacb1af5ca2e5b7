// The HTTP/1.1 client: a session (`HttpSession`) through which every outgoing
// request runs, its connections, and the request and response objects of one
// exchange.
//
// The session holds the client's timeouts and limits, turns URLs into
// connectable `HttpAddress`es, opens plain or TLS connections, and, with the
// `Http11Pipeline` flag, keeps finished keep-alive connections in a per-host
// pool for reuse, closing those that stay idle too long from a watcher task it
// owns. A request (`HttpClientRequest`) borrows a connection from the session,
// writes its head and its whole in-memory body, and reads and checks the
// response head; the response (`HttpClientResponse`) reads the body. Closing
// both gives the connection back; the session then keeps or closes it. No
// redirection is followed.
//
// Calling order: make a request, `send` it, then `getBodyBytes` (or
// `getBodyReader`, read, close the reader and `finish`), and in every case,
// failures included, `closeWait` the request and the response. A session is
// closed with `closeWait` by its owner, which also stops its watcher.
//
// Ownership: the session's table holds every connection it opened until it is
// removed; a request and its response each hold the session and the connection
// while they are open, and the connection's `Request` and `Response` flags say
// which of them still does. Everything belongs to the event loop of the thread
// that made the session. Tracker counters: "httpclient.connection",
// "httpclient.request", "httpclient.response".
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dravent/apps/http/httpbodyrw.h"
#include "dravent/apps/http/httpcommon.h"
#include "dravent/apps/http/httptable.h"
#include "dravent/streams/tlsstream.h"
#include "dravent/transports/stream.h"
#include "httputils/httputils.h"

namespace ravo {

inline constexpr const char* HttpClientConnectionTrackerName = "httpclient.connection";
inline constexpr const char* HttpClientRequestTrackerName = "httpclient.request";
inline constexpr const char* HttpClientResponseTrackerName = "httpclient.response";
inline constexpr const char* HttpClientUserAgent = "yem-dravent/3.0.2 (amd64/linux)";

enum class HttpClientFlag : uint8_t {
  NoVerifyHost,         // TLS: the certificate chain is not verified
  NoVerifyServerName,   // TLS: the certificate is not matched to the host name
  NoInet4Resolution,    // host names are not resolved to IPv4 addresses
  NoInet6Resolution,    // host names are not resolved to IPv6 addresses
  NoAutomaticRedirect,  // carried only
  NewConnectionAlways,  // no pooled connection is taken, none is made reusable
  Http11Pipeline        // keep-alive: the idle watcher runs, connections are pooled
};
RAVO_ENUM_NAMES(HttpClientFlag, NoVerifyHost, NoVerifyServerName, NoInet4Resolution,
                NoInet6Resolution, NoAutomaticRedirect, NewConnectionAlways, Http11Pipeline)
using HttpClientFlags = EnumSet<HttpClientFlag>;

enum class HttpClientRequestFlag : uint8_t {
  DedicatedConnection,  // never takes a pooled connection
  CloseConnection       // asks the server to close; the connection is never reused
};
RAVO_ENUM_NAMES(HttpClientRequestFlag, DedicatedConnection, CloseConnection)
using HttpClientRequestFlags = EnumSet<HttpClientRequestFlag>;

enum class HttpClientScheme : uint8_t { NonSecure, Secure };
RAVO_ENUM_NAMES(HttpClientScheme, NonSecure, Secure)

template <class T>
using HttpResult = Result<T, std::string>;

// A URL split by the generic URI syntax, every part as written (no
// percent-decoding). `hostname` of an IPv6 literal is without its brackets.
struct Uri {
  std::string scheme;
  std::string username;
  std::string password;
  std::string hostname;
  std::string port;
  std::string path;
  std::string query;
  std::string anchor;  // the fragment
};
Uri parseUri(std::string_view text);
// The URL again, from its parts.
std::string toString(const Uri& uri);

struct HttpAddress {
  std::string id;  // host name, ":", port: the key of the pool
  HttpClientScheme scheme = HttpClientScheme::NonSecure;
  std::string hostname;
  uint16_t port = 0;
  std::string path;
  std::string query;
  std::string anchor;
  std::string username;
  std::string password;
  std::vector<TransportAddress> addresses;  // in the resolver's order
};

// `Resolving`, `RequestHeadersSent` and `ResponseHeadersReceiving` are never
// entered.
enum class HttpClientConnectionState : uint8_t {
  Closed,
  Closing,
  Resolving,
  Connecting,
  Ready,
  Acquired,
  RequestHeadersSending,
  RequestHeadersSent,
  RequestBodySending,
  RequestBodySent,
  ResponseHeadersReceiving,
  ResponseHeadersReceived,
  ResponseBodyReceiving,
  ResponseBodyReceived,
  Error
};
RAVO_ENUM_NAMES(HttpClientConnectionState, Closed, Closing, Resolving, Connecting, Ready, Acquired,
                RequestHeadersSending, RequestHeadersSent, RequestBodySending, RequestBodySent,
                ResponseHeadersReceiving, ResponseHeadersReceived, ResponseBodyReceiving,
                ResponseBodyReceived, Error)

enum class HttpClientConnectionFlag : uint8_t {
  Request,    // a request holds the connection
  Response,   // a response holds it
  KeepAlive,  // it may be reused once the response is done
  NoBody      // the response declared a zero-length body
};
RAVO_ENUM_NAMES(HttpClientConnectionFlag, Request, Response, KeepAlive, NoBody)

class HttpSession;

// One TCP connection, with a TLS stream on it for `Secure`. `reader` and
// `writer` are what requests and responses use: the socket's own streams, or
// the TLS stream's; `treader`/`twriter` are the socket streams under TLS.
class HttpClientConnection : public RcObject {
 public:
  uint64_t id = 0;
  HttpClientScheme kind = HttpClientScheme::NonSecure;
  Rc<AsyncStreamReader> treader;
  Rc<AsyncStreamWriter> twriter;
  Rc<TLSAsyncStream> tls;
  Rc<StreamTransport> transp;
  Rc<AsyncStreamReader> reader;
  Rc<AsyncStreamWriter> writer;
  HttpClientConnectionState state = HttpClientConnectionState::Connecting;
  std::exception_ptr error;    // what a failed request or response left here
  std::string remoteHostname;  // the `id` of the address: its pool key
  EnumSet<HttpClientConnectionFlag> flags;
  Moment timestamp;   // last activity; idle ages count from it
  Duration duration;  // how long opening took

  // The connection object over a connected socket, in state `Connecting`; an
  // error carries the TLS set-up failure's text (the socket stays the caller's).
  static HttpResult<Rc<HttpClientConnection>> create(HttpSession& session,
                                                     const HttpAddress& address,
                                                     Rc<StreamTransport> transp);
};
using HttpClientConnectionRef = Rc<HttpClientConnection>;

class HttpSession : public RcObject {
 public:
  // Keyed by `HttpAddress::id`; every connection opened and not yet removed.
  std::unordered_map<std::string, std::vector<HttpClientConnectionRef>> connections;
  uint64_t counter = 0;          // the last connection id handed out
  int64_t maxRedirections = 10;  // stored only
  Duration connectTimeout = seconds(12);
  Duration headersTimeout = seconds(120);
  Duration idleTimeout = seconds(60);
  Duration idlePeriod = seconds(10);
  Future<void, Raises<>> watcherFut;  // set with `Http11Pipeline` only
  int64_t connectionBufferSize = 16384;
  // The most `getBodyBytes` without a limit of its own reads: a server must not
  // be able to make the client hold whatever it sends.
  int64_t maxResponseBodySize = 16 * 1024 * 1024;
  int64_t maxConnections = -1;  // stored only
  int64_t connectionsCount = 0;
  EnumSet<SocketFlags> socketFlags;
  HttpClientFlags flags;
  DualStackType dualstack = DualStackType::Auto;

  // A negative `maxRedirections` is a defect. Starts the idle watcher when
  // `Http11Pipeline` is set.
  static Rc<HttpSession> create(HttpClientFlags flags = {}, int64_t maxRedirections = 10,
                                Duration connectTimeout = seconds(12),
                                Duration headersTimeout = seconds(120),
                                int64_t connectionBufferSize = 16384, int64_t maxConnections = -1,
                                Duration idleTimeout = seconds(60),
                                Duration idlePeriod = seconds(10),
                                EnumSet<SocketFlags> socketFlags = {},
                                DualStackType dualstack = DualStackType::Auto);
};
using HttpSessionRef = Rc<HttpSession>;

using HttpClientErrors = Raises<CancelledError, HttpError>;
using HttpConnectErrors = Raises<CancelledError, HttpConnectionError>;

// Never raises: "URL scheme not supported", "Invalid URL port number", "URL
// hostname is missing", "Could not resolve address of remote server". Name
// lookups block the thread in the system resolver.
HttpResult<HttpAddress> getAddress(const HttpSession& session, std::string_view url);
HttpResult<HttpAddress> getAddress(const HttpSession& session, const Uri& url);

bool connectionPoolEnabled(const HttpSession& session, HttpClientRequestFlags requestFlags);
uint64_t getUniqueConnectionId(HttpSession& session);
EnumSet<TLSFlags> getTLSFlags(HttpClientFlags flags);

// The first address that accepts a TCP connection (and completes the TLS
// handshake, for `Secure`), as a `Ready` connection.
Future<HttpClientConnectionRef, HttpConnectErrors> connect(HttpSessionRef session,
                                                           HttpAddress address);
// A pooled connection when pooling applies and one is free and fresh, else a
// new one within `connectTimeout`; `Acquired` either way.
Future<HttpClientConnectionRef, HttpConnectErrors> acquireConnection(
    HttpSessionRef session, HttpAddress address, HttpClientRequestFlags requestFlags);
// Keeps a finished keep-alive connection in the pool, removes any other.
Future<void, Raises<>> releaseConnection(HttpSessionRef session, HttpClientConnectionRef conn);
// Drops the connection from the table and closes it.
Future<void, Raises<>> removeConnection(HttpSessionRef session, HttpClientConnectionRef conn);
// Every `idlePeriod`, closes the pooled connections idle for `idleTimeout`;
// ends when cancelled.
Future<void, Raises<>> sessionWatcher(HttpSessionRef session);
// Both never fail and cannot be interrupted by cancellation.
Future<void, Raises<>> closeWait(HttpClientConnectionRef conn);
Future<void, Raises<>> closeWait(HttpSessionRef session);

// ---- requests and responses ----

enum class HttpReqRespState : uint8_t { Closed, Closing, Ready, Open, Finished, Error };
RAVO_ENUM_NAMES(HttpReqRespState, Closed, Closing, Ready, Open, Finished, Error)

// How a body is delimited: Content-Length, chunked coding, or (for a response)
// the end of the connection.
enum class HttpClientBodyFlag : uint8_t { Sized, Chunked, Custom };
RAVO_ENUM_NAMES(HttpClientBodyFlag, Sized, Chunked, Custom)

class HttpClientResponse;

class HttpClientRequest : public RcObject {
 public:
  HttpReqRespState state = HttpReqRespState::Ready;
  HttpMethod meth = HttpMethod::MethodGet;
  HttpAddress address;
  HttpVersion version = HttpVersion::HttpVersion11;
  HttpTable headers;
  HttpClientBodyFlag bodyFlag = HttpClientBodyFlag::Custom;
  HttpClientRequestFlags flags;
  HttpClientConnectionRef connection;
  HttpSessionRef session;
  std::exception_ptr error;
  std::vector<uint8_t> buffer;  // the body to send
  Rc<HttpBodyWriter> writer;    // never set here; closed when present
  int64_t redirectCount = 0;
  Moment timestamp;
  Duration duration;
  std::vector<uint8_t> headersBuffer;  // receives the response head

  static Rc<HttpClientRequest> create(HttpSessionRef session, HttpAddress address,
                                      HttpMethod meth = HttpMethod::MethodGet,
                                      HttpVersion version = HttpVersion::HttpVersion11,
                                      HttpClientRequestFlags flags = {},
                                      int64_t maxResponseHeadersSize = 8192,
                                      const HttpTable::Pairs& headers = {},
                                      std::vector<uint8_t> body = {});
  // The errors of `getAddress`.
  static HttpResult<Rc<HttpClientRequest>> create(HttpSessionRef session, std::string_view url,
                                                  HttpMethod meth = HttpMethod::MethodGet,
                                                  HttpVersion version = HttpVersion::HttpVersion11,
                                                  HttpClientRequestFlags flags = {},
                                                  int64_t maxResponseHeadersSize = 8192,
                                                  const HttpTable::Pairs& headers = {},
                                                  std::vector<uint8_t> body = {});
  static Rc<HttpClientRequest> post(HttpSessionRef session, HttpAddress address,
                                    HttpVersion version = HttpVersion::HttpVersion11,
                                    HttpClientRequestFlags flags = {},
                                    int64_t maxResponseHeadersSize = 8192,
                                    const HttpTable::Pairs& headers = {},
                                    std::vector<uint8_t> body = {});
  static HttpResult<Rc<HttpClientRequest>> post(HttpSessionRef session, std::string_view url,
                                                HttpVersion version = HttpVersion::HttpVersion11,
                                                HttpClientRequestFlags flags = {},
                                                int64_t maxResponseHeadersSize = 8192,
                                                const HttpTable::Pairs& headers = {},
                                                std::vector<uint8_t> body = {});
  static HttpResult<Rc<HttpClientRequest>> get(HttpSessionRef session, std::string_view url,
                                               HttpVersion version = HttpVersion::HttpVersion11,
                                               HttpClientRequestFlags flags = {},
                                               int64_t maxResponseHeadersSize = 8192,
                                               const HttpTable::Pairs& headers = {});
};
using HttpClientRequestRef = Rc<HttpClientRequest>;

class HttpClientResponse : public RcObject {
 public:
  HttpReqRespState state = HttpReqRespState::Open;
  HttpMethod requestMethod = HttpMethod::MethodGet;
  HttpAddress address;
  int64_t status = 0;
  std::string reason;
  HttpVersion version = HttpVersion::HttpVersion11;
  HttpTable headers;
  HttpClientConnectionRef connection;
  HttpSessionRef session;
  Rc<HttpBodyReader> reader;  // made by the first `getBodyReader`
  std::exception_ptr error;
  HttpClientBodyFlag bodyFlag = HttpClientBodyFlag::Custom;
  EnumSet<ContentEncodingFlags> contentEncoding;
  EnumSet<TransferEncodingFlags> transferEncoding;
  uint64_t contentLength = 0;  // 0 unless `Sized`
  // An error result when the response has no Content-Type.
  Result<ContentTypeData, std::string> contentType;
  Moment timestamp;
  Duration duration;
};
using HttpClientResponseRef = Rc<HttpClientResponse>;

// Adds the default headers the caller did not give, and returns the request
// line and header block.
std::string prepareRequest(HttpClientRequest& request);
// Sends a `Ready` request (another state is a defect) and reads the response head.
Future<HttpClientResponseRef, HttpClientErrors> send(HttpClientRequestRef request);
// Reads the response head of a sent request within `headersTimeout`.
Future<HttpClientResponseRef, HttpClientErrors> getResponse(HttpClientRequestRef request);
// Checks a received head and builds the response; the error texts all begin
// with "Invalid headers received".
HttpResult<HttpClientResponseRef> prepareResponse(HttpClientRequestRef request, ByteView data);
// Records a failure on the object and its connection.
void setError(HttpClientRequest& request, std::exception_ptr error);
void setError(HttpClientResponse& response, std::exception_ptr error);
// The response's body reader, made on first use. Raises `HttpUseClosedError`
// when the connection is closed; a response that is not `Open` is a defect.
Rc<HttpBodyReader> getBodyReader(HttpClientResponseRef response);
// Marks the body received; the body reader must have been closed. Raises
// `HttpUseClosedError` when the connection is closed.
void finish(HttpClientResponseRef response);
// The whole body, or its first `limit` bytes (`limit` <= 0: all of it, and
// "Could not read response, reason: response body too large" past the
// session's `maxResponseBodySize`, which also ends the connection).
Future<std::vector<uint8_t>, HttpClientErrors> getBodyBytes(HttpClientResponseRef response);
Future<std::vector<uint8_t>, HttpClientErrors> getBodyBytes(HttpClientResponseRef response,
                                                            int64_t limit);
// Lets go of the connection; the later of request and response hands it back.
Future<void, Raises<>> releaseConnection(HttpClientRequestRef request);
Future<void, Raises<>> releaseConnection(HttpClientResponseRef response);
Future<void, Raises<>> closeWait(HttpClientRequestRef request);
Future<void, Raises<>> closeWait(HttpClientResponseRef response);

}  // namespace ravo
