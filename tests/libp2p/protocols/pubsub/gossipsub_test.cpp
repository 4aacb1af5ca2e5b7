// The gossip router as a whole: start, stop and the loops; peers that lose
// their stream or leave; subscriptions both ways; the inbound RPC and a table
// of hostile input from one peer; validation and relay; the overhead budget;
// publishing; direct peers; five routers of ours in a line over TCP, Noise and
// yamux, a burst between two of them, and two whose connections cross.
#include "libp2p/protocols/pubsub/gossipsub.h"

#include <gtest/gtest.h>

#include <set>

#include "foundation/quillspire/log_test_support.h"
#include "libp2p/protocols/pubsub/gossipsub_support.h"

namespace ravo {
namespace {

using testing::anonymous;
using testing::carrying;
using testing::GossipNode;
using testing::idOf;
using testing::logged;
using testing::Remote;
using testing::withControl;

Duration backoffOf(GossipNode& node, const std::string& topic, const PeerId& id) {
  auto until = node.router->backingOff.until(topic, id);
  return until ? *until - node.clock->at : ZeroDuration;
}

// Validations the test answers when it likes.
struct PendingValidations {
  std::vector<Future<ValidationResult>> pending;
  ValidatorHandler handler{[this](std::string, Message) {
    auto f = Future<ValidationResult>::init("test validation");
    pending.push_back(f);
    return f;
  }};
  void answer(ValidationResult r) {
    for (auto& f : pending)
      if (!f.finished()) f.complete(r);
    testing::steps(5);
  }
};

class GossipSubTest : public testing::GossipTest {};

// ---- start, stop, loops ----

TEST_F(GossipSubTest, StartOnceStopAllAndTheLoopsRun) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  GossipSubParams params;
  params.heartbeatInterval = milliseconds(20);
  params.decayInterval = milliseconds(20);
  GossipNode node("loops", params, testing::relaySettings(), false, false);
  waitFor(node.router->stop());
  EXPECT_TRUE(logged(capture, "Stopping gossipsub without starting it"));
  EXPECT_FALSE(node.router->started);

