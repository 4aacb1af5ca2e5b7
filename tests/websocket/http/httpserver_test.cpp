// The library's HTTP server against raw sockets on 127.0.0.1: head limits,
// the refusals and their answers, time limits, the exact upgrade answer,
// TLS, and silent clients that must not hold a listener.
#include "websocket/http/httpserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <string>

#include "dravent/asyncfutures.h"
#include "dravent/streams/tls_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "websocket/ws_support.h"

namespace ravo {
namespace {

using testing::ws::readToEnd;
using testing::ws::streamOf;
using testing::ws::writeRaw;

// A test starts a server with serve() or creates one itself, then talks to it through plain
// sockets made by connectClient(). The fixture keeps those sockets open until TearDown, so a
// client that sends nothing really stays silent instead of disconnecting.
class WsHttpServerTest : public testing::StreamTest {
 protected:
  // Clients are closed layer by layer, reader and writer before the transport beneath them, and
  // the server after them. The null check is for tests that close the server themselves and then
  // clear the pointer.
  void TearDown() override {
    for (auto& c : clients_) {
      waitFor(closeWait(c->reader));
      waitFor(closeWait(c->writer));
      waitFor(closeWait(c->reader->tsource));
    }
    clients_.clear();
    if (server) waitFor(server->closeWait());
    server = nullptr;
    StreamTest::TearDown();
  }
  // Both limits are parameters because the timeout tests shorten one while leaving the other long,
  // so it is clear which one fired. Calling it again replaces the server, so the earlier one
  // should be closed first.
  void serve(Duration headers = seconds(5), Duration handshake = seconds(10)) {
    server = createWsHttpServer(initTAddress("127.0.0.1", 0), {}, headers, handshake);
  }
  // A client from 127.0.0.1, or from `from` (another loopback address).
  Rc<AsyncStream> connectClient(const char* from = nullptr) {
    TransportAddress local;
    // Without a source address the default-made one is passed on, and the system picks the address
    // itself. A given one keeps port 0, so many clients can share an address.
    if (from) local = initTAddress(from, 0);
    auto c =
        streamOf(waitFor(connect(server->localAddress(), DefaultStreamBufferSize, nullptr, local)));
    clients_.push_back(c);
    return c;
  }
  // Sends `head` on a new connection and takes the server's outcome.
  struct Outcome {
    Rc<WsHttpRequest> request;
    std::string error;  // "<name>: <message>"
    std::string answer;  // what the client got before the connection ended
  };
  // The head is written before accept() is called; the kernel has already completed the
  // connection, so the bytes wait in the socket. The client stays open afterwards and is also
  // reachable as lastClient.
  Outcome exchange(const std::string& head) {
    auto c = connectClient();
    lastClient = c;
    if (!head.empty()) writeRaw(c, head);
    auto fut = server->accept();
    pollFor(fut);
    Outcome out;
    if (fut.failed()) {
      out.error = std::string(errorName(fut.error())) + ": " + errorMsg(fut.error());
      // The answer is read only after a failure, because the server then closes the connection.
      // After a success it stays open, and reading to the end would not return.
      out.answer = readToEnd(c);
    } else {
      out.request = fut.value();
    }
    return out;
  }
  // An accepted request's stream belongs to whoever took the request, so a test has to close it;
  // closing the server is not relied on for that.
  void closeRequest(const Rc<WsHttpRequest>& r) { waitFor(closeWait(r->stream)); }

  WsHttpServerRef server;
  Rc<AsyncStream> lastClient;

