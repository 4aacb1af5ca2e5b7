// The node object, its start and stop orders and its address rewriting, on
// real switches at 127.0.0.N with recording fakes for most protocols.
#include <gmock/gmock.h>

#include "ravo/node/api/filter_api.h"
#include "ravo/node/api/lightpush_api.h"
#include "ravo/node/api/peer_exchange_api.h"
#include "ravo/node/api/ping_api.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

class RavoNodeTest : public NodeTest {};

TEST_F(RavoNodeTest, NewNodeHoldsNothingAndInfoListsAnnouncedAddresses) {
  // The announced addresses differ from the listening host on purpose, so the info below shows
  // which of the two it reports.
  auto& t = makeNode("a", "127.0.0.1", {"/ip4/1.2.3.4/tcp/60000", "/dns4/x.example/tcp/1"});
  EXPECT_FALSE(t->started);
  EXPECT_FALSE(t->ravoArchive || t->ravoStore || t->ravoFilter || t->ravoLightPush ||
               t->ravoPeerExchangeClient || t->libp2pPing || t->ravoMix || t->ravoMetadata.port);
  // Auto-sharding is a result that holds an error until it is set up, so code must check it before
  // use.
  EXPECT_TRUE(t->ravoAutoSharding.isErr());
  EXPECT_TRUE(getShardsGetter(*t.node)().empty());
  EXPECT_TRUE(t->peerManager->getShards().empty());
  EXPECT_EQ(peerId(*t.node), testPeerId("a"));
  EXPECT_EQ(peerInfo(*t.node).get(), t->sw->peerInfo.get());

  LogCapture capture;
  auto i = info(*t.node);
  const std::string id = toString(testPeerId("a"));
  EXPECT_THAT(i.listenAddresses,
              ElementsAre("/ip4/1.2.3.4/tcp/60000/p2p/" + id, "/dns4/x.example/tcp/1/p2p/" + id));
  EXPECT_TRUE(i.enrUri.starts_with("enr:"));
  EXPECT_TRUE(i.mixPubKey.isErr());
  auto logged = logRecords(capture, "node info");
  ASSERT_THAT(logged, SizeIs(1));
  EXPECT_THAT(logged[0], HasSubstr(R"("ravoInfo":{"listenAddresses":[)"));

  auto& bare = makeNode("b");
  // With nothing announced the list stays empty; the listening address does not fill in for it.
  EXPECT_TRUE(info(*bare.node).listenAddresses.empty());
}

