// The JSON-RPC client over WebSocket against the scripted endpoint (node, on
// the ws package): replies out of order, the ways a connection ends, messages
// over the limit or for ids that wait for nothing, the handshake's headers and
// extension offer, deflated replies, and TLS with a test certificate.
#include "jsonrpc/ws_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "call_timeouts_support.h"
#include "dravent/loop_support.h"
#include "dravent/streams/tls_support.h"
#include "dravent/transports/transport_support.h"
#include "jsonrpc/endpoint_support.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::Json;
using testing::ScriptedEndpoint;

// Runs the WebSocket client over real connections and checks how each call ends: with a result, an
// error text or cancellation. Most tests turn a few JSON rows into a script, start an endpoint on
// it, connect through the fixture and read the futures through outcome. The stall tests use a
// python endpoint whose behaviour is picked by the URL path. Both fixtures count disconnects and
// keep the clients they connect until TearDown, which closes them while the counter their callback
// writes to still exists.
std::string messages(const std::vector<std::string>& rows, bool compression = false,
                     const std::string& tls = "") {
  // Rows and tls are pasted in as ready JSON, so the caller does the quoting. The rows
  // {"hold":true} and {} give {"compression":false,"messages":[{"hold":true},{}]}.
  std::string t = "{" + (tls.empty() ? "" : "\"tls\":" + tls + ",") +
                  "\"compression\":" + (compression ? "true" : "false") + ",\"messages\":[";
  for (size_t i = 0; i < rows.size(); ++i) t += (i ? "," : "") + rows[i];
  return t + "]}";
}

// Reduces a future to one string that a test can compare. The polling has to come first: a future
// still pending is neither cancelled nor failed and would fall through to "ok".
template <class F>
std::string outcome(const F& fut) {
  pollFor(fut);
  if (fut.cancelled()) return "cancelled";
  if (!fut.failed()) return "ok";
  return errorMsg(fut.error());
}

class RpcWebSocketClientTest : public testing::TransportTest {
 protected:
  void SetUp() override {
    RAVO_REQUIRE(testing::endpointAvailable(), "node or tests/interop/eth is not installed");
  }
  void TearDown() override {
    // Some tests have already seen their connection end or closed it themselves, so close must
    // also work on a client that has no transport left.
    for (auto& c : clients_) waitFor(c->close());
    clients_.clear();
    if (testing::endpointAvailable()) testing::TransportTest::TearDown();
  }
  // Connects and waits for the handshake before returning. The callback is set before connect so
  // that no disconnect goes uncounted. The endpoint's first record, the upgrade request, is taken
  // here, which leaves only messages for awaitMessages to count.
  RpcWebSocketClientRef client(ScriptedEndpoint& endpoint, GetJsonRpcRequestHeaders getHeaders = {},
                               HttpTable headers = {}, bool compression = false,
                               int64_t limit = kRpcMaxMessageSize, const std::string& scheme = "ws",
                               EnumSet<TLSFlags> flags = {}) {
    auto c = newRpcWebSocketClient(std::move(getHeaders), limit);
    c->onDisconnect = [this] { ++disconnects; };
    waitFor(c->connect(endpoint.url(scheme), std::move(headers), compression, {}, flags));
    clients_.push_back(c);
    upgrade = endpoint.nextRequest()["upgrade"];
    return c;
  }
  // Waits until the endpoint has recorded `n` more messages.
  void awaitMessages(ScriptedEndpoint& endpoint, int n) {
    // Each poll asks with no wait, so a missing record does not block inside the predicate, and
    // eventually allows 30 s per message. A failed ASSERT_TRUE leaves only this helper, not the
    // test that called it.
    for (int i = 0; i < n; ++i) {
      Json m;
      ASSERT_TRUE(testing::eventually([&] {
        m = endpoint.nextRequest(std::chrono::seconds(0));
        return m.kind == Json::Object;
      }, seconds(30)));
    }
  }
  // The saved upgrade is the bare header object, while headerValues looks under a "headers"
  // member, hence the wrapping. A header that was not sent gives an empty list.
  std::vector<std::string> upgradeHeader(const std::string& name) const {
    Json wrapped;
    wrapped.kind = Json::Object;
    wrapped.obj["headers"] = upgrade;
    return testing::headerValues(wrapped, name);
  }

