/*
 * Turns accepted sockets into checked upgrade requests along two routes that share `acceptLoop`,
 * `openStream` and `parseRequest`. Without a handler, `serveConnection` reads a head in its own
 * task and `deliver` queues the outcome that `accept` pops. With a handler, `serveCallback` runs
 * the stream server's callback, which reaches `handleConn`, reads the head and awaits the handler.
 * `hold` counts a connection as pending; `unhold` gives the place back and wakes the loop.
 * `closeWait` stops these stages in the order in which they feed each other.
 */
#include "websocket/http/httpserver.h"

#include <optional>

#include "dravent/asyncfutures.h"
#include "foundation/ip_source.h"
#include "foundation/quillspire/log.h"
#include "httputils/request_parser.h"

namespace ravo {

RAVO_LOG_TOPICS("websock http-server");

namespace {

constexpr int64_t ListenBacklog = 2147483647;
constexpr int64_t ConnectionBufferSize = 16384;
constexpr int64_t TLSServerBufferSize = 33178;
// How long the accept task rests after the kernel refused a socket for lack
// of descriptors or memory, so that it does not spin.
constexpr Duration AcceptRetryPause = milliseconds(100);

// The head read has its own limit inside the handshake limit, so the default adds a twentieth on
// top, which leaves time to write the 408: 120 s for headers gives 126 s in all. An explicit zero
// counts as not given.
Duration defaultHandshakeTimeout(Duration headers, Duration handshake) {
  if (!handshake.isZero()) return handshake;
  return headers + Duration::fromNanos(headers.nanos() / 20);
}

// The host a connection comes from (`ipSourceOf`); empty for none.
std::string sourceOf(StreamTransport& transp) {
  auto remote = remoteAddress2(transp);
  // A connection without a known address is still served: `hold` then counts it in the total but
  // under no address.
  if (remote.isErr()) return "";
  switch (remote.value().family) {
    case AddressFamily::IPv4:
      return ipSourceOf(remote.value().address_v4());
    case AddressFamily::IPv6:
      return ipSourceOf(remote.value().address_v6());
    default:
      return "";
  }
}

// True means that `fut` has ended by itself, with a value or with an error; the caller still has
// to look at which.
template <class F>
Future<bool, CancelOnly> finishesWithin(F fut, Duration limit) {
  // A zero limit admits only what is done at once.
  if (limit.isZero()) {
    if (!fut.finished()) co_await cancelAndWait(fut);
    // Asked again after the cancellation, because the operation may have completed before the
    // cancellation took hold.
    co_return fut.finished() && !fut.cancelled();
  }
  co_return co_await withTimeout(fut, limit);
}

}  // namespace

Counter& wsHttpRefusedConnections() {
  // Made on the first call and kept from then on; `declared` at the end makes that call at load.
  static std::shared_ptr<Counter> counter =
      newCounter("ws_http_server_refused_connections",
                 "WebSocket HTTP connections closed at once: too many pending from their address");
  return *counter;
}

WsHttpServer::WsHttpServer()
    : outcomes_(makeRc<AsyncQueue<Outcome>>(0)), slotFree_(newAsyncEvent()) {}
WsHttpServer::~WsHttpServer() = default;

// Building the server and starting its loop are separate steps, so that the TLS settings can be
// filled in between them.
struct WsHttpServerMaker {
  static WsHttpServerRef make(const TransportAddress& address, WsHttpHandler handler, bool secure,
                              EnumSet<ServerFlags> flags, Duration headersTimeout,
                              Duration handshakeTimeout) {
    auto s = makeRc<WsHttpServer>();
    s->headersTimeout = headersTimeout;
    s->handshakeTimeout = defaultHandshakeTimeout(headersTimeout, handshakeTimeout);
    s->secure = secure;
    // The answers and the exchanges above them are small writes: Nagle's wait
    // for the client's delayed acknowledgement would hold each for tens of ms.
    flags.incl(ServerFlags::TcpNoDelay);
    // Stays empty in the accept style, where `acceptLoop` uses `serveConnection` and does not call
    // `server->function`.
    StreamCallback2 perConnection;
    if (handler)
      perConnection = secure ? &WsHttpServer::handleTlsConnCb : &WsHttpServer::handleConnCb;
    // The stream server does not own its object: the server closes it before
    // it goes, and every callback runs in a task that holds the server.
    s->server = createStreamServer(address, std::move(perConnection), flags, -1, ListenBacklog,
                                   ConnectionBufferSize, nullptr, {}, s.get());
    s->handler = std::move(handler);
    return s;
  }
  // The callback style takes connections from its creation on.
  static void serveCallbacks(const WsHttpServerRef& s) {
    // The loop's coroutine holds a reference to the server, so it runs on without an outside
    // handle, until `closeWait` cancels it or the listening server reports that it is closed.
    if (s->handler) s->loop_ = WsHttpServer::acceptLoop(s);
  }
};

WsHttpServerRef createWsHttpServer(const TransportAddress& address, WsHttpHandler handler,
                                   EnumSet<ServerFlags> flags, Duration headersTimeout,
                                   Duration handshakeTimeout) {
  auto s = WsHttpServerMaker::make(address, std::move(handler), false, flags, headersTimeout,
                                   handshakeTimeout);
  RAVO_TRACE("Created HTTP Server", (host, toString(s->localAddress())));
  WsHttpServerMaker::serveCallbacks(s);
  return s;
}

WsHttpServerRef createWsHttpServer(const TransportAddress& address, Rc<TLSPrivateKey> key,
                                   Rc<TLSCertificate> certificate, WsHttpHandler handler,
                                   EnumSet<ServerFlags> flags, EnumSet<TLSFlags> tlsFlags,
                                   TLSVersion minVersion, TLSVersion maxVersion,
                                   Duration headersTimeout, Duration handshakeTimeout) {
  auto s = WsHttpServerMaker::make(address, std::move(handler), true, flags, headersTimeout,
                                   handshakeTimeout);
  // These must be set before `serveCallbacks`: `openStream` reads them for each connection, and
  // the loop may take one as soon as it runs.
  s->tlsPrivateKey = std::move(key);
  s->tlsCertificate = std::move(certificate);
  s->tlsFlags = tlsFlags;
  s->minVersion = minVersion;
  s->maxVersion = maxVersion;
  RAVO_TRACE("Created TLS HTTP Server", (host, toString(s->localAddress())));
  WsHttpServerMaker::serveCallbacks(s);
  return s;
}

WsHttpServerRef createWsHttpServer(const TransportAddress& address, EnumSet<ServerFlags> flags,
                                   Duration headersTimeout, Duration handshakeTimeout) {
  // An empty `std::function` tests false, which is what selects the accept style.
  return createWsHttpServer(address, WsHttpHandler{}, flags, headersTimeout, handshakeTimeout);
}

WsHttpServerRef createWsHttpServer(const TransportAddress& address, Rc<TLSPrivateKey> key,
                                   Rc<TLSCertificate> certificate, EnumSet<ServerFlags> flags,
                                   EnumSet<TLSFlags> tlsFlags, TLSVersion minVersion,
                                   TLSVersion maxVersion, Duration headersTimeout,
                                   Duration handshakeTimeout) {
  return createWsHttpServer(address, std::move(key), std::move(certificate), WsHttpHandler{}, flags,
                            tlsFlags, minVersion, maxVersion, headersTimeout, handshakeTimeout);
}

TransportAddress WsHttpServer::localAddress() const {
  return ravo::localAddress(*server);
}

Future<Rc<WsHttpRequest>> WsHttpServer::accept() {
  // The caller may drop its handle while this coroutine waits; the reference keeps the members
  // valid until it ends.
  Rc<WsHttpServer> keep(this);
  if (handler)
    throw WsHttpError("Callback already registered - cannot mix callback and accepts styles!");
  RAVO_TRACE("Awaiting new request");
  // The accept style takes no socket before the first `accept`. The loop is started once and not
  // again after it has ended.
  if (!loop_ && !closing_) loop_ = acceptLoop(keep);
  // Outcomes already queued are handed out first, even when the loop has ended. Only with an empty
  // queue, which nothing would fill any more, does the call fail instead of waiting for ever.
  if (outcomes_->empty() && (closing_ || (loop_.finished() && ended_))) {
    if (ended_) std::rethrow_exception(ended_);
    throw WsHttpError("The server is closed");
  }
  Outcome out = co_await outcomes_->popFirst();
  // The place is free once the outcome is handed out, whether it is a request or an error; how
  // long the caller then uses the stream does not count.
  unhold(out.source);
  if (out.error) std::rethrow_exception(out.error);
  co_return out.request;
}

// A head read can still complete while the server closes. Its request is then closed here rather
// than queued; an outcome with an error had its stream closed by `serveConnection`.
void WsHttpServer::deliver(Outcome outcome) {
  if (closing_) {
    if (outcome.request) close(outcome.request->stream);
    unhold(outcome.source);
    return;
  }
  outcomes_->addLastNoWait(std::move(outcome));
}

bool WsHttpServer::hold(const std::string& source) {
  if (!source.empty()) {
    // This creates a missing entry at 0. A refusal needs the entry at its bound, so it never
    // leaves an empty one behind. With a bound of 8, the eighth connection raises 7 to 8 and is
    // taken, and the ninth finds 8 and is refused.
    size_t& from = heldFrom_[source];
    if (from >= MaxPendingConnectionsPerAddress) {
      incCounter(wsHttpRefusedConnections());
      if (refusalsLogged_.first(source))
        RAVO_INFO("Refusing connections from an address with too many pending requests",
                  (address, source), (max, MaxPendingConnectionsPerAddress));
      // Nothing was counted, so the caller must not call `unhold` for a refused connection.
      return false;
    }
    ++from;
  }
  ++held_;
  return true;
}

void WsHttpServer::unhold(const std::string& source) {
  // The count is unsigned and would wrap below zero: each call must answer one earlier increment,
  // by `hold` or by the loop for an error outcome.
  --held_;
  if (!source.empty()) {
    auto it = heldFrom_.find(source);
    // Erasing at zero keeps the map no larger than the number of connections held.
    if (it != heldFrom_.end() && --it->second == 0) heldFrom_.erase(it);
  }
  slotFree_->fire();
}

// Takes one socket at a time and starts a task for it without waiting for its head. Cancellation
// ends the loop quietly through the outer handler.
Future<void, Raises<>> WsHttpServer::acceptLoop(Rc<WsHttpServer> self) {
  try {
    while (!self->closing_) {
      // Tested again after each wake-up, since the event says only that some place was freed. With
      // 64 held, the loop stops here and leaves further sockets in the backlog.
      while (self->held_ >= MaxPendingConnections) {
        self->slotFree_->clear();
        co_await self->slotFree_->wait();
      }
      Rc<StreamTransport> transp;
      // C++ allows no `co_await` inside a catch handler, so the handler sets a flag and the wait
      // follows after it.
      bool pause = false;
      try {
        transp = co_await ravo::accept(self->server);
      } catch (const TransportUseClosedError&) {
        // Stored before anything is queued, so that an `accept` which finds the queue empty later
        // can rethrow the same error.
        self->ended_ = std::current_exception();
        // Wake the `accept`s that wait: the server will take no more.
        if (!self->handler) {
          // Counted like a connection, because `accept` calls `unhold` for whatever outcome it
          // pops.
          ++self->held_;
          self->outcomes_->addLastNoWait(Outcome{nullptr, self->ended_, ""});
        }
        co_return;
      } catch (const CancelledError&) {
        // Cancellation has to leave the loop; the handler below would treat it as a failed accept
        // and carry on.
        throw;
      } catch (const CatchableError& e) {
        // The accept style hands the error to its caller; callbacks have none.
        if (self->handler) {
          RAVO_DEBUG("Failed to take a connection", (exc, e.msg()));
        } else {
          // Besides balancing the `unhold` in `accept`, this bounds the queue: errors that nobody
          // collects fill the pending places, and the loop then waits.
          ++self->held_;
          self->outcomes_->addLastNoWait(Outcome{nullptr, std::current_exception(), ""});
        }
        pause = true;
      }
      if (pause) {
        co_await sleepAsync(AcceptRetryPause);
        continue;
      }
      std::string source = sourceOf(*transp);
      if (!self->hold(source)) {
        close(transp);
        continue;
      }
      if (self->handler) {
        // Entered before the callback starts, so that `headDone` finds the connection however soon
        // its head is read.
        self->reading_.emplace(transp.get(), std::move(source));
        self->heads_.add(serveCallback(self, std::move(transp)));
      } else {
        self->heads_.add(serveConnection(self, std::move(transp), std::move(source)));
      }
    }
  } catch (const CancelledError&) {
  }
}

// Ends in one outcome for `accept`, or, when cancelled, in closing the connection and giving its
// place back.
Future<void, Raises<>> WsHttpServer::serveConnection(Rc<WsHttpServer> self,
                                                     Rc<StreamTransport> transp,
                                                     std::string source) {
  auto stream = makeRc<AsyncStream>();
  std::exception_ptr err;
  Rc<WsHttpRequest> request;
  try {
    // Inside the `try`, so that a TLS setup that fails becomes this connection's error and does
    // not disturb the loop.
    self->openStream(*stream, transp);
    RAVO_TRACE("Got new request", (isTls, self->secure));
    auto parse = self->parseRequest(stream);
    if (!co_await finishesWithin(parse, self->handshakeTimeout))
      throw WsHttpError("Timed out parsing request");
    request = parse.read();
  } catch (const CancelledError&) {
    // Only closing the server cancels: it takes no outcome any more.
    close(stream);
    // Without a reader the stream does not lead to the transport, so closing the stream alone
    // would leave the socket open.
    if (!stream->reader) close(transp);
    self->unhold(source);
    co_return;
  } catch (const CatchableError&) {
    err = std::current_exception();
  }
  if (err) {
    // Started before the outcome is queued: whoever receives the error gets no stream that it
    // could close itself.
    close(stream);
    if (!stream->reader) close(transp);
  }
  self->deliver(Outcome{request, err, std::move(source)});
}

void WsHttpServer::openStream(AsyncStream& stream, const Rc<StreamTransport>& transp) const {
  auto reader = newAsyncStreamReader(transp);
  auto writer = newAsyncStreamWriter(transp);
  // The plain pair goes into `stream` before TLS is tried. If that throws, the caller can still
  // reach the socket through the pair; on success the TLS pair replaces it.
  stream.reader = reader;
  stream.writer = writer;
  if (!secure) return;
  auto tls = newTLSServerAsyncStream(reader, writer, tlsPrivateKey, tlsCertificate,
                                     TLSServerBufferSize, minVersion, maxVersion, tlsFlags);
  stream.reader = tls->reader;
  stream.writer = tls->writer;
}

// Called from `handleConn` after the head and again from `serveCallback`, which covers a callback
// that ended before reading. `serveCallback` holds the transport meanwhile, so the pointer used as
// key cannot come to mean another connection.
void WsHttpServer::headDone(const StreamTransport* transp) {
  auto it = reading_.find(transp);
  if (it == reading_.end()) return;
  unhold(it->second);
  reading_.erase(it);
}

Future<void, Raises<>> WsHttpServer::serveCallback(Rc<WsHttpServer> self,
                                                   Rc<StreamTransport> transp) {
  auto served = self->server->function(self->server, transp);
  // Waits for the end without reading the result, as `handleConn` has logged a failure already.
  co_await awaitFinished(served);
  self->headDone(transp.get());
  // Whatever the callback left open goes with it (done at once when it
  // closed its streams).
  co_await ravo::closeWait(transp);
}

Future<void> WsHttpServer::handleConnCb(Rc<StreamServer> server, Rc<StreamTransport> transp) {
  return handleConn(std::move(server), std::move(transp), false);
}

Future<void> WsHttpServer::handleTlsConnCb(Rc<StreamServer> server, Rc<StreamTransport> transp) {
  return handleConn(std::move(server), std::move(transp), true);
}

Future<void> WsHttpServer::handleConn(Rc<StreamServer> server, Rc<StreamTransport> transp,
                                      bool tls) {
  // `udata` is the bare pointer that `make` passed in; the new reference keeps the server alive
  // while the handler runs.
  Rc<WsHttpServer> self(static_cast<WsHttpServer*>(server->udata));
  auto stream = makeRc<AsyncStream>();
  std::optional<std::string> failure;
  try {
    self->openStream(*stream, transp);
  } catch (const CatchableError& e) {
    failure = e.msg();
  }
  if (failure) {
    // Nothing is read; what was made is closed, not left open.
    RAVO_DEBUG("Exception when initialize TLS stream", (exc, *failure));
    // Reaches the socket if a reader was made; otherwise `serveCallback` closes the transport
    // afterwards.
    co_await ravo::closeWait(stream);
    co_return;
  }
  bool cancelled = false;
  try {
    auto parse = self->parseRequest(stream);
    // First waits for the end of the read, good or bad, so that the place is freed before the
    // handler runs: a long exchange must not count as pending. The second `co_await parse` then
    // yields the request or throws its error.
    co_await awaitFinished(parse);
    self->headDone(transp.get());
    co_await self->handler(co_await parse);
  } catch (const CancelledError&) {
    // Remembered rather than rethrown here, so that the streams are closed before the cancellation
    // goes on to the caller.
    cancelled = true;
  } catch (const CatchableError& e) {
    failure = e.msg();
  }
  if (failure) {
    if (tls)
      RAVO_DEBUG("Exception in HttpsHandler", (exc, *failure));
    else
      RAVO_DEBUG("Exception in HttpHandler", (exc, *failure));
  }
  // Closing the streams never fails, so there is no close failure to log.
  co_await noCancel(ravo::closeWait(stream));
  if (cancelled) throw CancelledError();
}

// Checks time, size, syntax, method and announced body in this order. A refusal writes an error
// answer and throws; closing the stream is left to the caller. If writing the answer fails, that
// error is thrown in place of the refusal.
Future<Rc<WsHttpRequest>> WsHttpServer::parseRequest(Rc<AsyncStream> stream) {
  Rc<WsHttpServer> keep(this);
  const std::string address = toString(remoteAddress(*stream->reader->tsource));
  RAVO_TRACE("Received connection", (address, address));
  std::vector<uint8_t> buffer(MaxHttpHeadersSize);
  // Four characters, which leaves out the literal's closing NUL.
  const std::vector<uint8_t> sep(HeaderSep, HeaderSep + 4);
  auto head = readUntil(stream->reader, buffer.data(), MaxHttpHeadersSize, sep);
  bool inTime = false;
  std::exception_ptr cancelled;
  try {
    inTime = co_await finishesWithin(head, headersTimeout);
  } catch (const CancelledError&) {
    cancelled = std::current_exception();
  }
  if (cancelled) {
    // The read writes into `buffer`, which dies with this coroutine, so it must have stopped
    // before the cancellation is passed on.
    if (!head.finished()) co_await noCancel(cancelAndWait(head));
    std::rethrow_exception(cancelled);
  }
  if (!inTime) {
    RAVO_TRACE("Timeout expired while receiving headers", (address, address));
    co_await sendError(stream->writer, HttpCode::Http408, HttpVersion::HttpVersion11);
    throw WsHttpError("Didn't read headers in time!");
  }
  if (head.failed()) {
    // Only a head that exceeds the buffer gets an answer; for the other failures the read error is
    // passed on unchanged, so its type reaches the caller.
    bool limit = false;
    try {
      std::rethrow_exception(head.error());
    } catch (const AsyncStreamLimitError&) {
      RAVO_TRACE("maximum size of headers limit reached", (address, address));
      limit = true;
    } catch (const AsyncStreamIncompleteError&) {
      RAVO_TRACE("Remote peer disconnected", (address, address));
    } catch (const AsyncStreamReadError& e) {
      RAVO_TRACE("Problems with networking", (address, address), (error, e.msg()));
    } catch (const CatchableError&) {
    }
    if (limit)
      co_await sendError(stream->writer, HttpCode::Http413, HttpVersion::HttpVersion11);
    std::rethrow_exception(head.error());
  }
  // Cuts off the unused zero bytes, so that the parser sees just the head.
  buffer.resize(static_cast<size_t>(head.value()));

  HttpRequestHeader header = ravo::parseRequest(buffer);
  if (header.status == HttpStatus::Failure) {
    RAVO_TRACE("Malformed header received", (address, address));
    co_await sendError(stream->writer, HttpCode::Http400, HttpVersion::HttpVersion11);
    throw WsHttpError("Malformed header received");
  }
  if (header.meth != HttpMethod::MethodGet) {
    RAVO_TRACE("GET method is only allowed", (address, address));
    co_await sendError(stream->writer, HttpCode::Http405, header.version);
    throw WsHttpError("Request refused: " + toString(HttpCode::Http405));
  }
  // The cast lets one comparison refuse negative lengths too: -1 becomes 18446744073709551615. A
  // length of exactly 131072 passes.
  if (static_cast<uint64_t>(contentLength(header, buffer)) > MaxRequestBody) {
    RAVO_TRACE("Invalid header length", (address, address));
    co_await sendError(stream->writer, HttpCode::Http413, header.version);
    throw WsHttpError("Request refused: " + toString(HttpCode::Http413));
  }

  auto request = makeRequest(header, buffer, stream);
  RAVO_TRACE("Received valid HTTP request", (address, address));
  co_return request;
}

// The parsed header only refers to places in `head`, so names, values and the URL are copied out
// as strings and the request outlives the buffer.
Rc<WsHttpRequest> makeRequest(const HttpRequestHeader& header, const std::vector<uint8_t>& head,
                              Rc<AsyncStream> stream) {
  auto request = makeRc<WsHttpRequest>();
  for (const auto& h : header.hdrs)
    request->headers.add(toString(head, h.name), toString(head, h.value));
  request->stream = std::move(stream);
  request->version = header.version;
  request->meth = header.meth;
  request->uri = parseUri(toString(head, header.url));
  return request;
}

Future<void, Raises<>> WsHttpServer::closeWait() {
  Rc<WsHttpServer> keep(this);
  // Set before the first wait: from here `accept` starts no loop and `deliver` queues nothing.
  closing_ = true;
  // The loop goes before the head reads, since it would otherwise add new ones while they are
  // being cancelled.
  if (loop_ && !loop_.finished()) co_await cancelAndWait(loop_);
  co_await heads_.cancelAndWaitAll();
  std::vector<FutureBaseRef> closes;
  while (!outcomes_->empty()) {
    Outcome out = co_await outcomes_->popFirst();
    unhold(out.source);
    // Requests that no `accept` took have no other owner, so their streams are closed here, all at
    // once.
    if (out.request) closes.push_back(ravo::closeWait(out.request->stream));
  }
  co_await allFutures(closes);
  co_await ravo::closeWait(server);
}

Future<void> sendResponse(Rc<WsHttpRequest> request, HttpCode code, HttpTable headers,
                          std::vector<uint8_t> data, HttpVersion version, std::string content) {
  if (!data.empty()) {
    // The body's real size wins: a header saying 5 over a body of 7 bytes is sent as 7. With an
    // empty body the headers go out as given.
    if (headers.getInt("Content-Length") != data.size()) {
      RAVO_LOG_TOPICS("websock ws-server");
      RAVO_WARN("Wrong content length header, overriding");
      headers.set("Content-Length", std::to_string(data.size()));
    }
    if (headers.getString("Content-Type") != content)
      headers.set("Content-Type", content.empty() ? "text/html" : content);
  }
  std::string text = toString(version) + " " + toString(code) + "\r\n";
  text += "Date: " + httpDate() + "\r\n";
  for (const auto& [name, value] : headers.stringItems()) {
    // Checked while the text is still being built, so one bad field stops the whole response and
    // nothing is sent.
    if (breaksHeaderLine(name) || breaksHeaderLine(value))
      throw WsHttpError("Refusing to send the response: the header " + normalizeHeaderName(name) +
                        " holds CR, LF or NUL");
    text += normalizeHeaderName(name) + ": " + value + "\r\n";
  }
  text += "\r\n";
  text.append(data.begin(), data.end());
  co_await write(request->stream->writer, std::move(text));
}

// Registers the counter at load, so that it can be read as zero before any connection is refused.
const DeclareAtLoad declared{[] { wsHttpRefusedConnections(); }};

}  // namespace ravo
