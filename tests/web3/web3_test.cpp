// The Web3 client on a client whose replies the test hands in: nonces shared
// by concurrent first callers and never given back, the requests sendData
// makes with and without a key, receipt polling, the notification hook, the
// URL schemes, and a sentinel key that must appear in nothing it sends.
#include "web3/web3.h"

#include <gtest/gtest.h>

#include <string>

#include "discovery/eth/rlp.h"
#include "dravent/asyncfutures.h"
#include "dravent/loop_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "json_lite.h"
#include "web3/replied_client.h"

namespace ravo {
namespace {

using testing::Json;
using testing::RepliedClient;

// A key whose text is easy to search for.
const std::string kSentinel = "5e" + std::string(60, 'a') + "5e";

EthPrivateKey sentinelKey() {
  return EthPrivateKey::fromHex(kSentinel).value();
}

// Indices start at 0 but request ids at 1, so `sent[1]` is answered with id 2. `at` throws if that
// request has not been made yet.
Json request(const RepliedClient& c, size_t i) {
  return Json::parse(c.sent.at(i));
}

// The nonce of a raw legacy transaction sent with eth_sendRawTransaction.
uint64_t nonceOfRaw(const Json& sent) {
  // The nonce is the first item of a legacy list, so one read reaches it. A typed transaction
  // would not fit here: it starts with a type byte and its first item is the chain id.
  Bytes raw = hexToSeqByte(sent["params"][0].str);
  Rlp r(raw);
  EXPECT_TRUE(r.enterList());
  return r.read<uint64_t>();
}

TEST(Web3Client, ConcurrentFirstNoncesShareOneQuery) {
  auto c = makeRc<RepliedClient>();
  auto web3 = newWeb3(c);
  web3->setPrivateKey(sentinelKey());
  auto first = web3->nextNonce();
  // Asked before the first query is answered, this call must wait for that query instead of
  // sending another.
  auto second = web3->nextNonce();
  ASSERT_EQ(c->sent.size(), 1u);
  Json q = request(*c, 0);
  EXPECT_EQ(q["method"].str, "eth_getTransactionCount");
  EXPECT_EQ(q["params"][0].str, to0xHex(to<EthAddress>(sentinelKey().toPublicKey())));
  EXPECT_EQ(q["params"][1].str, "latest");
  // A count of 5 goes to the first caller as it is; the second gets 6, and the later call gets 7
  // from the local counter, with no new request.
  c->reply(R"("0x5")");
  EXPECT_EQ(waitFor(first).value, 5u);
  EXPECT_EQ(waitFor(second).value, 6u);
  EXPECT_EQ(waitFor(web3->nextNonce()).value, 7u);
  EXPECT_EQ(c->sent.size(), 1u);
}

TEST(Web3Client, ConcurrentFirstSendsTakeOneCountAndTwoNonces) {
  auto c = makeRc<RepliedClient>();
  auto web3 = newWeb3(c);
  web3->setPrivateKey(sentinelKey());
  const EthAddress to = EthAddress::fromHex(std::string(40, '3'));
  auto a = web3->sendData(to, web3->defaultAccount, {}, u256(1), 21000, 1, std::nullopt);
  auto b = web3->sendData(to, web3->defaultAccount, {}, u256(2), 21000, 1, std::nullopt);
  // Both sends are held up by the one count query; neither transaction can be signed before its
  // nonce is known.
  ASSERT_EQ(c->sent.size(), 1u);
  c->reply(R"("0x20")");
  // The sends resume on the event loop after the reply, so the two raw transactions have to be
  // waited for.
  ASSERT_TRUE(testing::eventually([&] { return c->sent.size() == 3; }));
  EXPECT_EQ(nonceOfRaw(request(*c, 1)), 0x20u);
  EXPECT_EQ(nonceOfRaw(request(*c, 2)), 0x21u);
  // The ids are given because `reply` without one answers just the latest request, and two are
  // open here.
  c->reply("\"0x" + std::string(64, '1') + "\"", 2);
  c->reply("\"0x" + std::string(64, '2') + "\"", 3);
  waitFor(a);
  waitFor(b);
}

TEST(Web3Client, NonceOfARefusedTransactionIsNotGivenBack) {
  testing::LogCapture capture;
  // The most detailed level makes the search for the key at the end cover as much log output as
  // possible.
  setLogLevel(LogLevel::TRACE);
  auto c = makeRc<RepliedClient>();
  auto web3 = newWeb3(c);
  web3->setPrivateKey(sentinelKey());
  const EthAddress contract = EthAddress::fromHex(std::string(40, '1'));

  auto refused = web3->sendData(contract, web3->defaultAccount, {0x01}, u256(0), 100000, 0,
                                std::nullopt);
  c->reply(R"("0x9")");
  ASSERT_TRUE(testing::eventually([&] { return c->sent.size() == 2; }));
  // Id 2 is the raw transaction carrying nonce 9; id 1 was the count query. The error is passed in
  // as a whole reply because `reply` builds only results.
  ASSERT_TRUE(c->processMessage(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"nonce too low"}})")
                  .isOk());
  pollFor(refused);
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(errorMsg(refused.error()), R"({"code":-32000,"message":"nonce too low"})");

