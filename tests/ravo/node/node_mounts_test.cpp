// The mount operations on recording fakes and on the real peer-exchange and
// metadata protocols: what each creates and registers, before and after the
// node starts, their repeats, the protocol ids that reach each protocol, and
// the failure of a mount whose feature the build lacks.
#include <gmock/gmock.h>

#include "ravo/node/api/filter_api.h"
#include "ravo/node/api/lightpush_api.h"
#include "ravo/node/api/peer_exchange_api.h"
#include "ravo/node/api/ping_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_filter_v2/client.h"
#include "ravo/ravo_filter_v2/protocol.h"
#include "ravo/ravo_rendezvous/protocol.h"
#include "libp2p/protocols/rendezvous/rendezvous_support.h"

namespace ravo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

class NodeMountsTest : public NodeTest {};

// The failure text of a mount, whichever form it fails in.
template <class F>
std::string failureOf(F fut) {
  pollFor(fut);
  if (fut.failed()) return errorMsg(fut.error());
  if constexpr (!std::is_void_v<typename F::ValueType>) {
    if (fut.value().isErr()) return fut.value().error();
  }
  return "";
}
std::string failureOf(const Result<void, std::string>& r) {
  return r.isErr() ? r.error() : "";
}

TEST_F(NodeMountsTest, EveryMountWithoutItsFactoryNamesTheMissingFeature) {
  auto& t = makeNode("a", "127.0.0.1", {"/ip4/1.2.3.4/tcp/1"});
  t->factories = {};
  auto n = t.node;
  // The RLN relay is mounted on a relay, which needs no factory.
  ASSERT_TRUE(waitFor(mountRelay(n, {}, 1024)).isOk());
  const std::pair<std::string, std::string> rows[] = {
      {failureOf(mountArchive(*n, fakeDriver(), nullptr)), "archive"},
      {failureOf(mountLegacyArchive(*n, fakeDriver())), "legacy archive"},
      {failureOf(mountStore(n, {})), "store"},
      {failureOf(mountLegacyStore(n, {})), "legacy store"},
      {failureOf(mountStoreClient(*n)), "store"},
      {failureOf(mountLegacyStoreClient(*n)), "legacy store"},
      {failureOf(setupStoreResume(*n)), "store resume"},
      {failureOf(mountStoreSync(n, 1, {0}, {}, 1, 1, 1)), "store synchronisation"},
      {failureOf(mountFilter(n, seconds(1), 1, 1, seconds(1), {})), "filter"},
      {failureOf(mountFilterClient(n)), "filter"},
      {failureOf(mountLightPush(n, {})), "lightpush"},
      {failureOf(mountLegacyLightPush(n, {})), "lightpush"},
      {failureOf(mountLightPushClient(*n)), "lightpush"},
      {failureOf(mountLegacyLightPushClient(*n)), "lightpush"},
      {failureOf(mountPeerExchange(n, ok(uint16_t{1}), {})), "peer exchange"},
      {failureOf(mountPeerExchangeClient(n)), "peer exchange"},
      {failureOf(mountMetadata(*n, 1)), "metadata"},
      {failureOf(mountRendezvous(n, 1)), "rendezvous"},
      {failureOf(mountMix(n, 1, {}, {})), "mix"},
      {failureOf(mountRlnRelay(n, {})), "RLN relay"},
  };
  for (const auto& [text, feature] : rows)
    EXPECT_EQ(text, feature + " is not available in this build") << feature;
  EXPECT_FALSE(n->ravoArchive || n->ravoStore || n->ravoFilter || n->ravoLightPush ||
               n->ravoPeerExchange || n->ravoMix || n->ravoRendezvous || n->ravoRlnRelay);
}

