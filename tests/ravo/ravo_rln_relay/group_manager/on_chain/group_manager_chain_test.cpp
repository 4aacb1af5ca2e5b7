// The on-chain group manager against our membership contract on anvil (the
// preset's chain id), on a hand-moved clock: a credential registered by the
// fixture loaded from its keystore, root tracking following registrations,
// proofs made from the cached path and verified against the window, and
// registration by a transaction signed here.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/loop_support.h"
#include "dravent/manual_loop_clock.h"
#include "dravent/transports/transport_support.h"
#include "foundation/metrics_support.h"
#include "json_lite.h"
#include "ravo/ravo_rln_relay/conversion_utils.h"
#include "ravo/ravo_rln_relay/group_manager/on_chain/chain_support.h"
#include "ravo/ravo_rln_relay/group_manager/on_chain/group_manager.h"
#include "ravo/ravo_rln_relay/group_manager/on_chain/rpc_wrapper.h"
#include "ravo/ravo_rln_relay/protocol_metrics.h"
#include "ravo/ravo_core/time.h"
#include "ravo/ravo_rln_relay/rln/wrappers.h"
#include "ravo/ravo_rln_relay/rln_relay.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::Json;
using testing::ManualLoopClock;

const std::string kKey = "0x" + std::string(63, '2') + "9";

Json rawCall(const RpcClientRef& c, const std::string& method, std::vector<std::string> params) {
  std::vector<RawJson> list;
  for (auto& p : params) list.push_back(RawJson{std::move(p)});
  RawJson r = waitFor(c->call(method, RequestParamsTx::ofPositional(std::move(list))));
  return Json::parse(r.text);
}

double registeredMemberships() {
  double v = -1;
  rlnNumberRegisteredMemberships().collect(
      [&](std::string_view name, std::span<const std::string>, std::span<const std::string> labels,
          double value, auto) {
        if (name == "ravo_rln_number_registered_memberships" && labels.empty()) v = value;
      });
  return v;
}

class OnchainGroupManagerChainTest : public testing::TransportTest {
 protected:
  void SetUp() override {
    RAVO_REQUIRE(testing::rlnChainAvailable(), "tests/interop/eth is not installed");
    chain_.emplace();
    ASSERT_NE(chain_->anvil().port(), 0) << "anvil did not start";
  }
  void TearDown() override {
    for (auto& g : managers_) waitFor(g->stop());
    managers_.clear();
    chain_.reset();
    if (testing::rlnChainAvailable()) testing::TransportTest::TearDown();
  }

