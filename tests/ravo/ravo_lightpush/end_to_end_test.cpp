// A light node pushes through a service node in both versions, over TCP; a
// relay peer of the service receives each message exactly once.
#include <gtest/gtest.h>

#include <map>

#include "ravo/ravo_lightpush/callbacks.h"
#include "ravo/ravo_lightpush/client.h"
#include "ravo/ravo_lightpush/lightpush_fixture.h"
#include "ravo/ravo_lightpush/protocol.h"
#include "ravo/ravo_lightpush_legacy/callbacks.h"
#include "ravo/ravo_lightpush_legacy/client.h"
#include "ravo/ravo_lightpush_legacy/protocol.h"

namespace ravo::testing {
namespace {

const std::string Topic = "/ravo/2/rs/1/3";

class LightpushEndToEnd : public LightpushTest {};

TEST_F(LightpushEndToEnd, ThreeNodesBothVersions) {
  auto& service = node("e2e service", "127.0.0.10", true);
  auto& relayPeer = node("e2e relay", "127.0.0.11", true);
  auto& light = node("e2e light", "127.0.0.12");
  std::map<std::string, int> received;
  relayPeer.relay->subscribe(Topic, [&received](PubsubTopic, RavoMessage m) {
    ++received[fromBytes(m.payload)];
    return Future<void>::completedVoid();
  });
  auto lp =
      RavoLightPush::create(service.pm, testRng("e2e lp"), getRelayPushHandler(service.relay, {}),
                            none(), none(), DefaultMaxMessageSize);
  auto legacyLp = RavoLegacyLightPush::create(service.pm, testRng("e2e legacy"),
                                              getLegacyRelayPushHandler(service.relay, {}), none(),
                                              DefaultMaxMessageSize);
  waitFor(lp->start());
  service.sw->mount(lp);
  waitFor(legacyLp->start());
  service.sw->mount(legacyLp);
  waitFor(service.sw->connect(relayPeer.id(), relayPeer.sw->peerInfo->addrs, false));
  auto client = RavoLightPushClient::create(light.pm, testRng("e2e client"));
  auto legacyClient = RavoLegacyLightPushClient::create(light.pm, testRng("e2e legacy client"));

  // Until the service has heard of the relay peer's subscription, a push
  // reaches nobody and is refused.
  PushResult first = err(ErrorStatus{});
  for (int i = 0; i < 300 && first.isErr(); ++i) {
    first = waitFor(client->publish(ok(Topic), lpMessage("current"), service.info()));
    if (first.isErr()) waitFor(sleepAsync(milliseconds(10)));
  }
  ASSERT_TRUE(first.isOk()) << first.error().desc.get("");
  EXPECT_EQ(first.value(), 1u);
  auto legacy = waitFor(legacyClient->publish(Topic, lpMessage("legacy"), service.info()));
  ASSERT_TRUE(legacy.isOk()) << legacy.error();
  for (int i = 0; i < 300 && received.size() < 2; ++i) waitFor(sleepAsync(milliseconds(10)));
  waitFor(sleepAsync(milliseconds(50)));
  EXPECT_EQ(received, (std::map<std::string, int>{{"current", 1}, {"legacy", 1}}));
}

}  // namespace
}  // namespace ravo::testing
