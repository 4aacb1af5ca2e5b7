/*
 * Runs the metrics HTTP server on its own thread and steers it from the node's loop over two
 * pipes. On the node's side `start` and `stop` go through `command` and `communicate`, which send
 * one byte and read one fixed-size reply; on the thread, `asyncLoop` repeats `asyncStep`, which
 * reads that byte, acts on it and answers. Replies carry no identifier, so exchanges must not
 * overlap. Either side ends the channel by closing its pipe ends, and the shared `running` flag
 * tells the node when the thread can be joined.
 */
#include "dravent/apps/metrics/metrics_server.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "dravent/asyncfutures.h"
#include "foundation/metrics_exposition.h"
#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("metrics server");

namespace {

constexpr int kPipeBufferSize = 16384;
constexpr Duration kExchangeLimit = seconds(5);
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Resets the caller's variable, so a second call on it does nothing. Other copies of the same
// number are not reset, so only one of them may be used for closing.
void closeRaw(int32_t& fd) {
  if (fd >= 0) (void)closeFd(fd);
  fd = -1;
}

}  // namespace

HttpServerOptions metricsHttpServerOptions() {
  HttpServerOptions o;
  o.flags = {};
  o.socketFlags = {ServerFlags::ReuseAddr};
  o.serverIdent = "";
  // Scrapers are few; slow ones must not take the process's descriptors.
  o.maxConnections = 8;
  // ... and slow heads from one address must not keep every other scraper out.
  o.reclaimHeadless = true;
  // ... nor can scrapes from one address whose answers it does not read.
  o.reclaimCrowded = true;
  o.bufferSize = 16384;
  o.backlogSize = 2147483647;
  o.headersTimeout = seconds(10);
  o.bodyTimeout = seconds(30);
  // A scraper reads what it asked for; one that does not gives its place back.
  o.answerTimeout = seconds(10);
  o.maxHeadersSize = 8192;
  o.maxRequestBodySize = 1048576;
  o.dualstack = DualStackType::Auto;
  return o;
}

// ---- errors and replies ----

void raiseMetricsError(std::string text) {
  throw MetricsError(std::move(text));
}

void raiseMetricsError(std::string text, const std::exception_ptr& cause) {
  throw MetricsError(text + ", reason: [" + errorName(cause) + "]: " + errorMsg(cause), cause);
}

void raiseMetricsError(MetricsFailure kind, const std::exception_ptr& cause) {
  raiseMetricsError(kind == MetricsFailure::Timeout ? "Connection with metrics thread timed out"
                                                    : "Communication with metrics thread failed",
                    cause);
}

std::string getMessage(const MetricsResponse& response) {
  // A text that fills all 255 bytes has no zero after it; the search then stops at the end of the
  // array and the whole of it is returned.
  auto end = std::find(response.data.begin(), response.data.end(), uint8_t{0});
  return std::string(response.data.begin(), end);
}

// ---- the server thread ----

Future<HttpResponseRef, CancelOnly> metricsRequestHandler(RequestFence fence) {
  // The fence may hold an error in place of a request; there is then no request to answer.
  if (fence.isErr()) co_return defaultResponse();
  HttpRequestRef request = fence.value();
  const std::string& path = request->uri.path;
  RespondFuture answering;
  // The whole path must match, so "/metrics/" gets the 404. The request method is not looked at.
  if (path == "/metrics")
    answering = respond(request, HttpCode::Http200, toText(defaultRegistry()),
                        HttpTable::init({{"Content-Type", kMetricsContentType}}));
  else if (path == "/health")
    answering = respond(request, HttpCode::Http200, "OK");
  else
    answering = respond(request, HttpCode::Http404, "Try /metrics");
  // Waits without rethrowing, so the outcome can be sorted here: a cancellation goes on to the
  // caller, while a failed send becomes a default response, since the signature lets only
  // cancellation out.
  co_await awaitFinished(answering);
  if (answering.cancelled()) throw CancelledError();
  if (answering.failed()) co_return defaultResponse(answering.error());
  co_return answering.value();
}