  Rc<OnchainGroupManager> manager(const testing::FixtureMember* member,
                                  std::optional<std::string> key = std::nullopt) {
    OnchainGroupManagerConf conf;
    conf.ethClientUrls = {chain_->anvil().url("ws")};
    conf.ethContractAddress = chain_->contract;
    conf.chainId = u256(testing::kRlnChainId);
    conf.ethPrivateKey = std::move(key);
    conf.userMessageLimit = 1;
    if (member) {
      conf.keystorePath = member->keystore;
      conf.keystorePassword = member->password;
    }
    auto rln = createRLNInstance(20);
    EXPECT_TRUE(rln.isOk());
    auto g = makeRc<OnchainGroupManager>(std::move(conf), std::move(rln.value()),
                                         [this](std::string m) { fatal.push_back(m); }, clock->clock());
    managers_.push_back(g);
    return g;
  }
  // Runs a registration: the receipt's polls and the retries' pauses wait on
  // the clock beside the wait's own limit.
  template <class F>
  void drive(const F& fut) {
    for (int i = 0; i < 2000 && !fut.finished(); ++i) {
      // A pause or a receipt poll is due; the wait's own limit is minutes away.
      testing::eventually(
          [&] {
            return fut.finished() ||
                   (clock->sleeping() > 0 && clock->nextWake() - clock->at <= seconds(4));
          },
          seconds(20));
      if (!fut.finished()) clock->advance(milliseconds(500));
    }
  }
  bool pollDue() {
    return testing::eventually(
        [&] { return clock->sleeping() == 1 && clock->nextWake() - clock->at == seconds(5); },
        seconds(30));
  }
  // A membership the test adds itself, sent from one of anvil's own unlocked
  // accounts and awaited until mined: one more change of the contract's
  // root, which it answers.
  MerkleNode registerOther(const Rc<OnchainGroupManager>& g, uint64_t commitment) {
    RpcClientRef provider = (*g->ethRpc)->provider;
    Json accounts = rawCall(provider, "eth_accounts", {});
    const std::string data = to0xHex(ByteView(registerCallData(u256(commitment), 1, {})));
    Json hash = rawCall(provider, "eth_sendTransaction",
                        {R"({"from":")" + accounts.arr.at(0).str + R"(","to":")" + chain_->contract +
                         R"(","gas":")" + encodeQuantity(kRegistrationGasLimit) + R"(","data":")" +
                         data + R"("})"});
    Json receipt;
    EXPECT_TRUE(testing::eventually(
        [&] {
          receipt = rawCall(provider, "eth_getTransactionReceipt", {"\"" + hash.str + "\""});
          return receipt.kind != Json::Null;
        },
        seconds(60)));
    EXPECT_EQ(receipt["status"].str, "0x1");
    auto root = waitFor(g->fetchMerkleRoot());
    EXPECT_TRUE(root.isOk());
    return UInt256ToField(root.isOk() ? root.value() : u256(0));
  }
  // Lets `g`'s tracking poll until its newest root is `root`.
  bool polledUpTo(const Rc<OnchainGroupManager>& g, const MerkleNode& root) {
    for (int i = 0; i < 10; ++i) {
      if (!pollDue()) return false;
      clock->advance(seconds(5));
      if (testing::eventually([&] { return g->validRoots.back() == root; }, seconds(10)))
        return pollDue();
    }
    return false;
  }

  Rc<ManualLoopClock> clock = makeRc<ManualLoopClock>();
  std::vector<std::string> fatal;
  std::optional<testing::RlnChain> chain_;
  std::vector<Rc<OnchainGroupManager>> managers_;
};

TEST_F(OnchainGroupManagerChainTest, CredentialTrackingAndProofs) {
  ASSERT_TRUE(chain_->run({{"alice", 5, "alice's password"}, {"bob", 2, std::nullopt}}, 20));
  const testing::FixtureMember& alice = chain_->members[0];
  auto g = manager(&alice);
  auto init = waitFor(g->init());
  ASSERT_TRUE(init.isOk()) << init.error();
  EXPECT_EQ(g->rlnRelayMaxMessageLimit, 20u);
  EXPECT_EQ(g->membershipIndex, std::optional<MembershipIndex>(alice.index));
  EXPECT_EQ(g->userMessageLimit, std::optional<uint64_t>(5));
  ASSERT_TRUE(g->idCredentials.has_value());
  EXPECT_EQ(toHex(g->idCredentials->idCommitment), alice.idCommitment);

  auto tracking = g->trackRootChanges();
  ASSERT_TRUE(pollDue());
  ASSERT_EQ(g->validRoots.size(), 1u);
  EXPECT_EQ(toHex(ByteView(g->validRoots.back())), chain_->root);
  auto path = waitFor(g->fetchMerkleProofElements());
  ASSERT_TRUE(path.isOk());
  EXPECT_EQ(g->merkleProofCache, path.value());
  EXPECT_EQ(g->merkleProofCache.size(), 640u);
  EXPECT_EQ(registeredMemberships(), 2);

  // A proof from the credential and the cached path verifies against the window.
  const Bytes signal = toBytes("a message of alice");
  const Epoch epoch = toEpoch(123456);
  auto proof = g->generateProof(signal, epoch, 4, DefaultRlnIdentifier);
  ASSERT_TRUE(proof.isOk()) << proof.error();
  EXPECT_EQ(proof.value().merkleRoot, g->validRoots.back());
  EXPECT_EQ(proof.value().epoch, epoch);
  auto verdict = g->verifyProof(signal, proof.value());
  ASSERT_TRUE(verdict.isOk()) << verdict.error();
  EXPECT_TRUE(verdict.value());
  RateLimitProof altered = proof.value();
  altered.externalNullifier[0] ^= 1;
  EXPECT_TRUE(g->verifyProof(signal, altered).value());
  EXPECT_FALSE(g->verifyProof(toBytes("another message"), proof.value()).value());

  // A registration moves the root; the proof's root stays in the window until
  // it is pushed out.
  ASSERT_TRUE(chain_->run({{"carol", 1, std::nullopt}}));
  clock->advance(seconds(5));
  ASSERT_TRUE(testing::eventually([&] { return g->validRoots.size() == 2; }, seconds(30)));
  ASSERT_TRUE(pollDue());
  EXPECT_EQ(registeredMemberships(), 3);
  EXPECT_TRUE(g->verifyProof(signal, proof.value()).value());
  EXPECT_NE(g->merkleProofCache, path.value());
  g->validRoots.pop_front();
  EXPECT_FALSE(g->verifyProof(signal, proof.value()).value());

  g->merkleProofCache.resize(33);
  auto bad = g->generateProof(signal, epoch, 0, DefaultRlnIdentifier);
  EXPECT_EQ(bad.isErr() ? bad.error() : "ok", "Invalid merkle proof cache length");
  waitFor(g->stop());
  EXPECT_TRUE(tracking.finished());
}

