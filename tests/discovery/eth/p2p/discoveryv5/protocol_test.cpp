/*
 * Tests Protocol over real UDP sockets on loopback addresses, against a second Protocol or against
 * a ScriptedPeer whose packets the test builds one at a time; a few construction, verification and
 * distance tests open no socket. Results are read from the datagrams that reach the peer, from the
 * protocol's sessions, pending challenges and routing table, and from metric counters. A peer
 * without a session must first go through random packet, WHOAREYOU and handshake, so tests that
 * send sealed messages run answerTo or acceptRequest first. The fixtures close their protocols in
 * TearDown and check that no task is left running.
 */
#include "discovery/eth/p2p/discoveryv5/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "foundation/quillspire/log_test_support.h"
#include "protocol_support.h"

namespace ravo {
namespace {

using discv5::DiscoveryConfig;
using discv5::DiscoveryConfigError;
using discv5::Protocol;
using discv5::systemClock;
using testing::makeProtocol;
using testing::metricSample;
using testing::ProtocolOptions;
using testing::ScriptedPeer;
using testing::spinFor;
using testing::spinUntil;

Bytes hex(std::string_view h) {
  return hexToSeqByte(h);
}

// The counters outlive a single protocol and keep growing from test to test, so callers take a
// value first and compare against it, never against an absolute number.
double counter(Counter& c, std::string_view label = {}) {
  return metricSample(c, label);
}

// Counts matching lines, not occurrences: a line that contains the text twice counts once.
size_t linesWith(const std::vector<std::string>& lines, std::string_view what) {
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(what) != l.npos; }));
}

// ---- construction and lifecycle ----

TEST(ProtocolLifecycle, LocalRecordIsNewOrThePreviousOneUpdated) {
  auto rng = testing::seededRng(3);
  EthPrivateKey key = EthKeyPair::random(rng).seckey;
  IpAddress ip = parseIpAddress("127.0.0.1");
  auto fresh = Protocol::newProtocol(key, ip, std::nullopt, 9000, {}, {}, std::nullopt, 9000, ip,
                                     false, false, discv5::defaultDiscoveryConfig, rng);
  EXPECT_EQ(fresh->localNode->record.seqNum, 1u);
  EXPECT_EQ(fresh->localNode->address, (Address{ip, 9000}));

  // An update raises the previous sequence number by one, 7 to 8, even when no field is passed.
  // The announced ip and ports are nullopt in this call, yet the record must still carry the
  // address.
  Record previous = testing::makeRecord(key, 7, ip, 9000);
  auto bare = Protocol::newProtocol(key, std::nullopt, std::nullopt, std::nullopt, {}, {}, previous,
                                    9000, ip, false, false, discv5::defaultDiscoveryConfig, rng);
  EXPECT_EQ(bare->localNode->record.seqNum, 8u);
  EXPECT_EQ(bare->localNode->address, (Address{ip, 9000}));

  // The extra field and the update share one step, so the number is again 8 and not 9.
  auto withField = Protocol::newProtocol(key, std::nullopt, std::nullopt, std::nullopt,
                                         {{"ravo2", Bytes{1}}}, {}, previous, 9000, ip, false,
                                         false, discv5::defaultDiscoveryConfig, rng);
  EXPECT_EQ(withField->localNode->record.seqNum, 8u);
  EXPECT_EQ(withField->localNode->record.tryGet<Bytes>("ravo2"), Bytes{1});
}

// Failures of the record and of the configuration must both surface as DiscoveryConfigError with
// an exact text, so that a caller can catch one type.
TEST(ProtocolLifecycle, ConstructionFailuresAreRecoverable) {
  auto rng = testing::seededRng(4);
  EthPrivateKey key = EthKeyPair::random(rng).seckey;
  IpAddress ip = parseIpAddress("127.0.0.1");
  // An ENR may take 300 bytes in all, so a value of 300 bytes can't fit once the signature and the
  // key are added.
  std::vector<std::pair<std::string, Bytes>> big{{"big", Bytes(300, 1)}};
  // Returns the error text, or "made" when construction succeeds. Only DiscoveryConfigError is
  // caught; another exception escapes and fails the test.
  auto make = [&](std::optional<Record> previous, DiscoveryConfig config,
                  std::vector<std::pair<std::string, Bytes>> fields) -> std::string {
    try {
      Protocol::newProtocol(key, ip, std::nullopt, 9000, fields, {}, previous, 9000, ip, false,
                            false, config, rng);
    } catch (const DiscoveryConfigError& e) {
      return e.msg();
    }
    return "made";
  };
  // The text depends on the path: the first is for a new record, the longer one below for updating
  // a previous record, where the key has to match as well.
  EXPECT_EQ(make(std::nullopt, {}, big), "Record within size limits: Record exceeds maximum size");
  EXPECT_EQ(make(testing::makeRecord(key, 1, ip, 9000), {}, big),
            "Record within size limits and correct key: Record exceeds maximum size");
  // The field takes negative values, so the lower bound is checked at 0 and below it.
  for (int bits : {0, -1}) {
    DiscoveryConfig c;
    c.bitsPerHop = bits;
    EXPECT_EQ(make(std::nullopt, c, {}), "bitsPerHop must be at least 1");
  }
}

TEST(ProtocolLifecycle, FourValueConfigKeepsTheDefaultTimeouts) {
  // Both timeouts start at 9 s, so the 2 s and 4 s expected below can only come from the
  // four-value init that follows.
  auto c = DiscoveryConfig::init(3, 1, 8, seconds(9), seconds(9), 7);
  c = DiscoveryConfig::init(3, 1, 8, 7);
  EXPECT_EQ(c.handshakeTimeout, seconds(2));
  EXPECT_EQ(c.responseTimeout, seconds(4));
  EXPECT_EQ(c.tableIpLimits.tableIpLimit, 3u);
  EXPECT_EQ(c.tableIpLimits.bucketIpLimit, 1u);
  EXPECT_EQ(c.bitsPerHop, 8);
  EXPECT_EQ(c.sessionsSize, 7);
  EXPECT_EQ(c.protocolId, protocolId);
}

TEST(ProtocolLifecycle, CloseWaitAfterOpenOrNeverOpenedOrTwice) {
  // A protocol that was never opened has no socket to close; closeWait must still complete, or
  // waitFor would not return.
  auto never = makeProtocol("127.0.0.1");
  waitFor(never->closeWait());

  auto p = makeProtocol("127.0.0.1");
  p->open();
  waitFor(p->closeWait());
  EXPECT_TRUE(closed(*p->transp));
  EXPECT_EQ(p->runningTasks(), 0u);
  // Closing a second time must complete as well, since owners and fixtures may both close the same
  // protocol.
  waitFor(p->closeWait());
}

TEST(ProtocolLifecycle, SendAfterCloseIsSwallowedAndCounted) {
  auto p = makeProtocol("127.0.0.1");
  p->open();
  waitFor(p->closeWait());
  const double before = counter(discv5::discv5NetworkBytes(), "out");
  // The call returns without reporting a failure, although the socket is already closed; the wait
  // below lets whatever it started finish inside the test.
  p->send(testing::addr("127.0.0.1", 9), Bytes(70, 1));
  spinFor(milliseconds(5));
  // The full 70 bytes are counted even though nothing can leave the closed socket: the metric
  // counts what was handed to send, not what was delivered.
  EXPECT_EQ(counter(discv5::discv5NetworkBytes(), "out"), before + 70);
}

