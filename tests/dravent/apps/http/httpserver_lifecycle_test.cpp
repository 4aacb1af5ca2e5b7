// The server's life: construction, start, stop, drop and close; the
// connection limit; what slow and numerous clients can make it hold; the
// accept loop out of descriptors; the middleware chain; and the body
// readers' closing through the server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "dravent/apps/http/server_support.h"
#include "dravent/fault_injection.h"

namespace ravo {
namespace {

using namespace ravo::testing;
using HSF = HttpServerFlags;

const std::string kGet = "GET / HTTP/1.1\r\n\r\n";

class HttpServerLifecycleTest : public HttpServerTest {};

TEST_F(HttpServerLifecycleTest, CreatedListeningOnItsAddress) {
  auto seen = makeRc<Seen>();
  HttpServerRef s = made(recording(seen, answer()));
  ASSERT_TRUE(s);
  EXPECT_NE(s->address.port, 0);
  EXPECT_EQ(baseUriText(s), "http://127.0.0.1:" + std::to_string(s->address.port) + "/");
  EXPECT_EQ(state(*s), HttpServerRunState::Stopped);

  auto taken = HttpServer::create(s->address, recording(seen, answer()));
  ASSERT_TRUE(taken.isErr());
  EXPECT_EQ(taken.error(), transportOsError(OSErrorCode{EADDRINUSE}).msg());

  HttpServerOptions o;
  o.maxHeadersSize = 0;
  auto tiny = HttpServer::create(initTAddress("127.0.0.1", 0), recording(seen, answer()), o);
  ASSERT_TRUE(tiny.isErr());
  EXPECT_EQ(tiny.error(), "maxHeadersSize must be at least 1, not 0");

  o = {};
  o.baseUri = parseUri("http://node.example:80/api/");
  auto named = HttpServer::create(initTAddress("127.0.0.1", 0), recording(seen, answer()), o);
  ASSERT_TRUE(named.isOk());
  EXPECT_EQ(toString(named.value()->baseUri), "http://node.example:80/api/");
  waitFor(closeWait(named.value()));
}

TEST_F(HttpServerLifecycleTest, StartStopAndClose) {
  auto seen = makeRc<Seen>();
  HttpServerRef s = made(recording(seen, answer()));
  // Listening, not accepting: the client's head waits in the backlog.
  OutputChild early(rawClientArgs(s->address.port, {send(kGet), "e"}));
  EXPECT_FALSE(eventually([&] { return early.done(); }, milliseconds(500)));
  EXPECT_EQ(seen->handled, 0);

  start(s);
  auto loop = s->acceptLoop;
  start(s);
  EXPECT_EQ(s->acceptLoop, loop) << "a second start runs a second accept loop";
  EXPECT_EQ(state(*s), HttpServerRunState::Running);
  ASSERT_TRUE(early.await());
  EXPECT_EQ(statusLine(clientEvents(early).at(0).bytes), "HTTP/1.1 200 OK");

  waitFor(stop(s));
  EXPECT_EQ(state(*s), HttpServerRunState::Stopped);
  waitFor(stop(s));
  start(s);
  EXPECT_EQ(statusLine(answerTo(s, kGet)), "HTTP/1.1 200 OK");

  waitFor(closeWait(s));
  EXPECT_EQ(state(*s), HttpServerRunState::Closed);
  start(s);
  waitFor(drop(s));
  waitFor(closeWait(s));
  EXPECT_EQ(state(*s), HttpServerRunState::Closed);
  EXPECT_EQ(seen->handled, 2);
}

// Answers once the test lets it.
class Gate : public RcObject {
 public:
  Rc<AsyncEvent> open = newAsyncEvent();
  int waiting = 0;
};

Future<HttpResponseRef, CancelOnly> gated(Rc<Gate> gate, HttpRequestRef request) {
  ++gate->waiting;
  co_await gate->open->wait();
  auto answered = answerWith(request, HttpCode::Http200, "late", HttpTable::init());
  co_await awaitFinished(answered);
  if (answered.cancelled()) throw CancelledError();
  co_return answered.value();
}

TEST_F(HttpServerLifecycleTest, StopLeavesConnectionsBeingServed) {
  auto gate = makeRc<Gate>();
  HttpServerRef s =
      serving(recording(makeRc<Seen>(), [gate](HttpRequestRef r) { return gated(gate, r); }));
  OutputChild client(rawClientArgs(s->address.port, {send(kGet), "e"}));
  ASSERT_TRUE(eventually([&] { return gate->waiting == 1; }, seconds(20)));
  waitFor(stop(s));
  gate->open->fire();
  ASSERT_TRUE(client.await());
  auto events = clientEvents(client);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].bytes.substr(events[0].bytes.size() - 4), "late");
}

