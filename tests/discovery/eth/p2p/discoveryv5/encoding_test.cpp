// The packet codec: the published discv5 packets, one crafted packet per failure
// text with the state each leaves behind, and two codecs talking.
#include "discovery/eth/p2p/discoveryv5/encoding.h"

#include <gtest/gtest.h>

#include <functional>

#include "discovery/eth/p2p/discoveryv5/messages_encoding.h"
#include "discv5_support.h"
#include "json_lite.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::addr;
using testing::Json;
using testing::keyFromHex;
using testing::makeRecord;
using testing::metricSample;

// Drives the packet codec with fixed and crafted packets and checks the decoded fields, the error
// texts and what is left in its session and challenge stores. One fixture plays node B against
// published packets and plants the key or challenge they need; another links two codecs, where B
// challenges A and A's answer gives both matching keys. Stores are looked up by node id and
// address together, so storing and decoding must use the same address. Random bytes are scripted
// where exact packet bytes matter and seeded otherwise.
const Json& vectors() {
  static Json j = Json::parse(testing::readFile(testing::testdataPath("discv5/wire_vectors.json")));
  return j;
}
// The tests rely on the order in the file: 0 is an ordinary ping, 1 a whoareyou, 2 a handshake
// without a record and 3 a handshake with one.
const Json& packetVector(size_t i) {
  return vectors()["packets"][i];
}

Bytes hex(const std::string& h) {
  return hexToSeqByte(h);
}

template <size_t N>
std::array<uint8_t, N> arr(const std::string& h) {
  Bytes b = hex(h);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

EthPrivateKey keyA() {
  return keyFromHex(vectors()["keys"]["node-a-key"].str);
}
EthPrivateKey keyB() {
  return keyFromHex(vectors()["keys"]["node-b-key"].str);
}

// The challenge of a vector's handshake inputs.
WhoareyouData vectorWhoareyou(const Json& in) {
  // The challenge data is taken as published and not rebuilt from the other fields, because the
  // id-signature and the session keys depend on each of its bytes.
  return {arr<12>(in["whoareyou.request-nonce"].str), arr<16>(in["whoareyou.id-nonce"].str),
          static_cast<uint64_t>(std::stoull(in["whoareyou.enr-seq"].str)),
          hex(in["whoareyou.challenge-data"].str)};
}

// Node A's record as the vectors carry it (seq 1, "ip" 127.0.0.1, no port).
Record vectorRecordA() {
  return Record::fromBytes(hex(packetVector(3)["decoded"]["record_hex"].str)).value();
}

Bytes pingMessage(uint64_t enrSeq) {
  // The request id is fixed at 00000001, the one in the published ping, so that a rebuilt message
  // can match the published bytes.
  return encodeMessage(PingMessage{enrSeq}, RequestId{{0, 0, 0, 1}});
}

// A packet taken apart with the recipient's id, and put together again.
struct Unmasked {
  MaskingIv iv;
  // Unmasked: 23 static bytes (protocol id 6, version 2, flag 1, nonce 12, authdata size 2), then
  // the authdata.
  Bytes header;
  // Still encrypted, exactly as it stood in the packet.
  Bytes ciphertext;

  // Does no length checks, so the packet must hold at least the IV and the static header, and its
  // size field must be true.
  static Unmasked of(const NodeId& dest, ByteView packet) {
    Unmasked u;
    std::copy_n(packet.begin(), 16, u.iv.begin());
    // Masking is an XOR with a key stream, so applying it again removes it. It runs over the
    // message too, which comes out as noise; that is why the ciphertext below is copied from the
    // packet and not from `all`.
    Bytes all = encryptHeader(dest, u.iv, packet.subspan(16));
    // The size field is big-endian at bytes 21 and 22: 00 83 means 131 bytes of authdata and a
    // header of 154.
    size_t len = 23 + (size_t{all[21]} << 8 | all[22]);
    u.header.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(len));
    u.ciphertext.assign(packet.begin() + 16 + static_cast<std::ptrdiff_t>(len), packet.end());
    return u;
  }
  ByteView authdata() const { return ByteView(header).subspan(23); }
  // Updates the size field along with the bytes, so a changed packet fails for its content and not
  // for a wrong length. The argument must not view this header, because the resize and insert
  // would disturb the bytes it points to; callers pass a copy.
  void setAuthdata(ByteView a) {
    header.resize(23);
    header.insert(header.end(), a.begin(), a.end());
    header[21] = static_cast<uint8_t>(a.size() >> 8);
    header[22] = static_cast<uint8_t>(a.size());
  }
  // The mask covers the header only, and the ciphertext is appended as it is. A message sealed
  // over an earlier header therefore no longer opens after a change, so tampered packets serve for
  // errors found before decryption.
  Bytes pack(const NodeId& dest) const {
    Bytes p(iv.begin(), iv.end());
    Bytes masked = encryptHeader(dest, iv, header);
    p.insert(p.end(), masked.begin(), masked.end());
    p.insert(p.end(), ciphertext.begin(), ciphertext.end());
    return p;
  }
};