  int disconnects = 0;
  // Headers of the latest connection made through client(), which overwrites them; check them
  // before connecting again.
  Json upgrade;

 private:
  std::vector<RpcWebSocketClientRef> clients_;
};

TEST_F(RpcWebSocketClientTest, RepliesInReverseOrder) {
  // The first reply is held back while the second call is answered. Each call still gets its own
  // method name as the result, which works only if replies are matched by id and not by arrival.
  ScriptedEndpoint endpoint(messages({R"({"hold":true})", "{}"}));
  auto c = client(endpoint);
  auto a = c->call("eth_chainId", {});
  auto b = c->call("eth_gasPrice", {});
  ASSERT_EQ(outcome(a), "ok");
  ASSERT_EQ(outcome(b), "ok");
  EXPECT_EQ(a.value().text, R"("eth_chainId")");
  EXPECT_EQ(b.value().text, R"("eth_gasPrice")");
  // With no headers given, the client still sends an Origin of its own, and without compression it
  // offers no extension.
  EXPECT_EQ(upgradeHeader("origin"), std::vector<std::string>{"http://localhost"});
  EXPECT_TRUE(upgradeHeader("sec-websocket-extensions").empty());
}

TEST_F(RpcWebSocketClientTest, ZeroLengthMessageEndsTheConnection) {
  // The first call is held, so both are waiting when the empty message arrives. It is taken as the
  // end of the stream, not as a reply that fails to parse.
  ScriptedEndpoint endpoint(messages({R"({"hold":true})", R"({"send":[""]})"}));
  auto c = client(endpoint);
  auto a = c->call("a", {});
  auto b = c->call("b", {});
  EXPECT_EQ(outcome(a), "Transport was closed while waiting for response");
  EXPECT_EQ(outcome(b), "Transport was closed while waiting for response");
  ASSERT_TRUE(testing::eventually([&] { return disconnects == 1; }, seconds(30)));
  // The transport is dropped along with the connection, so a later call is refused at once instead
  // of waiting for its limit.
  EXPECT_FALSE(c->transport);
  EXPECT_EQ(outcome(c->call("c", {})), kTransportNotInitialised);
}

TEST_F(RpcWebSocketClientTest, MessageOverTheLimit) {
  // The second message is answered with 100 bytes against a limit of 64. That one message fails
  // both waiting calls and also ends the connection.
  ScriptedEndpoint endpoint(messages({R"({"hold":true})", R"({"bytes":100})"}));
  auto c = client(endpoint, {}, {}, false, 64);
  auto a = c->call("a", {});
  auto b = c->call("b", {});
  EXPECT_EQ(outcome(a), "Max message size exceeded");
  EXPECT_EQ(outcome(b), "Max message size exceeded");
  ASSERT_TRUE(testing::eventually([&] { return disconnects == 1; }, seconds(30)));
}