  auto beat = newAsyncEvent();
  node.router->heartbeatEvents.push_back(beat);
  waitFor(node.router->start());
  auto first = node.router->heartbeatFut;
  waitFor(node.router->start());
  EXPECT_TRUE(logged(capture, "Starting gossipsub twice"));
  EXPECT_EQ(node.router->heartbeatFut, first);
  for (int i = 0; i < 3; ++i) {
    beat->clear();
    waitFor(beat->wait());
  }
  EXPECT_TRUE(testing::eventually([&] { return logged(capture, "running scoring heartbeat"); }));
  waitFor(node.router->stop());
  EXPECT_FALSE(node.router->heartbeatFut);
  EXPECT_TRUE(first.finished());
  EXPECT_TRUE(node.router->scoringHeartbeatFut.finished());
  EXPECT_TRUE(node.router->directPeersLoop.finished());
  // A later start begins afresh.
  waitFor(node.router->start());
  beat->clear();
  waitFor(beat->wait());
  EXPECT_NE(node.router->heartbeatFut, first);
  finish(node);
  EXPECT_FALSE(node.router->heartbeatFut);
}

// ---- peers ----

TEST_F(GossipSubTest, AClosedStreamLeavesOnlyTheMeshesThatHeldThePeer) {
  GossipNode node("stream closed");
  for (const char* t : {"a", "b", "c"}) node.subscribe(t);
  auto r = remote(node, "peer", {"a", "b", "c"});
  auto other = remote(node, "other", {"c"});
  node.router->mesh.addPeer("a", r.peer);
  node.router->mesh.addPeer("b", r.peer);
  node.router->mesh.addPeer("c", other.peer);
  node.router->fanout.addPeer("x", r.peer);
  node.router->onPubSubPeerEvent(r.peer, {PubSubPeerEventKind::StreamClosed});
  EXPECT_EQ(backoffOf(node, "a", r.peer->peerId), minutes(1));
  EXPECT_EQ(backoffOf(node, "b", r.peer->peerId), minutes(1));
  EXPECT_FALSE(node.router->backingOff.hasTopic("c"));
  EXPECT_TRUE(node.router->mesh.hasKey("a"));  // emptied, kept
  EXPECT_EQ(node.router->mesh.peers("a"), 0);
  for (const char* t : {"a", "b", "c"}) EXPECT_TRUE(node.router->gossipsub.hasPeer(t, *r.peer));
  EXPECT_FALSE(node.router->fanout.hasPeer("x", *r.peer));
  finish(node);
}

TEST_F(GossipSubTest, ALeavingPeerLeavesEveryTableButItsStatisticsAndBackoffs) {
  GossipSubParams params;
  params.overheadRateLimit = OverheadRateLimit{1000, seconds(1)};
  GossipNode node("leaving", params);
  node.subscribe("t");
  auto r = remote(node, "peer", {"t"});
  auto bucket = r.peer->overheadRateLimitOpt;
  ASSERT_TRUE(bucket);
  // Made once per peer: a new stream does not refill it.
  EXPECT_EQ(
      node.router->getOrCreatePeer(r.peer->peerId, {}, "/meshsub/1.2.0")->overheadRateLimitOpt,
      bucket);
  EXPECT_EQ(r.peer->maxNumElementsInNonPriorityQueue, 1024);
  node.router->mesh.addPeer("t", r.peer);
  r.peer->address = some(testing::ma("/ip4/10.1.1.1/tcp/9"));
  updateScores(*node.router);
  EXPECT_EQ(node.router->peersInIP.size(), 1u);
  node.router->unsubscribePeer(r.peer->peerId);
  EXPECT_FALSE(node.router->mesh.hasKey("t"));
  EXPECT_FALSE(node.router->holdsPeer(*r.peer));
  EXPECT_TRUE(node.router->peersInIP.empty());
  EXPECT_TRUE(node.router->peerStats.contains(r.peer->peerId));
  EXPECT_EQ(backoffOf(node, "t", r.peer->peerId), minutes(1));
  testing::LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  node.router->unsubscribePeer(r.peer->peerId);
  EXPECT_TRUE(logged(capture, "no peer to unsubscribe"));
  finish(node);
}

// ---- subscriptions ----

TEST_F(GossipSubTest, RemoteSubscriptions) {
  GossipNode node("subscriptions");
  node.subscribe("t");
  auto r = remote(node, "peer");
  auto stranger = PubSubPeer::create(testing::testPeerId("stranger"), {}, {}, "", 1024, 16, nullptr,
                                     std::nullopt);
  node.router->handleSubscribe(stranger, "t", true);
  EXPECT_FALSE(node.router->gossipsub.hasKey("t"));
  node.router->gossipsub.addPeer("t", stranger);  // as if it had been known
  node.router->handleSubscribe(stranger, "t", false);
  EXPECT_FALSE(node.router->gossipsub.hasKey("t"));

  node.router->subscriptionValidator = [](const std::string& t) { return t != "bad"; };
  auto& invalid = gossipSubMetrics().invalidTopicSubscription;
  const double before = testing::counterTotal(invalid);
  EXPECT_EQ(receive(node, r, withSubs({"t", "bad", "u"}, true)), "");
  EXPECT_EQ(testing::counterTotal(invalid) - before, 1);
  EXPECT_TRUE(node.router->gossipsub.hasPeer("t", *r.peer));
  EXPECT_TRUE(node.router->gossipsub.hasPeer("u", *r.peer));
  node.router->handleSubscribe(r.peer, "t", true);
  EXPECT_EQ(node.router->gossipsub.peers("t"), 1);

  // Unsubscribing from our mesh costs a backoff; from outside it, none.
  node.router->mesh.addPeer("t", r.peer);
  node.router->fanout.addPeer("u", r.peer);
  EXPECT_EQ(receive(node, r, withSubs({"t", "u"}, false)), "");
  EXPECT_FALSE(node.router->mesh.hasPeer("t", *r.peer));
  EXPECT_EQ(backoffOf(node, "t", r.peer->peerId), minutes(1));
  EXPECT_FALSE(node.router->backingOff.hasTopic("u"));
  EXPECT_FALSE(node.router->fanout.hasPeer("u", *r.peer));

  // A direct peer is a subscribed direct peer of the topics it announced.
  auto direct = remote(node, "direct");
  node.router->parameters.directPeers.getOrPut(direct.peer->peerId);
  node.router->handleSubscribe(direct.peer, "t", true);
  EXPECT_TRUE(node.router->subscribedDirectPeers.hasPeer("t", *direct.peer));
  EXPECT_FALSE(node.router->subscribedDirectPeers.hasKey("u"));
  node.router->handleSubscribe(direct.peer, "t", false);
  EXPECT_FALSE(node.router->subscribedDirectPeers.hasKey("t"));
  waitFor(stranger->stop());
  finish(node);
}

TEST_F(GossipSubTest, LeavingATopicPrunesItsMeshBeforeUnsubscribing) {
  GossipSubParams params;
  params.unsubscribeBackoff = milliseconds(1500);
  GossipNode node("leave", params);
  auto member = remote(node, "member", {"t"});
  auto outsider = remote(node, "outsider", {"t"});
  node.subscribe("t");
  ASSERT_TRUE(node.router->mesh.hasPeer("t", *member.peer));  // the join rebalanced
  node.router->mesh.removePeer("t", *outsider.peer);
  member.forget();
  outsider.forget();
  node.router->unsubscribe("t", node.handler);
  auto rpcs = member.rpcs();
  ASSERT_EQ(rpcs.size(), 2u);
  ASSERT_TRUE(rpcs[0].control);
  EXPECT_EQ(rpcs[0].control->prune, (std::vector<ControlPrune>{{"t", {}, 1}}));
  EXPECT_EQ(rpcs[1].subscriptions, (std::vector<SubOpts>{{false, "t"}}));
  EXPECT_EQ(backoffOf(node, "t", member.peer->peerId), milliseconds(1500));
  EXPECT_FALSE(node.router->mesh.hasKey("t"));
  ASSERT_EQ(outsider.rpcs().size(), 1u);  // only the UNSUBSCRIBE
  // With an empty mesh: no PRUNE, the UNSUBSCRIBE all the same.
  node.subscribe("u");
  node.router->mesh.del("u");
  outsider.forget();
  node.router->unsubscribe("u", node.handler);
  ASSERT_EQ(outsider.rpcs().size(), 1u);
  EXPECT_FALSE(outsider.rpcs()[0].control);
  // Joining a topic throws its fanout away.
  node.router->fanout.addPeer("v", outsider.peer);
  node.subscribe("v");
  EXPECT_FALSE(node.router->fanout.hasKey("v"));
  finish(node);
}

// ---- inbound ----

TEST_F(GossipSubTest, HostileInputFromOnePeerLeavesTheRouterServingWithBoundedTables) {
  GossipNode node("hostile");
  node.subscribe("t");
  auto h = remote(node, "hostile", {"t"});
  auto good = remote(node, "good", {"t"});
  auto witness = remote(node, "witness", {"t"});
  node.router->mesh.addPeer("t", witness.peer);
  double penalty = 0;

  // An undecodable frame.
  EXPECT_EQ(testing::outcome(node.router->rpcHandler(h.peer, Bytes{0xff, 0xff, 0xff})),
            "PeerMessageDecodeError: Peer msg couldn't be decoded");
  EXPECT_NEAR(h.peer->behaviourPenalty, penalty += 0.1, 1e-9);
  // PRUNE with the largest backoff, and for 10,000 topics not followed.
  ControlMessage prune;
  prune.prune = {ControlPrune{"t", {}, std::numeric_limits<uint64_t>::max()}};
  for (int i = 0; i < 10'000; ++i) prune.prune.push_back({"x" + std::to_string(i), {}, 60});
  EXPECT_EQ(receive(node, h, withControl(prune)), "");
  EXPECT_EQ(backoffOf(node, "t", h.peer->peerId), seconds(86'400));
  EXPECT_EQ(node.router->backingOff.topics(), 1u);
  // 1,025 SUBSCRIBE entries, with a message and an IHAVE in the same RPC.
  std::vector<std::string> topics;
  for (int i = 0; i < 1025; ++i) topics.push_back("s" + std::to_string(i));
  RPCMsg subs = withSubs(topics, true);
  subs.messages = {anonymous("with the subscriptions", "t")};
  subs.control = ControlMessage{{ControlIHave{"t", {idOf("wanted")}}}, {}, {}, {}, {}};
  h.forget();
  EXPECT_EQ(receive(node, h, subs), "");
  EXPECT_EQ(node.router->gossipsub.len(), 1024u);
  EXPECT_NEAR(h.peer->behaviourPenalty, penalty += 0.1, 1e-9);
  EXPECT_EQ(node.payloads("t"), std::vector<std::string>{"with the subscriptions"});
  auto replies = h.controls();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].iwant, (std::vector<ControlIWant>{{{idOf("wanted")}}}));
  // Pings: 64 bytes are not answered, and 100 per heartbeat at most.
  h.forget();
  RPCMsg ping;
  ping.ping = Bytes(64, 1);
  EXPECT_EQ(receive(node, h, ping), "");
  ping.ping = Bytes(63, 1);
  for (int i = 0; i < 101; ++i) EXPECT_EQ(receive(node, h, ping), "");
  EXPECT_EQ(h.rpcs().size(), 100u);
  onHeartbeat(*node.router);
  h.forget();
  for (int i = 0; i < 101; ++i) EXPECT_EQ(receive(node, h, ping), "");
  auto pongs = h.rpcs();
  EXPECT_EQ(pongs.size(), 100u);
  EXPECT_EQ(pongs.at(0).pong, Bytes(63, 1));
  // An IWANT of 30 ids never offered.
  auto& iwants = gossipSubMetrics().receivedIWants;
  const double notsent = testing::sampleValue(iwants, "notsent"),
               skipped = testing::sampleValue(iwants, "skipped");
  ControlIWant unoffered;
  for (int i = 0; i < 30; ++i) unoffered.messageIDs.push_back(idOf("never " + std::to_string(i)));
  h.forget();
  EXPECT_EQ(receive(node, h, withControl(ControlMessage{{}, {unoffered}, {}, {}, {}})), "");
  EXPECT_EQ(testing::sampleValue(iwants, "notsent") - notsent, 21);
  EXPECT_EQ(testing::sampleValue(iwants, "skipped") - skipped, 1);
  EXPECT_TRUE(h.rpcs().empty());
  // A GRAFT during backoff.
  EXPECT_EQ(receive(node, h, withControl(ControlMessage{{}, {}, {ControlGraft{"t"}}, {}, {}})), "");
  EXPECT_NEAR(h.peer->behaviourPenalty, penalty += 0.1, 1e-9);
  ASSERT_EQ(h.controls().size(), 1u);
  EXPECT_EQ(h.controls()[0].prune.size(), 1u);

  // The router still serves the others.
  witness.forget();
  EXPECT_EQ(receive(node, good, carrying({anonymous("from the good peer", "t")})), "");
  ASSERT_EQ(witness.messages().size(), 1u);
  EXPECT_EQ(fromBytes(witness.messages()[0].data), "from the good peer");
  finish(node);
}

TEST_F(GossipSubTest, TheOverheadBudget) {
  GossipNode node("overhead");
  node.subscribe("t");
  auto r = remote(node, "peer", {"t"});
  // 100 bytes of data and a 10-byte topic in a 130-byte frame.
  RPCMsg rpc = carrying({Message{testing::testPeerId("author"), Bytes(100, 1), Bytes(8, 2),
                                 std::string(10, 't'), Bytes(5, 3), Bytes(7, 4)}});
  EXPECT_EQ(node.router->messageOverhead(rpc, 130), 20);
  node.router->verifySignature = true;
  EXPECT_EQ(node.router->messageOverhead(rpc, 200), 200 - byteSize(rpc.messages[0]));
  node.router->verifySignature = false;
  rpc.control = ControlMessage{{ControlIHave{"t", {Bytes(32, 1)}}},
                               {ControlIWant{{Bytes(32, 2)}}},
                               {ControlGraft{"t"}},
                               {},
                               {}};
  EXPECT_EQ(node.router->messageOverhead(rpc, 300), 300 - 110 - (1 + 32) - 32);
  // No budget: nothing is charged, whatever the overhead.
  EXPECT_EQ(testing::outcome(node.router->rateLimit(r.peer, 1'000'000)), "");

  auto& hits = gossipSubMetrics().peersRateLimitHits;
  for (bool disconnect : {false, true}) {
    SCOPED_TRACE(disconnect);
    GossipSubParams params;
    params.overheadRateLimit = OverheadRateLimit{1000, seconds(1)};
    params.disconnectPeerAboveRateLimit = disconnect;
    GossipNode limited(disconnect ? "limited, disconnecting" : "limited", params);
    limited.subscribe("t");
    auto p = remote(limited, "peer");
    // 1,001 bytes of overhead: a subscription with a long topic.
    RPCMsg heavy = withSubs({std::string(1001 - 5, 'x')}, true);
    ASSERT_GT(encodeRpcMsg(heavy, false).size(), 1000u);
    heavy.messages = {anonymous("payload", "t")};
    const double before = testing::counterTotal(hits, "unknown");
    std::string outcome = receive(limited, p, heavy);
    EXPECT_EQ(testing::counterTotal(hits, "unknown") - before, 1);
    EXPECT_EQ(p.peer->overheadRateLimitOpt->budget(), 1000);
    if (disconnect) {
      EXPECT_EQ(outcome, "PeerRateLimitError: Peer disconnected because it's above rate limit.");
      EXPECT_FALSE(limited.router->gossipsub.hasKey(heavy.subscriptions[0].topic));
      EXPECT_TRUE(limited.received.empty());
    } else {
      EXPECT_EQ(outcome, "");
      EXPECT_TRUE(limited.router->gossipsub.hasKey(heavy.subscriptions[0].topic));
      EXPECT_EQ(limited.payloads("t"), std::vector<std::string>{"payload"});
    }
    finish(limited);
  }
  finish(node);
}

TEST_F(GossipSubTest, TheMessageScreen) {
  PubSubSettings settings = testing::relaySettings();
  GossipNode node("screen", {}, settings);
  node.subscribe("t");
  auto r = remote(node, "peer", {"t"});
  auto& m = gossipSubMetrics();
  auto& dropped = messagePathMetrics().unsubscribedDropped;
  const double received = testing::counterTotal(m.received),
               duplicate = testing::counterTotal(m.duplicate),
               unsubscribed = testing::counterTotal(dropped);
  // A topic not followed: dropped without penalty before it is seen, each
  // copy counted as such.
  EXPECT_EQ(receive(node, r, carrying({anonymous("elsewhere", "x")})), "");
  EXPECT_EQ(receive(node, r, carrying({anonymous("elsewhere", "x")})), "");
  EXPECT_EQ(testing::counterTotal(m.received) - received, 0);
  EXPECT_EQ(testing::counterTotal(m.duplicate) - duplicate, 0);
  EXPECT_EQ(testing::counterTotal(dropped) - unsubscribed, 2);
  EXPECT_TRUE(node.router->seen.empty());
  EXPECT_FALSE(node.router->peerStats[r.peer->peerId].topicInfos.contains("x"));
  // Sequence numbers of 0 and 8 bytes pass; 7 is punished.
  struct Row {
    size_t seqno;
    bool passes;
  } rows[] = {{0, true}, {8, true}, {7, false}};
  for (const auto& row : rows) {
    Message msg = anonymous("seqno " + std::to_string(row.seqno), "t");
    msg.seqno = Bytes(row.seqno, 1);
    EXPECT_EQ(receive(node, r, carrying({msg})), "");
  }
  EXPECT_EQ(node.payloads("t"), (std::vector<std::string>{"seqno 0", "seqno 8"}));
  EXPECT_EQ(node.router->peerStats[r.peer->peerId].topicInfos["t"].invalidMessageDeliveries, 1);
  // Required signatures: an unsigned message fails.
  node.router->verifySignature = true;
  EXPECT_EQ(receive(node, r, carrying({anonymous("unsigned", "t")})), "");
  EXPECT_EQ(node.router->peerStats[r.peer->peerId].topicInfos["t"].invalidMessageDeliveries, 2);
  EXPECT_EQ(node.payloads("t").size(), 2u);
  finish(node);
}

TEST_F(GossipSubTest, ACopyDuringValidationIsCreditedOnceAndNotForwardedBack) {
  GossipNode node("during validation");
  node.subscribe("t");
  TopicParams tp;
  tp.meshMessageDeliveriesWindow = seconds(1);
  ASSERT_TRUE(node.router->setTopicParams("t", tp).isOk());
  PendingValidations v;
  node.router->addValidator({"t"}, v.handler);
  auto a = remote(node, "a", {"t"}), b = remote(node, "b", {"t"}), c = remote(node, "c", {"t"});
  for (const auto* r : {&a, &b, &c}) {
    node.router->mesh.addPeer("t", r->peer);
    grafted(*node.router, r->peer, "t");
    r->forget();
  }
  Message msg = anonymous("contested", "t");
  auto& m = gossipSubMetrics();
  const double duplicate = testing::counterTotal(m.duplicate),
               during = testing::counterTotal(m.duplicateDuringValidation),
               saved = testing::counterTotal(m.savedBytes, "validation_duplicate");
  // Three copies from a while it validates, then one from b.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(receive(node, a, carrying({msg})), "");
  EXPECT_EQ(node.router->peerStats[a.peer->peerId].topicInfos["t"].meshMessageDeliveries, 1);
  EXPECT_EQ(receive(node, b, carrying({msg})), "");
  EXPECT_EQ(testing::counterTotal(m.duplicate) - duplicate, 3);
  EXPECT_EQ(v.pending.size(), 1u);
  v.answer(ValidationResult::Accept);
  // Only c gets the message; a and b delivered it meanwhile.
  EXPECT_TRUE(a.messages().empty());
  EXPECT_TRUE(b.messages().empty());
  ASSERT_EQ(c.messages().size(), 1u);
  EXPECT_EQ(testing::counterTotal(m.duplicateDuringValidation) - during, 2);
  EXPECT_EQ(testing::counterTotal(m.savedBytes, "validation_duplicate") - saved,
            2 * static_cast<double>(msg.data.size()));
  EXPECT_EQ(node.router->peerStats[a.peer->peerId].topicInfos["t"].firstMessageDeliveries, 1);
  EXPECT_TRUE(node.router->validationSeen.empty());
  EXPECT_EQ(node.payloads("t"), std::vector<std::string>{"contested"});
  finish(node);
}

TEST_F(GossipSubTest, ValidationOutcomes) {
  struct Row {
    const char* name;
    ValidationResult result;
    bool leaveFirst;
    bool relayed;
    double invalid;
  } rows[] = {
      {"accept", ValidationResult::Accept, false, true, 0},
      {"reject", ValidationResult::Reject, false, false, 1},
      {"ignore", ValidationResult::Ignore, false, false, 0},
      {"accepted after we left", ValidationResult::Accept, true, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    GossipNode node(row.name);
    node.subscribe("t");
    PendingValidations v;
    node.router->addValidator({"t"}, v.handler);
    auto sender = remote(node, "sender", {"t"});
    auto other = remote(node, "other", {"t"});
    auto direct = remote(node, "direct");
    node.router->parameters.directPeers.getOrPut(direct.peer->peerId);
    node.router->handleSubscribe(direct.peer, "t", true);
    node.router->handleSubscribe(direct.peer, "u", true);
    node.router->mesh.addPeer("t", sender.peer);  // the sender is never sent it back
    node.router->mesh.addPeer("t", other.peer);
    Message msg = anonymous(row.name, "t");
    EXPECT_EQ(receive(node, sender, carrying({msg})), "");
    if (row.leaveFirst) node.router->unsubscribe("t", node.handler);
    v.answer(row.result);
    const MessageId id = idOf(row.name);
    EXPECT_EQ(node.router->mcache.get(id).has_value(), row.relayed);
    EXPECT_EQ(other.messages().size(), row.relayed ? 1u : 0u);
    EXPECT_EQ(direct.messages().size(), row.relayed ? 1u : 0u);
    EXPECT_TRUE(sender.messages().empty());
    EXPECT_EQ(node.payloads("t").size(), row.relayed ? 1u : 0u);
    auto& stats = node.router->peerStats[sender.peer->peerId];
    EXPECT_EQ(stats.topicInfos.getOrPut("t").invalidMessageDeliveries, row.invalid);
    EXPECT_EQ(stats.topicInfos.getOrPut("t").firstMessageDeliveries, row.relayed ? 1 : 0);
    // Whatever the outcome, a later copy is a duplicate; once the topic is
    // left, one of a topic not followed.
    auto& dup = row.leaveFirst ? messagePathMetrics().unsubscribedDropped
                               : gossipSubMetrics().duplicate;
    const double before = testing::counterTotal(dup);
    EXPECT_EQ(receive(node, other, carrying({msg})), "");
    EXPECT_EQ(testing::counterTotal(dup) - before, 1);
    finish(node);
  }
}

TEST_F(GossipSubTest, LargeMessagesAreAnnouncedAndUnwantedCopiesHeldBack) {
  GossipNode node("large");
  node.subscribe("t");
  auto sender = remote(node, "sender", {"t"});
  auto v12 = remote(node, "v12", {"t"});
  auto v11 = remote(node, "v11", {"t"}, false, "/meshsub/1.1.0");
  auto unwanting = remote(node, "unwanting", {"t"});
  for (const auto* r : {&sender, &v12, &v11, &unwanting}) node.router->mesh.addPeer("t", r->peer);
  PendingValidations v;
  node.router->addValidator({"t"}, v.handler);
  Message big = anonymous(std::string(513, 'b'), "t");
  handleIDontWant(*node.router, unwanting.peer, {ControlIWant{{idOf(std::string(513, 'b'))}}});
  EXPECT_EQ(receive(node, sender, carrying({big})), "");
  // Announced before validation, to the 1.2 peers but the sender.
  for (const auto* r : {&v12, &unwanting}) {
    ASSERT_EQ(r->controls().size(), 1u);
    EXPECT_EQ(r->controls()[0].idontwant.size(), 1u);
  }
  EXPECT_TRUE(v11.controls().empty());
  EXPECT_TRUE(sender.controls().empty());
  v.answer(ValidationResult::Accept);
  EXPECT_EQ(v12.messages().size(), 1u);
  EXPECT_EQ(v11.messages().size(), 1u);
  EXPECT_TRUE(unwanting.messages().empty());
  // No peer left to forward to: delivered here all the same.
  for (const auto* r : {&v12, &v11, &unwanting}) node.router->mesh.removePeer("t", *r->peer);
  EXPECT_EQ(receive(node, sender, carrying({anonymous("alone", "t")})), "");
  v.answer(ValidationResult::Accept);
  EXPECT_EQ(node.payloads("t").back(), "alone");
  finish(node);
}

TEST_F(GossipSubTest, RepliesAndTheMeshTopUp) {
  GossipNode node("replies");
  node.subscribe("t");
  auto r = remote(node, "peer", {"t"});
  r.forget();
  // An accepted GRAFT and an IHAVE of nothing wanted: no reply.
  EXPECT_EQ(receive(node, r,
                    withControl(ControlMessage{
                        {ControlIHave{"x", {idOf("x")}}}, {}, {ControlGraft{"t"}}, {}, {}})),
            "");
  EXPECT_TRUE(node.router->mesh.hasPeer("t", *r.peer));
  EXPECT_TRUE(r.rpcs().empty());
  // A refused GRAFT and a wanted IHAVE share one reply.
  auto direct = remote(node, "direct", {"t"});
  node.router->parameters.directPeers.getOrPut(direct.peer->peerId);
  direct.forget();
  EXPECT_EQ(receive(node, direct,
                    withControl(ControlMessage{
                        {ControlIHave{"t", {idOf("new")}}}, {}, {ControlGraft{"t"}}, {}, {}})),
            "");
  auto replies = direct.controls();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].iwant.size(), 1u);
  EXPECT_EQ(replies[0].prune.size(), 1u);
  // A subscription that leaves the mesh short tops it up at once.
  auto late = remote(node, "late");
  node.router->mesh.del("t");
  EXPECT_EQ(receive(node, late, withSubs({"t"}, true)), "");
  EXPECT_TRUE(node.router->mesh.hasPeer("t", *late.peer));
  finish(node);
}

// ---- publishing ----

TEST_F(GossipSubTest, PublishResults) {
  GossipNode node("publish");
  node.subscribe("t");
  auto& failed = gossipSubMetrics().failedPublish;
  double failures = testing::counterTotal(failed);
  EXPECT_EQ(waitFor(node.router->publish("", toBytes("nowhere"))), 0);
  EXPECT_TRUE(node.received.empty());
  EXPECT_EQ(testing::counterTotal(failed), failures);
  // No peers: delivered here, 0, one failure.
  EXPECT_EQ(waitFor(node.router->publish("t", toBytes("alone"))), 0);
  EXPECT_EQ(node.payloads("t"), std::vector<std::string>{"alone"});
  EXPECT_EQ(testing::counterTotal(failed), ++failures);
  // Not recorded as seen: it can go out once there are peers.
  auto r = remote(node, "peer", {"t"});
  EXPECT_EQ(waitFor(node.router->publish("t", toBytes("alone"))), 1);
  EXPECT_EQ(waitFor(node.router->publish("t", toBytes("twice"))), 1);
  // The same data again, also on another topic: 0, no failure, no delivery.
  EXPECT_EQ(waitFor(node.router->publish("t", toBytes("twice"))), 0);
  EXPECT_EQ(waitFor(node.router->publish("u", toBytes("twice"))), 0);
  EXPECT_EQ(testing::counterTotal(failed), failures);
  EXPECT_EQ(node.payloads("t"), (std::vector<std::string>{"alone", "alone", "twice"}));
  auto sent = r.messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].fromPeer.data.empty() && sent[0].seqno.empty() && sent[0].signature.empty() &&
              sent[0].key.empty());
  EXPECT_TRUE(node.router->mcache.get(idOf("twice")));
  // Skipping the cache: nothing to answer an IWANT with.
  EXPECT_EQ(
      waitFor(node.router->publish("t", toBytes("uncached"), PublishParams{.skipMCache = true})),
      1);
  EXPECT_FALSE(node.router->mcache.get(idOf("uncached")));
  // A frame larger than any peer takes: 0 and a failure, before anything.
  node.router->maxMessageSize = 100;
  EXPECT_EQ(waitFor(node.router->publish("t", Bytes(200, 7))), 0);
  EXPECT_EQ(testing::counterTotal(failed), ++failures);
  EXPECT_EQ(node.received.size(), 4u);
  finish(node);
}

