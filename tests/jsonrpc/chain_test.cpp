// The HTTP and WebSocket clients against a real local chain (anvil): the
// first three calls of a fresh client, with ids 1, 2 and 3, answered as the
// chain answers them.
#include <gtest/gtest.h>

#include <string>

#include "dravent/transports/transport_support.h"
#include "jsonrpc/anvil_support.h"
#include "jsonrpc/http_client.h"
#include "jsonrpc/ws_client.h"
#include "test_support.h"

namespace ravo {
namespace {

// The three calls, and what the chain must answer.
void expectChainAnswers(RpcClient& c) {
  RawJson chainId = waitFor(c.call("eth_chainId", {}));
  EXPECT_EQ(chainId.text, R"("0x539")");
  RawJson gasPrice = waitFor(c.call("eth_gasPrice", {}));
  EXPECT_EQ(gasPrice.text.rfind("\"0x", 0), 0u) << gasPrice.text;
  RawJson empty = waitFor(c.call(
      "eth_call",
      RequestParamsTx::ofPositional({RawJson{R"({"to":"0x00000000000000000000000000000000000000aa","data":"0x"})"},
                                     RawJson{R"("latest")"}})));
  EXPECT_EQ(empty.text, R"("0x")");
  EXPECT_EQ(c.lastId, 3);
}

class ChainTest : public testing::TransportTest {
 protected:
  void SetUp() override {
    RAVO_REQUIRE(testing::anvilAvailable(), "tests/interop/eth is not installed");
    anvil_.emplace();
    ASSERT_NE(anvil_->port(), 0) << "anvil did not start";
  }
  void TearDown() override {
    anvil_.reset();
    if (testing::anvilAvailable()) testing::TransportTest::TearDown();
  }
  const testing::Anvil& anvil() const { return *anvil_; }

 private:
  std::optional<testing::Anvil> anvil_;
};

TEST_F(ChainTest, OverHttp) {
  auto c = newRpcHttpClient();
  waitFor(c->connect(anvil().url()));
  expectChainAnswers(*c);
  waitFor(c->close());
}

TEST_F(ChainTest, OverWebSocket) {
  auto c = newRpcWebSocketClient();
  int disconnects = 0;
  c->onDisconnect = [&] { ++disconnects; };
  waitFor(c->connect(anvil().url("ws")));
  expectChainAnswers(*c);
  waitFor(c->close());
  EXPECT_EQ(disconnects, 1);
}

}  // namespace
}  // namespace ravo