TEST_F(HttpServerLifecycleTest, DropEndsConnectionsAndKeepsAccepting) {
  HttpServerOptions o;
  o.headersTimeout = seconds(60);
  auto gate = makeRc<Gate>();
  HttpServerRef s = serving(
      recording(makeRc<Seen>(), [gate](HttpRequestRef r) { return gated(gate, r); }), o);
  // One connection waits for its head, one for its handler.
  OutputChild idle(rawClientArgs(s->address.port, {"e"}));
  OutputChild busy(rawClientArgs(s->address.port, {send(kGet), "e"}));
  ASSERT_TRUE(eventually([&] { return gate->waiting == 1 && s->connections.size() == 2; },
                         seconds(20)));
  waitFor(drop(s));
  EXPECT_TRUE(s->connections.empty());
  ASSERT_TRUE(idle.await(seconds(20)));
  ASSERT_TRUE(busy.await(seconds(20)));
  EXPECT_EQ(clientEvents(idle).at(0).bytes, "");
  EXPECT_EQ(clientEvents(busy).at(0).bytes, "");
  EXPECT_EQ(state(*s), HttpServerRunState::Running);
  gate->open->fire();
  EXPECT_EQ(statusLine(answerTo(s, kGet)), "HTTP/1.1 200 OK");
}

TEST_F(HttpServerLifecycleTest, ACancelledCloseStillCloses) {
  HttpServerOptions o;
  o.headersTimeout = seconds(60);
  HttpServerRef s = serving(recording(makeRc<Seen>(), answer()), o);
  OutputChild idle(rawClientArgs(s->address.port, {"e"}));
  ASSERT_TRUE(eventually([&] { return s->connections.size() == 1; }, seconds(20)));
  auto closing = closeWait(s);
  cancelSoon(baseOf(closing));
  pollFor(closing);
  EXPECT_TRUE(closing.completed());
  EXPECT_EQ(state(*s), HttpServerRunState::Closed);
  EXPECT_TRUE(s->connections.empty());
  ASSERT_TRUE(idle.await(seconds(20)));
  EXPECT_EQ(clientEvents(idle).at(0).bytes, "");
}

TEST_F(HttpServerLifecycleTest, ConnectionsHaveTheirOwnEntries) {
  HttpServerOptions o;
  o.headersTimeout = seconds(60);
  HttpServerRef s = serving(recording(makeRc<Seen>(), answer()), o);
  OutputChild a(rawClientArgs(s->address.port, {"e"}));
  OutputChild b(rawClientArgs(s->address.port, {"e"}));
  ASSERT_TRUE(eventually([&] { return s->connections.size() == 2; }, seconds(20)));
  const auto& first = *s->connections.begin()->second;
  const auto& second = *s->connections.rbegin()->second;
  EXPECT_LT(first.key, second.key);
  EXPECT_NE(first.connectionId, second.connectionId);
  const std::string local = "_127.0.0.1:" + std::to_string(s->address.port);
  EXPECT_TRUE(first.connectionId.starts_with("127.0.0.1:")) << first.connectionId;
  EXPECT_TRUE(first.connectionId.ends_with(local)) << first.connectionId;
  waitFor(drop(s));
}

