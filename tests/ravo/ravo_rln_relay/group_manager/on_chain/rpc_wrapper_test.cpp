// The membership contract's wire forms (selectors, argument words, register
// call data, reply and event readers) as tables, and the five queries against
// the scripted endpoint over a real socket (empty replies, an address that is
// not hex, an error reply, and the exact call objects sent) and against our
// contract on a local chain.
#include "ravo/ravo_rln_relay/group_manager/on_chain/rpc_wrapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/transports/transport_support.h"
#include "foundation/quillspire/log_test_support.h"
#include "json_lite.h"
#include "jsonrpc/endpoint_support.h"
#include "ravo/ravo_rln_relay/group_manager/on_chain/chain_support.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::Json;
using testing::ScriptedEndpoint;
using testing::LogCapture;

Bytes hex(std::string_view text) {
  return hexToSeqByte(text);
}

// A selector is the first four bytes of the Keccak-256 hash of the signature text, so a changed
// space or type name in a signature gives a different value here.
TEST(OnchainContract, SelectorsFromTheSignatureTexts) {
  const std::pair<std::string_view, std::string> rows[] = {
      {kRootSignature, "ebf0c717"},
      {kNextFreeIndexSignature, "d8826870"},
      {kMerkleProofSignature, "00ffef23"},
      {kMaxMembershipRateLimitSignature, "2058bfea"},
      {kMembershipSetSignature, "686bb1cc"},
      {kRegisterSignature, "6bfdc994"},
  };
  for (const auto& [signature, expected] : rows) {
    auto s = selector(signature);
    EXPECT_EQ(toHex(ByteView(s)), expected) << signature;
  }
  EXPECT_EQ(toHex(ByteView(selector(kRegisterSignature))), toHex(ByteView(kRegisterSelector)));
  EXPECT_EQ(toHex(ByteView(eventTopic(kMembershipRegisteredSignature).data)),
            "09f1fd9af917aa77238ff2affbec28a0028188d74c0d4f974364cd383ce7090a");
}

TEST(OnchainContract, ArgumentWordsAndRegisterCallData) {
  // Each word is 64 hex digits, or 32 bytes, big-endian with the number at the right end.
  EXPECT_EQ(toHex(ByteView(uint40Word(5))), std::string(62, '0') + "05");
  // Only the low 40 bits of the index reach the word.
  EXPECT_EQ(toHex(ByteView(uint40Word((uint64_t{1} << 40) + 7))), std::string(54, '0') + "0000000007");

  Bytes commitment(32);
  // Bytes c0 to df, least significant first. `fieldWord` reverses them, so the word starts with
  // 0xc0 + 31 = 0xdf and ends with 0xc0.
  for (size_t i = 0; i < 32; ++i) commitment[i] = static_cast<uint8_t>(0xc0 + i);
  ContractWord word = fieldWord(commitment);
  EXPECT_EQ(word[0], 0xdf);
  EXPECT_EQ(word[31], 0xc0);

  // 132 bytes are the 4-byte selector and four words: commitment, rate limit, array offset and
  // array length. The limit 20 is 0x14, the offset 0x60 is 96, the size of the three head words,
  // and the length is 0 for the empty list.
  Bytes data = registerCallData(UInt256::fromBytesLE(commitment), 20, {});
  ASSERT_EQ(data.size(), 132u);
  Bytes expected = hex("6bfdc994");
  expected.insert(expected.end(), word.begin(), word.end());
  Bytes tail = hex(std::string(56, '0') + "00000014" + std::string(62, '0') + "60" + std::string(64, '0'));
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(toHex(data), toHex(expected));

  // Each entry to erase adds a word, so 132 + 64 = 196 bytes. Bytes 131, 163 and 195 are the last
  // bytes of the length word and the two entries, where small numbers show.
  const UInt256 erase[] = {u256(1), u256(2)};
  Bytes two = registerCallData(u256(3), 1, erase);
  ASSERT_EQ(two.size(), 196u);
  EXPECT_EQ(two[131], 2);
  EXPECT_EQ(two[163], 1);
  EXPECT_EQ(two[195], 2);
}

