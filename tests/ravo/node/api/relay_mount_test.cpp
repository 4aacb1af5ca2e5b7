// Relay on the node: mounting, the shard view it gives, subscriptions by
// pubsub and content topic with their events, and two nodes over TCP
// exchanging messages through the node-level operations.
#include <gmock/gmock.h>

#include "ravo/node/api/relay_api.h"
#include "ravo/ravo_core/time.h"
#include "ravo/node/node_fixture.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

// The handlers' records outlive the nodes, which may still deliver while
// they stop.
class RelayMountTest : public NodeTest {
 protected:
  // The single-node test collects into `got`; the two-node test gives each node its own record, so
  // a delivery can be told apart by node.
  std::vector<std::string> got, gotA, gotB;
};

// Builds a handler that appends one "topic payload" entry per message, such as "/t hi". It keeps
// only the raw pointer, so the vector must outlive every relay the handler is subscribed on.
RavoRelayHandler collect(std::vector<std::string>* got) {
  return [got](PubsubTopic topic, RavoMessage m) -> Future<void> {
    got->push_back(topic + " " + std::string(m.payload.begin(), m.payload.end()));
    co_return;
  };
}

TEST_F(RelayMountTest, MountRepeatsShardsAndSubscriptions) {
  auto& t = makeNode("a");
  EXPECT_EQ(subscribe(*t.node, {SubscriptionKind::PubsubSub, "/t"}, collect(&got)).error(),
            "Invalid API call to `subscribe`. RavoRelay not mounted.");
  bool px = false;
  // Sets the flag only when it is called; the last check of the test shows that mounting and
  // subscribing alone never call it.
  RoutingRecordsHandler handler = [&px](const PeerId&, const std::string&, const auto&) {
    px = true;
  };
  ASSERT_TRUE(waitFor(mountRelay(t.node, handler, 150 * 1024)).isOk());
  EXPECT_TRUE(t->ravoRelay->parameters.enablePX);
  EXPECT_THAT(t->ravoRelay->routingRecordsHandler, SizeIs(1));
  // Holding a reference keeps the first relay alive, so the pointer comparison after the refused
  // second mount can't be fooled by a new object at the same address.
  auto first = t->ravoRelay;
  EXPECT_EQ(waitFor(mountRelay(t.node, {}, 1024)).error(), "ravoRelay already mounted, skipping");
  EXPECT_EQ(t->ravoRelay.get(), first.get());
  EXPECT_TRUE(getShardsGetter(*t.node)().empty());

  // The reader is registered before the first successful subscription, because the event list
  // checked at the end must start with that one.
  auto reader = t->topicSubscriptionQueue->registerReader();
  for (const char* topic : {"/ravo/2/rs/1/0", "/ravo/2/rs/1/5"})
    ASSERT_TRUE(subscribe(*t.node, {SubscriptionKind::PubsubSub, topic}, collect(&got)).isOk());
  EXPECT_THAT(getShardsGetter(*t.node)(), ::testing::UnorderedElementsAre(0, 5));
  EXPECT_TRUE(getCapabilitiesGetter(*t.node)().size() > 0);
  // Captures from here on, so both log counts below cover just the repeated subscription and the
  // failed shard conversion.
  LogCapture capture;
  ASSERT_TRUE(
      subscribe(*t.node, {SubscriptionKind::PubsubSub, "/ravo/2/rs/1/0"}, collect(&got)).isOk());
  EXPECT_THAT(logRecords(capture, "No-effect API call to subscribe. Already subscribed to topic"),
              SizeIs(1));
  // Topics of clusters 1 and 2 together have no common shard view: the getter logs and returns
  // nothing, where it gave 0 and 5 before.
  ASSERT_TRUE(
      subscribe(*t.node, {SubscriptionKind::PubsubSub, "/ravo/2/rs/2/1"}, collect(&got)).isOk());
  EXPECT_TRUE(getShardsGetter(*t.node)().empty());
  EXPECT_THAT(logRecords(capture, "could not convert relay topics to shards"), SizeIs(1));

  struct Row {
    bool useSubscribe;
    SubscriptionEvent event;
    std::string error;
  };
  // The rows run in order on one node. An empty error means the call succeeds: leaving a topic
  // that was never joined is accepted, and the last row drops the cluster 2 topic.
  const Row rows[] = {
      {true,
       {SubscriptionKind::ContentSub, "/a/1/b/c"},
       "Static sharding is used, relay subscriptions must specify a pubsub topic"},
      {true,
       {SubscriptionKind::ContentUnsub, "/a/1/b/c"},
       "Unsupported subscription type in relay subscribe"},
      {false,
       {SubscriptionKind::PubsubSub, "/t"},
       "Unsupported subscription type in relay unsubscribe"},
      {false, {SubscriptionKind::PubsubUnsub, "/never"}, ""},
      {false, {SubscriptionKind::PubsubUnsub, "/ravo/2/rs/2/1"}, ""},
  };
  for (const auto& r : rows) {
    auto res =
        r.useSubscribe ? subscribe(*t.node, r.event, collect(&got)) : unsubscribe(*t.node, r.event);
    EXPECT_EQ(res.isErr() ? res.error() : "", r.error) << r.event.topic;
  }
  // Mounted only after the rows, since the first of them needs a node without autosharding. The
  // content topic now gets as far as shard resolution and fails there; `rfind` from position 0
  // returning 0 means the error starts with that prefix.
  ASSERT_TRUE(mountAutoSharding(*t.node, 1, 8).isOk());
  EXPECT_EQ(subscribe(*t.node, {SubscriptionKind::ContentSub, "/1/a/1/b/c"}, collect(&got))
                .error()
                .rfind("Autosharding error: ", 0),
            0u);
  // Four events for all the calls above: the refused ones, the repeated subscription and the
  // unsubscription from "/never" leave none.
  auto events = t->topicSubscriptionQueue->waitEvents(reader);
  pollFor(events);
  EXPECT_THAT(events.value(),
              ElementsAre(SubscriptionEvent{SubscriptionKind::PubsubSub, "/ravo/2/rs/1/0"},
                          SubscriptionEvent{SubscriptionKind::PubsubSub, "/ravo/2/rs/1/5"},
                          SubscriptionEvent{SubscriptionKind::PubsubSub, "/ravo/2/rs/2/1"},
                          SubscriptionEvent{SubscriptionKind::PubsubUnsub, "/ravo/2/rs/2/1"}));
  t->topicSubscriptionQueue->unregisterReader(reader);
  EXPECT_FALSE(px);
}

