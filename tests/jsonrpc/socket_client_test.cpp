// The stream-socket client against a python Unix-socket peer: the exact bytes
// of a call, replies ending in CR LF or LF matched by id in any order, a line
// over the limit, the end of the stream; and the line splitter on its own,
// with line ends split across reads.
#include "jsonrpc/socket_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "call_timeouts_support.h"
#include "dravent/transports/transport_support.h"
#include "test_support.h"

namespace ravo {
namespace {

// Serves one connection on a Unix path. Each reply carries, as its result, the
// hex of the request line exactly as it arrived. Modes:
//   crlf      answer each line, ending the reply in CR LF
//   reversed  answer lines two at a time, the second first, ending in LF
//   long      answer the first line with argv[3] + 1 bytes and an LF
//   eof       read one line, then close
//   silent    read every line, answer none
//   late      answer each line 0.6 s after it came
//   deaf      read nothing for 2 s, then drain until the end
const char* kUnixPeer = R"PY(
import json, os, socket, sys, threading, time
path, mode = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX)
s.bind(path)
s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
buf = b""
def lines():
    global buf
    while True:
        while b"\n" in buf:
            l, buf = buf.split(b"\n", 1)
            yield l + b"\n"
        d = c.recv(65536)
        if not d:
            return
        buf += d
def reply(raw, end):
    msg = json.loads(raw)
    return json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": raw.hex()},
                      separators=(",", ":")).encode() + end
if mode == "crlf":
    for l in lines():
        c.sendall(reply(l, b"\r\n"))
elif mode == "reversed":
    got = []
    for l in lines():
        got.append(l)
        if len(got) == 2:
            c.sendall(reply(got[1], b"\n") + reply(got[0], b"\n"))
            got = []
elif mode == "long":
    next(lines())
    c.sendall(b"x" * (int(sys.argv[3]) + 1) + b"\n")
    for l in lines():
        pass
elif mode == "eof":
    next(lines())
elif mode == "silent":
    for l in lines():
        pass
elif mode == "late":
    for l in lines():
        threading.Timer(0.6, lambda l=l: c.sendall(reply(l, b"\n"))).start()
elif mode == "deaf":
    time.sleep(2)
    while c.recv(1 << 20):
        pass
c.close()
os.unlink(path)
)PY";

std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

template <class F>
std::string outcome(const F& fut) {
  pollFor(fut);
  if (fut.cancelled()) return "cancelled";
  if (!fut.failed()) return "ok";
  return errorMsg(fut.error());
}

class RpcSocketClientTest : public testing::TransportTest {
 protected:
  // A peer in `mode` and a client connected to it.
  RpcSocketClientRef start(const std::string& mode, int64_t limit = kRpcMaxMessageSize,
                           std::vector<std::string> extra = {}) {
    path_ = ::testing::TempDir() + "rpc_sock_" + std::to_string(getpid()) + "_" + mode;
    ::unlink(path_.c_str());
    std::vector<std::string> args{path_, mode};
    args.insert(args.end(), extra.begin(), extra.end());
    peer_.emplace(kUnixPeer, args);
    EXPECT_EQ(peer_->line(), "ready");
    auto c = newRpcSocketClient(TransportAddress::unixPath(path_), limit);
    c->onDisconnect = [this] { ++disconnects; };
    waitFor(c->connect());
    return c;
  }
  void TearDown() override {
    if (peer_) {
      EXPECT_EQ(peer_->wait(), 0);
    }
    testing::TransportTest::TearDown();
  }

  int disconnects = 0;

 private:
  std::string path_;
  std::optional<testing::PyPeer> peer_;
};

TEST_F(RpcSocketClientTest, CallBytesAndRepliesEndingInCrLf) {
  auto c = start("crlf");
  auto first = c->call("eth_chainId", {});
  ASSERT_EQ(outcome(first), "ok");
  EXPECT_EQ(unhex(decodeJsonRpc<std::string>(first.value().text)),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"eth_chainId\",\"params\":[]}\r\n");
  // A single reply is no batch reply: its id is not waiting, which fails what
  // waits, and reading goes on.
  auto batch =
      c->callBatch(RequestBatchTx::ofSingle(requestTx("m", {}, RequestId::string("stray"))));
  EXPECT_EQ(outcome(batch), "Cannot find message id \"stray\"");
  auto second = c->call("eth_gasPrice", {});
  EXPECT_EQ(outcome(second), "ok");
  EXPECT_EQ(c->lastId, 2);
  waitFor(c->close());
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(outcome(c->call("a", {})), kTransportNotInitialised);
}

TEST_F(RpcSocketClientTest, RepliesInReverseOrderEndingInLf) {
  auto c = start("reversed");
  auto a = c->call("a", {});
  auto b = c->call("b", RequestParamsTx::ofPositional({RawJson{"1"}}));
  ASSERT_EQ(outcome(a), "ok");
  ASSERT_EQ(outcome(b), "ok");
  EXPECT_NE(unhex(decodeJsonRpc<std::string>(a.value().text)).find("\"method\":\"a\""),
            std::string::npos);
  EXPECT_NE(unhex(decodeJsonRpc<std::string>(b.value().text)).find("\"params\":[1]"),
            std::string::npos);
  // The peer waits for a second line that never comes: close ends the wait.
  auto waiting = c->call("c", {});
  waitFor(c->close());
  EXPECT_EQ(outcome(waiting), "cancelled");
  EXPECT_EQ(disconnects, 1);
  EXPECT_FALSE(c->transport);
}