TEST(OnchainContract, ReplyReaders) {
  // Only the first word of a longer reply counts: 0x2a is 42 and the word of ff bytes is ignored.
  // A reply shorter than a word is still read as big-endian, and an empty one gives no value.
  Bytes two = hex(std::string(62, '0') + "2a" + std::string(62, 'f') + "ff");
  EXPECT_EQ(readUintReply(two), u256(42));
  EXPECT_EQ(readUintReply(hex("010203")), u256((1 << 16) + (2 << 8) + 3));
  EXPECT_EQ(readUintReply({}), std::nullopt);

  const std::string one = std::string(62, '0') + "01";
  // Membership needs a reply of exactly 32 bytes whose last byte is 1. Two words, 31 bytes and an
  // empty reply all read as false.
  struct Row {
    std::string reply;
    bool member;
  } rows[] = {
      {one, true},
      {one + one, false},
      {std::string(62, '0') + "02", false},
      {std::string(62, 'f') + "01", true},  // the first 31 bytes are not read
      {std::string(60, '0') + "01", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(readMembershipReply(hex(r.reply)), r.member) << r.reply;
}

// Places the event in the third log and leaves the two before it blank, matching the position that
// `readRegistrationEvent` looks at.
ReceiptObject receiptWithEvent(Bytes data, std::vector<Hash32> topics) {
  ReceiptObject r;
  r.logs.resize(3);
  r.logs[2].topics = std::move(topics);
  r.logs[2].data = EthBytes{std::move(data)};
  return r;
}

TEST(OnchainContract, RegistrationEventReader) {
  const Hash32 topic = eventTopic(kMembershipRegisteredSignature);
  // Word 2 holds 2^64 + 9: the index is its low 64 bits.
  Bytes data = hex(std::string(64, '1') + std::string(64, '2') + std::string(47, '0') + "1" +
                   std::string(14, '0') + "09");
  ASSERT_EQ(data.size(), 96u);
  auto index = readRegistrationEvent(receiptWithEvent(data, {topic}));
  ASSERT_TRUE(index.isOk()) << index.error();
  EXPECT_EQ(index.value(), 9u);

  // The rows break one condition at a time: the third log is gone, it has no topic, its topic
  // differs by a single bit, or its data is 95 bytes instead of 96.
  Hash32 other = topic;
  other.data[31] ^= 1;
  ReceiptObject twoLogs = receiptWithEvent(data, {topic});
  twoLogs.logs.pop_back();
  struct Row {
    ReceiptObject receipt;
    std::string error;
  } rows[] = {
      {twoLogs, "register: registration event not found"},
      {receiptWithEvent(data, {}), "register: unexpected event signature"},
      {receiptWithEvent(data, {other}), "register: unexpected event signature"},
      {receiptWithEvent(Bytes(data.begin(), data.end() - 1), {topic}), "register: event data too short"},
  };
  for (const auto& r : rows) {
    auto got = readRegistrationEvent(r.receipt);
    ASSERT_TRUE(got.isErr()) << r.error;
    EXPECT_EQ(got.error(), r.error);
  }
}

const std::string kContract = "0x" + std::string(38, '0') + "ab";
const std::string kAccount = "0x" + std::string(40, 'd');

class OnchainQueriesTest : public testing::TransportTest {
 protected:
  void SetUp() override {
    RAVO_REQUIRE(testing::endpointAvailable(), "tests/interop/eth is not installed");
  }
  // Opens a client for the scripted endpoint and keeps it in `webs_` so that `TearDown` can close
  // it. The default account becomes `from` in the call object, and chain id 59141 appears there as
  // 0xe705.
  ContractCallTarget target(ScriptedEndpoint& endpoint, std::string address = kContract) {
    Web3Ref web3 = waitFor(newWeb3(endpoint.url()));
    web3->defaultAccount = EthAddress::fromHex(kAccount);
    webs_.push_back(web3);
    return ContractCallTarget{web3, std::move(address), u256(59141)};
  }
  // GoogleTest runs this even when `SetUp` stopped the test early; `webs_` is then empty and the
  // base teardown is passed over.
  void TearDown() override {
    for (auto& w : webs_) waitFor(w->close());
    webs_.clear();
    if (testing::endpointAvailable()) testing::TransportTest::TearDown();
  }
  std::vector<Web3Ref> webs_;
};

// Captured text lines holding `message`.
size_t records(const LogCapture& capture, std::string_view message) {
  size_t n = 0;
  for (const auto& line : capture.text()) n += line.find(message) != std::string::npos;
  return n;
}

// Success reads as "ok", so a query that unexpectedly succeeds shows up as a plain text mismatch.
template <class T>
std::string errorOf(const Result<T, std::string>& r) {
  return r.isErr() ? r.error() : "ok";
}

// The recorded request's JSON-RPC body.
Json bodyOf(ScriptedEndpoint& endpoint) {
  // Takes the next recorded request, so calls must follow the order in which the queries were
  // sent. The body is JSON held in a string and needs a second parse.
  Json request = endpoint.nextRequest();
  return Json::parse(request["body"].str);
}

TEST_F(OnchainQueriesTest, EmptyRepliesAndExactCallObjects) {
  // Every call is answered with "0x", a reply of no bytes. The three number queries turn that into
  // an error, the proof query into an empty path, and the membership query into false.
  ScriptedEndpoint endpoint(R"({"rpc": {"*": [{"result": "0x"}]}})");
  ContractCallTarget t = target(endpoint);
  LogCapture capture;
  setLogLevel(LogLevel::TRACE);

  EXPECT_EQ(errorOf(waitFor(fetchMerkleRoot(t))), "No result returned for function call: root()");
  EXPECT_EQ(errorOf(waitFor(fetchNextFreeIndex(t))),
            "No result returned for function call: nextFreeIndex()");
  EXPECT_EQ(errorOf(waitFor(fetchMaxMembershipRateLimit(t))),
            "No result returned for function call: maxMembershipRateLimit()");
  auto path = waitFor(fetchMerkleProofElements(t, 3));
  ASSERT_TRUE(path.isOk());
  EXPECT_TRUE(path.value().empty());
  ContractWord commitment{};
  for (size_t i = 0; i < 32; ++i) commitment[i] = static_cast<uint8_t>(0xc0 + i);
  auto member = waitFor(fetchMembershipStatus(t, commitment));
  ASSERT_TRUE(member.isOk());
  EXPECT_FALSE(member.value());
  // An empty reply is not logged as a failed fetch, even for the queries that return an error.
  for (const auto& line : capture.text()) EXPECT_EQ(line.find("Failed"), std::string::npos) << line;

  std::string commitmentWord;
  // The query takes the commitment least significant byte first, while the call data carries it
  // most significant first, hence the walk from 31 down to 0.
  for (int i = 31; i >= 0; --i) commitmentWord += toHex(ByteView(&commitment[i], 1));
  const std::string datas[] = {"0xebf0c717", "0xd8826870", "0x2058bfea",
                               "0x00ffef23" + std::string(62, '0') + "03",
                               "0x686bb1cc" + commitmentWord};
  // The rows stand in the order of the five queries above, since requests are taken from the
  // endpoint one by one.
  for (const auto& data : datas) {
    Json body = bodyOf(endpoint);
    EXPECT_EQ(body["method"].str, "eth_call");
    ASSERT_EQ(body["params"].arr.size(), 2u);
    const Json& call = body["params"].arr[0];
    EXPECT_EQ(call["from"].str, kAccount);
    EXPECT_EQ(call["to"].str, kContract);
    EXPECT_EQ(call["value"].str, "0x0");
    EXPECT_EQ(call["data"].str, data);
    EXPECT_EQ(call["chainId"].str, "0xe705");
    // Other call fields may be present, but only as null.
    for (const auto& [name, value] : call.obj) {
      if (name != "from" && name != "to" && name != "value" && name != "data" && name != "chainId") {
        EXPECT_EQ(value.kind, Json::Null) << name;
      }
    }
    EXPECT_EQ(body["params"].arr[1].str, "latest");
  }
}

TEST_F(OnchainQueriesTest, ValuesAndErrorReplies) {
  // Replies are chosen by method and selector, so each query gets its own answer whatever the
  // order of calls.
  ScriptedEndpoint endpoint(R"({"rpc": {
      "eth_call ebf0c717": [{"result": "0x)" + std::string(62, '0') + R"(07"}],
      "eth_call d8826870": [{"error": {"code": -32000, "message": "execution reverted"}}],
      "eth_call 2058bfea": [{"result": "0x0102"}],
      "eth_call 00ffef23": [{"result": "0x)" + std::string(640, 'a') + R"("}],
      "eth_call 686bb1cc": [{"result": "0x)" + std::string(62, '0') + R"(01"}]}})");
  ContractCallTarget t = target(endpoint);
  LogCapture capture;
  setLogLevel(LogLevel::TRACE);

  auto root = waitFor(fetchMerkleRoot(t));
  ASSERT_TRUE(root.isOk());
  EXPECT_EQ(root.value(), u256(7));
  // The endpoint's error object is appended to the message as compact JSON, and the failure is
  // logged once.
  EXPECT_EQ(errorOf(waitFor(fetchNextFreeIndex(t))),
            R"(Failed to fetch next free index: {"code":-32000,"message":"execution reverted"})");
  EXPECT_EQ(records(capture, "Failed to fetch next free index"), 1u);
  auto limit = waitFor(fetchMaxMembershipRateLimit(t));
  ASSERT_TRUE(limit.isOk());
  // The two-byte reply 0x0102 reads as 256 + 2 = 258.
  EXPECT_EQ(limit.value(), u256(258));
  auto path = waitFor(fetchMerkleProofElements(t, 1));
  ASSERT_TRUE(path.isOk());
  // The path is counted in bytes: 640 hex digits make 320.
  EXPECT_EQ(path.value().size(), 320u);
  auto member = waitFor(fetchMembershipStatus(t, ContractWord{}));
  ASSERT_TRUE(member.isOk());
  EXPECT_TRUE(member.value());
}