TEST(ProtocolLifecycle, OpenOnATakenPortRaisesAndSeedsNothing) {
  auto holder = makeProtocol("127.0.0.2");
  holder->open();
  auto bootPeer = makeRc<ScriptedPeer>("127.0.0.3", 5);
  auto& boot = *bootPeer;
  ProtocolOptions o;
  o.bootstrap = {boot.node->record};
  auto rng = testing::seededRng(6);
  EthPrivateKey key = EthKeyPair::random(rng).seckey;
  // makeProtocol picks a free port, so it can't produce a clash. The protocol is built directly on
  // the address the holder has already bound.
  const Address taken = *holder->localNode->address;
  auto p = Protocol::newProtocol(key, taken.ip, std::nullopt, taken.port, {}, o.bootstrap,
                                 std::nullopt, taken.port, taken.ip, false, false, o.config, rng);
  EXPECT_THROW(p->open(), TransportOsError);
  // Bootstrap records enter the table only once the bind has succeeded, so an open that throws
  // leaves the table without them.
  EXPECT_FALSE(p->routingTable.getNode(boot.node->id));
  // Closing after a failed open must complete too.
  waitFor(p->closeWait());
  waitFor(holder->closeWait());
  boot.close();
}

// Bootstrap nodes stay whatever they answer; without banNodes a ban is a
// replace, with it the id is refused.
TEST(ProtocolLifecycle, BanAndReplaceLeaveBootstrapNodes) {
  auto rng = testing::seededRng(8);
  Rc<Node> boot = testing::makeNode(rng, "10.0.0.1", 9000);
  Rc<Node> other = testing::makeNode(rng, "10.0.0.2", 9000);
  for (bool banNodes : {false, true}) {
    ProtocolOptions o;
    o.bootstrap = {boot->record};
    o.banNodes = banNodes;
    auto p = makeProtocol("127.0.0.1", o);
    // The protocol is not opened in this test, so the bootstrap record is put into the table by
    // hand.
    p->seedTable();
    EXPECT_TRUE(p->addNode(other));
    // Both ways of removing a node are tried on the bootstrap node, with and without banNodes, and
    // it must still be in the table after them.
    p->banNode(boot, minutes(15));
    p->replaceNode(boot);
    EXPECT_TRUE(p->getNode(boot->id)) << banNodes;
    // For an ordinary node the ban removes the entry in both rounds; whether the id is also
    // remembered as banned follows banNodes.
    p->banNode(other, minutes(15));
    EXPECT_FALSE(p->getNode(other->id)) << banNodes;
    EXPECT_EQ(p->isBanned(other->id), banNodes);
  }
}

TEST(ProtocolLifecycle, AddNodeOfAPresentNodeIsFalse) {
  auto rng = testing::seededRng(9);
  EthPrivateKey key = EthKeyPair::random(rng).seckey;
  auto p = makeProtocol("127.0.0.1");
  Record r1 = testing::makeRecord(key, 1, parseIpAddress("10.0.0.5"), 9000);
  Record r2 = testing::makeRecord(key, 2, parseIpAddress("10.0.0.5"), 9000);
  EXPECT_TRUE(p->addNode(r1));
  EXPECT_FALSE(p->addNode(r1));
  // False means that no new entry was made, not that nothing happened. Both records come from one
  // key and so share a node id, and the higher sequence number 2 replaces the stored record in
  // place, as the next check shows.
  EXPECT_FALSE(p->addNode(r2));
  EXPECT_EQ(p->getNode(Node::fromRecord(r1)->id)->record.seqNum, 2u);
}

// ---- two protocols over real sockets ----

class TwoProtocols : public ::testing::Test {
 protected:
  void SetUp() override {
    a = makeProtocol("127.0.0.4");
    b = makeProtocol("127.0.0.5");
    a->open();
    b->open();
  }
  // Both protocols are closed before either is checked, so a task that waits for the other side
  // has had its chance to end.
  void TearDown() override {
    waitFor(a->closeWait());
    waitFor(b->closeWait());
    EXPECT_EQ(a->runningTasks(), 0u);
    EXPECT_EQ(b->runningTasks(), 0u);
  }
  // Builds a separate Node from the record instead of handing over b's own localNode, so that a
  // knows about b only what the record says and the two protocols share no object.
  Rc<Node> bAsSeenByA() { return Node::fromRecord(b->localNode->record); }

  Rc<Protocol> a, b;
};

TEST_F(TwoProtocols, PingThroughAHandshakeThenOnTheSession) {
  const double hits = counter(discoverySessionLruCacheHits());
  auto pong = waitFor(a->ping(bAsSeenByA()));
  ASSERT_TRUE(pong.isOk()) << pong.error();
  EXPECT_EQ(pong.value().enrSeq, 1u);
  // A PONG reports the address the PING was seen to come from, so it holds a's own ip and port,
  // not b's.
  EXPECT_EQ(pong.value().ip, a->localNode->address->ip);
  EXPECT_EQ(pong.value().port, a->localNode->address->port);
  // The handshake carried a's record from a's own address: b took a in.
  EXPECT_TRUE(b->getNode(a->localNode->id));
  // Sessions are keyed by node id and address together, so b has to find a under both.
  ASSERT_TRUE(b->codec.sessions.load(a->localNode->id, *a->localNode->address));

  auto again = waitFor(a->ping(bAsSeenByA()));
  ASSERT_TRUE(again.isOk()) << again.error();
  EXPECT_GT(counter(discoverySessionLruCacheHits()), hits);
}

TEST_F(TwoProtocols, FindNodeOfDistanceZeroAndOfAThirdNode) {
  // Distance 0 stands for the asked node itself, so the answer is b's own record and nothing from
  // its table.
  auto self = waitFor(a->findNode(bAsSeenByA(), {0}));
  ASSERT_TRUE(self.isOk()) << self.error();
  ASSERT_EQ(self.value().size(), 1u);
  EXPECT_EQ(self.value()[0]->record, b->localNode->record);

  // A third node that b has seen answers a FINDNODE at its distance.
  auto c = makeProtocol("127.0.0.6");
  c->open();
  ASSERT_TRUE(b->addNode(c->localNode->record));
  // A completed exchange makes c a node that b has seen, not just one it was told about.
  ASSERT_TRUE(waitFor(b->ping(Node::fromRecord(c->localNode->record))).isOk());
  ASSERT_TRUE(b->getNode(c->localNode->id));
  // The distance is the same from either end, so it can be computed here from the two ids and then
  // sent to b as the bucket to read.
  const uint16_t d = logDistance(c->localNode->id, b->localNode->id);
  auto third = waitFor(a->findNode(bAsSeenByA(), {d}));
  ASSERT_TRUE(third.isOk()) << third.error();
  ASSERT_EQ(third.value().size(), 1u);
  EXPECT_EQ(third.value()[0]->id, c->localNode->id);
  waitFor(c->closeWait());
}

TEST_F(TwoProtocols, SilentNodeTimesOutAndIsReplaced) {
  auto silentPeer = makeRc<ScriptedPeer>("127.0.0.7", 11);
  auto& silent = *silentPeer;
  ASSERT_TRUE(a->addNode(silent.node));
  const double noResponse = counter(discv5::discoveryMessageRequestsOutgoing(), "no_response");
  // The peer's socket is open and receives the packets, but the test never answers them, so the
  // ping can only end by its response timeout, 300 ms in fastConfig.
  auto r = waitFor(a->ping(silent.node));
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), "Pong message not received in time");
  // A timeout costs the node its place in the table, which is why it was added before the ping.
  EXPECT_FALSE(a->getNode(silent.node->id));
  EXPECT_EQ(counter(discv5::discoveryMessageRequestsOutgoing(), "no_response"), noResponse + 1);
  silent.close();
}