TEST_F(HttpServerLifecycleTest, OverTheLimitA503AtOnce) {
  HttpServerOptions o;
  o.maxConnections = 4;
  o.headersTimeout = seconds(60);
  HttpServerRef s = serving(recording(makeRc<Seen>(), answer()), o);
  std::vector<std::unique_ptr<OutputChild>> holders;
  for (int i = 0; i < 4; ++i)
    holders.push_back(std::make_unique<OutputChild>(rawClientArgs(s->address.port, {"e"})));
  ASSERT_TRUE(eventually([&] { return s->connections.size() == 4; }, seconds(20)));
  OutputChild fifth(rawClientArgs(s->address.port, {send(kGet), "e"}));
  ASSERT_TRUE(fifth.await(seconds(30)));
  auto events = clientEvents(fifth);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(undated(events[0].bytes),
            "HTTP/1.1 503 Service Unavailable\r\ndate: D\r\ncontent-type: text/plain\r\n"
            "x-content-type-options: nosniff\r\n"
            "content-length: 0\r\nconnection: close\r\n\r\n");
  EXPECT_EQ(s->connections.size(), 4u) << "the four held on";
  for (auto& h : holders) EXPECT_FALSE(h->done());
  waitFor(drop(s));
  for (auto& h : holders) EXPECT_TRUE(h->await(seconds(20)));
  EXPECT_EQ(statusLine(answerTo(s, kGet)), "HTTP/1.1 200 OK");
}

