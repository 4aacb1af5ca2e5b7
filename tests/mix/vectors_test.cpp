// Our packets, peels, reply blocks, chunks and addresses against the vectors of
// the independent generator in tools/mix-vectors.
#include <gtest/gtest.h>

#include "mix/fragmentation.h"
#include "mix/mix_message.h"
#include "mix/sphinx.h"
#include "mix/utils.h"
#include "mix_test_support.h"

namespace ravo::mix {
namespace {

using ravo::testing::Json;
using testing::hex;

// Reads and parses the whole file at each call, so a test that needs several sections keeps one
// document. The path comes from a macro set outside this code.
Json vectors() {
  return Json::parse(ravo::testing::readFile(RAVO_MIX_VECTORS));
}

FieldElement fe(const Json& j) {
  return bytesToFieldElement(hex(j.str)).value();
}

std::vector<FieldElement> fes(const Json& j) {
  std::vector<FieldElement> out;
  for (const auto& e : j) out.push_back(fe(e));
  return out;
}

// Flattens the secrets in hop order so they can be compared in one go with joined, which does the
// same for a list of hex strings. Three secrets give 96 bytes.
Bytes toBytes(const std::vector<FieldElement>& v) {
  Bytes out;
  for (const auto& e : v) out.insert(out.end(), e.begin(), e.end());
  return out;
}

Bytes joined(const Json& j) {
  Bytes out;
  for (const auto& e : j) {
    auto b = hex(e.str);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// Returns the same scalar and key on each call, however often it is asked. The forward test relies
// on this: computeAlpha and wrapInSphinxPacket both draw, and both have to arrive at the same
// packet. Without a key argument the key is all zeros, and a given one must not decode to more
// than 16 bytes.
SphinxRandom fixed(const Json& ephemeral, const Json& key = {}) {
  FieldElement x = fe(ephemeral);
  Key16 k{};
  if (!key.str.empty()) std::ranges::copy(hex(key.str), k.begin());
  return SphinxRandom{[x]() -> Result<FieldElement, std::string> { return ok(x); },
                      [k]() -> Result<Key16, std::string> { return ok(k); }};
}

// The cast keeps the low 16 bits, so the delays in the vectors have to lie between 0 and 65535.
std::vector<uint16_t> delaysOf(const Json& j) {
  std::vector<uint16_t> d;
  for (const auto& e : j) d.push_back(static_cast<uint16_t>(e.integer()));
  return d;
}

TEST(MixVectors, ForwardPacket) {
  // Plain auto copies the section, so v does not depend on the temporary document.
  auto v = vectors()["forward"];
  auto priv = fes(v["mix_private_keys"]), pub = fes(v["mix_public_keys"]);
  // Checks that the key pairs belong together first; otherwise each later mismatch would be hard
  // to place.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Curve25519::publicKey(priv[i]), pub[i]);
  std::vector<Hop> hops;
  for (size_t i = 0; i < 3; ++i) {
    hops.push_back(testing::hopOf(v["hop_addresses"][i].str));
    EXPECT_EQ(hops.back().getHop(), hex(v["hops"][i].str));
  }
  Hop dest = testing::hopOf(v["destination_address"].str);
  EXPECT_EQ(dest.getHop(), hex(v["destination"].str));
  auto delays = delaysOf(v["delays"]);
  auto random = fixed(v["ephemeral"]);
  auto message = Message::init(hex(v["message"].str));

  // Compares each building step with its own vector before the whole packet, so the first failure
  // tells which step went wrong.
  auto alpha = computeAlpha(pub, random).value();
  EXPECT_EQ(alpha.first, fe(v["alphas"][0]));
  EXPECT_EQ(toBytes(alpha.second), joined(v["shared_secrets"]));
  EXPECT_EQ(computeFillerStrings(alpha.second).value(), hex(v["filler"].str));
  auto bg = computeBetaGamma(alpha.second, hops, delays, dest, SURBIdentifier{}).value();
  EXPECT_EQ(bg.first, hex(v["betas"][0].str));
  EXPECT_EQ(Bytes(bg.second.begin(), bg.second.end()), hex(v["gammas"][0].str));
  EXPECT_EQ(computeDelta(alpha.second, message).value(), hex(v["delta"].str));
  Bytes packet = wrapInSphinxPacket(message, pub, delays, hops, dest, random).value();
  // Stops the test on a mismatch, as peeling a wrong packet would only add follow-up failures.
  ASSERT_EQ(packet, hex(v["packet"].str));

  // One store serves all three nodes here. That works because each hop derives a different tag; if
  // two were equal, the later node would report a duplicate.
  TagManager tags(64);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& want = v["peeled"][i];
    auto got = processSphinxPacket(SphinxPacket::deserialize(packet).value(), priv[i], tags).value();
    if (want["status"].str == "intermediate") {
      ASSERT_EQ(got.status, ProcessingStatus::Intermediate);
      EXPECT_EQ(got.nextHop.getHop(), hex(want["next_hop"].str));
      EXPECT_EQ(got.delayMs, want["delay"].integer());
      ASSERT_EQ(got.serializedSphinxPacket, hex(want["packet"].str));
      // Each hop sees the alpha the sender computed for it.
      EXPECT_EQ(Bytes(got.serializedSphinxPacket.begin(), got.serializedSphinxPacket.begin() + 32),
                hex(v["alphas"][i + 1].str));
      // The next node gets our own output, which has just been found equal to the vector.
      packet = got.serializedSphinxPacket;
    } else {
      ASSERT_EQ(got.status, ProcessingStatus::Exit);
      EXPECT_EQ(got.destination.getHop(), hex(want["destination"].str));
      EXPECT_EQ(got.messageChunk, hex(want["message"].str));
    }
  }
}

TEST(MixVectors, ReplyBlock) {
  auto doc = vectors();
  auto f = doc["forward"], v = doc["surb"];
  auto priv = fes(f["mix_private_keys"]), pub = fes(f["mix_public_keys"]);
  std::vector<FieldElement> rPub;
  std::vector<Hop> rHops;
  // The order holds indices into the forward nodes, so the reply path reuses their keys and
  // addresses. If it began with 2, the first reply hop would be pub[2] and hop address 2.
  for (const auto& i : v["order"]) {
    rPub.push_back(pub[i.integer()]);
    rHops.push_back(testing::hopOf(f["hop_addresses"][i.integer()].str));
  }
  SURBIdentifier id;
  std::ranges::copy(hex(v["id"].str), id.begin());
  auto surb = createSURB(rPub, delaysOf(v["delays"]), rHops, id, fixed(v["ephemeral"], v["key"])).value();
  EXPECT_EQ(serialize(surb.header).value(), hex(v["header"].str));
  EXPECT_EQ(toBytes(surb.secret.value()), joined(v["shared_secrets"]));
  // An empty message with one SURB gives the count byte and the SURB, 1 + 734 bytes, so skipping
  // the first byte leaves the SURB alone.
  Bytes carried = serializeMessageWithSURBs({}, {surb}).value();
  EXPECT_EQ(Bytes(carried.begin() + 1, carried.end()), hex(v["serialized"].str));

  auto answer = Message::init(hex(v["answer"].str));
  Bytes packet = useSURB(surb.header, surb.key, answer).value();
  ASSERT_EQ(packet, hex(v["reply_packet"].str));
  TagManager tags(64);
  for (size_t step = 0; step < 3; ++step) {
    SCOPED_TRACE(step);
    const auto& want = v["peeled"][step];
    // The private key has to follow the same order as the public keys above; using step as the
    // index would pick the wrong node and fail the MAC.
    auto node = v["order"][step].integer();
    auto got = processSphinxPacket(SphinxPacket::deserialize(packet).value(), priv[node], tags).value();
    if (want["status"].str == "intermediate") {
      ASSERT_EQ(got.status, ProcessingStatus::Intermediate);
      EXPECT_EQ(got.nextHop.getHop(), hex(want["next_hop"].str));
      EXPECT_EQ(got.delayMs, want["delay"].integer());
      ASSERT_EQ(got.serializedSphinxPacket, hex(want["packet"].str));
      packet = got.serializedSphinxPacket;
    } else {
      ASSERT_EQ(got.status, ProcessingStatus::Reply);
      EXPECT_EQ(Bytes(got.id.begin(), got.id.end()), hex(want["id"].str));
      EXPECT_EQ(got.delta_prime, hex(want["delta_prime"].str));
      // At the last node the payload still carries the layers added on the way. The key and
      // secrets of the block's creator remove them, and the result is compared with both the
      // vector and the original answer.
      auto opened = processReply(surb.key, surb.secret.value(), got.delta_prime).value();
      EXPECT_EQ(opened, hex(v["opened"].str));
      EXPECT_EQ(opened, answer.content);
    }
  }
}

TEST(MixVectors, ChunksAndMixMessages) {
  auto v = vectors()["chunks"];
  PeerId peer = PeerId::init(ByteView(hex(v["peer_id"].str))).value();
  // The time is an input like the peer id, taken from the vectors and not from the clock, so that
  // the sequence number reproduces.
  int64_t now = v["unix_ms"].integer();
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["codec"].str);
    auto m = MixMessage::init(hex(c["body"].str), c["codec"].str);
    Bytes bytes = serialize(m).value();
    EXPECT_EQ(bytes, hex(c["mix_message"].str));
    EXPECT_EQ(MixMessage::deserialize(bytes).value(), m);
    auto chunk = padMessage(bytes, peer, now);
    EXPECT_EQ(chunk.seqNo, static_cast<uint32_t>(c["seqno"].integer()));
    EXPECT_EQ(serialize(chunk).value(), hex(c["chunk"].str));
    // Goes the other way from the vector's chunk instead of our own, so decoding is tested
    // independently of padMessage.
    EXPECT_EQ(unpadMessage(MessageChunk::deserialize(hex(c["chunk"].str)).value()).value(), bytes);
  }
}

// Checks both directions against the stored bytes, since a round trip alone would miss an error
// made the same way in encoding and decoding.
TEST(MixVectors, HopAddresses) {
  auto doc = vectors();
  for (const auto& a : doc["addresses"]) {
    SCOPED_TRACE(a["address"].str);
    EXPECT_EQ(multiAddrToBytes(a["address"].str).value(), hex(a["bytes"].str));
    EXPECT_EQ(bytesToMultiAddr(hex(a["bytes"].str)).value(), a["address"].str);
  }
}

}  // namespace
}  // namespace ravo::mix