// ---- reception, from a scripted peer ----

class Reception : public ::testing::Test {
 protected:
  void SetUp() override {
    p = makeProtocol("127.0.0.8");
    p->open();
    peer = makeRc<ScriptedPeer>("127.0.0.9", 21);
  }
  // The protocol is closed first. The peer's receive callback holds a plain pointer, so the peer
  // must be closed before the fixture lets go of it.
  void TearDown() override {
    waitFor(p->closeWait());
    EXPECT_EQ(p->runningTasks(), 0u);
    peer->close();
  }
  // Handshakes with `message` inside and returns the first answer.
  discv5::Message answerTo(const Bytes& message) {
    // A failed ASSERT inside handshake returns from handshake only, so control still gets here and
    // a missing answer is reported by next.
    peer->handshake(*p, message);
    auto r = peer->next(*p);
    EXPECT_TRUE(r.isOk()) << r.error();
    // A function that returns a value can't use ASSERT. The placeholder PING makes the caller's
    // check of the kind fail instead of reading an error as a packet.
    if (r.isErr()) return discv5::Message(RequestId{}, PingMessage{});
    EXPECT_EQ(r.value().flag, Flag::OrdinaryMessage);
    EXPECT_TRUE(r.value().messageOpt());
    return *r.value().messageOpt();
  }
  // The NODES answers to a FINDNODE over the established session.
  std::vector<NodesMessage> nodesFor(std::vector<uint16_t> distances) {
    // Needs a session from an earlier answerTo. Without one the request would go out as a random
    // packet, and the first thing to come back would be a WHOAREYOU, not NODES.
    RequestId id{{9, 9}};
    peer->sendMessage(*p, encodeMessage(FindNodeMessage{std::move(distances)}, id));
    std::vector<NodesMessage> out;
    // Reads until 200 ms pass in silence instead of stopping at the announced total, so that a
    // surplus message would be noticed too.
    while (true) {
      auto r = peer->next(*p, milliseconds(200));
      if (r.isErr()) break;
      out.push_back(r.value().messageOpt()->nodes());
    }
    return out;
  }

  Rc<Protocol> p;
  Rc<ScriptedPeer> peer;
};

TEST_F(Reception, UndecodableDatagramsAreCountedAndUnanswered) {
  const double in = counter(discv5::discv5NetworkBytes(), "in");
  // The first two sizes lie just outside the 63 to 1280 bytes that a discv5 packet may have. The
  // third size is legal, but the bytes don't decode to a valid header.
  peer->sendRaw(ScriptedPeer::addressOf(*p), Bytes(62, 1));
  peer->sendRaw(ScriptedPeer::addressOf(*p), Bytes(1281, 1));
  peer->sendRaw(ScriptedPeer::addressOf(*p), Bytes(100, 7));
  // Bytes are counted on arrival, before decoding, so all three datagrams show up: 62 + 1281 + 100
  // = 1443.
  ASSERT_TRUE(spinUntil(
      [&] { return counter(discv5::discv5NetworkBytes(), "in") == in + 62 + 1281 + 100; }));
  // The counter proves only that the datagrams were read. This pause leaves time for an answer to
  // arrive, if one were sent.
  spinFor(milliseconds(50));
  EXPECT_EQ(peer->unread(), 0u);
  EXPECT_TRUE(p->codec.handshakes.empty());
}

TEST_F(Reception, OneWhoareyouPerHandshakeTimeout) {
  const double in = counter(discv5::discv5NetworkBytes(), "in");
  // Without a session only a random packet leaves the peer, so the content of the message does not
  // matter here, just that p can't decrypt it.
  peer->sendMessage(*p, hex("01c58401020304"));
  ASSERT_TRUE(spinUntil([&] { return counter(discv5::discv5NetworkBytes(), "in") > in; }));
  // The second packet carries the same message and so has the same size. That is how the wait
  // below can tell when both have been read.
  const double size = counter(discv5::discv5NetworkBytes(), "in") - in;
  peer->sendMessage(*p, hex("01c58401020304"));
  // Both read, however long a busy machine takes, and the challenge received.
  ASSERT_TRUE(spinUntil([&] {
    return counter(discv5::discv5NetworkBytes(), "in") == in + 2 * size && peer->unread() >= 1;
  }));
  // Leaves time for a second challenge to turn up while staying well inside the 300 ms handshake
  // timeout, after which a new one would be legitimate.
  spinFor(milliseconds(30));
  EXPECT_EQ(peer->unread(), 1u);
  EXPECT_EQ(p->codec.handshakes.size(), 1u);
  // This protocol runs on the system clock, so the challenge expires in real time; the default
  // limit of spinUntil, 3 s, is ample for 300 ms.
  ASSERT_TRUE(spinUntil([&] { return p->codec.handshakes.empty(); }));
  peer->sendMessage(*p, hex("01c58401020304"));
  // The first challenge was never read from the inbox, so the new one makes two.
  ASSERT_TRUE(spinUntil([&] { return peer->unread() == 2; }));
}

TEST_F(Reception, PingThroughAHandshake) {
  discv5::Message m = answerTo(encodeMessage(PingMessage{3}, RequestId{{1, 2}}));
  ASSERT_EQ(m.kind, MessageKind::pong);
  EXPECT_EQ(m.reqId, (RequestId{{1, 2}}));
  EXPECT_EQ(m.pong().enrSeq, p->localNode->record.seqNum);
  // The peer's address as p saw it on the incoming packet, sent back in the PONG.
  EXPECT_EQ(m.pong().ip, peer->address.ip);
  EXPECT_EQ(m.pong().port, peer->address.port);
  // The handshake carried the peer's record, and the record names the address the packet came
  // from, so the node was taken into the table.
  EXPECT_TRUE(p->getNode(peer->node->id));
}

TEST_F(Reception, FindNodeAnswers) {
  // Only sets up the session that nodesFor relies on; the answer itself is of no interest.
  answerTo(encodeMessage(PingMessage{1}, RequestId{{1}}));
  auto rng = testing::seededRng(31);
  // Seen nodes at distance 256 from p, each on its own address, as many as a
  // row asks for.
  std::vector<Rc<Node>> nodes;
  // Only ever adds nodes, since those of earlier rows stay in the table. The rows must therefore
  // be ordered so that those asking for distance 256 have rising counts: 3, 4, 4, 16.
  auto seenAtFarthest = [&](size_t count) {
    while (nodes.size() < count) {
      // Distinct addresses are needed because fastConfig allows 2 nodes of one ip in a bucket;
      // with a shared address the third addNode would be refused.
      Rc<Node> n = testing::makeNode(rng, "10.1.0." + std::to_string(nodes.size() + 1), 9000);
      // Distance 256 means that the top bits of the two ids differ, which holds for about half of
      // all random ids. A miss leaves the list unchanged, so the next try uses the same address.
      if (logDistance(n->id, p->localNode->id) != 256) continue;
      ASSERT_TRUE(p->addNode(n));
      // Marks the node as seen without any traffic; nothing listens at these addresses.
      p->routingTable.setJustSeen(n);
      nodes.push_back(n);
    }
  };
  // Three records a message; every message names the count as its total.
  struct Row {
    size_t seen;
    std::vector<uint16_t> distances;
    size_t records;
    size_t messages;
  } rows[] = {
      {0, {0, 5}, 1, 1}, {0, {257}, 0, 1},      {0, {}, 0, 1},      {3, {256}, 3, 1},
      {4, {256}, 4, 2},  {4, {256, 257}, 0, 1}, {16, {256}, 16, 6},
  };
  // Four records go out as 3 + 1 in two messages, sixteen as five times 3 plus 1 in six. A request
  // that matches nothing still gets one empty message, so the asker need not wait for a timeout.
  // One distance out of range voids the whole request: {256, 257} yields no record although four
  // nodes sit at 256.
  for (const auto& row : rows) {
    seenAtFarthest(row.seen);
    auto answers = nodesFor(row.distances);
    size_t records = 0;
    for (const auto& a : answers) {
      EXPECT_EQ(a.total, row.messages);
      records += a.enrs.size();
    }
    EXPECT_EQ(answers.size(), row.messages) << row.seen << " seen, " << row.distances.size();
    EXPECT_EQ(records, row.records) << row.seen << " seen, " << row.distances.size();
  }
  // The rows check only counts. This repeats the first one to check the content: p's own record
  // for distance 0 and nothing for 5.
  auto self = nodesFor({0, 5});
  ASSERT_EQ(self.size(), 1u);
  ASSERT_EQ(self[0].enrs.size(), 1u);
  EXPECT_EQ(self[0].enrs[0], p->localNode->record);
}

