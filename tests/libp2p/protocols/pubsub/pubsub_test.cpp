// The router base, on a flood router whose peers are not connected: verdicts
// of the validators, subscription announcements, broadcast and received
// counters, topic handlers, peer creation and the read side of a stream.
#include "libp2p/protocols/pubsub/pubsub.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/quillspire/log_test_support.h"
#include "libp2p/protocols/pubsub/pubsub_support.h"
#include "libp2p/protocols/pubsub/rpc/protobuf.h"

namespace ravo {
namespace {

using testing::counterTotal;
using testing::FloodNode;
using testing::logged;
using testing::outcome;
using testing::remotePeer;
using testing::written;

Future<ValidationResult> verdict(ValidationResult v) {
  co_return v;
}
// The co_return after the throw is never reached, but it makes this function a coroutine. The
// exception therefore ends up in the returned future; without that line it would be thrown
// straight at whoever calls the validator.
Future<ValidationResult> failingValidator() {
  throw ValueError("validator broke");
  co_return ValidationResult::Accept;
}
// The future is cancelled before it is handed over, so the router waits on a validator that gives
// no verdict of its own.
Future<ValidationResult> cancelledValidator() {
  auto f = Future<ValidationResult>::init("cancelled validator");
  f.cancelAndSchedule();
  return f;
}

using PubSubTest = testing::RouterTest;

TEST_F(PubSubTest, ValidatorVerdictsCombine) {
  FloodNode node("verdicts");
  using V = ValidationResult;
  struct Row {
    const char* name;
    // These are factories and not futures, because a verdict has to be produced afresh when the
    // router runs the validator.
    std::vector<std::function<Future<ValidationResult>()>> validators;
    V result;
  } rows[] = {
      {"none", {}, V::Accept},
      {"accept", {[] { return verdict(V::Accept); }}, V::Accept},
      {"ignore and accept",
       {[] { return verdict(V::Ignore); }, [] { return verdict(V::Accept); }},
       V::Ignore},
      {"ignore and reject",
       {[] { return verdict(V::Ignore); }, [] { return verdict(V::Reject); }},
       V::Reject},
      {"failed", {[] { return verdict(V::Accept); }, failingValidator}, V::Reject},
      {"cancelled", {cancelledValidator, [] { return verdict(V::Accept); }}, V::Ignore},
  };
  auto& m = pubSubMetrics();
  // The rows fix the order of precedence: Reject beats Ignore, and Ignore beats Accept. A
  // validator that throws counts as Reject, while a cancelled one counts as Ignore. With no
  // validators the message is accepted.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The handlers are kept for the whole row because the same ones must be given to
    // removeValidator at its end.
    std::vector<ValidatorHandler> hooks;
    for (const auto& v : row.validators)
      hooks.emplace_back([v](std::string, Message) { return v(); });
    for (const auto& h : hooks) node.router->addValidator({"t"}, h);
    // The counters are shared by the whole process and keep what earlier rows and tests added, so
    // only the differences are compared.
    double before[3] = {counterTotal(m.validationSuccess), counterTotal(m.validationFailure),
                        counterTotal(m.validationIgnore)};
    EXPECT_EQ(waitFor(node.router->validate(Message{{}, {}, {}, "t", {}, {}})), row.result);
    double moved[3] = {counterTotal(m.validationSuccess) - before[0],
                       counterTotal(m.validationFailure) - before[1],
                       counterTotal(m.validationIgnore) - before[2]};
    // The index follows the order of the two arrays: success, failure, ignore. For "ignore and
    // reject" the result is Reject, so expected is 1 and moved must be 0, 1, 0: one message moves
    // one counter, however many validators ran.
    int expected = row.result == V::Accept ? 0 : row.result == V::Reject ? 1 : 2;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(moved[i], i == expected ? 1 : 0) << i;
    for (const auto& h : hooks) node.router->removeValidator({"t"}, h);
    // Taking away the last validator drops the topic's entry, so the next row starts without
    // leftovers from this one.
    EXPECT_FALSE(node.router->validators.contains("t"));
  }

