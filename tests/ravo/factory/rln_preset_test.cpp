// The built-in preset with relay on mounts the RLN relay of this build, whose
// on-chain group manager must reach an Ethereum endpoint: with no WebSocket
// endpoint answering, creation fails once its fifteen attempts have run out,
// with every layer's prefix. The attempts' pauses are skipped here.
#include <gtest/gtest.h>

#include "ravo/factory/app_fixture.h"
#include "ravo/factory/networks_config.h"
#include "ravo/ravo_rln_relay/group_manager/on_chain/group_manager.h"
#include "ravo/ravo_rln_relay/rln_relay.h"

namespace ravo::testing {
namespace {

class RlnPresetTest : public AppTest {};

TEST_F(RlnPresetTest, RelayOnWithNoEndpointAnsweringFailsCreation) {
  auto relayOn = RavoConfBuilder::init();
  relayOn.withNetworkConf(TheRavoNetworkConf());
  relayOn.withRelay(true);
  relayOn.rlnRelayConf.withEthClientUrls({"ws://127.0.0.1:1"});
  auto conf = relayOn.build(*testRng("preset"));
  ASSERT_TRUE(conf.isOk()) << conf.error();

  AppEnv env = appEnv();
  auto real = defaultNodeEnv();
  env.node.factories = real.factories;
  env.node.sizedFactories = real.sizedFactories;
  RlnRelayClock instant = systemRlnRelayClock();
  instant.sleep = [](Duration) { return Future<void, CancelOnly>::completedVoid(); };
  env.node.factories.rlnRelay = rlnRelayFactory(onchainGroupManagerFactory(), instant);
  auto refused = create(conf.value(), env);
  ASSERT_TRUE(refused.isErr());
  EXPECT_EQ(refused.error(),
            "Failed setting up node: Mounting protocols failed: failed to mount ravo RLN relay protocol: "
            "failed to mount RavoRlnRelay: could not initialize the group manager: failed to connect to "
            "Ethereum clients: Failed to connect to the Ethereum client: all failed");
}

}  // namespace
}  // namespace ravo::testing
