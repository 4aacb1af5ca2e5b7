// The library's HTTP client against a scripted server on 127.0.0.1: the
// request head it writes, the response heads it reads and their limits, the
// time limits of connecting and of the head, and the host form's addresses.
#include "websocket/http/httpclient.h"

#include <gtest/gtest.h>

#include <string>

#include "dravent/asyncfutures.h"
#include "foundation/base64.h"
#include "websocket/ws_support.h"
#include "websocket/wsutils.h"

namespace ravo {
namespace {

using testing::ws::readRaw;
using testing::ws::readToEnd;
using testing::ws::streamOf;
using testing::ws::writeRaw;

// Tests call listen() first and then mostly connectPair(), which gives them a client and the raw
// far end it talks to. The fixture owns the listener and those far ends, while a test closes its
// own client.
class WsHttpClientTest : public testing::StreamTest {
 protected:
  // The far ends go before the listener, and both before the base class's own teardown, so no
  // socket of a test is still open when that runs.
  void TearDown() override {
    for (auto& s : peers_) waitFor(closeWait(s));
    peers_.clear();
    if (listener) waitFor(closeWait(listener));
    listener = nullptr;
    StreamTest::TearDown();
  }
  // Port 0 lets the kernel choose a free port, so a test has to ask localAddress(*listener) where
  // to connect.
  void listen() { listener = createStreamServer(initTAddress("127.0.0.1", 0)); }
  // Connects a client and returns the server's end.
  Rc<AsyncStream> connectPair(WsHttpClientRef& client) {
    // The accept is started before the connect and collected after it, so one thread can play both
    // ends. Keeping the stream in peers_ holds the connection open until TearDown.
    auto a = accept(listener);
    client = waitFor(connect(localAddress(*listener), WsConnectOptions{}));
    auto peer = streamOf(waitFor(a));
    peers_.push_back(peer);
    return peer;
  }
  static std::string headOf(const Rc<AsyncStream>& peer) {
    // The buffer is cut to the count readUntil returns, which ends with the blank line, so the
    // result can be compared with a whole expected head.
    std::string buf(8192, '\0');
    int64_t n = waitFor(readUntil(peer->reader, buf.data(), 8192, {'\r', '\n', '\r', '\n'}));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  Rc<StreamServer> listener;

 private:
  std::vector<Rc<AsyncStream>> peers_;
};

TEST_F(WsHttpClientTest, RequestHeads) {
  listen();
  struct Case {
    std::string url;
    HttpTable headers;
    std::string head;
  };
  // The rows pin how the target is built: a missing leading slash is added, an empty query loses
  // its question mark, and scheme and host of a full URL are dropped. Field names go out in
  // canonical case, and a repeated field keeps both lines.
  const Case cases[] = {
      {"", HttpTable::init(), "GET / HTTP/1.1\r\n\r\n"},
      {"x/y?q=1", HttpTable::init(), "GET /x/y?q=1 HTTP/1.1\r\n\r\n"},
      {"/p?", HttpTable::init(), "GET /p HTTP/1.1\r\n\r\n"},
      {"ws://host:9/a/b?c", HttpTable::init(), "GET /a/b?c HTTP/1.1\r\n\r\n"},
      {"/", HttpTable::init({{"cache-control", "no"}, {"Connection", "Upgrade"}, {"X-Two", "1"},
                             {"x-two", "2"}}),
       "GET / HTTP/1.1\r\nCache-Control: no\r\nConnection: Upgrade\r\nX-Two: 1\r\nX-Two: 2\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    WsHttpClientRef client;
    auto peer = connectPair(client);
    auto fut = request(client, c.url, HttpMethod::MethodGet, c.headers);
    EXPECT_EQ(headOf(peer), c.head);
    // The last three bytes are an unmasked text frame: 0x81 for a final text frame, length 1, then
    // z. As z is no hex digit, the escape before it ends where it should.
    writeRaw(peer, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x01z");
    auto resp = waitFor(fut);
    EXPECT_EQ(resp->code, 101);
    EXPECT_EQ(resp->reason, "Switching Protocols");
    EXPECT_EQ(resp->headers.getString("upgrade"), "websocket");
    // A frame after the head stays for the session.
    EXPECT_EQ(readRaw(resp->stream, 3), "\x81\x01z");
    waitFor(close(client));
  }
}

TEST_F(WsHttpClientTest, RefusedHeaderFieldsWriteNothing) {
  listen();
  WsHttpClientRef client;
  auto peer = connectPair(client);
  // A line break in a value, one in a name, and a zero byte. The last needs an explicit length,
  // because a string made from the plain literal would be empty.
  for (auto bad : {HttpTable::init({{"X", "a\r\nHost: evil"}}), HttpTable::init({{"X\n", "a"}}),
                   HttpTable::init({{"X", std::string("\0", 1)}})}) {
    EXPECT_EQ(testing::failureOf(request(client, "/", HttpMethod::MethodGet, bad))
                  .rfind("Refusing to send the request: ", 0),
              0u);
  }
  // The client is closed first so that readToEnd has an end to reach. The empty result then shows
  // that none of the three refusals wrote a byte.
  waitFor(close(client));
  EXPECT_EQ(readToEnd(peer), "");
}

TEST_F(WsHttpClientTest, ResponseHeads) {
  listen();
  // The size n counts the whole head, blank line included. The fixed start is 37 bytes and the end
  // 4, so 8192 gives 8151 filler bytes. A size under 41 would wrap the subtraction.
  auto headOfSize = [](size_t n) {
    std::string h = "HTTP/1.1 101 Switching Protocols\r\nX: ";
    return h + std::string(n - h.size() - 4, 'a') + "\r\n\r\n";
  };
  struct Case {
    std::string response;
    int64_t code;
    std::string error;
  };
  // An empty error means the request must complete with the given code; in the failing rows the
  // code is unused. An unreadable status line still completes, as -1, and a broken field line
  // leaves the code but no headers.
  const Case cases[] = {
      {headOfSize(8192), 101, ""},
      {headOfSize(8193), 0, "Buffer limit reached"},
      {"HTTP/1.1 200 OK\r\nbroken line\r\n\r\n", 200, ""},
      {"garbage\r\n\r\n", -1, ""},
      {"HTTP/1.1 101 Swi", 0, "Incomplete data sent or received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.substr(0, 30));
    WsHttpClientRef client;
    auto peer = connectPair(client);
    auto fut = request(client, "/", HttpMethod::MethodGet, HttpTable::init());
    (void)headOf(peer);
    writeRaw(peer, c.response);
    // Only the failing rows cut the connection. For the half-sent status line this is what turns
    // waiting for more into an error.
    if (!c.error.empty()) close(peer->writer), close(peer->reader->tsource);
    pollFor(fut);
    if (c.error.empty()) {
      ASSERT_TRUE(fut.completed()) << errorMsg(fut.error());
      EXPECT_EQ(fut.value()->code, c.code);
      if (c.code != 101) {
        EXPECT_TRUE(fut.value()->headers.empty());
      }
    } else {
      EXPECT_EQ(testing::errorText(fut), c.error);
    }
    waitFor(close(client));
  }
}

TEST_F(WsHttpClientTest, TimeLimits) {
  listen();
  WsHttpClientRef client;
  auto peer = connectPair(client);
  // The far end stays silent here, so only the 300 ms limit can end the request.
  EXPECT_EQ(testing::failureOf(
                request(client, "/", HttpMethod::MethodGet, HttpTable::init(), milliseconds(300))),
            "Timeout expired while receiving headers");
  waitFor(close(client));

  // A listener whose accept queue is full: the kernel drops new SYNs.
  auto full = createStreamServer(initTAddress("127.0.0.1", 0), {}, -1, 1);
  std::vector<Rc<StreamTransport>> queued;
  WsConnectOptions quick;
  quick.connectTimeout = milliseconds(500);
  std::string error;
  // Nothing accepts from this listener, so each finished connect uses up a place in its queue. The
  // loop stops at the first connect that runs into the 500 ms limit, and eight tries bound it.
  for (int i = 0; i < 8 && error.empty(); ++i) {
    auto f = connect(localAddress(*full), quick);
    pollFor(f);
    if (f.failed()) {
      error = std::string(errorName(f.error())) + ": " + errorMsg(f.error());
    } else {
      queued.push_back(f.value()->stream->reader->tsource);
      auto c = f.value();
      waitFor(close(c));
    }
  }
  EXPECT_EQ(error, "TransportError: Connection timed out");
  waitFor(closeWait(full));
}

TEST_F(WsHttpClientTest, HostForm) {
  listen();
  const std::string port = std::to_string(localAddress(*listener).port);
  auto a = accept(listener);
  auto client = waitFor(connect("127.0.0.1:" + port, WsConnectOptions{}));
  EXPECT_EQ(client->hostname, "127.0.0.1");
  waitFor(close(client));
  waitFor(closeWait(waitFor(a)));

  // A port that was just bound and then released has no listener, so connecting to it is refused
  // at once.
  auto refused = createStreamServer(initTAddress("127.0.0.1", 0));
  const std::string deadPort = std::to_string(localAddress(*refused).port);
  waitFor(closeWait(refused));
  EXPECT_EQ(testing::failureOf(connect("127.0.0.1:" + deadPort, WsConnectOptions{})),
            "Unable to connect to host on any address!");
}

TEST_F(WsHttpClientTest, TlsSetUpFailureLeavesNoSocket) {
  listen();
  auto a = accept(listener);
  WsConnectOptions tls;
  tls.secure = true;
  tls.hostName = "";  // refused without NoVerifyServerName
  // The TCP connection is made before the TLS set-up fails, so the listener does get a peer. That
  // peer must then see the end of the stream with no bytes before it.
  auto fut = connect(localAddress(*listener), tls);
  EXPECT_EQ(testing::failureOf(fut), "serverName must not be empty string");
  auto peer = streamOf(waitFor(a));
  EXPECT_EQ(readToEnd(peer), "");
  waitFor(closeWait(peer));
}

TEST(WsUtilsTest, DecimalsDigestAndAcceptValue) {
  struct Case {
    std::string text;
    uint64_t value;
    std::string error;
  };
  // The largest 64-bit value passes and the next one overflows. Signs are refused as non-decimal,
  // while leading zeros are accepted.
  const Case cases[] = {
      {"13", 13, ""},
      {"007", 7, ""},
      {"", 0, "Missing decimal value"},
      {"1a", 0, "Non-decimal character encountered"},
      {"-1", 0, "Non-decimal character encountered"},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"18446744073709551616", 0, "Integer overflow"},
      {"99999999999999999999", 0, "Integer overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.isOk()) << r.error();
      EXPECT_EQ(r.value(), c.value);
    } else {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto d = digest("abc");
  EXPECT_EQ(toHex(ByteView(d)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // The input is a client's sample key followed directly by the fixed WebSocket GUID. The raw 20
  // digest bytes are encoded, not their hex text, which gives 28 characters.
  auto accept = digest("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  EXPECT_EQ(base64::encode(ByteView(accept)), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace ravo
