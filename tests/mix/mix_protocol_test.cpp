// The mix protocol over TCP on 127.0.0.1: a request through three mix nodes of
// ours to a destination protocol and its answer back through a reply block;
// every outcome of packet handling driven by a scripted sender of crafted
// packets; the bounds on silent streams and on packet tasks; the sender's
// refusals; and the paths a sender draws.
#include "mix/mix_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dravent/loop_support.h"
#include "dravent/manual_loop_clock.h"
#include "foundation/quillspire/log_test_support.h"
#include "mix/fragmentation.h"
#include "mix/mix_message.h"
#include "mix/sphinx.h"
#include "mix_node_support.h"

namespace ravo::mix {
namespace {

using namespace testing;
using ravo::testing::eventually;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The message as an exit finds it: `raw` is what follows the codec, the SURB
// count byte first.
Message rawMessageFor(ByteView raw, const std::string& codec) {
  // Any secp256k1 address serves for the sequence number.
  auto rng = testRng("seq");
  return buildMessage(raw, codec, tcpAddr(1, secpPeerId(*rng))).value();
}

Message messageFor(ByteView payload, const std::string& codec, const std::vector<SURB>& surbs = {}) {
  return rawMessageFor(serializeMessageWithSURBs(payload, surbs).value(), codec);
}

// Peels the layers of the keys the test holds, so that a packet reaches the node
// under test as its last hop.
Bytes peelTo(Bytes packet, const std::vector<FieldElement>& heldPriv) {
  TagManager tags;
  for (const auto& k : heldPriv) {
    auto p = processSphinxPacket(SphinxPacket::deserialize(packet).value(), k, tags).value();
    EXPECT_EQ(p.status, ProcessingStatus::Intermediate);
    packet = p.serializedSphinxPacket;
  }
  return packet;
}

bool anyLineHas(const std::vector<std::string>& lines, std::string_view part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

Bytes framed(ByteView body, size_t announced) {
  Bytes out;
  uint64_t v = announced;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(v ? (b | 0x80) : b);
  } while (v);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Waits until `count` has moved from `before`, then lets the loop run on a
// little: true when it moved by exactly one.
template <class F>
bool countedOnce(F count, double before) {
  if (!eventually([&] { return count() != before; }, seconds(20))) return false;
  ravo::testing::steps(20);
  EXPECT_EQ(count(), before + 1);
  return count() == before + 1;
}

class MixProtocolTest : public ravo::testing::SwitchTest {
 protected:
  void SetUp() override {
    MixLimits limits;
    limits.readTimeout = milliseconds(300);
    limits.hopTimeout = seconds(5);
    node = startMixNode("mix under test", limits);
    node.mix->registerDestReadBehavior(DestProtocol::Codec, 4096);
    sender = secpSwitch("scripted sender");
    waitFor(sender->start());
    auto rng = testRng("held keys");
    held = keyPairs(2, *rng);
  }
  void TearDown() override {
    waitFor(sender->stop());
    stopNode(node);
    ravo::testing::SwitchTest::TearDown();
  }

  // Writes raw bytes on a fresh "/mix/1.0.0" stream to the node and closes it.
  void sendRaw(Bytes raw) {
    auto s = waitFor(sender->dial(node.peerId(), node.sw->peerInfo->addrs, {std::string(MixProtocolID)}, false));
    waitFor(s->write(std::move(raw)));
    waitFor(s->close());
  }
  void sendPacket(const Bytes& packet) { sendRaw(framed(packet, packet.size())); }

  // A packet whose last hop is the node, for `destination`.
  Bytes exitPacket(const Message& m, const Hop& destination) {
    std::vector<FieldElement> keys{held.pub[0], held.pub[1], node.pub};
    auto rng = testRng("addrs");
    std::vector<Hop> hops{hopOf(tcpAddr(2, secpPeerId(*rng))), hopOf(tcpAddr(3, secpPeerId(*rng))),
                          hopOf(node.addr)};
    std::vector<uint16_t> delays{0, 0, 0};
    return peelTo(wrapInSphinxPacket(m, keys, delays, hops, destination).value(), held.priv);
  }
  // A packet whose first hop is the node and whose next hop is `next`.
  Bytes forwardPacket(const Hop& next, uint16_t delay = 0) {
    std::vector<FieldElement> keys{node.pub, held.pub[0], held.pub[1]};
    auto rng = testRng("addrs");
    std::vector<Hop> hops{hopOf(node.addr), next, hopOf(tcpAddr(3, secpPeerId(*rng)))};
    std::vector<uint16_t> delays{delay, 0, 0};
    return wrapInSphinxPacket(messageFor(text("x"), DestProtocol::Codec), keys, delays, hops, Hop{}).value();
  }

  // Waits until the counter has moved from `before`; true when it moved by
  // exactly one, also once the loop has run on a little, so that a packet
  // counted twice shows.
  static bool counted(const char* type, const char* error, double before) {
    return countedOnce([&] { return errorsOf(type, error); }, before);
  }

  MixNode node;
  Rc<Switch> sender;
  KeyPairs held;
};

TEST_F(MixProtocolTest, UnreadableStreamsAreCountedAsNoData) {
  struct Row {
    const char* name;
    Bytes raw;
  };
  const std::vector<Row> rows = {
      {"a zero length", framed({}, 0)},
      {"a length over one packet", framed(Bytes(10), packetSize + 1)},
      {"nothing at all", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const double before = errorsOf("Intermediate/Exit", "NO_DATA");
    sendRaw(row.raw);
    EXPECT_TRUE(counted("Intermediate/Exit", "NO_DATA", before));
  }
  // A stream kept open in silence is given up after the read's time limit.
  const double before = errorsOf("Intermediate/Exit", "NO_DATA");
  auto silent = waitFor(sender->dial(node.peerId(), node.sw->peerInfo->addrs, {std::string(MixProtocolID)}, false));
  EXPECT_TRUE(counted("Intermediate/Exit", "NO_DATA", before));
  EXPECT_TRUE(eventually([&] { return node.mix->packetTasks() == 0; }));
  waitFor(silent->close());
}

// Ten silent streams from one peer hold ten packet tasks; its eleventh is
// closed unread while another peer's packet is still handled.
TEST_F(MixProtocolTest, AnEleventhStreamFromOnePeerIsRefused) {
  MixLimits limits;
  limits.readTimeout = seconds(60);
  auto patient = startMixNode("patient", limits);
  auto dialPatient = [&](const Rc<Switch>& from) {
    return waitFor(from->dial(patient.peerId(), patient.sw->peerInfo->addrs, {std::string(MixProtocolID)}, false));
  };
  std::vector<Rc<Connection>> open;
  for (int i = 0; i < 10; ++i) open.push_back(dialPatient(sender));
  ASSERT_TRUE(eventually([&] { return patient.mix->packetTasks() == 10; }));
  auto eleventh = dialPatient(sender);
  // The refused stream ends, by a close or a reset, without a byte.
  uint8_t byte = 0;
  int64_t got = -1;
  try {
    got = waitFor(wait(eleventh->readOnce(&byte, 1), seconds(20)));
  } catch (const LPStreamError&) {
    got = 0;
  }
  EXPECT_EQ(got, 0);
  EXPECT_EQ(patient.mix->packetTasks(), 10u);

  auto other = secpSwitch("another sender");
  waitFor(other->start());
  const double before = errorsOf("Intermediate/Exit", "INVALID_SPHINX");
  auto s = dialPatient(other);
  waitFor(s->write(framed(Bytes(100), 100)));
  waitFor(s->close());
  EXPECT_TRUE(counted("Intermediate/Exit", "INVALID_SPHINX", before));

  for (auto& c : open) waitFor(c->close());
  waitFor(eleventh->close());
  waitFor(other->stop());
  stopNode(patient);
}

TEST_F(MixProtocolTest, HandlingTable) {
  auto rng = testRng("table");
  const std::string unreachable = tcpAddr(1, secpPeerId(*rng));
  const std::string relayed = "/ip4/127.0.0.1/tcp/4/p2p/" + toString(secpPeerId(*rng)) + "/p2p-circuit/p2p/" +
                              toString(secpPeerId(*rng));
  const Hop dest = hopOf(tcpAddr(9, secpPeerId(*rng)));
  Bytes flipped = forwardPacket(hopOf(unreachable));
  flipped[alphaSize + betaSize] ^= 1;  // gamma
  Bytes alphaFlipped = forwardPacket(hopOf(unreachable));
  alphaFlipped[3] ^= 0x10;
  Bytes betaFlipped = forwardPacket(hopOf(unreachable));
  betaFlipped[alphaSize + 200] ^= 1;
  // A bit of the payload's leading zeros: the MAC passes, so its tag is kept.
  Bytes leadingFlipped = exitPacket(messageFor(text("x"), DestProtocol::Codec), dest);
  leadingFlipped[headerSize + 5] ^= 1;
  // A last-hop block carrying both a destination and a reply identifier.
  Bytes neither;
  {
    SURBIdentifier id{};
    id.fill(1);
    std::vector<FieldElement> keys{held.pub[0], held.pub[1], node.pub};
    std::vector<Hop> hops{hopOf(unreachable), hopOf(unreachable), hopOf(node.addr)};
    auto alpha = computeAlpha(keys, SphinxRandom::system()).value();
    auto bg = computeBetaGamma(alpha.second, hops, std::vector<uint16_t>{0, 0, 0}, dest, id).value();
    auto delta = computeDelta(alpha.second, messageFor(text("x"), DestProtocol::Codec)).value();
    neither = peelTo(serialize(SphinxPacket::init(Header::init(alpha.first, bg.first, bg.second), delta)).value(),
                     held.priv);
  }
  Message badPadding = messageFor(text("x"), DestProtocol::Codec);
  badPadding.content[0] = 0x0F;
  badPadding.content[1] = 0xA0;  // 4000
  Bytes sixSurbs{6};
  sixSurbs.resize(50, 1);
  Bytes cutSurbs{2};
  cutSurbs.resize(surbSize + 10, 1);
  SURBIdentifier unknownId{};
  unknownId[0] = 7;
  auto surb = createSURB(std::vector<FieldElement>{held.pub[0], held.pub[1], node.pub}, std::vector<uint16_t>{0, 0, 0},
                         std::vector<Hop>{hopOf(unreachable), hopOf(unreachable), hopOf(node.addr)}, unknownId)
                  .value();
  Bytes replyPacket =
      peelTo(useSURB(surb.header, surb.key, messageFor(text("answer"), "")).value(), held.priv);

  struct Row {
    const char* name;
    Bytes packet;
    const char* type;
    const char* error;
    // A text the node's error record carries, when several causes share a label.
    const char* why = nullptr;
  };
  std::vector<Row> rows = {
      {"100 bytes", framed(Bytes(100), 100), "Intermediate/Exit", "INVALID_SPHINX"},
      {"4607 bytes", framed(Bytes(packetSize - 1), packetSize - 1), "Intermediate/Exit", "INVALID_SPHINX"},
      {"a flipped MAC", framed(flipped, flipped.size()), "Intermediate/Exit", "INVALID_MAC"},
      {"an unreachable next hop", framed(forwardPacket(hopOf(unreachable)), packetSize), "Intermediate",
       "DIAL_FAILED"},
      {"a relayed next hop", framed(forwardPacket(hopOf(relayed)), packetSize), "Intermediate", "INVALID_NEXTHOP"},
      {"no destination", framed(exitPacket(messageFor(text("x"), DestProtocol::Codec), Hop{}), packetSize), "Exit",
       "NO_DESTINATION"},
      {"a relayed destination",
       framed(exitPacket(messageFor(text("x"), DestProtocol::Codec), hopOf(relayed)), packetSize), "Exit",
       "INVALID_DEST"},
      {"a codec without read behaviour", framed(exitPacket(messageFor(text("x"), "/other/1"), dest), packetSize),
       "Exit", "UNSUPPORTED_CODEC"},
      {"an unknown reply block", framed(replyPacket, packetSize), "Sender/Reply", "NO_CONN_FOUND"},
      {"a flipped alpha", framed(alphaFlipped, packetSize), "Intermediate/Exit", "INVALID_MAC"},
      {"a flipped beta", framed(betaFlipped, packetSize), "Intermediate/Exit", "INVALID_MAC"},
      {"nonzero leading payload bytes", framed(leadingFlipped, packetSize), "Intermediate/Exit", "INVALID_SPHINX",
       "delta_prime should be all zeros"},
      {"a last-hop block of neither kind", framed(neither, packetSize), "Intermediate/Exit", "INVALID_SPHINX",
       "invalid last-hop block"},
      {"a padding length of 4000", framed(exitPacket(badPadding, dest), packetSize), "Exit", "INVALID_SPHINX",
       "Invalid padding length"},
      {"a SURB count of 6", framed(exitPacket(rawMessageFor(sixSurbs, DestProtocol::Codec), dest), packetSize),
       "Exit", "INVALID_MSG_SURBS"},
      {"truncated SURBs", framed(exitPacket(rawMessageFor(cutSurbs, DestProtocol::Codec), dest), packetSize),
       "Exit", "INVALID_MSG_SURBS"},
  };
  // The points of small order, and the non-canonical encodings of 0 and 1:
  // every shared secret with them is fixed, whatever the node's key.
  for (const char* point : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                            "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
                            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    Bytes lowOrder = forwardPacket(hopOf(unreachable));
    const Bytes alpha = hexToSeqByte(point);
    std::copy(alpha.begin(), alpha.end(), lowOrder.begin());
    rows.push_back({point, framed(lowOrder, packetSize), "Intermediate/Exit", "INVALID_SPHINX", "Invalid shared secret"});
  }
  ravo::testing::LogCapture capture;
  setLogLevel(LogLevel::ERROR);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    capture.clear();
    const double before = errorsOf(row.type, row.error);
    sendRaw(row.packet);
    EXPECT_TRUE(counted(row.type, row.error, before));
    if (row.why) {
      EXPECT_TRUE(anyLineHas(capture.text(), row.why));
    }
  }
  // The packet whose MAC failed left no tag: intact, it is peeled (and fails on
  // its unreachable hop, not as a duplicate).
  const double dup = errorsOf("Intermediate/Exit", "DUPLICATE");
  const double dialFailed = errorsOf("Intermediate", "DIAL_FAILED");
  for (Bytes* packet : {&flipped, &alphaFlipped, &betaFlipped}) {
    if (packet == &flipped) flipped[alphaSize + betaSize] ^= 1;
    if (packet == &alphaFlipped) alphaFlipped[3] ^= 0x10;
    if (packet == &betaFlipped) betaFlipped[alphaSize + 200] ^= 1;
    const double before = errorsOf("Intermediate", "DIAL_FAILED");
    sendPacket(*packet);
    EXPECT_TRUE(counted("Intermediate", "DIAL_FAILED", before));
  }
  sendPacket(flipped);
  EXPECT_TRUE(counted("Intermediate/Exit", "DUPLICATE", dup));
  // One whose MAC passed keeps its tag although it failed later.
  const double dupAgain = errorsOf("Intermediate/Exit", "DUPLICATE");
  sendPacket(leadingFlipped);
  EXPECT_TRUE(counted("Intermediate/Exit", "DUPLICATE", dupAgain));
  EXPECT_EQ(errorsOf("Intermediate", "DIAL_FAILED"), dialFailed + 3);
}

// A reply's identifier is logged as its 16 numbers: a bracketed list in text
// lines, an array in JSON records.
TEST_F(MixProtocolTest, ReplyIdentifiersInLogRecords) {
  auto rng = testRng("reply id");
  const std::string unreachable = tcpAddr(1, secpPeerId(*rng));
  SURBIdentifier id{};
  id[0] = 7;
  id[15] = 255;
  auto surb = createSURB(std::vector<FieldElement>{held.pub[0], held.pub[1], node.pub}, std::vector<uint16_t>{0, 0, 0},
                         std::vector<Hop>{hopOf(unreachable), hopOf(unreachable), hopOf(node.addr)}, id)
                  .value();
  Bytes reply = peelTo(useSURB(surb.header, surb.key, messageFor(text("answer"), "")).value(), held.priv);
  ravo::testing::LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  const double before = errorsOf("Sender/Reply", "NO_CONN_FOUND");
  sendPacket(reply);
  EXPECT_TRUE(counted("Sender/Reply", "NO_CONN_FOUND", before));
  EXPECT_TRUE(anyLineHas(capture.text(), "id=\"[7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255]\""));
  EXPECT_TRUE(anyLineHas(capture.json(), R"("id":[7,0,0,0,0,0,0,0,0,0,0,0,0,0,0,255])"));
}

TEST_F(MixProtocolTest, ForwardsAfterTheDelayAndOnce) {
  auto next = startMixNode("next hop");
  const Bytes packet = forwardPacket(hopOf(next.addr), 2);
  const double fwd = forwardedOf("Intermediate");
  const double dup = errorsOf("Intermediate/Exit", "DUPLICATE");
  // The next hop cannot peel it (the keys are the test's), so it counts its MAC.
  const double nextMac = errorsOf("Intermediate/Exit", "INVALID_MAC");
  const Moment sent = now();
  sendPacket(packet);
  EXPECT_TRUE(countedOnce([&] { return errorsOf("Intermediate/Exit", "INVALID_MAC"); }, nextMac));
  EXPECT_GE(now() - sent, milliseconds(2));
  EXPECT_EQ(forwardedOf("Intermediate"), fwd + 1);
  sendPacket(packet);
  EXPECT_TRUE(counted("Intermediate/Exit", "DUPLICATE", dup));
  EXPECT_EQ(forwardedOf("Intermediate"), fwd + 1);
  stopNode(next);
}

TEST_F(MixProtocolTest, PacketTasksAreBoundedAndStopEndsThem) {
  MixLimits limits;
  limits.readTimeout = seconds(60);
  limits.maxPacketTasks = 2;
  auto bounded = startMixNode("bounded", limits);
  std::vector<Rc<Connection>> open;
  for (int i = 0; i < 2; ++i)
    open.push_back(
        waitFor(sender->dial(bounded.peerId(), bounded.sw->peerInfo->addrs, {std::string(MixProtocolID)}, false)));
  ASSERT_TRUE(eventually([&] { return bounded.mix->packetTasks() == 2; }));
  const double before = errorsOf("Intermediate/Exit", "NO_DATA");
  open.push_back(
      waitFor(sender->dial(bounded.peerId(), bounded.sw->peerInfo->addrs, {std::string(MixProtocolID)}, false)));
  EXPECT_TRUE(counted("Intermediate/Exit", "NO_DATA", before));
  EXPECT_EQ(bounded.mix->packetTasks(), 2u);
  stopNode(bounded);
  EXPECT_EQ(bounded.mix->packetTasks(), 0u);
  for (auto& c : open) waitFor(c->close());
}

size_t linesWith(const ravo::testing::LogCapture& capture, std::string_view part) {
  auto lines = capture.text();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

// Two packets ask their first hop to hold them 65.5 s each, which a few a
// second would turn into every packet task held: the node holds them no longer
// than it would hold its own, and forwards them.
TEST_F(MixProtocolTest, AHopDelayIsCutToTheLongestTheNodeChooses) {
  ravo::testing::LogCapture capture;
  setLogLevel(LogLevel::INFO);
  auto next = startMixNode("next hop");
  const double nextMac = errorsOf("Intermediate/Exit", "INVALID_MAC");
  const double capped = ravo::testing::metricSample(mixDelaysCapped());
  const double fwd = forwardedOf("Intermediate");
  sendPacket(forwardPacket(hopOf(next.addr), 65535));
  sendPacket(forwardPacket(hopOf(next.addr), 65535));
  // The next hop cannot peel them (the keys are the test's), so it counts their MACs.
  EXPECT_TRUE(eventually(
      [&] { return errorsOf("Intermediate/Exit", "INVALID_MAC") == nextMac + 2; }, seconds(20)));
  EXPECT_EQ(forwardedOf("Intermediate"), fwd + 2);
  EXPECT_EQ(ravo::testing::metricSample(mixDelaysCapped()), capped + 2);
  EXPECT_EQ(linesWith(capture, "Cutting the hop delay"), 1u);
  EXPECT_TRUE(eventually([&] { return node.mix->packetTasks() == 0; }));
  stopNode(next);
}

// Two keys on one address open ten silent streams: they hold that address's
// share of the packet tasks and no more, and a peer on another address (its
// streams come on the connection the node made to 127.0.0.2) is still served,
// as the mix node bringing a reply to one of the node's own sends would be.
TEST_F(MixProtocolTest, OneAddressHoldsOnlyItsShareOfThePacketTasks) {
  ravo::testing::LogCapture capture;
  setLogLevel(LogLevel::INFO);
  MixLimits limits;
  limits.readTimeout = seconds(60);
  limits.maxPacketTasks = 8;
  limits.maxPacketTasksPerAddress = 4;
  auto patient = startMixNode("patient", limits);
  auto second = secpSwitch("second key");
  waitFor(second->start());
  auto dialPatient = [&](const Rc<Switch>& from) {
    return waitFor(from->dial(patient.peerId(), patient.sw->peerInfo->addrs,
                              {std::string(MixProtocolID)}, false));
  };
  auto refusedOf = [](const char* reason) {
    return ravo::testing::metricSample(mixStreamsRefused(), reason);
  };
  const double refused = refusedOf("address_share");
  std::vector<Rc<Connection>> open;
  for (int i = 0; i < 5; ++i) {
    open.push_back(dialPatient(sender));
    open.push_back(dialPatient(second));
  }
  ASSERT_TRUE(eventually([&] { return refusedOf("address_share") == refused + 6; }));
  EXPECT_EQ(patient.mix->packetTasks(), 4u);
  EXPECT_EQ(linesWith(capture, "holds its share of the packet tasks"), 1u);

  auto honest = secpSwitch("honest", "127.0.0.2");
  waitFor(honest->start());
  waitFor(patient.sw->connect(honest->peerInfo->peerId, honest->peerInfo->addrs, false));
  const double before = errorsOf("Intermediate/Exit", "INVALID_SPHINX");
  auto s = dialPatient(honest);
  waitFor(s->write(framed(Bytes(100), 100)));
  waitFor(s->close());
  EXPECT_TRUE(counted("Intermediate/Exit", "INVALID_SPHINX", before));

  for (auto& c : open) waitFor(c->close());
  waitFor(honest->stop());
  waitFor(second->stop());
  stopNode(patient);
}

// A sender, three mix nodes and a destination: the request reaches the
// destination once, from the exit, and its answer comes back.
TEST(MixRoundTrip, RequestAndAnswerThroughThreeHops) {
  std::vector<MixNode> mixes;
  for (const char* l : {"mix a", "mix b", "mix c"}) {
    mixes.push_back(startMixNode(l));
    mixes.back().mix->registerDestReadBehavior(DestProtocol::Codec, 4096);
  }
  auto senderNode = startMixNode("sender");
  senderNode.mix->registerDestReadBehavior(DestProtocol::Codec, 4096);
  for (const auto& m : mixes) senderNode.mix->pubNodeInfo[m.peerId()] = m.pubInfo();
  auto destSw = secpSwitch("destination");
  auto dest = makeRc<DestProtocol>();
  dest->answer = text("answered");
  destSw->mount(dest);
  waitFor(destSw->start());

  auto conn = toConnection(senderNode.mix, MixDestination::init(destSw->peerInfo->peerId, destSw->peerInfo->addrs[0]),
                           DestProtocol::Codec, some(MixParameters{some(true), some(uint8_t(1))}));
  ASSERT_TRUE(conn.isOk()) << conn.error();
  // 300 bytes take a two-byte length prefix, which the destination reads.
  const Bytes request(300, 0x5a);
  waitFor(conn.value()->writeLp(request));
  auto answer = waitFor(wait(conn.value()->readLp(4096), seconds(20)));
  EXPECT_EQ(answer, text("answered"));
  ASSERT_EQ(dest->requests.size(), 1u);
  EXPECT_EQ(dest->requests[0], request);
  EXPECT_NE(dest->senders[0], senderNode.peerId());
  EXPECT_TRUE(std::any_of(mixes.begin(), mixes.end(), [&](const MixNode& m) { return m.peerId() == dest->senders[0]; }));
  // The answer used up its group.
  EXPECT_EQ(senderNode.mix->connCreds->size(), 0u);
  waitFor(conn.value()->close());

  waitFor(destSw->stop());
  stopNode(senderNode);
  for (auto& m : mixes) stopNode(m);
}

// Three mix nodes, each of them reading answers of at most 3962 bytes as the
// node's lightpush behaviour does, a sender whose pool is the three, and a
// destination; `send` makes one request through them.
class MixPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The default answer limit is 30 s; the silent destination's row should
    // not take that long.
    MixLimits limits;
    limits.answerTimeout = milliseconds(500);
    for (const char* l : {"path a", "path b", "path c"}) {
      mixes.push_back(startMixNode(l, limits));
      mixes.back().mix->registerDestReadBehavior(DestProtocol::Codec, 3962);
    }
    sender = startMixNode("path sender", {}, clock->clock());
    sender.mix->registerDestReadBehavior(DestProtocol::Codec, 3962);
    for (const auto& m : mixes) sender.mix->pubNodeInfo[m.peerId()] = m.pubInfo();
    destSw = secpSwitch("path destination");
    destSw->mount(dest);
    waitFor(destSw->start());
  }
  void TearDown() override {
    waitFor(destSw->stop());
    stopNode(sender);
    for (auto& m : mixes)
      if (m.sw->started) stopNode(m);
  }
  Rc<Connection> send(const Bytes& request, bool expectReply = true) {
    auto conn = toConnection(sender.mix, MixDestination::init(destSw->peerInfo->peerId, destSw->peerInfo->addrs[0]),
                             DestProtocol::Codec,
                             some(MixParameters{some(expectReply), some(uint8_t(expectReply ? 1 : 0))}));
    EXPECT_TRUE(conn.isOk()) << conn.error();
    waitFor(conn.value()->writeLp(request));
    return conn.value();
  }

  Rc<ravo::testing::ManualLoopClock> clock = makeRc<ravo::testing::ManualLoopClock>();
  std::vector<MixNode> mixes;
  MixNode sender;
  Rc<Switch> destSw;
  Rc<DestProtocol> dest = makeRc<DestProtocol>();
};

// The answer travels in one chunk: 3961 bytes fit with the reply's empty codec,
// 3962 are read but cannot be built into a reply, and 3963 fail the exit's
// bounded read.
TEST_F(MixPathTest, AnswersAtTheReplyLimit) {
  ravo::testing::LogCapture capture;
  setLogLevel(LogLevel::ERROR);
  dest->answer = Bytes(3961, 0x61);
  auto conn = send(text("small enough"));
  EXPECT_EQ(waitFor(wait(conn->readLp(4096), seconds(20))), dest->answer);
  waitFor(conn->close());

  dest->answer = Bytes(3962, 0x62);
  conn = send(text("one byte too many"));
  auto reading = conn->readLp(4096);
  EXPECT_TRUE(eventually([&] { return anyLineHas(capture.text(), "could not build reply message"); }, seconds(20)));
  EXPECT_FALSE(reading.finished());
  // The error pair, as every unnamed pair is logged.
  EXPECT_TRUE(anyLineHas(capture.text(),
                         "err=\"(Field0: message size exceeds maximum payload size, Field1: INVALID_SIZE)\""));
  EXPECT_TRUE(anyLineHas(capture.json(),
                         R"("err":{"Field0":"message size exceeds maximum payload size","Field1":"INVALID_SIZE"})"));
  waitFor(conn->close());

  const double dialFailed = errorsOf("ExitLayer", "DIAL_FAILED");
  dest->answer = Bytes(3963, 0x63);
  conn = send(text("past the read limit"));
  EXPECT_TRUE(countedOnce([&] { return errorsOf("ExitLayer", "DIAL_FAILED"); }, dialFailed));
  waitFor(conn->close());
  EXPECT_EQ(dest->requests.size(), 3u);
}

// A destination that never answers holds the exit's task only until the
// answer limit, which counts as a failed delivery.
TEST_F(MixPathTest, ASilentDestinationFreesTheExit) {
  dest->silent = true;
  const double dialFailed = errorsOf("ExitLayer", "DIAL_FAILED");
  auto conn = send(text("anyone there?"));
  ASSERT_TRUE(eventually([&] { return dest->requests.size() == 1; }, seconds(20)));
  EXPECT_TRUE(countedOnce([&] { return errorsOf("ExitLayer", "DIAL_FAILED"); }, dialFailed));
  EXPECT_TRUE(eventually([&] {
    return std::all_of(mixes.begin(), mixes.end(), [](const MixNode& m) { return m.mix->packetTasks() == 0; });
  }));
  waitFor(conn->close());
}

// With the draws fixed the path is the same on every send. After a send that
// wants no answer, the middle node is the one connected to neither the sender
// nor the destination; once it is gone,
// the first hop counts its failed dial, the caller's own limit ends its read,
// and the credentials of the unanswered send expire 60 s later.
TEST_F(MixPathTest, AKilledMiddleNode) {
  sender.mix->random.ints = [](std::span<uint8_t> b) {
    std::fill(b.begin(), b.end(), 0);
    return true;
  };
  auto conn = send(text("find the path"), false);
  ASSERT_TRUE(eventually([&] { return dest->requests.size() == 1; }, seconds(20)));
  waitFor(conn->close());
  MixNode* middle = nullptr;
  for (auto& m : mixes)
    if (!sender.sw->isConnected(m.peerId()) && !destSw->isConnected(m.peerId())) middle = &m;
  ASSERT_NE(middle, nullptr);
  stopNode(*middle);

  const double dialFailed = errorsOf("Intermediate", "DIAL_FAILED");
  conn = send(text("into the gap"));
  EXPECT_TRUE(countedOnce([&] { return errorsOf("Intermediate", "DIAL_FAILED"); }, dialFailed));
  EXPECT_THROW(waitFor(wait(conn->readLp(4096), milliseconds(200))), AsyncTimeoutError);
  EXPECT_EQ(sender.mix->connCreds->size(), 1u);
  clock->advance(seconds(59));
  EXPECT_FALSE(sender.mix->connCreds->contains(SURBIdentifier{}));
  EXPECT_EQ(sender.mix->connCreds->size(), 1u);
  clock->advance(seconds(2));
  EXPECT_FALSE(sender.mix->connCreds->contains(SURBIdentifier{}));
  EXPECT_EQ(sender.mix->connCreds->size(), 0u);
  waitFor(conn->close());
  EXPECT_EQ(dest->requests.size(), 1u);
}

// Keeps every packet that reaches it on "/mix/1.0.0" and forwards none, so
// the test can peel them with the keys it holds.
class CapturingPeer : public LPProtocol {
 public:
  std::vector<Bytes> packets;

