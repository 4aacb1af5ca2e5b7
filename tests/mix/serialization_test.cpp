/*
 * Checks the byte layout of the mix wire types by round trips and by the exact error text for
 * wrong sizes. The init functions take fields of any length, and it is serialize that refuses a
 * bad one, so a malformed object can exist until then. The sizes nest: 32 + 576 + 16 bytes make
 * the 624-byte header, a routing block of 94 + 2 + 16 bytes plus 464 bytes fills the 576-byte
 * beta, and the header plus a 3984-byte payload makes the 4608-byte packet. Lists of reply blocks
 * and the cursor-based reader are checked at the end.
 */
#include "mix/serialization.h"

#include <gtest/gtest.h>

#include "mix_test_support.h"

namespace ravo::mix {
namespace {

Bytes filled(size_t n, uint8_t v) {
  return Bytes(n, v);
}

TEST(MixSerialization, HeaderChecksFieldsInOrder) {
  struct Row {
    size_t alpha, beta, gamma;
    const char* error;
  };
  // The first wrong field decides the error. Row one has three bad sizes and reports alpha, row
  // two has a bad beta and gamma and reports beta.
  const Row rows[] = {
      {31, 575, 15, "Alpha must be exactly 32 bytes"},
      {32, 352, 15, "Beta must be exactly 576 bytes"},
      {32, 576, 17, "Gamma must be exactly 16 bytes"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(serialize(Header::init(Bytes(r.alpha), Bytes(r.beta), Bytes(r.gamma))).error(), r.error);
  }
  auto h = Header::init(filled(32, 1), filled(576, 2), filled(16, 3));
  auto bytes = serialize(h).value();
  ASSERT_EQ(bytes.size(), headerSize);
  // A whole packet parses as a header: its first 624 bytes.
  bytes.resize(packetSize, 9);
  auto back = Header::deserialize(bytes).value();
  EXPECT_EQ(back.getHeader(), h.getHeader());
  // Despite the word "exactly" in the message, only too few bytes are refused here; the longer
  // input above was accepted.
  EXPECT_EQ(Header::deserialize(Bytes(623)).error(), "Serialized header must be exactly 624 bytes");
}

TEST(MixSerialization, Hops) {
  // Emptiness is a matter of content: 94 zero bytes equal a default Hop, and a default Hop
  // serializes to 94 zeros.
  EXPECT_TRUE(Hop::init(Bytes(94)).isEmpty());
  EXPECT_EQ(serialize(Hop{}).value(), Bytes(94));
  EXPECT_TRUE(Hop::deserialize(Bytes(94)).value().isEmpty());
  auto h = Hop::init(filled(94, 7));
  EXPECT_EQ(Hop::deserialize(serialize(h).value()).value(), h);
  EXPECT_EQ(serialize(Hop::init(Bytes(93, 1))).error(), "MultiAddress must be exactly 94 bytes");
  EXPECT_EQ(Hop::deserialize(Bytes(95)).error(), "MultiAddress must be exactly 94 bytes");
}

TEST(MixSerialization, RoutingInfo) {
  auto hop = Hop::init(filled(94, 7));
  struct Row {
    Hop addr;
    size_t delay, gamma, beta;
    const char* error;
  };
  // The delay is checked before gamma and gamma before beta, as the first two rows also carry a
  // beta one byte short. An error from the hop gets a prefix of its own.
  const Row rows[] = {
      {hop, 3, 15, 463, "Delay must be exactly 2 bytes"},
      {hop, 2, 15, 463, "Gamma must be exactly 16 bytes"},
      {hop, 2, 16, 576, "Beta must be exactly 464 bytes"},
      {Hop::init(Bytes(5, 1)), 2, 16, 464, "Serialize hop error: MultiAddress must be exactly 94 bytes"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(serialize(RoutingInfo::init(r.addr, Bytes(r.delay), Bytes(r.gamma), Bytes(r.beta))).error(),
              r.error);
  }
  auto info = RoutingInfo::init(hop, Bytes{0, 2}, filled(16, 3), filled(464, 4));
  auto bytes = serialize(info).value();
  ASSERT_EQ(bytes.size(), betaSize);
  // A hop decodes 688 bytes: the 576 of beta plus 112 more. Taking off its own 112-byte block
  // leaves 464 + 112 = 576 bytes, so the beta passed on has full length again.
  bytes.resize(routingViewSize, 5);
  auto back = RoutingInfo::deserialize(bytes).value();
  EXPECT_EQ(back.addr, hop);
  EXPECT_EQ(back.delay, (Bytes{0, 2}));
  EXPECT_EQ(back.gamma, filled(16, 3));
  Bytes nextBeta = filled(464, 4);
  nextBeta.resize(576, 5);
  EXPECT_EQ(back.beta, nextBeta);
  EXPECT_EQ(RoutingInfo::deserialize(Bytes(576)).error(), "Data must be exactly 688 bytes");
}

TEST(MixSerialization, MessageAndPacket) {
  EXPECT_EQ(serialize(Message::init(Bytes(3967))).error(), "Message must be exactly 3968 bytes");
  auto m = serialize(Message::init(filled(3968, 6))).value();
  // Serializing puts 16 zero bytes before the content. The last hop later tests them to detect a
  // damaged payload.
  EXPECT_EQ(Bytes(m.begin(), m.begin() + 16), Bytes(16));
  EXPECT_EQ(Message::deserialize(m).value().content, filled(3968, 6));
  EXPECT_EQ(Message::deserialize(Bytes(3983)).error(), "Serialized message must be exactly 3984 bytes");

  auto p = SphinxPacket::init(Header::init(filled(32, 1), filled(576, 2), filled(16, 3)), filled(3984, 4));
  auto bytes = serialize(p).value();
  ASSERT_EQ(bytes.size(), packetSize);
  auto back = SphinxPacket::deserialize(bytes).value();
  EXPECT_EQ(back.header.getHeader(), p.header.getHeader());
  EXPECT_EQ(back.payload, p.payload);
  EXPECT_EQ(SphinxPacket::deserialize(Bytes(4607)).error(), "Sphinx packet size must be exactly 4608 bytes");
  EXPECT_EQ(SphinxPacket::deserialize(Bytes(4609)).error(), "Sphinx packet size must be exactly 4608 bytes");
  p.header.gamma.pop_back();
  EXPECT_EQ(serialize(p).error(), "Serialize sphinx packet header error: Gamma must be exactly 16 bytes");
}

// Gives each field its own fill value, so swapped or shifted fields show up: v = 9 yields hop 9,
// alpha 10, beta 11, gamma 12 and key 13. Zero yields an empty hop. The secret is left unset.
SURB surbOf(uint8_t v) {
  SURB s;
  s.hop = v == 0 ? Hop{} : Hop::init(filled(94, v));
  s.header = Header::init(filled(32, v + 1), filled(576, v + 2), filled(16, v + 3));
  s.key.fill(v + 4);
  return s;
}

// The layout is one count byte, the SURBs back to back, then the message. The count is written
// even when it is zero.
TEST(MixSerialization, SurbLists) {
  Bytes msg = toBytes("hello");
  EXPECT_EQ(serializeMessageWithSURBs(msg, {}).value(), (Bytes{0, 'h', 'e', 'l', 'l', 'o'}));
  std::vector<SURB> surbs{surbOf(0), surbOf(9)};
  auto bytes = serializeMessageWithSURBs(msg, surbs).value();
  ASSERT_EQ(bytes.size(), 1 + 2 * surbSize + msg.size());
  auto [back, rest] = extractSURBs(bytes).value();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(rest, msg);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back[i].hop, surbs[i].hop);
    EXPECT_EQ(back[i].header.getHeader(), surbs[i].header.getHeader());
    EXPECT_EQ(back[i].key, surbs[i].key);
    // The secrets are not part of the serialized form, so an extracted SURB has none.
    EXPECT_TRUE(back[i].secret.isErr());
  }
  EXPECT_EQ(serializeMessageWithSURBs(msg, std::vector<SURB>(6, surbOf(1))).error(), "too many SURBs");
  auto badHeader = surbOf(1);
  badHeader.header.beta.pop_back();
  EXPECT_EQ(serializeMessageWithSURBs(msg, {badHeader}).error(), "Beta must be exactly 576 bytes");

  struct Row {
    Bytes input;
    const char* error;
  };
  // The count byte still says two. This cut keeps the first SURB whole and ends 100 bytes into the
  // second.
  Bytes truncated(bytes.begin(), bytes.begin() + 1 + surbSize + 100);
  // Ends one byte short of the first SURB's 16-byte key.
  Bytes noKey(bytes.begin(), bytes.begin() + 1 + hopAddressSize + headerSize + 15);
  // The count is checked before the length: {6} has no SURB data at all, yet reports too many
  // SURBs.
  const Row rows[] = {
      {{}, "not enough data"},
      {{6}, "too many SURBs"},
      {{255, 1, 2}, "too many SURBs"},
      {{1}, "not enough data"},
      {truncated, "not enough data"},
      {noKey, "not enough data"},
  };
  for (const auto& r : rows) EXPECT_EQ(extractSURBs(r.input).error(), r.error) << r.input.size();
  auto empty = extractSURBs(Bytes{0}).value();
  EXPECT_TRUE(empty.first.empty());
  EXPECT_TRUE(empty.second.empty());
}

// The cursor moves only on success: after the failed read of two bytes, the third byte is still
// there to be read. Without a size the rest is taken, and at the end that is an empty result, not
// an error.
TEST(MixSerialization, ReadBytes) {
  Bytes d{1, 2, 3};
  size_t at = 0;
  EXPECT_EQ(readBytes(d, at, 2).value(), (Bytes{1, 2}));
  EXPECT_EQ(readBytes(d, at, 2).error(), "not enough data");
  EXPECT_EQ(readBytes(d, at).value(), (Bytes{3}));
  EXPECT_EQ(at, 3u);
  EXPECT_TRUE(readBytes(d, at).value().empty());
}

}  // namespace
}  // namespace ravo::mix
