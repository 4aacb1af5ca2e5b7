// The admin peer record and its JSON, the merge of the service listing, and
// the relay's per-shard views on two real relays.
#include "python_json.h"

#include "ravo/ravo_api/rest/admin/types.h"

#include <gmock/gmock.h>

#include "ravo/node/api/relay_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/node/peer_manager/ravo_peer_store.h"
#include "ravo/ravo_api/rest/serdes.h"
#include "ravo/ravo_filter_v2/protocol.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives the encoded bytes back as one string, so that the tests can compare the whole text, key
// order included.
std::string json(const RavoPeer& p) {
  auto bytes = encodeIntoJsonBytes(p).value();
  return std::string(bytes.begin(), bytes.end());
}

// Takes the addresses before the ENR, while remotePeer() wants them the other way round; the call
// below swaps them. Connectedness, origin and agent are written onto the finished record, so a
// test may also change them later on the same record.
Rc<RemotePeerInfo> storeRecord(const std::string& label, std::vector<std::string> protos,
                               std::vector<MultiAddress> addrs, std::optional<Record> enr,
                               Connectedness c, PeerOrigin origin, std::string agent = "") {
  auto p = remotePeer(label, std::move(protos), std::move(enr), std::move(addrs));
  p->connectedness = c;
  p->origin = origin;
  p->agent = std::move(agent);
  return p;
}

TEST(RavoPeerTest, JsonOfEachWayOfMakingIt) {
  // Must come from the same label as the record below, since the expected multiaddr ends in /p2p/
  // and this id.
  const std::string id = toString(peerIdOf("p"));
  // The protocols are given as /b before /a to show that init() keeps the record's order and does
  // not sort. The shards 3 and 7 are carried only by the ENR.
  auto full = storeRecord("p", {"/b", "/a"}, {addr("/ip4/127.0.0.1/tcp/1")}, nodeRecord(1, {3, 7}),
                          Connectedness::CanConnect, PeerOrigin::Dns, "agent/1");
  EXPECT_EQ(json(RavoPeer::init(*full)),
            "{\"multiaddr\":\"/ip4/127.0.0.1/tcp/1/p2p/" + id +
                "\",\"protocols\":[\"/b\",\"/a\"],\"shards\":[3,7],\"connected\":\"CanConnect\","
                "\"agent\":\"agent/1\",\"origin\":\"Dns\"}");
  // With no address the multiaddr is an empty text, without even the /p2p/ part, and with no ENR
  // the shards are an empty array. Neither expected text has a score key, because init() leaves
  // the score unset.
  auto bare = storeRecord("p", {}, {}, std::nullopt, Connectedness::NotConnected,
                          PeerOrigin::UnknownOrigin);
  EXPECT_EQ(json(RavoPeer::init(*bare)),
            "{\"multiaddr\":\"\",\"protocols\":[],\"shards\":[],\"connected\":\"NotConnected\","
            "\"agent\":\"\",\"origin\":\"UnknownOrigin\"}");
  // Pub/sub peers carry their score in the writer's float form.
  for (const auto& [score, text] :
       std::vector<std::pair<double, std::string>>{{0.0, "0.0"}, {-1.5, "-1.5"}, {1e20, "1e+20"}}) {
    // A fresh copy for each score. The key appears only once the score is set, and it is the last
    // of the object, which is why the end of the text is compared.
    RavoPeer p = RavoPeer::init(*bare);
    p.score = score;
    EXPECT_TRUE(json(p).ends_with(",\"score\":" + text + "}")) << json(p);
  }
  const std::vector<std::pair<Connectedness, std::string>> states = {
      {Connectedness::NotConnected, "NotConnected"},
      {Connectedness::CannotConnect, "CannotConnect"},
      {Connectedness::CanConnect, "CanConnect"},
      {Connectedness::Connected, "Connected"}};
  // The searched text holds the key and the quotes around the value, so Connected cannot be found
  // inside NotConnected.
  for (const auto& [c, name] : states) {
    bare->connectedness = c;
    EXPECT_NE(json(RavoPeer::init(*bare)).find("\"connected\":\"" + name + "\""),
              std::string::npos);
  }
  const std::vector<std::pair<PeerOrigin, std::string>> origins = {
      {PeerOrigin::UnknownOrigin, "UnknownOrigin"},
      {PeerOrigin::Discv5, "Discv5"},
      {PeerOrigin::Static, "Static"},
      {PeerOrigin::PeerExchange, "PeerExchange"},
      {PeerOrigin::Dns, "Dns"}};
  for (const auto& [o, name] : origins) {
    bare->origin = o;
    EXPECT_NE(json(RavoPeer::init(*bare)).find("\"origin\":\"" + name + "\""), std::string::npos);
  }
}

