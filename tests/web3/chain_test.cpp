// The Web3 client against a real local chain (anvil), over an HTTP URL and a
// WebSocket URL: the fixture contract deployed by the endpoint's signer and
// called, its three events in the receipt, transactions signed here with a
// funded key (nonces from the account's count, EIP-155 or not), and receipts
// awaited while mining is paused.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "dravent/asyncfutures.h"
#include "dravent/loop_support.h"
#include "dravent/transports/transport_support.h"
#include "json_lite.h"
#include "jsonrpc/anvil_support.h"
#include "test_support.h"
#include "web3/eth_api.h"
#include "web3/web3.h"

namespace ravo {
namespace {

using testing::Json;

// The fixture contract's creation code, compiled by solc at set-up.
std::string fixtureBytecode() {
  // The script prints the bytecode to standard output, which is all that is read here.
  std::string cmd = "node " + testing::testdataPath("../interop/eth/compile_fixture.mjs");
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // Partial output of a failed run is dropped, so an empty result is the one sign of failure,
    // whether the command could not start or did not succeed.
    if (pclose(p) != 0) out.clear();
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Each parameter is JSON text already: a string needs its own quotes, while false goes in bare.
// The reply is not put through the typed readers, so a test can look at the exact text the node
// sent.
Json rawCall(const RpcClientRef& c, const std::string& method, std::vector<std::string> params) {
  std::vector<RawJson> list;
  for (auto& p : params) list.push_back(RawJson{std::move(p)});
  RawJson r = waitFor(c->call(method, RequestParamsTx::ofPositional(std::move(list))));
  return Json::parse(r.text);
}

// A contract function is chosen by the first 4 bytes of the Keccak-256 hash of its signature.
Bytes selector(std::string_view signature) {
  Hash32 h = keccak256(byteView(signature));
  return Bytes(h.data.begin(), h.data.begin() + 4);
}

// The selector, then the argument as one 32-byte word: store(uint256) takes 36 bytes and get()
// takes 4.
Bytes callData(std::string_view signature, std::optional<UInt256> arg = std::nullopt) {
  Bytes d = selector(signature);
  if (arg) {
    auto word = encode(*arg);
    d.insert(d.end(), word.begin(), word.end());
  }
  return d;
}

// Events use the whole hash of the signature, where calls use only its start.
Hash32 topic(std::string_view signature) {
  return keccak256(byteView(signature));
}

class Web3ChainTest : public testing::TransportTest,
                      public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    RAVO_REQUIRE(testing::anvilAvailable(), "tests/interop/eth is not installed");
    anvil_.emplace();
    ASSERT_NE(anvil_->port(), 0) << "anvil did not start";
  }
  void TearDown() override {
    // Does nothing if set-up ended before the chain was started.
    anvil_.reset();
    if (testing::anvilAvailable()) testing::TransportTest::TearDown();
  }
  std::optional<testing::Anvil> anvil_;
};

TEST_P(Web3ChainTest, DeployCallAndSend) {
  const std::string bytecode = fixtureBytecode();
  ASSERT_FALSE(bytecode.empty()) << "solc did not compile the fixture";
  Web3Ref web3 = waitFor(newWeb3(anvil_->url(GetParam())));
  int disconnects = 0;
  // Captures a local by reference; the connection is closed at the end of the test, while the
  // counter still exists.
  web3->onDisconnect = [&] { ++disconnects; };
  RpcClientRef provider = web3->provider;
  const EthAddress dev = EthAddress::fromHex(rawCall(provider, "eth_accounts", {})[0].str);

  // Deployed by the endpoint's signer: no key, no "to".
  TransactionArgs deploy;
  deploy.from = dev;
  deploy.gas = Quantity{1000000};
  deploy.data = EthBytes{hexToSeqByte(bytecode)};
  Hash32 deployed = waitFor(web3->send(deploy));
  ReceiptObject created = waitFor(web3->getMinedTransactionReceipt(deployed));
  ASSERT_TRUE(created.contractAddress.has_value());
  const EthAddress contract = *created.contractAddress;

  // Stored through eth_sendTransaction with "gasPrice" and "nonce" null.
  Hash32 stored = waitFor(web3->sendData(contract, dev, callData("store(uint256)", u256(42)),
                                         u256(0), 200000, 0, std::nullopt));
  ReceiptObject r = waitFor(web3->getMinedTransactionReceipt(stored));
  EXPECT_EQ(r.status, Quantity{1});
  EXPECT_EQ(r.from, dev);
  ASSERT_EQ(r.logs.size(), 3u);
  const auto word42 = encode(u256(42));
  for (const auto& log : r.logs) EXPECT_EQ(log.address, contract);
  // An indexed argument travels as a topic of its own, here 42 as a full word, and so the data is
  // empty.
  EXPECT_EQ(r.logs[0].topics, (std::vector<Hash32>{topic("Stored(uint256)"), Hash32{word42}}));
  EXPECT_TRUE(r.logs[0].data.data.empty());
  Hash32 devTopic;
  // An address fills the last 20 bytes of a 32-byte topic, hence the offset of 12.
  std::copy(dev.data.begin(), dev.data.end(), devTopic.data.begin() + 12);
  EXPECT_EQ(r.logs[1].topics, (std::vector<Hash32>{topic("StoredBy(address,uint256)"), devTopic}));
  // The second argument of this event is not indexed, so it is found in the data.
  EXPECT_EQ(r.logs[1].data.data, Bytes(word42.begin(), word42.end()));
  EXPECT_EQ(r.logs[2].topics, std::vector<Hash32>{topic("Touched()")});

  TransactionArgs get;
  get.to = contract;
  get.data = EthBytes{callData("get()")};
  EXPECT_EQ(waitFor(eth_call(provider, get, "latest")).data, Bytes(word42.begin(), word42.end()));

  // Signed here with a funded key of our own.
  web3->setPrivateKey(EthPrivateKey::fromHex(std::string(63, '1') + "7").value());
  const EthAddress mine = to<EthAddress>(web3->privateKey()->toPublicKey());
  // The key is new to the chain and could not pay for gas; this gives its account 100 ether, in
  // wei.
  rawCall(provider, "anvil_setBalance", {"\"" + to0xHex(mine) + "\"", R"("0x56bc75e2d63100000")"});
  // Read before anything is sent, so the transaction in row i must carry nonce count + i.
  const uint64_t count = waitFor(eth_getTransactionCount(provider, mine, "latest")).value;
  const uint64_t price = waitFor(eth_gasPrice(provider)).value;
  const EthAddress payee = EthAddress::fromHex(std::string(40, '7'));

  struct Row {
    std::optional<UInt256> chainId;
    // The lower of the two values "v" can take; the signature's parity may add 1.
    uint64_t v0;
  };
  // Without a chain id "v" is 27 or 28. Under EIP-155 it is twice the id plus 35 or 36, so 1337
  // gives 2709 or 2710.
  const Row rows[] = {{std::nullopt, 27}, {u256(1337), 2 * 1337 + 35}};
  for (size_t i = 0; i < std::size(rows); ++i) {
    Hash32 h = waitFor(web3->sendData(payee, mine, {}, u256(5 + i), 21000, price, rows[i].chainId));
    // Waiting for each receipt lets the account's count move on before the next nonce is taken.
    // The gas of 21000 is the cost of a plain transfer.
    ReceiptObject paid = waitFor(web3->getMinedTransactionReceipt(h));
    EXPECT_EQ(paid.from, mine);
    EXPECT_EQ(paid.status, Quantity{1});
    Json tx = rawCall(provider, "eth_getTransactionByHash", {"\"" + to0xHex(h) + "\""});
    EXPECT_EQ(tx["nonce"].str, encodeQuantity(count + i));
    EXPECT_EQ(tx["value"].str, encodeQuantity(5 + i));
    const std::string v = tx["v"].str;
    EXPECT_TRUE(v == encodeQuantity(rows[i].v0) || v == encodeQuantity(rows[i].v0 + 1)) << v;
  }

  // With mining paused a receipt waits for it.
  rawCall(provider, "evm_setAutomine", {"false"});
  Hash32 held = waitFor(web3->sendData(payee, mine, {}, u256(1), 21000, price, std::nullopt));
  auto waiting = web3->getMinedTransactionReceipt(held);
  waitFor(sleepAsync(milliseconds(1200)));
  EXPECT_FALSE(waiting.finished());
  rawCall(provider, "evm_setAutomine", {"true"});
  // Asks for a block at once, so the held transaction need not wait for another to arrive.
  rawCall(provider, "evm_mine", {});
  EXPECT_EQ(waitFor(waiting).from, mine);

  // A hash that is never mined is polled until the caller gives up.
  auto never = web3->getMinedTransactionReceipt(Hash32::fromHex(std::string(64, 'd')));
  waitFor(sleepAsync(milliseconds(1200)));
  EXPECT_FALSE(never.finished());
  // Ends the polling before the client it uses is closed.
  waitFor(cancelAndWait(never));
  EXPECT_TRUE(never.cancelled());

  waitFor(web3->close());
  // Only the WebSocket URL holds a lasting connection whose end is reported, and it is reported
  // once.
  EXPECT_EQ(disconnects, std::string(GetParam()) == "ws" ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Urls, Web3ChainTest, ::testing::Values("http", "ws"));

}  // namespace
}  // namespace ravo
