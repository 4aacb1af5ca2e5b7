/*
 * Exercises the scheme-neutral key model, which puts RSA, Ed25519, Secp256k1 and ECDSA keys behind
 * one set of calls. Keys are generated or read from published vectors, encoded as a protobuf of
 * scheme number and key bytes, decoded again, and used to sign and verify. Failures surface in
 * different ways, and the tests pin down which: init and verify answer false, getBytes, sign and
 * getPublicKey return an error, and write throws.
 */
#include "libp2p/crypto/crypto.h"

#include <gtest/gtest.h>

#include <cstring>

#include "libp2p/key_test_support.h"

namespace ravo {
namespace {

using testing::hex;

// Writes the fields in the order given and checks nothing, so the tables can build messages with
// missing, repeated or wrongly typed fields. Integers become varints and Bytes become
// length-prefixed: scheme 1 with a 32-byte key starts 08 01 12 20.
Bytes encode(std::initializer_list<std::pair<uint64_t, std::variant<uint64_t, Bytes>>> fields) {
  ProtoBuffer pb = initProtoBuffer();
  for (const auto& [n, v] : fields) {
    if (auto* u = std::get_if<uint64_t>(&v)) {
      write(pb, n, *u);
    } else {
      write(pb, n, ByteView(std::get<Bytes>(v)));
    }
  }
  return pb.buffer;
}

// A private key of the published vectors, read from its protobuf form by hand:
// the key model itself has no private key decoder.
PrivateKey privateFromVector(const std::string& type, const Bytes& protobuf) {
  ProtoBuffer pb = initProtoBuffer(protobuf);
  Bytes raw;
  EXPECT_TRUE(getField(pb, 2, raw).value());
  if (type == "Ed25519") {
    EdPrivateKey k;
    EXPECT_EQ(raw.size(), 64u);
    std::memcpy(k.data.data(), raw.data(), 64);
    return PrivateKey(k);
  }
  // Any type other than Ed25519 is read as secp256k1, so callers must pass only these two, as the
  // check on type in the test below ensures.
  return PrivateKey(SkSecretKey::fromRaw(raw).value());
}

TEST(KeyModel, PublishedKeyEncodings) {
  auto doc = testing::loadJson("libp2p/peer_ids.json");
  size_t n = 0;
  for (const auto& v : doc["keys"]) {
    const std::string& type = v["key_type"].str;
    SCOPED_TRACE(type);
    Bytes pubProto = hex(v["public_key_protobuf_hex"].str);
    EXPECT_EQ(pubProto.size(), static_cast<size_t>(v["public_key_protobuf_len"].integer()));
    PublicKey pub;
    ASSERT_TRUE(init(pub, pubProto));
    EXPECT_EQ(toString(pub.scheme()), type);
    EXPECT_EQ(getBytes(pub).value(), pubProto);
    // Only these two types have a reader in privateFromVector; for the others just the public half
    // is checked.
    if (type == "Ed25519" || type == "Secp256k1") {
      Bytes privProto = hex(v["private_key_protobuf_hex"].str);
      auto priv = privateFromVector(type, privProto);
      // Deriving the public key from the private one must reach the published key, which ties the
      // two halves of the vector together.
      EXPECT_TRUE(getPublicKey(priv).value() == pub);
      EXPECT_EQ(getBytes(getPublicKey(priv).value()).value(), pubProto);
      // The private form of the vectors is field 1 the scheme, field 2 the raw bytes.
      EXPECT_EQ(encode({{1, uint64_t(priv.scheme())}, {2, getRawBytes(priv).value()}}), privProto);
      auto sig = sign(priv, toBytes("published key"));
      ASSERT_TRUE(sig.isOk());
      EXPECT_TRUE(verify(sig.value(), toBytes("published key"), pub));
    }
    ++n;
  }
  EXPECT_EQ(n, 4u);
}

TEST(KeyModel, EncodingSizes) {
  auto rng = testing::testRng("sizes");
  // The prefix is 08, the scheme, 12, then the key length: 0x20 is 32, 0x21 is 33 and 0x5b is 91.
  // Adding those four header bytes gives the sizes 36, 37 and 95.
  struct Case {
    PKScheme scheme;
    size_t size;
    const char* prefix;
  } cases[] = {
      {PKScheme::Ed25519, 36, "08011220"},
      {PKScheme::Secp256k1, 37, "08021221"},
      {PKScheme::ECDSA, 95, "0803125b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.scheme));
    auto key = PrivateKey::random(c.scheme, *rng).value();
    EXPECT_EQ(key.scheme(), c.scheme);
    auto enc = getBytes(getPublicKey(key).value()).value();
    EXPECT_EQ(enc.size(), c.size);
    EXPECT_EQ(toHex(ByteView(enc).first(4)), c.prefix);
  }
}

TEST(KeyModel, GenerationTable) {
  auto rng = testing::testRng("generation");
  EXPECT_EQ(PrivateKey::random(PKScheme::RSA, *rng, 1024).error(), CryptoError::KeyError);
  // Without a scheme, random returns the key itself and not a result, so there is no value() to
  // take.
  EXPECT_EQ(PrivateKey::random(*rng).scheme(), PKScheme::Ed25519);
  auto ec = PrivateKey::random(PKScheme::ECDSA, *rng).value();
  EXPECT_EQ(ec.eckey().data()->curve, static_cast<int>(EcCurve::Secp256r1));
  auto rsa = PrivateKey::random(PKScheme::RSA, *rng, 2048).value();
  // A 2048-bit modulus is 256 bytes long.
  EXPECT_EQ(getPublicKey(rsa).value().rsakey().n().size(), 256u);
  // Taking the value of a failed result raises the error by name.
  try {
    (void)PrivateKey::random(PKScheme::RSA, *rng, 1024).tryValue();
    // Reached only if tryValue did not throw; without it a missing exception would go unnoticed.
    FAIL();
  } catch (const ResultError<CryptoError>& e) {
    EXPECT_EQ(e.error, CryptoError::KeyError);
    EXPECT_STREQ(e.what(), "KeyError");
  }
}

TEST(KeyModel, HasPublicKeyAsGetPublicKeyDoes) {
  auto rng = testing::testRng("has public key");
  for (auto scheme : {PKScheme::Ed25519, PKScheme::Secp256k1, PKScheme::ECDSA}) {
    SCOPED_TRACE(enumName(scheme));
    auto key = PrivateKey::random(scheme, *rng).value();
    EXPECT_TRUE(getPublicKey(key).isOk());
    EXPECT_TRUE(hasPublicKey(key));
  }
  // An RSA wrapper with no key inside must give false here, not stop the program.
  EXPECT_FALSE(hasPublicKey(PrivateKey(RsaPrivateKey())));
}

TEST(KeyModel, DecodingTable) {
  auto ed = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // The 32 real key bytes followed by eight of 0x77. The row that uses it expects the plain
  // 32-byte key back, so extra bytes after an Ed25519 key are dropped.
  Bytes ed40 = ed;
  ed40.resize(40, 0x77);
  // Rows marked ok must all decode to the same Ed25519 key. The scheme is cut to its low byte: 257
  // is 0x101 and reads as 1, while 260 is 0x104 and reads as 4, which is no scheme. In the
  // truncated row, field 2 announces 0x20 bytes but one follows.
  struct Case {
    const char* name;
    Bytes input;
    bool ok;
  } cases[] = {
      {"ed25519", encode({{1, uint64_t{1}}, {2, ed}}), true},
      {"scheme 4", encode({{1, uint64_t{4}}, {2, ed}}), false},
      {"scheme 257 reads as 1", encode({{1, uint64_t{257}}, {2, ed}}), true},
      {"scheme 260", encode({{1, uint64_t{260}}, {2, ed}}), false},
      {"empty key bytes", encode({{1, uint64_t{1}}, {2, Bytes{}}}), false},
      {"no key bytes", encode({{1, uint64_t{1}}}), false},
      {"no scheme", encode({{2, ed}}), false},
      {"40 key bytes", encode({{1, uint64_t{1}}, {2, ed40}}), true},
      {"31 key bytes", encode({{1, uint64_t{1}}, {2, Bytes(ed.begin(), ed.end() - 1)}}), false},
      {"last field wins", encode({{1, uint64_t{2}}, {1, uint64_t{1}}, {2, Bytes(33)}, {2, ed}}),
       true},
      {"scheme as bytes is skipped", encode({{1, Bytes{1}}, {2, ed}}), false},
      {"secp256k1 not a point", encode({{1, uint64_t{2}}, {2, hex("02" + std::string(64, '0'))}}),
       false},
      {"rsa not DER", encode({{1, uint64_t{0}}, {2, ed}}), false},
      {"ecdsa not DER", encode({{1, uint64_t{3}}, {2, ed}}), false},
      {"empty", {}, false},
      {"truncated protobuf", hex("0801122000"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublicKey k;
    ASSERT_EQ(init(k, c.input), c.ok);
    if (c.ok) {
      EXPECT_EQ(k.scheme(), PKScheme::Ed25519);
      EXPECT_EQ(getBytes(k.edkey()), ed);
    }
  }
}

TEST(KeyModel, SignatureInitAndText) {
  Signature s;
  // init refuses empty input but does not look into the bytes otherwise; two arbitrary bytes are
  // accepted, and a malformed signature shows only when it is verified.
  EXPECT_FALSE(init(s, {}));
  EXPECT_TRUE(init(s, hex("ab01")));
  EXPECT_EQ(toString(s), "AB01");
  EXPECT_EQ(getBytes(s), hex("ab01"));
  EXPECT_EQ(toString(CryptoError::SigError), "SigError");
}

TEST(KeyModel, SignAndVerifyEveryScheme) {
  auto rng = testing::testRng("sign");
  Bytes msg = toBytes("scheme-neutral");
  std::vector<PublicKey> pubs;
  std::vector<Signature> sigs;
  for (auto scheme : {PKScheme::RSA, PKScheme::Ed25519, PKScheme::Secp256k1, PKScheme::ECDSA}) {
    SCOPED_TRACE(toString(scheme));
    // The size of 2048 matters for RSA; the other schemes are generated without it elsewhere in
    // these tests.
    auto key = PrivateKey::random(scheme, *rng, 2048).value();
    auto pub = getPublicKey(key).value();
    auto sig = sign(key, msg).value();
    EXPECT_FALSE(sig.data.empty());
    EXPECT_TRUE(verify(sig, msg, pub));
    EXPECT_FALSE(verify(sig, toBytes("other"), pub));
    // An empty message is valid input and has a signature of its own.
    EXPECT_TRUE(verify(sign(key, {}).value(), {}, pub));
    // A decoded copy of the key verifies alike.
    PublicKey decoded;
    ASSERT_TRUE(init(decoded, getBytes(pub).value()));
    EXPECT_TRUE(decoded == pub);
    EXPECT_TRUE(verify(sig, msg, decoded));
    pubs.push_back(pub);
    sigs.push_back(sig);
  }
  // No signature verifies under another scheme's key, and garbage never does.
  for (size_t i = 0; i < pubs.size(); ++i) {
    for (size_t j = 0; j < sigs.size(); ++j) {
      // The matching pair was verified above, which leaves twelve mismatched pairs of the sixteen.
      // A signature carries no scheme, so the key alone decides how its bytes are read.
      if (i == j) continue;
      EXPECT_FALSE(verify(sigs[j], msg, pubs[i])) << i << " " << j;
      EXPECT_FALSE(pubs[i] == pubs[j]);
    }
    EXPECT_FALSE(verify(Signature{Bytes(3, 1)}, msg, pubs[i]));
    EXPECT_FALSE(verify(Signature{}, msg, pubs[i]));
  }
}

TEST(KeyModel, Ed25519SignatureLongerThan64BytesUsesItsPrefix) {
  auto rng = testing::testRng("ed prefix");
  auto key = PrivateKey::random(*rng);
  auto pub = getPublicKey(key).value();
  auto sig = sign(key, toBytes("m")).value();
  // The signature is now 65 bytes and still verifies, so two different byte strings can pass for
  // one message; signature bytes must not serve as a unique identifier.
  sig.data.push_back(0xFF);
  EXPECT_TRUE(verify(sig, toBytes("m"), pub));
  // Drops the added byte and also the last real one, leaving too few bytes to verify.
  sig.data.resize(63);
  EXPECT_FALSE(verify(sig, toBytes("m"), pub));
}

TEST(KeyModel, TextForms) {
  auto rng = testing::testRng("text");
  auto ed = getPublicKey(PrivateKey::random(*rng)).value();
  EXPECT_EQ(toString(ed), "ed25519 key (" + toString(ed.edkey()) + ")");
  auto sk = getPublicKey(PrivateKey::random(PKScheme::Secp256k1, *rng).value()).value();
  // The text shows the uncompressed point, marked 04, although the encoded form of the same key
  // holds the 33-byte compressed one.
  EXPECT_EQ(toString(sk).substr(0, 17), "secp256k1 key (04");
  auto p521 = PrivateKey(EcPrivateKey::random(EcCurve::Secp521r1, *rng).value());
  auto ec = getPublicKey(p521).value();
  // The label names the ECDSA scheme and not the curve, so a P-521 key is also called secp256r1.
  EXPECT_EQ(toString(ec).substr(0, 17), "secp256r1 key (04");
  // 15 characters up to the bracket, two hex digits for each of the 133 point bytes, and the
  // closing bracket: 282 in all.
  EXPECT_EQ(toString(ec).size(), 15 + 266 + 1u);
  EXPECT_EQ(toString(PublicKey()), "Empty or uninitialized RSA key");
}

TEST(KeyModel, ProtobufFields) {
  auto rng = testing::testRng("fields");
  auto pub = getPublicKey(PrivateKey::random(*rng)).value();
  ProtoBuffer pb = initProtoBuffer();
  write(pb, 1, pub);
  write(pb, 2, Signature{hex("0102")});
  // A well-formed message that names scheme 1 but has no key bytes. The field can be read as a
  // blob and then fails as a key, hence IncorrectBlob below.
  write(pb, 3, ByteView(hex("0801")));
  write(pb, 4, ByteView());
  ProtoBuffer rd = initProtoBuffer(pb.buffer);
  PublicKey k;
  Signature s;
  EXPECT_TRUE(getField(rd, 1, k).value());
  EXPECT_TRUE(k == pub);
  EXPECT_TRUE(getField(rd, 2, s).value());
  EXPECT_EQ(s.data, hex("0102"));
  // An absent field is a successful result holding false, not an error, so callers must look at
  // both the result and its value.
  EXPECT_FALSE(getField(rd, 5, k).value());
  EXPECT_EQ(getField(rd, 3, k).error(), ProtoError::IncorrectBlob);
  EXPECT_EQ(getField(rd, 4, s).error(), ProtoError::IncorrectBlob);
  // Field 1 announces five bytes and none follow, so this fails in the protobuf reader before any
  // key is decoded.
  ProtoBuffer broken = initProtoBuffer(hex("0a05"));
  EXPECT_EQ(getField(broken, 1, k).error(), ProtoError::MessageIncomplete);
}

TEST(KeyModel, WritingAnUnencodableKeyRaises) {
  ProtoBuffer pb = initProtoBuffer();
  try {
    write(pb, 1, PublicKey());  // a missing RSA key
    FAIL();
  } catch (const ResultError<CryptoError>& e) {
    EXPECT_EQ(e.error, CryptoError::KeyError);
  }
  EXPECT_EQ(getBytes(PublicKey()).error(), CryptoError::KeyError);
  EXPECT_EQ(getPublicKey(PrivateKey()).error(), CryptoError::KeyError);
  // sign reports a missing key as SigError, where getBytes and getPublicKey report KeyError.
  EXPECT_EQ(sign(PrivateKey(), {}).error(), CryptoError::SigError);
  // At this level a missing key simply fails to verify, whereas the verify for EC keys treats it
  // as a defect and aborts.
  EXPECT_FALSE(verify(Signature{hex("01")}, {}, PublicKey()));
}

}  // namespace
}  // namespace ravo