TEST_F(Reception, TalkRequestsAndTopicKinds) {
  // TALKREQ "abc" "qqq" with request id 01020304.
  discv5::Message empty = answerTo(hex("05cd84010203048361626383717171"));
  ASSERT_EQ(empty.kind, MessageKind::talkResp);
  EXPECT_TRUE(empty.talkResp().response.empty());

  auto talk = makeRc<discv5::TalkProtocol>();
  // Reverses the request, so that the expected "zyx" can come only from this handler and not from
  // an echo of "xyz".
  talk->protocolHandler = [](discv5::TalkProtocol&, ByteView req, const NodeId&, const Address&,
                             const Rc<Node>&) { return Bytes(req.rbegin(), req.rend()); };
  // Handlers are looked up by the protocol name in the request, so one registered after the
  // session began is used at once.
  p->talkProtocols[Bytes{'a', 'b', 'c'}] = talk;
  peer->sendMessage(*p, hex("05cd8401020304836162638378797a"));
  auto served = peer->next(*p);
  ASSERT_TRUE(served.isOk());
  EXPECT_EQ(served.value().messageOpt()->talkResp().response, (Bytes{'z', 'y', 'x'}));

  auto& incoming = discv5::discoveryMessageRequestsIncoming();
  const double all = counter(incoming), none = counter(incoming, "no_response");
  // This message is counted as an incoming request but gets no answer, which the "no_response"
  // label records.
  peer->sendMessage(*p, hex("07c58401020304"));
  ASSERT_TRUE(spinUntil([&] { return counter(incoming) == all + 1; }));
  EXPECT_EQ(counter(incoming, "no_response"), none + 1);
  spinFor(milliseconds(50));
  EXPECT_EQ(peer->unread(), 0u);
}

TEST_F(Reception, UnsolicitedResponsesAreCounted) {
  answerTo(encodeMessage(PingMessage{1}, RequestId{{1}}));
  const double before = counter(discv5::discoveryUnsolicitedMessages());
  // The session exists, so p decrypts the PONG, but p has sent no request with id 5 that it could
  // belong to.
  peer->sendMessage(*p, encodeMessage(PongMessage{1, peer->address.ip, 1}, RequestId{{5}}));
  ASSERT_TRUE(
      spinUntil([&] { return counter(discv5::discoveryUnsolicitedMessages()) == before + 1; }));
}

TEST_F(Reception, WhoareyouWithAnUnknownNonceGetsNothing) {
  // The nonce of a WHOAREYOU names the packet it answers. p has sent the peer nothing, so no
  // request matches and no handshake may follow.
  Bytes w = peer->codec.encodeWhoareyouPacket(
      peer->rng, p->localNode->id, ScriptedPeer::addressOf(*p), Nonce{1}, 0, std::nullopt);
  peer->sendRaw(ScriptedPeer::addressOf(*p), w);
  spinFor(milliseconds(50));
  EXPECT_EQ(peer->unread(), 0u);
}

// A handshake whose record names another address is served, and its record
// goes to the session, but the node stays out of the table.
TEST_F(Reception, HandshakeRecordOfAnotherAddressIsNotAdded) {
  Record elsewhere = testing::makeRecord(peer->key, 2, parseIpAddress("127.0.0.99"), 1234);
  // The peer's codec holds the same Node object, so changing the record here changes what the next
  // handshake carries.
  peer->node->record = elsewhere;
  discv5::Message m = answerTo(encodeMessage(PingMessage{2}, RequestId{{3}}));
  EXPECT_EQ(m.kind, MessageKind::pong);
  EXPECT_FALSE(p->getNode(peer->node->id));
  // The session is filed under the address the packets really came from, not under the one the
  // record claims.
  auto s = p->codec.sessions.load(peer->node->id, peer->address);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->enr, elsewhere);
}

// A handshake may carry an older record than the table holds (the WHOAREYOU
// here asks for any record): the session takes what the handshake carried, and
// the table keeps its newer record, as `addNode` decides.
TEST_F(Reception, OlderHandshakeRecordGoesToTheSessionAndTheTableKeepsTheNewer) {
  Record newer = testing::makeRecord(peer->key, 5, peer->address.ip, peer->address.port);
  Record older = testing::makeRecord(peer->key, 2, peer->address.ip, peer->address.port);
  // With sequence number 5 already in the table, p names 5 in its challenge, and the handshake
  // that follows brings only number 2.
  ASSERT_TRUE(p->addNode(newer));
  peer->node->record = older;
  Bytes ping = encodeMessage(PingMessage{2}, RequestId{{4}});
  // The steps of ScriptedPeer::handshake are done by hand, because the challenge has to be altered
  // between receiving and answering it.
  peer->sendMessage(*p, ping);
  auto w = peer->next(*p);
  ASSERT_TRUE(w.isOk()) << w.error();
  ASSERT_EQ(w.value().flag, Flag::Whoareyou);
  // A copy that can be changed: with 5 left in it the codec would see that p already knows a newer
  // record than 2 and would send none.
  WhoareyouData challenge = w.value().whoareyou();
  EXPECT_EQ(challenge.recordSeq, 5u);
  // The id-signature covers the challenge bytes as sent; the sequence number
  // only makes our codec include its record.
  challenge.recordSeq = 0;
  peer->sendRaw(
      ScriptedPeer::addressOf(*p),
      peer->codec.encodeHandshakePacket(peer->rng, p->localNode->id, ScriptedPeer::addressOf(*p),
                                        ping, challenge, p->localNode->pubkey));
  auto pong = peer->next(*p);
  ASSERT_TRUE(pong.isOk()) << pong.error();
  ASSERT_TRUE(pong.value().messageOpt());
  EXPECT_EQ(pong.value().messageOpt()->kind, MessageKind::pong);
  auto session = p->codec.sessions.load(peer->node->id, peer->address);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->enr, older);
  ASSERT_TRUE(p->getNode(peer->node->id));
  EXPECT_EQ(p->getNode(peer->node->id)->record, newer);
}