  CapturingPeer() {
    codecs = {std::string(MixProtocolID)};
    setHandler([this](Rc<Connection> conn, std::string) -> Future<void> { return keep(std::move(conn)); });
  }

  Future<void> keep(Rc<Connection> conn) {
    Rc<CapturingPeer> self(this);
    auto packet = conn->readLp(packetSize);
    co_await awaitFinished(packet);
    if (packet.completed()) packets.push_back(packet.value());
    co_await conn->close();
  }
};

struct PoolPeer {
  Rc<Switch> sw;
  Rc<CapturingPeer> capture = makeRc<CapturingPeer>();
  FieldElement priv{};
  std::string addr;
};

// Every draw of a sender: the destination, a pool member, is never on the
// forward path; no reply path runs through the exit or the destination; and
// every reply path ends at the sender, whose layer opens as a reply (the
// last-hop block reads as one only when its address and delay are zero).
TEST(MixSending, PathsLeaveOutTheDestinationAndRepliesTheExit) {
  auto sender = startMixNode("path sender");
  auto rng = testRng("path pool");
  std::vector<PoolPeer> pool(6);
  for (size_t i = 0; i < pool.size(); ++i) {
    auto& p = pool[i];
    p.sw = secpSwitch("pool peer " + std::to_string(i));
    p.sw->mount(p.capture);
    waitFor(p.sw->start());
    p.addr = listenAddr(p.sw);
    p.priv = Curve25519::random(*rng);
    sender.mix->pubNodeInfo[p.sw->peerInfo->peerId] = createMixPubInfo(p.addr, Curve25519::publicKey(p.priv));
  }
  const size_t destIndex = 5;
  const auto& destPeer = pool[destIndex];
  const auto destination = MixDestination::init(destPeer.sw->peerInfo->peerId, destPeer.sw->peerInfo->addrs[0]);
  auto indexOf = [&](const Hop& hop) -> int {
    for (size_t i = 0; i < pool.size(); ++i)
      if (hopOf(pool[i].addr) == hop) return static_cast<int>(i);
    return hopOf(sender.addr) == hop ? -1 : -2;
  };
  TagManager tags;
  auto peel = [&](ByteView packet, const FieldElement& key) {
    return processSphinxPacket(SphinxPacket::deserialize(packet).value(), key, tags).value();
  };

  std::vector<bool> seenFirst(pool.size()), seenExit(pool.size());
  for (int round = 0; round < 64; ++round) {
    SCOPED_TRACE(round);
    for (auto& p : pool) p.capture->packets.clear();
    waitFor(sender.mix->anonymizeLocalProtocolSend(newAsyncQueue<Bytes>(), text("where does it go"),
                                                   DestProtocol::Codec, destination, 2));
    int at = -1;
    eventually([&] {
      for (size_t i = 0; i < pool.size(); ++i)
        if (!pool[i].capture->packets.empty()) at = static_cast<int>(i);
      return at >= 0;
    });
    ASSERT_GE(at, 0) << "no first hop got the packet";
    ASSERT_NE(at, static_cast<int>(destIndex));
    seenFirst[at] = true;

    std::vector<int> path{at};
    Bytes packet = pool[at].capture->packets.at(0);
    ProcessedSphinxPacket p;
    for (int hop = 0; hop < 3; ++hop) {
      p = peel(packet, pool[path.back()].priv);
      if (hop == 2) break;
      ASSERT_EQ(p.status, ProcessingStatus::Intermediate);
      const int next = indexOf(p.nextHop);
      ASSERT_GE(next, 0);
      ASSERT_NE(next, static_cast<int>(destIndex));
      ASSERT_EQ(std::count(path.begin(), path.end(), next), 0) << "a node twice on one path";
      path.push_back(next);
      packet = p.serializedSphinxPacket;
    }
    ASSERT_EQ(p.status, ProcessingStatus::Exit);
    EXPECT_EQ(p.destination, hopOf(toString(destination)));
    const int exit = path.back();
    seenExit[exit] = true;

    auto chunk = MessageChunk::deserialize(p.messageChunk).value();
    auto message = MixMessage::deserialize(unpadMessage(chunk).value()).value();
    auto [surbs, payload] = extractSURBs(message.message).value();
    EXPECT_EQ(payload, text("where does it go"));
    ASSERT_EQ(surbs.size(), 2u);
    for (const auto& surb : surbs) {
      Bytes reply = useSURB(surb.header, surb.key, Message::init(Bytes(messageSize, 7))).value();
      int node = indexOf(surb.hop);
      for (int hop = 0; hop < 2; ++hop) {
        ASSERT_GE(node, 0) << "a reply hop outside the pool";
        EXPECT_NE(node, exit);
        EXPECT_NE(node, static_cast<int>(destIndex));
        auto r = peel(reply, pool[node].priv);
        ASSERT_EQ(r.status, ProcessingStatus::Intermediate);
        node = indexOf(r.nextHop);
        reply = r.serializedSphinxPacket;
      }
      ASSERT_EQ(node, -1) << "the reply path does not end at the sender";
      EXPECT_EQ(peel(reply, sender.priv).status, ProcessingStatus::Reply);
    }
  }
  // The draws do reach every other member, first and last.
  for (size_t i = 0; i < destIndex; ++i) {
    EXPECT_TRUE(seenFirst[i]) << i;
    EXPECT_TRUE(seenExit[i]) << i;
  }
  for (auto& p : pool) waitFor(p.sw->stop());
  stopNode(sender);
}

}  // namespace
}  // namespace ravo::mix