namespace {

using ReplyErrors = Raises<CancelledError, MetricsError, TransportError>;

// The frame is always 256 bytes, whatever the text, so the reader knows where a reply ends.
// "RUNNING" gives the status byte, 7 bytes of text and 248 zeros; of a 300-byte text the last 45
// bytes are dropped.
Future<void, ReplyErrors> reply(Rc<StreamTransport> transp, bool error, std::string text) {
  std::array<uint8_t, MetricsResponseSize> buffer{};
  buffer[0] = error ? 1 : 0;
  std::memcpy(buffer.data() + 1, text.data(), std::min<size_t>(text.size(), 255));
  int64_t written = co_await write(transp, buffer.data(), static_cast<int64_t>(buffer.size()));
  if (written != static_cast<int64_t>(buffer.size()))
    raiseMetricsError("Incomplete response has been sent");
}

const char* stateText(HttpServerRunState s) {
  switch (s) {
    case HttpServerRunState::Running:
      return "RUNNING";
    case HttpServerRunState::Stopped:
      return "STOPPED";
    case HttpServerRunState::Closed:
      return "CLOSED";
  }
  return "";
}

// Serves one command; false once the thread is to end.
Future<bool, ReplyErrors> serveCommand(MetricsThreadData td, std::string creationError) {
  uint8_t command = 0;
  // The idle thread waits here. When the node closes its end, the read fails and `asyncStep` ends
  // the thread.
  co_await readExactly(td.reqTransp, &command, 1);
  if (td.hooks.replyDelay > ZeroDuration) co_await sleepAsync(td.hooks.replyDelay);
  // Without an HTTP server every command gets the creation error, `Close` included, and the loop
  // goes on. The thread then ends only when the request pipe is closed.
  if (!creationError.empty()) {
    co_await reply(td.respTransp, true, creationError);
    co_return true;
  }
  if (!td.http) {
    co_await reply(td.respTransp, true, "HTTP server is not bound!");
    co_return true;
  }
  const HttpServerRunState s = state(*td.http);
  switch (static_cast<MetricsRequest>(command)) {
    case MetricsRequest::Status:
      co_await reply(td.respTransp, false, stateText(s));
      co_return true;
    case MetricsRequest::Start:
      if (s == HttpServerRunState::Stopped) {
        start(td.http);
        co_await reply(td.respTransp, false, "");
      } else {
        co_await reply(td.respTransp, true,
                       s == HttpServerRunState::Running ? "HTTP server is already running"
                                                        : "HTTP server is already closed");
      }
      co_return true;
    case MetricsRequest::Stop:
      if (s == HttpServerRunState::Running) {
        // Answered only after the stop has finished, so a success reply means the server is no
        // longer running.
        co_await stop(td.http);
        co_await reply(td.respTransp, false, "");
      } else {
        co_await reply(td.respTransp, true,
                       s == HttpServerRunState::Stopped ? "HTTP server is already stopped"
                                                        : "HTTP server is already closed");
      }
      co_return true;
    default:  // every other byte closes
      if (s == HttpServerRunState::Closed) {
        co_await reply(td.respTransp, true, "HTTP server is already closed");
        co_return true;
      }
      // The HTTP server is closed before the reply goes out, so a node that reads success knows
      // the closing is done.
      co_await closeWait(td.http);
      co_await reply(td.respTransp, false, "");
      co_return false;
  }
}

// `asyncStep`: any failure (the node's end closed, a reply cut short, a
// cancellation) closes the HTTP server and ends the thread.
Future<bool, Raises<>> asyncStep(MetricsThreadData td, std::string creationError) {
  // The failure is taken from the finished future rather than thrown, because this procedure may
  // raise nothing. The HTTP server is closed here since a failed command may have left it running.
  auto serving = serveCommand(td, std::move(creationError));
  co_await awaitFinished(serving);
  if (serving.completed()) co_return serving.value();
  if (td.http) co_await closeWait(td.http);
  co_return false;
}

}  // namespace

Future<void, Raises<>> asyncLoop(MetricsServerData data) {
  std::string creationError;
  HttpServerRef http;
  // A failure here does not end the thread: the text is kept and handed to the node as the answer
  // to its commands.
  auto made = HttpServer::create(data.address, &metricsRequestHandler, metricsHttpServerOptions());
  if (made.isOk())
    http = made.value();
  else
    creationError = made.error();

  auto requests = fromPipe2(data.requestPipe.read, nullptr, kPipeBufferSize);
  if (requests.isErr()) {
    // No transport owns either descriptor yet, so both are closed directly. The node then finds
    // its pipes closed from the other side.
    closeRaw(data.requestPipe.read);
    closeRaw(data.responsePipe.write);
    if (http) co_await closeWait(http);
    co_return;
  }
  auto replies = fromPipe2(data.responsePipe.write, nullptr, kPipeBufferSize);
  if (replies.isErr()) {
    closeRaw(data.responsePipe.write);
    if (http) co_await closeWait(http);
    // The request end already belongs to a transport and must be closed through it, not by its
    // number.
    co_await closeWait(requests.value());
    co_return;
  }
  MetricsThreadData td{requests.value(), replies.value(), http, data.hooks};
  for (;;) {
    bool more = co_await asyncStep(td, creationError);
    if (!more) break;
  }
  // The HTTP server is closed by now on both paths that give false: the `Close` command, and a
  // failure in `asyncStep`. Only the pipe ends remain.
  co_await noCancel(allFutures(closeWait(td.reqTransp), closeWait(td.respTransp)));
}