 private:
  std::vector<Rc<AsyncStream>> clients_;
};

// The result is exactly n bytes with the blank line. The start takes 19 bytes and the end 4, so
// 8192 needs 8169 filler bytes. A size under 23 would wrap the subtraction.
std::string headOfSize(size_t n) {
  std::string h = "GET / HTTP/1.1\r\nX: ";
  const size_t fill = n - h.size() - 4;
  return h + std::string(fill, 'a') + "\r\n\r\n";
}

TEST_F(WsHttpServerTest, RequestHeadsAndTheirRefusals) {
  serve();
  struct Case {
    const char* what;
    std::string head;
    std::string error;
    std::string answer;
  };
  // Limits are tested on both sides: 8192 and 8193 bytes of head, and an announced body of 131072
  // and 131073. No row sends a body, so the announcement alone decides, and a length that is no
  // number is refused as too large. The POST row shows that an answer repeats the request's HTTP
  // version.
  const Case cases[] = {
      {"8192 bytes", headOfSize(8192), "", ""},
      {"8193 bytes", headOfSize(8193), "AsyncStreamLimitError: Buffer limit reached",
       "HTTP/1.1 413 Request Entity Too Large\r\n\r\n413 Request Entity Too Large"},
      {"no fields", "GET / HTTP/1.1\r\n\r\n", "", ""},
      {"post", "POST / HTTP/1.0\r\n\r\n", "WsHttpError: Request refused: 405 Method Not Allowed",
       "HTTP/1.0 405 Method Not Allowed\r\n\r\n405 Method Not Allowed"},
      {"body at the limit", "GET / HTTP/1.1\r\nContent-Length: 131072\r\n\r\n", "", ""},
      {"body over", "GET / HTTP/1.1\r\nContent-Length: 131073\r\n\r\n",
       "WsHttpError: Request refused: 413 Request Entity Too Large",
       "HTTP/1.1 413 Request Entity Too Large\r\n\r\n413 Request Entity Too Large"},
      {"length not a number", "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
       "WsHttpError: Request refused: 413 Request Entity Too Large",
       "HTTP/1.1 413 Request Entity Too Large\r\n\r\n413 Request Entity Too Large"},
      {"malformed", "GET  / HTTP/1.1\r\n\r\n", "WsHttpError: Malformed header received",
       "HTTP/1.1 400 Bad Request\r\n\r\n400 Bad Request"},
      {"peer leaves", "GET / HT", "AsyncStreamIncompleteError: Incomplete data sent or received",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rc<AsyncStream> client;
    // This row cannot use exchange(), which keeps its client open: the unfinished head would then
    // wait for the time limit. Here the client has fully left before accept() starts, so the read
    // ends early instead.
    if (std::string(c.what) == "peer leaves") {
      client = connectClient();
      writeRaw(client, c.head);
      close(client->writer);
      waitFor(closeWait(client->reader->tsource));
      auto fut = server->accept();
      pollFor(fut);
      ASSERT_TRUE(fut.failed());
      EXPECT_EQ(std::string(errorName(fut.error())) + ": " + errorMsg(fut.error()), c.error);
      continue;
    }
    Outcome out = exchange(c.head);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.answer, c.answer);
    if (out.request) closeRequest(out.request);
  }
}

TEST_F(WsHttpServerTest, TheRequestRecord) {
  serve();
  // The same field is sent twice in different case. Both values must land under one name in the
  // order they came, and the comma inside the second must not split it, so the list has two
  // entries, not three.
  Outcome out = exchange(
      "GET /chat?x=1 HTTP/1.1\r\nHost: h\r\nsec-websocket-protocol: a\r\n"
      "Sec-WebSocket-Protocol: b, c\r\nEmpty:\r\n\r\nleft");
  ASSERT_TRUE(out.request) << out.error;
  const auto& r = *out.request;
  EXPECT_EQ(r.uri.path, "/chat");
  EXPECT_EQ(r.uri.query, "x=1");
  EXPECT_EQ(r.headers.getList("Sec-WebSocket-Protocol"), (std::vector<std::string>{"a", "b, c"}));
  EXPECT_TRUE(r.headers.contains("empty"));
  // What follows the head stays in the stream for the session.
  EXPECT_EQ(testing::ws::readRaw(r.stream, 4), "left");
  closeRequest(out.request);
}

TEST_F(WsHttpServerTest, HeaderTimeouts) {
  serve(seconds(1));
  // Sending nothing runs into the one-second header limit, well before the ten seconds for the
  // whole handshake. The client is told with a 408 before it is disconnected.
  Outcome silent = exchange("");
  EXPECT_EQ(silent.error, "WsHttpError: Didn't read headers in time!");
  EXPECT_EQ(silent.answer, "HTTP/1.1 408 Request Timeout\r\n\r\n408 Request Timeout");
  // serve() below overwrites the pointer, so the first server is closed here while it can still be
  // reached.
  waitFor(server->closeWait());

  // A zero header limit means no time at all, not no limit: a head that lacks its blank line fails
  // with the same error.
  serve(Duration());
  Outcome zero = exchange("GET / HTTP/1.1\r\n");
  EXPECT_EQ(zero.error, "WsHttpError: Didn't read headers in time!");

  // A zero handshake limit is replaced by one computed from the header limit and slightly longer
  // than it: 120 seconds give 126. This server never enters the fixture, so the test closes it.
  auto s = createWsHttpServer(initTAddress("127.0.0.1", 0), {}, seconds(120), Duration());
  EXPECT_EQ(s->handshakeTimeout, seconds(126));
  waitFor(s->closeWait());
}

TEST_F(WsHttpServerTest, HandshakeTimeoutClosesTheConnection) {
  // The limits are the other way round from the test above: one second for the handshake runs out
  // long before thirty for the head. This path closes without an answer, where the header limit
  // sends a 408.
  serve(seconds(30), seconds(1));
  Outcome out = exchange("GET / HTTP/1.1\r\n");
  EXPECT_EQ(out.error, "WsHttpError: Timed out parsing request");
  EXPECT_EQ(out.answer, "");
}

// What the client reads up to and including the blank line, then `body` bytes.
std::string answerOf(const Rc<AsyncStream>& c, size_t body = 0) {
  // The response leaves the connection open, so the end of the stream cannot mark the end of the
  // answer. The head is read up to its blank line and the body by its known length, leaving the
  // next response unread.
  std::string buf(8192, '\0');
  int64_t n = waitFor(readUntil(c->reader, buf.data(), 8192, {'\r', '\n', '\r', '\n'}));
  buf.resize(static_cast<size_t>(n));
  return buf + (body ? testing::ws::readRaw(c, body) : "");
}

TEST_F(WsHttpServerTest, ResponsesByteForByte) {
  serve();
  Outcome out = exchange("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(out.request);
  waitFor(sendResponse(out.request, HttpCode::Http101, HttpTable::init({{"upgrade", "websocket"}})));
  const std::string answer = answerOf(lastClient);
  // Only the Date value varies, so it is matched by shape and the rest literally. As the whole
  // answer has to match, the pattern also proves that a 101 without a body carries no
  // Content-Length.
  const std::regex shape(
      "HTTP/1\\.1 101 Switching Protocols\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"
      "Upgrade: websocket\r\n\r\n");
  EXPECT_TRUE(std::regex_match(answer, shape)) << answer;

  struct Case {
    HttpTable headers;
    std::string content;
    std::string fields;  // after the Date line
    bool warned;         // "Wrong content length header, overriding"
  };
  // The body is "hello" in each row, so the length sent is 5 whatever the caller's table says.
  // Leaving the field out counts as wrong too and is warned about, just like the 7; only a
  // matching 5 is silent.
  const Case cases[] = {
      {HttpTable::init(), "", "Content-Length: 5\r\n\r\n", true},
      {HttpTable::init({{"content-length", "5"}}), "text/plain",
       "Content-Length: 5\r\nContent-Type: text/plain\r\n\r\n", false},
      {HttpTable::init({{"Content-Type", "a/b"}}), "",
       "Content-Type: text/html\r\nContent-Length: 5\r\n\r\n", true},
      {HttpTable::init({{"Content-Length", "7"}}), "", "Content-Length: 5\r\n\r\n", true},
  };
  testing::LogCapture capture;
  // The warnings counted below must pass the log level, and the capture is cleared for each row so
  // that a count belongs to one response.
  setLogLevel(LogLevel::WARN);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    capture.clear();
    waitFor(sendResponse(out.request, HttpCode::Http200, c.headers, testing::ws::bytes("hello"),
                         HttpVersion::HttpVersion11, c.content));
    std::string got = answerOf(lastClient, 5);
    // The search finds the end of the Date line, and adding 5 steps over "GMT" and its line break,
    // so the comparison starts at the first field after it.
    const size_t fields = got.find("GMT\r\n") + 5;
    EXPECT_EQ(got.substr(fields), c.fields + "hello");
    const auto lines = capture.text();
    EXPECT_EQ(testing::ws::linesWith(lines, "Wrong content length header, overriding"),
              c.warned ? 1u : 0u);
    // Under the server side's topics.
    EXPECT_EQ(testing::ws::linesWith(lines, "ws-server"), c.warned ? 1u : 0u);
  }
  // Line breaks and zero bytes are refused in names and values alike. A failing call must leave
  // the connection as it was, which the end of this test checks.
  for (auto bad : {HttpTable::init({{"X", "a\r\nSet-Cookie: b"}}), HttpTable::init({{"X", "a\nb"}}),
                   HttpTable::init({{"X\r\nY", "a"}}), HttpTable::init({{"X", std::string("a\0b", 3)}})}) {
    EXPECT_EQ(testing::failureOf(sendResponse(out.request, HttpCode::Http101, bad)).rfind(
                  "Refusing to send the response: ", 0),
              0u);
  }
  closeRequest(out.request);
  // Nothing of the refused responses was written.
  EXPECT_EQ(readToEnd(lastClient), "");
}

// Reads the counter through its collect callback and gives 0 if the name is not reported. The
// counter belongs to no single server, so a test has to compare it with a value taken before.
double refusedSoFar() {
  double out = 0;
  wsHttpRefusedConnections().collect([&](std::string_view name, std::span<const std::string>,
                                         std::span<const std::string>, double value, Timestamp) {
    if (name == "ws_http_server_refused_connections_total") out = value;
  });
  return out;
}

// Loopback addresses other than 127.0.0.1, for clients spread over enough of
// them that none is past its share.
const char* const kOtherAddresses[] = {"127.0.0.2",  "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                       "127.0.0.6",  "127.0.0.7", "127.0.0.8", "127.0.0.9",
                                       "127.0.0.10", "127.0.0.11"};
constexpr size_t kOthers = std::size(kOtherAddresses);

TEST_F(WsHttpServerTest, SilentClientsDoNotHoldTheListener) {
  // Limits of sixty seconds keep the silent clients from timing out while the test is still
  // counting them.
  serve(seconds(60), seconds(60));
  // Fifty clients over ten addresses make five from each, so it is not the limit per address that
  // is being tested.
  for (size_t i = 0; i < 50; ++i) connectClient(kOtherAddresses[i % kOthers]);
  auto fut = server->accept();
  // Waiting until all fifty are held matters: only then does the next client show that a request
  // gets through behind them.
  ASSERT_TRUE(testing::eventually([&] { return server->pending() == 50; }, seconds(30)));
  // The accept() started before this client existed is the one that must deliver its request. Once
  // delivered, the request no longer counts, so pending is back at fifty.
  auto honest = connectClient();
  writeRaw(honest, "GET /late HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(testing::eventually([&] { return fut.finished(); }, seconds(30)));
  ASSERT_TRUE(fut.completed()) << errorMsg(fut.error());
  EXPECT_EQ(fut.value()->uri.path, "/late");
  EXPECT_EQ(server->pending(), 50u) << "the silent ones still wait";
  closeRequest(fut.value());
}

TEST_F(WsHttpServerTest, AtMost64ConnectionsAreHeld) {
  serve(seconds(60), seconds(60));
  // Seventy clients make seven from each address: more than the server holds in total, but spread
  // so that the total is what stops it.
  for (size_t i = 0; i < 70; ++i) connectClient(kOtherAddresses[i % kOthers]);
  auto fut = server->accept();
  ASSERT_TRUE(testing::eventually([&] { return server->pending() == MaxPendingConnections; },
                                  seconds(30)));
  // Reaching the limit once is not enough. The loop runs on for a while to show that the six
  // clients left over do not push the count beyond it.
  testing::steps(50);
  EXPECT_EQ(server->pending(), MaxPendingConnections);
  EXPECT_FALSE(fut.finished());
  // No client ever sends a head, so this accept would not finish by itself and is cancelled before
  // the teardown.
  waitFor(cancelAndWait(fut));
}

// 400 silent sockets from one address: the server holds as many as one
// address may have pending and closes the others as it takes them (counted,
// logged once), so a client from another address still gets its request
// through while they wait.
TEST_F(WsHttpServerTest, SilentSocketsFromOneAddressLeaveRoomForOthers) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::INFO);
  serve(seconds(60), seconds(60));
  // Taken before the first client connects, so refusals counted by earlier tests drop out of the
  // difference.
  const double before = refusedSoFar();
  constexpr int kSilent = 400;
  std::vector<Rc<AsyncStream>> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(connectClient("127.0.0.2"));
  auto fut = server->accept();
  // The refused ones are what is left of the 400 after one address's share. Waiting for the exact
  // number also shows that the server went on taking connections after the share was full, instead
  // of leaving them in the queue.
  ASSERT_TRUE(testing::eventually(
      [&] { return refusedSoFar() == before + kSilent - MaxPendingConnectionsPerAddress; },
      seconds(30)));
  EXPECT_EQ(server->pending(), MaxPendingConnectionsPerAddress);
  auto logged = capture.text();
  // Hundreds of refusals must produce a single log line, so that one address cannot flood the log.
  EXPECT_EQ(std::ranges::count_if(logged,
                                  [](const std::string& line) {
                                    return line.find("too many pending requests") !=
                                           std::string::npos;
                                  }),
            1);