TEST_F(RpcWebSocketClientTest, ReplyForNoWaitingIdFailsWhatWaits) {
  // No call here has the id 99. The stray reply fails both waiting calls but leaves the connection
  // up, so the third row can still answer a later call. The error text puts the id in quotes even
  // though it came as a number.
  ScriptedEndpoint endpoint(messages(
      {R"({"hold":true})", R"({"send":["{\"jsonrpc\":\"2.0\",\"id\":99,\"result\":1}"]})", "{}"}));
  auto c = client(endpoint);
  auto a = c->call("a", {});
  auto b = c->call("b", {});
  EXPECT_EQ(outcome(a), "Cannot find message id \"99\"");
  EXPECT_EQ(outcome(b), "Cannot find message id \"99\"");
  auto later = c->call("c", {});
  ASSERT_EQ(outcome(later), "ok");
  EXPECT_EQ(later.value().text, R"("c")");
  EXPECT_EQ(disconnects, 0);
}

TEST_F(RpcWebSocketClientTest, EndpointClosingTheConnection) {
  ScriptedEndpoint endpoint(messages({R"({"hold":true})", R"({"hold":true,"close":true})"}));
  auto c = client(endpoint);
  auto a = c->call("a", {});
  auto b = c->call("b", {});
  // The wording of the reason is left open. What must hold is that it is an error, not a
  // cancellation, and that both calls report the same one.
  std::string why = outcome(a);
  EXPECT_NE(why, "ok");
  EXPECT_NE(why, "cancelled");
  EXPECT_EQ(outcome(b), why);
  ASSERT_TRUE(testing::eventually([&] { return disconnects == 1; }, seconds(30)));
  EXPECT_FALSE(c->transport);
}

TEST_F(RpcWebSocketClientTest, CloseWithCallsPending) {
  ScriptedEndpoint endpoint(messages({R"({"hold":true})"}));
  auto c = client(endpoint);
  auto a = c->call("a", {});
  auto b = c->call("b", {});
  // Makes sure both requests have reached the endpoint, so that close meets calls that are truly
  // waiting for replies and not ones still being sent.
  awaitMessages(endpoint, 2);
  waitFor(c->close());
  // Closing from this side cancels what waits, whereas an end caused by the peer fails it with an
  // error text.
  EXPECT_EQ(outcome(a), "cancelled");
  EXPECT_EQ(outcome(b), "cancelled");
  // A local close reports the disconnect too, and the count must be exactly one.
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(outcome(c->call("c", {})), kTransportNotInitialised);
  // Even a batch with no requests is refused once the transport is gone; it does not succeed for
  // having nothing to send.
  EXPECT_EQ(outcome(c->callBatch(RequestBatchTx::ofMany({}))), kTransportNotInitialised);
}

TEST_F(RpcWebSocketClientTest, HandshakeHeaders) {
  ScriptedEndpoint endpoint(messages({"{}"}));
  // The hook returns the same name twice, and both values have to reach the endpoint.
  auto hook = [] {
    return std::vector<std::pair<std::string, std::string>>{{"X-Key", "one"}, {"X-Key", "two"}};
  };
  // The returned client is dropped here, but the fixture's list keeps it alive. The given Origin
  // must replace the default and not join it, since the check below expects a single value.
  client(endpoint, hook, HttpTable::init({{"Origin", "https://app.example"}}));
  EXPECT_EQ(upgradeHeader("origin"), std::vector<std::string>{"https://app.example"});
  std::vector<std::string> keys = upgradeHeader("x-key");
  ASSERT_FALSE(keys.empty());
  // A repeated header may be reported as two values or as one joined by a comma; joining makes
  // "one" and "two" compare equal to "one,two".
  std::string joined;
  for (const auto& k : keys) joined += (joined.empty() ? "" : ",") + k;
  EXPECT_EQ(joined, "one,two");
}

TEST_F(RpcWebSocketClientTest, DeflatedReplies) {
  // Compression is switched on at both ends: the script lets the endpoint deflate, and the
  // client's flag makes it send the offer checked below.
  ScriptedEndpoint endpoint(messages({"{}"}, true));
  auto c = client(endpoint, {}, {}, true);
  EXPECT_EQ(upgradeHeader("sec-websocket-extensions"),
            std::vector<std::string>{"permessage-deflate; client_max_window_bits=15"});
  // Raw params are sent as they stand, so the reader's limit of 128 integer digits does not apply
  // to this number of 3000.
  auto a = c->call("eth_chainId", RequestParamsTx::ofPositional({RawJson{std::string(3000, '1')}}));
  ASSERT_EQ(outcome(a), "ok");
  EXPECT_EQ(a.value().text, R"("eth_chainId")");
}

TEST_F(RpcWebSocketClientTest, SecureSessionsFollowTheTlsFlags) {
  const auto& m = testing::TlsMaterial::get();
  ScriptedEndpoint endpoint(messages({"{}"}, false,
                                     R"({"cert":")" + m.path("chain-ec.pem") + R"(","key":")" +
                                         m.path("leaf-ec.key") + R"("})"));
  // The test certificate passes only because these two flags turn off the host and server name
  // checks.
  auto trusting = client(endpoint, {}, {}, false, kRpcMaxMessageSize, "wss",
                         {TLSFlags::NoVerifyHost, TLSFlags::NoVerifyServerName});
  EXPECT_EQ(outcome(trusting->call("a", {})), "ok");

  // With default flags the same endpoint must be refused. This client is made outside the fixture,
  // whose helper expects connect to succeed, so the test has to close it itself.
  auto checking = newRpcWebSocketClient();
  EXPECT_NE(outcome(checking->connect(endpoint.url("wss"))), "ok");
  EXPECT_FALSE(checking->transport);
  waitFor(checking->close());
}