void serveMetricsServer(MetricsServerData data, std::shared_ptr<std::atomic<bool>> running) {
  auto blocked = tryIgnoreSignalsInThread();
  // A thread that may take the process's signals is still a working endpoint;
  // the library never ends its host for it.
  if (blocked.isErr())
    RAVO_ERROR("Could not block the signals of the metrics thread",
               (error, osErrorMsg(blocked.error())));
  // Drives this thread's own loop until `asyncLoop` returns.
  waitFor(asyncLoop(std::move(data)));
  // Must stay the last step: the node joins the thread once it sees false, and that join blocks
  // the node's loop for as long as the thread still has work.
  running->store(false);
}

Future<void, Raises<CancelledError, MetricsError, TransportError>> respond(
    const MetricsThreadData& thread, bool error, std::string text) {
  return reply(thread.respTransp, error, std::move(text));
}

// ---- the node's side ----

Result<Rc<MetricsHttpServer>, std::string> MetricsHttpServer::create(std::string_view address,
                                                                     uint16_t port,
                                                                     MetricsThreadHooks hooks) {
  TransportAddress ta;
  try {
    // Parsed before anything is opened, so a bad address leaves nothing to undo.
    ta = initTAddress(address, port);
  } catch (const TransportAddressError&) {
    return err(std::string("Invalid server address"));
  }
  PipeEnds requests = createAsyncPipe();
  if (requests.read < 0 || requests.write < 0) {
    closeRaw(requests.read);
    closeRaw(requests.write);
    return err(std::string("Unable to create communication request pipe"));
  }
  PipeEnds replies = createAsyncPipe();
  if (replies.read < 0 || replies.write < 0) {
    closeRaw(requests.read);
    closeRaw(requests.write);
    closeRaw(replies.read);
    closeRaw(replies.write);
    return err(std::string("Unable to create communication response pipe"));
  }
  auto s = makeRc<MetricsHttpServer>();
  // Both sides now hold copies of all four descriptor numbers. The thread closes `requests.read`
  // and `replies.write`; the node closes the other two.
  s->data = MetricsServerData{ta, requests, replies, hooks};
  // Set before the thread exists. Set afterwards, it could overwrite the false of a thread that
  // had already ended. The thread shares ownership, so the flag outlives the handle when the
  // thread is detached.
  s->running = std::make_shared<std::atomic<bool>>(true);
  try {
    s->thread = std::thread(&serveMetricsServer, s->data, s->running);
  } catch (const std::system_error& e) {
    s->running->store(false);
    closeRaw(requests.read);
    closeRaw(requests.write);
    closeRaw(replies.read);
    closeRaw(replies.write);
    s->closed = true;
    return err(std::string(e.code() == std::errc::resource_unavailable_try_again
                               ? "Unable to spawn metrics server's thread"
                               : "Unexpected error while spawning metrics server's thread"));
  }
  // The request pipe's end is made last: while it is a plain descriptor,
  // closing it is what tells the running thread to end.
  auto failed = [&]() -> Result<Rc<MetricsHttpServer>, std::string> {
    // Closing must come before the join: the thread leaves its loop only when its read fails, so
    // the join would otherwise never return.
    closeRaw(s->data.requestPipe.write);
    s->thread.join();
    s->closed = true;
    return err(std::string("Unable to establish communication channel with metrics server thread"));
  };
  auto respTransp = fromPipe2(replies.read, nullptr, kPipeBufferSize);
  if (respTransp.isErr()) {
    closeRaw(s->data.responsePipe.read);
    return failed();
  }
  s->respTransp = respTransp.value();
  auto reqTransp = fromPipe2(requests.write, nullptr, kPipeBufferSize);
  if (reqTransp.isErr()) {
    close(s->respTransp);
    return failed();
  }
  s->reqTransp = reqTransp.value();
  return ok(std::move(s));
}

MetricsHttpServer::~MetricsHttpServer() {
  // After `close`, or a command that closed the channel, the thread is already joined or detached
  // and nothing is left to do.
  if (!thread.joinable()) return;
  // Closing the node's end of the request pipe ends the thread's loop; a
  // loop being torn down closes these descriptors itself.
  if (hasThreadDispatcher() && !getThreadDispatcher().tearingDown) {
    if (reqTransp) close(reqTransp);
    if (respTransp) close(respTransp);
  }
  // A `std::thread` destroyed while joinable ends the process, and a join here would block, so the
  // thread is let go.
  thread.detach();
}

