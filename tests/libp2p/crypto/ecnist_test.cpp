/*
 * Tests ECDSA on P-256, P-384 and P-521: key encodings, decoding of good and bad input, signing
 * and verifying. OpenSSL serves as a second implementation in both directions, reading keys and
 * checking signatures made here and the reverse, and Wycheproof supplies the hostile signatures.
 * sign and verify hash with SHA-256 whatever the curve, so vectors made with another hash go
 * through verifyDigest instead. Decoding failures appear as Asn1Error, and missing or unsupported
 * keys as EcError.
 */
#include "libp2p/crypto/ecnist.h"

#include <gtest/gtest.h>

#include <cstring>

#include "libp2p/crypto/util.h"
#include "libp2p/key_test_support.h"
#include "libp2p/openssl_oracle.h"

namespace ravo {
namespace {

using testing::hex;

// Sizes are in bytes. An uncompressed point is the 04 marker and two coordinates as long as the
// scalar, so P-256 has 1 + 2 * 32 = 65. spki is the length of the whole DER public key: 26 header
// bytes and the point give 91 for P-256.
struct CurveCase {
  EcCurve curve;
  const char* opensslName;
  size_t point, scalar, spki;
};
const CurveCase kCurves[] = {
    {EcCurve::Secp256r1, "P-256", 65, 32, 91},
    {EcCurve::Secp384r1, "P-384", 97, 48, 120},
    {EcCurve::Secp521r1, "P-521", 133, 66, 158},
};

EcPrivateKey newKey(EcCurve curve, std::string_view label = "ec") {
  auto rng = testing::testRng(label);
  return EcPrivateKey::random(curve, *rng).value();
}

TEST(Ecdsa, KeySizesAndEncodingsPerCurve) {
  for (const auto& c : kCurves) {
    SCOPED_TRACE(c.opensslName);
    auto key = newKey(c.curve);
    EXPECT_EQ(key.data()->len, c.scalar);
    auto pub = getPublicKey(key).value();
    // Must stop the test on failure, since the next line indexes into the point.
    ASSERT_EQ(pub.point().size(), c.point);
    EXPECT_EQ(pub.point()[0], 0x04);
    auto der = getBytes(pub).value();
    EXPECT_EQ(der.size(), c.spki);
    EcPublicKey back;
    ASSERT_TRUE(init(back, der).isOk());
    EXPECT_TRUE(back == pub);
    EXPECT_EQ(getBytes(back).value(), der);
    EXPECT_EQ(toString(pub).size(), 2 * c.point);
  }
}

TEST(Ecdsa, P256EncodingsHaveTheStandardLayout) {
  auto key = newKey(EcCurve::Secp256r1);
  auto priv = getBytes(key).value();
  EXPECT_EQ(priv.size(), 121u);
  // 30 77 opens a SEQUENCE of 119 bytes, which with its two header bytes makes 121. 02 01 01 is
  // the version, and 04 20 announces the 32-byte scalar.
  EXPECT_EQ(toHex(ByteView(priv).first(7)), "30770201010420");
  auto pub = getBytes(getPublicKey(key).value()).value();
  // Two nested SEQUENCE headers, the OIDs for an EC public key and for P-256, then a BIT STRING
  // with no unused bits. These take 26 bytes; the 27th is the 04 that starts the point.
  EXPECT_EQ(toHex(ByteView(pub).first(27)),
            "3059301306072a8648ce3d020106082a8648ce3d030107034200"
            "04");
  auto p521 = getBytes(getPublicKey(newKey(EcCurve::Secp521r1)).value()).value();
  // The BIT STRING of a P-521 point needs the two-byte length form 81 86.
  EXPECT_EQ(toHex(ByteView(p521).subspan(21, 3)), "038186");
  // One byte less than needed. toBytes still succeeds and returns the full length of 121, but
  // leaves the buffer untouched, so a caller has to compare the returned length with its buffer
  // size before using the content.
  Bytes small(120, 0xEE);
  EXPECT_EQ(toBytes(key, small).value(), 121u);
  EXPECT_EQ(small, Bytes(120, 0xEE));
}

// A SubjectPublicKeyInfo with the given algorithm content and point.
Bytes spki(std::initializer_list<ByteView> oids, ByteView point) {
  Asn1Composite algo(Asn1Tag::Sequence);
  for (auto o : oids) algo.write(Asn1Tag::Oid, o);
  // A composite is finished before it is written into its parent. Nothing here checks that the
  // OIDs fit the point, which lets the table below pair them wrongly.
  algo.finish();
  Asn1Composite outer(Asn1Tag::Sequence);
  outer.write(algo);
  outer.write(Asn1Tag::BitString, point);
  outer.finish();
  Asn1Buffer b;
  b.write(outer);
  b.finish();
  return b.buffer();
}

TEST(Ecdsa, PublicKeyDecodingTable) {
  auto pub = getPublicKey(newKey(EcCurve::Secp256r1)).value();
  Bytes point(pub.point().begin(), pub.point().end());
  Bytes compressed(point.begin(), point.begin() + 33);
  // The compressed form keeps x and replaces y by its parity: 02 for even, 03 for odd, taken from
  // the last byte of y at index 64. It names the same point correctly and must still be refused.
  compressed[0] = static_cast<uint8_t>(0x02 | (point[64] & 1));
  Bytes offCurve = point;
  // Only the lowest bit of y changes, so length and marker stay right and the row tests the curve
  // equation itself.
  offCurve[64] ^= 1;
  static constexpr uint8_t kSecp256k1Oid[] = {0x2B, 0x81, 0x04, 0x00, 0x0A};
  Bytes valid = spki({Asn1OidEcPublicKey, Asn1OidSecp256r1}, point);
  Bytes trailing = valid;
  // A DER NULL after the outer SEQUENCE. Decoding ends with the SEQUENCE and ignores what follows.
  trailing.insert(trailing.end(), {0x05, 0x00});
  struct Case {
    const char* name;
    Bytes der;
    bool ok;
    // Read only in the rows that must fail.
    Asn1Error error;
  } cases[] = {
      {"valid", valid, true, {}},
      {"trailing bytes", trailing, true, {}},
      {"compressed point", spki({Asn1OidEcPublicKey, Asn1OidSecp256r1}, compressed), false,
       Asn1Error::Malformed},
      {"point off the curve", spki({Asn1OidEcPublicKey, Asn1OidSecp256r1}, offCurve), false,
       Asn1Error::Malformed},
      {"empty point", spki({Asn1OidEcPublicKey, Asn1OidSecp256r1}, {}), false,
       Asn1Error::Malformed},
      {"P-384 OID for a P-256 point", spki({Asn1OidEcPublicKey, Asn1OidSecp384r1}, point), false,
       Asn1Error::Malformed},
      {"secp256k1 curve", spki({Asn1OidEcPublicKey, kSecp256k1Oid}, point), false,
       Asn1Error::Malformed},
      {"rsaEncryption", spki({Asn1OidRsaEncryption, Asn1OidSecp256r1}, point), false,
       Asn1Error::Malformed},
      // The algorithm SEQUENCE ends where the curve should be.
      {"no curve", spki({Asn1OidEcPublicKey}, point), false, Asn1Error::Truncated},
      {"empty", {}, false, Asn1Error::Truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EcPublicKey k;
    auto r = init(k, c.der);
    ASSERT_EQ(r.isOk(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(k == pub);
    } else {
      EXPECT_EQ(r.error(), c.error);
      // A refused input must leave the key empty, so that it cannot be used by mistake.
      EXPECT_FALSE(k);
    }
  }
}

TEST(Ecdsa, SignaturesUseSha256OnEveryCurve) {
  for (const auto& c : kCurves) {
    SCOPED_TRACE(c.opensslName);
    auto key = newKey(c.curve, c.opensslName);
    auto pub = getPublicKey(key).value();
    Bytes msg = toBytes("hashed with SHA-256");
    auto sig = sign(key, msg).value();
    EXPECT_TRUE(verify(sig, msg, pub));
    Bytes other = msg;
    other[0] ^= 1;
    EXPECT_FALSE(verify(sig, other, pub));
    // OpenSSL checks it against SHA-256 of the message as well.
    auto ssl = testing::opensslPublicKey(getBytes(pub).value());
    ASSERT_TRUE(ssl);
    EXPECT_TRUE(testing::opensslVerify(ssl.get(), sig.bytes(), msg));
    // An empty message can be signed and verified too.
    EXPECT_TRUE(verify(sign(key, {}).value(), {}, pub));
  }
}

TEST(Ecdsa, OpenSslReadsOurPrivateKeys) {
  for (const auto& c : kCurves) {
    SCOPED_TRACE(c.opensslName);
    auto key = newKey(c.curve, "private");
    auto ssl = testing::opensslPrivateKey(EVP_PKEY_EC, getBytes(key).value());
    ASSERT_TRUE(ssl);
    auto pub = testing::opensslPublicKey(getBytes(getPublicKey(key).value()).value());
    ASSERT_TRUE(pub);
    // EVP_PKEY_eq returns negative values when keys cannot be compared, which would count as true;
    // only 1 means equal.
    EXPECT_EQ(EVP_PKEY_eq(ssl.get(), pub.get()), 1);
    // OpenSSL reports the scalar as a number without its leading zero byte, while the key here
    // keeps the full width. This is common on P-521, where 521 bits in 66 bytes leave only one bit
    // of the first byte in use.
    EXPECT_EQ(testing::opensslBnParam(ssl.get(), OSSL_PKEY_PARAM_PRIV_KEY).size(),
              c.scalar - (key.data()->buffer[key.data()->offset] == 0 ? 1 : 0));
    // And signs with it what we verify.
    Bytes msg = toBytes("signed by OpenSSL with our key");
    EcSignature sig;
    ASSERT_TRUE(init(sig, testing::opensslSign(ssl.get(), msg)).isOk());
    EXPECT_TRUE(verify(sig, msg, getPublicKey(key).value()));
  }
}

TEST(Ecdsa, OpenSslKeysDecodeAndTheirSignaturesVerify) {
  for (const auto& c : kCurves) {
    SCOPED_TRACE(c.opensslName);
    testing::Pkey k(EVP_EC_gen(c.opensslName));
    ASSERT_TRUE(k);
    Bytes der = testing::opensslSpki(k.get());
    EcPublicKey pub;
    ASSERT_TRUE(init(pub, der).isOk());
    EXPECT_EQ(pub.data()->curve, static_cast<int>(c.curve));
    // Encoding the decoded key must reproduce the DER from OpenSSL byte for byte.
    EXPECT_EQ(getBytes(pub).value(), der);
    Bytes msg = toBytes("message");
    EcSignature sig;
    ASSERT_TRUE(init(sig, testing::opensslSign(k.get(), msg)).isOk());
    EXPECT_TRUE(verify(sig, msg, pub));
  }
}

TEST(Ecdsa, SignatureInitAndMalformedSignatures) {
  EcSignature s;
  EXPECT_EQ(init(s, {}).error(), Asn1Error::Malformed);
  // Any non-empty bytes are accepted without parsing; 01 02 is no DER signature, which only verify
  // finds out.
  ASSERT_TRUE(init(s, hex("0102")).isOk());
  auto key = newKey(EcCurve::Secp256r1);
  EXPECT_FALSE(verify(s, toBytes("m"), getPublicKey(key).value()));
  EXPECT_EQ(getBytes(EcSignature()).error(), EcError::BadSignature);
}

TEST(Ecdsa, MissingAndUnsupportedKeys) {
  EXPECT_EQ(getPublicKey(EcPrivateKey()).error(), EcError::BadKey);
  EXPECT_EQ(getBytes(EcPublicKey()).error(), EcError::BadKey);
  EXPECT_EQ(sign(EcPrivateKey(), {}).error(), EcError::BadKey);
  // A copy of the key data is edited, so that an otherwise good key differs just in a curve number
  // that is not supported.
  auto odd = std::make_shared<EcPrivateKey::Data>(*newKey(EcCurve::Secp256r1).data());
  odd->curve = 26;
  EXPECT_EQ(sign(EcPrivateKey(odd), {}).error(), EcError::BadKey);
  EXPECT_EQ(getBytes(EcPrivateKey(odd)).error(), EcError::BadKey);
}

TEST(Ecdsa, TextAndEquality) {
  auto pub = getPublicKey(newKey(EcCurve::Secp256r1)).value();
  EXPECT_EQ(toString(EcPublicKey()), "Empty or uninitialized ECNIST key");
  EXPECT_EQ(toString(pub), toUpperHex(pub.point()));
  auto otherCurve = std::make_shared<EcPublicKey::Data>(*pub.data());
  otherCurve->curve = 24;
  // The point bytes are identical here, so equality has to take the curve into account.
  EXPECT_FALSE(EcPublicKey(otherCurve) == pub);
  auto unknown = std::make_shared<EcPublicKey::Data>(*pub.data());
  unknown->curve = 26;
  EXPECT_EQ(toString(EcPublicKey(unknown)), "Unknown key");
  auto corrupted = std::make_shared<EcPublicKey::Data>(*pub.data());
  corrupted->offset = 100;
  EXPECT_EQ(toString(EcPublicKey(corrupted)), "Corrupted key");
  EXPECT_EQ(getOffset(EcPublicKey(corrupted)), -1);
  // A key whose offset is corrupted equals nothing, not even itself, while two empty keys are
  // equal. Code that looks keys up by equality must allow for this.
  EXPECT_FALSE(EcPublicKey(corrupted) == EcPublicKey(corrupted));
  EXPECT_TRUE(EcPublicKey() == EcPublicKey());
  EXPECT_FALSE(EcPublicKey() == pub);
  auto p384 = getPublicKey(newKey(EcCurve::Secp384r1)).value();
  EXPECT_EQ(toString(p384).size(), 194u);
  EXPECT_FALSE(p384 == pub);
}

// Reads r and s from a signature in any BER form (long or non-minimal lengths,
// missing or extra leading zeros) and writes them as strict DER; empty when the
// bytes are not even that.
Bytes strictDer(ByteView ber) {
  size_t at = 0;
  // Reads one element with the given tag at the current position and returns its content. An empty
  // view means failure, so an element of zero length counts as a failure as well.
  auto tlv = [&](uint8_t tag) -> ByteView {
    if (at + 2 > ber.size() || ber[at] != tag) return {};
    size_t len = ber[at + 1], head = 2;
    // Long form: the low seven bits say how many length bytes follow. 81 86 gives k = 1, len = 134
    // and a header of three bytes. Indefinite length (k = 0) and more than two length bytes are
    // refused.
    if (len & 0x80) {
      size_t k = len & 0x7F;
      if (k == 0 || k > 2 || at + 2 + k > ber.size()) return {};
      len = 0;
      for (size_t i = 0; i < k; ++i) len = (len << 8) | ber[at + 2 + i];
      head += k;
    }
    // Checked before the position moves, so the view below stays within the input.
    if (at + head + len > ber.size()) return {};
    ByteView v = ber.subspan(at + head, len);
    // For the SEQUENCE only the header is skipped, so the next calls read r and s inside it; for
    // an INTEGER the content is skipped too.
    at += head + (tag == 0x30 ? 0 : len);
    return v;
  };
  if (tlv(0x30).empty()) return {};
  ByteView r = tlv(0x02), s = tlv(0x02);
  // After s the position must be at the very end, so a signature with extra bytes yields nothing.
  if (r.empty() || s.empty() || at != ber.size()) return {};
  Asn1Composite seq(Asn1Tag::Sequence);
  seq.write(Asn1Tag::Integer, r);  // re-encoded minimally, as unsigned
  seq.write(Asn1Tag::Integer, s);
  seq.finish();
  Asn1Buffer b;
  b.write(seq);
  b.finish();
  return b.buffer();
}

// Pairs a vector file with the hash its signatures were made with and the number of cases it must
// contain.
struct WycheproofFile {
  const char* file;
  const br_hash_class* hash;
  size_t count;
};

TEST(Ecdsa, Wycheproof) {
  const WycheproofFile files[] = {
      {"wycheproof/ecdsa_secp256r1_sha256_test.json", &br_sha256_vtable, 471},
      {"wycheproof/ecdsa_secp384r1_sha384_test.json", &br_sha384_vtable, 491},
      {"wycheproof/ecdsa_secp521r1_sha512_test.json", &br_sha512_vtable, 529},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.file);
    auto doc = testing::loadJson(f.file);
    size_t count = 0, lenient = 0;
    for (const auto& g : doc["testGroups"]) {
      EcPublicKey key;
      ASSERT_TRUE(init(key, hex(g["publicKeyDer"].str)).isOk());
      for (const auto& t : g["tests"]) {
        SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()) + " " + t["comment"].str);
        ++count;
        // The files hash with the curve's own SHA-2; the digest is checked directly.
        Bytes msg = hex(t["msg"].str);
        // Large enough for the context of any BearSSL hash, so one variable serves all three
        // files; init stores the vtable that the later calls go through.
        br_hash_compat_context ctx;
        f.hash->init(&ctx.vtable);
        f.hash->update(&ctx.vtable, msg.data(), msg.size());
        // Room for SHA-512, the longest of the three digests.
        uint8_t digest[64];
        f.hash->out(&ctx.vtable, digest);
        // The class descriptor holds the output size in bytes: 32, 48 or 64 for these hashes.
        size_t digestLen = (f.hash->desc >> BR_HASHDESC_OUT_OFF) & BR_HASHDESC_OUT_MASK;
        ByteView d(digest, digestLen);
        Bytes given = hex(t["sig"].str);
        EcSignature sig;
        // A signature that init refuses counts as not verified, which is the right outcome for an
        // invalid case.
        bool ok = init(sig, given).isOk() && verifyDigest(sig, d, key);
        bool valid = t["result"].str == "valid";
        if (ok && !valid) {
          // BearSSL reads signatures leniently: a BER form of a valid (r, s) passes.
          // Nothing else may: the strict form must differ and verify.
          Bytes strict = strictDer(given);
          ASSERT_FALSE(strict.empty());
          EXPECT_NE(strict, given);
          EXPECT_TRUE(verifyDigest(EcSignature(strict), d, key));
          ++lenient;
          continue;
        }
        // Leniency goes one way only: a valid signature that is refused still fails here.
        EXPECT_EQ(ok, valid);
      }
    }
    EXPECT_EQ(count, f.count);
    // Caps the tolerated cases per file, so that a parser growing more permissive makes the test
    // fail.
    EXPECT_LE(lenient, 4u);
  }
}

TEST(EcdsaDeathTest, VerifyWithoutKeyIsADefect) {
  // The signature is not empty, so the missing key is what triggers the abort. Callers must make
  // sure they hold a key first.
  EXPECT_DEATH(verify(EcSignature(hex("00")), {}, EcPublicKey()), "without a signature or a key");
}

}  // namespace
}  // namespace ravo
