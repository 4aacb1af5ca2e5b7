/*
 * Exercises secp256k1 keys and signatures: parsing from raw bytes and hex, derivation of public
 * keys, deterministic DER signatures and the refusal of signatures with a high S. Most tests are
 * tables whose expected error text is empty for success, which errorOf makes comparable in one
 * line. Some tests write the data member of a key or signature directly, to reach values that the
 * parsers or sign would not produce. The last test runs a file of Wycheproof vectors and adjusts
 * its verdicts to the low-S rule.
 */
#include "libp2p/crypto/secp.h"

#include <gtest/gtest.h>

#include "libp2p/key_test_support.h"

namespace ravo {
namespace {

using testing::hex;

// The group order n.
const char* kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
// A fixed secret below the group order, shared by the tables, so each accepted spelling must lead
// back to these 32 bytes.
const char* kKey = "e8f32e723decf4051aefac8e2c93c9c5b214313817cdb01a1494b917c8436b35";

// Gives the error text of a failed result and an empty string for a successful one, so a table row
// with "" expects success.
std::string errorOf(const auto& r) {
  return r.isErr() ? r.error() : "";
}

// A raw secret needs at least 32 bytes and only the first 32 are read, so the 33-byte row yields
// the same key. The value must lie from 1 to n - 1, which rules out zero and n itself.
TEST(Secp256k1, SecretKeyFromRawTable) {
  struct Case {
    const char* name;
    Bytes input;
    std::string error;
  } cases[] = {
      {"31 bytes", Bytes(31, 1), "secp: raw private key should be 32 bytes"},
      {"32 bytes", hex(kKey), ""},
      {"33 bytes", hex(std::string(kKey) + "ff"), ""},
      {"zero", Bytes(32, 0), "secp: invalid private key"},
      {"the group order", hex(kOrder), "secp: invalid private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SkSecretKey::fromRaw(c.input);
    EXPECT_EQ(errorOf(r), c.error);
    if (r.isOk()) {
      EXPECT_EQ(getBytes(r.value()), hex(kKey));
    }
  }
}

// Hex is decoded before the length is judged. Dropping one digit leaves 63, an odd number that is
// no hex string; dropping two leaves 62, which decode to 31 bytes and fail on length instead.
TEST(Secp256k1, SecretKeyFromHexTable) {
  std::string key = kKey;
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {key, ""},
      {"0x" + key, ""},
      {"0X" + key, ""},
      {key.substr(1), "secp: cannot parse hex string"},
      {key.substr(0, 10) + "zz" + key.substr(12), "secp: cannot parse hex string"},
      {key.substr(2), "secp: raw private key should be 32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = SkSecretKey::fromHex(c.text);
    EXPECT_EQ(errorOf(r), c.error);
    if (r.isOk()) {
      EXPECT_EQ(getBytes(r.value()), hex(kKey));
    }
  }
}

TEST(Secp256k1, PublicKeyParsingTable) {
  auto pub = getPublicKey(SkSecretKey::fromHex(kKey).value());
  Bytes compressed = getBytes(pub);
  ASSERT_EQ(compressed.size(), 33u);
  // toString gives the uncompressed form in hex: 04, then 32 bytes of X and 32 of Y.
  Bytes full = hex(toString(pub));
  Bytes hybrid = full;
  // The hybrid form has the uncompressed layout, but its first byte also tells the parity of Y: 06
  // for even, 07 for odd. Byte 64 is the last of Y, so its lowest bit is that parity.
  hybrid[0] = static_cast<uint8_t>(0x06 | (full[64] & 1));
  Bytes longer = compressed;
  // 40 bytes is neither length. The prefix selects the compressed form, which reads 33 bytes and
  // ignores the rest.
  longer.resize(40, 0xAB);
  Bytes wrongPrefix = compressed;
  wrongPrefix[0] = 0x05;
  // The error depends on how far parsing gets. Under 33 bytes the length is at fault; an unknown
  // prefix has its own message; a known prefix with too few bytes, or with an X that is on no
  // point, cannot be parsed. X = 0 is such a value, because 7 has no square root in the field.
  struct Case {
    const char* name;
    Bytes input;
    std::string error;
  } cases[] = {
      {"compressed", compressed, ""},
      {"uncompressed", full, ""},
      {"hybrid", hybrid, ""},
      {"compressed with trailing bytes", longer, ""},
      {"uncompressed with trailing bytes",
       [&] {
         Bytes b = full;
         b.push_back(0);
         return b;
       }(),
       ""},
      {"32 bytes", Bytes(compressed.begin(), compressed.begin() + 32),
       "secp: public key must be 33 or 65 bytes"},
      {"empty", {}, "secp: public key must be 33 or 65 bytes"},
      {"64 bytes starting 04", Bytes(full.begin(), full.begin() + 64),
       "secp: cannot parse public key"},
      {"prefix 05", wrongPrefix, "secp: public key format not recognised"},
      {"x of no point", hex("02" + std::string(64, '0')), "secp: cannot parse public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkPublicKey k;
    auto r = init(k, c.input);
    EXPECT_EQ(errorOf(r), c.error);
    if (r.isOk()) {
      // Each accepted form must give the same key and the same text, whatever form it was read
      // from.
      EXPECT_TRUE(k == pub);
      EXPECT_EQ(toString(k), toString(pub));
    }
  }
  EXPECT_EQ(toString(pub).size(), 130u);
  EXPECT_EQ(toString(pub).substr(0, 2), "04");
  EXPECT_EQ(toString(pub), toHex(full));
  EXPECT_EQ(errorOf(SkPublicKey::fromHex("0x" + toHex(compressed))), "");
  EXPECT_EQ(errorOf(SkPublicKey::fromHex("abc")), "secp: cannot parse hex string");
}

TEST(Secp256k1, SignaturesAreDeterministicDerAndVerify) {
  auto rng = testing::testRng("secp");
  for (int i = 0; i < 20; ++i) {
    auto key = SkSecretKey::random(*rng);
    auto pub = getPublicKey(key);
    Bytes pubBytes = getBytes(pub);
    EXPECT_TRUE(pubBytes[0] == 0x02 || pubBytes[0] == 0x03);
    // Message lengths run from 0 to 247 in steps of 13, so the first round signs an empty message.
    Bytes msg(static_cast<size_t>(i * 13));
    rng->generate(msg);
    auto sig = sign(key, msg);
    Bytes der = getBytes(sig);
    EXPECT_LE(der.size(), SkDerSignatureMaxSize);
    EXPECT_EQ(der[0], 0x30);
    // Signing the same message again must give the same bytes, so no fresh randomness may enter
    // the signature.
    EXPECT_EQ(getBytes(sign(key, msg)), der);
    // An empty destination is allowed: the call still returns the length needed.
    EXPECT_EQ(toBytes(sig, {}), der.size());
    SkSignature parsed;
    ASSERT_TRUE(init(parsed, der).isOk());
    EXPECT_TRUE(verify(parsed, msg, pub));
    Bytes other = msg;
    other.push_back(1);
    EXPECT_FALSE(verify(parsed, other, pub));
    EXPECT_FALSE(verify(parsed, msg, getPublicKey(SkSecretKey::random(*rng))));
  }
}

TEST(Secp256k1, HighSSignaturesAreRefused) {
  auto key = SkSecretKey::fromHex(kKey).value();
  auto msg = toBytes("malleable");
  auto sig = sign(key, msg);
  // The compact form is R in the first 32 bytes and S in the last 32, both big-endian.
  uint8_t compact[64];
  ASSERT_EQ(
      secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact, &sig.data), 1);
  // s' = n - s
  Bytes n = hex(kOrder);
  // Subtracts byte by byte from the least significant end. With a last byte of S of 0x50, 65 - 80
  // = -15 is stored as 241 and 1 is borrowed from the next byte. S is below n, so nothing is
  // borrowed past the first byte.
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int v = n[i] - compact[32 + i] - borrow;
    borrow = v < 0;
    compact[32 + i] = static_cast<uint8_t>(v + (borrow ? 256 : 0));
  }
  // The parser takes an S in the upper half, and (R, n - S) satisfies the plain ECDSA equation for
  // the same message. The refusal below therefore comes from the low-S rule in verify.
  SkSignature flipped;
  ASSERT_EQ(
      secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &flipped.data, compact), 1);
  EXPECT_FALSE(verify(flipped, msg, getPublicKey(key)));
}

TEST(Secp256k1, SignatureParsingTable) {
  auto sig = sign(SkSecretKey::fromHex(kKey).value(), toBytes("x"));
  uint8_t compact[64];
  ASSERT_EQ(
      secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact, &sig.data), 1);
  // The compact row holds the same signature as the first row but has no DER framing. 3000 is a
  // well-formed sequence that lacks both integers.
  struct Case {
    const char* name;
    Bytes input;
    std::string error;
  } cases[] = {
      {"der", getBytes(sig), ""},
      {"empty", {}, "secp: DER signature too short"},
      {"compact form", Bytes(compact, compact + 64), "secp: cannot parse DER signature"},
      {"sequence only", hex("3000"), "secp: cannot parse DER signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkSignature s;
    EXPECT_EQ(errorOf(init(s, c.input)), c.error);
  }
}

// A secret is valid exactly when a public key derives from it; a record
// written past the parsers (its bytes are public) may hold any value.
TEST(Secp256k1, ValidityOfASecretTable) {
  struct Case {
    const char* name;
    Bytes raw;
    bool valid;
  } cases[] = {
      {"a key", hex(kKey), true},
      {"one", hex(std::string(62, '0') + "01"), true},
      {"the group order minus one",
       hex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140"), true},
      {"zero", Bytes(32, 0), false},
      {"the group order", hex(kOrder), false},
      {"all ones", Bytes(32, 0xff), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SkSecretKey key;
    // Copies straight into the record, since fromRaw would turn the invalid values away before
    // isValid could see them.
    std::copy(c.raw.begin(), c.raw.end(), key.data.begin());
    EXPECT_EQ(isValid(key), c.valid);
    if (c.valid) {
      // Derivation is tried for valid secrets only, and must agree with the key that went through
      // the parser.
      EXPECT_EQ(getPublicKey(key), getPublicKey(SkSecretKey::fromRaw(c.raw).value()));
    }
  }
}

TEST(Secp256k1, RandomRetriesInvalidCandidates) {
  int calls = 0;
  // random accepts a callable that fills the span it is given, which lets the test script the
  // candidates.
  auto key = SkSecretKey::random([&](std::span<uint8_t> buf) {
    ++calls;
    // zero, then the group order, then a valid key
    Bytes b = calls == 1 ? Bytes(32, 0) : calls == 2 ? hex(kOrder) : hex(kKey);
    std::copy(b.begin(), b.end(), buf.begin());
  });
  // Two candidates were rejected, and the drawing stopped at the first valid one.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(getBytes(key), hex(kKey));
}

// With a source that yields only zeros, random must give up and end the process instead of looping
// for ever.
TEST(Secp256k1DeathTest, AGeneratorThatNeverGivesAKeyIsADefect) {
  EXPECT_DEATH(
      SkSecretKey::random([](std::span<uint8_t> buf) { std::fill(buf.begin(), buf.end(), 0); }),
      "RNG not giving random enough bytes, can't create valid key");
}

TEST(Secp256k1, Wycheproof) {
  auto doc = testing::loadJson("wycheproof/ecdsa_secp256k1_sha256_test.json");
  size_t count = 0, highS = 0;
  for (const auto& g : doc["testGroups"]) {
    SkPublicKey key;
    ASSERT_TRUE(init(key, hex(g["publicKey"]["uncompressed"].str)).isOk());
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()) + " " + t["comment"].str);
      ++count;
      SkSignature sig;
      bool parsed = init(sig, hex(t["sig"].str)).isOk();
      bool ok = parsed && verify(sig, hex(t["msg"].str), key);
      bool expected = t["result"].str == "valid";
      // Signatures with S in the upper half are valid ECDSA but refused here;
      // the library tells them apart by normalising.
      if (expected && parsed) {
        SkSignature normal;
        // Normalising returns 1 when it had to change S, that is, when S was in the upper half.
        // The result goes into a separate object because only the return value matters.
        if (secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &normal.data,
                                                &sig.data)) {
          expected = false;
          ++highS;
        }
      }
      EXPECT_EQ(ok, expected);
    }
  }
  EXPECT_EQ(count, 463u);
  // Shows that the file does contain high-S signatures, so the exception above was really
  // exercised.
  EXPECT_GT(highS, 0u);
}

}  // namespace
}  // namespace ravo