// The node's own handlers run before anything is sent. A caller that gives up
// while they run has not published: nothing goes out and the publish ends
// cancelled, where a received message's delivery ends as usual.
TEST_F(GossipSubTest, APublishGivenUpWhileItsOwnHandlersRunSendsNothing) {
  GossipNode node("given up");
  std::vector<Future<void>> held;
  node.router->subscribe("t", TopicHandler([&held](std::string, Bytes) {
                           held.push_back(Future<void>::init("held handler"));
                           return held.back();
                         }));
  auto r = remote(node, "peer", {"t"});

  auto waited = node.router->publish("t", toBytes("waited"));
  testing::steps(3);
  EXPECT_FALSE(waited.finished());
  held.back().complete();
  EXPECT_EQ(waitFor(waited), 1);

  auto givenUp = node.router->publish("t", toBytes("given up"));
  testing::steps(3);
  cancelSoon(baseOf(givenUp));
  EXPECT_EQ(testing::outcome(givenUp), "cancelled");
  EXPECT_TRUE(held.back().cancelled());
  auto sent = r.messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(fromBytes(sent[0].data), "waited");
  // Not recorded as seen: the same data can still be published.
  held.clear();
  auto again = node.router->publish("t", toBytes("given up"));
  ASSERT_EQ(held.size(), 1u);
  held.back().complete();
  EXPECT_EQ(waitFor(again), 1);

  auto delivered = node.router->handleData("t", toBytes("received"));
  cancelSoon(baseOf(delivered));
  EXPECT_EQ(testing::outcome(delivered), "");
  EXPECT_TRUE(held.back().cancelled());
  finish(node);
}

