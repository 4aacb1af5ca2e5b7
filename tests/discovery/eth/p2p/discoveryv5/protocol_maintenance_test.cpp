// The maintenance loops, the record updates and the close in the middle of
// work, on a manual clock with a scripted peer that answers over UDP.
#include <gtest/gtest.h>

#include "discovery/eth/p2p/discoveryv5/protocol.h"
#include "protocol_support.h"

namespace ravo {
namespace {

using discv5::Protocol;
using testing::makeProtocol;
using testing::ManualClock;
using testing::metricSample;
using testing::ProtocolOptions;
using testing::ScriptedPeer;
using testing::spinFor;
using testing::spinUntil;

// A scripted peer that answers whatever the protocol sends: a WHOAREYOU for
// a packet it cannot read, a PONG with `pongSeq` for a PING, and `nodes` (its
// own record by default) for a FINDNODE.
struct Responder {
  Rc<ScriptedPeer> peer;
  Rc<Protocol> p;
  uint64_t pongSeq = 1;
  std::optional<std::vector<Record>> nodes;
  int pings = 0;
  int findNodes = 0;

  // Answers until the protocol has been quiet for a few milliseconds, so no
  // exchange is left half-way when the test moves the clock.
  void pump() {
    while (true) {
      spinFor(milliseconds(3));
      if (peer->unread() == 0) return;
      serve();
    }
  }
  void serve() {
    while (peer->unread() > 0) {
      auto r = peer->next(*p, ZeroDuration);
      if (r.isErr()) continue;
      const Packet& pk = r.value();
      if (pk.flag == Flag::Whoareyou) continue;
      if (pk.flag == Flag::OrdinaryMessage && !pk.messageOpt()) {
        Bytes w = peer->codec.encodeWhoareyouPacket(peer->rng, p->localNode->id,
                                                    ScriptedPeer::addressOf(*p), pk.requestNonce(),
                                                    0, std::nullopt);
        peer->sendRaw(ScriptedPeer::addressOf(*p), w);
        continue;
      }
      const Message& m = pk.flag == Flag::OrdinaryMessage ? *pk.messageOpt() : pk.message();
      if (m.kind == MessageKind::ping) {
        ++pings;
        peer->sendMessage(*p, encodeMessage(PongMessage{pongSeq, peer->address.ip, 4242}, m.reqId));
      } else if (m.kind == MessageKind::findNode) {
        ++findNodes;
        std::vector<Record> enrs = nodes ? *nodes : std::vector<Record>{peer->node->record};
        peer->sendMessage(*p, encodeMessage(NodesMessage{1, enrs}, m.reqId));
      }
    }
  }
};

class Maintenance : public ::testing::Test {
 protected:
  void make(bool withBootstrap, ProtocolOptions o = {}) {
    clock = makeRc<ManualClock>();
    peer = makeRc<ScriptedPeer>("127.0.0.12", 61);
    if (withBootstrap) o.bootstrap = {peer->node->record};
    o.clock = clock->clock();
    p = makeProtocol("127.0.0.11", o);
    p->open();
    responder = Responder();
    responder.peer = peer;
    responder.p = p;
  }
  void TearDown() override {
    if (p) {
      auto closing = p->closeWait();
      while (!closing.finished()) clock->advance(seconds(1));
      EXPECT_EQ(p->runningTasks(), 0u);
      EXPECT_EQ(clock->sleeping(), 0u);
    }
    if (peer) peer->close();
  }
  void advance(Duration d, Duration step = seconds(1)) {
    clock->advance(d, step, [this] { responder.pump(); });
  }