  auto accepted = web3->sendData(contract, web3->defaultAccount, {0x02}, u256(0), 100000, 0,
                                 std::nullopt);
  // Three requests in all, count, refused and accepted, show that the refusal did not lead to a
  // second count query. The new transaction takes nonce 10, though 9 was never accepted.
  ASSERT_TRUE(testing::eventually([&] { return c->sent.size() == 3; }));
  const std::string hash = "\"0x" + std::string(64, 'e') + "\"";
  c->reply(hash);
  EXPECT_EQ(to0xHex(waitFor(accepted)), "0x" + std::string(64, 'e'));

  EXPECT_EQ(request(*c, 1)["method"].str, "eth_sendRawTransaction");
  EXPECT_EQ(nonceOfRaw(request(*c, 1)), 9u);
  EXPECT_EQ(nonceOfRaw(request(*c, 2)), 10u);
  for (const auto& text : c->sent) EXPECT_EQ(text.find(kSentinel), std::string::npos);
  EXPECT_EQ(errorMsg(refused.error()).find(kSentinel), std::string::npos);
  auto lines = capture.text();
  for (const auto& l : capture.json()) lines.push_back(l);
  // An empty capture would make the search below pass without looking at anything.
  EXPECT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l.find(kSentinel), std::string::npos) << l;
}

TEST(Web3Client, WithoutAKeyTheEndpointSigns) {
  auto c = makeRc<RepliedClient>();
  auto web3 = newWeb3(c);
  // With no key set, the first request is already the transaction: no count is asked for, and the
  // nonce goes out as null. Unset fields are written as null, not left out, and 21000 becomes
  // 0x5208.
  auto sent = web3->sendData(EthAddress::fromHex(std::string(40, '2')), EthAddress{}, {0xab},
                             u256(0), 21000, 0, std::nullopt);
  ASSERT_EQ(c->sent.size(), 1u);
  EXPECT_EQ(c->sent[0],
            R"({"jsonrpc":"2.0","id":1,"method":"eth_sendTransaction","params":[{"from":"0x)" +
                std::string(40, '0') +
                R"(","to":"0x2222222222222222222222222222222222222222","gas":"0x5208",)"
                R"("gasPrice":null,"maxFeePerGas":null,"maxPriorityFeePerGas":null,"value":"0x0",)"
                R"("nonce":null,"data":"0xab","accessList":null,"chainId":null,)"
                R"("maxFeePerBlobGas":null,"blobVersionedHashes":null,"blobs":null,)"
                R"("commitments":null,"proofs":null,"authorizationList":null}]})");
  c->reply("\"0x" + std::string(64, '0') + "\"");
  EXPECT_EQ(waitFor(sent), Hash32{});
}