TEST_F(GossipSubTest, SequenceNumbersAreUsedByEveryMessageMade) {
  PubSubSettings settings = testing::relaySettings();
  settings.anonymize = false;
  GossipNode node("numbered", {}, settings);
  node.subscribe("t");
  auto r = remote(node, "peer", {"t"});
  const uint64_t first = node.router->msgSeqno + 1;
  EXPECT_EQ(waitFor(node.router->publish("t", toBytes("a"))), 1);
  EXPECT_EQ(waitFor(node.router->publish("t", toBytes("a"))), 0);
  EXPECT_EQ(waitFor(node.router->publish("t", toBytes("b"))), 1);
  auto sent = r.messages();
  ASSERT_EQ(sent.size(), 2u);
  auto number = [](const Message& m) {
    uint64_t n = 0;
    for (uint8_t b : m.seqno) n = n << 8 | b;
    return n;
  };
  EXPECT_EQ(number(sent[0]), first);
  EXPECT_EQ(number(sent[1]), first + 2);
  EXPECT_EQ(sent[0].fromPeer, node.id());
  finish(node);
}

TEST_F(GossipSubTest, PeersOfAPublication) {
  // Flood publishing within the bandwidth estimate, never below dLow.
  {
    GossipNode node("flood");
    auto subs = remotes(node, "s", 20, {"t"});
    EXPECT_EQ(node.router->makePeersForPublishDefault("t", Bytes(1'000'000, 1)).size(), 12u);
    node.router->parameters.dLow = 15;
    EXPECT_EQ(node.router->makePeersForPublishDefault("t", Bytes(1'000'000, 1)).size(), 15u);
    // A payload shorter than a millisecond's bytes counts as one millisecond.
    EXPECT_EQ(node.router->makePeersForPublishDefault("t", Bytes(10, 1)).size(), 20u);
    node.router->parameters.bandwidthEstimatebps = 0;
    subs[0].peer->score = -1001;
    EXPECT_EQ(node.router->makePeersForPublishDefault("t", Bytes(1'000'000, 1)).size(), 19u);
    finish(node);
  }
  // Without flood publishing: mesh and direct peers, or else the fanout.
  {
    GossipSubParams params;
    params.floodPublish = false;
    GossipNode node("no flood", params);
    node.subscribe("t");
    auto subs = remotes(node, "s", 8, {"t", "u"});
    rebalanceMesh(*node.router, "t");
    ASSERT_EQ(node.router->mesh.peers("t"), 6);
    EXPECT_EQ(node.router->makePeersForPublishDefault("t", Bytes(10, 1)).size(), 6u);
    EXPECT_FALSE(node.router->fanout.hasKey("t"));
    EXPECT_FALSE(node.router->lastFanoutPubSub.contains("t"));
    for (int i = 0; i < 2; ++i) {
      node.router->parameters.directPeers.getOrPut(subs[i].peer->peerId);
      node.router->handleSubscribe(subs[i].peer, "u", true);
    }
    auto chosen = node.router->makePeersForPublishDefault("u", Bytes(10, 1));
    EXPECT_EQ(chosen.size(), 6u);
    EXPECT_TRUE(chosen.contains(*subs[0].peer) && chosen.contains(*subs[1].peer));
    EXPECT_EQ(node.router->lastFanoutPubSub["u"], node.clock->at + seconds(60));
    EXPECT_EQ(node.router->fanout.peers("u"), 6);
    finish(node);
  }
}