// Each service mount: registered unstarted before the node starts (the switch
// starts it), started first and then registered afterwards.
TEST_F(NodeMountsTest, ServicesMountedBeforeAndAfterStart) {
  auto mountServices = [](TestNode& t) {
    ASSERT_TRUE(mountArchive(*t.node, fakeDriver(), nullptr).isOk());
    waitFor(mountStore(t.node, {}));
    ASSERT_TRUE(mountLegacyArchive(*t.node, fakeDriver()).isOk());
    waitFor(mountLegacyStore(t.node, {}));
    waitFor(mountLightPush(t.node, {}));
    waitFor(mountLegacyLightPush(t.node, {}));
    waitFor(mountPeerExchange(t.node, ok(uint16_t{1}), {}));
    waitFor(mountLibp2pPing(t.node));
  };
  const char* services[] = {"store", "legacyStore", "lightpush", "legacyLightpush"};

  auto& before = makeNode("before");
  mountServices(before);
  for (auto* s : services) EXPECT_FALSE(before.fakes->journal.has(std::string(s) + ".start")) << s;
  EXPECT_FALSE(before->ravoPeerExchange->started);
  waitFor(start(before.node));
  for (auto* s : services) EXPECT_TRUE(before.fakes->journal.has(std::string(s) + ".start")) << s;
  EXPECT_TRUE(before->libp2pPing->started);
  EXPECT_TRUE(before->ravoPeerExchange->started);

  auto& after = makeNode("after");
  waitFor(start(after.node));
  LogCapture capture;
  mountServices(after);
  for (auto* s : services) EXPECT_TRUE(after.fakes->journal.has(std::string(s) + ".start")) << s;
  EXPECT_TRUE(after->libp2pPing->started);
  EXPECT_TRUE(after->ravoPeerExchange->started);
  EXPECT_THAT(logRecords(capture, "failed to mount libp2pPing"), SizeIs(0));
  EXPECT_THAT(logRecords(capture, "failed to mount ravoPeerExchange"), SizeIs(0));
  for (auto codec : {RavoStoreCodec, legacy_store::RavoLegacyStoreCodec, RavoLightPushCodec,
                     RavoLegacyLightPushCodec, RavoPeerExchangeCodec, PingCodec})
    EXPECT_THAT(after->sw->peerInfo->protocols, ::testing::Contains(std::string(codec)));
  // The filter service is started by its mount, whatever the node's state.
  addFilterFactories(after->factories);
  waitFor(mountFilter(after.node, seconds(300), 10, 10, seconds(120), {}));
  auto* filter = dynamic_cast<RavoFilter*>(after->ravoFilter.get());
  ASSERT_TRUE(filter);
  EXPECT_TRUE(filter->started);
  EXPECT_EQ(filter->runningTasks(), 1u);
}

// Rendezvous mounted on a running node: the service runs and the point
// answers before the mount returns.
TEST_F(NodeMountsTest, RendezvousOnARunningNodeIsServedAtOnce) {
  auto& t = makeNode("rendezvous", "127.0.0.5");
  addRendezvousFactory(t->factories);
  waitFor(start(t.node));
  LogCapture capture;
  waitFor(mountRendezvous(t.node, 1));
  EXPECT_THAT(logRecords(capture, "ravo rendezvous discovery started"), SizeIs(1));
  auto* service = dynamic_cast<RavoRendezVous*>(t->ravoRendezvous.get());
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->rendezvous->started);
  EXPECT_THAT(t->sw->peerInfo->protocols, ::testing::Contains(std::string(RendezVousCodec)));
  auto client = rdvPeer("client", "127.0.0.6");
  waitFor(client.sw->connect(t->sw->peerInfo->peerId, t->sw->peerInfo->listenAddrs, false));
  auto answer = discoverAt(client.sw, t->sw->peerInfo->peerId, Discover{});
  ASSERT_TRUE(answer.isOk());
  EXPECT_EQ(answer.value().status, ResponseStatus::Ok);
  waitFor(client.sw->stop());
  waitFor(stop(t.node));
  EXPECT_THAT(logRecords(capture, "ravo rendezvous discovery stopped"), SizeIs(1));
  EXPECT_FALSE(service->rendezvous->started);
}