// A header (static part and authdata) masked for `dest`, as a crafted packet.
Bytes craft(const NodeId& dest, const ProtocolId& pid, uint16_t version, uint8_t flag,
            ByteView authdata, ByteView ciphertext, std::optional<uint16_t> authsize = {}) {
  // The IV is all zeros, and the header starts as the protocol id alone; the pushes below bring it
  // to the 23 bytes that setAuthdata keeps.
  Unmasked u{{}, Bytes(pid.begin(), pid.end()), Bytes(ciphertext.begin(), ciphertext.end())};
  u.header.push_back(static_cast<uint8_t>(version >> 8));
  u.header.push_back(static_cast<uint8_t>(version));
  u.header.push_back(flag);
  u.header.insert(u.header.end(), 12, 0x42);
  u.header.insert(u.header.end(), 2, 0);
  u.setAuthdata(authdata);
  // Overrides the true size afterwards, to claim more authdata than there is: 100 announced with
  // 24 bytes present.
  if (authsize) {
    u.header[21] = static_cast<uint8_t>(*authsize >> 8);
    u.header[22] = static_cast<uint8_t>(*authsize);
  }
  return u.pack(dest);
}

// The counters are shared by the whole process, so tests look at differences, not totals. The
// member initialisers read the metrics, which means that merely declaring a snapshot takes it.
struct CounterSnapshot {
  double hits = metricSample(discoverySessionLruCacheHits());
  double misses = metricSample(discoverySessionLruCacheMisses());
  double failures = metricSample(discoverySessionDecryptFailures());

  CounterSnapshot delta() const {
    CounterSnapshot now;
    // Giving all three values replaces the initialisers, so the returned object holds differences
    // and does not read the metrics again.
    return {now.hits - hits, now.misses - misses, now.failures - failures};
  }
};

// ---- published vectors, as node B ----

class PublishedPackets : public ::testing::Test {
 protected:
  Rc<Node> nodeA = Node::fromRecord(vectorRecordA());
  Rc<Node> nodeB = Node::fromRecord(makeRecord(keyB(), 1, parseIpAddress("127.0.0.1"), 30304));
  // The published record has no port, so the sender's address is set here by hand.
  Address fromA = addr("127.0.0.1", 30303);
  // The published packets carry the standard protocol id, which has to be passed because the
  // codec's default is another one.
  Codec b{nodeB, keyB(), 16, discv5ProtocolId};

  void SetUp() override {
    // A wrong key or record would show up later only as failed decryption. A failed assertion here
    // stops the test before its body runs.
    ASSERT_EQ(toString(nodeA->id, 16), vectors()["node_ids"]["node-a"].str.substr(2));
    ASSERT_EQ(toString(nodeB->id, 16), vectors()["node_ids"]["node-b"].str.substr(2));
  }
  // Takes the place of B sending the whoareyou, whose random values must be the published ones.
  // Without the public key, B has to take the key from the record inside the handshake.
  void plant(const Json& v, bool withPubkey) {
    b.handshakes.put({nodeA->id, fromA},
                     Challenge{vectorWhoareyou(v["handshake_inputs"]),
                               withPubkey ? std::optional(nodeA->pubkey) : std::nullopt});
  }
};

TEST_F(PublishedPackets, OrdinaryPingDecodesWithTheReadKey) {
  const Json& v = packetVector(0);
  // The read key comes first and the write key second. Decoding uses only the read key, so the
  // write key can stay zero.
  b.sessions.store(nodeA->id, fromA, arr<16>(v["inputs"]["read-key"].str), AesKey{});
  auto p = b.decodePacket(fromA, hex(v["packet_hex"].str));
  ASSERT_TRUE(p.isOk()) << p.error();
  ASSERT_EQ(p.value().flag, Flag::OrdinaryMessage);
  EXPECT_EQ(p.value().srcId(), nodeA->id);
  EXPECT_EQ(p.value().requestNonce(), arr<12>(v["inputs"]["nonce"].str));
  ASSERT_TRUE(p.value().messageOpt());
  const discv5::Message& m = *p.value().messageOpt();
  EXPECT_EQ(m.kind, MessageKind::ping);
  EXPECT_EQ(toHex(m.reqId.id), "00000001");
  EXPECT_EQ(m.ping().enrSeq, 2u);
}

TEST_F(PublishedPackets, WhoareyouDecodes) {
  const Json& v = packetVector(1);
  // No session or challenge is planted, because a whoareyou is decoded without either.
  auto p = b.decodePacket(fromA, hex(v["packet_hex"].str));
  ASSERT_TRUE(p.isOk()) << p.error();
  const WhoareyouData& w = p.value().whoareyou();
  EXPECT_EQ(w.requestNonce, arr<12>(v["inputs"]["whoareyou.request-nonce"].str));
  EXPECT_EQ(w.idNonce, arr<16>(v["inputs"]["whoareyou.id-nonce"].str));
  EXPECT_EQ(w.recordSeq, 0u);
  EXPECT_EQ(w.challengeData, hex(v["inputs"]["whoareyou.challenge-data"].str));
}