// From the first poll on, each change of the contract's root joins the
// window; after 52 changes it holds the newest 51, and the path and the gauge
// follow the contract.
TEST_F(OnchainGroupManagerChainTest, WindowOfTheNewestRootsAfter52Changes) {
  ASSERT_TRUE(chain_->run({{"alice", 1, "alice's password"}, {"bob", 1, std::nullopt}}, 20));
  auto g = manager(&chain_->members[0]);
  ASSERT_TRUE(waitFor(g->init()).isOk());
  auto tracking = g->trackRootChanges();
  ASSERT_TRUE(pollDue());
  ASSERT_EQ(g->validRoots.size(), 1u);
  std::vector<MerkleNode> roots{g->validRoots.back()};
  EXPECT_EQ(toHex(ByteView(roots[0])), chain_->root);

  for (uint64_t change = 1; change <= 52; ++change) {
    roots.push_back(registerOther(g, 1000 + change));
    ASSERT_NE(roots.back(), roots[roots.size() - 2]) << change;
    ASSERT_TRUE(polledUpTo(g, roots.back())) << change;
    ASSERT_EQ(g->validRoots.size(), std::min<size_t>(change + 1, 51)) << change;
  }
  EXPECT_EQ(g->validRoots, std::deque<MerkleNode>(roots.end() - 51, roots.end()));
  EXPECT_EQ(g->indexOfRoot(roots[0]), -1);
  EXPECT_EQ(g->indexOfRoot(roots[1]), -1);
  EXPECT_EQ(g->indexOfRoot(roots[2]), 0);
  auto path = waitFor(g->fetchMerkleProofElements());
  ASSERT_TRUE(path.isOk());
  EXPECT_EQ(g->merkleProofCache, path.value());
  EXPECT_EQ(registeredMemberships(), 54);
  waitFor(g->stop());
  EXPECT_TRUE(tracking.finished());
}

