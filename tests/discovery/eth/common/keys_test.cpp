/*
 * Exercises secp256k1 keys, signatures, shared secrets and addresses, comparing results with fixed
 * hex, error texts and two JSON vector files. Most tests start from the one secret that key()
 * returns, and their expected digits belong to it. Input length decides how bytes are parsed: the
 * first tests pin which lengths are accepted, cut or refused, and later ones rely on that when
 * they pass 65-byte signatures or strip a prefix byte. Signing is deterministic, so signatures can
 * be compared byte for byte.
 */
#include "discovery/eth/common/keys.h"

#include <gtest/gtest.h>

#include "discovery/eth/common/addresses.h"
#include "foundation/uint256.h"
#include "json_lite.h"
#include "libp2p/crypto/util.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::Json;

// The same digits are repeated in the hex and random-draw tests, and the expected public key and
// its text prefix derive from them, so all of these change together.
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
  // Input past 64 bytes is cut, not refused: the trailing 0xEE has no effect on the key.
  Bytes longer(raw.begin(), raw.end());
  longer.push_back(0xEE);
  EXPECT_EQ(EthPublicKey::fromRaw(longer).value(), pub);

  // Length picks the parser. 63 and 32 bytes fit neither form; 33 bytes go to the compressed
  // parser, where the prefix 5 is neither 2 nor 3; 64 zero bytes have the right length, but (0, 0)
  // is not on y² = x³ + 7.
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
  // The coordinates move by one byte: x is read as 04 ca 63 ... and the last byte of y falls off,
  // so the pair is no curve point.
  std::copy(raw.begin(), raw.end(), serialised.begin() + 1);
  EXPECT_EQ(EthPublicKey::fromRaw(serialised).error(), "secp: cannot parse public key");
}

TEST(EthKeys, PrivateKeyForms) {
  EXPECT_EQ(EthPrivateKey::fromRaw(Bytes(31, 1)).error(),
            "secp: raw private key should be 32 bytes");
  // A secret must lie in 1 to n - 1, which rules out zero and, since n is below 2^256 - 1, all
  // ones.
  EXPECT_EQ(EthPrivateKey::fromRaw(Bytes(32, 0)).error(), "secp: invalid private key");
  EXPECT_EQ(EthPrivateKey::fromRaw(Bytes(32, 0xFF)).error(), "secp: invalid private key");
}

