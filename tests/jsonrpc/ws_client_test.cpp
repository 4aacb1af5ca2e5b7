// The JSON-RPC client over WebSocket against the scripted endpoint (node, on
// the ws package): replies out of order, the ways a connection ends, messages
// over the limit or for ids that wait for nothing, the handshake's headers and
// extension offer, deflated replies, and TLS with a test certificate.
#include "jsonrpc/ws_client.h"

#include <gtest/gtest.h>

#include <string>

#include "dravent/loop_support.h"
#include "dravent/streams/tls_support.h"
#include "dravent/transports/transport_support.h"
#include "jsonrpc/endpoint_support.h"

namespace ravo {
namespace {

using testing::Json;
using testing::ScriptedEndpoint;

std::string messages(const std::vector<std::string>& rows, bool compression = false,
                     const std::string& tls = "") {
  std::string t = "{" + (tls.empty() ? "" : "\"tls\":" + tls + ",") +
                  "\"compression\":" + (compression ? "true" : "false") + ",\"messages\":[";
  for (size_t i = 0; i < rows.size(); ++i) t += (i ? "," : "") + rows[i];
  return t + "]}";
}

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
    if (!testing::endpointAvailable()) GTEST_SKIP() << "node or tests/interop/eth is not installed";
  }
  void TearDown() override {
    for (auto& c : clients_) waitFor(c->close());
    clients_.clear();
    if (testing::endpointAvailable()) testing::TransportTest::TearDown();
  }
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
    for (int i = 0; i < n; ++i) {
      Json m;
      ASSERT_TRUE(testing::eventually([&] {
        m = endpoint.nextRequest(std::chrono::seconds(0));
        return m.kind == Json::Object;
      }, seconds(30)));
    }
  }
  std::vector<std::string> upgradeHeader(const std::string& name) const {
    Json wrapped;
    wrapped.kind = Json::Object;
    wrapped.obj["headers"] = upgrade;
    return testing::headerValues(wrapped, name);
  }

  int disconnects = 0;
  Json upgrade;

 private:
  std::vector<RpcWebSocketClientRef> clients_;
};

TEST_F(RpcWebSocketClientTest, RepliesInReverseOrder) {
  ScriptedEndpoint endpoint(messages({R"({"hold":true})", "{}"}));
  auto c = client(endpoint);
  auto a = c->call("eth_chainId", {});
  auto b = c->call("eth_gasPrice", {});
  ASSERT_EQ(outcome(a), "ok");
  ASSERT_EQ(outcome(b), "ok");
  EXPECT_EQ(a.value().text, R"("eth_chainId")");
  EXPECT_EQ(b.value().text, R"("eth_gasPrice")");
  EXPECT_EQ(upgradeHeader("origin"), std::vector<std::string>{"http://localhost"});
  EXPECT_TRUE(upgradeHeader("sec-websocket-extensions").empty());
}

TEST_F(RpcWebSocketClientTest, ZeroLengthMessageEndsTheConnection) {
  ScriptedEndpoint endpoint(messages({R"({"hold":true})", R"({"send":[""]})"}));
  auto c = client(endpoint);
  auto a = c->call("a", {});
  auto b = c->call("b", {});
  EXPECT_EQ(outcome(a), "Transport was closed while waiting for response");
  EXPECT_EQ(outcome(b), "Transport was closed while waiting for response");
  ASSERT_TRUE(testing::eventually([&] { return disconnects == 1; }, seconds(30)));
  EXPECT_FALSE(c->transport);
  EXPECT_EQ(outcome(c->call("c", {})), kTransportNotInitialised);
}

TEST_F(RpcWebSocketClientTest, MessageOverTheLimit) {
  ScriptedEndpoint endpoint(messages({R"({"hold":true})", R"({"bytes":100})"}));
  auto c = client(endpoint, {}, {}, false, 64);
  auto a = c->call("a", {});
  auto b = c->call("b", {});
  EXPECT_EQ(outcome(a), "Max message size exceeded");
  EXPECT_EQ(outcome(b), "Max message size exceeded");
  ASSERT_TRUE(testing::eventually([&] { return disconnects == 1; }, seconds(30)));
}

TEST_F(RpcWebSocketClientTest, ReplyForNoWaitingIdFailsWhatWaits) {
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
  awaitMessages(endpoint, 2);
  waitFor(c->close());
  EXPECT_EQ(outcome(a), "cancelled");
  EXPECT_EQ(outcome(b), "cancelled");
  EXPECT_EQ(disconnects, 1);
  EXPECT_EQ(outcome(c->call("c", {})), kTransportNotInitialised);
  EXPECT_EQ(outcome(c->callBatch(RequestBatchTx::ofMany({}))), kTransportNotInitialised);
}

TEST_F(RpcWebSocketClientTest, HandshakeHeaders) {
  ScriptedEndpoint endpoint(messages({"{}"}));
  auto hook = [] {
    return std::vector<std::pair<std::string, std::string>>{{"X-Key", "one"}, {"X-Key", "two"}};
  };
  client(endpoint, hook, HttpTable::init({{"Origin", "https://app.example"}}));
  EXPECT_EQ(upgradeHeader("origin"), std::vector<std::string>{"https://app.example"});
  std::vector<std::string> keys = upgradeHeader("x-key");
  ASSERT_FALSE(keys.empty());
  std::string joined;
  for (const auto& k : keys) joined += (joined.empty() ? "" : ",") + k;
  EXPECT_EQ(joined, "one,two");
}

TEST_F(RpcWebSocketClientTest, DeflatedReplies) {
  ScriptedEndpoint endpoint(messages({"{}"}, true));
  auto c = client(endpoint, {}, {}, true);
  EXPECT_EQ(upgradeHeader("sec-websocket-extensions"),
            std::vector<std::string>{"permessage-deflate; client_max_window_bits=15"});
  auto a = c->call("eth_chainId", RequestParamsTx::ofPositional({RawJson{std::string(3000, '1')}}));
  ASSERT_EQ(outcome(a), "ok");
  EXPECT_EQ(a.value().text, R"("eth_chainId")");
}

TEST_F(RpcWebSocketClientTest, SecureSessionsFollowTheTlsFlags) {
  const auto& m = testing::TlsMaterial::get();
  ScriptedEndpoint endpoint(messages({"{}"}, false,
                                     R"({"cert":")" + m.path("chain-ec.pem") + R"(","key":")" +
                                         m.path("leaf-ec.key") + R"("})"));
  auto trusting = client(endpoint, {}, {}, false, kRpcMaxMessageSize, "wss",
                         {TLSFlags::NoVerifyHost, TLSFlags::NoVerifyServerName});
  EXPECT_EQ(outcome(trusting->call("a", {})), "ok");

  auto checking = newRpcWebSocketClient();
  EXPECT_NE(outcome(checking->connect(endpoint.url("wss"))), "ok");
  EXPECT_FALSE(checking->transport);
  waitFor(checking->close());
}

}  // namespace
}  // namespace ravo
