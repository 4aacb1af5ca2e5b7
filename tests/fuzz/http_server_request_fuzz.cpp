// Hostile request bytes (heads, sized and chunked bodies, trailing garbage)
// through the HTTP server's request reading, checking and answering, over one
// end of a socket pair whose other end sent them and then its end of stream.
// Every exchange must end, the connection must close, and every connection,
// request, body reader and stream the server made must be closed again.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "dravent/apps/http/httpserver.h"
#include "dravent/dravent.h"
#include "fuzz/http_fuzz_support.h"

using namespace ravo;
using ravo::fuzz::check;

namespace {

void noop(RcObject*, void*) {}

int64_t stillOpen(const char* name) {
  const auto& c = getThreadDispatcher().counters[name];
  return static_cast<int64_t>(c.opened - c.closed);
}

// Reads the body when there is one and answers with its length.
Future<HttpResponseRef, CancelOnly> handle(RequestFence fence) {
  if (fence.isErr()) co_return defaultResponse(fence.error().exc);
  HttpRequestRef request = fence.value();
  auto reading = getBody(request);
  co_await awaitFinished(reading);
  if (reading.cancelled()) throw CancelledError();
  if (reading.failed()) co_return defaultResponse(reading.error());
  auto answered = respond(request, HttpCode::Http200, std::to_string(reading.value().size()));
  co_await awaitFinished(answered);
  if (answered.cancelled()) throw CancelledError();
  if (answered.failed()) co_return defaultResponse(answered.error());
  co_return answered.value();
}

HttpServerRef server() {
  static HttpServerRef s = [] {
    HttpServerOptions o;
    o.flags = {HttpServerFlags::Http11Pipeline, HttpServerFlags::NotifyDisconnect,
               HttpServerFlags::QueryCommaSeparatedArray};
    o.maxHeadersSize = 1024;
    o.maxRequestBodySize = 4096;
    return HttpServer::create(initTAddress("127.0.0.1", 0), &handle, o).value();
  }();
  return s;
}

// The exchanges of one connection, as the server's connection loop runs them.
Future<void, Raises<>> serve(HttpConnectionRef conn) {
  HttpProcessExitType exit = HttpProcessExitType::KeepAlive;
  int exchanges = 0;
  while (exit == HttpProcessExitType::KeepAlive) {
    check(++exchanges < 10000);
    auto next = co_await processRequest(conn->server, conn, "fuzz");
    exit = next;
  }
  if (exit == HttpProcessExitType::Graceful)
    co_await gracefulCloseWait(conn);
  else
    co_await closeWait(conn);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A socket buffer holds this much without a reader.
  if (size > 60000) return 0;
  HttpServerRef s = server();
  const char* trackers[] = {HttpServerUnsecureConnectionTrackerName, HttpServerRequestTrackerName,
                            HttpBodyReaderTrackerName, AsyncStreamReaderTrackerName,
                            AsyncStreamWriterTrackerName, StreamTransportTrackerName};
  int64_t before[6];
  for (int i = 0; i < 6; ++i) before[i] = stillOpen(trackers[i]);

  int fds[2];
  check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  int sndbuf = 1 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
  check(size == 0 || ::write(fds[0], data, size) == static_cast<ssize_t>(size));
  ::shutdown(fds[0], SHUT_WR);
  check(setDescriptorBlocking(fds[1], false).isOk());
  registerFd(fds[1]);
  auto transp = newStreamSocketTransport(fds[1], 16384, nullptr, {});
  trackCounter(StreamTransportTrackerName);

  waitFor(serve(HttpConnection::create(s, transp)));
  check(closed(*transp));
  ::close(fds[0]);
  // The transport's clean-up runs on later loop turns.
  for (int i = 0; i < 4; ++i) {
    callSoon(CallbackFunc(&noop));
    poll();
  }
  for (int i = 0; i < 6; ++i) check(stillOpen(trackers[i]) == before[i]);
  return 0;
}
