/*
 * Checks how a peer id is built from a key, read from and written to its binary, base58 and
 * protobuf forms, and compared. An id is a multihash: a short key encoding is stored inside it
 * whole and can be taken out again, while a longer one is replaced by its SHA-256 digest.
 * Published vectors fix the results first, then tables probe the size boundary and malformed
 * input. Parsing is tested both through the calls that return a result with an error text and
 * through those that fill an existing id and return a bool.
 */
#include "libp2p/peerid.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "libp2p/key_test_support.h"

namespace ravo {
namespace {

using testing::hex;

TEST(PeerId, PublishedVectors) {
  auto doc = testing::loadJson("libp2p/peer_ids.json");
  for (const auto& v : doc["keys"]) {
    const std::string& type = v["key_type"].str;
    SCOPED_TRACE(type);
    PublicKey key;
    ASSERT_TRUE(init(key, hex(v["public_key_protobuf_hex"].str)));
    auto pid = PeerId::init(key);
    ASSERT_TRUE(pid.isOk());
    EXPECT_EQ(toHex(pid.value().data), v["peer_id_multihash_hex"].str);
    EXPECT_EQ(toString(pid.value()), v["peer_id_base58btc"].str);
    auto parsed = PeerId::init(std::string_view(v["peer_id_base58btc"].str));
    ASSERT_TRUE(parsed.isOk());
    EXPECT_EQ(parsed.value(), pid.value());
    EXPECT_TRUE(match(parsed.value(), key));
    bool inlined = v["multihash"].str == "identity";
    EXPECT_EQ(hasPublicKey(pid.value()), inlined);
    // An inlined key costs two header bytes, code and length, before its encoding; a digest gives
    // 2 + 32 = 34 bytes.
    EXPECT_EQ(pid.value().data.size(), inlined ? 2 + getBytes(key).value().size() : 34u);
    PublicKey back;
    EXPECT_EQ(extractPublicKey(pid.value(), back), inlined);
    if (inlined) {
      EXPECT_TRUE(back == key);
      // Base58btc writes each leading zero byte as '1', and the identity multihash code is 0x00.
      EXPECT_EQ(toString(pid.value())[0], '1');
    }
  }
  for (const auto& e : doc["decoding_examples"]) {
    SCOPED_TRACE(e["description"].str);
    auto pid = PeerId::init(std::string_view(e["base58btc"].str));
    ASSERT_TRUE(pid.isOk());
    EXPECT_EQ(toHex(pid.value().data), e["multihash_hex"].str);
  }
}

TEST(PeerId, FromPrivateKeys) {
  auto rng = testing::testRng("peer ids");
  // A raw Ed25519 key has 32 bytes, its protobuf framing adds 4 and the multihash header 2, which
  // makes 38. A compressed Secp256k1 key is one byte longer. The ECDSA encoding is too long to
  // inline, so its id is a digest of fixed size.
  struct Case {
    PKScheme scheme;
    size_t size;
  } cases[] = {{PKScheme::Ed25519, 38}, {PKScheme::Secp256k1, 39}, {PKScheme::ECDSA, 34}};
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.scheme));
    auto key = PrivateKey::random(c.scheme, *rng).value();
    auto pid = PeerId::init(key).value();
    EXPECT_EQ(pid.data.size(), c.size);
    EXPECT_TRUE(validate(pid));
    EXPECT_TRUE(match(pid, getPublicKey(key).value()));
    EXPECT_FALSE(match(pid, getPublicKey(PrivateKey::random(*rng)).value()));
  }
  EXPECT_EQ(PeerId::init(PrivateKey()).error(), "invalid private key");
  EXPECT_EQ(PeerId::init(PublicKey()).error(), "peerid: failed to get bytes from given key");
}

// 42 bytes is the longest encoding kept inline: the header 00 2a is the identity code and the
// length 42. One byte more switches to 12 20, SHA2-256 with a 32-byte digest.
TEST(PeerId, InlineKeyBoundary) {
  auto at42 = PeerId::fromKeyEncoding(Bytes(42, 7));
  EXPECT_EQ(at42.data.size(), 44u);
  EXPECT_EQ(toHex(ByteView(at42.data).first(2)), "002a");
  EXPECT_TRUE(hasPublicKey(at42));
  auto at43 = PeerId::fromKeyEncoding(Bytes(43, 7));
  EXPECT_EQ(at43.data.size(), 34u);
  EXPECT_EQ(toHex(ByteView(at43.data).first(2)), "1220");
  EXPECT_FALSE(hasPublicKey(at43));
  PublicKey k;
  EXPECT_FALSE(extractPublicKey(at42, k));  // 42 bytes of 7 are no key encoding
}

