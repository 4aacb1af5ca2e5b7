/*
 * Covers the key handling of the mix builder: a configured key is decoded from hexadecimal and its
 * public key derived, while a missing key is generated anew in build(). Records come back behind a
 * pointer, so the tests compare their fields and also the pointers themselves.
 */
#include "ravo/factory/conf_builder/mix_conf_builder.h"

#include <gtest/gtest.h>

#include "foundation/bytes.h"

namespace ravo {
namespace {

const std::string kKeyHex = "f0e1d2c3b4a5968778695a4b3c2d1e0f00112233445566778899aabbccddeeff";

// Decodes the same text independently of the builder, giving the value its result is compared
// with.
Curve25519Key keyBytes() {
  return intoCurve25519Key(hexToSeqByte(kKeyHex));
}

TEST(MixConfBuilder, DisabledWithAKeyAndNodesBuildsNothing) {
  auto b = MixConfBuilder::init();
  b.withMixKey(kKeyHex);
  b.withMixNodes({MixNodePubInfo{"/ip4/127.0.0.1/tcp/60000", {}}});
  EXPECT_TRUE(b.build().value().isErr());
  b.withEnabled(false);
  EXPECT_TRUE(b.build().value().isErr());
}

TEST(MixConfBuilder, AConfiguredKeyWithOrWithoutPrefixGivesTheSamePair) {
  // The "zz" case shows that text after 64 good digits is ignored rather than refused.
  for (const std::string& text : {kKeyHex, "0x" + kKeyHex, "0X" + kKeyHex, kKeyHex + "zz"}) {
    auto b = MixConfBuilder::init();
    b.withEnabled(true);
    b.withMixKey(text);
    auto conf = b.build().value().value();
    EXPECT_EQ(conf->mixKey, keyBytes()) << text;
    EXPECT_EQ(conf->mixPubKey, Curve25519::publicKey(keyBytes()));
    EXPECT_TRUE(conf->mixnodes.empty());
  }
}

TEST(MixConfBuilder, AKeyOfAnotherLengthIsRefusedWithoutShowingIt) {
  // Lengths are counted in decoded bytes: 62 digits give 31, two extra digits give 33, and a "g"
  // at index 40 leaves 20 good bytes before it. An empty text is an error too, not a request for a
  // generated key.
  const std::string cases[] = {
      "",
      "0x",
      kKeyHex.substr(0, 62),
      kKeyHex + "00",
      kKeyHex.substr(0, 63),
      kKeyHex.substr(0, 40) + "g" + kKeyHex.substr(41),
      "x" + kKeyHex,
  };
  for (const auto& text : cases) {
    auto b = MixConfBuilder::init();
    b.withEnabled(true);
    b.withMixKey(text);
    auto r = b.build();
    ASSERT_TRUE(r.isErr()) << text;
    EXPECT_EQ(r.error(), "invalid mix key: expected 32 bytes");
  }
}

TEST(MixConfBuilder, WithoutAKeyEveryBuildIsANewIdentity) {
  auto b = MixConfBuilder::init();
  b.withEnabled(true);
  std::vector<MixNodePubInfo> nodes{MixNodePubInfo{"/ip4/127.0.0.1/tcp/60000", keyBytes()}};
  b.withMixNodes(nodes);
  auto one = b.build().value().value();
  auto two = b.build().value().value();
  // The key is made in build(), not in init(), so one builder gives two identities.
  EXPECT_NE(one->mixKey, two->mixKey);
  EXPECT_EQ(one->mixPubKey, Curve25519::publicKey(one->mixKey));
  EXPECT_EQ(two->mixPubKey, Curve25519::publicKey(two->mixKey));
  EXPECT_EQ(one->mixnodes, nodes);
  EXPECT_NE(one.get(), two.get());
}

}  // namespace
}  // namespace ravo
