// RLN-protected relay end to end: applications of ours made and started with
// the build's protocols (real network, NAT none, each on its own 127.0.0.N)
// over our membership contract on a local chain, each relay node with its
// own registered credential loaded from its keystore. A publishes with
// proofs and serves lightpush; B relays beside it and judges what arrives;
// L is a light client that pushes through A.
#include <gmock/gmock.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "bn254/fp.h"
#include "foundation/metrics_support.h"
#include "ravo/factory/app_fixture.h"
#include "ravo/node/api/lightpush_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/ravo_lightpush/callbacks.h"
#include "ravo/ravo_rln_relay/group_manager/on_chain/chain_support.h"
#include "ravo/ravo_rln_relay/group_manager/on_chain/group_manager.h"
#include "ravo/ravo_rln_relay/protocol_metrics.h"
#include "ravo/ravo_rln_relay/rln_relay.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

using ::testing::HasSubstr;

const PubsubTopic Topic = "/ravo/2/rs/0/0";
const ContentTopic Chat = "/app/1/chat/proto";

std::string addressOf(const Rc<Ravo>& app) {
  return toString(app->node->announcedAddresses.at(0)) + "/p2p/" + toString(peerId(*app->node));
}

std::string textOf(const RavoMessage& m) {
  return std::string(m.payload.begin(), m.payload.end());
}

RavoRlnRelay& rlnOf(const Rc<Ravo>& app) {
  auto* relay = dynamic_cast<RavoRlnRelay*>(app->node->ravoRlnRelay.get());
  RAVO_ASSERT(relay != nullptr, "the application runs our RLN relay");
  return *relay;
}

class RlnE2eTest : public AppTest {
 protected:
  RlnE2eTest() { realNetwork = true; }

  void SetUp() override {
    AppTest::SetUp();
    RAVO_REQUIRE(rlnChainAvailable(), "tests/interop/eth is not installed");
    chain_.emplace();
    ASSERT_NE(chain_->anvil().port(), 0) << "anvil did not start";
  }

  // The build's protocols; with a spam handler, the RLN relay is mounted
  // with it.
  AppEnv env(std::vector<std::string>* spam = nullptr) {
    AppEnv e = appEnv();
    auto real = defaultNodeEnv();
    e.node.factories = real.factories;
    e.node.sizedFactories = real.sizedFactories;
    if (spam)
      e.node.ops.mountRlnRelay = [spam](Rc<RavoNode> n, RavoRlnConfig c) {
        SpamHandler handler = [spam](const RavoMessage& m) { spam->push_back(textOf(m)); };
        return mountRlnRelay(std::move(n), std::move(c), handler);
      };
    return e;
  }

  // A relay node on `ip` with the member's credential, a 10-minute epoch and
  // the member's limit.
  RavoConfRef rlnConf(const std::string& ip, const FixtureMember& member) {
    return conf(ip, [&](RavoConfBuilder& b) {
      b.withRelay(true);
      b.rlnRelayConf.withEnabled(true);
      b.rlnRelayConf.withDynamic(true);
      b.rlnRelayConf.withChainId(kRlnChainId);
      b.rlnRelayConf.withEthClientUrls({chain_->anvil().url("ws")});
      b.rlnRelayConf.withEthContractAddress(chain_->contract);
      b.rlnRelayConf.withCredPath(member.keystore);
      b.rlnRelayConf.withCredPassword(member.password);
      b.rlnRelayConf.withEpochSizeSec(600);
      b.rlnRelayConf.withUserMessageLimit(member.limit);
    });
  }

  static Rc<AppCallbacks> into(std::vector<std::string>* inbox) {
    auto cb = makeRc<AppCallbacks>();
    cb->relayHandler = [inbox](PubsubTopic, RavoMessage m) -> Future<void> {
      inbox->push_back(textOf(m));
      co_return;
    };
    return cb;
  }

  static RavoMessage message(const std::string& text, int64_t timestamp) {
    RavoMessage m;
    m.payload = toBytes(text);
    m.contentTopic = Chat;
    m.timestamp = timestamp;
    return m;
  }

  std::optional<RlnChain> chain_;
};