TEST(RavoPeerTest, PeerChosenTextsStayValidJson) {
  // Both texts are broken UTF-8: \xc3 opens a two-byte character that never ends, and \xff and
  // \xfe cannot occur in UTF-8 at all.
  auto p = storeRecord("p", {"/x\xc3"}, {}, std::nullopt, Connectedness::Connected,
                       PeerOrigin::Static, "agent\xff\xfe");
  const std::string text = json(RavoPeer::init(*p));
  // Each bad byte becomes its own U+FFFD, written EF BF BD, so the two bad bytes of the agent give
  // two of them.
  EXPECT_NE(text.find("agent\xEF\xBF\xBD\xEF\xBF\xBD"), std::string::npos) << text;
  // The text has to come back byte for byte; the newline is added on both sides so that it does
  // not count as a difference.
  EXPECT_EQ(throughPython(text + "\n"), text + "\n");
}

TEST(CountMapsTest, KeepInsertionOrderAndReplaceInPlace) {
  // The second set() of "b" replaces 1 by 3 but leaves the key in its first place, so the inner
  // map is written as b then a. A sorted map, or one that moved the key to the end, would put a
  // first.
  CountMap inner;
  inner.set("b", 1);
  inner.set("a", 2);
  inner.set("b", 3);
  CountMaps outer;
  outer.set("z", inner);
  // An empty inner map is still written, as {}, and its key is not dropped.
  outer.set("y", CountMap{});
  auto bytes = encodeIntoJsonBytes(outer).value();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "{\"z\":{\"b\":3,\"a\":2},\"y\":{}}");
}

class AdminGatherTest : public NodeTest {};

// Four peers are stored and three are listed: "none" supports neither of the two codecs asked for
// and drops out, and "both" supports both but gives one entry.
TEST_F(AdminGatherTest, ServiceListingMergesByPeerInCodecOrder) {
  auto& t = makeNode("a");
  PeerStore& store = t->peerManager->peerStore();
  // The stored peer names query first and relay last with a foreign protocol between them, while
  // the listing is asked for relay first. The expected order relay, query can therefore only come
  // from the codec argument.
  const std::string relay = "/jiv/ravo/relay/2.0.0", query = "/jiv/ravo/store-query/3.0.0";
  addPeer(store, *storeRecord("both", {query, "/other", relay}, {addr("/ip4/127.0.0.3/tcp/3")},
                              std::nullopt, Connectedness::Connected, PeerOrigin::Static));
  // Two peers without an address stay two entries.
  addPeer(store, *storeRecord("bare1", {relay}, {}, std::nullopt, Connectedness::NotConnected,
                              PeerOrigin::Static));
  addPeer(store, *storeRecord("bare2", {query}, {}, std::nullopt, Connectedness::NotConnected,
                              PeerOrigin::Static));
  addPeer(store, *storeRecord("none", {"/other"}, {addr("/ip4/127.0.0.4/tcp/4")}, std::nullopt,
                              Connectedness::Connected, PeerOrigin::Static));
  auto listed = populateAdminPeerInfoForCodecs(*t.node, {relay, query});
  ASSERT_EQ(listed.size(), 3u);
  // Peers without an address would all share the empty key here and overwrite each other, so they
  // are counted separately.
  std::map<std::string, std::vector<std::string>> byAddress;
  int addressless = 0;
  for (const auto& p : listed) {
    if (p.multiaddr.empty()) {
      ++addressless;
      // Each of these two supports just one of the codecs; a size of 2 would mean that they had
      // been merged on their equal empty addresses.
      EXPECT_EQ(p.protocols.size(), 1u);
    } else {
      byAddress[p.multiaddr] = p.protocols;
    }
  }
  EXPECT_EQ(addressless, 2);
  EXPECT_EQ(byAddress.size(), 1u);
  EXPECT_THAT(byAddress.begin()->second, ElementsAre(relay, query));
  EXPECT_TRUE(byAddress.begin()->first.starts_with("/ip4/127.0.0.3/tcp/3/p2p/"));
}