TEST(Web3Client, ReceiptPolledUntilMined) {
  auto c = makeRc<RepliedClient>();
  auto web3 = newWeb3(c);
  auto receipt = web3->getMinedTransactionReceipt(Hash32{});
  // A null result means the receipt is not there yet. The future stays unfinished and the client
  // asks again, which shows as a second request.
  c->reply("null");
  ASSERT_TRUE(testing::eventually([&] { return c->sent.size() == 2; }, seconds(30)));
  EXPECT_FALSE(receipt.finished());
  c->reply(R"({"status":"0x1","blockNumber":"0x2"})");
  EXPECT_EQ(waitFor(receipt).blockNumber.value, 2u);

  auto never = web3->getMinedTransactionReceipt(Hash32{});
  c->reply("null");
  // Counting goes on from the first half: requests 3 and 4 are answered with null and 5 stays
  // open. The cancel therefore arrives while a request is waiting, and must end the polling there.
  ASSERT_TRUE(testing::eventually([&] { return c->sent.size() == 4; }, seconds(30)));
  c->reply("null");
  ASSERT_TRUE(testing::eventually([&] { return c->sent.size() == 5; }, seconds(30)));
  waitFor(cancelAndWait(never));
  EXPECT_TRUE(never.cancelled());
}

TEST(Web3Client, NotificationHook) {
  auto c = makeRc<RepliedClient>();
  auto web3 = newWeb3(c);
  // Calls the hook directly and turns its three outcomes into text: an error, true for a message
  // left to the caller, and false for one the hook has dealt with.
  auto hook = [&](std::string_view text) {
    auto r = c->onProcessMessage(*c, text);
    return r.isErr() ? "error: " + r.error() : r.value() ? "pass" : "consumed";
  };
  struct Row {
    std::string text;
    std::string result;
  };
  // No subscription is registered while these rows run, so the first event is consumed though
  // nobody waits for it. The batch fails because the hook expects an object, and the reply passes
  // because it has an id and no method.
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":"0x9","result":{}}})",
       "consumed"},
      {R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"result":{}}})", "error: "},
      {R"({"jsonrpc":"2.0","method":"eth_subscription","params":{"subscription":5}})",
       "error: string expected"},
      {R"({"jsonrpc":"2.0","method":"other","params":[1]})", "consumed"},
      {R"({"jsonrpc":"2.0","id":1,"result":"0x1"})", "pass"},
      {R"([{"jsonrpc":"2.0","id":1,"result":"0x1"}])", "error: '{' expected"},
  };
  for (const auto& row : rows) EXPECT_EQ(hook(row.text), row.result) << row.text;

  auto sub = makeRc<Subscription>();
  sub->id = "0x9";
  web3->subscriptions["0x9"] = sub;
  // The same text as the first row now finds its subscription, and the raw JSON of "result" is
  // queued there.
  EXPECT_EQ(hook(rows[0].text), "consumed");
  ASSERT_EQ(sub->pendingEvents.size(), 1u);
  EXPECT_EQ(sub->pendingEvents[0].text, "{}");
}

TEST(Web3Client, UrlSchemesCompareExactly) {
  // Scheme names are matched with their case, so HTTP is as unknown as ipc. The error comes
  // through the returned future, which is why it is polled and then examined.
  for (const char* url : {"HTTP://127.0.0.1:1", "WSS://127.0.0.1:1", "ipc:///tmp/geth.ipc"}) {
    auto made = newWeb3(url);
    pollFor(made);
    ASSERT_TRUE(made.failed()) << url;
    EXPECT_EQ(errorMsg(made.error()), "Unknown web3 url scheme") << url;
  }
}

// A word is 32 bytes, big-endian, so 1 lands in the last byte. Four 64-bit words of all ones fill
// the array with 0xff.
TEST(Web3Client, EncodeOneWord) {
  std::array<uint8_t, 32> one{};
  one[31] = 1;
  EXPECT_EQ(encode(u256(1)), one);
  UInt256 max;
  max.words = {~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}};
  std::array<uint8_t, 32> ff;
  ff.fill(0xff);
  EXPECT_EQ(encode(max), ff);
}

}  // namespace
}  // namespace ravo