// What A publishes with its proofs, and what L pushes through A, B accepts.
// Beyond its limit within the epoch, A refuses at once. A second message
// under a nullifier A already used is spam at B and never delivered there.
TEST_F(RlnE2eTest, TwoNodesExchangeProtectedMessages) {
  ASSERT_TRUE(chain_->run({{"alice", 2, "alice's password"}, {"bob", 2, "bob's password"}}, 20));
  std::vector<std::string> atA, atB, spamAtB;
  auto ca = rlnConf("127.0.0.2", chain_->members[0]);
  ca->lightPush = true;
  auto a = startedApp(ca, env(), into(&atA));
  ASSERT_TRUE(a);
  auto cb = rlnConf("127.0.0.3", chain_->members[1]);
  cb->staticNodes = {addressOf(a)};
  auto b = startedApp(cb, env(&spamAtB), into(&atB));
  ASSERT_TRUE(b);
  auto cl = conf("127.0.0.4");
  cl->remoteLightPushNode = some(addressOf(a));
  auto l = startedApp(cl, env());
  ASSERT_TRUE(l);

  ASSERT_TRUE(eventually(
      [&] {
        auto n = a->node->ravoRelay->getNumPeersInMesh(Topic);
        return n.isOk() && n.value() > 0;
      },
      seconds(30)));
  // Each node's window holds the contract's root, and A has its path.
  auto* aliceGm = dynamic_cast<OnchainGroupManager*>(rlnOf(a).groupManager.get());
  ASSERT_NE(aliceGm, nullptr);
  ASSERT_TRUE(eventually(
      [&] {
        return !rlnOf(b).groupManager->validRoots.empty() &&
               aliceGm->merkleProofCache.size() == 640;
      },
      seconds(30)));

  // Every message below falls into the epoch of t0 (600 s), and each carries
  // a timestamp of its own, which B holds to within 20 s of its clock: all of
  // them take longer than that in a sanitizer build. So the epoch must have
  // room left for them.
  const double intoEpoch = std::fmod(static_cast<double>(getNowInNanosecondTime()) / 1e9, 600.0);
  if (600.0 - intoEpoch < 45.0)
    std::this_thread::sleep_for(std::chrono::duration<double>(600.0 - intoEpoch + 1.0));
  const int64_t t0 = getNowInNanosecondTime();
  auto pushed = waitFor(relayPush(a->node->ravoRelay, a->node->ravoRlnRelay, RequestSource{}, Topic,
                                  message("first from alice", t0)));
  ASSERT_TRUE(pushed.isOk()) << pushed.error().text;

  RavoMessage light = message("from the light client", getNowInNanosecondTime());
  auto viaA = waitFor(lightpushPublish(l->node, some(Topic), light, nullptr, false));
  ASSERT_TRUE(viaA.isOk()) << viaA.error().desc.get("");
  ASSERT_TRUE(eventually([&] { return atB.size() == 2; }, seconds(30)));
  EXPECT_THAT(atB, ::testing::UnorderedElementsAre("first from alice", "from the light client"));

  // Both ids of the epoch are used: the sender refuses before anything goes out.
  auto third = waitFor(relayPush(a->node->ravoRelay, a->node->ravoRlnRelay, RequestSource{}, Topic,
                                 message("third from alice", t0)));
  ASSERT_TRUE(third.isErr());
  EXPECT_EQ(third.error().code, 504u);
  EXPECT_THAT(
      third.error().text,
      HasSubstr("could not get new message id to generate an rln proof: NonceLimitReached"));

  // The same epoch and id 0 again, sent past A's own checks.
  RavoMessage again = message("alice once more", getNowInNanosecondTime());
  auto sentEpoch = rlnOf(a).calcEpoch(static_cast<double>(t0) / 1e9);
  auto reused = aliceGm->generateProof(toRLNSignal(again), sentEpoch, 0, DefaultRlnIdentifier);
  ASSERT_TRUE(reused.isOk()) << reused.error();
  again.proof = encode(reused.value()).buffer;
  auto published = waitFor(a->node->ravoRelay->publish(Topic, again));
  ASSERT_TRUE(published.isOk());
  ASSERT_TRUE(eventually([&] { return spamAtB.size() == 1; }, seconds(30)));
  EXPECT_EQ(spamAtB[0], "alice once more");
  EXPECT_EQ(atB.size(), 2u);

  // Id 1 once more under another payload, its nullifier written as n + r:
  // the same nullifier in other bytes, which B's verifier refuses instead of
  // taking it for a new one. Only B validates: publishing does not.
  const double refused = metricSample(rlnErrorsTotal(), "proof_verification");
  RavoMessage reencoded = message("alice re-encoded", getNowInNanosecondTime());
  auto sameId = aliceGm->generateProof(toRLNSignal(reencoded), sentEpoch, 1, DefaultRlnIdentifier);
  ASSERT_TRUE(sameId.isOk()) << sameId.error();
  RateLimitProof p = sameId.value();
  p.nullifier = (UInt256::fromBytesLE(ByteView(p.nullifier)) + bn254::frModulus()).toBytesLE();
  reencoded.proof = encode(p).buffer;
  ASSERT_TRUE(waitFor(a->node->ravoRelay->publish(Topic, reencoded)).isOk());
  ASSERT_TRUE(eventually(
      [&] { return metricSample(rlnErrorsTotal(), "proof_verification") == refused + 1; }, seconds(30)));
  EXPECT_EQ(atB.size(), 2u);
  EXPECT_EQ(spamAtB.size(), 1u);
}

}  // namespace
}  // namespace ravo::testing
