// The flood router: the screen of received messages in its order, with dropped
// messages still counted as seen; forwarding; subscription entries; publishing;
// the salted seen cache; and three routers of ours over TCP, Noise and yamux.
#include "libp2p/protocols/pubsub/floodsub.h"

#include <gtest/gtest.h>

#include <set>

#include "foundation/quillspire/log_test_support.h"
#include "libp2p/protocols/pubsub/pubsub_support.h"
#include "libp2p/protocols/pubsub/rpc/protobuf.h"

namespace ravo {
namespace {

using testing::FloodNode;
using testing::logged;
using testing::remotePeer;
using testing::written;

// A sequence number of `n` bytes ending in `last`.
Bytes seqnoOf(size_t n, uint8_t last = 1) {
  // With `n` of 0 the result stays empty, and the guard below keeps `back()` off an empty vector.
  // `seqnoOf(8, 10)` gives seven zero bytes followed by 10.
  Bytes s(n, 0);
  if (n > 0) s.back() = last;
  return s;
}

// The payload as the message id: equal payloads are one message.
Result<MessageId, ValidationResult> contentId(const Message& m) {
  // Needs neither author nor sequence number, so it also gives an id to messages that the default
  // id function refuses.
  return ok(m.data);
}

class FloodSubTest : public testing::RouterTest {
 protected:
  // Hands one RPC from `peer` to the router and waits for it.
  void receive(FloodNode& node, const Rc<PubSubPeer>& peer, const RPCMsg& rpc) {
    // The same outcome is expected whether the message is accepted or dropped, so a test has to
    // tell the two apart by the log, the handler's payloads or the writes to other peers.
    EXPECT_EQ(testing::outcome(node.router->rpcHandler(peer, encodeRpcMsg(rpc, false))), "");
  }
};

RPCMsg carrying(Message m) {
  RPCMsg rpc;
  rpc.messages = {std::move(m)};
  return rpc;
}

TEST_F(FloodSubTest, ScreensInOrderAndDroppedMessagesStaySeen) {
  PubSubSettings s;
  // Unsigned rows must get past the signature check to reach the later ones. A signature that is
  // present is still verified, which the two bad-signature rows depend on.
  s.verifySignature = false;
  FloodNode node("screen", false, s);
  node.router->subscribe("t", node.handler);
  int validations = 0;
  node.router->addValidator(
      {"t"}, ValidatorHandler([&](std::string, Message m) -> Future<ValidationResult> {
        // Counts the runs, so that a row can show its message was stopped before validation. The
        // validator is registered for "t" alone, which is why the "elsewhere" row expects no run.
        ++validations;
        std::string d = fromBytes(m.data);
        co_return d == "reject" ? ValidationResult::Reject
        : d == "ignore"         ? ValidationResult::Ignore
                                : ValidationResult::Accept;
      }));
  // Three roles: `sender` hands the messages over, `author` is named in them as their origin, and
  // `other` is neither, so it is the one peer a forwarded message should reach.
  auto sender = remotePeer(*node.router, "sender");
  auto author = remotePeer(*node.router, "author");
  auto other = remotePeer(*node.router, "other");
  auto toSender = recordSends(sender), toAuthor = recordSends(author), toOther = recordSends(other);
  // Every peer follows both topics, so a missing write to `sender` or `author` comes from its role
  // and not from a missing subscription.
  for (const auto& p : {sender, author, other})
    for (const char* t : {"t", "elsewhere"}) node.router->handleSubscribe(p, t, true);

  auto msg = [&](const char* data, Bytes seqno, std::string topic = "t") {
    return Message{author->peerId, toBytes(data), std::move(seqno), std::move(topic), {}, {}};
  };
  struct Row {
    const char* name;
    Message m;
    const char* record;
    bool validated;
  };
  // The rows carry different sequence numbers, ending in 10 to 16, because under the default id
  // function a repeated author and number would be dropped as already seen before reaching the
  // check under test.
  Message badSig = msg("bad signature", seqnoOf(8, 10));
  badSig.signature = toBytes("ff");
  // Two faults in one message: the record that appears tells which check runs first.
  Message badSigAndSeqno = msg("bad signature and seqno", seqnoOf(7, 11));
  badSigAndSeqno.signature = toBytes("ff");
  std::vector<Row> rows = {
      {"no id", msg("no id", {}), "Dropping message due to failed message id generation", false},
      {"bad signature", badSig, "Dropping message due to failed signature verification", false},
      {"signature before seqno", badSigAndSeqno,
       "Dropping message due to failed signature verification", false},
      {"seqno of 7 bytes", msg("reject", seqnoOf(7, 12)),
       "Dropping message due to invalid seqno length", false},
      {"rejected", msg("reject", seqnoOf(8, 13)),
       "Dropping message after validation, reason: reject", true},
      {"ignored", msg("ignore", seqnoOf(8, 14)),
       "Dropping message after validation, reason: ignore", true},
      {"no local handler", msg("elsewhere", seqnoOf(8, 15), "elsewhere"),
       "Dropping message due to topic not in floodsub topics", false},
      {"accepted", msg("accepted", seqnoOf(8, 16)), "Forwared message to peers", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each delivery, so that a record left by an earlier row cannot satisfy this
    // one.
    testing::LogCapture capture;
    setLogLevel(LogLevel::TRACE);
    int before = validations;
    receive(node, sender, carrying(row.m));
    EXPECT_TRUE(logged(capture, row.record));
    EXPECT_EQ(validations - before, row.validated ? 1 : 0);
    // Without an id there is nothing to enter in the seen cache, so a second copy could not be
    // recognised.
    if (std::string(row.name) == "no id") continue;
    // A second copy is dropped as seen, without being looked at again.
    testing::LogCapture again;
    setLogLevel(LogLevel::TRACE);
    receive(node, sender, carrying(row.m));
    EXPECT_TRUE(logged(again, "Dropping already-seen message"));
    EXPECT_FALSE(logged(again, row.record));
    // `before` was taken ahead of the first copy, so a difference of 1 means that the second copy
    // added no run.
    EXPECT_EQ(validations - before, row.validated ? 1 : 0);
  }
  // Fifteen deliveries were made, eight first copies and seven repeats, and one payload reaches
  // the handler.
  EXPECT_EQ(node.payloads("t"), std::vector<std::string>{"accepted"});
  // Gives pending sends a chance to run first; otherwise the empty write lists below would prove
  // little.
  testing::steps(3);
  // Forwarded to the subscriber, neither back to the sender nor to the author.
  auto forwarded = written(*toOther);
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(fromBytes(forwarded[0].messages.at(0).data), "accepted");
  EXPECT_TRUE(toSender->writes.empty());
  EXPECT_TRUE(toAuthor->writes.empty());
  finish(node);
}

TEST_F(FloodSubTest, SequenceNumbersOfEightBytesOrNone) {
  PubSubSettings s;
  s.verifySignature = false;
  // The row with no sequence number needs this: the default function would give it no id, and it
  // would be dropped before the length is looked at.
  s.msgIdProvider = contentId;
  FloodNode node("seqno", false, s);
  node.router->subscribe("t", node.handler);
  auto sender = remotePeer(*node.router, "sender");
  struct Row {
    size_t length;
    bool passes;
  } rows[] = {{0, true}, {8, true}, {1, false}, {7, false}, {9, false}};
  std::vector<std::string> expected;
  for (const auto& row : rows) {
    // The length is part of the payload, which under `contentId` keeps the rows distinct: "seqno
    // 0" and "seqno 8" pass, while "seqno 1", "seqno 7" and "seqno 9" do not.
    std::string data = "seqno " + std::to_string(row.length);
    receive(node, sender, carrying(Message{{}, toBytes(data), seqnoOf(row.length), "t", {}, {}}));
    if (row.passes) expected.push_back(data);
  }
  EXPECT_EQ(node.payloads("t"), expected);
  finish(node);
}

TEST_F(FloodSubTest, SignaturesAreCheckedWhenPresentOrRequired) {
  auto author = PeerInfo::create(testing::testKey("signing author"));
  Message signedMsg = Message::init(author.get(), toBytes("signed"), "t", 1, true);
  Message unsignedMsg = Message::init(author.get(), toBytes("unsigned"), "t", 2, false);
  Message forged = Message::init(author.get(), toBytes("forged"), "t", 3, true);
  // Changed after signing, so the signature no longer matches the payload. Such a message is
  // refused in both modes, unlike one with no signature, which is refused just where signatures
  // are required.
  forged.data = toBytes("forged!");
  for (bool required : {true, false}) {
    SCOPED_TRACE(required);
    PubSubSettings s;
    s.verifySignature = required;
    // Both rounds reuse the same three messages, so each needs a router of its own: in a shared
    // one the second round would be dropped as already seen.
    FloodNode node(required ? "strict" : "lax", false, s);
    node.router->subscribe("t", node.handler);
    auto sender = remotePeer(*node.router, "sender");
    for (const auto& m : {signedMsg, unsignedMsg, forged}) receive(node, sender, carrying(m));
    auto expected = required ? std::vector<std::string>{"signed"}
                             : std::vector<std::string>{"signed", "unsigned"};
    EXPECT_EQ(node.payloads("t"), expected);
    finish(node);
  }
}

TEST_F(FloodSubTest, SubscriptionEntries) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  FloodNode node("subscriptions");
  auto peer = remotePeer(*node.router, "subscriber");
  // Created directly and not through the router, so the router holds no entry for it and must not
  // let its subscription create a topic.
  auto stranger = PubSubPeer::create(testing::testPeerId("stranger"), {}, {}, "", 1024, 16, nullptr,
                                     std::nullopt);
  node.router->handleSubscribe(stranger, "t", true);
  EXPECT_FALSE(node.router->floodsub.hasKey("t"));
  EXPECT_TRUE(logged(capture, "ignoring unknown peer"));

  // The limit works twice: on the entries taken from one RPC and on the topics of one peer. Of
  // "a", "b", "c" the first two are taken; "c" alone is then refused because the peer is in two
  // topics, and is accepted once "a" has been left.
  node.router->topicsHigh = 2;
  receive(node, peer, withSubs({"a", "b", "c"}, true));
  EXPECT_EQ(node.router->floodsub.len(), 2u);  // the first two entries only
  // A peer is recorded in at most `topicsHigh` topics.
  receive(node, peer, withSubs({"c"}, true));
  EXPECT_FALSE(node.router->floodsub.hasPeer("c", *peer));
  receive(node, peer, withSubs({"a"}, false));
  receive(node, peer, withSubs({"c"}, true));
  EXPECT_TRUE(node.router->floodsub.hasPeer("c", *peer));
  // A topic goes with its last peer: its name was the peers'.
  EXPECT_FALSE(node.router->floodsub.hasKey("a"));
  EXPECT_EQ(node.router->floodsub.peers("a"), 0);

  node.router->unsubscribePeer(peer->peerId);
  EXPECT_FALSE(node.router->holdsPeer(*peer));
  // The removed peer's tasks may take some turns to end, so they are polled for. The stranger was
  // never held by the router, so the test stops it itself.
  ASSERT_TRUE(testing::eventually([&] { return peer->runningTasks() == 0; }));
  waitFor(stranger->stop());
  finish(node);
}

TEST_F(FloodSubTest, PublishResults) {
  testing::LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  PubSubSettings s;
  // Own handlers get the payload even when publish returns 0, so the result counts the peers sent
  // to and says nothing about local delivery.
  s.triggerSelf = true;
  FloodNode node("publisher", false, s);
  node.router->subscribe("t", node.handler);
  node.router->subscribe("", node.handler);
  EXPECT_EQ(waitFor(node.router->publish("", toBytes("to nobody"))), 0);
  EXPECT_TRUE(logged(capture, "Empty topic, skipping publish"));
  EXPECT_EQ(waitFor(node.router->publish("t", toBytes("no peers yet"))), 0);
  EXPECT_TRUE(logged(capture, "No peers for topic, skipping publish"));
  EXPECT_EQ(node.payloads(""), std::vector<std::string>{"to nobody"});
  EXPECT_EQ(node.payloads("t"), std::vector<std::string>{"no peers yet"});

  auto p1 = remotePeer(*node.router, "p1"), p2 = remotePeer(*node.router, "p2");
  auto s1 = recordSends(p1), s2 = recordSends(p2);
  for (const auto& p : {p1, p2}) node.router->handleSubscribe(p, "t", true);
  // Read here, after the earlier publishes and before the next two, so the check does not depend
  // on whether a skipped publish uses up a number. The counter runs in the upper half of the
  // 64-bit range.
  const uint64_t first = node.router->msgSeqno + 1;
  EXPECT_GE(first, uint64_t{1} << 63);
  EXPECT_EQ(waitFor(node.router->publish("t", toBytes("twice"))), 2);
  // The same payload is sent again in full: under the default id function the new sequence number
  // makes it a different message.
  EXPECT_EQ(waitFor(node.router->publish("t", toBytes("twice"))), 2);
  testing::steps(3);
  for (const auto& stream : {s1, s2}) {
    auto rpcs = written(*stream);
    ASSERT_EQ(rpcs.size(), 2u);
    for (int i = 0; i < 2; ++i) {
      const Message& m = rpcs[i].messages.at(0);
      EXPECT_EQ(m.fromPeer, node.id());
      uint64_t seqno = 0;
      // Folds the bytes in big-endian order: 0x01 then 0x02 gives 0x0102. A sender writing the low
      // byte first would fail the comparison below.
      for (uint8_t b : m.seqno) seqno = seqno << 8 | b;
      EXPECT_EQ(m.seqno.size(), 8u);
      EXPECT_EQ(seqno, first + static_cast<uint64_t>(i));
      EXPECT_TRUE(verify(m));
    }
  }

  // Too large for any peer: nothing is sent.
  node.router->maxMessageSize = 64;
  EXPECT_EQ(waitFor(node.router->publish("t", Bytes(100, 1))), 0);
  // Restored so that the zero expected next comes from the missing id and not from the size limit.
  node.router->maxMessageSize = DefaultMaxMessageSize;

  // Anonymous messages have no id under the default id function.
  node.router->anonymize = true;
  EXPECT_EQ(waitFor(node.router->publish("t", toBytes("anonymous"))), 0);
  EXPECT_TRUE(logged(capture, "Error generating message id, skipping publish"));
  // Local delivery has already happened by the time the id fails, so the payload is there although
  // no peer got it.
  EXPECT_EQ(node.payloads("t").back(), "anonymous");

  // Under a content id a repeated payload is one message.
  node.router->msgIdProvider = contentId;
  EXPECT_EQ(waitFor(node.router->publish("t", toBytes("same"))), 2);
  // The second publish finds its own id among the seen ones and goes to no peer.
  EXPECT_EQ(waitFor(node.router->publish("t", toBytes("same"))), 0);
  testing::steps(3);
  // The stream still holds the earlier "twice" messages, so the newest write is the one to look
  // at.
  auto last = written(*s1).back().messages.at(0);
  EXPECT_TRUE(last.fromPeer.data.empty() && last.seqno.empty() && last.signature.empty());
  finish(node);
}

TEST_F(FloodSubTest, APeerFirstMetOnItsOwnStreamGetsASendStream) {
  FloodNode a("met first", true), b("opened first", true);
  waitFor(a.sw->start());
  waitFor(b.sw->start());
  waitFor(a.sw->connect(b.id(), b.sw->peerInfo->listenAddrs, false));
  ASSERT_TRUE(testing::eventually([&] { return a.router->peers.contains(b.id()); }));
  // As if b's stream had come before the switch reported b.
  a.router->unsubscribePeer(b.id());
  auto peer = a.router->getOrCreatePeer(b.id(), {}, "/floodsub/1.0.0");
  // The entry exists already at this point, so the router must open a send stream for a peer it
  // finds, not just for one it has newly created.
  a.router->subscribePeer(b.id());
  EXPECT_TRUE(testing::eventually([&] { return peer->connected(); }));
  finish(a);
  finish(b);
}

TEST_F(FloodSubTest, SaltedIdsAreStableWithinARouterAndDifferAcross) {
  FloodNode a("salt a"), b("salt b");
  MessageId id = toBytes("message");
  // The salt belongs to the router: equal ids map to equal salted ids within one router, while
  // another router gives a different value for the same id.
  EXPECT_EQ(a.router->salt(id), a.router->salt(id));
  EXPECT_NE(a.router->salt(id), b.router->salt(id));
  EXPECT_NE(a.router->salt(id), a.router->salt(toBytes("other")));
  (void)a.router->salt({});
  SaltedId s = a.router->salt(id);
  EXPECT_FALSE(a.router->hasSeen(s));
  EXPECT_EQ(a.router->firstSeen(s), Moment());
  // The result tells whether the id was there before: false on the first call, true on the second.
  // Until then `firstSeen` gives a default `Moment`, which is the lower bound used below.
  EXPECT_FALSE(a.router->addSeen(s));
  EXPECT_TRUE(a.router->addSeen(s));
  EXPECT_TRUE(a.router->hasSeen(s));
  EXPECT_GT(a.router->firstSeen(s), Moment());
  EXPECT_EQ(a.router->seen.timeout(), minutes(2));
  // Setting up again keeps one codec.
  a.router->initPubSub();
  EXPECT_EQ(a.router->codecs, std::vector<std::string>{"/floodsub/1.0.0"});
  finish(a);
  finish(b);
}

TEST_F(FloodSubTest, ThreeRoutersOverTcpExchangeSubscriptionsAndMessages) {
  FloodNode a("flood a", true), b("flood b", true), c("flood c", true);
  std::vector<FloodNode*> nodes = {&a, &b, &c};
  // Subscribing before any link exists means that the subscriptions have to be exchanged once the
  // connections come up.
  for (auto* n : nodes) {
    n->router->subscribe("t", n->handler);
    waitFor(n->sw->start());
  }
  auto link = [](FloodNode& from, FloodNode& to) {
    waitFor(from.sw->connect(to.id(), to.sw->peerInfo->listenAddrs, false));
  };
  link(a, b);
  link(a, c);
  link(b, c);
  // Publishing has to wait for this: a router that knew one subscriber so far would return 1
  // instead of the 2 expected for each message.
  ASSERT_TRUE(testing::eventually([&] {
    return std::all_of(nodes.begin(), nodes.end(),
                       [](FloodNode* n) { return n->router->floodsub.peers("t") == 2; });
  }));
  constexpr int kMessages = 100;
  for (auto* n : nodes)
    for (int i = 0; i < kMessages; ++i) {
      // The publisher's id and the index make each payload unique over the whole test, so a
      // repeated delivery shows as a set smaller than the list.
      std::string payload = shortLog(n->id()) + " " + std::to_string(i);
      EXPECT_EQ(waitFor(n->router->publish("t", toBytes(payload))), 2);
    }
  ASSERT_TRUE(testing::eventually([&] {
    return std::all_of(nodes.begin(), nodes.end(), [](FloodNode* n) {
      return n->received.size() == 2 * static_cast<size_t>(kMessages);
    });
  }));
  // The wait above ends as soon as 200 messages are in. These turns let a late duplicate arrive
  // and push the count past 200.
  testing::steps(20);
  for (auto* n : nodes) {
    auto got = n->payloads("t");
    ASSERT_EQ(got.size(), 2u * kMessages);
    std::set<std::string> unique(got.begin(), got.end());
    EXPECT_EQ(unique.size(), got.size());  // each once
    for (auto* other : nodes) {
      if (other == n) continue;
      for (int i = 0; i < kMessages; ++i)
        EXPECT_TRUE(unique.count(shortLog(other->id()) + " " + std::to_string(i)));
    }
  }
  // A departed peer leaves nothing running.
  Rc<PubSubPeer> bInA = a.router->peers[b.id()];
  // `bInA` was taken beforehand because the map entry goes with the connection, and the test still
  // has to watch that peer's tasks end.
  waitFor(a.sw->disconnect(b.id()));
  ASSERT_TRUE(testing::eventually([&] { return !a.router->peers.contains(b.id()); }));
  ASSERT_TRUE(testing::eventually([&] { return bInA->runningTasks() == 0; }));
  EXPECT_FALSE(a.router->floodsub.hasPeer("t", *bInA));
  for (auto* n : nodes) finish(*n);
}

}  // namespace
}  // namespace ravo