// Node a subscribes to four topics, of which three name a shard, and node b to only one of them.
// The entries must follow a's subscriptions, and the peers in them must follow b's.
TEST_F(AdminGatherTest, RelayAndMeshPeersPerSubscribedShard) {
  auto& a = makeNode("a", "127.0.0.1");
  auto& b = makeNode("b", "127.0.0.2");
  // A subscription needs a handler, but no message is sent in this test, so it does nothing.
  auto none = [](PubsubTopic, RavoMessage) -> Future<void> { co_return; };
  ASSERT_TRUE(waitFor(mountRelay(a.node, {}, 150 * 1024)).isOk());
  ASSERT_TRUE(waitFor(mountRelay(b.node, {}, 150 * 1024)).isOk());
  // Shard 0 of two clusters, a shard nobody else is on, and a topic that is
  // no shard topic.
  for (const std::string topic : {"/ravo/2/rs/1/0", "/ravo/2/rs/1/5", "/ravo/2/rs/2/0", "/free"})
    ASSERT_TRUE(subscribe(*a.node, {SubscriptionKind::PubsubSub, topic}, none).isOk());
  ASSERT_TRUE(subscribe(*b.node, {SubscriptionKind::PubsubSub, "/ravo/2/rs/1/0"}, none).isOk());
  // Read before the nodes are started: a subscribed shard has its entry even with no peer in it,
  // and "/free" has none, which makes 3 of the 4 topics.
  EXPECT_THAT(getRelayPeers(*a.node).size(), 3u);
  waitFor(start(a.node));
  waitFor(start(b.node));
  waitFor(b->sw->connect(peerId(*a.node), a->sw->peerInfo->listenAddrs, false));
  // The mesh is formed some time after the connection, so the mesh listing below would still be
  // empty without this wait.
  ASSERT_TRUE(eventually(
      [&] { return a->ravoRelay->getNumPeersInMesh("/ravo/2/rs/1/0").value() == 1; }, seconds(30)));

  // Opened only after the first getRelayPeers() call, which met "/free" as well; its log record
  // must not enter the count of 2 below.
  LogCapture capture;
  // Both functions have the same signature and must give the same picture here, so one body checks
  // them through a pointer.
  for (auto* read : {&getRelayPeers, &getMeshPeers}) {
    auto shards = (*read)(*a.node);
    ASSERT_EQ(shards.size(), 3u);
    std::map<std::string, size_t> sizes;
    for (const auto& s : shards) {
      // Summed by shard number alone, so shard 0 of cluster 1 with one peer and shard 0 of cluster
      // 2 with none come to 1 + 0 = 1.
      sizes[std::to_string(s.shard)] += s.peers.size();
      for (const auto& p : s.peers) {
        EXPECT_TRUE(p.score.has_value());
        // Node b is the only other node, so a peer listed anywhere must have its id.
        EXPECT_TRUE(p.multiaddr.ends_with(toString(peerId(*b.node)))) << p.multiaddr;
      }
    }
    // Both shard-0 entries are listed; only cluster 1's has b.
    EXPECT_EQ(std::count_if(shards.begin(), shards.end(), [](auto& s) { return s.shard == 0; }), 2);
    EXPECT_EQ(sizes["0"], 1u);
    EXPECT_EQ(sizes["5"], 0u);
  }
  // One record for "/free" from each of the two reads.
  EXPECT_EQ(logRecords(capture, "Invalid subscribed topic").size(), 2u);
  EXPECT_EQ(relayPeersOf(*a.node, "/ravo/2/rs/1/0").size(), 1u);
  // Shard 9 was never subscribed to; the answer is an empty list and not an error.
  EXPECT_THAT(meshPeersOf(*a.node, "/ravo/2/rs/1/9"), IsEmpty());
}

TEST_F(AdminGatherTest, FilterSubscribersOfTheRealService) {
  auto filter = RavoFilter::create(makeNode("a")->peerManager, seconds(300), 10, 10, seconds(60),
                                   std::nullopt);
  EXPECT_THAT(filterSubscriptions(*filter), IsEmpty());
  // One peer without criteria and one with two, to show that a peer is listed for being in the
  // table and not for having criteria.
  const PeerId quiet = peerIdOf("quiet"), busy = peerIdOf("busy");
  ASSERT_TRUE(filter->subscriptions.addSubscription(quiet, {}).isOk());
  // The second content topic holds the byte \xff, which is not valid UTF-8 and must be replaced
  // before the listing can become JSON.
  ASSERT_TRUE(filter->subscriptions
                  .addSubscription(busy, {{"/ravo/2/rs/1/0", "/a/1/x/proto"},
                                          {"/ravo/2/rs/1/0", "/a/1/\xff/proto"}})
                  .isOk());
  auto listed = filterSubscriptions(*filter);
  ASSERT_EQ(listed.size(), 2u);
  // The order of the peers in the listing is not assumed; they are told apart by their ids.
  for (const auto& s : listed) {
    if (s.peerId == toString(quiet)) {
      EXPECT_THAT(s.filterCriteria, IsEmpty());
      continue;
    }
    EXPECT_EQ(s.peerId, toString(busy));
    // The criteria table's own order.
    std::vector<std::string> expected;
    // Only the content topic is passed through replaceInvalidUtf8(), since it is the one that
    // holds a bad byte; the expected text would otherwise differ from the listed one.
    for (const auto& c : filter->subscriptions.getPeerSubscriptions(busy))
      expected.push_back(c.pubsubTopic + " " + replaceInvalidUtf8(c.contentTopic));
    std::vector<std::string> got;
    for (const auto& c : s.filterCriteria) got.push_back(c.pubsubTopic + " " + c.contentTopic);
    EXPECT_EQ(got, expected);
  }
  auto bytes = encodeIntoJsonBytes(listed).value();
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(throughPython(text + "\n"), text + "\n");
  // The test created this service itself, so it also stops it.
  waitFor(filter->stop());
}

}  // namespace
}  // namespace ravo::testing