// slowhttptest's slow clients against a limit of 64: what they hold is
// bounded, an ordinary client gets through once a slot frees, and every
// descriptor comes back.
TEST_F(HttpServerLifecycleTest, SlowClientsHoldOnlyWhatTheLimitsAllow) {
  struct Case {
    const char* mode;
    const char* verb;
  } cases[] = {{"-H", "GET"}, {"-B", "POST"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    HttpServerOptions o;
    o.maxConnections = 64;
    o.headersTimeout = seconds(3);
    o.bodyTimeout = seconds(3);
    o.maxRequestBodySize = 8192;
    auto seen = makeRc<Seen>();
    HttpServerRef s = serving(recording(seen, echo(seen)), o);
    const int baseline = openDescriptors();
    auto slow = std::make_unique<OutputChild>(std::vector<std::string>{"slowhttptest", c.mode, "-c", "500", "-r", "250", "-i", "1", "-l", "8", "-x",
                "10", "-s", "4096", "-t", c.verb, "-p", "2", "-u",
                baseUriText(s), "-v", "0"});
    const int withSlow = openDescriptors();
    size_t mostConnections = 0;
    int mostDescriptors = 0;
    auto watch = [&] {
      mostConnections = std::max(mostConnections, s->connections.size());
      mostDescriptors = std::max(mostDescriptors, openDescriptors());
    };
    ASSERT_TRUE(eventually(
        [&] {
          watch();
          return s->connections.size() == 64;
        },
        seconds(30)))
        << "the slow clients never filled the slots";
    // An ordinary client, retried while it is refused.
    bool through = false;
    for (int attempt = 0; attempt < 60 && !through; ++attempt) {
      OutputChild ordinary(rawClientArgs(s->address.port,
                                   {send("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nok"), "e"}));
      ASSERT_TRUE(eventually(
          [&] {
            watch();
            return ordinary.done();
          },
          seconds(30)));
      auto events = clientEvents(ordinary);
      through = !events.empty() && statusLine(events[0].bytes) == "HTTP/1.1 200 OK";
    }
    EXPECT_TRUE(through);
    ASSERT_TRUE(eventually(
        [&] {
          watch();
          return slow->done();
        },
        seconds(60)));
    slow.reset();
    ASSERT_TRUE(eventually([&] { return s->connections.empty(); }, seconds(30)));
    EXPECT_LE(mostConnections, 64u);
    EXPECT_LE(mostDescriptors, withSlow + 64 + 32);
    EXPECT_TRUE(eventually([&] { return openDescriptors() == baseline; }, seconds(10)))
        << openDescriptors() << " descriptors open, " << baseline << " before";
  }
}

// A client of blocking sockets, so that it needs no descriptor of the loop.
int connectedClient(uint16_t port) {
  int fd = connectedSocket("127.0.0.1", port);
  if (fd >= 0 && ::send(fd, kGet.data(), kGet.size(), 0) != static_cast<ssize_t>(kGet.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool answeredOk(int fd) {
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  return n > 0 && std::string(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200 OK");
}

std::string acceptFailedText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const CatchableError& error) {
    return std::string(error.name()) + error.msg();
  }
}

TEST_F(HttpServerLifecycleTest, OutOfDescriptorsTheAcceptLoopBacksOff) {
  expectInChild([] {
    auto seen = makeRc<Seen>();
    auto made = HttpServer::create(initTAddress("127.0.0.1", 0), recording(seen, answer()));
    if (made.isErr()) return false;
    HttpServerRef s = made.value();
    start(s);
    // The sanitizers' run-time opens a pipe to check memory it has not seen
    // yet: one exchange, a pause and a failed accept's error show it the
    // paths while it still can.
    int first = connectedClient(s->address.port);
    if (first < 0 || !eventually([&] { return seen->handled == 1; }, seconds(20)) ||
        !answeredOk(first))
      return false;
    waitFor(sleepAsync(milliseconds(1)));
    {
      auto failed = Future<void, TransportErrors>::init("warm");
      failed.fail(TransportTooManyError("Too many open files"));
      (void)acceptFailedText(failed.error());
    }

    int fd = connectedClient(s->address.port);
    if (fd < 0) return false;
    rlimit old{};
    getrlimit(RLIMIT_NOFILE, &old);
    exhaustDescriptors();
    // A spinning loop takes thousands of steps a second; one that waits
    // between attempts, a few.
    const int spun = stepsFor(seconds(1));
    if (setrlimit(RLIMIT_NOFILE, &old) != 0) return false;
    if (spun > 200) {
      std::fprintf(stderr, "%d loop steps in 1 s\n", spun);
      return false;
    }
    if (seen->handled != 1) return false;
    if (!eventually([&] { return seen->handled == 2; }, seconds(20))) return false;
    waitFor(closeWait(s));
    return answeredOk(fd);
  });
}

// ---- the middleware chain ----

class Tagging : public HttpServerMiddleware {
 public:
  explicit Tagging(std::string tag, std::shared_ptr<std::vector<std::string>> order)
      : tag(std::move(tag)), order(std::move(order)) {
    handler = &run;
  }
  std::string tag;
  std::shared_ptr<std::vector<std::string>> order;

  static HttpHandlerFuture run(HttpServerMiddlewareRef self, RequestFence fence,
                               HttpProcessCallback2 next) {
    auto& me = static_cast<Tagging&>(*self);
    me.order->push_back(me.tag);
    if (fence.isOk()) {
      HttpResponseRef response = getResponse(fence.value());
      addHeader(*response, "X-Via", me.tag);
      // The second one answers "/short" itself.
      if (me.tag == "second" && fence.value()->uri.path == "/short")
        return answerWith(fence.value(), HttpCode::Http403, "no", HttpTable::init());
    }
    return next(std::move(fence));
  }
};

TEST_F(HttpServerLifecycleTest, MiddlewaresRunInOrderBeforeTheHandler) {
  auto order = std::make_shared<std::vector<std::string>>();
  auto seen = makeRc<Seen>();
  std::vector<HttpServerMiddlewareRef> chain = {makeRc<Tagging>("first", order),
                                                makeRc<Tagging>("second", order)};
  HttpServerRef s = serving(recording(seen, answer()), {}, chain);
  std::string full = undated(answerTo(s, kGet));
  EXPECT_EQ(statusLine(full), "HTTP/1.1 200 OK");
  EXPECT_NE(full.find("X-Via: first\r\nX-Via: second\r\n"), std::string::npos) << full;
  EXPECT_EQ(*order, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(statusLine(answerTo(s, "GET /short HTTP/1.1\r\n\r\n")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(seen->handled, 1) << "the handler ran for /short";
}

// ---- bodies through the server ----

struct BodyClosing {
  int64_t bodyReadersClosed = -1, streamReadersClosed = -1;
  bool layersClosed = false, connectionReaderOpen = false, completed = false;
};

Future<HttpResponseRef, CancelOnly> closingBody(std::shared_ptr<BodyClosing> out, bool cancel,
                                                HttpRequestRef request) {
  auto made = getBodyReader(request);
  if (made.isErr()) co_return defaultResponse();
  Rc<HttpBodyReader> reader = made.value();
  auto reading = read(Rc<AsyncStreamReader>(reader));
  co_await awaitFinished(reading);
  const auto& counters = getThreadDispatcher().counters;
  const int64_t bodyBefore = counters.at(HttpBodyReaderTrackerName).closed;
  const int64_t streamsBefore = counters.at(AsyncStreamReaderTrackerName).closed;
  auto closing = closeWait(reader);
  if (cancel) cancelSoon(baseOf(closing));
  co_await awaitFinished(closing);
  out->completed = closing.completed();
  out->bodyReadersClosed = counters.at(HttpBodyReaderTrackerName).closed - bodyBefore;
  out->streamReadersClosed = counters.at(AsyncStreamReaderTrackerName).closed - streamsBefore;
  out->layersClosed = reader->bstate == HttpState::Closed &&
                      std::all_of(reader->streams.begin(), reader->streams.end(),
                                  [](const auto& l) { return l->state == AsyncStreamState::Closed; });
  out->connectionReaderOpen = !closed(*request->connection->reader);
  auto answered = co_await answerWith(request, HttpCode::Http200, fromBytes(reading.value()),
                                      HttpTable::init());
  co_return answered;
}

TEST_F(HttpServerLifecycleTest, BodyReadersCloseInOrderAndLeaveTheConnectionOpen) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled close" : "close");
    auto out = std::make_shared<BodyClosing>();
    HttpServerRef s = serving(recording(
        makeRc<Seen>(), [out, cancel](HttpRequestRef r) { return closingBody(out, cancel, r); }));
    std::string answer = answerTo(
        s, "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n");
    EXPECT_TRUE(answer.ends_with("\r\n\r\nab")) << answer;
    EXPECT_TRUE(out->completed);
    EXPECT_EQ(out->bodyReadersClosed, 1);
    EXPECT_EQ(out->streamReadersClosed, 3) << "the decoder, the bound and the body reader";
    EXPECT_TRUE(out->layersClosed);
    EXPECT_TRUE(out->connectionReaderOpen);
  }
}

TEST_F(HttpServerLifecycleTest, AnUnreadBodyEndsAKeptAliveConnection) {
  HttpServerOptions o;
  o.flags = {HSF::Http11Pipeline};
  const std::string sized = "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  const std::string chunked =
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;
    bool read;
  } cases[] = {{"sized, unread", sized, false},
               {"sized, read", sized, true},
               {"chunked, unread", chunked, false},
               {"chunked, read", chunked, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = makeRc<Seen>();
    HttpServerRef s = serving(recording(seen, c.read ? echo(seen) : answer()), o);
    auto events = exchange(s, {send(c.first + kGet), "h", "e"});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(seen->handled, c.read ? 2 : 1);
    if (c.read) {
      EXPECT_NE(events[0].bytes.find("\r\n\r\nabc"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ravo