TEST(EthKeys, SignAndVerify) {
  EthPrivateKey k = key();
  Bytes msg = toBytes("content");
  EthSignatureNR a = signNR(k, ByteView(msg));
  // Equal results show that the message overload hashes with keccak256 before signing.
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
  // Here r and s are both above the group order, so parsing itself fails, before any verification.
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
    // Byte-wise subtraction from the least significant end. In the last byte, 0x41 minus an s byte
    // of 0x50 is -15, so 241 is stored and 1 is borrowed from the next byte.
    int d = kOrder[i] - raw[32 + i] - borrow;
    borrow = d < 0;
    flipped[32 + i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  // Parsing must succeed, as s' is still below n; the refusal comes from verify.
  auto twin = EthSignatureNR::fromRaw(flipped).value();
  EXPECT_FALSE(verify(twin, ByteView(msg), k.toPublicKey()));
}

// The group order n, big-endian.
const Bytes kOrder =
    hexToSeqByte("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");

TEST(EthKeys, PrivateKeyFromHex) {
  const std::string digits = "b71c71a67e1177ad4e901695e1b4b9ee17ae16c6668d313eac2f96dbcda3f291";
  std::string upper = digits;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  for (const std::string& text : {digits, "0x" + digits, "0X" + upper, upper}) {
    auto k = EthPrivateKey::fromHex(text);
    ASSERT_TRUE(k.isOk()) << text;
    EXPECT_EQ(k.value().key.data, key().key.data);
  }
  // The text never echoes the input: callers show it, and the input is a key.
  for (const std::string& bad :
       {digits.substr(0, 62), digits + "00", "0x" + digits + "0", "g" + digits.substr(1),
        std::string(), std::string("0x"), std::string(64, '0'), toHex(kOrder)}) {
    // The all-zero text and n are well-formed 64-digit hex and fail on range; the others fail on
    // length or on a non-hex digit. All share one error text.
    auto k = EthPrivateKey::fromHex(bad);
    ASSERT_TRUE(k.isErr()) << bad.size();
    EXPECT_EQ(k.error(), "secp: invalid private key hex");
  }
}

TEST(EthKeys, RandomDrawsUntilAValidSecret) {
  Bytes valid = hexToSeqByte("b71c71a67e1177ad4e901695e1b4b9ee17ae16c6668d313eac2f96dbcda3f291");
  // Zero and n are both out of range, so only the third draw is taken. A fourth draw would make
  // at() throw.
  std::vector<Bytes> script = {Bytes(32, 0), kOrder, valid};
  size_t draws = 0;
  EthKeyPair pair = EthKeyPair::random([&](std::span<uint8_t> out) {
    // ASSERT_EQ needs a function returning void, and on failure leaves only this lambda, not the
    // test.
    ASSERT_EQ(out.size(), 32u);
    std::copy(script.at(draws).begin(), script.at(draws).end(), out.begin());
    ++draws;
  });
  EXPECT_EQ(draws, 3u);
  EXPECT_EQ(pair.seckey.key.data, key().key.data);
  EXPECT_EQ(pair.pubkey, key().toPublicKey());

  auto rng = newRng().value();
  EthKeyPair a = EthKeyPair::random(*rng);
  EthKeyPair b = EthKeyPair::random(*rng);
  EXPECT_NE(a.seckey.key.data, b.seckey.key.data);
  EXPECT_EQ(a.pubkey, a.seckey.toPublicKey());
}

TEST(EthKeys, SigningIsDeterministic) {
  EthPrivateKey k = key();
  for (const char* text : {"", "content", "another message"}) {
    Hash32 digest = keccak256(toBytes(text));
    auto r1 = sign(k, digest).toRaw();
    auto r2 = sign(k, digest).toRaw();
    EXPECT_EQ(r1, r2);
    // The last byte is the recovery id, 0 to 3; fromRaw below ignores it and reads the first 64
    // bytes.
    EXPECT_LE(r1[64], 3);
    EXPECT_EQ(signNR(k, digest).toRaw(), signNR(k, digest).toRaw());
    // The same nonce: the recoverable form is the compact one plus the id.
    EXPECT_TRUE(std::equal(r1.begin(), r1.begin() + 64, signNR(k, digest).toRaw().begin()));
    auto nr = EthSignatureNR::fromRaw(r1).value();
    EXPECT_TRUE(verify(nr, digest, k.toPublicKey()));
  }
}

TEST(EthKeys, EcdhBothWays) {
  auto rng = newRng().value();
  for (int i = 0; i < 8; ++i) {
    EthKeyPair a = EthKeyPair::random(*rng);
    EthKeyPair b = EthKeyPair::random(*rng);
    auto ab = ecdhSharedSecretFull(a.seckey, b.pubkey);
    EXPECT_EQ(ab, ecdhSharedSecretFull(b.seckey, a.pubkey));
    EXPECT_TRUE(ab.data[0] == 0x02 || ab.data[0] == 0x03);
    // It is a point on the curve, not a hash.
    EXPECT_TRUE(EthPublicKey::fromRaw(ab.data).isOk());
  }
  // Agreement between both sides would not reveal an error they share, so a fixed vector pins the
  // actual bytes.
  auto vectors = Json::parse(testing::readFile(testing::testdataPath("discv5/wire_vectors.json")));
  const Json& v = vectors["crypto"]["ecdh"];
  auto sk = EthPrivateKey::fromHex(v["secret-key"].str).value();
  auto pk = EthPublicKey::fromRaw(hexToSeqByte(v["public-key"].str)).value();
  EXPECT_EQ(to0xHex(ByteView(ecdhSharedSecretFull(sk, pk).data)), v["shared-secret"].str);
}

TEST(EthKeys, TextForms) {
  std::string text = toString(key().toPublicKey());
  // 64 bytes give 128 digits, without 0x or a format byte: the text starts at x, the digits after
  // 03 in the compressed form.
  EXPECT_EQ(text.size(), 128u);
  EXPECT_EQ(text.substr(0, 10), "ca634cae0d");
  EXPECT_EQ(EthPublicKey::fromRaw(hexToSeqByte(text)).value(), key().toPublicKey());
}

// Wycheproof's r‖s cases through `fromRaw` and `verify` over SHA-256 digests.
// Two differences from its verdicts, both by design: a valid signature whose s
// lies in the upper half is refused (signatures are not normalised), and a
// signature longer than 64 bytes is read by its first 64.
TEST(EthKeys, WycheproofP1363) {
  auto doc = Json::parse(testing::readFile(
      testing::testdataPath("wycheproof/ecdsa_secp256k1_sha256_p1363_test.json")));
  // n is odd, so the division rounds down to (n - 1) / 2, the largest s that verify accepts.
  UInt256 half = UInt256::parse(toHex(kOrder), 16) / u256(2);
  int checked = 0, highS = 0;
  for (const auto& group : doc["testGroups"]) {
    Bytes uncompressed = hexToSeqByte(group["publicKey"]["uncompressed"].str);
    // Drops the leading format byte; left in place, it would be read as part of x.
    auto pub = EthPublicKey::fromRaw(ByteView(uncompressed).subspan(1));
    ASSERT_TRUE(pub.isOk());
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(t["tcId"].integer());
      Bytes sigBytes = hexToSeqByte(t["sig"].str);
      Bytes msg = hexToSeqByte(t["msg"].str);
      bool expected = t["result"].str == "valid";
      if (sigBytes.size() > 64) {
        // What the first 64 bytes say: valid only if the group lists them as a
        // valid signature of the same message.
        expected = false;
        // 128 hex digits are the first 64 bytes.
        for (const auto& u : group["tests"])
          if (u["msg"].str == t["msg"].str && u["result"].str == "valid" &&
              u["sig"].str == t["sig"].str.substr(0, 128))
            expected = true;
      }
      if (expected && sigBytes.size() >= 64) {
        UInt256 s = UInt256::parse(toHex(ByteView(sigBytes).subspan(32, 32)), 16);
        if (half < s) {
          expected = false;
          ++highS;
        }
      }
      auto sig = EthSignatureNR::fromRaw(sigBytes);
      // The Hash32 overload of verify takes the digest as it is, which lets SHA-256 stand where
      // the message overload would apply keccak256.
      Hash32 digest;
      auto h = sha256(msg);
      std::copy(h.begin(), h.end(), digest.data.begin());
      // A signature that does not parse counts as refused, and value() is reached only after
      // isOk().
      bool got = sig.isOk() && verify(sig.value(), digest, pub.value());
      EXPECT_EQ(got, expected);
      ++checked;
    }
  }
  // Pins the number of cases in the vector file, so that a file read as empty or cut short cannot
  // pass; replacing the file means updating it.
  EXPECT_EQ(checked, 242);
  EXPECT_GT(highS, 0);
}

TEST(EthAddresses, FromKeysAndText) {
  EthAddress a = to<EthAddress>(key().toPublicKey());
  Hash32 h = keccak256(key().toPublicKey().toRaw());
  // An address is the last 20 bytes of the 32-byte hash, hence the offset 12.
  EXPECT_EQ(to0xHex(a), "0x" + toHex(ByteView(h.data).subspan(12)));
  EXPECT_EQ(EthAddress::fromHex(to0xHex(a)), a);
  EXPECT_EQ(toString(EthAddress{}), "0x" + std::string(40, '0'));
  struct Case {
    std::string in;
    const char* error;
  } cases[] = {
      {"0x" + std::string(39, 'a'), "hex string too short"},
      {"0x" + std::string(41, 'a'), "hex string too long"},
      {"0x" + std::string(39, 'a') + "z", "z is not a hexadecimal character"},
  };
  for (const auto& c : cases) {
    try {
      EthAddress::fromHex(c.in);
      // Reached only when fromHex did not throw.
      ADD_FAILURE() << c.in;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.msg(), c.error);
    }
  }
}

}  // namespace
}  // namespace ravo
