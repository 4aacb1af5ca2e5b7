/*
 * Carries libp2p connections over WebSocket sessions, both accepted and dialled. `accept` races
 * one pending request per HTTP server, `upgradeRequest` turns the winner into a session, and
 * `connHandler`, which `dial` also uses, wraps the session in a `WsStream`, lists it and starts
 * its clean-up task. `httpservers`, `serverSecure` and `acceptFuts` share one index, so they must
 * be filled in the same order. `stop` empties these lists, which lets a waiting `accept` notice
 * the end and lets `start` fill them afresh.
 */
#include "libp2p/transports/wstransport.h"

#include "foundation/quillspire/log.h"
#include "libp2p/wire.h"

namespace ravo {

RAVO_LOG_TOPICS("libp2p wstransport");

namespace {

// The stream error a session failure becomes; cancellation stays what it is.
[[noreturn]] void raiseTranslated(std::exception_ptr e) {
  // Handlers are tried in order, so the general `CatchableError` has to stay last. There it turns
  // every remaining session failure, a protocol error included, into an end of stream.
  try {
    std::rethrow_exception(e);
  } catch (const CancelledError&) {
    throw;
  } catch (const AsyncStreamIncompleteError&) {
    throw LPStreamIncompleteError();
  } catch (const AsyncStreamLimitError&) {
    throw LPStreamLimitError();
  } catch (const CatchableError&) {
    throw LPStreamEOFError();
  }
}

}  // namespace

Rc<WsStream> WsStream::init(Rc<WSSession> session, Direction dir, Duration timeout,
                            Opt<MultiAddress> observedAddr, Opt<MultiAddress> localAddr) {
  auto s = makeRc<WsStream>();
  s->session = std::move(session);
  s->dir = dir;
  s->timeout = timeout;
  s->observedAddr = std::move(observedAddr);
  s->localAddr = std::move(localAddr);
  // Runs after the fields above are set, so that the base initialisation sees the finished stream.
  s->initStream();
  return s;
}

void WsStream::initStream() {
  // A name given earlier is kept; this one is set before the base runs.
  if (objName.empty()) objName = "WsStream";
  Connection::initStream();
}

Future<int64_t, LPStreamErrors> WsStream::readOnce(uint8_t* pbytes, int64_t nbytes) {
  // The read is issued before the gate sees it, because the gate decides by the state of the
  // future: a pending one means that the peer is being waited for.
  auto read = readSession(pbytes, nbytes);
  return upgradeGate ? upgradeGate->read(std::move(read)) : read;
}

Future<void, LPStreamErrors> WsStream::write(Bytes msg) {
  auto written = writeSession(std::move(msg));
  return upgradeGate ? upgradeGate->write(std::move(written)) : written;
}

Future<int64_t, LPStreamErrors> WsStream::readSession(uint8_t* pbytes, int64_t nbytes) {
  // Keeps the stream alive while the coroutine is suspended, even if the caller drops its last
  // reference.
  Rc<WsStream> self(this);
  for (;;) {
    int64_t n = 0;
    std::exception_ptr failed;
    try {
      n = co_await session->recv(pbytes, nbytes);
    } catch (const CatchableError&) {
      failed = std::current_exception();
    }
    if (failed) raiseTranslated(failed);
    if (n == 0) {
      // Zero bytes have two meanings, told apart by the session state: still `Open` means an empty
      // message, anything else means the end.
      if (session->readyState != ReadyState::Open) throw LPStreamEOFError();
      // An empty message: the stream goes on.
      continue;
    }
    // Reached only with n above 0, so empty messages do not count as activity.
    activity = true;
    co_return n;
  }
}

Future<void, LPStreamErrors> WsStream::writeSession(Bytes msg) {
  Rc<WsStream> self(this);
  if (msg.empty()) co_return;
  std::exception_ptr failed;
  try {
    co_await session->send(std::move(msg), Opcode::Binary);
  } catch (const CatchableError&) {
    failed = std::current_exception();
  }
  if (failed) raiseTranslated(failed);
  activity = true;
}

Future<void, Raises<>> WsStream::closeImpl() {
  Rc<WsStream> self(this);
  try {
    // A failed closing handshake is only logged, so the base close below still runs and the stream
    // ends up closed either way.
    co_await session->close(1000, "");
  } catch (const CatchableError& e) {
    RAVO_TRACE("Error closing the WebSocket session", (description, e.msg()));
  }
  co_await Connection::closeImpl();
}

Future<void, Raises<>> WsStream::abort() {
  Rc<WsStream> self(this);
  co_await session->abort();
  // The session is closed now, so the close that follows sends nothing.
  co_await close();
}

}  // namespace ravo