// A WebSocket endpoint of a few lines of python over a real socket, for what
// the scripted endpoint's server library always does right: it completes the
// opening handshake and then, by the request's path,
//   /silent   reads every message and answers none
//   /trickle  reads every message and answers with a frame of 100 bytes
//             that comes a byte every 100 ms
//   /late     answers each message 0.6 s after it came
//   /deaf     reads nothing more
// It prints its port first.
const char* kStallingWsEndpoint = R"PY(
import base64, hashlib, json, socket, struct, threading, time
srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', 0))
srv.listen(16)
print(srv.getsockname()[1], flush=True)

def exactly(c, n):
    out = b''
    while len(out) < n:
        d = c.recv(n - len(out))
        if not d:
            raise EOFError()
        out += d
    return out

def message(c):
    head = exactly(c, 2)
    n = head[1] & 0x7f
    if n == 126:
        n = struct.unpack('>H', exactly(c, 2))[0]
    elif n == 127:
        n = struct.unpack('>Q', exactly(c, 8))[0]
    mask = exactly(c, 4)
    data = exactly(c, n)
    return head[0] & 0x0f, bytes(b ^ mask[i % 4] for i, b in enumerate(data))

def frame(text):
    data = text.encode()
    return bytes([0x81, len(data)]) + data if len(data) < 126 else \
        bytes([0x81, 126]) + struct.pack('>H', len(data)) + data