TEST_F(OnchainQueriesTest, AddressThatIsNotHexSendsNothing) {
  ScriptedEndpoint endpoint(R"({"rpc": {"*": [{"result": "0x01"}]}})");
  // The right length for an address, but its last digit is not hex.
  ContractCallTarget bad = target(endpoint, "0x" + std::string(39, '0') + "g");
  LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  std::string got = errorOf(waitFor(fetchMerkleRoot(bad)));
  // `rfind` from position 0 tests for a prefix. The returned message writes "merkle" and the log
  // record "Merkle", so the two are matched separately.
  EXPECT_EQ(got.rfind("Failed to fetch merkle root: ", 0), 0u) << got;
  EXPECT_NE(got.find("hexadecimal"), std::string::npos) << got;
  EXPECT_EQ(records(capture, "Failed to fetch Merkle root"), 1u);
  EXPECT_EQ(errorOf(waitFor(fetchMembershipStatus(bad, ContractWord{}))).rfind(
                "Failed to fetch membership set membership: ", 0),
            0u);

  // Nothing reached the endpoint: the first request it sees is this one.
  ContractCallTarget good = target(endpoint);
  ASSERT_TRUE(waitFor(fetchMerkleRoot(good)).isOk());
  EXPECT_EQ(bodyOf(endpoint)["params"].arr[0]["to"].str, kContract);

  // A target without a client and a proof query without an index both come back as error results.
  EXPECT_EQ(errorOf(waitFor(fetchMerkleRoot(ContractCallTarget{std::nullopt, kContract, {}}))),
            "Ethereum client is not connected");
  EXPECT_EQ(errorOf(waitFor(fetchMerkleProofElements(good, std::nullopt))),
            "membership index is not set");
}

