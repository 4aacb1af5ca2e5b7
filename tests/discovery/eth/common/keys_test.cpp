#include "discovery/eth/common/keys.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

EthPrivateKey key() {
  return EthPrivateKey::fromRaw(
             hexToSeqByte("b71c71a67e1177ad4e901695e1b4b9ee17ae16c6668d313eac2f96dbcda3f291"))
      .value();
}

TEST(EthKeys, PublicKeyForms) {
  EthPublicKey pub = key().toPublicKey();
  auto compressed = pub.toRawCompressed();
  auto raw = pub.toRaw();
  EXPECT_EQ(toHex(ByteView(compressed)),
            "03ca634cae0d49acb401d8a4c6b6fe8c55b70d115bf400769cc1400f3258cd3138");
  EXPECT_EQ(EthPublicKey::fromRaw(compressed).value(), pub);
  EXPECT_EQ(EthPublicKey::fromRaw(raw).value(), pub);
  Bytes longer(raw.begin(), raw.end());
  longer.push_back(0xEE);
  EXPECT_EQ(EthPublicKey::fromRaw(longer).value(), pub);

  struct Case {
    Bytes in;
    const char* error;
  } cases[] = {
      {Bytes(63, 1), "keys: raw eth public key should be 64 bytes"},
      {Bytes(32, 1), "keys: raw eth public key should be 64 bytes"},
      {Bytes(33, 5), "secp: public key format not recognised"},
      {Bytes(64, 0), "secp: cannot parse public key"},
  };
  for (const auto& c : cases) EXPECT_EQ(EthPublicKey::fromRaw(c.in).error(), c.error);
  // A 65-byte uncompressed serialisation is read as 64 raw bytes.
  Bytes serialised(65, 0x04);
  std::copy(raw.begin(), raw.end(), serialised.begin() + 1);
  EXPECT_EQ(EthPublicKey::fromRaw(serialised).error(), "secp: cannot parse public key");
}

TEST(EthKeys, PrivateKeyForms) {
  EXPECT_EQ(EthPrivateKey::fromRaw(Bytes(31, 1)).error(),
            "secp: raw private key should be 32 bytes");
  EXPECT_EQ(EthPrivateKey::fromRaw(Bytes(32, 0)).error(), "secp: invalid private key");
  EXPECT_EQ(EthPrivateKey::fromRaw(Bytes(32, 0xFF)).error(), "secp: invalid private key");
}

TEST(EthKeys, SignAndVerify) {
  EthPrivateKey k = key();
  Bytes msg = toBytes("content");
  EthSignatureNR a = signNR(k, ByteView(msg));
  EthSignatureNR b = signNR(k, keccak256(msg));
  EXPECT_EQ(a.toRaw(), b.toRaw());
  EXPECT_TRUE(verify(a, ByteView(msg), k.toPublicKey()));
  Bytes other = toBytes("contenu");
  EXPECT_FALSE(verify(a, ByteView(other), k.toPublicKey()));

  auto raw = a.toRaw();
  Bytes withV(raw.begin(), raw.end());
  withV.push_back(1);
  EXPECT_EQ(EthSignatureNR::fromRaw(withV).value().toRaw(), raw);
  EXPECT_EQ(EthSignatureNR::fromRaw(Bytes(63, 1)).error(), "secp: signature must be 64 bytes");
  EXPECT_EQ(EthSignatureNR::fromRaw(Bytes(64, 0xFF)).error(), "secp: cannot parse signaure");

  // The high-S twin of a valid signature does not verify.
  static const uint8_t kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
                                     0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0, 0x3B,
                                     0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
  // s' = n - s
  std::array<uint8_t, 64> flipped = raw;
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = kOrder[i] - raw[32 + i] - borrow;
    borrow = d < 0;
    flipped[32 + i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  auto twin = EthSignatureNR::fromRaw(flipped).value();
  EXPECT_FALSE(verify(twin, ByteView(msg), k.toPublicKey()));
}

}  // namespace
}  // namespace ravo