TEST_F(PublishedPackets, HandshakeWithoutRecordUsesTheRememberedKey) {
  const Json& v = packetVector(2);
  plant(v, true);
  auto p = b.decodePacket(fromA, hex(v["packet_hex"].str));
  ASSERT_TRUE(p.isOk()) << p.error();
  EXPECT_EQ(p.value().srcIdHs(), nodeA->id);
  EXPECT_FALSE(p.value().node());
  EXPECT_EQ(p.value().message().ping().enrSeq, 1u);
  // A successful handshake leaves a session under the sender's id and address: B reads with the
  // key A writes with, and writes with the derived recipient key.
  EXPECT_EQ(b.sessions.loadReadKey(nodeA->id, fromA), arr<16>(v["inputs"]["read-key"].str));
  EXPECT_EQ(b.sessions.load(nodeA->id, fromA)->writeKey,
            arr<16>(v["decoded"]["derived_recipient_key"].str));
  // The challenge is used up, so the same handshake cannot be accepted twice.
  EXPECT_FALSE(b.hasHandshake({nodeA->id, fromA}));
}

TEST_F(PublishedPackets, HandshakeWithRecord) {
  const Json& v = packetVector(3);
  plant(v, false);
  auto p = b.decodePacket(fromA, hex(v["packet_hex"].str));
  ASSERT_TRUE(p.isOk()) << p.error();
  ASSERT_TRUE(p.value().node());
  EXPECT_EQ(p.value().node()->record, vectorRecordA());
  EXPECT_EQ(p.value().node()->id, nodeA->id);
  EXPECT_EQ(p.value().message().ping().enrSeq, 1u);
  EXPECT_EQ(b.sessions.loadReadKey(nodeA->id, fromA), arr<16>(v["inputs"]["read-key"].str));
}

TEST_F(PublishedPackets, HandshakeRecordWithoutPlantedChallengeFindsNone) {
  // A record inside the packet does not make up for the missing challenge, which is looked up
  // before the record counts.
  auto p = b.decodePacket(fromA, hex(packetVector(3)["packet_hex"].str));
  EXPECT_EQ(p.error(), "No challenge found: timed out or unsolicited packet");
}

TEST(PublishedPacketBuild, OrdinaryPingOnASessionAtCounterFfffffff) {
  const Json& v = packetVector(0);
  Codec a(Node::fromRecord(vectorRecordA()), keyA(), 16, discv5ProtocolId);
  NodeId idB = UInt256::parse(v["inputs"]["dest-node-id"].str, 16);
  Address toB = addr("127.0.0.1", 30304);
  // What B reads with, A writes with, so the published read key goes in as A's write key.
  auto session = makeRc<Session>(AesKey{}, arr<16>(v["inputs"]["read-key"].str));
  // The counter gives the first four nonce bytes and the random source the other eight. ffffffff
  // and eight scripted ff bytes make the published nonce of twelve, and the 32-bit counter then
  // wraps to 0.
  session->counter = 0xffffffff;
  // The store keeps this same object and not a copy, which lets the test read the advanced counter
  // back at the end.
  a.sessions.store(idB, toB, session);
  testing::ScriptedRng rng;
  rng.pushRepeated(0, 16);    // masking IV
  rng.pushRepeated(0xff, 8);  // nonce tail
  auto out = a.encodeMessagePacket(rng.fill(), idB, toB, pingMessage(2));
  EXPECT_EQ(toHex(out.packet), v["packet_hex"].str);
  EXPECT_EQ(toHex(ByteView(out.nonce)), std::string(24, 'f'));
  EXPECT_EQ(rng.left(), 0u);
  EXPECT_EQ(session->counter, 0u);
}

TEST(PublishedPacketBuild, Whoareyou) {
  const Json& v = packetVector(1);
  Codec a(Node::fromRecord(vectorRecordA()), keyA(), 16, discv5ProtocolId);
  NodeId idB = UInt256::parse(v["inputs"]["dest-node-id"].str, 16);
  Address toB = addr("127.0.0.1", 30304);
  testing::ScriptedRng rng;
  // The id nonce is drawn before the masking IV, so the script must give them in that order.
  rng.push(v["inputs"]["whoareyou.id-nonce"].str.substr(2));
  rng.pushRepeated(0, 16);
  Bytes packet = a.encodeWhoareyouPacket(
      rng.fill(), idB, toB, arr<12>(v["inputs"]["whoareyou.request-nonce"].str), 0, std::nullopt);
  EXPECT_EQ(toHex(packet), v["packet_hex"].str);
  // Sending a whoareyou also records the challenge that the answer will be checked against. This
  // must hold before the lookups below dereference the entry.
  ASSERT_TRUE(a.hasHandshake({idB, toB}));
  EXPECT_EQ(a.handshakes.find({idB, toB})->whoareyouData.challengeData,
            hex(v["inputs"]["whoareyou.challenge-data"].str));
  EXPECT_FALSE(a.handshakes.find({idB, toB})->pubkey);
}