  // A validator added twice runs once; removing it from a topic without
  // validators changes nothing.
  int runs = 0;
  ValidatorHandler counting([&runs](std::string, Message) {
    ++runs;
    return verdict(V::Accept);
  });
  node.router->addValidator({"t", "u"}, counting);
  node.router->addValidator({"t"}, counting);
  node.router->removeValidator({"none"}, counting);
  EXPECT_EQ(waitFor(node.router->validate(Message{{}, {}, {}, "t", {}, {}})), V::Accept);
  EXPECT_EQ(runs, 1);
  finish(node);
}

TEST_F(PubSubTest, SubscriptionsAreAnnouncedOnStreamOpenAndOnFirstAndLastHandler) {
  FloodNode node("announce");
  auto& m = pubSubMetrics();
  double subs = counterTotal(m.subscriptions);
  // No peer has a send stream yet: counted, nothing sent.
  for (const char* t : {"a", "b", "c"}) node.router->subscribe(t, node.handler);
  EXPECT_EQ(counterTotal(m.subscriptions) - subs, 3);

  auto peer = remotePeer(*node.router, "listener");
  // The recording stream must be in place before the event below, since the announcement is
  // written to the peer's send stream.
  auto stream = recordSends(peer);
  double announced = counterTotal(m.broadcastSubscriptions, "generic");
  // The peer has no real connection, so the test raises the event itself.
  node.router->onPubSubPeerEvent(peer, {PubSubPeerEventKind::StreamOpened});
  // Sending goes through the event loop; the steps let it run before the stream's writes are read.
  testing::steps(2);
  auto rpcs = written(*stream);
  // The topics already subscribed go out together in one RPC, in the order they were subscribed,
  // and not as one RPC each.
  ASSERT_EQ(rpcs.size(), 1u);
  EXPECT_EQ(rpcs[0].subscriptions, (std::vector<SubOpts>{{true, "a"}, {true, "b"}, {true, "c"}}));
  // The counter goes by topics and not by RPCs: one RPC with three topics adds 3.
  EXPECT_EQ(counterTotal(m.broadcastSubscriptions, "generic") - announced, 3);
  // Other events send nothing.
  node.router->onPubSubPeerEvent(peer, {PubSubPeerEventKind::StreamClosed});

  // The same handler twice: one announcement; one unsubscribe removes both.
  node.router->subscribe("d", node.handler);
  node.router->subscribe("d", node.handler);
  // Both entries are kept although the handler is the same, so a message on this topic would reach
  // it twice.
  EXPECT_EQ(node.router->topics["d"].size(), 2u);
  // The gauge reads 4 for a, b, c and d; the second entry on d does not raise it.
  EXPECT_EQ(testing::sampleValue(m.topicHandlers, "other"), 4);
  TopicHandler stranger([](std::string, Bytes) { return Future<void>::completedVoid(); });
  // Neither a handler that was never subscribed to d nor a topic without handlers may cause an
  // announcement. If one did, the count of RPCs below would exceed three.
  node.router->unsubscribe("d", stranger);
  node.router->unsubscribe("none", node.handler);
  node.router->unsubscribe("d", node.handler);
  testing::steps(2);
  rpcs = written(*stream);
  // written() returns everything since the stream was made: the announcement on opening, then d
  // subscribed, then d unsubscribed.
  ASSERT_EQ(rpcs.size(), 3u);
  EXPECT_EQ(rpcs[1].subscriptions, (std::vector<SubOpts>{{true, "d"}}));
  EXPECT_EQ(rpcs[2].subscriptions, (std::vector<SubOpts>{{false, "d"}}));
  EXPECT_FALSE(node.router->topics.contains("d"));
  EXPECT_EQ(testing::sampleValue(m.topics), 3);
  EXPECT_EQ(testing::sampleValue(m.topicHandlers, "other"), 3);
  finish(node);
}

TEST_F(PubSubTest, SubscriptionValidatorRefusesTopics) {
  testing::LogCapture capture;
  // The level must let warnings through, or the refusal would not reach the capture.
  setLogLevel(LogLevel::WARN);
  PubSubSettings s;
  s.subscriptionValidator = [](const std::string& t) { return t != "forbidden"; };
  FloodNode node("validated subscriptions", false, s);
  double subs = counterTotal(pubSubMetrics().subscriptions);
  node.router->subscribe("forbidden", node.handler);
  // A refused subscription does not throw; it leaves no topic entry, does not move the counter and
  // shows only in the log.
  EXPECT_TRUE(node.router->topics.empty());
  EXPECT_EQ(counterTotal(pubSubMetrics().subscriptions), subs);
  EXPECT_TRUE(logged(capture, "Trying to subscribe to a topic not passing validation!"));
  finish(node);
}

TEST_F(PubSubTest, BroadcastCountsEachItemOncePerPeer) {
  FloodNode node("broadcast");
  auto& m = pubSubMetrics();
  PeerSet three;
  std::vector<Rc<testing::ScriptedStream>> streams;
  for (const char* l : {"p1", "p2", "p3"}) {
    auto p = remotePeer(*node.router, l);
    streams.push_back(recordSends(p));
    three.add(p);
  }
  RPCMsg rpc;
  rpc.messages = {Message{{}, toBytes("x"), {}, "t", {}, {}}};
  // The fields are filled by position: one IHAVE for topic t with a single id, then two IWANT
  // entries with one id each. The remaining lists stay empty.
  rpc.control =
      ControlMessage{{{"t", {toBytes("h")}}}, {{{toBytes("a")}}, {{toBytes("b")}}}, {}, {}, {}};
  double iwant = counterTotal(m.broadcastIWant);
  double messages = counterTotal(m.broadcastMessages, "generic");
  double ihave = counterTotal(m.broadcastIHave, "generic");
  node.router->broadcast(three, rpc, false);
  // Two IWANT entries to three peers make 6, while the single message and the single IHAVE make 3
  // each.
  EXPECT_EQ(counterTotal(m.broadcastIWant) - iwant, 6);
  EXPECT_EQ(counterTotal(m.broadcastMessages, "generic") - messages, 3);
  EXPECT_EQ(counterTotal(m.broadcastIHave, "generic") - ihave, 3);
  testing::steps(2);
  // Counting must not alter what is sent: each stream holds exactly one RPC, equal to the
  // original.
  for (const auto& s : streams) EXPECT_EQ(written(*s), std::vector<RPCMsg>{rpc});

  // With no peers to send to nothing is counted, so the total stays at 6.
  node.router->broadcast(PeerSet{}, rpc, false);
  EXPECT_EQ(counterTotal(m.broadcastIWant) - iwant, 6);
  finish(node);
}

TEST_F(PubSubTest, ReceivedRpcsAreCountedUpToTopicsHigh) {
  FloodNode node("received");
  auto& m = pubSubMetrics();
  // The limit is set below the two subscriptions of the RPC, so that the cut shows in the counter.
  node.router->topicsHigh = 1;
  RPCMsg rpc = withSubs({"a", "b"}, true);
  rpc.messages = {Message{{}, {}, {}, "t", {}, {}}, Message{{}, {}, {}, "u", {}, {}}};
  rpc.control = ControlMessage{{}, {{{toBytes("a")}}}, {{"g"}}, {{"p", {}, 0}}, {}};
  double subs = counterTotal(m.receivedSubscriptions, "generic");
  double msgs = counterTotal(m.receivedMessages, "generic");
  double iwant = counterTotal(m.receivedIWant);
  double graft = counterTotal(m.receivedGraft, "generic");
  node.router->updateMetrics(rpc);
  // Only the first of the two subscriptions is counted. The limit does not touch messages: both
  // count, although they are on two topics.
  EXPECT_EQ(counterTotal(m.receivedSubscriptions, "generic") - subs, 1);
  EXPECT_EQ(counterTotal(m.receivedMessages, "generic") - msgs, 2);
  EXPECT_EQ(counterTotal(m.receivedIWant) - iwant, 1);
  EXPECT_EQ(counterTotal(m.receivedGraft, "generic") - graft, 1);
  finish(node);
}

TEST_F(PubSubTest, TopicHandlersRunOncePerEntry) {
  testing::LogCapture capture;
  // Warnings must be let through for the handler's error to be found in the capture further down.
  setLogLevel(LogLevel::WARN);
  FloodNode node("handlers");
  node.router->subscribe("t", node.handler);
  node.router->subscribe("t", node.handler);
  auto done = node.router->handleData("t", toBytes("payload"));
  // The recording handler returns a completed future, so the result is finished without a turn of
  // the event loop.
  EXPECT_TRUE(done.finished());  // every handler completed at once
  EXPECT_EQ(node.payloads("t"), (std::vector<std::string>{"payload", "payload"}));
  EXPECT_TRUE(node.router->handleData("none", toBytes("x")).finished());

  // The handler suspends before it throws, so the failure comes only after handleData has returned
  // its future and the other handler on the topic has been given its turn.
  TopicHandler broken([](std::string, Bytes) -> Future<void> {
    co_await sleepAsync(milliseconds(1));
    throw ValueError("handler broke");
  });
  node.router->subscribe("u", broken);
  node.router->subscribe("u", node.handler);
  EXPECT_EQ(outcome(node.router->handleData("u", toBytes("y"))), "");
  EXPECT_TRUE(logged(capture, "Error in topic handler"));
  // One handler's failure does not keep the payload from the other handler on the same topic.
  EXPECT_EQ(node.payloads("u"), std::vector<std::string>{"y"});

  // The base publication only delivers locally, with `triggerSelf`.
  EXPECT_EQ(waitFor(node.router->PubSub::publish("t", toBytes("own"))), 0);
  // triggerSelf is still off, so the two payloads from before are all there is.
  EXPECT_EQ(node.payloads("t").size(), 2u);
  node.router->triggerSelf = true;
  // The qualified call goes to the base class and bypasses the override of the flood router. The
  // result is 0 even when the node's own handlers get the data, so local delivery is not counted
  // as a peer reached.
  EXPECT_EQ(waitFor(node.router->PubSub::publish("t", toBytes("own"))), 0);
  // Two entries on the topic each receive the one publication, which takes the count from 2 to 4.
  EXPECT_EQ(node.payloads("t").size(), 4u);
  finish(node);
}

TEST_F(PubSubTest, PeersAreMadeOnceAndLearnTheirCodec) {
  FloodNode node("peers");
  auto& m = pubSubMetrics();
  PeerId id = testing::testPeerId("joined");
  // The peer is first made without a negotiated protocol, as when it is known before any stream
  // arrives.
  auto joined = node.router->getOrCreatePeer(id, node.router->codecs, "");
  EXPECT_EQ(joined->codec, "");
  EXPECT_EQ(testing::sampleValue(m.peers), 1);
  EXPECT_EQ(node.router->getOrCreatePeer(id, {}, "/floodsub/1.0.0"), joined);
  EXPECT_EQ(joined->codec, "/floodsub/1.0.0");
  // The codec is set once: the first protocol given fills it in, and a later, different one
  // neither replaces it nor makes a second peer.
  EXPECT_EQ(node.router->getOrCreatePeer(id, {}, "/other"), joined);
  EXPECT_EQ(joined->codec, "/floodsub/1.0.0");
  EXPECT_EQ(joined->observers, node.router->observers);

  // Unsubscribing an id the router does not know must leave the known peer in place.
  node.router->unsubscribePeer(testing::testPeerId("stranger"));
  EXPECT_EQ(node.router->peers.size(), 1u);
  node.router->unsubscribePeer(id);
  EXPECT_TRUE(node.router->peers.empty());
  EXPECT_EQ(testing::sampleValue(m.peers), 0);
  // The peer leaves the table at once, but its tasks may still be winding down, so the test polls
  // until none is running before it stops the node.
  ASSERT_TRUE(testing::eventually([&] { return joined->runningTasks() == 0; }));
  finish(node);
}

TEST_F(PubSubTest, UndecodableFirstFrameEndsTheStreamAndKeepsThePeer) {
  testing::LogCapture capture;
  // Both messages checked below have to pass the level filter, so it is opened fully.
  setLogLevel(LogLevel::TRACE);
  FloodNode node("undecodable");
  auto conn = testing::ScriptedStream::make({testing::bytesStep("010b")});
  // The router files the peer under the id carried by the connection, so it must be set before
  // handleConn runs.
  conn->peerId = testing::testPeerId("sender");
  EXPECT_EQ(outcome(node.router->handleConn(conn, "/floodsub/1.0.0")), "");
  EXPECT_TRUE(logged(capture, "exception ocurred in pubsub handle"));
  EXPECT_TRUE(logged(capture, "failed to decode msg from peer"));
  // The bad frame costs the sender its stream but not its entry in the peer table.
  EXPECT_TRUE(conn->closed());
  EXPECT_TRUE(node.router->peers.contains(conn->peerId));
  finish(node);
}

TEST_F(PubSubTest, ObserversSeeWhatIsSentAndMayChangeIt) {
  FloodNode node("observed");
  auto peer = remotePeer(*node.router, "watched");
  auto stream = recordSends(peer);
  auto obs = makeRc<PubSubObserver>();
  // onSend gets the RPC by mutable reference, and what it writes there goes out on the wire.
  obs->onSend = [](PubSubPeer&, RPCMsg& rpc) { rpc.ping = toBytes("added"); };
  node.router->addObserver(obs);
  // The observer was added after the peer was made, yet the peer already has it.
  EXPECT_TRUE(peer->hasObservers());
  PeerSet one;
  one.add(peer);
  node.router->broadcast(one, withSubs({"t"}, true), true);
  testing::steps(2);
  auto rpcs = written(*stream);
  ASSERT_EQ(rpcs.size(), 1u);
  // The broadcast RPC carried only a subscription, so this ping can come only from the observer.
  EXPECT_EQ(fromBytes(rpcs[0].ping), "added");
  finish(node);
}

TEST_F(PubSubTest, ReadingObserversSeeEachPeerOnceBesideOnesThatChangeTheRpc) {
  FloodNode node("read");
  auto a = remotePeer(*node.router, "reader a");
  auto b = remotePeer(*node.router, "reader b");
  auto streamA = recordSends(a);
  auto streamB = recordSends(b);
  std::vector<std::string> seen;
  auto reader = makeRc<PubSubObserver>();
  // This hook takes the RPC as const, so such an observer can look but not change. That is why
  // hasChangingObservers() stays false below.
  reader->onSendView = [&seen](PubSubPeer& p, const RPCMsg& rpc) {
    seen.push_back(shortLog(p.peerId) + " " + fromBytes(rpc.ping));
  };
  node.router->addObserver(reader);
  EXPECT_FALSE(a->hasChangingObservers());
  PeerSet both;
  both.add(a);
  both.add(b);
  RPCMsg ping;
  ping.ping = toBytes("p");
  node.router->broadcast(both, ping, true);
  testing::steps(2);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(written(*streamA).at(0).ping, ping.ping);
  EXPECT_EQ(written(*streamB).at(0).ping, ping.ping);
  // An observer that changes the RPC gives each peer a copy of its own; the
  // reader, registered first, still sees each peer once, before the change.
  auto changer = makeRc<PubSubObserver>();
  changer->onSend = [](PubSubPeer&, RPCMsg& rpc) { rpc.ping = toBytes("changed"); };
  node.router->addObserver(changer);
  // Clearing leaves only the entries of the second broadcast to compare, which sends the same ping
  // with the text "p".
  seen.clear();
  node.router->broadcast(both, ping, true);
  testing::steps(2);
  std::vector<std::string> expected{shortLog(a->peerId) + " p", shortLog(b->peerId) + " p"};
  // Both lists are sorted because the test does not depend on which peer is served first.
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
  // Index 1 is the second broadcast; index 0 on each stream is still the unchanged ping from
  // before.
  EXPECT_EQ(fromBytes(written(*streamA).at(1).ping), "changed");
  EXPECT_EQ(fromBytes(written(*streamB).at(1).ping), "changed");
  finish(node);
}

}  // namespace
}  // namespace ravo