def serve(c):
    try:
        head = b''
        while b'\r\n\r\n' not in head:
            head += c.recv(4096)
        lines = head.decode().split('\r\n')
        path = lines[0].split(' ')[1]
        key = [l.split(':', 1)[1].strip() for l in lines if l.lower().startswith('sec-websocket-key')][0]
        accept = base64.b64encode(hashlib.sha1(
            (key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').encode()).digest()).decode()
        c.sendall(('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n'
                   'Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n' % accept).encode())
        if path == '/deaf':
            time.sleep(3600)
        while True:
            op, data = message(c)
            if op == 8:
                return
            if path == '/trickle':
                c.sendall(bytes([0x81, 100]))
                for _ in range(100):
                    time.sleep(0.1)
                    c.sendall(b' ')
            elif path == '/late':
                req = json.loads(data)
                answer = json.dumps({'jsonrpc': '2.0', 'id': req['id'], 'result': req['method']})
                threading.Timer(0.6, lambda a=answer: c.sendall(frame(a))).start()
    except (OSError, EOFError):
        pass
    finally:
        c.close()

while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
)PY";

// The end of a call or batch, its value dropped.
template <class T>
Future<void> ended(Future<T> f) {
  (void)co_await f;
}

class RpcWebSocketStallTest : public testing::TransportTest {
 protected:
  RpcWebSocketStallTest()
      : endpoint_(kStallingWsEndpoint, {}), port_(std::stoi(endpoint_.line())) {}
  // The python endpoint accepts connections in an endless loop and does not exit on its own, so it
  // has to be stopped rather than waited for.
  ~RpcWebSocketStallTest() override { endpoint_.stop(); }
  void TearDown() override {
    // The endpoint is stopped only in the destructor, so it is still running while the clients
    // close.
    for (auto& c : clients_) waitFor(c->close());
    clients_.clear();
    testing::TransportTest::TearDown();
  }
  RpcWebSocketClientRef client(const std::string& path) {
    auto c = newRpcWebSocketClient();
    c->onDisconnect = [this] { ++disconnects; };
    // The path reaches the endpoint in the request line and selects how it stalls.
    waitFor(c->connect("ws://127.0.0.1:" + std::to_string(port_) + path));
    clients_.push_back(c);
    return c;
  }

  int disconnects = 0;

 private:
  // Must stay declared before port_: members are initialised in declaration order, and the port is
  // read from the first line this process prints.
  testing::PyPeer endpoint_;
  int port_;
  std::vector<RpcWebSocketClientRef> clients_;
};

// An endpoint that takes requests and answers none, answers a byte now and
// then, or reads nothing at all: each call and batch fails at the client's
// call limit, counted, and leaves no entry behind; only the endpoint that
// reads nothing loses its connection, since every later request would queue
// behind the one it never took.
TEST_F(RpcWebSocketStallTest, AStallingEndpointHoldsNoCallPastItsLimit) {
  struct Row {
    const char* name;
    const char* path;
    bool batch;
    // Length of the string sent as the only param. At 0 the param is just "", while 32 << 20 is
    // 33554432 bytes, more than the socket buffers are expected to take from an endpoint that does
    // not read, so the sending itself stalls. The error text tells the two stalls apart.
    size_t paramBytes;
    const char* error;
    int disconnects;
  } rows[] = {
      {"a call answered by nothing", "/silent", false, 0, "No reply within the call limit", 0},
      {"a batch answered by nothing", "/silent", true, 0, "No reply within the call limit", 0},
      {"a call answered a byte now and then", "/trickle", false, 0,
       "No reply within the call limit", 0},
      {"a call to an endpoint that reads nothing", "/deaf", false, 32 << 20,
       "Request not sent within the call limit", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one fixture, so the count left by an earlier row has to be cleared.
    disconnects = 0;
    auto c = client(row.path);
    // The /trickle endpoint needs 100 times 100 ms, or 10 s, for its frame, so at 300 ms the reply
    // has only partly come. Bytes that keep arriving must not push the limit back.
    c->callTimeout = milliseconds(300);
    // The counter carries over from row to row, so the check is that it grew by one and not what
    // it stands at.
    const double before = testing::callTimeoutsOf("ws");
    auto params =
        RequestParamsTx::ofPositional({RawJson{'"' + std::string(row.paramBytes, 'a') + '"'}});
    const Moment start = now();
    // A call and a batch have different result types; ended drops the value but passes the error
    // on, so one future serves both branches.
    Future<void> asked;
    if (row.batch) {
      // The requests of a batch bring their own ids, here 7, while call numbers its request
      // itself.
      auto b = c->callBatch(RequestBatchTx::ofMany({requestTx("a", params, RequestId::number(7))}));
      asked = ended(b);
    } else {
      auto a = c->call("a", params);
      asked = ended(a);
    }
    // Bounds the wait and stops the test here if the limit never fires, before outcome would go on
    // polling the same future.
    ASSERT_TRUE(testing::eventually([&] { return asked.finished(); }, seconds(10)))
        << "the call waits past its limit";
    // The lower bound shows that the call ran for its full limit and did not fail early for
    // another reason.
    EXPECT_GE(now() - start, c->callTimeout);
    EXPECT_EQ(outcome(asked), row.error);
    EXPECT_EQ(testing::callTimeoutsOf("ws"), before + 1);
    // Rows that expect 0 hold at once; the /deaf row may have to wait until the lost connection is
    // reported.
    EXPECT_TRUE(testing::eventually([&] { return disconnects == row.disconnects; }, seconds(30)));
    // The call's entry is gone either way.
    EXPECT_TRUE(c->awaiting.empty());
  }
}

// A reply that comes after its call was given up is dropped: it fails no call
// that still waits, and the connection goes on.
TEST_F(RpcWebSocketStallTest, ALateReplyOfAGivenUpCallIsDropped) {
  // The endpoint answers 600 ms after each message. The first call gives up at 300 ms and the
  // second goes out then, so the first reply arrives at about 600 ms while the second call waits
  // until about 900 ms. Unlike an id that was never in use, the id of a call given up must not
  // fail what waits.
  auto c = client("/late");
  c->callTimeout = milliseconds(300);
  auto a = c->call("a", {});
  EXPECT_EQ(outcome(a), "No reply within the call limit");
  // Raised before the second call, whose reply takes 600 ms and would miss the old limit as well.
  c->callTimeout = seconds(10);
  auto b = c->call("b", {});
  ASSERT_EQ(outcome(b), "ok");
  EXPECT_EQ(b.value().text, R"("b")");
  EXPECT_EQ(disconnects, 0);
}

}  // namespace
}  // namespace ravo
