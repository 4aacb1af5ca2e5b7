// The built-in preset with relay on mounts the RLN relay of this build, whose
// on-chain group manager must reach an Ethereum endpoint. On a local chain of
// the preset's id that holds our membership contract at the preset's
// placeholder address, the application starts with the RLN validator
// mounted. With no WebSocket endpoint answering, creation fails once its
// fifteen attempts have run out, with every layer's prefix; the attempts'
// pauses are skipped there.
#include <gtest/gtest.h>

#include "ravo/factory/app_fixture.h"
#include "ravo/factory/networks_config.h"
#include "ravo/factory/preset_deployment_placeholders.h"
#include "ravo/ravo_rln_relay/group_manager/on_chain/chain_support.h"
#include "ravo/ravo_rln_relay/group_manager/on_chain/group_manager.h"
#include "ravo/ravo_rln_relay/rln_relay.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

class RlnPresetTest : public AppTest {
 protected:
  AppEnv realFactories() {
    AppEnv env = appEnv();
    auto real = defaultNodeEnv();
    env.node.factories = real.factories;
    env.node.sizedFactories = real.sizedFactories;
    return env;
  }
  // Goes with the fixture, after TearDown has stopped the applications.
  std::optional<RlnChain> chain_;
};

TEST_F(RlnPresetTest, RelayOnStartsAgainstTheContractAtThePlaceholderAddress) {
  RAVO_REQUIRE(rlnChainAvailable(), "tests/interop/eth is not installed");
  chain_.emplace();
  ASSERT_NE(chain_->anvil().port(), 0) << "anvil did not start";
  const std::string at(kSelvonRlnContractAddressPlaceholder);
  ASSERT_TRUE(chain_->run({}, 100, at));
  ASSERT_EQ(chain_->contract, at);

  auto relayOn = RavoConfBuilder::init();
  relayOn.withNetworkConf(TheRavoNetworkConf());
  relayOn.withRelay(true);
  relayOn.rlnRelayConf.withEthClientUrls({chain_->anvil().url("ws")});
  auto built = relayOn.build(*testRng("preset on anvil"));
  ASSERT_TRUE(built.isOk()) << built.error();
  RavoConfRef c = built.value();
  c->endpointConf.p2pListenAddress = parseIpAddress("127.0.0.46");
  c->endpointConf.p2pTcpPort = 0;
  c->endpointConf.natStrategy = "none";
  c->dnsAddrsNameServers = {parseIpAddress("127.0.0.1")};
  auto app = startedApp(c, realFactories());
  ASSERT_TRUE(app);

  Rc<RavoNode> node = app->node;
  ASSERT_TRUE(node->ravoRlnRelay);
  ASSERT_FALSE(node->ravoRelay->ravoValidators.empty());
  EXPECT_EQ(node->ravoRelay->ravoValidators.back().errorMessage, "RLN validation failed");
  EXPECT_EQ(node->ravoRlnRelay->rlnRelayMaxMessageLimit(), 100u);
  // The window follows the contract there: its root is the empty tree's.
  auto* relay = dynamic_cast<RavoRlnRelay*>(node->ravoRlnRelay.get());
  ASSERT_NE(relay, nullptr);
  ASSERT_TRUE(eventually([&] { return !relay->groupManager->validRoots.empty(); }, seconds(30)));
  EXPECT_EQ(toHex(ByteView(relay->groupManager->validRoots.back())), chain_->root);
  EXPECT_TRUE(waitFor(node->ravoRlnRelay->isReady()));

  RavoMessage unproved;
  unproved.contentTopic = "/app/1/chat/proto";
  unproved.timestamp = getNowInNanosecondTime();
  auto verdict = waitFor(node->ravoRelay->validateMessage("/ravo/2/rs/1/0", unproved));
  ASSERT_TRUE(verdict.isErr());
  EXPECT_EQ(verdict.error().text, "RLN validation failed");
}

TEST_F(RlnPresetTest, RelayOnWithNoEndpointAnsweringFailsCreation) {
  auto relayOn = RavoConfBuilder::init();
  relayOn.withNetworkConf(TheRavoNetworkConf());
  relayOn.withRelay(true);
  relayOn.rlnRelayConf.withEthClientUrls({"ws://127.0.0.1:1"});
  auto conf = relayOn.build(*testRng("preset"));
  ASSERT_TRUE(conf.isOk()) << conf.error();

  AppEnv env = realFactories();
  RlnRelayClock instant = systemRlnRelayClock();
  instant.sleep = [](Duration) { return Future<void, CancelOnly>::completedVoid(); };
  env.node.factories.rlnRelay = rlnRelayFactory(onchainGroupManagerFactory(), instant);
  auto refused = create(conf.value(), env);
  ASSERT_TRUE(refused.isErr());
  EXPECT_EQ(refused.error(),
            "Failed setting up node: Mounting protocols failed: failed to mount ravo RLN relay protocol: "
            "failed to mount RavoRlnRelay: could not initialize the group manager: failed to connect to "
            "Ethereum clients: Failed to connect to the Ethereum client: all failed: "
            "ws://127.0.0.1:1: Unable to connect to host on any address!");
}

}  // namespace
}  // namespace ravo::testing