// A new session starts at counter 0, so the rebuilt packets differ from the
// published ones in the first four nonce bytes and in the ciphertext; everything
// else of the header, the id-signature and the ephemeral key included, is equal.
TEST(PublishedPacketBuild, HandshakesAreRebuiltAndDecodeBack) {
  for (size_t i : {2, 3}) {
    const Json& v = packetVector(i);
    SCOPED_TRACE(v["name"].str);
    Codec a(Node::fromRecord(vectorRecordA()), keyA(), 16, discv5ProtocolId);
    auto nodeB = Node::fromRecord(makeRecord(keyB(), 1));
    Codec b(nodeB, keyB(), 16, discv5ProtocolId);
    Address toB = addr("127.0.0.1", 30304), fromA = addr("127.0.0.1", 30303);
    WhoareyouData w = vectorWhoareyou(v["handshake_inputs"]);
    testing::ScriptedRng rng;
    // The draws come in this order: masking IV, ephemeral secret key, then the last eight nonce
    // bytes.
    rng.pushRepeated(0, 16);
    rng.push(v["handshake_inputs"]["ephemeral-key"].str.substr(2));
    rng.pushRepeated(0xff, 8);
    Bytes packet =
        a.encodeHandshakePacket(rng.fill(), nodeB->id, toB, pingMessage(1), w, nodeB->pubkey);
    EXPECT_EQ(rng.left(), 0u);
    Bytes published = hex(v["packet_hex"].str);
    ASSERT_EQ(packet.size(), published.size());
    size_t headerEnd = 16 + 23 + v["decoded"]["authdata_size"].integer();
    // The nonce starts at packet byte 16 + 9 = 25, so its four counter bytes are 25 to 28 and are
    // left out. The ciphertext after headerEnd is not compared, since the nonce goes into it.
    for (size_t k = 0; k < headerEnd; ++k)
      if (k < 25 || k >= 29) {
        ASSERT_EQ(packet[k], published[k]) << "byte " << k;
      }
    EXPECT_EQ(a.sessions.load(nodeB->id, toB)->writeKey, arr<16>(v["inputs"]["read-key"].str));

    // A's key is given for both packets, so whether decoding yields a node depends only on the
    // record in the packet.
    b.handshakes.put({a.localNode->id, fromA}, Challenge{w, a.localNode->pubkey});
    auto p = b.decodePacket(fromA, packet);
    ASSERT_TRUE(p.isOk()) << p.error();
    EXPECT_EQ(p.value().message().ping().enrSeq, 1u);
    EXPECT_EQ(bool(p.value().node()), i == 3);
  }
}

TEST(PublishedPacketBuild, OwnProtocolIdRefusesEveryPublishedPacket) {
  // Without the fourth argument the codec expects its default protocol id. That check comes before
  // any session or challenge is looked up, so nothing needs planting.
  Codec b(Node::fromRecord(makeRecord(keyB(), 1)), keyB(), 16);
  for (const auto& v : vectors()["packets"]) {
    auto p = b.decodePacket(addr("127.0.0.1", 30303), hex(v["packet_hex"].str));
    EXPECT_EQ(p.error(), "Invalid protocol id") << v["name"].str;
  }
}

// ---- two codecs ----

class CodecPair : public ::testing::Test {
 protected:
  // Members are initialised from top to bottom, and the later ones use the earlier: keys, nodes,
  // addresses, codecs. Moving a line up would read a member that does not exist yet.
  EthPrivateKey kA = keyA(), kB = keyB();
  // The sequence 5 leaves room for a challenge that knows an older record (0 or 4) and one that
  // does not (5 or more).
  Rc<Node> nodeA = Node::fromRecord(makeRecord(kA, 5, parseIpAddress("10.0.0.1"), 9001));
  Rc<Node> nodeB = Node::fromRecord(makeRecord(kB, 5, parseIpAddress("10.0.0.2"), 9002));
  Address addrA = *nodeA->address, addrB = *nodeB->address;
  Codec a{nodeA, kA, 16}, b{nodeB, kB, 16};
  SkRngFill rng = testing::seededRng(1);

  // B challenges A, which answers with `message`: the handshake as B receives it.
  Bytes handshake(ByteView message, uint64_t recordSeq = 0, bool remembered = true) {
    // The nonce belongs to no real packet; B only echoes it. The call leaves a challenge in b and
    // a new session in a, both under the addresses above. A recordSeq below 5 makes A attach its
    // record, and `remembered` = false leaves B without A's key.
    Nonce n;
    rng(n);
    Bytes w = b.encodeWhoareyouPacket(rng, nodeA->id, addrA, n, recordSeq,
                                      remembered ? std::optional(nodeA->pubkey) : std::nullopt);
    auto p = a.decodePacket(addrB, w);
    EXPECT_TRUE(p.isOk()) << p.error();
    return a.encodeHandshakePacket(rng, nodeB->id, addrB, message, p.value().whoareyou(),
                                   nodeB->pubkey);
  }
};

