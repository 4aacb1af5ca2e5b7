// The metrics endpoint: an HTTP server on a thread of its own that serves
// "/metrics" (the Prometheus text of the default registry) and "/health", so
// that scrapes never wait for, or hold up, the node's loop. The node's thread
// starts, stops and closes it through a command channel: one-byte commands on
// one pipe, 256-byte replies on another, one exchange at a time, each within
// 5 s.
//
// Threads: the handle (`MetricsHttpServer`) belongs to the loop of the thread
// that made it, and `start`, `stop` and `close` run there. The server thread
// owns its own loop, its HTTP server with the connections, and its ends of the
// pipes, and has every signal blocked. Only the pipes, the `running` flag and
// the default registry (read under its lock) are shared; `MetricsServerData`
// is copied into the thread.
//
// Lifetime: `close` ends the thread, closes every descriptor of the channel and
// the listening socket, so the port is free again; the owner closes the handle
// before dropping it. A command that times out closes the handle by itself:
// its reply, arriving later, would otherwise answer the next command.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "dravent/apps/http/httpserver.h"
#include "dravent/osutils.h"

namespace ravo {

// A failed command; `parent` is what made it fail, when something did.
RAVO_ERROR_CLASS(MetricsError, CatchableError);

enum class MetricsRequest : uint8_t { Status = 0, Start = 1, Stop = 2, Close = 3 };

// One reply: 0 for success or 1 for an error, and up to 255 bytes of text,
// zeros after it.
struct MetricsResponse {
  uint8_t status = 0;
  std::array<uint8_t, 255> data{};
};
inline constexpr size_t MetricsResponseSize = 256;

// What a test can make the server thread do.
struct MetricsThreadHooks {
  // How long the thread waits before each reply (a silent thread, when longer
  // than the node waits).
  Duration replyDelay = ZeroDuration;
};

// The values the server thread starts with, copied into it.
struct MetricsServerData {
  TransportAddress address;
  PipeEnds requestPipe;   // read by the thread, written by the node
  PipeEnds responsePipe;  // written by the thread, read by the node
  MetricsThreadHooks hooks;
};

// How the endpoint's HTTP server is set up: no flags, at most 8 connections
// (at the limit, one still waiting for its head gives its place to a scraper
// from another address, or else the oldest of an address holding more than
// four), heads within 10 s, bodies within 30 s, each answer taken within 10 s.
HttpServerOptions metricsHttpServerOptions();

class MetricsHttpServer : public RcObject {
 public:
  // `new`: the thread runs, its HTTP server listening (when it could be made;
  // a busy port shows in every later command) but taking no connection. The
  // address must be a numeric IPv4 or IPv6 literal.
  static Result<Rc<MetricsHttpServer>, std::string> create(std::string_view address,
                                                           uint16_t port,
                                                           MetricsThreadHooks hooks = {});
  // Without `close`: the channel is closed, so the thread ends on its own.
  ~MetricsHttpServer() override;

  MetricsServerData data;
  std::thread thread;
  // Set when the thread is made, cleared by the thread when its procedure
  // returns.
  std::shared_ptr<std::atomic<bool>> running;
  Rc<StreamTransport> reqTransp;   // the request pipe's write end
  Rc<StreamTransport> respTransp;  // the response pipe's read end
  bool closed = false;
};
using MetricsHttpServerRef = Rc<MetricsHttpServer>;

using MetricsErrors = Raises<CancelledError, MetricsError>;

// The server thread starts (stops) its HTTP server. "Metrics server is not
// running" once the thread has ended or the handle was closed; "Connection
// with metrics thread timed out, ..." after 5 s, which closes the handle;
// "Metrics server returns an error: " and the thread's text for its refusals.
Future<void, MetricsErrors> start(MetricsHttpServerRef server);
Future<void, MetricsErrors> stop(MetricsHttpServerRef server);
// Sends `Close` (waiting at most 5 s for the reply), closes the node's ends of
// the pipes and joins the thread. Never fails; a second call does nothing.
Future<void, Raises<>> close(MetricsHttpServerRef server);
// One exchange, without a time limit.
Future<MetricsResponse, Raises<CancelledError, MetricsError, TransportError>> communicate(
    MetricsHttpServerRef server, MetricsRequest request);
// The reply's text: its bytes up to the first zero byte.
std::string getMessage(const MetricsResponse& response);

// `text`; with a cause, `text` + ", reason: [<cause's name>]: <cause's message>".
[[noreturn]] void raiseMetricsError(std::string text);
[[noreturn]] void raiseMetricsError(std::string text, const std::exception_ptr& cause);
enum class MetricsFailure : uint8_t { Timeout, Communication };
// The text for the kind: "Connection with metrics thread timed out" or
// "Communication with metrics thread failed".
[[noreturn]] void raiseMetricsError(MetricsFailure kind, const std::exception_ptr& cause);

// ---- the server thread ----

// What the server thread holds: its ends of the pipes and its HTTP server.
struct MetricsThreadData {
  Rc<StreamTransport> reqTransp;   // the request pipe's read end
  Rc<StreamTransport> respTransp;  // the response pipe's write end
  HttpServerRef http;              // null when it could not be made
  MetricsThreadHooks hooks;
};

// Writes one reply: the text cut to 255 bytes; "Incomplete response has been
// sent" when fewer than 256 bytes went out.
Future<void, Raises<CancelledError, MetricsError, TransportError>> respond(
    const MetricsThreadData& thread, bool error, std::string text);

// The thread's procedure: blocks the signals, runs `asyncLoop` on the thread's
// own loop, then clears `running`.
void serveMetricsServer(MetricsServerData data, std::shared_ptr<std::atomic<bool>> running);
// The thread's whole life: the HTTP server, the thread's pipe ends, the
// commands until one ends it.
Future<void, Raises<>> asyncLoop(MetricsServerData data);
// The handler of the endpoint's HTTP server.
Future<HttpResponseRef, CancelOnly> metricsRequestHandler(RequestFence fence);

}  // namespace ravo