class OnchainQueriesChainTest : public testing::TransportTest {
 protected:
  // The chain is built only after the availability check, which is why it is held in an optional.
  void SetUp() override {
    RAVO_REQUIRE(testing::rlnChainAvailable(), "tests/interop/eth is not installed");
    chain_.emplace();
    ASSERT_NE(chain_->anvil().port(), 0) << "anvil did not start";
  }
  void TearDown() override {
    chain_.reset();
    if (testing::rlnChainAvailable()) testing::TransportTest::TearDown();
  }
  std::optional<testing::RlnChain> chain_;
};

TEST_F(OnchainQueriesChainTest, QueriesOfOurContract) {
  // Two members are registered, so the next free index is 2, and the 20 passed here is what the
  // contract reports as its maximum rate limit.
  ASSERT_TRUE(chain_->run({{"alice", 5, std::nullopt}, {"bob", 2, std::nullopt}}, 20));
  Web3Ref web3 = waitFor(newWeb3(chain_->anvil().url("ws")));
  ContractCallTarget t{web3, chain_->contract, u256(testing::kRlnChainId)};

  auto root = waitFor(fetchMerkleRoot(t));
  ASSERT_TRUE(root.isOk()) << root.error();
  // The contract's root is the one computed off the chain by circomlibjs.
  EXPECT_EQ(toHex(ByteView(root.value().toBytesLE())), chain_->root);
  EXPECT_EQ(waitFor(fetchNextFreeIndex(t)).value(), u256(2));
  EXPECT_EQ(waitFor(fetchMaxMembershipRateLimit(t)).value(), u256(20));

  ContractWord alice{};
  Bytes bytes = hexToSeqByte(chain_->members[0].idCommitment);
  std::copy(bytes.begin(), bytes.end(), alice.begin());
  EXPECT_TRUE(waitFor(fetchMembershipStatus(t, alice)).value());
  // Flipping the lowest bit gives a commitment that was never registered.
  alice[0] ^= 1;
  EXPECT_FALSE(waitFor(fetchMembershipStatus(t, alice)).value());

  auto path = waitFor(fetchMerkleProofElements(t, chain_->members[1].index));
  ASSERT_TRUE(path.isOk());
  // 640 bytes are twenty words of 32 bytes.
  ASSERT_EQ(path.value().size(), 640u);

  // A registration moves the root.
  ASSERT_TRUE(chain_->run({{"carol", 1, std::nullopt}}));
  auto moved = waitFor(fetchMerkleRoot(t));
  ASSERT_TRUE(moved.isOk());
  EXPECT_NE(moved.value(), root.value());
  EXPECT_EQ(waitFor(fetchNextFreeIndex(t)).value(), u256(3));
  // This client is not held by the fixture, so the test closes it itself while the node is still
  // running.
  waitFor(web3->close());
}

}  // namespace
}  // namespace ravo