// Nothing here keeps two calls apart: the caller must let one exchange finish before it begins the
// next, or the replies can be mixed up.
Future<MetricsResponse, Raises<CancelledError, MetricsError, TransportError>> communicate(
    MetricsHttpServerRef server, MetricsRequest request) {
  const uint8_t command = static_cast<uint8_t>(request);
  int64_t written = co_await write(server->reqTransp, &command, 1);
  if (written != 1) raiseMetricsError("Incomplete request has been sent");
  std::array<uint8_t, MetricsResponseSize> buffer{};
  co_await readExactly(server->respTransp, buffer.data(), static_cast<int64_t>(buffer.size()));
  MetricsResponse response;
  response.status = buffer[0];
  std::copy(buffer.begin() + 1, buffer.end(), response.data.begin());
  co_return response;
}

namespace {

// Closes the node's ends, then waits (on the loop) for the thread to end and
// joins it; a thread that does not end in time is left to end on its own.
Future<void, Raises<>> closeChannel(MetricsHttpServerRef server, bool sayClose) {
  if (sayClose && server->running->load()) {
    // The result is ignored on purpose. After a timeout or an error reply, closing the pipes below
    // still makes the thread's next read fail.
    auto closing = wait(communicate(server, MetricsRequest::Close), kExchangeLimit);
    co_await awaitFinished(closing);
  }
  std::vector<FutureBaseRef> ends;
  if (server->reqTransp) ends.push_back(closeWait(server->reqTransp));
  if (server->respTransp) ends.push_back(closeWait(server->respTransp));
  co_await noCancel(allFutures(ends));
  // Up to 5 s more, on top of the 5 s the `Close` exchange may take. The flag is polled every
  // millisecond because a plain join would hold up the node's loop.
  const Moment until = fromNow(kExchangeLimit);
  while (server->running->load() && now() < until) {
    auto pause = noCancel(sleepAsync(milliseconds(1)));
    co_await awaitFinished(pause);
  }
  if (!server->thread.joinable()) co_return;
  if (server->running->load()) {
    RAVO_ERROR("The metrics thread did not end; leaving it to end on its own");
    server->thread.detach();
  } else {
    // The flag is cleared as the thread's last step, so this join waits only for the thread to
    // return.
    server->thread.join();
  }
}

Future<void, MetricsErrors> command(MetricsHttpServerRef server, MetricsRequest request) {
  if (server->closed || !server->running->load()) raiseMetricsError("Metrics server is not running");
  auto exchange = wait(communicate(server, request), kExchangeLimit);
  co_await awaitFinished(exchange);
  if (!exchange.completed()) {
    // A reply that comes after this would be read as the next command's.
    server->closed = true;
    // No `Close` is sent, since a late reply could be taken for its answer. The channel is closed
    // before any error is raised, and `noCancel` lets that finish even when the caller was
    // cancelled.
    co_await noCancel(closeChannel(server, false));
    if (exchange.cancelled()) throw CancelledError();
    try {
      // Rethrown only to learn its type. The error raised in the timeout handler leaves the
      // function, as a sibling `catch (...)` does not see it; other types fall through to the
      // communication error.
      std::rethrow_exception(exchange.error());
    } catch (const AsyncTimeoutError&) {
      raiseMetricsError(MetricsFailure::Timeout, exchange.error());
    } catch (...) {
    }
    raiseMetricsError(MetricsFailure::Communication, exchange.error());
  }
  const MetricsResponse& response = exchange.value();
  // A refusal leaves the handle open: the whole reply was read, so the channel is still in step
  // for the next command.
  if (response.status != 0)
    raiseMetricsError("Metrics server returns an error: " + getMessage(response));
}

}  // namespace

Future<void, MetricsErrors> start(MetricsHttpServerRef server) {
  return command(std::move(server), MetricsRequest::Start);
}

Future<void, MetricsErrors> stop(MetricsHttpServerRef server) {
  return command(std::move(server), MetricsRequest::Stop);
}

Future<void, Raises<>> close(MetricsHttpServerRef server) {
  if (server->closed) return Future<void, Raises<>>::completedVoid();
  // Set before the closing begins, so `command` refuses from now on. A second `close` returns at
  // once, even while the first is still at work.
  server->closed = true;
  return noCancel(closeChannel(std::move(server), true));
}

}  // namespace ravo