  Rc<ManualClock> clock;
  Rc<ScriptedPeer> peer;
  Rc<Protocol> p;
  Responder responder;
};

TEST_F(Maintenance, PopulateAtStartThenTheFirstRefreshNoEarlierThanFiveMinutes) {
  make(true);
  p->start();
  advance(seconds(2));
  // The self query and the random query both asked the bootstrap node.
  EXPECT_EQ(responder.findNodes, 2);
  advance(seconds(295), seconds(5));
  EXPECT_EQ(responder.findNodes, 2);
  // A sleep that ends exactly at lastLookup + 300 s does not query (the check
  // is strict); the one after it does.
  advance(seconds(310), seconds(5));
  EXPECT_GE(responder.findNodes, 3);
  EXPECT_LE(responder.findNodes, 4);
}

TEST_F(Maintenance, CallerQueriesSuppressTheRefreshQueryAndBansStillExpire) {
  ProtocolOptions o;
  o.banNodes = true;
  make(true, o);
  auto rng = testing::seededRng(62);
  Rc<Node> banned = testing::makeNode(rng, "10.2.0.1", 9000);
  p->banNode(banned, seconds(100));
  p->start();
  advance(seconds(2));
  ASSERT_EQ(responder.findNodes, 2);
  int queries = 0;
  for (int i = 0; i < 70; ++i) {
    auto q = p->queryRandom();
    advance(seconds(10), seconds(5));
    ASSERT_TRUE(q.finished());
    ++queries;
  }
  EXPECT_EQ(responder.findNodes, 2 + queries);
  EXPECT_TRUE(p->routingTable.bannedNodes().empty());
}

TEST_F(Maintenance, AnEmptyTableChecksNothingAndKeepsPausing) {
  make(false);
  const double out = metricSample(discv5::discv5NetworkBytes(), "out");
  p->start();
  advance(seconds(60), seconds(5));
  EXPECT_EQ(metricSample(discv5::discv5NetworkBytes(), "out"), out);
  EXPECT_EQ(p->lastLookup + seconds(60), clock->at);
  EXPECT_GE(clock->sleeping(), 3u);
}

TEST_F(Maintenance, RevalidationFetchesOnlyANewerRecordAndAlwaysVotes) {
  make(false);
  ASSERT_TRUE(p->addNode(peer->node));
  auto check = p->revalidateNode(peer->node);
  advance(seconds(1), milliseconds(100));
  ASSERT_TRUE(check.finished());
  EXPECT_EQ(responder.findNodes, 0);
  ASSERT_TRUE(p->ipVote.votes().contains(peer->node->id));
  EXPECT_EQ(p->ipVote.votes().at(peer->node->id).first.port, 4242);

  Record newer = testing::makeRecord(peer->key, 2, peer->address.ip, peer->address.port);
  responder.pongSeq = 2;
  responder.nodes = std::vector<Record>{newer};
  check = p->revalidateNode(p->getNode(peer->node->id));
  advance(seconds(1), milliseconds(100));
  ASSERT_TRUE(check.finished());
  EXPECT_EQ(responder.findNodes, 1);
  EXPECT_EQ(p->getNode(peer->node->id)->record.seqNum, 2u);
}

TEST_F(Maintenance, TheMajorityIsAppliedOnlyWithAutoUpdateAndOnlyWhenNew) {
  const Address voted = testing::addr("127.0.0.77", 7777);
  for (bool autoUpdate : {false, true}) {
    ProtocolOptions o;
    o.enrAutoUpdate = autoUpdate;
    make(false, o);
    auto rng = testing::seededRng(63);
    for (int i = 0; i < 10; ++i) p->ipVote.insert(random(rng), voted);
    const double updates = metricSample(discv5::discoveryEnrAutoUpdate());
    const uint64_t seq = p->localNode->record.seqNum;
    p->start();
    advance(seconds(1));
    EXPECT_EQ(p->localNode->record.seqNum, autoUpdate ? seq + 1 : seq);
    EXPECT_EQ(p->localNode->address == voted, autoUpdate);
    EXPECT_EQ(metricSample(discv5::discoveryEnrAutoUpdate()), updates + (autoUpdate ? 1 : 0));
    // The next pass finds the majority already in place.
    advance(seconds(301), seconds(5));
    EXPECT_EQ(p->localNode->record.seqNum, autoUpdate ? seq + 1 : seq);
    TearDown();
    p = nullptr;
    peer = nullptr;
  }
}

TEST(RecordUpdates, SequenceNumbersAndFailures) {
  auto p = makeProtocol("127.0.0.1");
  const uint64_t seq = p->localNode->record.seqNum;
  std::vector<std::pair<std::string, Bytes>> fields{{"rs", Bytes{0, 1, 0, 1}}};
  ASSERT_TRUE(p->updateRecord(fields).isOk());
  ASSERT_TRUE(p->updateRecord(fields).isOk());
  EXPECT_EQ(p->localNode->record.seqNum, seq + 2);

  const Address same = *p->localNode->address;
  EXPECT_TRUE(p->updateExternalIp(same.ip, same.port));
  EXPECT_EQ(p->localNode->record.seqNum, seq + 3);

  const Record before = p->localNode->record;
  auto r = p->updateRecord({{"big", Bytes(300, 1)}});
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), "Record exceeds maximum size");
  EXPECT_EQ(p->localNode->record, before);
  // A record with no room left for an IPv6 address: nothing moves.
  const size_t room = 290 - p->localNode->record.raw.size() - 4 - 2;
  ASSERT_TRUE(p->updateRecord({{"big", Bytes(room, 1)}}).isOk());
  const Record full = p->localNode->record;
  EXPECT_FALSE(p->updateExternalIp(parseIpAddress("2001:db8::1"), 1));
  EXPECT_EQ(p->localNode->record, full);
  EXPECT_EQ(p->localNode->address, same);
}

// A close while a query waits on a silent peer, a challenge is pending and a
// revalidation runs: the query ends with what it met, and nothing is left.
TEST_F(Maintenance, CloseInTheMiddleOfWorkLeavesNothingRunning) {
  make(true);
  auto stranger = makeRc<ScriptedPeer>("127.0.0.13", 64);
  stranger->sendMessage(*p, hexToSeqByte("01c58401020304"));
  ASSERT_TRUE(spinUntil([&] { return stranger->unread() == 1; }));
  p->start();
  auto q = p->query(random(peer->rng), 16);
  auto check = p->revalidateNode(peer->node);
  spinFor(milliseconds(20));
  EXPECT_FALSE(q.finished());
  auto closing = p->closeWait();
  spinUntil([&] { return closing.finished(); });
  ASSERT_TRUE(closing.finished());
  // Their waits ended with the close; they resume on the next loop turns.
  ASSERT_TRUE(spinUntil([&] { return q.finished() && check.finished(); }));
  EXPECT_EQ(q.value().size(), 1u);
  EXPECT_EQ(p->runningTasks(), 0u);
  EXPECT_EQ(clock->sleeping(), 0u);
  EXPECT_TRUE(p->codec.handshakes.empty());
  stranger->close();
}

}  // namespace
}  // namespace ravo