// Handshakes that must change nothing: one answering no challenge, a replay,
// and one whose id-signature covers another challenge (it uses the challenge
// up). None leaves a session or a table entry.
TEST_F(Reception, BadHandshakesAreDropped) {
  const Address to = ScriptedPeer::addressOf(*p);
  Bytes ping = encodeMessage(PingMessage{1}, RequestId{{7}});
  // Made up entirely by the test: p has issued no challenge with this nonce or this challenge
  // data.
  WhoareyouData invented{Nonce{}, IdNonce{}, 0, Bytes(63, 3)};
  // Encoding a handshake leaves the peer's codec with a session that p does not share. It is
  // deleted before each new one, so that the packets don't build on the keys of the last.
  auto fresh = [&] {
    peer->codec.sessions.del(p->localNode->id, to);
    return peer->codec.encodeHandshakePacket(peer->rng, p->localNode->id, to, ping, invented,
                                             p->localNode->pubkey);
  };
  // The pause gives p time to process the packet. Then there must be no answer, no session for the
  // peer and no table entry.
  auto nothingChanged = [&](const char* what) {
    spinFor(milliseconds(30));
    EXPECT_EQ(peer->unread(), 0u) << what;
    EXPECT_FALSE(p->codec.sessions.load(peer->node->id, peer->address)) << what;
    EXPECT_FALSE(p->getNode(peer->node->id)) << what;
  };
  peer->sendRaw(to, fresh());
  nothingChanged("no challenge");

  // A real challenge, answered with a signature over invented challenge data.
  peer->sendMessage(*p, ping);
  auto w = peer->next(*p);
  ASSERT_TRUE(w.isOk());
  ASSERT_EQ(p->codec.handshakes.size(), 1u);
  // Only the request nonce is taken from the real challenge. The id nonce and the challenge data
  // stay invented, so p finds its challenge but the signature doesn't verify against it.
  invented.requestNonce = w.value().whoareyou().requestNonce;
  Bytes forged = fresh();
  peer->sendRaw(to, forged);
  nothingChanged("wrong id-signature");
  // The failed attempt has used up the challenge, so the same packet sent again below meets no
  // challenge at all, a different path from the one just taken.
  EXPECT_TRUE(p->codec.handshakes.empty());
  peer->sendRaw(to, forged);
  nothingChanged("replay");
}

// Hostile traffic from one peer leaves the others as they were: another peer's
// session and the request awaiting its answer, a third peer's challenge, and
// the table. The responses nobody awaits are counted, and only the packets that
// name an id without a session at the hostile address are challenged.
TEST_F(Reception, HostileInputLeavesOtherPeersAlone) {
  // Timeouts that outlast the hostile traffic, however slow the machine.
  waitFor(p->closeWait());
  // The fixture's protocol is replaced by one with long timeouts. TearDown closes whatever p then
  // points to, so the new one needs no extra cleanup.
  ProtocolOptions o;
  o.config.handshakeTimeout = seconds(20);
  o.config.responseTimeout = seconds(20);
  p = makeProtocol("127.0.0.8", o);
  p->open();
  const Address to = ScriptedPeer::addressOf(*p);
  const Bytes ping = encodeMessage(PingMessage{1}, RequestId{{1}});

  // The fixture's peer holds a session, sits in the table, and has a PING of
  // p's to answer.
  answerTo(ping);
  ASSERT_TRUE(p->getNode(peer->node->id));
  // The future is kept and awaited only at the end, so the request stays pending while the other
  // traffic runs.
  auto pinging = p->ping(peer->node);
  auto request = peer->next(*p);
  // The request comes sealed on the existing session and so decodes straight away; a random packet
  // here would mean that p had lost the session.
  ASSERT_TRUE(request.isOk() && request.value().messageOpt()) << "no PING over the session";
  // The request id is read off the wire so that another peer can use the same one below.
  const RequestId pingId = request.value().messageOpt()->reqId;
  // A stranger that p has challenged.
  auto stranger = makeRc<ScriptedPeer>("127.0.0.10", 23);
  // The stranger leaves its challenge unanswered. It stays pending for the 20 s handshake timeout,
  // so a disappearance can only be due to the other peer's traffic.
  stranger->sendMessage(*p, ping);
  ASSERT_TRUE(spinUntil([&] { return stranger->unread() == 1; }));
  const HandshakeKey challenged{stranger->node->id, stranger->address};
  ASSERT_TRUE(p->codec.hasHandshake(challenged));

  auto hostile = makeRc<ScriptedPeer>("127.0.0.11", 24);
  hostile->handshake(*p, ping);
  // Takes the PONG out of the inbox, so that from here on the unread count of this peer consists
  // of challenges.
  ASSERT_TRUE(hostile->next(*p).isOk());
  auto& unsolicited = discv5::discoveryUnsolicitedMessages();
  const double unsolicitedBefore = counter(unsolicited);
  for (const Bytes& junk : {Bytes(62, 1), Bytes(1281, 1), Bytes(100, 7)})
    hostile->sendRaw(to, junk);
  hostile->sendMessage(*p, encodeMessage(PongMessage{1, hostile->address.ip, 1}, RequestId{{9}}));
  hostile->sendMessage(*p, encodeMessage(NodesMessage{1, {}}, RequestId{{9}}));
  // The request id that p awaits from the other peer: awaited from that peer only.
  hostile->sendMessage(*p, encodeMessage(PongMessage{1, hostile->address.ip, 1}, pingId));
  hostile->sendRaw(to, hostile->codec.encodeWhoareyouPacket(hostile->rng, p->localNode->id, to,
                                                            Nonce{7}, 0, std::nullopt));
  // The other peer's id and session key, from the hostile address: challenged there.
  hostile->sendRaw(to,
                   peer->codec.encodeMessagePacket(peer->rng, p->localNode->id, to, ping).packet);
  // Three responses count as unsolicited: the PONG and the NODES with id 9, and the PONG that
  // copies pingId. The junk and the WHOAREYOU with an unknown nonce don't add to the counter.
  ASSERT_TRUE(spinUntil([&] { return counter(unsolicited) == unsolicitedBefore + 3; }));
  // Its own session under a wrong key: that session goes, and a new challenge comes.
  hostile->codec.sessions.store(p->localNode->id, to, AesKey{5}, AesKey{6});
  hostile->sendMessage(*p, ping);
  // The first challenge answers the packet that named the other peer's id from this address, the
  // second the packet sealed with the wrong key.
  ASSERT_TRUE(spinUntil([&] { return hostile->unread() == 2; }));
  spinFor(milliseconds(30));
  EXPECT_EQ(hostile->unread(), 2u);
  EXPECT_FALSE(p->codec.sessions.load(hostile->node->id, hostile->address));
  // The three are the stranger at its own address, the fixture peer's id at the hostile address,
  // and the hostile peer at its own address. The key combines id and address, so the second one
  // does not touch the real peer.
  EXPECT_EQ(p->codec.handshakes.size(), 3u);
  EXPECT_TRUE(p->codec.hasHandshake(challenged));
  EXPECT_EQ(counter(unsolicited), unsolicitedBefore + 3);

  EXPECT_EQ(peer->unread(), 0u);
  // The PONG with the same id from the wrong peer must not have completed or removed the request,
  // so the right peer can still answer it.
  peer->sendMessage(*p, encodeMessage(PongMessage{1, peer->address.ip, 1}, pingId));
  auto pong = waitFor(pinging);
  EXPECT_TRUE(pong.isOk()) << pong.error();
  peer->sendMessage(*p, ping);
  auto again = peer->next(*p);
  ASSERT_TRUE(again.isOk()) << again.error();
  // A lost session would show here as a WHOAREYOU, which carries no message.
  ASSERT_TRUE(again.value().messageOpt()) << "the session did not survive";
  EXPECT_EQ(again.value().messageOpt()->kind, MessageKind::pong);
  EXPECT_TRUE(p->getNode(peer->node->id));
  EXPECT_TRUE(p->getNode(hostile->node->id));
  stranger->close();
  hostile->close();
}

