// The seven chain methods on a client whose replies the test hands in: the
// exact request each sends, the typed value each reads, and failures passed on
// as the client reported them.
#include "web3/eth_api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravent/asyncfutures.h"
#include "web3/replied_client.h"

namespace ravo {
namespace {

using testing::RepliedClient;

// "not failed" covers a call that is still pending as well as one that completed, so a comparison
// with an error text fails in both cases.
template <class F>
std::string failure(const F& f) {
  return f.failed() ? errorMsg(f.error()) : "not failed";
}

const std::string kHash = "0x" + std::string(64, 'c');
const std::string kAccount = "0x" + std::string(40, 'd');

TEST(EthMethods, RequestsAndResults) {
  auto c = makeRc<RepliedClient>();

  // Each step keeps this order: the call is started, the reply is handed in, and only then is the
  // future polled. The request ids compared at the end follow from the order of the calls.
  auto chainId = eth_chainId(c);
  c->reply(R"("0x539")");
  ASSERT_TRUE(pollFor(chainId).completed());
  // 0x539 is 1337.
  EXPECT_EQ(chainId.value(), u256(1337));

  auto gasPrice = eth_gasPrice(c);
  c->reply(R"("0x3b9aca00")");
  ASSERT_TRUE(pollFor(gasPrice).completed());
  EXPECT_EQ(gasPrice.value().value, 1000000000u);

  auto count = eth_getTransactionCount(c, EthAddress::fromHex(kAccount), "latest");
  c->reply(R"("0x7")");
  ASSERT_TRUE(pollFor(count).completed());
  EXPECT_EQ(count.value().value, 7u);

  TransactionArgs args;
  args.to = EthAddress::fromHex(kAccount);
  args.data = EthBytes{{0x6d, 0x4c, 0xe6, 0x3c}};
  auto called = eth_call(c, args, "latest");
  // A call that returns nothing is answered with a bare "0x", which reads as empty bytes and not
  // as an error.
  c->reply(R"("0x")");
  ASSERT_TRUE(pollFor(called).completed());
  EXPECT_TRUE(called.value().data.empty());

  auto sentTx = eth_sendTransaction(c, args);
  c->reply("\"" + kHash + "\"");
  ASSERT_TRUE(pollFor(sentTx).completed());
  EXPECT_EQ(sentTx.value(), Hash32::fromHex(kHash));

  auto raw = eth_sendRawTransaction(c, EthBytes{{0xf8, 0x6c}});
  c->reply("\"" + kHash + "\"");
  ASSERT_TRUE(pollFor(raw).completed());

  auto pendingReceipt = eth_getTransactionReceipt(c, Hash32::fromHex(kHash));
  // A receipt not yet there is a completed call with an empty value, so a caller can ask again
  // without handling a failure.
  c->reply("null");
  ASSERT_TRUE(pollFor(pendingReceipt).completed());
  EXPECT_FALSE(pendingReceipt.value().has_value());

  auto receipt = eth_getTransactionReceipt(c, Hash32::fromHex(kHash));
  // An unknown member, a trailing comma and many absent members, and still a receipt.
  c->reply(R"({"status":"0x1","novel":[1,2],"gasUsed":"0x5208",})");
  ASSERT_TRUE(pollFor(receipt).completed());
  ASSERT_TRUE(receipt.value().has_value());
  EXPECT_EQ(receipt.value()->status, Quantity{1});
  EXPECT_EQ(receipt.value()->gasUsed.value, 21000u);

  // Rendered by the same writer the methods use, so this test pins where the arguments go and not
  // how they are written.
  const std::string argsJson = encodeJsonRpc(args);
  // Parameters are positional, and the block tag follows the arguments in eth_call but is absent
  // from eth_sendTransaction.
  EXPECT_EQ(c->sent, (std::vector<std::string>{
                         R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]})",
                         R"({"jsonrpc":"2.0","id":2,"method":"eth_gasPrice","params":[]})",
                         R"({"jsonrpc":"2.0","id":3,"method":"eth_getTransactionCount","params":[")" +
                             kAccount + R"(","latest"]})",
                         R"({"jsonrpc":"2.0","id":4,"method":"eth_call","params":[)" + argsJson +
                             R"(,"latest"]})",
                         R"({"jsonrpc":"2.0","id":5,"method":"eth_sendTransaction","params":[)" +
                             argsJson + "]}",
                         R"({"jsonrpc":"2.0","id":6,"method":"eth_sendRawTransaction","params":["0xf86c"]})",
                         R"({"jsonrpc":"2.0","id":7,"method":"eth_getTransactionReceipt","params":[")" +
                             kHash + R"("]})",
                         R"({"jsonrpc":"2.0","id":8,"method":"eth_getTransactionReceipt","params":[")" +
                             kHash + R"("]})"}));
}

TEST(EthMethods, FailuresPassedOn) {
  auto c = makeRc<RepliedClient>();
  auto raw = eth_sendRawTransaction(c, EthBytes{{0x01}});
  // The message is written out in full because it carries an error and not a result. Processing it
  // succeeds; the failure belongs to the call with that id.
  ASSERT_TRUE(c->processMessage(R"({"jsonrpc":"2.0","id":1,)"
                                R"("error":{"code":-32000,"message":"nonce too low"}})")
                  .isOk());
  pollFor(raw);
  // The error text is the node's error object as it was sent, code included.
  EXPECT_EQ(failure(raw), R"({"code":-32000,"message":"nonce too low"})");
  try {
    // Rethrown to check the type as well, since callers may catch JsonRpcError by name.
    std::rethrow_exception(raw.error());
  } catch (const JsonRpcError&) {
  } catch (...) {
    ADD_FAILURE() << "not the client's error";
  }

  auto price = eth_gasPrice(c);
  // A well-formed reply whose result cannot be read fails the call with the reader's own message.
  c->reply(R"("1a")");
  pollFor(price);
  EXPECT_EQ(failure(price), "Quantity value has invalid leading 0");
  auto id = eth_chainId(c);
  // 65 digits and the prefix make 67 characters, one more than the 66 that fit.
  c->reply("\"0x" + std::string(65, '1') + "\"");
  pollFor(id);
  EXPECT_EQ(failure(id), "String value too long for UInt256: 67");
}

}  // namespace
}  // namespace ravo
