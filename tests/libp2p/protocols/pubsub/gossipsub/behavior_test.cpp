// The mesh side of the gossip router under the injected clock and generator:
// GRAFT rules in their order, PRUNE backoffs and peer exchange, IHAVE and
// IWANT budgets, IDONTWANT, the rebalancing examples, fanout, gossip and the
// heartbeat tick.
#include "libp2p/protocols/pubsub/gossipsub/behavior.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <set>

#include "foundation/quillspire/log_test_support.h"
#include "libp2p/protocols/pubsub/gossipsub_support.h"

namespace ravo {
namespace {

using testing::GossipNode;
using testing::idOf;
using testing::logged;
using testing::Remote;

// Scores 1, 2, ... by position, so that "the best" is plain.
void scoreInOrder(const std::vector<Remote>& rs, double from = 1) {
  // With the default start, four remotes get 1, 2, 3 and 4, so the last in the list is the best.
  for (size_t i = 0; i < rs.size(); ++i) rs[i].peer->score = from + static_cast<double>(i);
}

// Puts peers straight into the mesh, past the checks of `handleGraft`. The free function `grafted`
// is told of each one as well, so that the router's own record of the graft goes with the mesh
// table.
void meshOf(GossipNode& node, const std::string& topic, const std::vector<Remote>& rs) {
  for (const auto& r : rs) {
    node.router->mesh.addPeer(topic, r.peer);
    grafted(*node.router, r.peer, topic);
  }
}

// A null set, which is how a topic without a table is passed in, gives the same empty result as an
// empty table.
std::set<PeerId> idsIn(const PeerSet* set) {
  std::set<PeerId> out;
  if (set != nullptr)
    for (const auto& [id, p] : *set) out.insert(id);
  return out;
}

// Counts GRAFT entries and not messages, since one control message can carry several.
int grafts(const Remote& r) {
  int n = 0;
  for (const auto& c : r.controls()) n += static_cast<int>(c.graft.size());
  return n;
}
std::vector<ControlPrune> prunes(const Remote& r) {
  std::vector<ControlPrune> out;
  for (const auto& c : r.controls()) out.insert(out.end(), c.prune.begin(), c.prune.end());
  return out;
}

// Time left by the injected clock. No entry gives zero, and so does an entry that ends at this
// very instant, so zero alone does not prove that the table is empty.
Duration backoffOf(GossipNode& node, const std::string& topic, const Remote& r) {
  auto until = node.router->backingOff.until(topic, r.peer->peerId);
  return until ? *until - node.clock->at : ZeroDuration;
}

class BehaviorTest : public testing::GossipTest {};

// ---- GRAFT ----

TEST_F(BehaviorTest, GraftRulesInTheirOrder) {
  GossipSubParams params;
  params.dHigh = 8;
  GossipNode node("graft", params);
  node.subscribe("t");
  auto direct = remote(node, "direct", {"t"});
  node.router->parameters.directPeers.getOrPut(direct.peer->peerId);
  auto member = remote(node, "member", {"t"});
  meshOf(node, "t", {member});
  auto backing = remote(node, "backing", {"t"});
  auto late = remote(node, "late", {"t"});
  auto low = remote(node, "low", {"t"});
  // Below `publishThreshold`, where a GRAFT is ignored: no PRUNE comes back, no penalty is added
  // and the peer stays out of the mesh.
  low.peer->score = -1001;
  auto fine = remote(node, "fine", {"t"});
  const Moment now = node.clock->at;
  node.router->backingOff.set("t", backing.peer->peerId, now + seconds(5));
  // `member` gets a backoff although it is in the mesh already, which shows that membership is
  // looked at before the backoff: its repeated GRAFT is neither refused nor penalised.
  node.router->backingOff.set("t", member.peer->peerId, now + seconds(5));
  // The amount of backoff still forgiven lies from 3 s up to, but not including, 5 s, as this peer
  // is let in and `backing` is refused.
  node.router->backingOff.set("t", late.peer->peerId, now + seconds(3));

  // The rows share one router and must run in this order. The penalty is the running total of the
  // peer: `direct` is refused twice and goes from 0.1 to 0.2. At most three peers join the mesh,
  // so `dHigh` of 8 decides no row.
  struct Row {
    const char* name;
    Remote* who;
    const char* topic;
    bool pruned;
    double penalty;
    bool inMesh;
  } rows[] = {
      {"direct peer", &direct, "t", true, 0.1, false},
      {"direct peer, topic not followed", &direct, "x", true, 0.2, false},
      {"already in the mesh, though backing off", &member, "t", false, 0, true},
      {"backing off 5 s more", &backing, "t", true, 0.1, false},
      {"backing off 3 s more: forgiven", &late, "t", false, 0, true},
      {"score below publishThreshold", &low, "t", false, 0, false},
      {"topic not followed", &fine, "x", false, 0, false},
      {"accepted", &fine, "t", false, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto answers = handleGraft(*node.router, row.who->peer, {ControlGraft{row.topic}});
    EXPECT_EQ(answers.size(), row.pruned ? 1u : 0u);
    if (row.pruned) {
      EXPECT_EQ(answers[0].topicID, row.topic);
      // `enablePX` is not set here, so a refusal offers no other peers.
      EXPECT_TRUE(answers[0].peers.empty());
      EXPECT_EQ(answers[0].backoff, 60u);
    }
    EXPECT_NEAR(row.who->peer->behaviourPenalty, row.penalty, 1e-9);
    EXPECT_EQ(node.router->mesh.hasPeer(row.topic, *row.who->peer), row.inMesh);
  }
  // A refused GRAFT restarts the backoff from now; only where the topic is
  // followed for a direct peer.
  EXPECT_EQ(backoffOf(node, "t", backing), minutes(1));
  // `direct` had no backoff before, so this minute comes from its refused GRAFT for "t". `backing`
  // went from 5 s back up to a full minute in the same way.
  EXPECT_EQ(backoffOf(node, "t", direct), minutes(1));
  // Neither the refused GRAFT of `direct` for "x" nor the ignored one of `fine` leaves an entry,
  // so naming unknown topics does not grow the table.
  EXPECT_FALSE(node.router->backingOff.hasTopic("x"));
  EXPECT_TRUE(node.router->peerStats[fine.peer->peerId].topicInfos["t"].inMesh);
  finish(node);
}

TEST_F(BehaviorTest, AFullMeshTakesOnlyOutboundPeersBelowTheQuota) {
  GossipSubParams params;
  params.dHigh = 8;
  params.enablePX = true;
  GossipNode node("mesh full", params);
  node.subscribe("t");
  auto members = remotes(node, "m", 7, {"t"});
  // Seven inbound members and this outbound one fill the mesh to `dHigh`, 8, while its outbound
  // share is still below the quota. That lets one more outbound peer in, for 9, where an inbound
  // one is turned away.
  members.push_back(remote(node, "out member", {"t"}, true));
  meshOf(node, "t", members);
  auto outbound = remote(node, "outbound", {"t"}, true);
  auto inbound = remote(node, "inbound", {"t"});
  EXPECT_TRUE(handleGraft(*node.router, outbound.peer, {ControlGraft{"t"}}).empty());
  EXPECT_EQ(node.router->mesh.peers("t"), 9);
  auto answer = handleGraft(*node.router, inbound.peer, {ControlGraft{"t"}});
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_FALSE(answer[0].peers.empty());  // the peer-exchange list
  // The limit is twice `dHigh`: 2 x 8 = 16.
  EXPECT_LE(answer[0].peers.size(), 16u);
  // Being turned away by a full mesh is not held against the peer, unlike a GRAFT sent during a
  // backoff. It still starts a backoff.
  EXPECT_EQ(inbound.peer->behaviourPenalty, 0);
  EXPECT_EQ(backoffOf(node, "t", inbound), minutes(1));
  finish(node);
}

// ---- PRUNE ----

TEST_F(BehaviorTest, ReceivedPruneBackoffs) {
  GossipNode node("prune");
  node.subscribe("t");
  struct Row {
    uint64_t backoff;
    Duration expected;  // zero: none
  } rows[] = {{60, seconds(62)},
              {10'000'000, seconds(86'400)},
              {0, ZeroDuration},
              {std::numeric_limits<uint64_t>::max(), seconds(86'400)},
              {std::numeric_limits<uint64_t>::max() - 1, seconds(86'400)}};
  int i = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.backoff);
    // A new peer for each row, because a longer backoff from one row would survive a shorter one
    // in the next.
    auto r = remote(node, "pruner " + std::to_string(i++), {"t"});
    meshOf(node, "t", {r});
    handlePrune(*node.router, r.peer, {ControlPrune{"t", {}, row.backoff}});
    EXPECT_FALSE(node.router->mesh.hasPeer("t", *r.peer));
    EXPECT_FALSE(node.router->peerStats[r.peer->peerId].topicInfos["t"].inMesh);
    EXPECT_EQ(backoffOf(node, "t", r), row.expected);
  }
  // A shorter announcement leaves a longer backoff.
  auto r = remote(node, "shorter", {"t"});
  handlePrune(*node.router, r.peer, {ControlPrune{"t", {}, 100}});
  // This would give 12 s, less than the 102 s already recorded, so the end must not move.
  handlePrune(*node.router, r.peer, {ControlPrune{"t", {}, 10}});
  EXPECT_EQ(backoffOf(node, "t", r), seconds(102));
  // Topics we do not follow record nothing, however many.
  auto flooder = remote(node, "flooder");
  std::vector<ControlPrune> many;
  for (int t = 0; t < 10'000; ++t) many.push_back(ControlPrune{"x" + std::to_string(t), {}, 60});
  handlePrune(*node.router, flooder.peer, many);
  // The one topic is "t", from the prunes above; the 10,000 others added nothing.
  EXPECT_EQ(node.router->backingOff.topics(), 1u);
  finish(node);
}

TEST_F(BehaviorTest, LeavingAMeshOwingDeliveriesCostsTheSquaredDeficit) {
  GossipNode node("mesh failure");
  node.subscribe("t");
  ASSERT_TRUE(node.router->setTopicParams("t", TopicParams{}).isOk());  // threshold 1
  auto r = remote(node, "owing", {"t"});
  meshOf(node, "t", {r});
  TopicInfo& info = node.router->peerStats[r.peer->peerId].topicInfos["t"];
  // Set by hand, as a delivery deficit counts once deliveries are active for the peer in this
  // topic.
  info.meshMessageDeliveriesActive = true;
  // The threshold is 1, so the peer owes 1 - 0.25 = 0.75 deliveries, and 0.75 squared is the
  // 0.5625 expected below.
  info.meshMessageDeliveries = 0.25;
  // With false as the last argument no backoff is recorded, which the last check relies on.
  pruned(*node.router, r.peer, "t", false);
  EXPECT_DOUBLE_EQ(node.router->peerStats[r.peer->peerId].topicInfos["t"].meshFailurePenalty,
                   0.5625);
  EXPECT_EQ(backoffOf(node, "t", r), ZeroDuration);
  finish(node);
}

TEST_F(BehaviorTest, PeerExchangeRecords) {
  GossipNode node("px");
  node.subscribe("t");
  std::vector<std::vector<RoutingRecord>> got;
  node.router->routingRecordsHandler.push_back(
      [&](const PeerId&, const std::string&, const std::vector<RoutingRecord>& records) {
        got.push_back(records);
      });
  // A valid record of the offered peer, one of another peer, and garbage.
  auto offeredKey = testing::testKey("offered");
  PeerId offered = PeerId::init(offeredKey).value();
  auto spr = SignedPeerRecord::init(
      offeredKey, PeerRecord::init(offered, {testing::ma("/ip4/10.0.0.9/tcp/1")}, 1));
  ASSERT_TRUE(spr.isOk());
  Bytes valid = encode(spr.value()).value();
  PeerId foreign = testing::testPeerId("foreign");
  // The four entries are a matching record, the same valid bytes under another peer's id, bytes
  // that do not decode, and no record. A record is kept only if it names the peer it is offered
  // for.
  ControlPrune prune{"t",
                     {PeerInfoMsg{offered, valid}, PeerInfoMsg{foreign, valid},
                      PeerInfoMsg{foreign, toBytes("garbage")}, PeerInfoMsg{foreign, {}}},
                     60};
  auto atThreshold = remote(node, "at threshold", {"t"});
  // A score equal to the threshold is not enough for peer exchange; it has to be above. IHAVE
  // treats the same score differently and still serves it.
  atThreshold.peer->score = node.router->parameters.gossipThreshold;
  handlePrune(*node.router, atThreshold.peer, {prune});
  EXPECT_TRUE(got.empty());
  auto above = remote(node, "above", {"t"});
  handlePrune(*node.router, above.peer, {prune});
  ASSERT_EQ(got.size(), 1u);
  // Entries without a usable record are still handed on, by peer id alone, so a handler must check
  // `record` before reading it.
  ASSERT_EQ(got[0].size(), 4u);
  EXPECT_TRUE(got[0][0].record.has_value());
  EXPECT_EQ(got[0][0].record->peerId, offered);
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(got[0][i].record.has_value());
  // What we offer: nothing without the setting; with it, at most 2 x dHigh
  // peers of non-negative score.
  EXPECT_TRUE(peerExchangeList(*node.router, "t").empty());
  node.router->parameters.enablePX = true;
  // Makes the limit 2 x 2 = 4. Five of the six subscribers below keep a non-negative score, so the
  // four expected come from the limit and not from a lack of peers.
  node.router->parameters.dHigh = 2;
  auto more = remotes(node, "subscriber", 6, {"t"});
  more[0].peer->score = -1;
  auto list = peerExchangeList(*node.router, "t");
  EXPECT_EQ(list.size(), 4u);
  for (const auto& e : list) EXPECT_NE(e.peerId, more[0].peer->peerId);
  finish(node);
}

TEST_F(BehaviorTest, BackoffsExpireAtTheirEndAndEmptiedTablesGo) {
  GossipNode node("backoff expiry");
  auto r = remote(node, "peer");
  node.router->backingOff.set("left topic", r.peer->peerId, node.clock->at + seconds(1));
  node.router->backingOff.set("t", r.peer->peerId, node.clock->at + seconds(2));
  // Exactly the end of the first backoff: an entry whose time equals now counts as expired, while
  // the one with a second left stays.
  node.clock->advance(seconds(1));
  onHeartbeat(*node.router);  // every topic, also one not followed
  EXPECT_FALSE(node.router->backingOff.hasTopic("left topic"));
  EXPECT_TRUE(node.router->backingOff.hasTopic("t"));
  node.clock->advance(seconds(1));
  handleBackingOff(*node.router, "t");
  // The table of a topic goes with its last peer; otherwise topics once pruned would pile up.
  EXPECT_TRUE(node.router->backingOff.empty());
  finish(node);
}

// ---- IHAVE, IWANT ----

TEST_F(BehaviorTest, IHaveAsksForTenUnseenIdsPerHeartbeat) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  GossipNode node("ihave");
  node.subscribe("t");
  auto r = remote(node, "gossiper", {"t"});
  node.router->addSeen(node.router->salt(testing::idOf("seen")));
  ControlIHave ihave{"t", {testing::idOf("seen")}};
  for (int i = 0; i < 15; ++i) ihave.messageIDs.push_back(testing::idOf("m" + std::to_string(i)));
  // The list is now "seen", "m0", "m0", "m1" up to "m14": 15 different unseen ids for a budget of
  // 10. The seen id and the repeat must not use up places, so ten different ids are asked for.
  ihave.messageIDs.insert(ihave.messageIDs.begin() + 1, testing::idOf("m0"));  // twice
  auto want = handleIHave(*node.router, r.peer, {ihave, ControlIHave{"other", {idOf("o")}}});
  EXPECT_EQ(want.messageIDs.size(), 10u);
  EXPECT_EQ(std::set<MessageId>(want.messageIDs.begin(), want.messageIDs.end()).size(), 10u);
  EXPECT_EQ(r.peer->iHaveBudget, 0);
  EXPECT_TRUE(handleIHave(*node.router, r.peer, {ihave}).messageIDs.empty());
  EXPECT_TRUE(logged(capture, "ihave: ignoring out of budget peer"));
  onHeartbeat(*node.router);
  // The heartbeat refills the budget, which counts ids and not messages.
  EXPECT_EQ(r.peer->iHaveBudget, 10);
  // Only seen ids, or another topic: nothing asked, nothing spent.
  EXPECT_TRUE(
      handleIHave(*node.router, r.peer, {ControlIHave{"t", {idOf("seen")}}}).messageIDs.empty());
  EXPECT_EQ(r.peer->iHaveBudget, 10);
  r.peer->score = node.router->parameters.gossipThreshold;  // equal still served
  // The ids asked for before are offered again and asked for again: asking does not mark an id as
  // seen, and only the budget held them back.
  EXPECT_EQ(handleIHave(*node.router, r.peer, {ihave}).messageIDs.size(), 10u);
  // Refills the budget, so that the empty answer below comes from the score alone.
  onHeartbeat(*node.router);
  r.peer->score = node.router->parameters.gossipThreshold - 1;
  EXPECT_TRUE(handleIHave(*node.router, r.peer, {ihave}).messageIDs.empty());
  finish(node);
}

TEST_F(BehaviorTest, IWantIsAnsweredOnlyForOfferedIds) {
  GossipNode node("iwant");
  auto& gauge = gossipSubMetrics().receivedIWants;
  // The metric is shared by every router in the process, so the checks compare differences with
  // the values read below and not totals.
  auto count = [&](const char* kind) { return testing::sampleValue(gauge, kind); };
  auto r = remote(node, "asker");
  Message cached = testing::anonymous("cached", "t");
  node.router->mcache.put(testing::idOf("cached"), cached);
  r.peer->sentIHaves.front().insert(testing::idOf("cached"));
  // Offered to the peer but absent from the cache, as when a message was dropped after its IHAVE
  // went out. It counts as "unknown", and the rest of the request is still answered.
  r.peer->sentIHaves.front().insert(testing::idOf("evicted"));

  const double correct = count("correct"), unknown = count("unknown"), notsent = count("notsent"),
               skipped = count("skipped");
  auto got = handleIWant(*node.router, r.peer,
                         {ControlIWant{{testing::idOf("cached"), testing::idOf("evicted")}}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], cached);
  EXPECT_EQ(count("correct") - correct, 1);
  EXPECT_EQ(count("unknown") - unknown, 1);
  // Each offer is answered once.
  EXPECT_TRUE(handleIWant(*node.router, r.peer, {ControlIWant{{testing::idOf("cached")}}}).empty());
  // The first answer used up the offer, so asking again is counted like asking for an id that was
  // never offered.
  EXPECT_EQ(count("notsent") - notsent, 1);

  // 25 ids never offered, then an offered one: 21 refused, the answer ends.
  r.peer->sentIHaves.front().insert(testing::idOf("cached"));
  ControlIWant flood;
  for (int i = 0; i < 25; ++i) flood.messageIDs.push_back(testing::idOf("x" + std::to_string(i)));
  flood.messageIDs.push_back(testing::idOf("cached"));
  EXPECT_TRUE(handleIWant(*node.router, r.peer, {flood}).empty());
  // The count stops at 21 of the 25 unoffered ids, plus 1 from the request before. The rest of the
  // list is not looked at, which adds one "skipped".
  EXPECT_EQ(count("notsent") - notsent, 1 + 21);
  EXPECT_EQ(count("skipped") - skipped, 1);
  // The scan ended before it reached this id, so its offer was not used up.
  EXPECT_TRUE(r.peer->canAskIWant(testing::idOf("cached")));  // still askable
  finish(node);
}

// ---- IDONTWANT ----

TEST_F(BehaviorTest, IDontWant) {
  GossipNode node("idontwant");
  // Large means more than 512 bytes and also more than ten times the length of the id. With an id
  // of 32 bytes the first limit decides, 512 against 513; with one of 100 bytes the second does,
  // 1000 against 1001.
  EXPECT_FALSE(isLargeMessage(testing::anonymous(std::string(512, 'a'), "t"), Bytes(32)));
  EXPECT_TRUE(isLargeMessage(testing::anonymous(std::string(513, 'a'), "t"), Bytes(32)));
  EXPECT_FALSE(isLargeMessage(testing::anonymous(std::string(1000, 'a'), "t"), Bytes(100)));
  EXPECT_TRUE(isLargeMessage(testing::anonymous(std::string(1001, 'a'), "t"), Bytes(100)));

  // IDONTWANT belongs to meshsub 1.2.0, so the peers on 1.0.0 and 1.1.0 must not be sent it.
  auto v10 = remote(node, "v10", {}, false, "/meshsub/1.0.0");
  auto v11 = remote(node, "v11", {}, false, "/meshsub/1.1.0");
  auto v12 = remote(node, "v12", {}, false, "/meshsub/1.2.0");
  sendIDontWant(*node.router, testing::idOf("big"), {v10.peer, v11.peer, v12.peer});
  EXPECT_TRUE(v10.rpcs().empty());
  EXPECT_TRUE(v11.rpcs().empty());
  auto sent = v12.controls();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].idontwant, (std::vector<ControlIWant>{{{testing::idOf("big")}}}));

  // At most 1,000 ids a heartbeat.
  ControlIWant many;
  for (int i = 0; i < 1500; ++i) many.messageIDs.push_back(testing::idOf(std::to_string(i)));
  // The 1,500 ids fill the limit within the first record, so "late" in the second finds no room:
  // the limit holds over the whole call and not per record.
  handleIDontWant(*node.router, v12.peer, {many, ControlIWant{{testing::idOf("late")}}});
  EXPECT_EQ(v12.peer->iDontWants.front().size(), 1000u);
  EXPECT_FALSE(v12.peer->iDontWants.front().count(node.router->salt(testing::idOf("late"))));
  onHeartbeat(*node.router);
  // The heartbeat has put a new empty set in front, so the same peer can record another 1,000 ids.
  handleIDontWant(*node.router, v12.peer, {many});
  EXPECT_EQ(v12.peer->iDontWants.front().size(), 1000u);

  // A recorded id keeps the message from the peer for `historyLength` ticks.
  Message m = testing::anonymous("0", "t");
  const SaltedId salted = node.router->salt(testing::idOf("0"));
  auto& saved = gossipSubMetrics().idontwantSavedMessages;
  const double before = testing::counterTotal(saved);
  // "0" stands in two sets one heartbeat apart, and the newer one decides how long it lasts. It is
  // found after 0, 1, 2, 3 and 4 heartbeats, and the fifth drops its set.
  for (int tick = 0; tick < 4; ++tick) {
    EXPECT_TRUE(isMsgInIdontWant(*v12.peer, salted, m));
    onHeartbeat(*node.router);
  }
  EXPECT_TRUE(isMsgInIdontWant(*v12.peer, salted, m));  // the fifth set
  onHeartbeat(*node.router);
  EXPECT_FALSE(isMsgInIdontWant(*v12.peer, salted, m));
  // One for each of the five hits above; the final miss is not counted.
  EXPECT_EQ(testing::counterTotal(saved) - before, 5);
  finish(node);
}

// One record serves every large message in turn: each goes out with its own
// id alone, whatever the length of the one before.
TEST_F(BehaviorTest, IDontWantOfSuccessiveMessages) {
  GossipNode node("idontwant-successive");
  auto v12 = remote(node, "v12", {}, false, "/meshsub/1.2.0");
  // The lengths differ on purpose: the 3-byte id follows one of 64 bytes, so bytes left over from
  // the longer one would show in the comparison.
  const std::vector<MessageId> ids = {idOf("first"), Bytes(64, 7), Bytes(3, 9), idOf("last")};
  for (const auto& id : ids) sendIDontWant(*node.router, id, {v12.peer});
  auto sent = v12.controls();
  ASSERT_EQ(sent.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(sent[i], (ControlMessage{{}, {}, {}, {}, {ControlIWant{{ids[i]}}}})) << i;
  finish(node);
}

// ---- mesh ----

class RebalanceTest : public BehaviorTest {
 protected:
  // Inside these tests this name hides the free function `grafted` that `meshOf` calls. It reports
  // who was sent a GRAFT, which is not the same as who joined the mesh: a peer without a send
  // connection can join and have nothing written to it.
  std::set<PeerId> grafted(const std::vector<Remote>& rs) {
    std::set<PeerId> out;
    for (const auto& r : rs)
      if (grafts(r) > 0) out.insert(r.peer->peerId);
    return out;
  }
};

TEST_F(RebalanceTest, AShortMeshGraftsTheBestUpToD) {
  GossipNode node("short mesh");
  node.subscribe("t");
  auto members = remotes(node, "member", 2, {"t"});
  meshOf(node, "t", members);
  auto candidates = remotes(node, "candidate", 10, {"t"});
  scoreInOrder(candidates);
  // Puts three of the four best candidates in the fanout, so that the check at the end shows them
  // being taken out of it when they are grafted.
  for (int i = 0; i < 3; ++i) node.router->fanout.addPeer("t", candidates[9 - i].peer);
  // Two members are short of the target of 6, so four are added. Candidates score 1 to 10 by
  // position, which makes indices 6 to 9, with 7 to 10, the best.
  rebalanceMesh(*node.router, "t");
  EXPECT_EQ(node.router->mesh.peers("t"), 6);
  std::set<PeerId> best;
  for (int i = 6; i < 10; ++i) best.insert(candidates[i].peer->peerId);
  EXPECT_EQ(grafted(candidates), best);
  for (int i = 6; i < 10; ++i) EXPECT_EQ(grafts(candidates[i]), 1);
  EXPECT_EQ(node.router->fanout.peers("t"), 0);  // grafted peers leave the fanout
  finish(node);
}

TEST_F(RebalanceTest, IneligibleCandidates) {
  GossipNode node("ineligible");
  node.subscribe("t");
  auto zero = remote(node, "zero", {"t"});
  auto negative = remote(node, "negative", {"t"});
  negative.peer->score = -0.1;
  auto nan = remote(node, "nan", {"t"});
  // Comparisons with NaN are false, so a test for "score below zero" would let this peer in.
  // Eligibility has to ask for a score of at least zero instead.
  nan.peer->score = std::numeric_limits<double>::quiet_NaN();
  auto direct = remote(node, "direct", {"t"});
  node.router->parameters.directPeers.getOrPut(direct.peer->peerId);
  auto backing = remote(node, "backing", {"t"});
  node.router->backingOff.set("t", backing.peer->peerId, node.clock->at + seconds(10));
  auto away = remote(node, "away", {"t"});
  // A peer with no send connection could not be sent the GRAFT, so it does not count as a
  // candidate here.
  away.peer->sendConn = nullptr;
  rebalanceMesh(*node.router, "t");
  EXPECT_EQ(idsIn(node.router->mesh.find("t")), std::set<PeerId>{zero.peer->peerId});
  finish(node);
}

TEST_F(RebalanceTest, OutboundQuota) {
  GossipNode node("outbound quota");
  node.subscribe("t");
  auto members = remotes(node, "member", 5, {"t"});
  meshOf(node, "t", members);
  auto outbound = remotes(node, "outbound", 4, {"t"}, true);
  scoreInOrder(outbound);
  // Five members are not too few, yet all of them are inbound, so outbound peers are added up to a
  // quota of 3. They score 1 to 4, and the lowest, index 0, is left out.
  rebalanceMesh(*node.router, "t");
  EXPECT_EQ(node.router->mesh.peers("t"), 8);
  EXPECT_EQ(grafted(outbound), (std::set<PeerId>{outbound[1].peer->peerId, outbound[2].peer->peerId,
                                                 outbound[3].peer->peerId}));
  finish(node);
}

TEST_F(RebalanceTest, OversizedMeshes) {
  struct Row {
    const char* name;
    // The number of best-scored members kept whatever else is pruned. It is at least 4 in every
    // row, so the first four peers stay throughout, and at 13 it covers the whole mesh.
    int64_t dScore;
    int outbound;  // of the 9 lowest-scored
    int64_t meshAfter;
  } rows[] = {
      {"13 trim to 10", 4, 0, 10},
      {"dScore 7 ends at 7", 7, 0, 7},
      {"5 outbound and 4 inbound leave 7", 4, 5, 7},
      {"dScore 13 prunes nothing", 13, 0, 13},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GossipSubParams params;
    params.dScore = row.dScore;
    GossipNode node(row.name, params);
    node.subscribe("t");
    std::vector<Remote> mesh;
    for (int i = 0; i < 13; ++i)
      mesh.push_back(remote(node, "m" + std::to_string(i), {"t"}, i >= 4 && i < 4 + row.outbound));
    // The 4 best are the last; the outbound ones are the lowest but one.
    for (int i = 0; i < 13; ++i) mesh[i].peer->score = 100.0 - i;
    // After these two loops indices 0 to 3 score 100 to 103 and are the best four, while 4 to 12
    // score their own index. The outbound peers start at index 4 and so have the lowest scores.
    for (int i = 4; i < 13; ++i) mesh[i].peer->score = static_cast<double>(i);
    for (int i = 0; i < 4; ++i) mesh[i].peer->score = 100.0 + i;
    meshOf(node, "t", mesh);
    auto& above = gossipSubMetrics().aboveDHighCondition;
    const double before = testing::counterTotal(above, "other");
    rebalanceMesh(*node.router, "t");
    EXPECT_EQ(node.router->mesh.peers("t"), row.meshAfter);
    EXPECT_EQ(testing::counterTotal(above, "other"), before);  // no tally, no metric
    int pruneMessages = 0;
    for (const auto& r : mesh) {
      auto p = prunes(r);
      pruneMessages += static_cast<int>(p.size());
      // A peer is told of its removal exactly when it has left the mesh; with the total checked
      // below, each removed peer gets a single PRUNE.
      EXPECT_EQ(p.empty(), node.router->mesh.hasPeer("t", *r.peer));
      if (!p.empty()) {
        EXPECT_EQ(backoffOf(node, "t", r), minutes(1));
      }
    }
    EXPECT_EQ(pruneMessages, 13 - row.meshAfter);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(node.router->mesh.hasPeer("t", *mesh[i].peer));
    // Indices 0 to 3 stay for their score and 6 to 8 as outbound peers, which makes the seven. The
    // inbound peers 9 to 12 go although they score higher than 6 to 8.
    if (row.outbound == 5) {
      // The 3 best-scored outbound candidates stay.
      for (int i = 4; i < 9; ++i)
        EXPECT_EQ(node.router->mesh.hasPeer("t", *mesh[i].peer), i >= 6) << i;
    }
    finish(node);
  }
}

TEST_F(RebalanceTest, APoorMedianGraftsTwoMore) {
  for (double threshold : {2.0, 1.0}) {
    SCOPED_TRACE(threshold);
    GossipSubParams params;
    params.opportunisticGraftThreshold = threshold;
    GossipNode node("median", params);
    node.subscribe("t");
    auto mesh = remotes(node, "m", 4, {"t"});
    // Sorted, these are 0, 1, 3, 5, and the lower of the two middle values, 1, serves as the
    // median. It is below a threshold of 2.0 but not below 1.0, so the second round must leave the
    // mesh at 4.
    const double scores[] = {5, 3, 1, 0};
    for (int i = 0; i < 4; ++i) mesh[i].peer->score = scores[i];
    meshOf(node, "t", mesh);
    auto others = remotes(node, "o", 4, {"t"});
    // Peers that at least reach the median of 1 qualify, and two are taken starting from the
    // lowest: those with 1 and 2. The one with 0.5 falls short, and the one with 3 comes too late.
    const double otherScores[] = {0.5, 1, 2, 3};
    for (int i = 0; i < 4; ++i) others[i].peer->score = otherScores[i];
    others[1].peer->sendConn = nullptr;  // connectedness plays no part
    rebalanceMesh(*node.router, "t");
    if (threshold == 2.0) {
      EXPECT_EQ(node.router->mesh.peers("t"), 6);
      // `others[1]` joined as well, but without a send connection no GRAFT was written to it, so
      // it is checked through the mesh instead.
      EXPECT_EQ(grafted(others), (std::set<PeerId>{others[2].peer->peerId}));
      EXPECT_TRUE(node.router->mesh.hasPeer("t", *others[1].peer));
      EXPECT_FALSE(node.router->mesh.hasPeer("t", *others[0].peer));
    } else {
      EXPECT_EQ(node.router->mesh.peers("t"), 4);
    }
    finish(node);
  }
}

// ---- fanout and gossip ----

TEST_F(BehaviorTest, FanoutExpiresAndRefills) {
  GossipNode node("fanout");
  auto subs = remotes(node, "s", 10, {"t"});
  for (int i = 0; i < 3; ++i) node.router->fanout.addPeer("t", subs[i].peer);
  replenishFanout(*node.router, "t");
  EXPECT_EQ(node.router->fanout.peers("t"), 6);
  // The refill to 6 must have picked these two: removing a peer that was not in the fanout would
  // leave more than the 4 expected below.
  node.router->fanout.removePeer("t", *subs[5].peer);
  node.router->fanout.removePeer("t", *subs[4].peer);
  replenishFanout(*node.router, "t");  // 4 is not below dLow
  EXPECT_EQ(node.router->fanout.peers("t"), 4);

  node.router->lastFanoutPubSub.getOrPut("t") = node.clock->at;
  node.router->fanout.addPeer("u", subs[0].peer);
  // One nanosecond in the past is enough to drop "u", while "t", whose time is exactly now, stays.
  // Backoffs go the other way and end at their exact time.
  node.router->lastFanoutPubSub.getOrPut("u") = Moment::fromNanos(node.clock->at.nanos() - 1);
  dropFanoutPeers(*node.router);
  EXPECT_TRUE(node.router->fanout.hasKey("t"));
  EXPECT_FALSE(node.router->fanout.hasKey("u"));
  // The expiry time goes together with the fanout table.
  EXPECT_FALSE(node.router->lastFanoutPubSub.contains("u"));
  finish(node);
}

TEST_F(BehaviorTest, GossipTargets) {
  struct Row {
    int candidates;
    size_t chosen;
  } rows[] = {{40, 10}, {20, 6}, {5, 5}};
  // The number chosen is a quarter of the candidates but at least 6, as far as there are that
  // many: 40 gives 10; 20 would give 5 and is raised to 6; 5 gives all 5.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.candidates);
    GossipNode node("gossip targets");
    node.subscribe("t");
    node.subscribe("u");
    auto mesh = remotes(node, "mesh", 2, {"t"});
    meshOf(node, "t", mesh);
    auto subs = remotes(node, "sub", row.candidates, {"t", "u"});
    // In the row with 5 candidates all are expected, so that row fails if a score equal to the
    // threshold is left out.
    subs[0].peer->score = node.router->parameters.gossipThreshold;  // still a candidate
    // Creates an empty mesh for "u", so that the topic takes part in gossip without having members
    // to exclude.
    node.router->mesh.mgetOrPut("u");
    node.router->mcache.put(testing::idOf("a"), testing::anonymous("a", "t"));
    node.router->mcache.put(testing::idOf("b"), testing::anonymous("b", "u"));
    auto gossip = getGossipPeers(*node.router);
    EXPECT_EQ(testing::sampleValue(gossipSubMetrics().cacheWindowSize), 2);
    std::set<PeerId> chosen;
    for (const auto& [peer, control] : gossip) {
      chosen.insert(peer->peerId);
      EXPECT_FALSE(node.router->mesh.hasPeer("t", *peer));
      for (const auto& ihave : control.ihave)
        EXPECT_TRUE(peer->sentIHaves.front().count(ihave.messageIDs.at(0)));
    }
    // Each topic chose its own targets; one chosen twice gets both records
    // in one control message.
    EXPECT_GE(chosen.size(), row.chosen);
    size_t records = 0;
    for (const auto& [peer, control] : gossip) records += control.ihave.size();
    // Two topics with `row.chosen` targets each. For 40 candidates that is 20 records, spread over
    // 10 to 20 peers depending on how far the two choices overlap.
    EXPECT_EQ(records, 2 * row.chosen);
    finish(node);
  }
}

TEST_F(BehaviorTest, AWindowOf5001IdsSends5000) {
  for (int n : {5000, 5001}) {
    SCOPED_TRACE(n);
    GossipNode node("window");
    node.subscribe("t");
    auto r = remote(node, "gossip target", {"t"});
    for (int i = 0; i < n; ++i) {
      std::string d = "m" + std::to_string(i);
      node.router->mcache.put(testing::idOf(d), testing::anonymous(d, "t"));
    }
    // An empty mesh makes the topic take part while leaving the one subscriber outside it, and so
    // a target for gossip.
    node.router->mesh.mgetOrPut("t");
    auto gossip = getGossipPeers(*node.router);
    ASSERT_EQ(gossip.size(), 1u);
    EXPECT_EQ(gossip[0].second.ihave.at(0).messageIDs.size(), 5000u);
    // The gauge reports the whole window, 5001 in the second round, although the IHAVE is cut to
    // 5,000.
    EXPECT_EQ(testing::sampleValue(gossipSubMetrics().cacheWindowSize), n);
    finish(node);
  }
}

// ---- heartbeat ----

TEST_F(BehaviorTest, ATickRotatesPrunesNegativeScoresAndGossips) {
  GossipNode node("tick");
  node.subscribe("t");
  auto members = remotes(node, "m", 4, {"t"});
  meshOf(node, "t", members);
  // The smallest step below zero is enough to be pruned, while the member at exactly 0 stays.
  members[0].peer->score = -0.001;
  members[1].peer->score = 0.0;
  // Gossiped to, never grafted.
  auto gossipTarget = remote(node, "target", {"t"});
  // Negative, which rules out a graft, but above the gossip threshold, so IHAVEs still reach it.
  gossipTarget.peer->score = -1;
  node.router->mcache.put(testing::idOf("x"), testing::anonymous("x", "t"));
  // Lowered first, so that the values found after the ticks show a refill and not the starting
  // state.
  for (const auto& r : members) r.peer->iHaveBudget = 0, r.peer->pingBudget = 3;
  auto& ihaves = pubSubMetrics().broadcastIHave;
  const double before = testing::counterTotal(ihaves, "generic");
  // Seven ticks are more than the five steps of history, so the per-peer sets must have begun to
  // drop old entries and the cached message must have left the cache.
  for (int tick = 0; tick < 7; ++tick) onHeartbeat(*node.router);
  for (const auto& r : members) {
    EXPECT_EQ(r.peer->iHaveBudget, 10);
    EXPECT_EQ(r.peer->pingBudget, 100);
    EXPECT_EQ(r.peer->sentIHaves.size(), 5u);
    EXPECT_EQ(r.peer->iDontWants.size(), 5u);
    EXPECT_TRUE(r.peer->iDontWants.front().empty());
  }
  EXPECT_FALSE(node.router->mesh.hasPeer("t", *members[0].peer));
  EXPECT_TRUE(node.router->mesh.hasPeer("t", *members[1].peer));
  auto p = prunes(members[0]);
  // One PRUNE over seven ticks: the peer's score stays negative, so it is not grafted again and
  // pruned a second time.
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].backoff, 60u);
  // The cache's window announced the message for three ticks, to the target
  // and to the pruned peer.
  EXPECT_EQ(testing::counterTotal(ihaves, "generic") - before, 6);
  int announced = 0;
  for (const auto& c : gossipTarget.controls()) announced += static_cast<int>(c.ihave.size());
  EXPECT_EQ(announced, 3);
  EXPECT_FALSE(node.router->mcache.get(testing::idOf("x")));  // shifted out after five
  finish(node);
}

TEST_F(BehaviorTest, WithNoTopicTheHealthGaugesAreZero) {
  GossipNode node("no topics");
  auto& m = gossipSubMetrics();
  // A stale value, so that the zero below shows the gauge being reset when there is no topic to
  // count.
  setGauge(m.noPeersTopics, {}, 7);
  onHeartbeat(*node.router);
  for (Gauge* g : {&m.lowPeersTopics, &m.noPeersTopics, &m.underDoutTopics, &m.healthyPeersTopics})
    EXPECT_EQ(testing::sampleValue(*g), 0);
  EXPECT_EQ(testing::sampleValue(m.peersPerTopicMesh, "other"), 0);
  node.subscribe("lonely");
  onHeartbeat(*node.router);
  EXPECT_EQ(testing::sampleValue(m.noPeersTopics), 1);
  // A topic without peers counts here as well as in `noPeersTopics`, so the gauges overlap and
  // must not be added up as a number of topics.
  EXPECT_EQ(testing::sampleValue(m.underDoutTopics), 1);
  finish(node);
}

}  // namespace
}  // namespace ravo