// A message proved against the root of its time is accepted while that root
// is in the receiver's window, the oldest one included, and refused for its
// root once one more change has pushed it out; a proof over the new path is
// accepted. The receiver's clock stands still, so only the root decides.
TEST_F(OnchainGroupManagerChainTest, AProofWhoseRootLeftTheWindowIsRefused) {
  ASSERT_TRUE(chain_->run({{"alice", 2, "alice's password"}, {"bob", 2, "bob's password"}}, 20));
  auto a = manager(&chain_->members[0]);
  auto b = manager(&chain_->members[1]);
  ASSERT_TRUE(waitFor(a->init()).isOk());
  ASSERT_TRUE(waitFor(b->init()).isOk());
  auto refreshPath = [&] {
    auto path = waitFor(a->fetchMerkleProofElements());
    ASSERT_TRUE(path.isOk());
    a->merkleProofCache = path.value();
  };
  refreshPath();
  auto tracking = b->trackRootChanges();
  ASSERT_TRUE(pollDue());

  const double t0 = nowInUnixFloat();
  const RlnRelayClock still{[t0] { return t0; }, clock->clock().sleep};
  RavoRlnConfig conf;
  conf.epochSizeSec = 10;
  conf.userMessageLimit = 2;
  conf.onFatalErrorAction = [this](std::string text) { fatal.push_back(text); };
  auto alice = makeRc<RavoRlnRelay>(conf, a, still);
  auto bob = makeRc<RavoRlnRelay>(conf, b, still);
  auto proved = [&](const std::string& text) {
    RavoMessage m;
    m.payload = toBytes(text);
    m.contentTopic = "/app/1/chat/proto";
    m.timestamp = static_cast<int64_t>(t0 * 1e9);
    auto attached = alice->appendRLNProof(m, t0);
    EXPECT_TRUE(attached.isOk()) << (attached.isErr() ? attached.error() : "");
    return m;
  };
  const RavoMessage early = proved("proved against the first root");
  EXPECT_EQ(bob->validateMessage(early), MessageValidationResult::Valid);

  for (uint64_t change = 1; change <= 51; ++change) {
    const MerkleNode root = registerOther(b, 2000 + change);
    ASSERT_TRUE(polledUpTo(b, root)) << change;
    if (change == 50) {
      ASSERT_EQ(b->indexOfRoot(RateLimitProof::init(early.proof).value().merkleRoot), 0);
      EXPECT_EQ(bob->validateMessage(early), MessageValidationResult::Valid);
    }
  }
  const double refusedBefore = testing::metricSample(rlnInvalidMessagesTotal(), "invalid_root");
  EXPECT_EQ(bob->validateMessage(early), MessageValidationResult::Invalid);
  EXPECT_EQ(testing::metricSample(rlnInvalidMessagesTotal(), "invalid_root"), refusedBefore + 1);

  refreshPath();
  EXPECT_EQ(bob->validateMessage(proved("proved against the newest root")),
            MessageValidationResult::Valid);
  EXPECT_TRUE(fatal.empty());
}

TEST_F(OnchainGroupManagerChainTest, RegistrationByTransaction) {
  ASSERT_TRUE(chain_->run({{"alice", 5, std::nullopt}, {"bob", 2, std::nullopt}}, 20));
  auto g = manager(nullptr, kKey);
  ASSERT_TRUE(waitFor(g->init()).isOk());
  Web3Ref client = *g->ethRpc;
  const EthAddress mine = client->defaultAccount;
  rawCall(client->provider, "anvil_setBalance",
          {"\"" + to0xHex(mine) + "\"", R"("0x56bc75e2d63100000")"});

  std::vector<Membership> told;
  g->onRegister([&](std::vector<Membership> m) -> Future<void> {
    told = std::move(m);
    return Future<void>::completedVoid();
  });
  IdentityCredential credential;
  credential.idCommitment = Bytes(32, 0);
  credential.idCommitment[0] = 0x39;
  credential.idCommitment[1] = 0x30;  // 12345, little-endian
  auto registered = g->register_(credential, 3);
  drive(registered);
  ASSERT_TRUE(registered.finished()) << (fatal.empty() ? "" : fatal.back());
  ASSERT_TRUE(registered.completed()) << errorMsg(registered.error());
  EXPECT_EQ(g->membershipIndex, std::optional<MembershipIndex>(2));
  EXPECT_EQ(g->userMessageLimit, std::optional<uint64_t>(3));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].index, 2u);
  EXPECT_EQ(told[0].rateCommitment, toLeaf(RateCommitment{credential.idCommitment, 3}).value());
  EXPECT_EQ(g->latestIndex, 1u);
  ASSERT_TRUE(g->registrationTxHash.has_value());
  Json tx = rawCall(client->provider, "eth_getTransactionByHash",
                    {"\"" + to0xHex(ByteView(g->registrationTxHash->data)) + "\""});
  EXPECT_EQ(tx["from"].str, to0xHex(mine));
  const std::string v = tx["v"].str;
  EXPECT_TRUE(v == encodeQuantity(2 * testing::kRlnChainId + 35) ||
              v == encodeQuantity(2 * testing::kRlnChainId + 36))
      << v;
  EXPECT_EQ(tx["gas"].str, encodeQuantity(kRegistrationGasLimit));
  ContractWord le{};
  std::copy(credential.idCommitment.begin(), credential.idCommitment.end(), le.begin());
  EXPECT_TRUE(waitFor(g->fetchMembershipStatus(le)).value());

  // A limit above the contract's maximum reverts: mined with status 0.
  credential.idCommitment[2] = 1;
  const Hash32 before = *g->registrationTxHash;
  auto reverted = g->register_(credential, 50);
  drive(reverted);
  ASSERT_TRUE(reverted.failed());
  EXPECT_EQ(errorMsg(reverted.error()), "Transaction failed with status: 0x0");
  ASSERT_TRUE(g->registrationTxHash.has_value());
  EXPECT_NE(*g->registrationTxHash, before);
  EXPECT_EQ(g->membershipIndex, std::optional<MembershipIndex>(2));
  EXPECT_TRUE(fatal.empty());
}