TEST_F(GossipSubTest, IDontWantOnPublishWhenAsked) {
  GossipSubParams params;
  params.sendIDontWantOnPublish = true;
  GossipNode node("idontwant on publish", params);
  node.subscribe("t");
  auto r = remote(node, "peer", {"t"});
  r.forget();
  EXPECT_EQ(waitFor(node.router->publish("t", Bytes(600, 1))), 1);
  EXPECT_EQ(waitFor(node.router->publish("t", Bytes(601, 1), PublishParams{.skipIDontWant = true})),
            1);
  EXPECT_EQ(waitFor(node.router->publish("t", Bytes(100, 1))), 1);
  int idontwants = 0;
  for (const auto& c : r.controls()) idontwants += static_cast<int>(c.idontwant.size());
  EXPECT_EQ(idontwants, 1);
  finish(node);
}

// ---- direct peers ----

TEST_F(GossipSubTest, DirectPeersAreDialledAndKept) {
  GossipNode a("direct a", {}, testing::relaySettings(), true, false);
  GossipNode b("direct b", {}, testing::relaySettings(), true, false);
  waitFor(a.sw->start());
  waitFor(b.sw->start());
  waitFor(a.router->addDirectPeer(b.id(), b.sw->peerInfo->listenAddrs));
  EXPECT_TRUE(a.router->parameters.directPeers.contains(b.id()));
  EXPECT_TRUE(a.router->peers.contains(b.id()));
  EXPECT_TRUE(a.sw->isConnected(b.id()));
  // Already a pub/sub peer: not dialled again.
  testing::LogCapture again;
  setLogLevel(LogLevel::TRACE);
  waitFor(a.router->maintainDirectPeer(b.id(), b.sw->peerInfo->listenAddrs));
  EXPECT_FALSE(logged(again, "Attempting to dial a direct peer"));
  // An address nobody listens at: logged, no failure.
  waitFor(a.router->addDirectPeer(testing::testPeerId("nobody"),
                                  {testing::ma("/ip4/127.0.0.1/tcp/1")}));
  EXPECT_TRUE(logged(again, "Direct peer error dialing"));
  finish(a);
  finish(b);
}