TEST_F(CodecPair, HandshakeInBothRolesThenMessagesBothWays) {
  auto hs = b.decodePacket(addrA, handshake(pingMessage(5)));
  ASSERT_TRUE(hs.isOk()) << hs.error();
  EXPECT_EQ(hs.value().message().ping().enrSeq, 5u);
  auto atA = a.sessions.load(nodeB->id, addrB);
  auto atB = b.sessions.load(nodeA->id, addrA);
  ASSERT_TRUE(atA && atB);
  // The keys must cross over: what one side reads with, the other writes with. The messages that
  // follow show that both directions really use them.
  EXPECT_EQ(atA->readKey, atB->writeKey);
  EXPECT_EQ(atA->writeKey, atB->readKey);

  auto fromA =
      b.decodePacket(addrA, a.encodeMessagePacket(rng, nodeB->id, addrB, pingMessage(6)).packet);
  ASSERT_TRUE(fromA.isOk());
  EXPECT_EQ(fromA.value().messageOpt()->ping().enrSeq, 6u);
  Bytes pong = encodeMessage(PongMessage{5, addrA.ip, addrA.port}, RequestId{{0, 0, 0, 1}});
  auto fromB = a.decodePacket(addrB, b.encodeMessagePacket(rng, nodeA->id, addrA, pong).packet);
  ASSERT_TRUE(fromB.isOk());
  EXPECT_EQ(fromB.value().messageOpt()->pong().port, addrA.port);

  // The roles swapped: A challenges B on a fresh pair of codecs.
  Codec a2{nodeA, kA, 16}, b2{nodeB, kB, 16};
  // The nonce may be all zeros, as nobody matches it against a sent packet here.
  Nonce n{};
  auto w =
      b2.decodePacket(addrA, a2.encodeWhoareyouPacket(rng, nodeB->id, addrB, n, 0, nodeB->pubkey));
  Bytes h = b2.encodeHandshakePacket(rng, nodeA->id, addrA, pingMessage(1), w.value().whoareyou(),
                                     nodeA->pubkey);
  ASSERT_TRUE(a2.decodePacket(addrB, h).isOk());
  EXPECT_EQ(a2.sessions.load(nodeB->id, addrB)->readKey,
            b2.sessions.load(nodeA->id, addrA)->writeKey);
}

TEST_F(CodecPair, WithoutSessionTheMessageIsTwentyRandomBytes) {
  CounterSnapshot before;
  testing::ScriptedRng script;
  // Without a session there is no counter, so all 12 nonce bytes are drawn, between the 16 of the
  // IV and the 20 of the message. The distinct values 1, 2 and 3 show where each draw ends up.
  script.pushRepeated(1, 16);
  script.pushRepeated(2, 12);
  script.pushRepeated(3, 20);
  auto out = a.encodeMessagePacket(script.fill(), nodeB->id, addrB, pingMessage(1));
  // 16 for the IV, 23 for the static header, 32 for the sender's id and 20 for the message make
  // 91.
  EXPECT_EQ(out.packet.size(), 91u);
  EXPECT_EQ(toHex(ByteView(out.packet).last(20)), "0303030303030303030303030303030303030303");
  EXPECT_EQ(out.nonce, arr<12>("020202020202020202020202"));
  // Taken before B decodes, to keep B's own lookup out of the figures.
  auto d = before.delta();
  EXPECT_EQ(d.misses, 1);
  EXPECT_EQ(d.hits, 0);
  // The recipient has no key either: a packet without message, with that nonce.
  auto p = b.decodePacket(addrA, out.packet);
  ASSERT_TRUE(p.isOk());
  EXPECT_FALSE(p.value().messageOpt());
  EXPECT_EQ(p.value().requestNonce(), out.nonce);
  EXPECT_EQ(p.value().srcId(), nodeA->id);
}

TEST_F(CodecPair, TheSecondWhoareyouReplacesTheFirst) {
  Nonce n{};
  Bytes w1 = b.encodeWhoareyouPacket(rng, nodeA->id, addrA, n, 0, nodeA->pubkey);
  Bytes w2 = b.encodeWhoareyouPacket(rng, nodeA->id, addrA, n, 0, nodeA->pubkey);
  EXPECT_EQ(b.handshakes.size(), 1u);
  // A signs over the challenge data of the first whoareyou, while B now holds the second, which
  // has another id nonce. The failed attempt uses up the second challenge as well.
  auto first = a.decodePacket(addrB, w1).value();
  Bytes h = a.encodeHandshakePacket(rng, nodeB->id, addrB, pingMessage(1), first.whoareyou(),
                                    nodeB->pubkey);
  EXPECT_EQ(b.decodePacket(addrA, h).error(), "Invalid id-signature");
  EXPECT_FALSE(b.hasHandshake({nodeA->id, addrA}));
}

TEST_F(CodecPair, AReplayedHandshakeFindsNoChallenge) {
  Bytes h = handshake(pingMessage(1));
  ASSERT_TRUE(b.decodePacket(addrA, h).isOk());
  EXPECT_EQ(b.decodePacket(addrA, h).error(),
            "No challenge found: timed out or unsolicited packet");
}