namespace ravo {

namespace {

constexpr int64_t WsFrameSize = 1 << 20;
constexpr Duration StartUpWait = seconds(3);
// With `StartUpWait` this lets `accept` wait 3 x 3 = 9 seconds for a transport that is not running
// yet.
constexpr int StartUpWaits = 3;

// The result indexes the two-element `connections` array, so the values of `Direction` have to
// stay 0 and 1.
size_t slot(Direction dir) {
  return static_cast<size_t>(dir);
}

// The socket's address with "/ws" or "/wss" after it.
Opt<MultiAddress> wsAddress(const Result<TransportAddress, OSErrorCode>& ta, bool isSecure) {
  // Each failed step yields none instead of an error: a connection whose address can't be
  // expressed is still served, just without that address.
  if (ta.isErr()) return none();
  auto tcp = MultiAddress::init(ta.value(), IPPROTO_TCP);
  if (tcp.isErr()) return none();
  auto ma = MultiAddress::init(toString(tcp.value()) + (isSecure ? "/wss" : "/ws"));
  if (ma.isErr()) return none();
  return some(ma.value());
}

// `address` with the port of its tcp part replaced by `port`.
MultiAddress withPort(const MultiAddress& address, uint16_t port) {
  std::string text = toString(address);
  // The 5 is the length of "/tcp/", so `at` is the first digit of the port. For "/tcp/0/ws" and
  // port 4001, `at` is 5 and `end` is 6, and the one character between them is replaced, giving
  // "/tcp/4001/ws". Without a later slash the port runs to the end of the text.
  const size_t at = text.find("/tcp/") + 5;
  const size_t end = text.find('/', at);
  text.replace(at, (end == std::string::npos ? text.size() : end) - at, std::to_string(port));
  return MultiAddress::init(text).expect("a listen address with its bound port");
}

}  // namespace

WsTransport::WsTransport(Rc<Upgrade> upgrader, Rc<TLSPrivateKey> key,
                         Rc<TLSCertificate> certificate, EnumSet<TLSFlags> tlsFlags,
                         EnumSet<ServerFlags> flags, std::vector<ExtFactory> factories,
                         Rc<RandomSource> rng, Duration handshakeTimeout)
    : Transport(std::move(upgrader)),
      tlsPrivateKey(std::move(key)),
      tlsCertificate(std::move(certificate)),
      tlsFlags(tlsFlags),
      flags(flags),
      handshakeTimeout(handshakeTimeout),
      factories(std::move(factories)),
      rng(std::move(rng)) {}

// The null key and certificate make `secure()` false, and the TLS flags used for dialling stay
// empty.
WsTransport::WsTransport(Rc<Upgrade> upgrader, EnumSet<ServerFlags> flags,
                         std::vector<ExtFactory> factories, Rc<RandomSource> rng,
                         Duration handshakeTimeout)
    : WsTransport(std::move(upgrader), nullptr, nullptr, {}, flags, std::move(factories),
                  std::move(rng), handshakeTimeout) {}

bool WsTransport::handles(const MultiAddress& address) const {
  if (!Transport::handles(address)) return false;
  // An address whose protocols can't be read is declined here and never reaches the pattern match.
  if (address.protocols().isErr()) return false;
  return match(WebSockets, address);
}

Future<void, TransportStartErrors> WsTransport::start(std::vector<MultiAddress> listenAddrs) {
  Rc<WsTransport> self(this);
  if (running) {
    RAVO_WARN("WS transport already running");
    co_return;
  }
  RAVO_TRACE("Starting WS transport");
  co_await Transport::start(listenAddrs);
  wsserver = makeRc<WSServer>();
  wsserver->protocols = {""};
  wsserver->factories = factories;
  wsserver->frameSize = WsFrameSize;
  wsserver->rng = rng;
  std::vector<MultiAddress> bound;
  for (const auto& ma : listenAddrs) {
    bool isSecure = match(WSS, ma);
    if (isSecure && !secure()) {
      RAVO_WARN("Trying to listen on a WSS address without setting certificate or autotls!");
      // From here on the flag tells how the address is really served: it picks the kind of server
      // and is what `serverSecure` records, while `match(WSS, ma)` still tells what was asked for.
      isSecure = false;
    }
    auto ta = initTAddress(ma);
    if (ta.isErr()) throw LPError(ta.error());
    WsHttpServerRef server;
    try {
      server = isSecure ? createWsHttpServer(ta.value(), tlsPrivateKey, tlsCertificate, flags, {},
                                             TLSVersion::TLS12, TLSVersion::TLS12,
                                             HttpHeadersTimeout, handshakeTimeout)
                        : createWsHttpServer(ta.value(), {}, HttpHeadersTimeout, handshakeTimeout);
    } catch (const CatchableError& e) {
      throw LPTransportError("error in WsTransport start: " + e.msg(), std::current_exception());
    }
    httpservers.push_back(server);
    // Pushed together with the server, because `upgradeRequest` looks the flag up by the server's
    // index.
    serverSecure.push_back(isSecure);
    // A listen address may name port 0, for which the system picks a free port, so the port is
    // read back from the bound server.
    MultiAddress published = withPort(ma, server->localAddress().port);
    if (match(WSS, ma) && !isSecure) {
      // Served plain, so published as what it is.
      std::string text = toString(published);
      // Cuts the secure ending in either spelling: "/tcp/4001/tls/ws" and "/tcp/4001/wss" both
      // become "/tcp/4001", and the next line adds "/ws".
      text = text.substr(0, text.find(text.find("/tls/ws") != std::string::npos ? "/tls/ws" : "/wss"));
      published = MultiAddress::init(text + "/ws").expect("a plain WebSocket address");
    }
    RAVO_INFO("Listening on", (address, toString(published)));
    bound.push_back(published);
  }
  // The published addresses are replaced only after every server has been created; an error in the
  // loop leaves before this.
  addrs = std::move(bound);
}

Rc<Connection> WsTransport::connHandler(Rc<WSSession> session, bool isSecure, Direction dir) {
  auto transp = session->stream->reader->tsource;
  auto observed = wsAddress(remoteAddress2(*transp), isSecure);
  auto local = wsAddress(localAddress2(*transp), isSecure);
  auto stream = WsStream::init(session, dir, DefaultWsConnectionsTimeout, observed, local);
  stream->transportDir = dir;
  connections[slot(dir)].push_back(stream);
  // Finished clean-up tasks are dropped whenever a connection is added, so the list does not grow
  // with every connection ever made.
  std::erase_if(cleanups_, [](const auto& c) { return c.finished(); });
  // The task is kept so that `stop` can await it.
  cleanups_.push_back(onClose(stream));
  return stream;
}

Future<void, Raises<>> WsTransport::onClose(Rc<WsStream> stream) {
  Rc<WsTransport> self(this);
  // Waits for the end of the session's underlying reader, whoever caused it. Cancelling this task
  // must not cut the wait short, or the stream would leave the list while still in use.
  co_await noCancel(join(stream->session->stream->reader));
  std::erase(connections[slot(stream->dir)], stream);
  RAVO_TRACE("Cleaned up client");
}

Future<Rc<Connection>> WsTransport::upgradeRequest(size_t index, Rc<WsHttpRequest> request) {
  Rc<WsTransport> self(this);
  std::exception_ptr failed;
  Rc<Connection> conn;
  try {
    auto session = co_await wait(handleRequest(wsserver, request, WebSocketVersion),
                                 handshakeTimeout);
    conn = connHandler(session, serverSecure[index], Direction::In);
  } catch (const CatchableError&) {
    failed = std::current_exception();
  }
  // C++ allows no `co_await` inside a catch handler, so the exception is stored above and the
  // request's stream is closed here before the error goes on.
  if (failed) {
    co_await noCancel(closeWait(request->stream));
    std::rethrow_exception(failed);
  }
  co_return conn;
}

Future<Rc<Connection>, TransportConnErrors> WsTransport::accept() {
  Rc<WsTransport> self(this);
  // `running` is checked before each sleep, so a transport that is already started is not delayed.
  for (int i = 0; i < StartUpWaits && !running; ++i) co_await sleepAsync(StartUpWait);
  if (!running) throw newTransportClosedError();
  if (httpservers.empty()) co_return Rc<Connection>{};
  // One wait per server, at the server's index. The waits outlive this call: those that did not
  // win are used again by the next `accept`.
  if (acceptFuts.empty())
    for (const auto& s : httpservers) acceptFuts.push_back(s->accept());
  auto first = one(acceptFuts);
  co_await awaitFinished(first);
  if (first.cancelled()) throw CancelledError();
  auto done = first.value();
  auto it = std::find(acceptFuts.begin(), acceptFuts.end(), done);
  // `stop` moves the waits out of the list, so a winner that is no longer found means that the
  // transport was stopped meanwhile.
  if (it == acceptFuts.end()) throw newTransportClosedError();
  const auto index = static_cast<size_t>(it - acceptFuts.begin());
  // The server's wait is renewed before the upgrade starts, so the slot never keeps a used-up
  // future, even when the upgrade fails.
  if (running) *it = httpservers[index]->accept();
  std::exception_ptr failed;
  Rc<Connection> conn;
  try {
    if (done.cancelled()) throw CancelledError();
    Rc<WsHttpRequest> request = done.read();
    conn = co_await upgradeRequest(index, request);
  } catch (const CatchableError&) {
    failed = std::current_exception();
  }
  if (!failed) co_return conn;
  // Sorts the failure by what it means for the caller. Trouble with a single attempt, such as a
  // timed-out handshake, is logged and ends in a null connection, so the caller can simply accept
  // again. Cancellation, a closed server and unexpected errors are thrown.
  try {
    std::rethrow_exception(failed);
  } catch (const CancelledError&) {
    throw;
  } catch (const WebSocketError& e) {
    RAVO_DEBUG("Websocket Error", (description, e.msg()));
  } catch (const WsHttpError& e) {
    RAVO_DEBUG("Http Error", (description, e.msg()));
  } catch (const AsyncStreamError& e) {
    RAVO_DEBUG("AsyncStream Error", (description, e.msg()));
  } catch (const TransportTooManyError& e) {
    RAVO_DEBUG("Too many files opened", (description, e.msg()));
  } catch (const TransportAbortedError& e) {
    RAVO_DEBUG("Connection aborted", (description, e.msg()));
  } catch (const AsyncTimeoutError& e) {
    RAVO_DEBUG("Timed out", (description, e.msg()));
  } catch (const TransportUseClosedError& e) {
    RAVO_DEBUG("Server was closed", (description, e.msg()));
    throw newTransportClosedError(failed);
  } catch (const TransportOsError& e) {
    RAVO_DEBUG("OS Error", (description, e.msg()));
  } catch (const CatchableError& e) {
    RAVO_INFO("Unexpected error accepting connection", (description, e.msg()));
    throw LPTransportError("Error in WsTransport accept: " + e.msg(), failed);
  }
  co_return Rc<Connection>{};
}

// The peer id is not used here; checking it is left to the secure channel's handshake during the
// upgrade.
Future<Rc<Connection>, TransportConnErrors> WsTransport::dial(std::string hostname,
                                                              MultiAddress address, Opt<PeerId>) {
  Rc<WsTransport> self(this);
  RAVO_TRACE("Dialing remote peer", (address, toString(address)));
  const bool isSecure = match(WSS, address);
  auto ta = initTAddress(address);
  if (ta.isErr()) throw TransportDialError("error in WsTransport dial: " + ta.error());
  RAVO_DEBUG("creating websocket", (address, toString(ta.value())), (secure, isSecure),
             (hostName, hostname));
  auto drbg = newRng();
  if (drbg.isErr()) throw TransportDialError("error in WsTransport dial: no random generator");
  WsClientOptions options;
  options.hostName = hostname;
  options.secure = isSecure;
  options.flags = tlsFlags;
  options.frameSize = WsFrameSize;
  options.rng = makeRc<DrbgRandom>(drbg.value());
  auto connecting = connect(ta.value(), std::move(options));
  // Waits without raising, so the outcome can be sorted below: cancellation stays cancellation,
  // and any other failure becomes a `TransportDialError` that carries its cause.
  co_await awaitFinished(connecting);
  if (connecting.cancelled()) throw CancelledError();
  if (connecting.failed())
    throw TransportDialError("error in WsTransport dial: " + errorMsg(connecting.error()),
                             connecting.error());
  Rc<WSSession> session = connecting.value();
  co_return connHandler(session, isSecure, Direction::Out);
}

Future<void, Raises<>> WsTransport::stop() {
  Rc<WsTransport> self(this);
  // Cleared before the first suspension, so that an `accept` resuming meanwhile does not renew its
  // wait on a server about to close.
  running = false;
  RAVO_TRACE("Stopping WS transport");
  co_await Transport::stop();
  // A copy, because closing a stream lets its `onClose` task erase it from `connections` while the
  // loop below is suspended.
  std::vector<Rc<WsStream>> open = connections[slot(Direction::In)];
  open.insert(open.end(), connections[slot(Direction::Out)].begin(),
              connections[slot(Direction::Out)].end());
  for (const auto& c : open) co_await c->close();
  std::vector<Future<Rc<WsHttpRequest>>> waits = std::move(acceptFuts);
  acceptFuts.clear();
  for (const auto& f : waits) {
    // A wait may already hold a request that no `accept` took, or complete despite the
    // cancellation; nobody else would close that request's stream.
    if (!f.finished()) co_await cancelAndWait(f);
    if (f.completed()) co_await closeWait(f.value()->stream);
  }
  for (const auto& s : httpservers) co_await s->closeWait();
  httpservers.clear();
  serverSecure.clear();
  wsserver = nullptr;
  // Awaited last, since each task ends only when its session's reader has ended, which the closes
  // above bring about. The list is moved out first so that nothing can change it during the loop.
  std::vector<Future<void, Raises<>>> cleanups = std::move(cleanups_);
  cleanups_.clear();
  for (const auto& c : cleanups) co_await c;
  RAVO_TRACE("Transport stopped");
}

}  // namespace ravo