TEST_F(RavoNodeTest, AddressRewriteTable) {
  struct Row {
    std::string in;
    bool wildcardBound;
    std::string out;
  };
  const Row rows[] = {
      {"/ip4/0.0.0.0/tcp/60000", false, "/ip4/192.168.1.5/tcp/60000"},
      {"/ip4/127.0.0.1/tcp/60000", true, "/ip4/192.168.1.5/tcp/60000"},
      {"/ip4/127.0.0.1/tcp/60000", false, "/ip4/127.0.0.1/tcp/60000"},
      {"/ip4/10.0.0.0/tcp/1", true, "/ip4/10.0.0.0/tcp/1"},
      {"/ip4/127.0.0.10/tcp/1", true, "/ip4/127.0.0.10/tcp/1"},
      {"/ip4/0.0.0.0/tcp/60000/ws", true, "/ip4/192.168.1.5/tcp/60000/ws"},
      {"/dns4/0.0.0.0.example/tcp/1", true, "/dns4/0.0.0.0.example/tcp/1"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(mapToPrimary(r.in, "192.168.1.5", r.wildcardBound), r.out) << r.in;

  // Both conditions are needed, a bind address and port 0; a trailing /ws makes no difference.
  const std::pair<std::string, bool> zero[] = {{"/ip4/127.0.0.1/tcp/0", true},
                                               {"/ip4/0.0.0.0/tcp/0/ws", true},
                                               {"/ip4/0.0.0.0/tcp/60000", false}};
  for (const auto& [text, expected] : zero)
    EXPECT_EQ(isBindIpWithZeroPort(MultiAddress::init(text).value()), expected) << text;

  EXPECT_TRUE(udpPrimaryIpv4("256.1.1.1", 80).isErr());
  // The result depends on the destination asked about: towards loopback it is loopback itself.
  EXPECT_EQ(udpPrimaryIpv4("127.0.0.1", 80).value(), "127.0.0.1");
}

TEST_F(RavoNodeTest, StartRewritesAnnouncedAddressesOnlyOfWhatItListensOn) {
  // Bound to the wildcard, so both announced forms are rewritten. They end up equal, and the
  // repeat is kept.
  auto& wild = makeNode("w", "0.0.0.0", {"/ip4/0.0.0.0/tcp/60000", "/ip4/127.0.0.1/tcp/60000"});
  auto& loop = makeNode("l", "127.0.0.1", {"/ip4/127.0.0.1/tcp/60001"});
  // Port 0 is not known yet, so this address is left alone and the postponement is logged.
  auto& zero = makeNode("z", "127.0.0.1", {"/ip4/0.0.0.0/tcp/0"});
  auto& lost = makeNode("f", "127.0.0.1", {"/ip4/0.0.0.0/tcp/60002"});
  // Makes the lookup of the primary address fail for this node only. The start must then warn,
  // keep the announced address and go on.
  lost->primaryAddressProbe = [] {
    return Result<std::string, std::string>(err(std::string("unreachable")));
  };
  LogCapture capture;
  for (auto* t : {&wild, &loop, &zero, &lost}) waitFor(start(t->node));
  auto texts = [](const TestNode& t) { return addressTexts(t->announcedAddresses); };
  EXPECT_THAT(texts(wild), ElementsAre("/ip4/192.168.1.5/tcp/60000", "/ip4/192.168.1.5/tcp/60000"));
  // The switch's own peer info has to carry the rewritten addresses too, since it is kept apart
  // from the node's list.
  EXPECT_EQ(addressTexts(wild->sw->peerInfo->addrs), texts(wild));
  EXPECT_THAT(texts(loop), ElementsAre("/ip4/127.0.0.1/tcp/60001"));
  EXPECT_THAT(texts(zero), ElementsAre("/ip4/0.0.0.0/tcp/0"));
  EXPECT_THAT(logRecords(capture,
                         "Listening port is dynamically allocated, address and ENR "
                         "generation postponed"),
              SizeIs(1));
  EXPECT_THAT(texts(lost), ElementsAre("/ip4/0.0.0.0/tcp/60002"));
  auto warned = logRecords(capture, "Could not retrieve localIp");
  ASSERT_THAT(warned, SizeIs(1));
  EXPECT_THAT(warned[0], HasSubstr(R"("msg":"unreachable")"));
  for (auto* t : {&wild, &loop, &zero, &lost}) EXPECT_TRUE((*t)->started);
}

// Mounts every protocol that the node starts or stops itself.
void mountAll(TestNode& t) {
  // The ASSERT macros return from the enclosing function, so this helper has to return void.
  ASSERT_TRUE(mountMetadata(*t.node, 1).isOk());
  ASSERT_TRUE(mountArchive(*t.node, fakeDriver(), nullptr).isOk());
  ASSERT_TRUE(waitFor(mountStoreSync(t.node, 1, {0, 3}, {}, 3600, 300, 20)).isOk());
  ASSERT_TRUE(mountStoreClient(*t.node).isOk());
  ASSERT_TRUE(setupStoreResume(*t.node).isOk());
  waitFor(mountRendezvous(t.node, 1));
  waitFor(mountPeerExchange(t.node, ok(uint16_t{1}), {}));
  waitFor(mountPeerExchangeClient(t.node));
  // Set directly to the fake, not mounted, so that the stop has an RLN relay to call.
  t->ravoRlnRelay = t.fakes->newRln();
}

TEST_F(RavoNodeTest, StartAndStopRunTheirStepsInOrder) {
  auto& t = makeNode("a", "127.0.0.1", {"/ip4/1.2.3.4/tcp/60000"});
  mountAll(t);
  auto mixed = waitFor(mountMix(t.node, 1, {}, {}));
  ASSERT_TRUE(mixed.isOk()) << mixed.error();
  EXPECT_EQ(t.fakes->mix->mixAddress, "/ip4/1.2.3.4/tcp/60000/p2p/" + toString(peerId(*t.node)));
  // Cluster 1 with shards 0 and 3, as given to mountStoreSync, becomes one topic for each shard.
  EXPECT_EQ(t.fakes->reconciliation->pubsubTopics,
            (std::vector<std::string>{"/ravo/2/rs/1/0", "/ravo/2/rs/1/3"}));
  auto& j = t.fakes->journal.lines;
  // Drops what mounting wrote, so the journal below begins with the first step of the start.
  j.clear();
  // Ignores the requested pause and sleeps an hour, so the loop does no second round during the
  // test.
  startPeerExchangeLoop(t.node, [](Duration) { return sleepAsync(hours(1)); });
  waitFor(start(t.node));
  EXPECT_TRUE(t->started);
  // The node's own steps, then the switch starts every protocol mounted on it.
  ASSERT_GE(j.size(), 5u);
  // Only the first five lines are compared, as the entries of the protocols that the switch starts
  // come after them.
  EXPECT_THAT(std::vector<std::string>(j.begin(), j.begin() + 5),
              ElementsAre("mix.startMix", "resume.start", "rendezvous.start",
                          "reconciliation.startSync", "transfer.startSync"));
  EXPECT_TRUE(t->ravoMetadata.protocol->started);
  EXPECT_TRUE(t->ravoPeerExchange->started);
  EXPECT_TRUE(t.fakes->journal.has("reconciliation.start"));
  ASSERT_TRUE(t->ravoPeerExchange->pxLoopHandle.has_value());
  // A copy of the handle, because stop empties the optional; without it the cancellation could not
  // be checked afterwards.
  auto cacheLoop = *t->ravoPeerExchange->pxLoopHandle;
  EXPECT_FALSE(cacheLoop.finished());

  j.clear();
  // Two steps fail in one stop. The remaining steps must still run, and the caller gets the
  // archive's error.
  t.fakes->script.rlnStopFails = "rln stop failed";
  t.fakes->script.archiveStopFails = "archive stop failed";
  LogCapture capture;
  auto stopped = stop(t.node);
  // Lets the future finish without unwrapping it, since a failure is the expected outcome here.
  pollFor(stopped);
  ASSERT_TRUE(stopped.failed());
  EXPECT_EQ(errorMsg(stopped.error()), "archive stop failed");
  EXPECT_THAT(
      j, ElementsAre("rln.stop", "archive.stopWait", "resume.stopWait", "reconciliation.stopSync",
                     "transfer.stopSync", "rendezvous.stopWait"));
  EXPECT_THAT(logRecords(capture, "exception stopping the node"), SizeIs(1));
  EXPECT_FALSE(t->started);
  EXPECT_FALSE(t->ravoPeerExchangeClient->pxLoopHandle.has_value());
  EXPECT_FALSE(t->ravoPeerExchange->pxLoopHandle.has_value());
  EXPECT_TRUE(cacheLoop.cancelled());
  // The switch goes down as well in spite of both failures, so no connection outlives the node.
  EXPECT_FALSE(t->sw->started);
}

// The resume step comes before the switch in the start order, so its failure reaches the caller
// while the switch is still down and the node is not marked as started.
TEST_F(RavoNodeTest, FailingStoreResumeStartLeavesTheNodeStopped) {
  auto& t = makeNode("a");
  ASSERT_TRUE(setupStoreResume(*t.node).isOk());
  t.fakes->script.resumeStartFails = "resume failed";
  auto started = start(t.node);
  pollFor(started);
  ASSERT_TRUE(started.failed());
  EXPECT_EQ(errorMsg(started.error()), "resume failed");
  EXPECT_FALSE(t->started);
  EXPECT_FALSE(t->sw->started);
}

TEST_F(RavoNodeTest, SelectRandomPeers) {
  std::vector<PeerId> peers = {testPeerId("1"), testPeerId("2"), testPeerId("3")};
  // A fixed seed makes the choice the same in each run.
  seedSelectRandomPeers(7);
  EXPECT_TRUE(selectRandomPeers(peers, 0).empty());
  // Asking for more than there are gives every peer exactly once, in no promised order, and no
  // error.
  auto all = selectRandomPeers(peers, 10);
  EXPECT_THAT(all, ::testing::UnorderedElementsAreArray(peers));
  EXPECT_THAT(selectRandomPeers(peers, 2), SizeIs(2));
}

}  // namespace
}  // namespace ravo::testing