  auto honest = connectClient();
  writeRaw(honest, "GET /honest HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(testing::eventually([&] { return fut.finished(); }, seconds(30)));
  ASSERT_TRUE(fut.completed()) << errorMsg(fut.error());
  EXPECT_EQ(fut.value()->uri.path, "/honest");
  closeRequest(fut.value());
}

TEST_F(WsHttpServerTest, ClosingTheServerClosesEverySocketItHolds) {
  serve(seconds(60), seconds(60));
  std::vector<Rc<AsyncStream>> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(connectClient());
  auto ready = connectClient();
  writeRaw(ready, "GET / HTTP/1.1\r\n\r\n");  // checked, never handed out
  auto fut = server->accept();
  ASSERT_TRUE(testing::eventually([&] { return fut.finished(); }));
  closeRequest(fut.value());
  // The only accept() has been answered by now, so this request stays with the server. With the
  // five silent clients that makes the six pending connections awaited below.
  auto ready2 = connectClient();
  writeRaw(ready2, "GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(testing::eventually([&] { return server->pending() == 6; }));
  // Closing has to reach connections in different stages, silent ones as well as one that sent a
  // complete head. Each client then sees a plain end with no answer.
  waitFor(server->closeWait());
  for (auto& c : silent) EXPECT_EQ(readToEnd(c), "");
  EXPECT_EQ(readToEnd(ready2), "");
  // The server is closed already; clearing the pointer keeps TearDown from closing it a second
  // time.
  server = nullptr;
}

TEST_F(WsHttpServerTest, TlsServer) {
  const auto& m = testing::TlsMaterial::get();
  // Both version bounds are TLS 1.2, so the second client below, which offers only 1.1, has
  // nothing in common with the server.
  server = createWsHttpServer(initTAddress("127.0.0.1", 0),
                              TLSPrivateKey::init(m.text("leaf-ec.key")),
                              TLSCertificate::init(m.text("chain-ec.pem")), {}, {},
                              TLSVersion::TLS12, TLSVersion::TLS12, seconds(10), seconds(10));
  const std::string port = std::to_string(server->localAddress().port);
  {
    // The openssl program acts as the client, so the handshake is checked against another
    // implementation and not only against the library itself.
    testing::Child client({"openssl", "s_client", "-quiet", "-tls1_2", "-connect",
                           "127.0.0.1:" + port});
    client.send("GET /tls HTTP/1.1\r\nHost: x\r\n\r\n");
    auto fut = server->accept();
    pollFor(fut);
    ASSERT_TRUE(fut.completed()) << errorMsg(fut.error());
    EXPECT_EQ(fut.value()->uri.path, "/tls");
    EXPECT_EQ(fut.value()->headers.getString("host"), "x");
    closeRequest(fut.value());
  }
  {
    // Security level 0 lets the openssl program itself offer TLS 1.1, so the refusal comes from
    // the server. The failure reaches accept(), as a failed head would.
    testing::Child old({"openssl", "s_client", "-quiet", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0",
                        "-connect", "127.0.0.1:" + port});
    old.send("GET / HTTP/1.1\r\n\r\n");
    auto fut = server->accept();
    pollFor(fut);
    EXPECT_TRUE(fut.failed());
  }
}

// ---- the callback style ----

// What a callback-style test server's handler was given, in order.
struct Seen : RcObject {
  std::vector<std::string> paths;
};

// Answers "hi" to every request but one for /fail, which it refuses by
// failing, and one for /hold, which it never finishes.
Future<void> answerOrFail(Rc<Seen> seen, Rc<WsHttpRequest> request) {
  // The path is recorded before the handler can fail or wait, so a test can tell that the handler
  // was entered even for /fail and /hold.
  seen->paths.push_back(request->uri.path);
  if (request->uri.path == "/fail") throw WsHttpError("refused by the handler");
  if (request->uri.path == "/hold") co_await sleepAsync(seconds(600));
  co_await sendResponse(request, HttpCode::Http200, HttpTable::init(), testing::ws::bytes("hi"));
}

WsHttpHandler recordingHandler(const Rc<Seen>& seen) {
  return [seen](Rc<WsHttpRequest> request) { return answerOrFail(seen, std::move(request)); };
}

// The client's whole answer, the Date line's value blanked.
std::string undated(std::string answer) {
  // The replacement starts 6 characters on, after "Date: ", and runs to the end of that line, so
  // any date becomes the single letter D. Refusals carry no Date field and come back unchanged.
  const size_t at = answer.find("Date: ");
  if (at != std::string::npos) answer.replace(at + 6, answer.find("\r\n", at) - at - 6, "D");
  return answer;
}

// The debug records of the callbacks, message and `exc`, in order.
std::vector<std::string> callbackRecords(const testing::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& line : capture.text())
    for (const char* message : {"Exception in HttpHandler", "Exception in HttpsHandler",
                                "Exception when initialize TLS stream"})
      if (line.find(message) != std::string::npos) {
        // The record is cut from "exc=" to the end of its line. If there is no line break, npos
        // minus the start is still more than what is left, and substr takes the rest.
        const size_t exc = line.find("exc=");
        out.push_back(std::string(message) + " " +
                      (exc == std::string::npos ? "" : line.substr(exc, line.find('\n') - exc)));
      }
  return out;
}

// One connection to a callback-style server and its three visible results: what the client reads,
// whether the handler was called, and what was logged.
struct CallbackCase {
  const char* what;
  std::string head;
  std::string answer;  // what the client reads before the server closes
  std::vector<std::string> seen;
  std::string record;  // the callback's debug record, if any
};

// The rows every callback server is held to, plain or TLS (`Https` in the
// handler's records for TLS).
std::vector<CallbackCase> callbackCases(const std::string& handlerRecord) {
  return {
      {"a request, answered",
       "GET /hi HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\n\r\nhi",
       {"/hi"},
       ""},
      {"a handler that fails",
       "GET /fail HTTP/1.1\r\n\r\n",
       "",
       {"/fail"},
       handlerRecord + " exc=\"refused by the handler\""},
      {"a malformed head",
       "GET  / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n\r\n400 Bad Request",
       {},
       handlerRecord + " exc=\"Malformed header received\""},
      {"a method other than GET",
       "PUT / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n\r\n405 Method Not Allowed",
       {},
       handlerRecord + " exc=\"Request refused: 405 Method Not Allowed\""},
  };
}

TEST_F(WsHttpServerTest, CallbackStyleServesEveryConnectionAndClosesIt) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  auto seen = makeRc<Seen>();
  server = createWsHttpServer(initTAddress("127.0.0.1", 0), recordingHandler(seen), {}, seconds(10),
                              seconds(10));
  // A server created with a callback serves by itself; no accept() is called in this test.
  EXPECT_TRUE(server->handler);
  for (const auto& c : callbackCases("Exception in HttpHandler")) {
    SCOPED_TRACE(c.what);
    seen->paths.clear();
    capture.clear();
    auto client = connectClient();
    writeRaw(client, c.head);
    // readToEnd returns only when the connection ends, so this line checks both the answer and
    // that the server closes after each outcome, the failed handler included.
    EXPECT_EQ(undated(readToEnd(client)), c.answer);
    EXPECT_EQ(seen->paths, c.seen);
    std::vector<std::string> records;
    if (!c.record.empty()) records.push_back(c.record);
    // The client can see the end before the server has written its record, so the log is polled.
    // Comparing the whole list also rejects an extra record in the rows that expect none.
    EXPECT_TRUE(testing::eventually([&] { return callbackRecords(capture) == records; }))
        << ::testing::PrintToString(callbackRecords(capture));
  }
  EXPECT_EQ(server->pending(), 0u);
}

TEST_F(WsHttpServerTest, AcceptRefusesACallbackServerAndTakesNoConnection) {
  auto seen = makeRc<Seen>();
  server = createWsHttpServer(initTAddress("127.0.0.1", 0), recordingHandler(seen), {}, seconds(10),
                              seconds(10));
  auto client = connectClient();
  // The refusal comes back as an already failed future, without running the loop, so accept()
  // cannot have taken the waiting client first.
  auto refused = server->accept();
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(std::string(errorName(refused.error())) + ": " + errorMsg(refused.error()),
            "WsHttpError: Callback already registered - cannot mix callback and accepts styles!");
  // The waiting connection is the callback's still.
  writeRaw(client, "GET /after HTTP/1.1\r\n\r\n");
  EXPECT_NE(readToEnd(client).find("\r\n\r\nhi"), std::string::npos);
  EXPECT_EQ(seen->paths, std::vector<std::string>{"/after"});
}

TEST_F(WsHttpServerTest, ClosingACallbackServerEndsItsHandlersAndSilentClients) {
  auto seen = makeRc<Seen>();
  server = createWsHttpServer(initTAddress("127.0.0.1", 0), recordingHandler(seen), {}, seconds(60),
                              seconds(60));
  auto held = connectClient();
  writeRaw(held, "GET /hold HTTP/1.1\r\n\r\n");
  auto silent = connectClient("127.0.0.2");
  // The handler must have been entered before the server closes; otherwise the test would not
  // cover a running handler.
  ASSERT_TRUE(testing::eventually([&] { return seen->paths.size() == 1; }));
  // A silent client counts as pending until its head is read; the held one
  // does not.
  EXPECT_TRUE(testing::eventually([&] { return server->pending() == 1; }));
  // The held handler sleeps for 600 seconds, so this returns in time only if closing cancels it
  // instead of waiting for it.
  waitFor(server->closeWait());
  EXPECT_EQ(readToEnd(held), "");
  EXPECT_EQ(readToEnd(silent), "");
  server = nullptr;
}

// A TLS client of our own stack on a new connection, certificates unchecked.
Rc<AsyncStream> tlsClientOf(const Rc<AsyncStream>& plain) {
  auto tls = newTLSClientAsyncStream(plain->reader, plain->writer, "localhost", TLSEngineBufferSize,
                                     TLSVersion::TLS12, TLSVersion::TLS12,
                                     {TLSFlags::NoVerifyHost, TLSFlags::NoVerifyServerName});
  auto s = makeRc<AsyncStream>();
  s->reader = tls->reader;
  s->writer = tls->writer;
  return s;
}

TEST_F(WsHttpServerTest, TlsCallbackStyle) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::DEBUG);
  const auto& m = testing::TlsMaterial::get();
  auto seen = makeRc<Seen>();
  server =
      createWsHttpServer(initTAddress("127.0.0.1", 0), TLSPrivateKey::init(m.text("leaf-ec.key")),
                         TLSCertificate::init(m.text("chain-ec.pem")), recordingHandler(seen), {},
                         {}, TLSVersion::TLS12, TLSVersion::TLS12, seconds(10), seconds(10));
  EXPECT_TRUE(server->secure);
  for (const auto& c : callbackCases("Exception in HttpsHandler")) {
    SCOPED_TRACE(c.what);
    seen->paths.clear();
    capture.clear();
    auto client = tlsClientOf(connectClient());
    writeRaw(client, c.head);
    // The read goes through the TLS reader until its end, so the decrypted answer is compared with
    // the same rows as the plain server's.
    EXPECT_EQ(undated(testing::ws::text(waitFor(read(client->reader)))), c.answer);
    EXPECT_EQ(seen->paths, c.seen);
    std::vector<std::string> records;
    if (!c.record.empty()) records.push_back(c.record);
    EXPECT_TRUE(testing::eventually([&] { return callbackRecords(capture) == records; }))
        << ::testing::PrintToString(callbackRecords(capture));
    // The TLS layer is closed in each round, before the next client is made; TearDown knows only
    // the plain stream beneath it.
    waitFor(closeWait(client));
  }
  waitFor(server->closeWait());

  // A server whose TLS stream cannot be made reads nothing and closes each
  // connection.
  capture.clear();
  // A missing private key does not stop the server from being created. It shows when a connection
  // comes in and its TLS stream has to be made.
  server =
      createWsHttpServer(initTAddress("127.0.0.1", 0), nullptr,
                         TLSCertificate::init(m.text("chain-ec.pem")), recordingHandler(seen), {},
                         {}, TLSVersion::TLS12, TLSVersion::TLS12, seconds(10), seconds(10));
  seen->paths.clear();
  auto plain = connectClient();
  writeRaw(plain, "GET / HTTP/1.1\r\n\r\n");
  // The client gets no bytes, not even an HTTP refusal, and the handler is not called. The record
  // names the TLS set-up and not the handler.
  EXPECT_EQ(readToEnd(plain), "");
  EXPECT_TRUE(seen->paths.empty());
  EXPECT_TRUE(testing::eventually([&] {
    return callbackRecords(capture) ==
           std::vector<std::string>{
               "Exception when initialize TLS stream exc=\"Incorrect private key\""};
  })) << ::testing::PrintToString(callbackRecords(capture));
}

}  // namespace
}  // namespace ravo