// ---- five routers ----

TEST_F(GossipSubTest, FiveRoutersInALineDeliverEveryMessageOnceAndNoneComesBack) {
  GossipSubParams params = testing::relayParams();
  params.heartbeatInterval = milliseconds(100);
  std::vector<std::unique_ptr<GossipNode>> nodes;
  for (int i = 0; i < 5; ++i) {
    nodes.push_back(std::make_unique<GossipNode>("line " + std::to_string(i), params,
                                                 testing::relaySettings(), true, false));
    nodes.back()->subscribe("/ravo/2/rs/1/2");
    ASSERT_TRUE(
        nodes.back()->router->setTopicParams("/ravo/2/rs/1/2", testing::relayTopicParams()).isOk());
    waitFor(nodes.back()->sw->start());  // and with it the router
  }
  for (int i = 0; i + 1 < 5; ++i)
    waitFor(
        nodes[i]->sw->connect(nodes[i + 1]->id(), nodes[i + 1]->sw->peerInfo->listenAddrs, false));
  const std::string topic = "/ravo/2/rs/1/2";
  ASSERT_TRUE(testing::eventually([&] {
    for (int i = 0; i < 5; ++i) {
      int64_t expected = (i == 0 || i == 4) ? 1 : 2;
      if (nodes[i]->router->mesh.peers(topic) != expected) return false;
    }
    return true;
  }));
  auto& dup = gossipSubMetrics().duplicate;
  const double duplicates = testing::counterTotal(dup);
  std::set<std::string> all;
  for (int k = 0; k < 100; ++k) {
    std::string payload = "message " + std::to_string(k);
    all.insert(payload);
    EXPECT_GE(waitFor(nodes[k % 5]->router->publish(topic, toBytes(payload))), 1);
  }
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& n : nodes)
      if (n->payloads(topic).size() < 100) return false;
    return true;
  }));
  testing::steps(50);
  for (const auto& n : nodes) {
    auto got = n->payloads(topic);
    EXPECT_EQ(got.size(), 100u);
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), all);
  }
  EXPECT_EQ(testing::counterTotal(dup), duplicates);
  for (const auto& n : nodes) finish(*n);
}