// The node's deadlines and its one reply budget are given to every light
// service it mounts.
TEST_F(NodeMountsTest, LightServicesTakeTheNodesDeadlinesAndReplyBudget) {
  auto& t = makeNode("deadline");
  t->lightRequestTimeout = seconds(3);
  t->lightReplyTimeout = seconds(7);
  ASSERT_TRUE(mountArchive(*t.node, fakeDriver(), nullptr).isOk());
  ASSERT_TRUE(mountLegacyArchive(*t.node, fakeDriver()).isOk());
  waitFor(mountStore(t.node, {}));
  waitFor(mountLegacyStore(t.node, {}));
  waitFor(mountFilter(t.node, seconds(300), 10, 10, seconds(120), {}));
  waitFor(mountLightPush(t.node, {}));
  waitFor(mountLegacyLightPush(t.node, {}));
  waitFor(mountPeerExchange(t.node, ok(uint16_t{1}), {}));
  ASSERT_TRUE(mountMetadata(*t.node, 1).isOk());
  const RequestReplyService* services[] = {t->ravoStore.get(),
                                           t->ravoLegacyStore.get(),
                                           t->ravoFilter.get(),
                                           t->ravoLightPush.get(),
                                           t->ravoLegacyLightPush.get(),
                                           t->ravoPeerExchange.get(),
                                           t->ravoMetadata.protocol.get()};
  for (const auto* s : services) {
    EXPECT_EQ(s->requestTimeout, seconds(3)) << s->codec();
    EXPECT_EQ(s->replyTimeout, seconds(7)) << s->codec();
    EXPECT_EQ(s->replyBudget.get(), t->replyBudget.get()) << s->codec();
  }
}

TEST_F(NodeMountsTest, RepeatsKeepTheFirstObjectOrAreRefused) {
  auto& t = makeNode("a");
  ASSERT_TRUE(mountMetadata(*t.node, 1).isOk());
  auto firstMeta = t->ravoMetadata.port;
  EXPECT_EQ(t->peerManager->ravoMetadata.get(), firstMeta.get());
  EXPECT_EQ(failureOf(mountMetadata(*t.node, 1)), "Ravo metadata already mounted, skipping");
  EXPECT_EQ(t->ravoMetadata.port.get(), firstMeta.get());

  ASSERT_TRUE(mountLightPushClient(*t.node).isOk());
  auto lp = t->ravoLightpushClient;
  ASSERT_TRUE(mountLightPushClient(*t.node).isOk());
  EXPECT_EQ(t->ravoLightpushClient.get(), lp.get());
  ASSERT_TRUE(mountLegacyLightPushClient(*t.node).isOk());
  auto legacyLp = t->ravoLegacyLightpushClient;
  ASSERT_TRUE(mountLegacyLightPushClient(*t.node).isOk());
  EXPECT_EQ(t->ravoLegacyLightpushClient.get(), legacyLp.get());

  waitFor(mountPeerExchangeClient(t.node));
  auto px = t->ravoPeerExchangeClient;
  waitFor(mountPeerExchangeClient(t.node));
  EXPECT_EQ(t->ravoPeerExchangeClient.get(), px.get());

  addFilterFactories(t->factories);
  waitFor(mountFilterClient(t.node));
  auto fc = t->ravoFilterClient;
  LogCapture capture;
  waitFor(mountFilterClient(t.node));
  EXPECT_EQ(t->ravoFilterClient.get(), fc.get());
  EXPECT_THAT(logRecords(capture, "Filter client already mounted."), SizeIs(1));
}