TEST(PeerId, BinaryFormTable) {
  // The header declares 32 bytes whatever `digest` is, so 31 gives a truncated hash and 33 a
  // complete one with a byte left over.
  auto sha = [](size_t digest) {
    Bytes b = {0x12, 0x20};
    b.resize(2 + digest, 0xAA);
    return b;
  };
  // Here the declared length, 0x10, agrees with the 16 bytes that follow, so the refusal comes
  // from the wrong digest size for SHA2-256 and not from a truncated input.
  Bytes short16 = {0x12, 0x10};
  short16.resize(18, 0xAA);
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
  } cases[] = {
      {"sha2-256", sha(32), true},
      {"digest one short", sha(31), false},
      {"trailing byte kept", sha(33), true},
      {"sha2-256 with 16 bytes", short16, false},
      {"identity", hex("0003010203"), true},
      {"overlong length varint", hex("008000"), false},
      {"overlong code varint", hex("800000"), false},
      {"unknown hash code", hex("0701aa"), false},
      {"one byte", hex("00"), false},
      {"empty", {}, false},
      {"identity of nothing", hex("0000"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The id starts with a known value so that the failing cases can show that a refused input
    // leaves the target as it was.
    PeerId pid{hex("1234")};
    EXPECT_EQ(init(pid, c.bytes), c.ok);
    if (c.ok) {
      EXPECT_EQ(pid.data, c.bytes);
      EXPECT_TRUE(validate(pid));
    } else {
      EXPECT_EQ(pid.data, hex("1234"));
      EXPECT_EQ(PeerId::init(ByteView(c.bytes)).error(), "peerid: incorrect PeerId binary form");
    }
  }
  EXPECT_FALSE(validate(PeerId{}));
}

TEST(PeerId, TextFormTable) {
  const std::string good = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {good, true},
      {"", false},
      {good.substr(0, 20) + "0" + good.substr(21), false},
      {good.substr(0, 20) + "O" + good.substr(21), false},
      {good.substr(0, 20) + "I" + good.substr(21), false},
      {good.substr(0, 20) + "l" + good.substr(21), false},
      {good.substr(0, good.size() - 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PeerId pid;
    EXPECT_EQ(init(pid, std::string_view(c.text)), c.ok);
    if (c.ok) {
      EXPECT_EQ(toString(pid), c.text);
    } else {
      EXPECT_EQ(PeerId::init(std::string_view(c.text)).error(), "peerid: incorrect PeerId string");
    }
  }
}

TEST(PeerId, ShortLog) {
  PeerId longId =
      PeerId::init(std::string_view("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N")).value();
  // The short form is the first three characters, a '*' and the last six, ten in all.
  EXPECT_EQ(shortLog(longId), "QmY*Wjhx5N");
  // Two bytes print as at most three base58 characters.
  PeerId tiny{hex("0000")};
  EXPECT_EQ(shortLog(tiny), toString(tiny));
  EXPECT_LE(toString(tiny).size(), 10u);
}

TEST(PeerId, OrderingEqualityAndHashing) {
  PeerId a{hex("0001")}, b{hex("000100")}, c{hex("0002")};
  // The first differing byte decides, and its difference is the result; with a common prefix the
  // difference in length is. So 0001 against 000100 gives 2 - 3 = -1.
  EXPECT_LT(cmp(a, b), 0);
  EXPECT_EQ(cmp(a, b), -1);
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(b < c);
  EXPECT_EQ(cmp(c, a), 1);
  // Bytes compare as unsigned: 0xff - 0x00 is 255, where signed bytes would give -1 and reverse
  // the order.
  EXPECT_EQ(cmp(PeerId{hex("ff")}, PeerId{hex("00")}), 255);
  EXPECT_EQ(cmp(a, PeerId{hex("0001")}), 0);
  // The third id equals `a` and must hash alike too, or the set would hold three.
  std::unordered_set<PeerId> set{a, b, PeerId{hex("0001")}};
  EXPECT_EQ(set.size(), 2u);
}

TEST(PeerId, ProtobufField) {
  auto pid = PeerId::fromKeyEncoding(Bytes(36, 1));
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, pid);
  // A SHA2-256 header that announces 16 bytes with none after it: a well-formed protobuf field,
  // but no valid id.
  write(pb, 2, ByteView(hex("1210")));
  ProtoBuffer rd = initProtoBuffer(pb.buffer);
  PeerId out;
  EXPECT_TRUE(getField(rd, 1, out).value());
  EXPECT_EQ(out, pid);
  // A field that is present but holds a bad id is an error, while an absent field, as number 3
  // below, is a successful read of false.
  EXPECT_EQ(getField(rd, 2, out).error(), ProtoError::IncorrectBlob);
  EXPECT_FALSE(getField(rd, 3, out).value());
}

}  // namespace
}  // namespace ravo