TEST_F(GossipSubTest, ABurstToOnePeerArrivesWhole) {
  // A thousand 1 KiB messages published at once are four times what the
  // muxer lets wait on a stream whose window the reader has not reopened yet.
  GossipSubParams params = testing::relayParams();
  params.heartbeatInterval = milliseconds(100);
  const std::string topic = "/ravo/2/rs/1/2";
  GossipNode a("burst a", params, testing::relaySettings(), true, false);
  GossipNode b("burst b", params, testing::relaySettings(), true, false);
  for (GossipNode* n : {&a, &b}) {
    n->subscribe(topic);
    waitFor(n->sw->start());
  }
  waitFor(a.sw->connect(b.id(), b.sw->peerInfo->listenAddrs, false));
  ASSERT_TRUE(testing::eventually(
      [&] { return a.router->mesh.peers(topic) == 1 && b.router->mesh.peers(topic) == 1; }));
  const double cutOff = testing::counterTotal(disconnectsOverNonPriorityQueueLimit());
  constexpr int kBurst = 1000;
  std::vector<Future<int64_t, CancelOnly>> published;
  for (int k = 0; k < kBurst; ++k) {
    Bytes data(1024, 0x42);
    std::string mark = std::to_string(k);
    std::copy(mark.begin(), mark.end(), data.begin());
    published.push_back(a.router->publish(topic, std::move(data)));
  }
  for (auto& f : published) EXPECT_EQ(waitFor(f), 1);
  ASSERT_TRUE(testing::eventually([&] { return b.payloads(topic).size() >= kBurst; }));
  testing::steps(20);
  EXPECT_EQ(b.payloads(topic).size(), static_cast<size_t>(kBurst));
  EXPECT_EQ(testing::counterTotal(disconnectsOverNonPriorityQueueLimit()), cutOff);
  EXPECT_EQ(a.router->mesh.peers(topic), 1);
  finish(a);
  finish(b);
}