TEST_F(NodeMountsTest, FailuresOfTheMountsThemselves) {
  auto& t = makeNode("a");
  LogCapture capture;
  EXPECT_EQ(failureOf(mountStore(t.node, {})), "ravo archive not set");
  EXPECT_THAT(logRecords(capture, "failed to mount ravo store protocol"), SizeIs(1));
  EXPECT_THAT(logRecords(capture, "mounting ravo store protocol"), SizeIs(0));
  EXPECT_EQ(failureOf(mountLegacyStore(t.node, {})), "ravo archive not set");
  EXPECT_THAT(logRecords(capture, "mounting ravo legacy store protocol"), SizeIs(1));
  EXPECT_FALSE(t->ravoStore || t->ravoLegacyStore);
  EXPECT_THAT(t->sw->peerInfo->protocols,
              ::testing::Not(::testing::Contains(std::string(RavoStoreCodec))));

  EXPECT_EQ(failureOf(mountArchive(*t.node, nullptr, nullptr)),
            "error in mountArchive: archive driver is Nil");
  EXPECT_EQ(failureOf(mountLegacyArchive(*t.node, nullptr)),
            "error in mountLegacyArchive: archive driver is Nil");

  t.fakes->script.resumeSetupFails = true;
  EXPECT_TRUE(setupStoreResume(*t.node).isOk());
  auto resume = logRecords(capture, "Failed to setup Store Resume");
  ASSERT_THAT(resume, SizeIs(1));
  EXPECT_THAT(resume[0], HasSubstr("Failed to setup last online DB"));
  EXPECT_FALSE(t->ravoStoreResume);

  t.fakes->script.rendezvousFails = "no rendezvous for you";
  EXPECT_EQ(failureOf(mountRendezvous(t.node, 1)), "no rendezvous for you");
  EXPECT_THAT(logRecords(capture, "initializing ravo rendezvous failed"), SizeIs(1));

  EXPECT_EQ(failureOf(mountMix(t.node, 1, {}, {})),
            "Trying to mount mix without having announced addresses");
  EXPECT_FALSE(t->ravoMix);
  auto& announced = makeNode("b", "127.0.0.1", {"/ip4/1.2.3.4/tcp/1"});
  announced.fakes->script.mixFails = "bad key";
  EXPECT_EQ(failureOf(mountMix(announced.node, 1, {}, {})), "");
  EXPECT_FALSE(announced->ravoMix);
  EXPECT_THAT(logRecords(capture, "Ravo Mix protocol initialization failed"), SizeIs(1));
  announced.fakes->script.mixFails.clear();
  ASSERT_TRUE(waitFor(mountMix(announced.node, 1, {}, {})).isOk());
  EXPECT_TRUE(
      announced.fakes->journal.has("mix.registerDestReadBehavior /jiv/ravo/lightpush/3.0.0 3962"));
  std::string key = "0x";
  for (int i = 0; i < 32; ++i) key += "ab";
  EXPECT_EQ(info(*announced.node).mixPubKey.value(), key);

  ASSERT_TRUE(mountAutoSharding(*t.node, 1, 8).isOk());
  EXPECT_EQ(t->ravoAutoSharding.value().clusterId, 1);
  EXPECT_EQ(t->ravoAutoSharding.value().shardCountGenZero, 8u);
}

// Which protocol ids reach which protocol, over a real stream from another node.
TEST_F(NodeMountsTest, PrefixMatchersReachTheirProtocolsAndPingIsExact) {
  auto& server = makeNode("server");
  ASSERT_TRUE(mountArchive(*server.node, fakeDriver(), nullptr).isOk());
  waitFor(mountStore(server.node, {}));
  addFilterFactories(server->factories);
  waitFor(mountFilterClient(server.node));
  waitFor(mountLibp2pPing(server.node));
  ASSERT_TRUE(waitFor(mountRelay(server.node, {}, 1024)).isOk());
  waitFor(start(server.node));
  auto& client = makeNode("client", "127.0.0.2");
  waitFor(start(client.node));

  const auto target = server->sw->peerInfo->peerId;
  const auto addrs = server->sw->peerInfo->listenAddrs;
  auto opens = [&](const std::string& proto) {
    auto dialed = client->sw->dial(target, addrs, proto);
    pollFor(dialed);
    if (!dialed.completed()) return false;
    waitFor(dialed.value()->close());
    return true;
  };
  EXPECT_TRUE(opens("/jiv/ravo/relay/2.0.0x"));
  EXPECT_FALSE(opens("/jiv/ravo/relay/2.0.1"));
  EXPECT_TRUE(opens("/jiv/ravo/store-query/3.0.0x"));
  EXPECT_TRUE(eventually(
      [&] { return server.fakes->journal.has("store.stream /jiv/ravo/store-query/3.0.0x"); }));
  EXPECT_TRUE(opens("/jiv/ravo/filter-push/2.0.0-beta1"));
  // A subscribe request does not reach a client-only node's push handler.
  EXPECT_FALSE(opens("/jiv/ravo/filter-subscribe/2.0.0-beta1"));
  EXPECT_TRUE(opens("/ipfs/ping/1.0.0"));
  EXPECT_FALSE(opens("/ipfs/ping/1.0.0x"));
}

}  // namespace
}  // namespace ravo::testing