TEST_F(CodecPair, TheRecordIsCarriedOnlyToAnOlderSequence) {
  struct Row {
    uint64_t challengeSeq;
    bool carried;
  } rows[] = {{0, true}, {4, true}, {5, false}, {6, false}};
  for (const auto& r : rows) {
    Bytes h = handshake(pingMessage(1), r.challengeSeq, true);
    Unmasked u = Unmasked::of(nodeB->id, h);
    // 34 bytes of head (id 32, signature size 1, key size 1), a 64-byte signature and a 33-byte
    // compressed key: 131 without the record.
    size_t expected = 34 + 64 + 33 + (r.carried ? nodeA->record.raw.size() : 0);
    EXPECT_EQ(u.authdata().size(), expected) << r.challengeSeq;
    auto p = b.decodePacket(addrA, h);
    ASSERT_TRUE(p.isOk()) << p.error();
    EXPECT_EQ(bool(p.value().node()), r.carried);
  }
}

TEST_F(CodecPair, StaleKeyDeletesOnlyThatEndpointsSession) {
  ASSERT_TRUE(b.decodePacket(addrA, handshake(pingMessage(1))).isOk());
  Address otherPort{addrA.ip, static_cast<uint16_t>(addrA.port + 1)};
  // Same node, other port: a separate entry, which has to survive the failure at addrA.
  b.sessions.store(nodeA->id, otherPort, AesKey{}, AesKey{});
  // A's session is replaced by one B does not know: B's key is stale.
  a.sessions.store(nodeB->id, addrB, AesKey{}, AesKey{});
  CounterSnapshot before;
  auto p =
      b.decodePacket(addrA, a.encodeMessagePacket(rng, nodeB->id, addrB, pingMessage(1)).packet);
  // A message that does not decrypt is no decoding error. The caller gets the same result as for a
  // sender without a session and can answer with a whoareyou.
  ASSERT_TRUE(p.isOk());
  EXPECT_FALSE(p.value().messageOpt());
  EXPECT_FALSE(b.sessions.load(nodeA->id, addrA));
  EXPECT_TRUE(b.sessions.load(nodeA->id, otherPort));
  auto d = before.delta();
  EXPECT_EQ(d.failures, 1);
  EXPECT_EQ(d.hits, 2);  // A's lookup and B's
}

TEST_F(CodecPair, AMessageThatDoesNotDecodeGivesItsText) {
  ASSERT_TRUE(b.decodePacket(addrA, handshake(pingMessage(1))).isOk());
  // The byte decrypts correctly and only its type is unknown. That shows the keys are still good,
  // so the session stays.
  Bytes bad{0x0b};
  auto p = b.decodePacket(addrA, a.encodeMessagePacket(rng, nodeB->id, addrB, bad).packet);
  EXPECT_EQ(p.error(), "Invalid message type");
  EXPECT_TRUE(b.sessions.load(nodeA->id, addrA));
}