// The RLN validator runs after every validator the relay had; the mount's
// failures leave the relay's validators and the node's RLN field as they were.
TEST_F(RelayMountTest, RlnRelayValidatorIsAppendedLast) {
  auto& t = makeNode("a");
  auto& journal = t.fakes->journal;
  auto& script = t.fakes->script;
  // Returns the mount's error text, or an empty string when it succeeded.
  auto failure = [&](RavoRlnConfig conf) {
    auto mounting = mountRlnRelay(t.node, conf);
    pollFor(mounting);
    return mounting.failed() ? errorMsg(mounting.error()) : "";
  };
  EXPECT_EQ(failure(fakeRlnConfig()), "RavoRelay protocol is not mounted, cannot mount RavoRlnRelay");
  ASSERT_TRUE(waitFor(mountRelay(t.node, {}, 1024)).isOk());
  t->ravoRelay->addValidator(
      [&journal](PubsubTopic topic, RavoMessage) -> Future<ValidationResult> {
        journal.add("first.validate " + topic);
        co_return ValidationResult::Accept;
      },
      "first failed");

  script.rlnCreateFails = "no chain";
  EXPECT_EQ(failure(fakeRlnConfig()),
            "failed to mount RavoRlnRelay: could not mount the rln-relay protocol: no chain");
  // Left set, this would fail the next mounts at creation, before the message limit is looked at.
  script.rlnCreateFails.clear();
  LogCapture capture;
  const std::string overLimit =
      "rln-relay-user-message-limit can't exceed the MAX_MESSAGE_LIMIT in the rln contract";
  // Like `failure`, but waits until the mount has finished, whether it succeeds or fails.
  auto failureFinally = [&](RavoRlnConfig conf) {
    auto mounting = mountRlnRelay(t.node, conf);
    EXPECT_TRUE(eventually([&] { return mounting.finished(); }));
    return mounting.failed() ? errorMsg(mounting.error()) : "";
  };
  // The limit is inclusive: 101 is refused here, while 100 is accepted below.
  EXPECT_EQ(failureFinally(fakeRlnConfig(101)), overLimit);
  EXPECT_THAT(logRecords(capture, overLimit), SizeIs(1));
  // The refused RLN relay does not keep running.
  EXPECT_TRUE(journal.has("rln.stop"));
  EXPECT_FALSE(t->ravoRlnRelay);
  EXPECT_THAT(t->ravoRelay->ravoValidators, SizeIs(1));

  EXPECT_EQ(failureFinally(fakeRlnConfig(100)), "");
  EXPECT_EQ(t->ravoRlnRelay.get(), t.fakes->rln.get());
  // Two, not three: the refused mounts appended nothing. The assertion also guards the `back()`
  // that follows.
  ASSERT_THAT(t->ravoRelay->ravoValidators, SizeIs(2));
  EXPECT_EQ(t->ravoRelay->ravoValidators.back().errorMessage, "RLN validation failed");
  // The first validator accepts, then the RLN one judges: a message
  // without a proof is refused, one the RLN relay proved passes.
  journal.lines.clear();
  RavoMessage m;
  m.contentTopic = "/a/1/b/c";
  m.timestamp = getNowInNanosecondTime();
  auto unproved = waitFor(t->ravoRelay->validateMessage("/t", m));
  ASSERT_TRUE(unproved.isErr());
  EXPECT_EQ(unproved.error().text, "RLN validation failed");
  // The first validator ran once and accepted, so the refusal came from the one after it.
  EXPECT_THAT(journal.lines, ElementsAre("first.validate /t"));
  // The proof is made for the message's own time in whole seconds: the integer division drops the
  // fraction, so 5900000000 ns becomes 5.0.
  ASSERT_TRUE(t->ravoRlnRelay->appendRLNProof(m, static_cast<double>(m.timestamp / 1000000000)).isOk());
  EXPECT_TRUE(waitFor(t->ravoRelay->validateMessage("/t", m)).isOk());
  waitFor(t->ravoRlnRelay->stop());
}