TEST_F(RpcSocketClientTest, LineOverTheLimitEndsTheConnection) {
  auto c = start("long", 64, {"64"});
  auto a = c->call("a", {});
  EXPECT_EQ(outcome(a), "Max message size exceeded");
  ASSERT_TRUE(testing::eventually([&] { return disconnects == 1; }, seconds(30)));
  EXPECT_FALSE(c->transport);
  EXPECT_EQ(outcome(c->call("b", {})), kTransportNotInitialised);
  waitFor(c->close());
  EXPECT_EQ(disconnects, 1);
}

TEST_F(RpcSocketClientTest, EndOfStreamFailsWhatIsPending) {
  auto c = start("eof");
  auto a = c->call("a", {});
  auto b = c->call("b", {});
  EXPECT_EQ(outcome(a), "Transport was closed while waiting for response");
  EXPECT_EQ(outcome(b), "Transport was closed while waiting for response");
  ASSERT_TRUE(testing::eventually([&] { return disconnects == 1; }, seconds(30)));
  EXPECT_TRUE(c->awaiting.empty());
  waitFor(c->close());
}

// A server that reads requests and answers none, or reads nothing at all,
// fails each call at the client's call limit, counted; one that cannot even
// take the request loses the connection, since a line cut short would run into
// the next.
TEST_F(RpcSocketClientTest, AStallingServerHoldsNoCallPastItsLimit) {
  struct Row {
    const char* mode;
    size_t paramBytes;
    const char* error;
    int disconnects;
  } rows[] = {
      {"silent", 0, "No reply within the call limit", 0},
      {"deaf", 32 << 20, "Request not sent within the call limit", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    disconnects = 0;
    auto c = start(row.mode);
    c->callTimeout = milliseconds(300);
    const double before = testing::callTimeoutsOf("socket");
    auto params =
        RequestParamsTx::ofPositional({RawJson{'"' + std::string(row.paramBytes, 'a') + '"'}});
    const Moment start = now();
    auto a = c->call("a", std::move(params));
    ASSERT_TRUE(testing::eventually([&] { return a.finished(); }, seconds(10)))
        << "the call waits past its limit";
    EXPECT_GE(now() - start, c->callTimeout);
    EXPECT_EQ(outcome(a), row.error);
    EXPECT_EQ(testing::callTimeoutsOf("socket"), before + 1);
    EXPECT_TRUE(testing::eventually([&] { return disconnects == row.disconnects; }));
    // The call's entry is gone either way.
    EXPECT_TRUE(c->awaiting.empty());
    waitFor(c->close());
  }
}

// A reply that comes after its call was given up is dropped: it fails no call
// that still waits, and the connection goes on.
TEST_F(RpcSocketClientTest, ALateReplyOfAGivenUpCallIsDropped) {
  auto c = start("late");
  c->callTimeout = milliseconds(300);
  auto a = c->call("a", {});
  EXPECT_EQ(outcome(a), "No reply within the call limit");
  c->callTimeout = seconds(10);
  auto b = c->call("b", {});
  ASSERT_EQ(outcome(b), "ok");
  EXPECT_NE(unhex(decodeJsonRpc<std::string>(b.value().text)).find("\"method\":\"b\""),
            std::string::npos);
  EXPECT_EQ(disconnects, 0);
  waitFor(c->close());
}

TEST(RpcSocketClient, NeverConnected) {
  auto c = newRpcSocketClient(TransportAddress::unixPath("/nonexistent/rpc.sock"));
  EXPECT_EQ(outcome(c->call("a", {})), kTransportNotInitialised);
  EXPECT_EQ(outcome(c->callBatch(RequestBatchTx::ofMany({}))), kTransportNotInitialised);
  EXPECT_TRUE(c->awaiting.empty());
  EXPECT_EQ(c->lastId, 0);
  waitFor(c->close());
  EXPECT_NE(outcome(c->connect()), "ok");
}

TEST(LineSplitter, LinesAcrossReads) {
  struct Row {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    bool overflowed;
  };
  const Row rows[] = {
      {{"a\r\nb\n"}, {"a", "b"}, false},
      {{"ab", "c\r", "\nd", "\n"}, {"abc", "d"}, false},
      {{"\n\r\n"}, {"", ""}, false},
      {{"a\rb\n"}, {"a\rb"}, false},
      {{"abcd\n"}, {"abcd"}, false},
      {{"abcd\r\n"}, {"abcd"}, false},
      {{"abcd", "\r", "\n"}, {"abcd"}, false},
      {{"abcde\n"}, {}, true},
      {{"abcd", "e"}, {}, true},
      {{"abcd\r", "\r\n"}, {}, true},
      {{"ab\nabcde\nx\n"}, {"ab"}, true},
  };
  for (const auto& row : rows) {
    LineSplitter s(4);
    std::vector<std::string> lines;
    for (const auto& chunk : row.chunks)
      for (auto& l : s.push(std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size())))
        lines.push_back(l);
    EXPECT_EQ(lines, row.lines) << row.chunks[0];
    EXPECT_EQ(s.overflowed(), row.overflowed) << row.chunks[0];
  }
}

}  // namespace
}  // namespace ravo
