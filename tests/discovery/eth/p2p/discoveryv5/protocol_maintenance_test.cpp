// The maintenance loops, the record updates, the close in the middle of work
// and the loops' order at close, on test clocks with scripted peers that answer
// over UDP; and the bound on the nodes one query asks.
#include <gtest/gtest.h>

#include <algorithm>

#include "discovery/eth/p2p/discoveryv5/protocol.h"
#include "protocol_support.h"

namespace ravo {
namespace {

using discv5::DiscoveryClock;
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
// own record by default) for a FINDNODE; with `matchDistances`, only those of
// `nodes` at the distances asked.
struct Responder {
  Rc<ScriptedPeer> peer;
  Rc<Protocol> p;
  uint64_t pongSeq = 1;
  std::optional<std::vector<Record>> nodes;
  bool matchDistances = false;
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
      const discv5::Message& m = pk.flag == Flag::OrdinaryMessage ? *pk.messageOpt() : pk.message();
      if (m.kind == MessageKind::ping) {
        ++pings;
        peer->sendMessage(*p, encodeMessage(PongMessage{pongSeq, peer->address.ip, 4242}, m.reqId));
      } else if (m.kind == MessageKind::findNode) {
        ++findNodes;
        std::vector<Record> enrs = nodes ? *nodes : std::vector<Record>{peer->node->record};
        if (matchDistances) {
          const auto& asked = m.findNode().distances;
          std::erase_if(enrs, [&](const Record& r) {
            uint16_t d = logDistance(peer->node->id, Node::fromRecord(r)->id);
            return std::find(asked.begin(), asked.end(), d) == asked.end();
          });
        }
        // Three records a message keep each packet within the size limit.
        const uint32_t total = static_cast<uint32_t>(std::max<size_t>(1, (enrs.size() + 2) / 3));
        for (uint32_t i = 0; i < total; ++i) {
          std::vector<Record> part(enrs.begin() + std::min<size_t>(enrs.size(), 3 * i),
                                   enrs.begin() + std::min<size_t>(enrs.size(), 3 * i + 3));
          peer->sendMessage(*p, encodeMessage(NodesMessage{total, part}, m.reqId));
        }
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
  uint64_t seq = p->localNode->record.seqNum;
  std::vector<std::pair<std::string, Bytes>> fields{{"rs", Bytes{0, 1, 0, 1}}};
  ASSERT_TRUE(p->updateRecord(fields).isOk());
  ASSERT_TRUE(p->updateRecord(fields).isOk());
  EXPECT_EQ(p->localNode->record.seqNum, seq + 2);
  // A field replaced by one of another key: one update, one number.
  ASSERT_TRUE(p->updateRecord({{"rsv", Bytes(130, 0)}}, {"rs"}).isOk());
  EXPECT_EQ(p->localNode->record.seqNum, seq + 3);
  EXPECT_EQ(p->localNode->record.find("rs"), nullptr);
  ASSERT_TRUE(p->updateRecord({}, {"rsv"}).isOk());
  EXPECT_EQ(p->localNode->record.find("rsv"), nullptr);
  seq += 2;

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

// The close cancels the refresh loop in the middle of its first query, whose
// lookup step waits on the silent bootstrap node with nobody holding it: the
// close ends only after that step has ended.
TEST_F(Maintenance, CloseWaitsForTheStepsOfACancelledQuery) {
  make(true);
  p->start();
  ASSERT_TRUE(spinUntil([&] { return peer->unread() > 0; }));
  auto closing = p->closeWait();
  ASSERT_TRUE(spinUntil([&] { return closing.finished(); }));
  EXPECT_EQ(p->runningTasks(), 0u);
}

// A clock whose sleeps end only when cancelled, and whose cancellation waits
// until the test lets it through: a loop asked to stop stays running until
// then, so the test sees the order of the requests and what waits for them.
class HoldingClock : public RcObject {
 public:
  DiscoveryClock clock() {
    Rc<HoldingClock> self(this);
    return DiscoveryClock{[] { return Moment::fromNanos(1'000'000'000'000); },
                          [self](Duration) {
                            auto f =
                                Future<void, CancelOnly>::init("test.heldSleep", OwnCancelSchedule);
                            f.setCancelCallback(CallbackFunc(&Requests::record, self->asked));
                            self->sleeps.push_back(f);
                            return f;
                          }};
  }
  size_t requests() const { return asked->order.size(); }
  // Lets the i-th cancellation asked for through.
  void release(size_t i) {
    for (auto& f : sleeps) {
      if (f.base() == asked->order.at(i)) f.cancelAndSchedule();
    }
  }

 private:
  // The sleeps whose cancellation was asked for, in order; `cancelSoon` asks
  // again on every loop turn until it goes through.
  struct Requests : RcObject {
    std::vector<FutureBase*> order;
    static void record(RcObject* env, void* fut) {
      auto& order = static_cast<Requests*>(env)->order;
      auto* f = static_cast<FutureBase*>(fut);
      if (std::find(order.begin(), order.end(), f) == order.end()) order.push_back(f);
    }
  };
  Rc<Requests> asked = makeRc<Requests>();
  std::vector<Future<void, CancelOnly>> sleeps;
};

// Each loop is stopped only after the one before it has ended, revalidation
// first, and the socket stays open until the last has ended.
TEST(ProtocolClose, LoopsEndInOrderBeforeTheSocketCloses) {
  auto clock = makeRc<HoldingClock>();
  ProtocolOptions o;
  o.clock = clock->clock();
  auto p = makeProtocol("127.0.0.16", o);
  p->open();
  p->start();
  auto closing = p->closeWait();
  const std::pair<const char*, Future<void, Raises<>>*> loops[] = {
      {"revalidation", &p->revalidateLoop},
      {"refresh", &p->refreshLoop},
      {"IP majority", &p->ipMajorityLoop}};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(spinUntil([&] { return clock->requests() > i; })) << loops[i].first;
    spinFor(milliseconds(5));
    for (size_t j = i; j < 3; ++j) EXPECT_FALSE(loops[j].second->finished()) << loops[j].first;
    EXPECT_FALSE(closed(*p->transp)) << loops[i].first;
    clock->release(i);
    ASSERT_TRUE(spinUntil([&] { return loops[i].second->finished(); })) << loops[i].first;
    EXPECT_TRUE(loops[i].second->cancelled()) << loops[i].first;
  }
  ASSERT_TRUE(spinUntil([&] { return closing.finished(); }));
  EXPECT_TRUE(closed(*p->transp));
  EXPECT_EQ(p->runningTasks(), 0u);
}

// On an empty table a query ends at once with nothing, sends nothing, and
// still counts as the last lookup.
TEST(ProtocolQuery, AnEmptyTableEndsAtOnceAndSetsLastLookup) {
  auto clock = makeRc<ManualClock>();
  ProtocolOptions o;
  o.clock = clock->clock();
  auto p = makeProtocol("127.0.0.18", o);
  p->open();
  clock->at = clock->at + seconds(42);
  const double out = metricSample(discv5::discv5NetworkBytes(), "out");
  auto q = p->query(random(testing::seededRng(18)), 16);
  ASSERT_TRUE(q.finished());
  EXPECT_TRUE(q.value().empty());
  EXPECT_EQ(p->lastLookup, clock->at);
  EXPECT_EQ(metricSample(discv5::discv5NetworkBytes(), "out"), out);
  waitFor(p->closeWait());
}

// A query with k 16 over five nodes asks those five, then nodes they name
// until sixteen have been asked in all, each once, and returns every node met.
TEST(ProtocolQuery, KSixteenOverFiveNodesAsksSixteenInAll) {
  // Timeouts no slow machine reaches: every step is answered, however late.
  ProtocolOptions o;
  o.config.handshakeTimeout = seconds(10);
  o.config.responseTimeout = seconds(10);
  auto p = makeProtocol("127.0.0.17", o);
  p->open();
  // The first five are in the table; every one of them names those of the
  // other sixteen that lie at the distances asked.
  std::vector<Responder> peers(21);
  std::vector<Record> named;
  for (size_t i = 0; i < peers.size(); ++i) {
    peers[i].peer = makeRc<ScriptedPeer>("127.0.1." + std::to_string(10 + i), 300 + i);
    peers[i].p = p;
    peers[i].matchDistances = true;
    if (i < 5)
      ASSERT_TRUE(p->addNode(peers[i].peer->node));
    else
      named.push_back(peers[i].peer->node->record);
  }
  for (auto& r : peers) r.nodes = named;
  auto q = p->query(random(testing::seededRng(17)), 16);
  while (!q.finished()) {
    for (auto& r : peers) r.serve();
    spinFor(milliseconds(1));
  }
  int asked = 0;
  for (size_t i = 0; i < peers.size(); ++i) {
    if (i < 5) {
      EXPECT_EQ(peers[i].findNodes, 1) << i;
    }
    EXPECT_LE(peers[i].findNodes, 1) << i;
    asked += peers[i].findNodes;
  }
  EXPECT_EQ(asked, 16);
  EXPECT_GT(q.value().size(), 16u);
  waitFor(p->closeWait());
  for (auto& r : peers) r.peer->close();
}

}  // namespace
}  // namespace ravo