TEST_F(RelayMountTest, TwoNodesExchangeMessages) {
  auto& a = makeNode("a", "127.0.0.1");
  auto& b = makeNode("b", "127.0.0.2");
  const std::string content = "/app/1/chat/proto";
  // Uses the same cluster 1 and 8 shards that `b` mounts below, so that `a`, subscribing by pubsub
  // topic, and `b`, by content topic, end up on the same topic.
  const std::string shard = toPubsubTopic(getShard(Sharding{1, 8}, content).value());
  ASSERT_TRUE(waitFor(mountRelay(a.node, {}, 150 * 1024)).isOk());
  ASSERT_TRUE(subscribe(*a.node, {SubscriptionKind::PubsubSub, shard}, collect(&gotA)).isOk());
  waitFor(start(a.node));
  waitFor(start(b.node));
  // Mounted on a running node: started first, then registered.
  ASSERT_TRUE(waitFor(mountRelay(b.node, {}, 150 * 1024)).isOk());
  // Only `b` gets autosharding. It can therefore publish without a pubsub topic, while `a` has to
  // name one.
  ASSERT_TRUE(mountAutoSharding(*b.node, 1, 8).isOk());
  ASSERT_TRUE(subscribe(*b.node, {SubscriptionKind::ContentSub, content}, collect(&gotB)).isOk());
  waitFor(b->sw->connect(peerId(*a.node), a->sw->peerInfo->listenAddrs, false));
  // Both sides must see each other in the mesh for this topic before anything is published; a
  // message sent earlier could find no peer to go to.
  ASSERT_TRUE(eventually([&] {
    return a->ravoRelay->getNumPeersInMesh(shard).value() == 1 &&
           b->ravoRelay->getNumPeersInMesh(shard).value() == 1;
  }));

  RavoMessage m;
  m.contentTopic = content;
  m.payload = {'h', 'i'};
  m.timestamp = 1;
  ASSERT_TRUE(waitFor(publish(b.node, {}, m)).isOk());
  ASSERT_TRUE(eventually([&] { return !gotA.empty(); }));
  EXPECT_THAT(gotA, ElementsAre(shard + " hi"));
  // The new payload makes this a different message; with "hi" again it would be a duplicate.
  m.payload = {'y', 'o'};
  ASSERT_TRUE(waitFor(publish(a.node, ok(shard), m)).isOk());
  // A node's own handlers get what it publishes too.
  ASSERT_TRUE(eventually([&] { return gotB.size() == 2; }));
  EXPECT_THAT(gotB, ElementsAre(shard + " hi", shard + " yo"));
  // The same message again reaches no one.
  EXPECT_EQ(waitFor(publish(a.node, ok(shard), m)).error(), "DuplicateMessage");
  // Still the same message, yet the error is about the topic: with none given and no autosharding
  // on `a`, the call fails before the duplicate matters.
  EXPECT_EQ(waitFor(publish(a.node, {}, m)).error(),
            "Pubsub topic must be specified when static sharding is enabled.");
}

}  // namespace
}  // namespace ravo::testing