// ---- the challenge table, on a manual clock ----

class Challenges : public ::testing::Test {
 protected:
  // Only prepares the options. Each test calls open itself, so that it can change the
  // configuration before the protocol is built from it.
  void SetUp() override {
    clock = makeRc<testing::ManualClock>();
    options.clock = clock->clock();
  }
  void open() {
    p = makeProtocol("127.0.0.16", options);
    p->open();
    peer = makeRc<ScriptedPeer>("127.0.0.17", 81);
  }
  void TearDown() override {
    // A test that fails before open leaves p and peer empty, hence the checks.
    if (p) {
      // Closing may wait for sleeps on the manual clock, which complete only when the clock is
      // advanced. A plain waitFor could therefore wait without end.
      auto closing = p->closeWait();
      while (!closing.finished()) clock->advance(seconds(1));
      EXPECT_EQ(p->runningTasks(), 0u);
    }
    if (peer) peer->close();
  }
  HandshakeKey peerKey() const { return {peer->node->id, peer->address}; }

  Rc<testing::ManualClock> clock;
  ProtocolOptions options;
  Rc<Protocol> p;
  Rc<ScriptedPeer> peer;
};

// A challenge answered at once and issued again while the first one's timer
// runs belongs to the second timer: the first leaves it, so the peer's answer
// to it still sets up a session.
TEST_F(Challenges, AReissuedChallengeOutlivesTheFirstTimer) {
  open();
  const Bytes ping = encodeMessage(PingMessage{1}, RequestId{{1}});
  // t = 0: challenged (its timer ends at 300 ms), answered, a session.
  peer->handshake(*p, ping);
  auto pong = peer->next(*p);
  ASSERT_TRUE(pong.isOk() && pong.value().messageOpt()) << "no PONG after the first handshake";
  // The answer removes the challenge from the table, while time has not yet reached the end of its
  // 300 ms.
  ASSERT_FALSE(p->codec.hasHandshake(peerKey()));
  clock->advance(milliseconds(200));
  // t = 200 ms: the peer has lost its keys, so p challenges it again (until 500 ms).
  peer->codec.sessions.del(p->localNode->id, ScriptedPeer::addressOf(*p));
  // The peer has no keys and sends a random packet. p still holds the old session but can't
  // decrypt the packet with it, so it issues a new challenge under the same id and address.
  peer->sendMessage(*p, ping);
  auto again = peer->next(*p);
  ASSERT_TRUE(again.isOk()) << again.error();
  ASSERT_EQ(again.value().flag, Flag::Whoareyou);
  ASSERT_TRUE(p->codec.hasHandshake(peerKey()));
  // t = 350 ms: the first timer has run out.
  clock->advance(milliseconds(150));
  // Both challenges share one key, so an expiry that went by the key alone would delete the second
  // challenge at 300 ms, and the handshake sent below would be dropped.
  EXPECT_TRUE(p->codec.hasHandshake(peerKey()));
  peer->sendRaw(
      ScriptedPeer::addressOf(*p),
      peer->codec.encodeHandshakePacket(peer->rng, p->localNode->id, ScriptedPeer::addressOf(*p),
                                        ping, again.value().whoareyou(), p->localNode->pubkey));
  auto answer = peer->next(*p);
  ASSERT_TRUE(answer.isOk()) << answer.error();
  ASSERT_TRUE(answer.value().messageOpt()) << "the second handshake set up no session";
  EXPECT_EQ(answer.value().messageOpt()->kind, MessageKind::pong);
}

// A peer that names a new node id in every packet gets a challenge for each,
// but the table stops at its bound: each new challenge pushes out the oldest,
// counted, and the timer of the one pushed out goes with it.
TEST_F(Challenges, SpoofedIdsFillTheTableToItsBoundOldestFirst) {
  // Set before open, since the protocol takes its configuration when it is made.
  options.config.challengesSize = 8;
  open();
  const double evicted = counter(discoveryChallengeEvictions());
  const Bytes ping = encodeMessage(PingMessage{1}, RequestId{{1}});
  auto spoofed = makeRc<Node>();
  // The codec names this node as the sender, so changing its id before each packet makes one
  // socket appear as many nodes. The packets are random ones without a session, so the id needs no
  // matching key or record.
  peer->codec.localNode = spoofed;
  std::vector<NodeId> ids;
  auto sendAs = [&](const NodeId& id) {
    spoofed->id = id;
    // The count is taken before sending, so the wait below ends only with the challenge for this
    // very packet.
    const size_t received = peer->inbox.size();
    peer->sendMessage(*p, ping);
    // One at a time, so that the table sees them in this order.
    ASSERT_TRUE(spinUntil([&] { return peer->inbox.size() == received + 1; }));
  };
  for (int i = 0; i < 20; ++i) {
    ids.push_back(random(peer->rng));
    sendAs(ids.back());
  }
  EXPECT_EQ(p->codec.handshakes.size(), 8u);
  // Of 20 challenges the table keeps the last 8: numbers 0 to 11 were pushed out and 12 to 19
  // remain.
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(p->codec.hasHandshake({ids[i], peer->address}), i >= 12) << "packet " << i;
  EXPECT_EQ(counter(discoveryChallengeEvictions()), evicted + 12);
  // An evicted challenge must cancel its timer as well. Otherwise 20 sleeps would be pending, and
  // new ids could pile up timers although the table itself is bounded.
  EXPECT_EQ(clock->sleeping(), 8u);

  // The first id writes again: challenged anew, at the expense of the oldest left.
  sendAs(ids[0]);
  EXPECT_TRUE(p->codec.hasHandshake({ids[0], peer->address}));
  // Number 12 was the oldest one left, so it makes room, and the count of evictions goes from 12
  // to 13.
  EXPECT_FALSE(p->codec.hasHandshake({ids[12], peer->address}));
  EXPECT_EQ(p->codec.handshakes.size(), 8u);
  EXPECT_EQ(counter(discoveryChallengeEvictions()), evicted + 13);
  // Those left expire on their own timers.
  clock->advance(milliseconds(400));
  // All were issued at the same manual time and live for 300 ms, so the 400 ms step passes the end
  // of each.
  EXPECT_TRUE(p->codec.handshakes.empty());
  EXPECT_EQ(clock->sleeping(), 0u);
}

TEST(ProtocolBans, PacketsFromABannedIdAreDropped) {
  ProtocolOptions o;
  o.banNodes = true;
  auto p = makeProtocol("127.0.0.14", o);
  p->open();
  auto peer = makeRc<ScriptedPeer>("127.0.0.15", 71);
  // The ban comes before any packet, so the peer's first datagram already meets it.
  p->banNode(peer->node, minutes(15));
  ASSERT_TRUE(p->isBanned(peer->node->id));
  peer->sendMessage(*p, encodeMessage(PingMessage{1}, RequestId{{1}}));
  spinFor(milliseconds(30));
  EXPECT_EQ(peer->unread(), 0u);
  // The packet is dropped before a challenge is stored, so a banned id takes up no room in the
  // table.
  EXPECT_TRUE(p->codec.handshakes.empty());
  // The ban works in both directions: a request to the node fails with an error of its own, not
  // with a timeout.
  auto r = waitFor(p->ping(peer->node));
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), "toNode is banned");
  waitFor(p->closeWait());
  peer->close();
}

