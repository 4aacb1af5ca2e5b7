// The insertion-ordered containers of the routers and the topic-to-peers table.
#include "libp2p/protocols/pubsub/peertable.h"

#include <gtest/gtest.h>

#include "libp2p/protocols/pubsub/pubsub_support.h"

namespace ravo {
namespace {

Rc<PubSubPeer> peerNamed(std::string_view label) {
  return PubSubPeer::create(testing::testPeerId(label), {}, {}, "", 1024, 16, nullptr,
                            std::nullopt);
}

// Every peer handed out by peer() is kept in made_, so TearDown can stop each one and wait for it
// before the base fixture is torn down.
class PeerTableTest : public testing::StreamTest {
 protected:
  void TearDown() override {
    for (auto& p : made_) waitFor(p->stop());
    StreamTest::TearDown();
  }
  Rc<PubSubPeer> peer(std::string_view label) { return made_.emplace_back(peerNamed(label)); }

 private:
  std::vector<Rc<PubSubPeer>> made_;
};

TEST(OrderedMap, KeepsInsertionOrderAcrossErasures) {
  OrderedMap<int, std::string> m;
  for (int i = 0; i < 20; ++i) m.getOrPut(i) = std::to_string(i);
  for (int i = 0; i < 20; i += 2) EXPECT_TRUE(m.erase(i));
  // The first pass has already erased 0, so a second erase finds nothing and returns false.
  EXPECT_FALSE(m.erase(0));
  m.getOrPut(0) = "again";  // compacts the holes, keeps the order
  std::vector<int> keys;
  for (const auto& [k, v] : m) keys.push_back(k);
  // The key 0 was erased and put back, so it comes last and does not regain its old place at the
  // front.
  EXPECT_EQ(keys, (std::vector<int>{1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 0}));
  EXPECT_EQ(m[0], "again");
  // Ten odd keys are left from the twenty, and the new 0 makes eleven.
  EXPECT_EQ(m.size(), 11u);
  EXPECT_EQ(m.find(2), nullptr);

  // Erasing while iterating is allowed.
  for (const auto& [k, v] : m)
    if (k % 3 == 0) m.erase(k);
  // The loop drops 3, 9, 15 and also 0, since 0 % 3 is 0, which leaves seven of the eleven.
  EXPECT_EQ(m.keys(), (std::vector<int>{1, 5, 7, 11, 13, 17, 19}));
}

TEST_F(PeerTableTest, AddRemoveAndCount) {
  PeerTable t;
  auto a = peer("a"), b = peer("b");
  EXPECT_TRUE(t.addPeer("t", a));
  // A duplicate add returns false and leaves the count alone, which is why two peers are counted
  // below after three calls.
  EXPECT_FALSE(t.addPeer("t", a));
  EXPECT_TRUE(t.addPeer("t", b));
  EXPECT_EQ(t.peers("t"), 2);
  EXPECT_TRUE(t.hasPeer("t", *a));
  std::vector<std::string> order;
  t["t"].forEach([&](const Rc<PubSubPeer>& p) { order.push_back(shortLog(p)); });
  EXPECT_EQ(order, (std::vector<std::string>{shortLog(a), shortLog(b)}));

  t.removePeer("t", *a);
  t.removePeer("t", *b);
  EXPECT_EQ(t.peers("t"), 0);
  // Removing the last peer also removes the topic's key, so no empty set stays behind.
  EXPECT_FALSE(t.hasKey("t"));

  // Absent topics answer without being created.
  t.removePeer("none", *a);
  EXPECT_FALSE(t.hasPeer("none", *a));
  EXPECT_EQ(t.peers("none"), 0);
  EXPECT_EQ(t.outboundPeers("none"), 0);
  EXPECT_TRUE(t.getOrDefault("none").empty());
  EXPECT_EQ(t.len(), 0u);
}

TEST_F(PeerTableTest, OutboundCountsOnlyDialledSendStreams) {
  PeerTable t;
  auto dialled = peer("dialled"), accepted = peer("accepted"), none = peer("none");
  auto [out, outFar] = bridgedConnections(true, Direction::Out, Direction::In);
  out->transportDir = Direction::Out;
  auto [in, inFar] = bridgedConnections(true, Direction::In, Direction::Out);
  dialled->sendConn = out;
  accepted->sendConn = in;
  for (auto& p : {dialled, accepted, none}) t.addPeer("t", p);
  // Only the peer sending on the outgoing connection counts: one has an incoming connection and
  // the third has no send stream at all.
  EXPECT_EQ(t.outboundPeers("t"), 1);
  // The peers let go of the connections before these are closed, so TearDown stops peers that have
  // no send stream.
  dialled->sendConn = nullptr;
  accepted->sendConn = nullptr;
  waitFor(out->close());
  waitFor(in->close());
}

}  // namespace
}  // namespace ravo
