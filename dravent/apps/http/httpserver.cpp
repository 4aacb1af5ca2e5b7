/*
 * Accepts connections, reads requests from them one after another, passes each to the middleware
 * chain and the callback, and sends the answer. The accept loop enters each connection it admits
 * in the server's table and starts a loop for it, which calls `processRequest` until an exchange
 * ends with something other than `KeepAlive`. Failures on the way to the handler travel as values
 * in fences, so the handler can see them, and the response's state decides afterwards what the
 * server still has to send. The table decides who gets in at the connection limit, while the task
 * set is what `drop` cancels. A new server does nothing until `start`; `closeWait` stops
 * accepting, ends the connections and closes the listening socket, in that order.
 */
#include "dravent/apps/http/httpserver.h"

#include <algorithm>

#include "dravent/asyncfutures.h"
#include "dravent/streams/boundstream.h"
#include "dravent/streams/chunkstream.h"
#include "foundation/quillspire/log.h"
#include "httputils/request_parser.h"

namespace ravo {

Counter& httpServerReclaimedConnections() {
  static std::shared_ptr<Counter> counter = newCounter(
      "http_server_reclaimed_connections",
      "HTTP connections without a complete head closed to make room for another address");
  return *counter;
}

Counter& httpServerReclaimedCrowdedConnections() {
  static std::shared_ptr<Counter> counter = newCounter(
      "http_server_reclaimed_crowded_connections",
      "HTTP connections of an address holding more than half of the places, closed to make room "
      "for another address");
  return *counter;
}

Counter& httpServerAnswerTimeouts() {
  static std::shared_ptr<Counter> counter = newCounter(
      "http_server_answer_timeouts", "HTTP answers a peer did not take within the answer limit");
  return *counter;
}

namespace {

// Each counter is created by the first call of its function. Calling all three at load makes them
// exist before the first event, and not just after it.
const DeclareAtLoad declared{[] {
  httpServerReclaimedConnections();
  httpServerReclaimedCrowdedConnections();
  httpServerAnswerTimeouts();
}};

// Without a server, as on a connection already closed, there is no configured limit and the wait
// is unbounded.
Duration answerLimit(const HttpServer* server) {
  return server ? server->answerTimeout : InfiniteDuration;
}

// Counts an answer the peer behind `transp` did not take in time, and logs
// the first of its address.
void answerTimedOut(HttpServer* server, const Rc<StreamTransport>& transp) {
  incCounter(httpServerAnswerTimeouts());
  auto remote = getRemoteAddress(transp);
  const std::string source = remote.isOk() ? host(remote.value()) : std::string();
  // Peers whose address cannot be read share one key here, so together they get a single log
  // entry; the counter above still counts each of them.
  if (server && server->answerTimeoutsLogged.first(source))
    RAVO_INFO("Closing a connection whose peer does not take its answer", (address, source),
              (limit, toString(server->answerTimeout)));
}

using RS = HttpResponseState;
using SE = HttpServerError;
using EX = HttpProcessExitType;

constexpr int64_t kBodyBufferSize = 16384;
constexpr std::string_view kBlanks = " \t\r\n\v\f";

// Returns a view into `s`, so the text behind it must outlive the result.
std::string_view trimmed(std::string_view s, std::string_view blanks = kBlanks) {
  size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

HttpMessage refusal(HttpCode code, std::string text) {
  return HttpMessage{code, MediaType::init("text/plain"), std::move(text)};
}

// The bytes of one error answer of the server itself: header names in lower
// case, and always a length.
std::string errorAnswer(HttpVersion version, HttpCode code, bool keepAlive,
                        std::string_view contentType, std::string_view body) {
  std::string out = toString(version) + " " + toString(code) + "\r\n";
  out += "date: " + httpDate() + "\r\n";
  if (!contentType.empty()) out += "content-type: " + std::string(contentType) + "\r\n";
  out += "x-content-type-options: nosniff\r\n";
  out += "content-length: " + std::to_string(body.size()) + "\r\n";
  out += keepAlive ? "connection: keep-alive\r\n" : "connection: close\r\n";
  out += "\r\n";
  out += body;
  return out;
}

}  // namespace

// ---- process errors ----

HttpProcessError HttpProcessError::init(HttpServerError kind) {
  HttpProcessError e;
  e.kind = kind;
  return e;
}

HttpProcessError HttpProcessError::init(HttpServerError kind, Opt<TransportAddress> remote,
                                        HttpCode code) {
  HttpProcessError e;
  e.kind = kind;
  e.remote = std::move(remote);
  e.code = code;
  return e;
}

HttpProcessError HttpProcessError::init(HttpServerError kind, std::exception_ptr exc,
                                        Opt<TransportAddress> remote, HttpCode code) {
  HttpProcessError e = init(kind, std::move(remote), code);
  e.exc = std::move(exc);
  return e;
}

// ---- construction and the chain ----

std::vector<HttpProcessCallback2> prepareMiddlewares(
    HttpProcessCallback2 processCallback, const std::vector<HttpServerMiddlewareRef>& middlewares) {
  // The chain is built from the back, so that each link captures the one after it. With two
  // middlewares, chain[1] runs the second one with `processCallback` as its next, and chain[0]
  // runs the first one with chain[1]. A request enters at the front, and a middleware that does
  // not call its next ends the chain there.
  std::vector<HttpProcessCallback2> chain(middlewares.size());
  HttpProcessCallback2 next = std::move(processCallback);
  for (size_t i = middlewares.size(); i-- > 0;) {
    HttpServerMiddlewareRef m = middlewares[i];
    chain[i] = [m, next](RequestFence fence) { return m->handler(m, std::move(fence), next); };
    next = chain[i];
  }
  return chain;
}

// The chain's last link already holds the callback, so the callback is called directly just when
// there are no middlewares.
HttpHandlerFuture invokeProcessCallback(const HttpServer& server, RequestFence fence) {
  if (!server.middlewares.empty()) return server.middlewares.front()(std::move(fence));
  return server.processCallback(std::move(fence));
}

HttpResult<HttpServerRef> HttpServer::create(TransportAddress address,
                                             HttpProcessCallback2 processCallback,
                                             HttpServerOptions options,
                                             std::vector<HttpServerMiddlewareRef> middlewares) {
  // A head must at least hold its empty line; below that nothing is ever read.
  if (options.maxHeadersSize < 1)
    return err("maxHeadersSize must be at least 1, not " + std::to_string(options.maxHeadersSize));
  Rc<StreamServer> instance;
  try {
    // Creating the listening socket is the step that can fail on the system's side. Its exception
    // becomes an error result here, before a server object exists, so nothing has to be undone.
    instance = createStreamServer(address, options.socketFlags, -1, options.backlogSize,
                                  static_cast<int>(options.bufferSize), nullptr, {}, nullptr,
                                  options.dualstack);
  } catch (const TransportOsError& e) {
    return err(e.msg());
  }
  auto s = makeRc<HttpServer>();
  s->instance = instance;
  // The address is taken from the socket and not from the argument, because a bind to port 0 lets
  // the system choose the port. The default `baseUri` is built from it and so must come after it.
  s->address = localAddress(*instance);
  s->baseUri = options.baseUri.hostname.empty() ? parseUri("http://" + toString(s->address) + "/")
                                                : options.baseUri;
  s->maxConnections = options.maxConnections;
  s->backlogSize = options.backlogSize;
  s->serverIdent = options.serverIdent;
  s->flags = options.flags;
  s->socketFlags = options.socketFlags;
  s->tasks = makeRc<TaskSet>();
  s->lifetime = Future<void>::init("httpserver.lifetime");
  s->headersTimeout = options.headersTimeout;
  s->bodyTimeout = options.bodyTimeout;
  s->answerTimeout = options.answerTimeout;
  s->bufferSize = options.bufferSize;
  s->maxHeadersSize = options.maxHeadersSize;
  s->maxRequestBodySize = options.maxRequestBodySize;
  s->reclaimHeadless = options.reclaimHeadless;
  s->reclaimCrowded = options.reclaimCrowded;
  s->processCallback = processCallback;
  s->createConnCallback = &createConnection;
  s->middlewares = prepareMiddlewares(std::move(processCallback), middlewares);
  return ok(std::move(s));
}

// ---- connections ----

HttpConnectionRef HttpConnection::create(HttpServerRef server, Rc<StreamTransport> transp) {
  auto c = makeRc<HttpConnection>();
  c->state = HttpState::Alive;
  // The whole head has to fit in this buffer, so its size is the limit that `getRequest` enforces.
  c->buffer.assign(static_cast<size_t>(server->maxHeadersSize), 0);
  c->server = std::move(server);
  c->mainReader = newAsyncStreamReader(transp);
  c->mainWriter = newAsyncStreamWriter(transp);
  c->transp = std::move(transp);
  c->reader = c->mainReader;
  c->writer = c->mainWriter;
  c->closeCb = &closeUnsecureConnection;
  c->createMoment = now();
  trackCounter(HttpServerUnsecureConnectionTrackerName);
  return c;
}

Future<HttpConnectionRef, Raises<CancelledError, HttpConnectionError>> createConnection(
    HttpServerRef server, Rc<StreamTransport> transp) {
  co_return HttpConnection::create(std::move(server), std::move(transp));
}

Future<void, Raises<>> closeUnsecureConnection(HttpConnectionRef conn) {
  // Anything but `Alive` means that a close has begun or is over. This makes a second close
  // harmless, and keeps the tracker counter from being lowered twice.
  if (conn->state != HttpState::Alive) co_return;
  conn->state = HttpState::Closing;
  std::vector<FutureBaseRef> closing{closeWait(conn->mainReader), closeWait(conn->mainWriter),
                                     closeWait(conn->transp)};
  // The streams and the transport close together under `noCancel`; the references are dropped
  // after that, since the closes work on these objects. Dropping `server` also breaks the cycle in
  // which the server's table reaches the connection and the connection holds the server.
  co_await noCancel(allFutures(closing));
  untrackCounter(HttpServerUnsecureConnectionTrackerName);
  conn->server.reset();
  conn->transp.reset();
  conn->mainReader.reset();
  conn->mainWriter.reset();
  conn->reader.reset();
  conn->writer.reset();
  conn->closeCb = {};
  conn->currentRawQuery = none();
  // Swapping with an empty vector gives the memory back, which `clear` need not do, so a closed
  // connection that someone still holds costs little.
  std::vector<uint8_t>().swap(conn->buffer);
  conn->state = HttpState::Closed;
}

Future<void, Raises<>> closeWait(HttpConnectionRef conn) {
  if (!conn->closeCb) co_return;
  // The callback is copied first because `closeUnsecureConnection` empties `closeCb` while it
  // runs; calling through the member would destroy the function object during its own call.
  HttpCloseConnectionCallback cb = conn->closeCb;
  co_await noCancel(cb(conn));
}

Future<void, Raises<>> gracefulCloseWait(HttpConnectionRef conn) {
  // A connection closed earlier has no transport left, and a transport already closed has nothing
  // to flush. In both cases just the plain close below is done.
  if (conn->transp && !closed(*conn->transp)) {
    // The shutdown waits for the queued answer to go out, which a peer that
    // reads nothing never lets happen.
    auto shutting = noCancel(wait(shutdownWait(conn->transp), answerLimit(conn->server.get())));
    co_await awaitFinished(shutting);
    if (shutting.failed() && isAsyncTimeout(shutting.error()))
      answerTimedOut(conn->server.get(), conn->transp);
  }
  co_await closeWait(conn);
}

// Gives the remote address, "_" and the local address. Either lookup may fail, for instance when
// the peer has already gone, and then there is no id.
HttpResult<std::string> getId(StreamTransport& transp) {
  auto remote = remoteAddress2(transp);
  if (remote.isErr()) return err(osErrorMsg(remote.error()));
  auto local = localAddress2(transp);
  if (local.isErr()) return err(osErrorMsg(local.error()));
  return ok(toString(remote.value()) + "_" + toString(local.value()));
}

Future<ConnectionFence, Raises<>> getConnectionFence(HttpServerRef server,
                                                     Rc<StreamTransport> transp) {
  // Whatever happens to the creation callback becomes a fence value, so this function never fails
  // itself. Cancellation turns into `InterruptError`, which the connection loop does not report to
  // the handler; any other failure turns into `DisconnectError` and keeps the exception.
  auto making = server->createConnCallback(server, transp);
  co_await awaitFinished(making);
  if (making.completed()) co_return ConnectionFence(ok(making.value()));
  if (making.cancelled()) co_return ConnectionFence(err(HttpProcessError::init(SE::InterruptError)));
  co_return ConnectionFence(
      err(HttpProcessError::init(SE::DisconnectError, making.error(), none(), HttpCode::Http400)));
}

namespace {

// One connection's request loop; it never fails and removes its own entry.
Future<void, Raises<>> processLoop(HttpConnectionHolderRef holder) {
  HttpServerRef server = holder->server;
  auto setup = getConnectionFence(server, holder->transp);
  co_await awaitFinished(setup);
  ConnectionFence fence = setup.completed()
                              ? setup.value()
                              : ConnectionFence(err(HttpProcessError::init(SE::InterruptError)));
  if (fence.isErr()) {
    // A connection that could not be set up is still reported to the chain, as an error fence. The
    // response is ignored, as there is no connection object to send it on. An interrupted set-up
    // is not reported.
    if (fence.error().kind != SE::InterruptError) {
      auto handling = noCancel(invokeProcessCallback(*server, RequestFence(err(fence.error()))));
      co_await awaitFinished(handling);
    }
    server->connections.erase(holder->key);
    co_return;
  }
  HttpConnectionRef conn = fence.value();
  // From here on `headless` asks the connection whether it waits for a head; before this line the
  // time of acceptance counts.
  holder->connection = conn;
  EX exit = EX::KeepAlive;
  while (exit == EX::KeepAlive) {
    auto exchange = processRequest(server, conn, holder->connectionId);
    co_await awaitFinished(exchange);
    // A cancelled exchange counts as `Immediate`, so a loop ended by `drop` or `reclaim` goes
    // straight to the close without waiting for output to drain.
    exit = exchange.completed() ? exchange.value() : EX::Immediate;
  }
  if (exit == EX::Graceful)
    co_await gracefulCloseWait(conn);
  else
    co_await closeWait(conn);
  // The entry may be gone already if `reclaim` took it out. Erasing by key is harmless then,
  // because keys come from a counter that goes up for each connection, so the newcomer's entry has
  // a different key.
  server->connections.erase(holder->key);
}

// A connection over the limit: told so, and closed at once.
Future<void, Raises<>> refuseConnection(HttpServerRef server, Rc<StreamTransport> transp) {
  // Writing and shutting down each get the answer limit of their own, so a peer that reads nothing
  // can hold this task for up to about twice that time. The shutdown is tried only after a
  // complete write, and the transport is closed in either case.
  auto writing = wait(write(transp, errorAnswer(HttpVersion::HttpVersion11, HttpCode::Http503,
                                                false, "text/plain", "")),
                      server->answerTimeout);
  co_await awaitFinished(writing);
  bool timedOut = writing.failed() && isAsyncTimeout(writing.error());
  if (writing.completed()) {
    auto shutting = noCancel(wait(shutdownWait(transp), server->answerTimeout));
    co_await awaitFinished(shutting);
    timedOut = shutting.failed() && isAsyncTimeout(shutting.error());
  }
  if (timedOut) answerTimedOut(server.get(), transp);
  co_await closeWait(transp);
}

// Whether the holder's connection waits for a head, and since when.
bool headless(const HttpConnectionHolder& holder, Moment& since) {
  // Between acceptance and the end of set-up there is no connection object, and this time counts
  // as waiting too. `since` is set in both cases but means something to the callers only when the
  // result is true.
  if (!holder.connection) {
    since = holder.acceptMoment;
    return true;
  }
  since = holder.connection->awaitingHeadSince;
  return holder.connection->awaitingHead;
}

// The connection a newcomer from `source` may take the place of at the limit:
// of those waiting for a head from other addresses, the longest-waiting one of
// the address that holds the most of them. Null: the newcomer is refused.
HttpConnectionHolderRef headlessToReclaim(const HttpServer& server, const std::string& source) {
  std::map<std::string, size_t> waiting;
  // The first pass counts the waiting connections of each address, the second picks one. Say
  // address A has three waiting, B has one, and the newcomer is from C: the one of A that has
  // waited longest goes. If the newcomer is from A, its own address is skipped and B's connection
  // goes, although A holds more.
  Moment since;
  for (const auto& [key, holder] : server.connections)
    if (headless(*holder, since)) ++waiting[holder->source];
  HttpConnectionHolderRef chosen;
  size_t chosenCount = 0;
  Moment chosenSince;
  for (const auto& [key, holder] : server.connections) {
    if (holder->source == source || !headless(*holder, since)) continue;
    const size_t count = waiting[holder->source];
    // A larger count wins over a longer wait; the time decides just between equal counts. If both
    // are equal, the connection met first stays chosen.
    if (!chosen || count > chosenCount || (count == chosenCount && since < chosenSince)) {
      chosen = holder;
      chosenCount = count;
      chosenSince = since;
    }
  }
  return chosen;
}

// At the limit, with no headless connection to take: the oldest connection of
// the address that holds more than half of the places, unless that is the
// newcomer's `source`. Null: the newcomer is refused.
HttpConnectionHolderRef crowdedToReclaim(const HttpServer& server, const std::string& source) {
  std::map<std::string, size_t> held;
  for (const auto& [key, holder] : server.connections) ++held[holder->source];
  auto most = std::max_element(held.begin(), held.end(),
                               [](const auto& a, const auto& b) { return a.second < b.second; });
  // Both sides are doubled to stay in whole numbers. With a limit of 10, an address holding 6
  // places qualifies, as 12 is above 10, while one holding 5 does not. While the table stays
  // within the limit, two addresses cannot both hold more than half, so ties in `max_element` do
  // not matter. The connection given back may be in the middle of a request.
  if (most == held.end() || most->first == source ||
      static_cast<int64_t>(2 * most->second) <= server.maxConnections)
    return nullptr;
  // The table is in the order of acceptance: the first of the address is its oldest.
  for (const auto& [key, holder] : server.connections)
    if (holder->source == most->first) return holder;
  return nullptr;
}

void reclaim(HttpServer& server, const HttpConnectionHolderRef& holder, bool crowded) {
  // Out of the table at once, so that the newcomer has its place now; the
  // loop, cancelled, closes the connection without an answer.
  server.connections.erase(holder->key);
  if (holder->future && !holder->future.finished()) cancelSoon(baseOf(holder->future));
  if (crowded) {
    incCounter(httpServerReclaimedCrowdedConnections());
    // The prefix keeps these log entries apart from the headless ones, so an address can be logged
    // once for each reason.
    if (server.reclaimsLogged.first("crowded " + holder->source))
      RAVO_INFO("Closing the oldest connection of an address holding more than half of the "
                "places to make room for another address",
                (address, holder->source), (max, server.maxConnections));
    return;
  }
  incCounter(httpServerReclaimedConnections());
  if (server.reclaimsLogged.first(holder->source))
    RAVO_INFO("Closing a connection without a complete head to make room for another address",
              (address, holder->source), (max, server.maxConnections));
}

// A negative limit means no limit. With a limit of 0 each newcomer meets a full but empty table,
// finds nothing to reclaim and is refused. The test runs before the newcomer is added, so the
// table grows to the limit and not beyond it.
bool atLimit(const HttpServer& server) {
  return server.maxConnections >= 0 &&
         static_cast<int64_t>(server.connections.size()) >= server.maxConnections;
}

// Logs a failed accept; false when the listening socket is closed.
bool acceptFailed(const std::exception_ptr& error, Duration pause) {
  // The two special cases stand before the general handler, which would otherwise be free to take
  // them. `pause` is only logged here; the accept loop does the waiting.
  try {
    std::rethrow_exception(error);
  } catch (const TransportUseClosedError&) {
    return false;
  } catch (const TransportTooManyError&) {
    // Accepting again at once would find the same full descriptor table.
    RAVO_DEBUG("Out of descriptors, accepting again later", (pause, toString(pause)));
  } catch (const CatchableError& e) {
    RAVO_ERROR("Exception in accept loop, retrying", (description, e.msg()),
               (pause, toString(pause)));
  }
  return true;
}

Future<void, Raises<>> acceptClientLoop(HttpServerRef server) {
  Duration pause = HttpServerAcceptRetryDelay;
  for (;;) {
    auto accepting = accept(server->instance);
    co_await awaitFinished(accepting);
    if (accepting.cancelled()) co_return;
    if (accepting.failed()) {
      if (!acceptFailed(accepting.error(), pause)) co_return;
      // Waiting keeps a lasting failure from turning this loop into a busy one. The pause doubles
      // with each failure in a row, so a start of d gives d, 2d, 4d and so on up to the maximum,
      // and an accepted connection sets it back. Cancellation during the pause ends the loop as it
      // does during the accept.
      auto slept = sleepAsync(pause);
      co_await awaitFinished(slept);
      if (slept.cancelled()) co_return;
      pause = std::min(pause + pause, HttpServerAcceptRetryMaxDelay);
      continue;
    }
    pause = HttpServerAcceptRetryDelay;
    Rc<StreamTransport> transp = accepting.value();
    auto id = getId(*transp);
    if (id.isErr()) {
      co_await closeWait(transp);
      continue;
    }
    auto remote = getRemoteAddress(transp);
    const std::string source = remote.isOk() ? host(remote.value()) : std::string();
    // Headless connections are tried first because no request is lost with them. Taking one from a
    // crowded address can cut off a request in progress, so that comes second, and each way has
    // its own switch in the options.
    if (atLimit(*server)) {
      HttpConnectionHolderRef reclaimed;
      bool crowded = false;
      if (server->reclaimHeadless) reclaimed = headlessToReclaim(*server, source);
      if (!reclaimed && server->reclaimCrowded) {
        reclaimed = crowdedToReclaim(*server, source);
        crowded = reclaimed != nullptr;
      }
      if (!reclaimed) {
        // The refusal runs as a task of its own, since a slow peer would otherwise hold up the
        // accepting of others. It has no table entry and so takes up no place, but as a member of
        // the task set it is cancelled by `drop`.
        server->tasks->add(refuseConnection(server, transp));
        continue;
      }
      reclaim(*server, reclaimed, crowded);
    }
    auto holder = makeRc<HttpConnectionHolder>();
    holder->server = server;
    holder->transp = transp;
    holder->connectionId = id.value();
    holder->source = source;
    holder->acceptMoment = now();
    holder->key = ++server->lastConnectionKey;
    // The entry goes in before the loop is made. The loop erases it by key when it ends, and an
    // entry added after that would stay and take up a place for good.
    server->connections.emplace(holder->key, holder);
    holder->future = processLoop(holder);
    server->tasks->add(holder->future);
  }
}

Future<void, Raises<>> closeServer(HttpServerRef server) {
  // The order matters. Accepting stops first, so that no connection joins the task set after
  // `drop` has emptied it. `lifetime` completes last, because it makes `state` report `Closed`,
  // and `stop` and `drop` do nothing in that state.
  co_await stop(server);
  co_await drop(server);
  co_await closeWait(server->instance);
  server->lifetime.complete();
}

}  // namespace

// ---- the server's run states ----

HttpServerRunState state(const HttpServer& server) {
  // `lifetime` is asked first, since a closed server also has a finished accept loop and would
  // otherwise look merely stopped.
  if (server.lifetime.finished()) return HttpServerRunState::Closed;
  if (!server.acceptLoop || server.acceptLoop.finished()) return HttpServerRunState::Stopped;
  return HttpServerRunState::Running;
}

void start(HttpServerRef server) {
  // Starting is possible again after `stop`. It does nothing on a server that runs, is closed or
  // has begun to close; the `closing` test covers the time in which the accept loop is over but
  // `lifetime` is not yet complete.
  if (state(*server) != HttpServerRunState::Stopped || server->closing) return;
  server->acceptLoop = acceptClientLoop(server);
}

Future<void, Raises<>> stop(HttpServerRef server) {
  if (state(*server) != HttpServerRunState::Running) co_return;
  // Just the accept loop ends here. Connections already admitted go on being served until they
  // finish or `drop` cancels them.
  co_await cancelAndWait(server->acceptLoop);
}

Future<void, Raises<>> drop(HttpServerRef server) {
  if (state(*server) == HttpServerRunState::Closed) co_return;
  // All at once, then wait for all: a connection's close does not wait for
  // the one before it.
  server->tasks->cancelAll();
  co_await noCancel(server->tasks->cancelAndWaitAll());
  server->connections.clear();
}

Future<void, Raises<>> closeWait(HttpServerRef server) {
  // The flag is set before the closing work is started, so the work runs once. A call that comes
  // while it is going on gets a finished future at once; `lifetime` is what tells when the server
  // is really closed.
  if (state(*server) == HttpServerRunState::Closed || server->closing)
    return Future<void, Raises<>>::completedVoid();
  server->closing = true;
  return noCancel(closeServer(server));
}

// ---- reading a request ----

namespace {

HttpTable decodeQuery(std::string_view query, bool commaSeparated) {
  HttpTable table = HttpTable::init();
  if (query.empty()) return table;
  size_t start = 0;
  for (;;) {
    // The query is split at "&" and "=" before decoding, so an encoded "%26" in a value does not
    // end it. A piece without "=" gets an empty value, and a piece with an empty name, such as
    // "=x", is dropped.
    size_t amp = query.find('&', start);
    std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = piece.find('=');
    std::string_view rawName = piece.substr(0, eq);
    if (!rawName.empty()) {
      std::string name = decodeUrl(rawName);
      std::string value =
          eq == std::string_view::npos ? std::string() : decodeUrl(piece.substr(eq + 1));
      if (!commaSeparated) {
        table.add(name, std::move(value));
      } else {
        // Commas are looked for after decoding. "a=1,2" adds "1" and "2" under "a", and "a=1%2C2"
        // does the same.
        size_t from = 0;
        for (;;) {
          size_t comma = value.find(',', from);
          table.add(name, value.substr(from, comma == std::string::npos ? comma : comma - from));
          if (comma == std::string::npos) break;
          from = comma + 1;
        }
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return table;
}

// The last coding a Transfer-Encoding names, lower-cased.
std::string lastCoding(const std::vector<std::string>& values) {
  // The search goes backwards through the values and, within each, through its pieces, and passes
  // over empty ones. "gzip, chunked" and "chunked, " both give "chunked", while "chunked, gzip"
  // gives "gzip", which `updateRequest` refuses.
  for (auto v = values.rbegin(); v != values.rend(); ++v) {
    std::string_view rest(*v);
    for (;;) {
      size_t comma = rest.rfind(',');
      std::string_view piece =
          trimmed(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!piece.empty()) return toLowerAscii(piece);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return "";
}

}  // namespace

// Fills the request from the parsed head and checks it, stopping at the first thing it refuses. By
// then the request is partly filled, so the caller has to drop it after an error. `connection`
// must be set beforehand, because the server's flags and its body limit are read through it.
HttpResultMessage<void> updateRequest(HttpRequest& request, std::string scheme, HttpMethod meth,
                                      HttpVersion version, std::string target, HttpTable headers) {
  using F = HttpRequestFlags;
  request.scheme = std::move(scheme);
  request.meth = meth;
  request.version = version;
  request.rawPath = std::move(target);

  // "*" is a request target of its own and not a URL, so it is stored as the path without parsing.
  if (request.rawPath == "*") {
    request.uri = Uri{};
    request.uri.path = "*";
  } else {
    request.uri = parseUri(request.rawPath);
    const std::string& s = request.uri.scheme;
    // A target such as "/index" has no scheme and passes, as does an absolute http or https URL.
    if (!(s.empty() || s == "http" || s == "https"))
      return err(refusal(HttpCode::Http400, "Unsupported URI scheme"));
  }

  const EnumSet<HttpServerFlags> flags = getServerFlags(request);
  request.query =
      decodeQuery(request.uri.query, flags.contains(HttpServerFlags::QueryCommaSeparatedArray));
  request.headers = std::move(headers);
  const HttpTable& h = request.headers;

  auto contentEncoding = getContentEncoding(h.getList("content-encoding"));
  if (contentEncoding.isErr())
    return err(refusal(HttpCode::Http400, "Incorrect or unsupported Content-Encoding header value"));
  request.contentEncoding = contentEncoding.value();

  // Only chunked coding delimits a body; a message that ends in another coding
  // has no end a server could find.
  const bool hasTransferEncoding = h.contains("transfer-encoding");
  auto transferEncoding = getTransferEncoding(h.getList("transfer-encoding"));
  if (transferEncoding.isErr() ||
      (hasTransferEncoding && lastCoding(h.getList("transfer-encoding")) != "chunked"))
    return err(
        refusal(HttpCode::Http400, "Incorrect or unsupported Transfer-Encoding header value"));
  request.transferEncoding = transferEncoding.value();

  // Two framings, or a length that reads differently to different parsers,
  // are what request smuggling is made of.
  const bool hasContentLength = h.contains("content-length");
  if (hasContentLength && hasTransferEncoding)
    return err(refusal(HttpCode::Http400, "Both Content-Length and Transfer-Encoding headers"));
  int64_t length = 0;
  if (hasContentLength) {
    auto value = getContentLength(h.getString("content-length"));
    if (value.isErr()) return err(refusal(HttpCode::Http400, "Invalid Content-Length header"));
    // A length of 2^63 or more fits the unsigned value but turns negative here, which the test for
    // `length < 0` below answers with 413. Without that test it would slip under the maximum, as a
    // negative number is smaller than any limit.
    length = static_cast<int64_t>(value.value());
    // A declared length of 0 sets no body flag, so the request counts as having no body, and TRACE
    // may carry such a header.
    if (length != 0) {
      if (meth == HttpMethod::MethodTrace)
        return err(refusal(HttpCode::Http400, "TRACE requests could not have request body"));
      if (length < 0) return err(refusal(HttpCode::Http413, "Unsupported content length"));
      if (length > request.connection->server->maxRequestBodySize)
        return err(refusal(HttpCode::Http413, "Content length exceeds limits"));
      request.requestFlags.incl(F::BoundBody);
    }
  } else if (request.transferEncoding.contains(TransferEncodingFlags::Chunked)) {
    if (meth == HttpMethod::MethodTrace)
      return err(refusal(HttpCode::Http400, "TRACE requests could not have request body"));
    request.requestFlags.incl(F::UnboundBody);
  }
  request.contentLength = length;

  // Content-Type and Expect are looked at just for requests with a body. A missing Content-Type is
  // accepted; one that is present has to parse.
  if (hasBody(request)) {
    if (h.contains("content-type")) {
      auto type = getContentType(h.getList("content-type"));
      if (type.isErr())
        return err(refusal(HttpCode::Http415, "Incorrect or missing Content-Type header"));
      if (type.value() == MediaType::init("application/x-www-form-urlencoded"))
        request.requestFlags.incl(F::UrlencodedForm);
      else if (type.value() == MediaType::init("multipart/form-data"))
        request.requestFlags.incl(F::MultipartForm);
      request.contentTypeData = some(type.value());
    }
    if (h.contains("expect") &&
        toLowerAscii(trimmed(h.getString("expect"))) == "100-continue")
      request.requestFlags.incl(F::ClientExpect);
  }
  return ok();
}

HttpResultMessage<HttpRequestRef> prepareRequest(HttpConnectionRef conn,
                                                 const HttpRequestHeader& head) {
  std::span<const uint8_t> buffer(conn->buffer.data(), static_cast<size_t>(head.length));
  auto request = makeRc<HttpRequest>();
  request->connection = conn;
  std::string scheme =
      conn->server->flags.contains(HttpServerFlags::Secure) ? "https" : "http";
  HttpTable table = HttpTable::init();
  for (const HttpHeader& h : head.hdrs) table.add(toString(buffer, h.name), toString(buffer, h.value));
  // Repeated headers are refused while the table still shows how many there were. `updateRequest`
  // reads the length as a single string and could not tell that a second one was there.
  if (table.count("content-type") > 1)
    return err(refusal(HttpCode::Http400, "Multiple Content-Type headers"));
  if (table.count("content-length") > 1)
    return err(refusal(HttpCode::Http400, "Multiple Content-Length headers"));
  if (table.count("transfer-encoding") > 1)
    return err(refusal(HttpCode::Http400, "Multuple Transfer-Encoding headers"));
  auto updated = updateRequest(*request, std::move(scheme), head.meth, head.version,
                               toString(buffer, head.url), std::move(table));
  if (updated.isErr()) return err(updated.error());
  // Counted after all checks, since `closeWait` of the request takes the count back and a refused
  // request never gets that far.
  trackCounter(HttpServerRequestTrackerName);
  return ok(std::move(request));
}

Future<HttpRequestRef, Raises<CancelledError, HttpProtocolError, HttpDisconnectError>> getRequest(
    HttpConnectionRef conn) {
  // The buffer is used again for each head on the connection, so it is brought back to its full
  // size before reading.
  conn->buffer.resize(static_cast<size_t>(conn->server->maxHeadersSize));
  auto reading = readUntil(conn->reader, conn->buffer.data(),
                           static_cast<int64_t>(conn->buffer.size()), {'\r', '\n', '\r', '\n'});
  co_await awaitFinished(reading);
  if (reading.cancelled()) throw CancelledError();
  if (reading.failed()) {
    try {
      // Overrunning the buffer is the peer's doing and gets an answer, 431. Other stream failures
      // mean that the connection is of no more use, and become a disconnect.
      std::rethrow_exception(reading.error());
    } catch (const AsyncStreamLimitError&) {
      throw HttpProtocolError(HttpCode::Http431, "Maximum size of request headers reached");
    } catch (const AsyncStreamError&) {
      raiseHttpDisconnectError();
    }
  }
  std::span<const uint8_t> head(conn->buffer.data(), static_cast<size_t>(reading.value()));
  HttpRequestHeader parsed = parseRequest(head);
  if (parsed.status != HttpStatus::Success)
    throw HttpProtocolError(HttpCode::Http400, "Malformed request recieved");
  auto made = prepareRequest(conn, parsed);
  if (made.isErr()) raiseHttpProtocolError(made.error());
  HttpRequestRef request = made.value();
  const HttpServer& server = *conn->server;
  // The time for the body runs from the end of the head and not from the first read, so a handler
  // that is slow to ask for the body uses up part of it.
  if (!server.bodyTimeout.isInfinite()) request->bodyDeadline = fromNow(server.bodyTimeout);
  co_return request;
}

namespace {

// The fence error of a head that could not be read.
HttpProcessError headFailure(const std::exception_ptr& error, Opt<TransportAddress> remote) {
  try {
    // What matches neither handler, such as a disconnect, falls through to the return at the end.
    // `sendDefaultResponse` answers the first two kinds but not that one.
    std::rethrow_exception(error);
  } catch (const AsyncTimeoutError&) {
    return HttpProcessError::init(SE::TimeoutError, remote, HttpCode::Http408);
  } catch (const HttpProtocolError& e) {
    return HttpProcessError::init(SE::ProtocolError, error, remote, e.code);
  } catch (...) {
  }
  return HttpProcessError::init(SE::DisconnectError, remote, HttpCode::Http400);
}

}  // namespace

Future<RequestFence, Raises<>> getRequestFence(HttpServerRef server, HttpConnectionRef conn) {
  // While this flag is set the connection may be reclaimed for another address. That includes a
  // keep-alive connection idle between two requests, and `headersTimeout` covers that idle time as
  // well, because the wait starts as soon as the exchange before is over.
  conn->awaitingHead = true;
  conn->awaitingHeadSince = now();
  auto reading = wait(getRequest(conn), server->headersTimeout);
  co_await awaitFinished(reading);
  conn->awaitingHead = false;
  if (reading.completed()) {
    HttpRequestRef request = reading.value();
    conn->currentRawQuery = some(request->rawPath);
    co_return RequestFence(ok(request));
  }
  if (reading.cancelled()) co_return RequestFence(err(HttpProcessError::init(SE::InterruptError)));
  co_return RequestFence(err(headFailure(reading.error(), getRemoteAddress(conn))));
}

HttpVersion getResponseVersion(const RequestFence& fence) {
  // Without a request the peer's version is unknown, and the answer goes out as HTTP/1.1.
  return fence.isOk() ? fence.value()->version : HttpVersion::HttpVersion11;
}

Opt<TransportAddress> getRemoteAddress(const Rc<StreamTransport>& transp) {
  if (!transp) return none();
  auto remote = remoteAddress2(*transp);
  if (remote.isErr()) return none();
  return some(remote.value());
}

Opt<TransportAddress> getRemoteAddress(const HttpConnectionRef& conn) {
  if (!conn) return none();
  return getRemoteAddress(conn->transp);
}

Future<void, CancelOnly> sendErrorResponse(HttpConnectionRef conn, HttpVersion version,
                                           HttpCode code, bool keepAlive, std::string contentType,
                                           std::string body) {
  if (!conn->writer) co_return;
  auto writing = wait(write(conn->writer, errorAnswer(version, code, keepAlive, contentType, body)),
                      answerLimit(conn->server.get()));
  // Cancellation is the one failure passed on. A failed or late write is not reported to the
  // caller, and a late one is counted and logged.
  co_await awaitFinished(writing);
  if (writing.cancelled()) throw CancelledError();
  if (writing.failed() && isAsyncTimeout(writing.error()))
    answerTimedOut(conn->server.get(), conn->transp);
}

Future<HttpProcessExitType, Raises<>> sendDefaultResponse(HttpConnectionRef conn,
                                                          RequestFence fence,
                                                          HttpResponseRef response) {
  const HttpVersion version = getResponseVersion(fence);
  // `keep` is the exit for the cases where the response leaves the connection usable. It needs the
  // `KeepAlive` flag, which `getResponse` sets; without a response the exit is `Graceful`.
  const EX keep = response && response->flags.contains(HttpResponseFlags::KeepAlive)
                      ? EX::KeepAlive
                      : EX::Graceful;
  const bool keepAlive = keep == EX::KeepAlive;
  Opt<HttpCode> answer;
  bool answerKeepAlive = false;
  EX result = EX::Immediate;
  // What is sent depends on how far the handler got. No response or an untouched one gives 404, a
  // prepared but unsent one 409, and a finished one nothing more. In `Sending`, `Failed` and
  // `Cancelled` part of an answer may be on the wire, so another must not follow and the
  // connection ends at once.
  if (fence.isOk()) {
    if (!response) {
      answer = some(HttpCode::Http404);
      result = EX::Graceful;
    } else {
      switch (response->state) {
        case RS::Empty:
        case RS::Default:
          answer = some(HttpCode::Http404);
          answerKeepAlive = keepAlive;
          result = keep;
          break;
        case RS::Prepared:
          answer = some(HttpCode::Http409);
          answerKeepAlive = keepAlive;
          result = keep;
          break;
        case RS::Finished:
          result = keep;
          break;
        case RS::ErrorCode:
          answer = some(response->status);
          result = EX::Immediate;
          break;
        case RS::Sending:
        case RS::Failed:
        case RS::Cancelled:
          result = EX::Immediate;
          break;
      }
    }
  } else {
    const HttpProcessError& e = fence.error();
    // Just a timeout or a malformed head is answered here, with the code in the error. After a
    // disconnect nobody is there to read an answer, so the exit stays `Immediate`, even if the
    // handler was told of it.
    if (e.kind == SE::TimeoutError || e.kind == SE::ProtocolError) {
      answer = some(e.code);
      result = EX::Graceful;
    }
  }
  if (answer.isOk()) {
    auto sending =
        sendErrorResponse(conn, version, answer.value(), answerKeepAlive, "text/plain", "");
    co_await awaitFinished(sending);
    if (sending.cancelled()) co_return EX::Immediate;
  }
  co_return result;
}

namespace {

// Whether the request's body left the connection's reader at the next head.
bool bodyConsumed(const HttpRequest& request) {
  // `bodyRead` is set by `getBody`. A body read by hand through `getBodyReader` counts as consumed
  // when its length was declared and the bounded reader got to that offset: for 100 declared
  // bytes, the offset must be 100. A chunked body read by hand does not count, so that connection
  // closes after the answer.
  if (!hasBody(request) || request.bodyRead) return true;
  return request.requestFlags.contains(HttpRequestFlags::BoundBody) && request.bodyBound &&
         request.bodyBound->offset == static_cast<uint64_t>(request.contentLength);
}

}  // namespace

Future<HttpProcessExitType, Raises<>> processRequest(HttpServerRef server, HttpConnectionRef conn,
                                                     std::string connectionId) {
  auto reading = getRequestFence(server, conn);
  co_await awaitFinished(reading);
  if (!reading.completed()) co_return EX::Immediate;
  RequestFence fence = reading.value();
  // An interrupted read ends the exchange in silence. A disconnect reaches the handler just with
  // `NotifyDisconnect`; timeouts and malformed heads reach it in any case, so that it can record
  // them.
  if (fence.isErr()) {
    const SE kind = fence.error().kind;
    if (kind == SE::InterruptError) co_return EX::Immediate;
    if (kind == SE::DisconnectError && !server->flags.contains(HttpServerFlags::NotifyDisconnect))
      co_return EX::Immediate;
  }
  auto handling = invokeProcessCallback(*server, fence);
  co_await awaitFinished(handling);
  if (!handling.completed()) {
    // The request is closed on this path as well, as it holds the connection and is counted by the
    // tracker until then.
    if (fence.isOk()) co_await closeWait(fence.value());
    co_return EX::Immediate;
  }
  auto answering = sendDefaultResponse(conn, fence, handling.value());
  co_await awaitFinished(answering);
  EX exit = answering.completed() ? answering.value() : EX::Immediate;
  if (fence.isOk()) {
    // The next head would be read from the middle of this body.
    if (exit == EX::KeepAlive && !bodyConsumed(*fence.value())) exit = EX::Graceful;
    co_await closeWait(fence.value());
  }
  RAVO_TRACE("Request processed", (connection, connectionId), (exit, exit));
  co_return exit;
}

// ---- the body ----

bool hasBody(const HttpRequest& request) {
  return request.requestFlags.contains(HttpRequestFlags::BoundBody) ||
         request.requestFlags.contains(HttpRequestFlags::UnboundBody);
}

namespace {

// What the body timer works on. It holds its own reference to the reader, so the timer can fire
// after the body reader's owner has let go of it.
class BodyDeadline : public RcObject {
 public:
  Rc<AsyncStreamReader> bottom;  // the layer that reads from the connection

  // A stalled body stops where its bytes come in: the lowest layer fails, and
  // the layers above it fail with its error.
  RAVO_ENV_CALLBACK static void expire(RcObject* env, void*) {
    auto* d = static_cast<BodyDeadline*>(env);
    AsyncStreamReader& r = *d->bottom;
    // A reader that has ended or failed is left alone, so a late timer does not overwrite its
    // outcome. State and error are set before the pending read is cancelled, so that they are in
    // place when that read resumes.
    if (r.state != AsyncStreamState::Running) return;
    r.state = AsyncStreamState::Error;
    r.error = std::make_exception_ptr(HttpRequestBodyTimeoutError());
    if (r.future && !r.future.finished()) cancelSoon(baseOf(r.future));
  }
};

}  // namespace

HttpResult<Rc<HttpBodyReader>> getBodyReader(HttpRequestRef request) {
  using F = HttpRequestFlags;
  HttpConnection& conn = *request->connection;
  // The layers go from the outermost to the one next to the connection, and `layers.back()` below
  // depends on that. A declared length needs one layer that demands exactly that many bytes. A
  // chunked body has the decoder at the bottom and a bound above it, so the limit applies to
  // decoded bytes and not to the chunk framing.
  std::vector<Rc<AsyncStreamReader>> layers;
  if (request->requestFlags.contains(F::BoundBody)) {
    request->bodyBound = newBoundedStreamReader(
        conn.reader, static_cast<uint64_t>(request->contentLength), BoundCmp::Equal,
        kBodyBufferSize);
    layers.push_back(request->bodyBound);
  } else if (request->requestFlags.contains(F::UnboundBody)) {
    auto chunked = newChunkedStreamReader(conn.reader, kBodyBufferSize);
    layers.push_back(newBoundedStreamReader(
        chunked, static_cast<uint64_t>(conn.server->maxRequestBodySize), BoundCmp::LessOrEqual,
        kBodyBufferSize));
    layers.push_back(chunked);
  } else {
    return err(std::string("Request do not have body available"));
  }
  if (!conn.server->bodyTimeout.isInfinite()) {
    // A timer left from an earlier reader is cleared first. If the deadline has already passed,
    // the timer is set for the present moment and the body fails almost at once.
    if (request->bodyTimer) clearTimer(request->bodyTimer);
    auto deadline = makeRc<BodyDeadline>();
    deadline->bottom = layers.back();
    request->bodyTimer =
        setTimer(std::max(request->bodyDeadline, now()), CallbackFunc(&BodyDeadline::expire, deadline));
  }
  return ok(newHttpBodyReader(std::move(layers)));
}

Future<void, Raises<CancelledError, HttpWriteError>> handleExpect(HttpRequestRef request) {
  // The interim answer goes out if the client asked for it, speaks HTTP/1.1, and the server has
  // not switched this off with `NoExpectHandler`.
  if (getServerFlags(*request).contains(HttpServerFlags::NoExpectHandler) ||
      !request->requestFlags.contains(HttpRequestFlags::ClientExpect) ||
      request->version != HttpVersion::HttpVersion11)
    co_return;
  HttpConnectionRef conn = request->connection;
  auto writing = wait(write(conn->writer, toString(request->version) + " 100 Continue\r\n\r\n"),
                      answerLimit(conn->server.get()));
  co_await awaitFinished(writing);
  if (writing.failed() && isAsyncTimeout(writing.error()))
    answerTimedOut(conn->server.get(), conn->transp);
  if (writing.cancelled()) throw CancelledError();
  if (writing.failed())
    raiseHttpWriteError("Unable to send `100-continue` response, reason: " +
                        errorMsg(writing.error()));
}

Future<std::vector<uint8_t>, Raises<CancelledError, HttpProtocolError, HttpTransportError>> getBody(
    HttpRequestRef request) {
  auto made = getBodyReader(request);
  if (made.isErr()) co_return std::vector<uint8_t>{};
  Rc<HttpBodyReader> reader = made.value();
  // This comes before the read, because a client that sent the Expect header may hold its body
  // back until it gets the interim answer, and both sides would then wait for each other.
  auto expecting = handleExpect(request);
  co_await awaitFinished(expecting);
  if (!expecting.completed()) {
    co_await closeWait(reader);
    if (expecting.cancelled()) throw CancelledError();
    std::rethrow_exception(expecting.error());
  }
  auto reading = read(Rc<AsyncStreamReader>(reader));
  co_await awaitFinished(reading);
  // Asked before the reader is closed, and acted on after it, so that the reader is closed on each
  // way out.
  const bool overflow = hasOverflow(*reader);
  co_await closeWait(reader);
  if (reading.cancelled()) throw CancelledError();
  if (reading.failed()) {
    try {
      std::rethrow_exception(reading.error());
    } catch (const HttpRequestBodyTimeoutError& e) {
      throw HttpProtocolError(HttpCode::Http408, e.msg());
    } catch (const BoundedStreamOverflowError&) {
      // The chunked body went on past `maxRequestBodySize`.
      if (request->requestFlags.contains(HttpRequestFlags::UnboundBody))
        raiseHttpRequestBodyTooLargeError();
      raiseHttpReadError("Unable to read request's body, reason: " + errorMsg(reading.error()));
    } catch (const AsyncStreamError& e) {
      raiseHttpReadError("Unable to read request's body, reason: " + e.msg());
    }
  }
  if (overflow) raiseHttpRequestBodyTooLargeError();
  // Set after a complete read alone. If anything failed before, `bodyConsumed` must not take the
  // connection for being at the start of the next head.
  request->bodyRead = true;
  co_return std::move(reading.value());
}

Future<void, Raises<>> closeWait(HttpRequestRef request) {
  if (request->state != HttpState::Alive) co_return;
  // The response is emptied as well as released, because a handler may still hold it: it loses its
  // headers and its connection, and can no longer be sent.
  if (request->response) {
    request->state = HttpState::Closing;
    HttpResponse& r = *request->response;
    r.headersTable = HttpTable::init();
    r.connection.reset();
    request->response.reset();
  }
  if (request->bodyTimer) {
    // Cleared so that the deadline does not fire for a request that is over and its reader is not
    // kept alive by the timer.
    clearTimer(request->bodyTimer);
    request->bodyTimer.reset();
  }
  untrackCounter(HttpServerRequestTrackerName);
  request->headers = HttpTable::init();
  request->query = HttpTable::init();
  request->contentTypeData = none();
  request->connection.reset();
  request->state = HttpState::Closed;
}

// ---- answering ----

HttpResponseRef getResponse(HttpRequestRef request) {
  // One request has one response, made on first use, so repeated calls give the same object.
  // Connections are kept alive for HTTP/1.1 with the server's `Http11Pipeline` flag and a
  // Connection header that is absent or equal to "keep-alive"; an HTTP/1.0 request gets its
  // connection closed.
  if (request->response) return request->response;
  auto r = makeRc<HttpResponse>();
  r->status = HttpCode::Http200;
  r->version = request->version;
  r->headersTable = HttpTable::init();
  r->connection = request->connection;
  r->requestMethod = request->meth;
  r->state = RS::Empty;
  if (request->version == HttpVersion::HttpVersion11 &&
      getServerFlags(*request).contains(HttpServerFlags::Http11Pipeline) &&
      request->headers.getString("connection", "keep-alive") == "keep-alive")
    r->flags.incl(HttpResponseFlags::KeepAlive);
  request->response = r;
  return r;
}

HttpResponseState getResponseState(const HttpResponse& response) {
  return response.state;
}

void setResponseState(HttpResponse& response, HttpResponseState state) {
  response.state = state;
}

EnumSet<HttpServerFlags> getServerFlags(const HttpRequest& request) {
  if (!request.connection || !request.connection->server) return {};
  return request.connection->server->flags;
}

namespace {

void checkModifiable(const HttpResponse& response) {
  // Headers may change until sending starts; a change after that is a defect, since the head has
  // been built by then.
  RAVO_ASSERT(response.state == RS::Empty || response.state == RS::ErrorCode,
              "Response could not be modified at this stage");
}

bool unsafeText(std::string_view s) {
  // The length of 3 is given because the zero byte would otherwise end the literal and be left out
  // of the search.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

void addHeader(HttpResponse& response, std::string_view name, std::string value) {
  checkModifiable(response);
  response.headersTable.add(name, std::move(value));
}

void setHeader(HttpResponse& response, std::string_view name, std::string value) {
  checkModifiable(response);
  response.headersTable.set(name, std::move(value));
}

bool hasHeader(const HttpResponse& response, std::string_view name) {
  return response.headersTable.contains(name);
}

std::string prepareLengthHeaders(HttpResponse& response, int64_t length) {
  HttpTable& h = response.headersTable;
  // Each default is added just where the handler gave no header of that name. `setHeader` asserts
  // that the response may still change, so this has to run before the state leaves `Empty`, as
  // `sendBytes` does.
  if (!h.contains("date")) setHeader(response, "date", httpDate());
  // A body without a type of its own is text: a browser must never run what a
  // handler echoed, so it is neither typed as HTML nor left to be sniffed.
  if (length > 0 && !h.contains("content-type"))
    setHeader(response, "content-type", "text/plain; charset=utf-8");
  if (!h.contains("x-content-type-options"))
    setHeader(response, "x-content-type-options", "nosniff");
  if (!h.contains("content-length")) setHeader(response, "content-length", std::to_string(length));
  if (!h.contains("server")) {
    // A response without a server gets an empty value here, as does an empty `serverIdent`.
    // `createHeaders` skips empty values, so no such header is sent then.
    const HttpServer* server = response.connection ? response.connection->server.get() : nullptr;
    setHeader(response, "server", server ? server->serverIdent : "");
  }
  if (!h.contains("connection"))
    setHeader(response, "connection",
              response.flags.contains(HttpResponseFlags::KeepAlive) ? "keep-alive" : "close");
  return createHeaders(response);
}

std::string createHeaders(const HttpResponse& response) {
  std::string out = toString(response.version) + " " + toString(response.status) + "\r\n";
  for (const auto& item : response.headersTable.stringItems()) {
    const std::string& name = item.first;
    const std::string& value = item.second;
    if (value.empty()) continue;
    // A line break would let a value the handler took from a request start
    // headers, or a body, of the attacker's choosing.
    if (unsafeText(name) || unsafeText(value)) {
      RAVO_WARN("dropping unsafe response header", (header, name));
      continue;
    }
    out += normalizeHeaderName(name);
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

namespace {

Future<void, Raises<CancelledError, HttpWriteError>> sendBytes(HttpResponseRef response,
                                                               const uint8_t* data, size_t size,
                                                               std::shared_ptr<void> keep) {
  // `data` points into memory that `keep` owns. A response can be sent once: the state must be
  // `Empty` at the start, and it leaves that state before the first wait, so a second call meets
  // the assertion.
  RAVO_ASSERT(response->state == RS::Empty,
              "Response body was already sent [" + toString(response->state) + "]");
  std::string message = prepareLengthHeaders(*response, static_cast<int64_t>(size));
  response->state = RS::Prepared;
  // The head and the body go out in one write; a HEAD request gets the head
  // a GET would get, and no body.
  if (response->requestMethod != HttpMethod::MethodHead) message.append(data, data + size);
  // The body has been copied into the message, or is not needed for HEAD, so its memory is
  // released before a write that may take long.
  keep.reset();
  response->state = RS::Sending;
  HttpConnectionRef conn = response->connection;
  auto writing = wait(write(conn->writer, std::move(message)), answerLimit(conn->server.get()));
  co_await awaitFinished(writing);
  if (writing.failed() && isAsyncTimeout(writing.error()))
    answerTimedOut(conn->server.get(), conn->transp);
  if (writing.cancelled()) {
    // `Cancelled` and `Failed` tell `sendDefaultResponse` that the peer may have part of this
    // answer, so it ends the connection without sending another.
    response->state = RS::Cancelled;
    throw CancelledError();
  }
  if (writing.failed()) {
    response->state = RS::Failed;
    raiseHttpWriteError("Unable to send response body, reason: " + errorMsg(writing.error()));
  }
  response->state = RS::Finished;
}

}  // namespace

Future<void, Raises<CancelledError, HttpWriteError>> sendBody(HttpResponseRef response,
                                                              std::string body) {
  // The body moves into a shared object before its address is taken. This function returns before
  // the sending is over, and a short string keeps its characters inside the object, so a pointer
  // taken before the move would dangle.
  auto owned = std::make_shared<std::string>(std::move(body));
  const auto* data = reinterpret_cast<const uint8_t*>(owned->data());
  return sendBytes(std::move(response), data, owned->size(), owned);
}

Future<void, Raises<CancelledError, HttpWriteError>> sendBody(HttpResponseRef response,
                                                              std::vector<uint8_t> body) {
  auto owned = std::make_shared<std::vector<uint8_t>>(std::move(body));
  return sendBytes(std::move(response), owned->data(), owned->size(), owned);
}

namespace {

template <class Content>
RespondFuture respondWith(HttpRequestRef request, HttpCode code, Content content,
                          HttpTable headers) {
  HttpResponseRef response = getResponse(request);
  response->status = code;
  // These headers come on top of those already on the response, which is the shared one of the
  // request. Responding twice to one request therefore ends in the assertion of `sendBytes`.
  for (const auto& [name, value] : headers.stringItems()) addHeader(*response, name, value);
  co_await sendBody(response, std::move(content));
  co_return response;
}

}  // namespace

RespondFuture respond(HttpRequestRef request, HttpCode code, std::string content,
                      HttpTable headers) {
  return respondWith(std::move(request), code, std::move(content), std::move(headers));
}

RespondFuture respond(HttpRequestRef request, HttpCode code, std::vector<uint8_t> content,
                      HttpTable headers) {
  return respondWith(std::move(request), code, std::move(content), std::move(headers));
}

RespondFuture redirect(HttpRequestRef request, HttpCode code, std::string location,
                       HttpTable headers) {
  // `set` replaces a location already among the headers, so the argument wins. The body is empty,
  // which gives a length of 0 and no default content type.
  headers.set("location", std::move(location));
  return respond(std::move(request), code, std::string(), std::move(headers));
}

HttpResponseRef defaultResponse() {
  auto r = makeRc<HttpResponse>();
  // This response has no request and no connection. The state alone tells `sendDefaultResponse` to
  // answer a valid request with 404.
  r->state = RS::Default;
  r->version = HttpVersion::HttpVersion11;
  return r;
}

HttpResponseRef defaultResponse(const std::exception_ptr& error) {
  auto r = makeRc<HttpResponse>();
  r->version = HttpVersion::HttpVersion11;
  // 503 stands for a null error and for kinds not named below. A timeout gives 408 and a protocol
  // error its own code, while a transport error changes the state to `Failed`, so nothing is sent
  // on a connection that is already broken.
  r->state = RS::ErrorCode;
  r->status = HttpCode::Http503;
  if (!error) return r;
  try {
    std::rethrow_exception(error);
  } catch (const AsyncTimeoutError&) {
    r->status = HttpCode::Http408;
  } catch (const HttpTransportError&) {
    r->state = RS::Failed;
  } catch (const HttpProtocolError& e) {
    r->status = e.code;
  } catch (...) {
  }
  return r;
}

bool responded(const HttpRequest& request) {
  // `getResponse` alone does not count as responding, as it leaves the state at `Empty`.
  return request.response && request.response->state != RS::Empty;
}

TransportAddress remoteAddress(const HttpConnection& conn) {
  // The connection must still be open, since closing it drops `transp`. A lookup that fails raises
  // `HttpAddressError`, unlike `getRemoteAddress`, which gives none.
  auto remote = remoteAddress2(*conn.transp);
  if (remote.isErr()) raiseHttpAddressError(osErrorMsg(remote.error()));
  return remote.value();
}

TransportAddress remoteAddress(const HttpRequest& request) {
  return remoteAddress(*request.connection);
}

}  // namespace ravo