// ---- requests answered by the scripted peer ----

class Requests : public Reception {
 protected:
  // Serves the protocol's next request without a session: WHOAREYOU, then
  // the decoded handshake's message.
  discv5::Message acceptRequest() {
    // The first packet of a request without a session is random; all that is needed from it is its
    // nonce, which the WHOAREYOU has to repeat.
    auto first = peer->next(*p);
    EXPECT_TRUE(first.isOk());
    if (first.isErr()) return discv5::Message(RequestId{}, PingMessage{});
    // Record number 0 tells p that the peer holds no record of it, so p puts its own into the
    // handshake.
    Bytes w =
        peer->codec.encodeWhoareyouPacket(peer->rng, p->localNode->id, ScriptedPeer::addressOf(*p),
                                          first.value().requestNonce(), 0, std::nullopt);
    peer->sendRaw(ScriptedPeer::addressOf(*p), w);
    auto hs = peer->next(*p);
    EXPECT_TRUE(hs.isOk()) << (hs.isErr() ? hs.error() : "");
    if (hs.isErr()) return discv5::Message(RequestId{}, PingMessage{});
    return hs.value().message();
  }
  // Call it after acceptRequest: decoding the handshake gave the peer's codec its session, so the
  // message goes out sealed.
  void reply(const Bytes& message) { peer->sendMessage(*p, message); }
};

TEST_F(Requests, PingAnsweredWithNodesIsInvalid) {
  const double invalid = counter(discv5::discoveryMessageRequestsOutgoing(), "invalid_response");
  // Put into the table first, so that its removal after the wrong answer can be seen.
  ASSERT_TRUE(p->addNode(peer->node));
  auto pinging = p->ping(peer->node);
  discv5::Message req = acceptRequest();
  ASSERT_EQ(req.kind, MessageKind::ping);
  // The request id is right and only the kind is wrong, so the message reaches the waiting ping
  // and is refused there instead of counting as unsolicited.
  reply(encodeMessage(NodesMessage{1, {}}, req.reqId));
  auto r = waitFor(pinging);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), "Invalid response to ping message");
  EXPECT_FALSE(p->getNode(peer->node->id));
  EXPECT_EQ(counter(discv5::discoveryMessageRequestsOutgoing(), "invalid_response"), invalid + 1);
}

TEST_F(Requests, ASecondResponseIsUnsolicited) {
  auto pinging = p->ping(peer->node);
  discv5::Message req = acceptRequest();
  const double before = counter(discv5::discoveryUnsolicitedMessages());
  // The first PONG completes the request and ends the wait for its id; the identical second one
  // then belongs to nothing.
  reply(encodeMessage(PongMessage{1, peer->address.ip, 1}, req.reqId));
  reply(encodeMessage(PongMessage{1, peer->address.ip, 1}, req.reqId));
  ASSERT_TRUE(waitFor(pinging).isOk());
  ASSERT_TRUE(
      spinUntil([&] { return counter(discv5::discoveryUnsolicitedMessages()) == before + 1; }));
}

// Records of distinct keys at `ip`, numbered ports.
std::vector<Record> records(size_t n, const std::string& ip, uint64_t seed) {
  // A fixed seed gives the same keys, and so the same node ids, on every run.
  auto rng = testing::seededRng(seed);
  std::vector<Record> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(testing::makeRecord(EthKeyPair::random(rng).seckey, 1, parseIpAddress(ip),
                                      static_cast<uint16_t>(10000 + i)));
  return out;
}

// Covers every distance but 0, so a record passes the distance check whatever its id. The 16-bit
// counter holds 257, so the loop ends.
std::vector<uint16_t> allDistances() {
  std::vector<uint16_t> d;
  for (uint16_t i = 1; i <= 256; ++i) d.push_back(i);
  return d;
}

TEST_F(Requests, NodesAnswersAreCollectedUpToSixteenRecords) {
  // The longest row needs 21 records, seven messages of 3.
  auto recs = records(21, "127.0.0.50", 41);
  auto slice = [&](size_t from, size_t n) {
    return std::vector<Record>(recs.begin() + from, recs.begin() + from + n);
  };
  // A total of 0 is treated like 1: the first message ends the collection. If a message is
  // missing, the wait ends by timeout and what came is still returned as a success. Collection
  // also stops once at least 16 records are in, after six messages of 3, so a huge total can't
  // keep it open.
  struct Row {
    const char* name;
    std::vector<NodesMessage> answer;
    size_t found;
  } rows[] = {
      {"total 0", {{0, slice(0, 1)}, {0, slice(1, 1)}}, 1},
      {"total 1", {{1, slice(0, 1)}, {1, slice(1, 1)}}, 1},
      {"total 3, the third missing", {{3, slice(0, 2)}, {3, slice(2, 1)}}, 3},
      {"the same record twice", {{1, {recs[0], recs[0]}}}, 1},
      {"20 records in seven messages",
       {{7, slice(0, 3)},
        {7, slice(3, 3)},
        {7, slice(6, 3)},
        {7, slice(9, 3)},
        {7, slice(12, 3)},
        {7, slice(15, 3)},
        {7, slice(18, 2)}},
       16},
      {"a total without end",
       {{0xffffffff, slice(0, 3)},
        {0xffffffff, slice(3, 3)},
        {0xffffffff, slice(6, 3)},
        {0xffffffff, slice(9, 3)},
        {0xffffffff, slice(12, 3)},
        {0xffffffff, slice(15, 3)},
        {0xffffffff, slice(18, 3)}},
       16},
  };
  // The session lasts over all rows, so only the first request goes through the handshake; later
  // ones arrive as sealed messages.
  bool first = true;
  for (auto& row : rows) {
    auto finding = p->findNode(peer->node, allDistances());
    discv5::Message req(RequestId{}, PingMessage{});
    if (first) {
      req = acceptRequest();
      first = false;
    } else {
      auto r = peer->next(*p);
      ASSERT_TRUE(r.isOk()) << row.name;
      req = *r.value().messageOpt();
    }
    ASSERT_EQ(req.kind, MessageKind::findNode) << row.name;
    const double unsolicited = counter(discv5::discoveryUnsolicitedMessages());
    // A new capture for each row, so the line counts below don't include earlier rows.
    testing::LogCapture capture;
    // The whole answer is sent before the result is awaited, so for the long rows the seventh
    // message is under way whether or not it is still wanted.
    for (const auto& m : row.answer) reply(encodeMessage(m, req.reqId));
    auto r = waitFor(finding);
    ASSERT_TRUE(r.isOk()) << row.name << ": " << r.error();
    EXPECT_EQ(r.value().size(), row.found) << row.name;
    if (row.found == 16) {
      // Six messages came before the collection stopped: 18 records, of which
      // 16 were examined.
      const auto lines = capture.text();
      EXPECT_EQ(linesWith(lines, "Too many ENRs"), 1u) << row.name;
      EXPECT_EQ(linesWith(lines, "enrs=18 limit=16"), 1u) << row.name;
      // What came after the collection stopped nobody awaits.
      EXPECT_TRUE(spinUntil([&] {
        return counter(discv5::discoveryUnsolicitedMessages()) == unsolicited + 1;
      })) << row.name;
    }
  }
}