// ---- crossing connections ----

// Both routers hold the other in the topic's mesh, over a send stream on the
// connection the crossing rule keeps (the one the lower peer id dialled).
bool meshedOverTheKeptConnection(GossipNode& a, GossipNode& b, const std::string& topic) {
  auto holds = [&](GossipNode& n, GossipNode& other) {
    auto* p = n.router->peers.find(other.id());
    if (p == nullptr || !(*p)->connected() || !n.router->mesh.hasPeer(topic, **p)) return false;
    const Direction kept = n.id() < other.id() ? Direction::Out : Direction::In;
    return (*p)->sendConn->transportDir == kept;
  };
  return holds(a, b) && holds(b, a);
}

// A message each router publishes reaches the other.
void expectDeliveryBothWays(GossipNode& a, GossipNode& b, const std::string& topic,
                            const std::string& mark) {
  for (auto pair : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    // Named apart: a lambda may not capture a structured binding in C++20.
    GossipNode* from = pair.first;
    GossipNode* to = pair.second;
    const std::string payload = mark + " from " + shortLog(from->id());
    EXPECT_GE(waitFor(from->router->publish(topic, toBytes(payload))), 1);
    EXPECT_TRUE(testing::eventually(
        [&] {
          auto got = to->payloads(topic);
          return std::find(got.begin(), got.end(), payload) != got.end();
        },
        seconds(20)))
        << payload;
  }
}

// Two routers on TCP switches of their own, subscribed to the topic and
// started; their heartbeat is `beat`.
struct MeshPair {
  std::unique_ptr<GossipNode> a, b;
  MeshPair(const std::string& label, const std::string& topic, Duration beat = milliseconds(20)) {
    GossipSubParams params = testing::relayParams();
    params.heartbeatInterval = beat;
    for (auto* n : {&a, &b}) {
      *n = std::make_unique<GossipNode>(label + (n == &a ? " a" : " b"), params,
                                        testing::relaySettings(), true, false);
      (*n)->subscribe(topic);
      waitFor((*n)->sw->start());
    }
  }
  GossipNode& lower() { return a->id() < b->id() ? *a : *b; }
  GossipNode& higher() { return a->id() < b->id() ? *b : *a; }
};

// The streams that carried the mesh end with a connection that loses to the
// one kept, while the peers stay connected: each router opens its stream again
// on the kept connection and keeps the other in its mesh, rather than pruning
// it and waiting out the minute of backoff.
TEST_F(GossipSubTest, TheMeshOutlivesAConnectionThatLosesToTheOneKept) {
  const std::string topic = "/ravo/2/rs/1/2";
  MeshPair pair("replaced", topic);
  GossipNode& lower = pair.lower();
  GossipNode& higher = pair.higher();
  // The higher peer dials, so the mesh forms on the connection that loses
  // once the lower one dials too.
  waitFor(higher.sw->connect(lower.id(), lower.sw->peerInfo->listenAddrs, false));
  ASSERT_TRUE(testing::eventually(
      [&] { return lower.router->mesh.peers(topic) == 1 && higher.router->mesh.peers(topic) == 1; },
      seconds(20)));
  waitFor(lower.sw->connect(higher.id(), higher.sw->peerInfo->listenAddrs, false, false));
  EXPECT_TRUE(testing::eventually([&] { return meshedOverTheKeptConnection(lower, higher, topic); },
                                  seconds(20)));
  expectDeliveryBothWays(lower, higher, topic, "after");
  finish(*pair.a);
  finish(*pair.b);
}

// Two routers whose switches dial each other at once, the second dial that
// many loop steps after the first, mesh over the connection both keep. Their
// heartbeat of a millisecond grafts while a send stream may still run on the
// connection about to lose.
TEST_F(GossipSubTest, RoutersThatDialEachOtherAtOnceMeshOverTheConnectionKept) {
  const std::string topic = "/ravo/2/rs/1/2";
  for (int offset = -30; offset <= 30; offset += 3) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    MeshPair pair("at once " + std::to_string(offset), topic, milliseconds(1));
    GossipNode& a = *pair.a;
    GossipNode& b = *pair.b;
    auto dialA = [&] { return a.sw->connect(b.id(), b.sw->peerInfo->listenAddrs, false); };
    auto dialB = [&] { return b.sw->connect(a.id(), a.sw->peerInfo->listenAddrs, false); };
    Future<void, DialErrors> first = offset >= 0 ? dialA() : dialB();
    testing::steps(offset >= 0 ? offset : -offset);
    Future<void, DialErrors> second = offset >= 0 ? dialB() : dialA();
    ASSERT_TRUE(
        testing::eventually([&] { return first.finished() && second.finished(); }, seconds(20)));
    EXPECT_TRUE(first.completed() && second.completed());
    EXPECT_TRUE(
        testing::eventually([&] { return meshedOverTheKeptConnection(a, b, topic); }, seconds(20)));
    expectDeliveryBothWays(a, b, topic, "offset " + std::to_string(offset));
    finish(a);
    finish(b);
  }
}

}  // namespace
}  // namespace ravo
