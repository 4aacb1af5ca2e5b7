// Both ends of the opening handshake: the extension grammar and negotiation,
// the server's answers to crafted requests, the client's request and its
// refusals of scripted answers, and a whole upgrade between our two ends.
#include "websocket/handshake.h"

#include <gtest/gtest.h>

#include <string>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log_test_support.h"
#include "websocket/ws_support.h"

namespace ravo {
namespace {

using testing::ws::CountingRandom;
using testing::ws::linesWith;
using testing::ws::readToEnd;
using testing::ws::SocketPair;
using testing::ws::streamOf;
using testing::ws::text;
using testing::ws::writeRaw;

// ---- extension offers ----

TEST(ParseExtTest, Grammar) {
  // The parsed column is compared for failing values as well: extensions completed before the
  // error stay in the list, and the one being read when it occurs is dropped.
  struct Case {
    std::string value;
    bool ok;
    std::string parsed;  // "name(p=v,...)" per extension
  };
  // Extension names are lowercased, while parameter names and values keep their case. A blank
  // separates extensions just as a comma does, so "a b" gives two. In "a=b" the name is already
  // complete when the stray = is met, so a() remains; in "a; b c" the extension is still open and
  // nothing remains. Quoted values may hold blanks and tabs, and a backslash keeps the next
  // character: "q\"r" is read as q"r.
  const Case cases[] = {
      {"", true, ""},
      {" \t ", true, ""},
      {"Permessage-Deflate; Client_Max_Window_Bits", true, "permessage-deflate(Client_Max_Window_Bits=)"},
      {"x; a=\"b c\"; d=15", true, "x(a=b c,d=15)"},
      {"x; a=\"q\\\"r\"", true, "x(a=q\"r)"},
      {"x; a=\"t\tu\"", true, "x(a=t\tu)"},
      {"a b", true, "a()b()"},
      {"a, b; c", true, "a()b(c=)"},
      {"a,,b", false, "a()"},
      {"a,", false, "a()"},
      {",a", false, ""},
      {"a;", false, ""},
      {"a; b=", false, ""},
      {"a=b", false, "a()"},
      {"a; b c", false, ""},
      {"a; b=1 c", false, ""},
      {"a \"q\"", false, "a()"},
      {"x; a=\"\xc3\xa9\"", false, ""},
      {"x; a=\"\x01\"", false, ""},
      {"x; a=\"open", false, ""},
      {"a\r", false, "a()"},
      {"a;\rb", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<AppExt> list;
    EXPECT_EQ(parseExt(c.value, list), c.ok);
    std::string parsed;
    for (const auto& e : list) {
      parsed += e.name + "(";
      for (size_t i = 0; i < e.params.size(); ++i)
        parsed += (i ? "," : "") + e.params[i].name + "=" + e.params[i].value;
      parsed += ")";
    }
    EXPECT_EQ(parsed, c.parsed);
  }
}

// Passes frames through unchanged; what matters to these tests is the options text, which goes
// into the negotiated answer.
class NamedExt : public Ext {
 public:
  NamedExt(std::string n, std::string options) : options_(std::move(options)) { name = std::move(n); }
  Future<FrameRef> decode(FrameRef f) override { co_return f; }
  Future<FrameRef> encode(FrameRef f) override { co_return f; }
  std::string toHttpOptions() override { return options_; }

 private:
  std::string options_;
};

// Stands for an extension that can turn an offer down: a parameter named bad makes the factory
// return an error, and other parameters are ignored. The last field is the text a client sends as
// its own offer, as the request test below shows.
ExtFactory fakeDeflate() {
  return ExtFactory{"permessage-deflate",
                    [](bool, const std::vector<ExtParam>& params) -> Result<ExtRef, std::string> {
                      for (const auto& p : params)
                        if (p.name == "bad") return err(std::string("bad parameter"));
                      return ok(ExtRef(makeRc<NamedExt>("permessage-deflate", "permessage-deflate")));
                    },
                    "permessage-deflate"};
}

TEST(SelectExtTest, Negotiation) {
  struct Case {
    std::vector<std::string> offers;
    std::vector<ExtFactory> factories;
    std::string answer;
    size_t accepted;
  };
  // An offer without a factory is passed over, and so is one its factory refuses, so a later offer
  // of the same name can still win. Once an extension has been accepted, a second offer of it adds
  // nothing: the answer names it once and one object is created.
  const Case cases[] = {
      {{"foo, permessage-deflate"}, {fakeDeflate()}, "permessage-deflate", 1},
      {{"permessage-deflate; bad, permessage-deflate"}, {fakeDeflate()}, "permessage-deflate", 1},
      {{"permessage-deflate", "permessage-deflate; x"}, {fakeDeflate()}, "permessage-deflate", 1},
      {{"permessage-deflate"}, {}, "", 0},
  };
  for (const auto& c : cases) {
    std::vector<ExtRef> exts;
    EXPECT_EQ(selectExt(true, exts, c.factories, c.offers), c.answer);
    EXPECT_EQ(exts.size(), c.accepted);
  }
  // The first offer is good and the second malformed. The error must leave exts empty, so a caller
  // that catches it does not hold half a negotiation.
  std::vector<ExtRef> exts;
  try {
    (void)selectExt(true, exts, {fakeDeflate()}, {"permessage-deflate", "a,,b"});
    ADD_FAILURE() << "no error";
  } catch (const WSExtError& e) {
    EXPECT_STREQ(e.what(), "extension syntax error: a,,b");
  }
  EXPECT_TRUE(exts.empty());
}

// ---- the server side ----

class HandshakeTest : public testing::StreamTest {
 protected:
  // The sockets are dropped before the base class tears down. As a plain member the pair would
  // live until the fixture is destroyed, which happens after TearDown.
  void TearDown() override {
    pair_.reset();
    StreamTest::TearDown();
  }
  // Valid until TearDown empties the optional.
  SocketPair& pair() { return *pair_; }
  // A request as the HTTP server hands it over, on the accepted end.
  Rc<WsHttpRequest> requestOf(const HttpTable::Pairs& headers,
                              HttpMethod meth = HttpMethod::MethodGet) {
    auto r = makeRc<WsHttpRequest>();
    r->headers = HttpTable::init(headers);
    r->meth = meth;
    // The server code reads from and writes to the accepted end, so a test sees the answer at the
    // client end of the same pair.
    r->stream = pair().accepted;
    return r;
  }
  std::string answerOf() {
    std::string buf(8192, '\0');
    int64_t n =
        waitFor(readUntil(pair().client->reader, buf.data(), 8192, {'\r', '\n', '\r', '\n'}));
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
  Rc<WSServer> ws = makeRc<WSServer>();
  Rc<CountingRandom> rng = makeRc<CountingRandom>();

 private:
  // in_place builds the pair at once; without it the optional would start empty and pair() would
  // have nothing to refer to.
  std::optional<SocketPair> pair_{std::in_place};
};

TEST_F(HandshakeTest, ServerRefusals) {
  struct Case {
    HttpTable::Pairs headers;
    std::string error;
    std::string written;
  };
  // The last column is all that the peer gets to read. Just the unsupported version is answered,
  // with a 426; the other errors are left to the caller and put nothing on the wire. Two version
  // headers of 13 do not count as 13 but fail as a number.
  const Case cases[] = {
      {{}, "WSHandshakeError: Missing version header", ""},
      {{{"Sec-WebSocket-Version", "8"}},
       "WSVersionError: Websocket version not supported, Version: 13",
       "HTTP/1.1 426 Upgrade Required\r\n\r\n426 Upgrade Required"},
      {{{"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Version", "13"}},
       "WebSocketError: Non-decimal character encountered", ""},
      {{{"Sec-WebSocket-Version", "13"}, {"Sec-WebSocket-Extensions", "a;"}},
       "WSExtError: extension syntax error: a;", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each case needs a pair of its own, because its connection is closed to find out what was
    // written.
    SocketPair p;
    auto r = makeRc<WsHttpRequest>();
    r->headers = HttpTable::init(c.headers);
    r->stream = p.accepted;
    auto fut = handleRequest(ws, r);
    pollFor(fut);
    ASSERT_TRUE(fut.failed());
    EXPECT_EQ(std::string(errorName(fut.error())) + ": " + errorMsg(fut.error()), c.error);
    // readToEnd returns when the stream ends, so the accepted end has to be closed first, or the
    // read would wait for more.
    waitFor(closeWait(p.accepted));
    EXPECT_EQ(readToEnd(p.client), c.written);
  }

  // The second callback gets the request headers and may refuse them; its text ends up in the
  // error message. Nothing is written in that case, so the hook must run before the 101 answer is
  // sent.
  Hook refuse{nullptr, [](const HttpTable&) -> Future<Result<void, std::string>, Raises<>> {
                co_return err(std::string("no"));
              }};
  auto fut = handleRequest(ws, requestOf({{"Sec-WebSocket-Version", "13"}}), 13, {refuse});
  EXPECT_EQ(testing::failureOf(fut), "Header verification failed: no");
  waitFor(closeWait(pair().accepted));
  EXPECT_EQ(readToEnd(pair().client), "");
}

TEST_F(HandshakeTest, ServerAnswers) {
  ws->protocols = {"a", "b", "chat"};
  struct Case {
    HttpTable::Pairs headers;
    std::string accept;
    std::string proto;
  };
  // The first key and its accept value are the sample pair from RFC 6455; the second case shows
  // that blanks around the key do not count. A protocol header is matched as a whole, so "a, b"
  // selects nothing although the server knows both. With two headers the order of the client
  // decides: b is chosen before a, even though the server lists a first.
  const Case cases[] = {
      {{{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", ""},
      {{{"Sec-WebSocket-Key", " \tdGhlIHNhbXBsZSBub25jZQ== "}}, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", ""},
      {{}, acceptValue(""), ""},
      {{{"Sec-WebSocket-Protocol", "chat"}}, acceptValue(""), "chat"},
      {{{"Sec-WebSocket-Protocol", "a, b"}}, acceptValue(""), ""},
      {{{"Sec-WebSocket-Protocol", "b"}, {"Sec-WebSocket-Protocol", "a"}}, acceptValue(""), "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proto);
    SocketPair p;
    auto r = makeRc<WsHttpRequest>();
    r->headers = HttpTable::init(c.headers);
    // Added after the table is filled, so that each case lists just the headers it is about.
    r->headers.add("Sec-WebSocket-Version", "13");
    r->meth = HttpMethod::MethodPost;  // the method is not looked at
    r->stream = p.accepted;
    auto s = waitFor(handleRequest(ws, r));
    EXPECT_EQ(s->proto, c.proto);
    // The server end of a session does not mask what it sends; the client test below expects the
    // opposite.
    EXPECT_FALSE(s->masked);
    std::string buf(8192, '\0');
    int64_t n = waitFor(readUntil(p.client->reader, buf.data(), 8192, {'\r', '\n', '\r', '\n'}));
    buf.resize(static_cast<size_t>(n));
    // The date changes from run to run, so the text is checked in two parts around it. If the
    // field were missing, find would give npos, the first part would be the whole answer, and the
    // assertion would stop the test before npos is used as a position.
    const size_t date = buf.find("Date: ");
    ASSERT_EQ(buf.substr(0, date), "HTTP/1.1 101 Switching Protocols\r\n");
    std::string fields = buf.substr(buf.find("\r\n", date) + 2);
    std::string expected = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-Websocket-Accept: " +
                           c.accept + "\r\n";
    // The protocol line appears just when one was chosen; an empty one would differ from the
    // expected bytes.
    if (!c.proto.empty()) expected += "Sec-Websocket-Protocol: " + c.proto + "\r\n";
    EXPECT_EQ(fields, expected + "\r\n");
    // The client end is a bare stream that sends no close frame. It is closed first, so that the
    // session's close meets an ended stream and not a silent peer.
    waitFor(closeWait(p.client));
    waitFor(s->close());
  }
}

// ---- the client side ----

class ClientHandshakeTest : public testing::StreamTest {
 protected:
  void TearDown() override {
    // run() creates the listener when first needed, so it is null in tests that do not call run().
    if (listener) waitFor(closeWait(listener));
    StreamTest::TearDown();
  }
  WsClientOptions options() {
    WsClientOptions o;
    o.rng = rng;
    return o;
  }
  // Starts a connect, lets the scripted server read the request and answer
  // with `answer(key)`, and returns the connect's outcome and the request.
  struct Outcome {
    Future<WSSessionRef> fut;
    std::string request;
    Rc<AsyncStream> peer;
  };
  // Plays the server by hand around a real connect. The accept and the connect are both started
  // before either is waited for: the connect cannot finish until the answer below has been
  // written, so waiting for it earlier would hang.
  Outcome run(WsClientOptions o, const std::function<std::string(const std::string&)>& answer) {
    // Port 0 lets the system pick a free one, and localAddress gives the port actually chosen. The
    // listener is kept for further calls in the same test.
    if (!listener) listener = createStreamServer(initTAddress("127.0.0.1", 0));
    auto a = accept(listener);
    Outcome out;
    out.fut = connect(localAddress(*listener), std::move(o));
    out.peer = streamOf(waitFor(a));
    std::string buf(8192, '\0');
    int64_t n = waitFor(readUntil(out.peer->reader, buf.data(), 8192, {'\r', '\n', '\r', '\n'}));
    buf.resize(static_cast<size_t>(n));
    out.request = buf;
    // 19 is the length of the searched text, so k is the first character of the key, which runs to
    // the end of its line. The key is needed because a valid answer is computed from it.
    const size_t k = buf.find("Sec-Websocket-Key: ") + 19;
    const std::string key = buf.substr(k, buf.find("\r\n", k) - k);
    const std::string reply = answer(key);
    // An empty reply stands for a server that hangs up without answering.
    if (reply.empty()) {
      waitFor(closeWait(out.peer));
    } else {
      writeRaw(out.peer, reply);
    }
    // The outcome may be a failure, so it stays in the future for the test to examine.
    pollFor(out.fut);
    return out;
  }
  // Connection holds a list on purpose, so the client has to find the upgrade token among others.
  // Each line in extra must bring its own line end, since the blank line that closes the head is
  // added right after it.
  static std::string upgrade(const std::string& key, const std::string& extra = "") {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           acceptValue(key) + "\r\n" + extra + "\r\n";
  }

  Rc<StreamServer> listener;
  Rc<CountingRandom> rng = makeRc<CountingRandom>();
};

TEST_F(ClientHandshakeTest, RequestBytes) {
  WsClientOptions o = options();
  // The path has no leading slash; the request must add one, as the expected "GET /x?q=1" shows.
  o.path = "x?q=1";
  o.protocols = {"a", "b"};
  // The second factory has no function to call. That works here because the answer names no
  // extension, so its offer text is all that is used.
  o.factories = {fakeDeflate(), ExtFactory{"y", nullptr, "y; z=1"}};
  o.hostName = "example";
  Outcome out = run(o, [](const std::string& key) { return upgrade(key); });
  ASSERT_TRUE(out.fut.completed()) << errorMsg(out.fut.error());
  // The key differs between requests, so it is cut out of the request and put back into the
  // expected text. It is 24 characters long: 16 bytes in Base64 are five groups of three and one
  // byte over, which makes six groups of four characters, the last ending in "==".
  const std::string key = out.request.substr(out.request.find("Key: ") + 5, 24);
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(key.substr(22), "==");
  EXPECT_EQ(out.request,
            "GET /x?q=1 HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Cache-Control: no-cache\r\nSec-Websocket-Version: 13\r\nSec-Websocket-Key: " +
                key +
                "\r\nHost: example\r\nSec-Websocket-Protocol: a, b\r\n"
                "Sec-Websocket-Extensions: permessage-deflate, y; z=1\r\n\r\n");
  auto s = out.fut.value();
  EXPECT_TRUE(s->masked);
  waitFor(closeWait(out.peer));
  waitFor(s->close());
}

TEST_F(ClientHandshakeTest, Refusals) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string&)> answer;
    std::string error;  // a prefix of "<name>: <message>"
    // The trace record of an exchange that failed; the answers that came are
    // refused after it, without one.
    size_t failedRecords = 0;
  };
  // The record counted below is written at trace level, so the level has to be lowered before the
  // first case runs.
  testing::LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  const std::string failed = "WSFailedUpgradeError: Server did not reply with a websocket upgrade: ";
  // Every case but the last sends a full answer and breaks one thing in it. "upgraded" contains
  // "upgrade" but is not that token, so a substring search would wrongly pass. "WebSocket" in the
  // same answer gets through, so the Upgrade value is compared without regard to case. "wrong
  // accept" is computed from a different key. Protocol c is refused because the client asked for a
  // and b.
  const Case cases[] = {
      {"200", [](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); },
       failed + "Header code: 200 Header reason: OK Address: 127.0.0.1:"},
      {"wrong accept", [](const std::string&) { return upgrade("other"); },
       failed + "wrong Sec-WebSocket-Accept"},
      {"no upgrade",
       [](const std::string& key) {
         return "HTTP/1.1 101 X\r\nConnection: upgrade\r\nSec-WebSocket-Accept: " + acceptValue(key) +
                "\r\n\r\n";
       },
       failed + "no Upgrade"},
      {"no token",
       [](const std::string& key) {
         return "HTTP/1.1 101 X\r\nUpgrade: WebSocket\r\nConnection: upgraded\r\n"
                "Sec-WebSocket-Accept: " +
                acceptValue(key) + "\r\n\r\n";
       },
       failed + "no upgrade token"},
      {"protocol",
       [](const std::string& key) { return upgrade(key, "Sec-WebSocket-Protocol: c\r\n"); },
       "WSFailedUpgradeError: Invalid protocol returned c!"},
      {"extensions",
       [](const std::string& key) { return upgrade(key, "Sec-WebSocket-Extensions: a;\r\n"); },
       "WSExtError: extension syntax error: a;"},
      {"closes first", [](const std::string&) { return std::string(); },
       "AsyncStreamIncompleteError", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so the count does not include records of earlier ones.
    capture.clear();
    WsClientOptions o = options();
    o.protocols = {"a", "b"};
    Outcome out = run(o, c.answer);
    ASSERT_TRUE(out.fut.failed());
    const std::string got = std::string(errorName(out.fut.error())) + ": " + errorMsg(out.fut.error());
    // rfind from position 0 gives 0 just for a prefix. The rest of the message may vary, such as
    // the port after the address in the 200 case.
    EXPECT_EQ(got.rfind(c.error, 0), 0u) << got;
    EXPECT_EQ(linesWith(capture.text(), "Websocket failed during handshake"), c.failedRecords);
    // The client closed its connection: the peer reads to its end.
    if (!closed(*out.peer->reader->tsource)) {
      EXPECT_EQ(readToEnd(out.peer), "");
    }
    waitFor(closeWait(out.peer));
  }
}

// The client offers neither protocols nor extensions. The same protocol c that is refused after
// asking for a and b is let through here, but it is not adopted: proto stays empty, and the
// unknown extension is left out of the session.
TEST_F(ClientHandshakeTest, AProtocolNobodyAskedForIsAccepted) {
  Outcome out = run(options(), [](const std::string& key) {
    return upgrade(key, "Sec-WebSocket-Protocol: c\r\nSec-WebSocket-Extensions: unknown\r\n");
  });
  ASSERT_TRUE(out.fut.completed()) << errorMsg(out.fut.error());
  EXPECT_EQ(out.fut.value()->proto, "");
  EXPECT_TRUE(out.fut.value()->extensions.empty());
  waitFor(closeWait(out.peer));
  waitFor(out.fut.value()->close());
}

TEST_F(ClientHandshakeTest, UriForm) {
  Uri http = parseUri("http://h/");
  // The scheme is checked in the call itself, so the exception comes out of connect directly and
  // no future has to be waited for.
  try {
    (void)connect(http, options());
    ADD_FAILURE() << "no error";
  } catch (const WSWrongUriSchemeError& e) {
    EXPECT_STREQ(e.what(), "uri scheme has to be 'ws' or 'wss'");
  }
}

TEST_F(ClientHandshakeTest, OurTwoEndsUpgradeAndTalk) {
  auto server = createWsHttpServer(initTAddress("127.0.0.1", 0), {}, seconds(10), seconds(10));
  auto ws = makeRc<WSServer>();
  ws->protocols = {""};
  // The order matters, as both ends run in this one test: accept and connect are started first,
  // then the request is taken and answered, and after that the client's future can finish. Waiting
  // for the client before handleRequest would hang, since the answer it needs would not have been
  // sent.
  auto accepted = server->accept();
  auto client = connect(server->localAddress(), options());
  auto request = waitFor(accepted);
  auto serverSession = waitFor(handleRequest(ws, request));
  auto clientSession = waitFor(client);
  waitFor(clientSession->send("hello"));
  EXPECT_EQ(text(waitFor(serverSession->recvMsg(100))), "hello");
  // 70000 bytes are more than a two-byte length can hold, so this message uses the eight-byte
  // form. The receiver's limit of 1 << 20 leaves room for it, where the 100 used for "hello" would
  // not.
  waitFor(serverSession->send(std::vector<uint8_t>(70000, 'b'), Opcode::Binary));
  EXPECT_EQ(waitFor(clientSession->recvMsg(1 << 20)).size(), 70000u);
  // The server must be reading when the client closes, so that the close frame is seen and
  // answered. This pending receive then ends with an error, as no message is left to deliver.
  auto answering = serverSession->recvMsg(100);
  waitFor(clientSession->close());
  EXPECT_EQ(testing::failureOf(answering), "WebSocket is closed!");
  waitFor(serverSession->close());
  waitFor(server->closeWait());
}

}  // namespace
}  // namespace ravo