// A PONG where NODES are due is an invalid response: the node goes, and with
// banNodes it is also banned for 15 minutes; a bootstrap node stays, unbanned.
TEST_F(Requests, FindNodeAnsweredWithPongIsInvalid) {
  struct Row {
    const char* name;
    bool banNodes;
    bool bootstrap;
  } rows[] = {
      {"plain", false, false},
      {"banNodes", true, false},
      {"bootstrap", false, true},
      {"bootstrap with banNodes", true, true},
  };
  auto& outgoing = discv5::discoveryMessageRequestsOutgoing();
  for (const auto& row : rows) {
    // Each row needs a protocol with other options and a peer without history, so both are rebuilt
    // on the same addresses. The old ones are closed first.
    waitFor(p->closeWait());
    peer->close();
    peer = makeRc<ScriptedPeer>("127.0.0.9", 22);
    ProtocolOptions o;
    o.banNodes = row.banNodes;
    if (row.bootstrap) o.bootstrap = {peer->node->record};
    p = makeProtocol("127.0.0.8", o);
    p->open();
    // A bootstrap node is already in the table after open; adding it again would return false and
    // fail the ASSERT.
    if (!row.bootstrap) {
      ASSERT_TRUE(p->addNode(peer->node));
    }
    ASSERT_TRUE(p->getNode(peer->node->id)) << row.name;
    const double invalid = counter(outgoing, "invalid_response");
    auto finding = p->findNode(peer->node, {0});
    discv5::Message req = acceptRequest();
    // Taken before the reply is sent, so that the ban is certain to start after it.
    const Moment before = now();
    reply(encodeMessage(PongMessage{1, peer->address.ip, 1}, req.reqId));
    auto r = waitFor(finding);
    ASSERT_TRUE(r.isErr()) << row.name;
    EXPECT_EQ(r.error(), "Invalid response to find node message") << row.name;
    EXPECT_EQ(counter(outgoing, "invalid_response"), invalid + 1) << row.name;
    EXPECT_EQ(static_cast<bool>(p->getNode(peer->node->id)), row.bootstrap) << row.name;
    const bool banned = row.banNodes && !row.bootstrap;
    EXPECT_EQ(p->isBanned(peer->node->id), banned) << row.name;
    if (banned) {
      // The exact moment of the ban is unknown, so its end is checked from both sides: not before
      // the earlier reading plus 15 minutes, and not after the present time plus 15 minutes.
      const Moment until = p->routingTable.bannedNodes().at(peer->node->id);
      EXPECT_GE(until, before + minutes(15)) << row.name;
      EXPECT_LE(until, now() + minutes(15)) << row.name;
    }
  }
}

// ---- record verification and lookup distances, without sockets ----

TEST(VerifyNodesRecords, AddressDistanceDuplicateAndLimitRules) {
  auto rng = testing::seededRng(51);
  auto p = makeProtocol("127.0.0.1");
  auto at = [&](const std::string& ip) {
    return testing::makeRecord(EthKeyPair::random(rng).seckey, 1, parseIpAddress(ip), 9000);
  };
  // Has an ip but no port, so there is no UDP address to contact the node at.
  Record noUdp =
      Record::init(1, EthKeyPair::random(rng).seckey, parseIpAddress("127.0.0.2")).value();
  struct Row {
    const char* name;
    const char* sender;
    std::vector<Record> enrs;
    size_t accepted;
  } rows[] = {
      {"site-local from site-local", "192.168.0.9", {at("192.168.1.5")}, 1},
      {"site-local from public", "85.10.20.30", {at("192.168.1.5")}, 0},
      {"loopback from loopback", "127.0.0.9", {at("127.0.0.1")}, 1},
      {"loopback from site-local", "192.168.0.9", {at("127.0.0.1")}, 0},
      {"public from anyone", "127.0.0.9", {at("85.10.20.31")}, 1},
      {"no udp", "127.0.0.9", {noUdp}, 0},
  };
  // A private address counts only when the sender is in the same kind of network: loopback from
  // loopback, site-local from site-local. A public address is accepted even from a loopback
  // sender. With nullopt for the distances, no distance is checked.
  for (auto& row : rows) {
    Rc<Node> sender = testing::makeNode(rng, row.sender, 9000);
    EXPECT_EQ(p->verifyNodesRecords(row.enrs, *sender, 16, std::nullopt).size(), row.accepted)
        << row.name;
  }

  Rc<Node> sender = testing::makeNode(rng, "127.0.0.9", 9000);
  // Two copies of one record have the same node id, and the second is skipped.
  Record twin = at("127.0.0.3");
  EXPECT_EQ(p->verifyNodesRecords({twin, twin}, *sender, 16, std::nullopt).size(), 1u);
  // The duplicate counts towards the limit.
  EXPECT_EQ(p->verifyNodesRecords({twin, twin, at("127.0.0.4")}, *sender, 2, std::nullopt).size(),
            1u);
  // Distance 0: only the sender's own record.
  EXPECT_EQ(
      p->verifyNodesRecords({sender->record, twin}, *sender, 16, std::vector<uint16_t>{0}).size(),
      1u);
  // Twenty different keys on one ip: sharing an address is no reason for refusal here, so only the
  // limit of 16 cuts the result.
  std::vector<Record> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(at("127.0.0.5"));
  EXPECT_EQ(p->verifyNodesRecords(twenty, *sender, 16, std::nullopt).size(), 16u);
}

// The verification logs each refusal under its own topic; "Too many ENRs"
// once, with what came and the limit.
TEST(VerifyNodesRecords, LogRecords) {
  auto rng = testing::seededRng(52);
  auto p = makeProtocol("127.0.0.1");
  Rc<Node> sender = testing::makeNode(rng, "127.0.0.9", 9000);
  std::vector<Record> twenty;
  for (int i = 0; i < 20; ++i)
    twenty.push_back(
        testing::makeRecord(EthKeyPair::random(rng).seckey, 1, parseIpAddress("127.0.0.5"), 9000));
  // The duplicate and the bad address sit at positions 1 and 2, well inside the first 16, because
  // records beyond the limit are not examined and would log nothing.
  twenty[1] = twenty[0];
  twenty[2] =
      testing::makeRecord(EthKeyPair::random(rng).seckey, 1, parseIpAddress("192.168.1.5"), 9000);
  testing::LogCapture capture;
  p->verifyNodesRecords(twenty, *sender, 16, std::nullopt);
  const auto lines = capture.text();
  EXPECT_EQ(linesWith(lines, "Too many ENRs"), 1u);
  EXPECT_EQ(linesWith(lines, "Duplicate node ids"), 1u);
  EXPECT_EQ(linesWith(lines, "Invalid ip-address"), 1u);
  // One line for each of the three refusals above and no others, so the topic must not log
  // accepted records.
  EXPECT_EQ(linesWith(lines, "nodes-verification"), 3u);
  EXPECT_EQ(linesWith(lines, "enrs=20 limit=16 sender=" + toURI(sender->record)), 1u);
}

TEST(LookupDistances, Examples) {
  const NodeId target = u256(1);
  struct Row {
    uint16_t td;
    std::vector<uint16_t> expected;
  } rows[] = {
      {200, {200, 201, 199}}, {256, {256, 255, 254}}, {1, {1, 2, 3}},
      {2, {2, 3, 1}},         {0, {0, 1, 2}},
  };
  for (const auto& row : rows) {
    // Distance 0 means identical ids, so the target itself is used.
    NodeId dest = row.td == 0 ? target : idAtDistance(target, row.td);
    EXPECT_EQ(discv5::lookupDistances(target, dest), row.expected) << row.td;
  }
}

}  // namespace
}  // namespace ravo