// One crafted packet per failure text, in the order the decoder reaches them.
// Each row also says what the failure may change: the challenge of A at addrA is
// used up from "No challenge found" on, and only the handshake decryption
// deletes A's session at addrA. Everything else (B's session with a third node,
// A's session and challenge at another port, the counters) must stay.
TEST_F(CodecPair, FailureTableAndWhatEachFailureLeaves) {
  Address otherPort{addrA.ip, static_cast<uint16_t>(addrA.port + 1)};
  // Also serves as a wrong destination: a header masked for this id unmasks to noise at B, which
  // then finds no protocol id.
  NodeId third = u256(3);
  // B holds no key for A here. With sequence 0 the record comes along and can be tested; with 5 A
  // leaves it out and B has no key at all.
  auto withRecordSeq = [&](uint64_t seq) { return handshake(pingMessage(1), seq, false); };
  auto tamperAuthdata = [&](Bytes packet, const std::function<void(Bytes&)>& f) {
    Unmasked u = Unmasked::of(nodeB->id, packet);
    // A copy is needed because setAuthdata resizes the header that authdata() views.
    Bytes ad(u.authdata().begin(), u.authdata().end());
    f(ad);
    u.setAuthdata(ad);
    return u.pack(nodeB->id);
  };
  Bytes srcA(32);
  auto idA = toBytesBE(nodeA->id);
  std::copy(idA.begin(), idA.end(), srcA.begin());
  // The 34-byte head of a handshake: the sender's id, then the sizes of the signature and of the
  // ephemeral key.
  auto handshakeHead = [&](uint8_t sig, uint8_t eph) {
    Bytes h = srcA;
    h.push_back(sig);
    h.push_back(eph);
    return h;
  };
  // Sixteen bytes is the shortest message that passes the length check, so rows using it fail on
  // their header.
  Bytes ct16(16, 9);

  struct Row {
    const char* text;
    // A function and not ready bytes, because building a packet can store challenges and sessions;
    // it must run after the row's state is reset.
    std::function<Bytes()> packet;
    // Set for failures after the challenge lookup, where the challenge is gone even though the
    // handshake did not succeed.
    bool usesChallenge;
    bool deletesSession;
  };
  std::vector<Row> rows = {
      {"Packet size too small", [] { return Bytes(62, 0); }, false, false},
      {"Packet size too big", [] { return Bytes(1281, 0); }, false, false},
      {"Invalid protocol id",
       [&] { return a.encodeMessagePacket(rng, third, addrB, pingMessage(1)).packet; }, false,
       false},
      {"Invalid protocol version", [&] { return craft(nodeB->id, protocolId, 2, 0, srcA, ct16); },
       false, false},
      {"Invalid packet flag", [&] { return craft(nodeB->id, protocolId, 1, 3, srcA, ct16); }, false,
       false},
      {"Authdata is smaller than authdata-size indicates",
       [&] { return craft(nodeB->id, protocolId, 1, 0, Bytes(24, 0), {}, 100); }, false, false},
      {"Invalid header length for ordinary message packet",
       [&] { return craft(nodeB->id, protocolId, 1, 0, Bytes(31, 0), ct16); }, false, false},
      {"Invalid message length for ordinary message packet",
       [&] { return craft(nodeB->id, protocolId, 1, 0, srcA, Bytes(15, 0)); }, false, false},
      {"Invalid header length for whoareyou packet",
       [&] { return craft(nodeB->id, protocolId, 1, 1, Bytes(23, 0), Bytes(1, 0)); }, false, false},
      {"Invalid message length for whoareyou packet",
       [&] { return craft(nodeB->id, protocolId, 1, 1, Bytes(24, 0), Bytes(1, 0)); }, false, false},
      {"Invalid header for handshake message packet: no authdata-head",
       [&] { return craft(nodeB->id, protocolId, 1, 2, handshakeHead(0, 0), ct16); }, false, false},
      {"Invalid message length for handshake message packet",
       [&] {
         // One signature byte makes 35 bytes of authdata, more than the bare head that the
         // previous row refuses, so the 15-byte message is what fails.
         Bytes h = handshakeHead(1, 0);
         h.push_back(0);
         return craft(nodeB->id, protocolId, 1, 2, h, Bytes(15, 0));
       },
       false, false},
      {"Invalid header for handshake message packet",
       [&] {
         Bytes h = handshakeHead(64, 33);
         // The head announces 64 + 33 = 97 bytes and 96 follow, one too few.
         h.resize(h.size() + 96);
         return craft(nodeB->id, protocolId, 1, 2, h, ct16);
       },
       false, false},
      {"No challenge found: timed out or unsolicited packet",
       [&] {
         Bytes h = handshake(pingMessage(1));
         Unmasked u = Unmasked::of(nodeB->id, h);
         // handshake() has just stored this challenge. Removing it leaves a valid packet that
         // nothing matches.
         b.handshakes.take({nodeA->id, addrA});
         return u.pack(nodeB->id);
       },
       false, false},
      {"keys: raw eth public key should be 64 bytes",
       [&] { return tamperAuthdata(handshake(pingMessage(1)), [](Bytes& ad) { ad[33] = 32; }); },
       true, false},
      {"Invalid encoded ENR",
       [&] { return tamperAuthdata(withRecordSeq(0), [](Bytes& ad) { ad.back() ^= 1; }); }, true,
       false},
      {"Invalid node id: does not match node id of ENR",
       [&] {
         // A's codec briefly gets a node with A's id and key but a record signed by another key.
         // The packet then names one id and its record another. The real node must be put back,
         // since later rows use the same codec.
         Rc<Node> saved = a.localNode;
         auto other = makeRc<Node>();
         other->id = nodeA->id;
         other->pubkey = nodeA->pubkey;
         other->record = makeRecord(EthKeyPair::random(rng).seckey, 9);
         a.localNode = other;
         Bytes h = withRecordSeq(0);
         a.localNode = saved;
         return h;
       },
       true, false},
      {"Missing ENR in handshake packet", [&] { return withRecordSeq(5); }, true, false},
      {"secp: signature must be 64 bytes",
       [&] {
         // The size drops from 64 to 63 and one signature byte goes with it, so the ephemeral key
         // still begins where the head says and only the signature is wrong.
         return tamperAuthdata(handshake(pingMessage(1)), [](Bytes& ad) {
           ad[32] = 63;
           ad.erase(ad.begin() + 34);
         });
       },
       true, false},
      {"Invalid id-signature",
       [&] { return tamperAuthdata(handshake(pingMessage(1)), [](Bytes& ad) { ad[40] ^= 1; }); },
       true, false},
      {"Decryption of message failed in handshake packet",
       [&] {
         Bytes h = handshake(pingMessage(1));
         // The last byte belongs to the GCM tag. Header and signature stay intact, so decryption
         // is the first step to fail.
         h.back() ^= 1;
         return h;
       },
       true, true},
      {"Invalid message type", [&] { return handshake(Bytes{0x0b}); }, true, false},
  };

  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // The state the row must leave alone or change as documented.
    b.handshakes.clear();
    // The keys 1, 2 and 3 differ, so the checks below can tell which session they found.
    b.sessions.store(third, addrA, AesKey{1}, AesKey{1});
    b.sessions.store(nodeA->id, addrA, AesKey{2}, AesKey{2});
    b.sessions.store(nodeA->id, otherPort, AesKey{3}, AesKey{3});
    Bytes packet = r.packet();
    Nonce n{};
    (void)b.encodeWhoareyouPacket(rng, nodeA->id, otherPort, n, 0, std::nullopt);
    // Counts the challenge at the other port and, if building the packet left one, that at addrA:
    // 2 must then fall to 1, while rows without one stay at 1.
    size_t challenges = b.handshakes.size();
    // Taken after the packet is built, because encoding a message looks up a session and would
    // count as a hit or miss.
    CounterSnapshot before;

    auto p = b.decodePacket(addrA, packet);
    ASSERT_TRUE(p.isErr());
    EXPECT_EQ(p.error(), r.text);

    auto d = before.delta();
    // Counters do not go down, so a zero sum means that none of the three moved. A failed
    // handshake decryption is not counted as a session failure either.
    EXPECT_EQ(d.hits + d.misses + d.failures, 0);
    EXPECT_TRUE(b.hasHandshake({nodeA->id, otherPort}));
    // Holds in every row: the challenge was used up, taken away or not stored at all.
    EXPECT_FALSE(b.hasHandshake({nodeA->id, addrA}));
    EXPECT_EQ(b.handshakes.size(), challenges - (r.usesChallenge ? 1 : 0));
    EXPECT_EQ(b.sessions.loadReadKey(third, addrA), AesKey{1});
    EXPECT_EQ(b.sessions.loadReadKey(nodeA->id, otherPort), AesKey{3});
    // In the last row the message decrypts but does not decode, and the planted session must still
    // be there: keys from a handshake replace it only once the message is good.
    if (r.deletesSession)
      EXPECT_FALSE(b.sessions.load(nodeA->id, addrA));
    else
      EXPECT_EQ(b.sessions.loadReadKey(nodeA->id, addrA), AesKey{2});
  }
}