// Two relays of ours made by the production factory, each with its own
// credential from its keystore, on the same contract: a proof attached by
// one is accepted by the other, and a second message under the same epoch
// and id is spam there.
TEST_F(OnchainGroupManagerChainTest, RelaysExchangeProofsOverTheContract) {
  ASSERT_TRUE(chain_->run({{"alice", 2, "alice's password"}, {"bob", 2, "bob's password"}}, 20));
  // The relays' wall clock stops when the message is stamped, so that the
  // two proofs, however long they take, leave it within the time check.
  std::optional<double> stopped;
  RlnRelayClock clock = systemRlnRelayClock();
  clock.now = [&stopped] { return stopped ? *stopped : nowInUnixFloat(); };
  auto relayOf = [&](const testing::FixtureMember& m) -> Rc<RavoRlnRelay> {
    RavoRlnConfig conf;
    conf.ethClientUrls = {chain_->anvil().url("ws")};
    conf.ethContractAddress = chain_->contract;
    conf.chainId = u256(testing::kRlnChainId);
    conf.creds = some(RlnRelayCreds{m.keystore, m.password});
    conf.epochSizeSec = 10;
    conf.userMessageLimit = 2;
    conf.onFatalErrorAction = [this](std::string text) { fatal.push_back(text); };
    auto made =
        waitFor(RavoRlnRelay::new_(conf, std::nullopt, onchainGroupManagerFactory(), clock));
    EXPECT_TRUE(made.isOk()) << made.error();
    return made.isOk() ? made.value() : Rc<RavoRlnRelay>();
  };
  Rc<RavoRlnRelay> alice = relayOf(chain_->members[0]);
  Rc<RavoRlnRelay> bob = relayOf(chain_->members[1]);
  ASSERT_TRUE(alice && bob);
  auto* aliceGm = dynamic_cast<OnchainGroupManager*>(alice->groupManager.get());
  ASSERT_TRUE(testing::eventually(
      [&] {
        return !bob->groupManager->validRoots.empty() && aliceGm->merkleProofCache.size() == 640;
      },
      seconds(30)));

  RavoMessage m;
  m.payload = toBytes("from alice");
  m.contentTopic = "/app/1/chat/proto";
  const double now = nowInUnixFloat();
  stopped = now;
  m.timestamp = static_cast<int64_t>(now * 1e9);
  ASSERT_TRUE(alice->appendRLNProof(m, now).isOk());
  EXPECT_EQ(bob->validateMessageAndUpdateLog(m), MessageValidationResult::Valid);

  RavoMessage again = m;
  again.payload = toBytes("from alice, once more");
  auto sent = RateLimitProof::init(m.proof);
  ASSERT_TRUE(sent.isOk());
  auto reused = aliceGm->generateProof(toRLNSignal(again), sent.value().epoch, 0, DefaultRlnIdentifier);
  ASSERT_TRUE(reused.isOk()) << reused.error();
  again.proof = encode(reused.value()).buffer;
  EXPECT_EQ(bob->validateMessageAndUpdateLog(again), MessageValidationResult::Spam);

  waitFor(alice->stop());
  waitFor(bob->stop());
  EXPECT_FALSE(alice->tasksRunning());
  EXPECT_FALSE(bob->tasksRunning());
  EXPECT_TRUE(fatal.empty());
}

}  // namespace
}  // namespace ravo