// The receiver unmasks in two pieces (static header, then authdata) with one
// key stream; near the counter's wrap both pieces must still line up.
TEST_F(CodecPair, HeadersUnmaskAcrossTheCounterWrap) {
  ASSERT_TRUE(b.decodePacket(addrA, handshake(pingMessage(1))).isOk());
  for (const char* iv : {"0102030405060708090a0b0cfffffffe", "ffffffffffffffffffffffffffffffff"}) {
    testing::ScriptedRng script;
    script.push(iv);
    // A session exists, so only eight nonce bytes are drawn after the IV. The header is 23 + 32 =
    // 55 bytes long: the static part ends inside the second block, and with the first IV the wrap
    // comes at byte 32, within the authdata.
    script.pushRepeated(7, 8);
    Bytes packet = a.encodeMessagePacket(script.fill(), nodeB->id, addrB, pingMessage(9)).packet;
    auto p = b.decodePacket(addrA, packet);
    ASSERT_TRUE(p.isOk()) << p.error();
    ASSERT_TRUE(p.value().messageOpt()) << iv;
    EXPECT_EQ(p.value().messageOpt()->ping().enrSeq, 9u);
  }
}

TEST_F(CodecPair, PacketSizeLimits) {
  // 71 bytes are IV, static header and sender id, so the packet is exactly 1280 bytes, the largest
  // accepted. B has no session for it, which gives a packet without a message.
  Bytes big = craft(nodeB->id, protocolId, 1, 0, toBytesBE(nodeA->id), Bytes(1280 - 71, 7));
  ASSERT_EQ(big.size(), 1280u);
  auto p = b.decodePacket(addrA, big);
  ASSERT_TRUE(p.isOk()) << p.error();
  EXPECT_FALSE(p.value().messageOpt());
  Bytes w = b.encodeWhoareyouPacket(rng, nodeA->id, addrA, Nonce{}, 0, std::nullopt);
  // The smallest packet: 16 + 23 + 24 bytes. One byte less is refused as too small.
  EXPECT_EQ(w.size(), 63u);
  EXPECT_TRUE(a.decodePacket(addrB, w).isOk());
}

TEST_F(CodecPair, NoChallengeAtAnotherPort) {
  Bytes h = handshake(pingMessage(1));
  Address otherPort{addrA.ip, static_cast<uint16_t>(addrA.port + 1)};
  EXPECT_EQ(b.decodePacket(otherPort, h).error(),
            "No challenge found: timed out or unsolicited packet");
  // A packet from the wrong port does not use up the challenge, so the real sender can still
  // answer it.
  EXPECT_TRUE(b.hasHandshake({nodeA->id, addrA}));
}

TEST(PacketDeathTest, ReadingAnotherFlagsFieldIsADefect) {
  Packet p(WhoareyouData{});
  // The check ends the process, so the statement runs in a child process, whose error output must
  // match this text.
  EXPECT_DEATH((void)p.message(),
               "field 'message' is not accessible for type 'Packet' using 'flag = Whoareyou'");
}

}  // namespace
}  // namespace ravo
