/*
 * Checks signed envelopes: a key signs a payload type and payload under a domain, the result is
 * written to bytes, and decoding those bytes checks the signature again. Fixture supplies one
 * finished envelope and two helpers, one laying out freely chosen fields and one signing freely
 * chosen content, so tests can make sound and broken inputs without the encoder. The domain is
 * never written to the bytes, so a decoder has to be given the same one the signer used. Failures
 * while decoding are EnvelopeError values, while failures to sign or encode are CryptoError
 * values.
 */
#include "libp2p/signed_envelope.h"

#include <gtest/gtest.h>

#include "libp2p/key_test_support.h"

namespace ravo {
namespace {

using testing::hex;

const std::string kDomain = "libp2p-testing";

// Members are initialized in the order they are declared: rng has to come before key, and key,
// type and payload before env, which is signed from them.
struct Fixture {
  HmacDrbgRef rng = testing::testRng("envelopes");
  PrivateKey key = PrivateKey::random(*rng);
  PublicKey pub = getPublicKey(key).value();
  Bytes type = hex("0301");
  Bytes payload = toBytes("payload");
  Envelope env = Envelope::init(key, type, payload, kDomain).value();
  Bytes keyBytes = getBytes(pub).value();

  // An envelope built field by field; a field left as none is not written.
  Bytes build(std::optional<Bytes> k, std::optional<Bytes> t, std::optional<Bytes> p,
              std::optional<Bytes> s) const {
    ProtoBuffer pb = initProtoBuffer();
    if (k) write(pb, 1, ByteView(*k));
    if (t) write(pb, 2, ByteView(*t));
    // Tests for presence, not for content: an empty payload is still written as a field of length
    // zero, which decodes, while none leaves the field out and gives EnvelopeFieldMissing.
    if (p) write(pb, 3, ByteView(*p));
    if (s) write(pb, 5, ByteView(*s));
    return pb.buffer;
  }
  // Signs with the fixture's own key and domain, so a table row can carry a valid signature over
  // content that differs from env. The signature member stays empty because it is not part of the
  // signed bytes.
  Bytes signedOver(ByteView t, ByteView p) const {
    Envelope e{pub, kDomain, Bytes(t.begin(), t.end()), Bytes(p.begin(), p.end()), {}};
    return sign(key, getSignatureBuffer(e)).value().data;
  }
};

TEST(Envelope, SignedBytesAreLengthPrefixedParts) {
  Envelope e{PublicKey(), "ab", hex("0301"), hex("ff"), {}};
  // Each part follows its length: 02 6162 is the domain "ab", 02 0301 the payload type, 01 ff the
  // payload. The key and the signature do not appear. Empty parts keep their length byte, hence
  // three zeros below.
  EXPECT_EQ(toHex(getSignatureBuffer(e)), "02616202030101ff");
  Envelope empty;
  EXPECT_EQ(toHex(getSignatureBuffer(empty)), "000000");
}

TEST(Envelope, EncodeDecodeRoundTrip) {
  Fixture f;
  auto bytes = encode(f.env).value();
  // Comparing with the fields laid out by hand pins the field numbers and their order, which a
  // round trip alone would not notice if both directions changed together.
  EXPECT_EQ(bytes, f.build(f.keyBytes, f.type, f.payload, f.env.signature.data));
  auto back = Envelope::decode(bytes, kDomain);
  ASSERT_TRUE(back.isOk());
  EXPECT_TRUE(back.value().publicKey == f.pub);
  EXPECT_EQ(back.value().domain, kDomain);
  EXPECT_EQ(back.value().payloadType, f.type);
  EXPECT_EQ(back.value().payload, f.payload);
  EXPECT_EQ(back.value().signature.data, f.env.signature.data);
}

TEST(Envelope, DecodingTable) {
  Fixture f;
  using E = EnvelopeError;
  Bytes sig = f.env.signature.data;
  Bytes tamperedPayload = toBytes("Payload");
  // Each row is decoded under its own domain; error counts only when ok is false. Two rows look
  // alike but differ: the truncated one announces five bytes and ends, so it is malformed, while
  // wholly empty input is well formed and merely lacks its fields.
  struct Case {
    const char* name;
    Bytes bytes;
    std::string domain;
    bool ok;
    EnvelopeError error;
  } cases[] = {
      {"valid", f.build(f.keyBytes, f.type, f.payload, sig), kDomain, true, {}},
      {"other domain", f.build(f.keyBytes, f.type, f.payload, sig), "other", false,
       E::EnvelopeInvalidSignature},
      {"no payload type, signed without one",
       f.build(f.keyBytes, std::nullopt, f.payload, f.signedOver({}, f.payload)),
       kDomain,
       true,
       {}},
      {"no payload type, signed with one", f.build(f.keyBytes, std::nullopt, f.payload, sig),
       kDomain, false, E::EnvelopeInvalidSignature},
      {"empty payload",
       f.build(f.keyBytes, f.type, Bytes{}, f.signedOver(f.type, {})),
       kDomain,
       true,
       {}},
      {"tampered payload", f.build(f.keyBytes, f.type, tamperedPayload, sig), kDomain, false,
       E::EnvelopeInvalidSignature},
      {"no key", f.build(std::nullopt, f.type, f.payload, sig), kDomain, false,
       E::EnvelopeFieldMissing},
      {"key not decodable", f.build(hex("0801"), f.type, f.payload, sig), kDomain, false,
       E::EnvelopeInvalidProtobuf},
      {"no payload", f.build(f.keyBytes, f.type, std::nullopt, sig), kDomain, false,
       E::EnvelopeFieldMissing},
      {"no signature", f.build(f.keyBytes, f.type, f.payload, std::nullopt), kDomain, false,
       E::EnvelopeFieldMissing},
      {"empty signature", f.build(f.keyBytes, f.type, f.payload, Bytes{}), kDomain, false,
       E::EnvelopeInvalidProtobuf},
      {"truncated", hex("0a05"), kDomain, false, E::EnvelopeInvalidProtobuf},
      {"empty", {}, kDomain, false, E::EnvelopeFieldMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Envelope::decode(c.bytes, c.domain);
    // Stops the test on a mismatch, so the error below is read only from a result known to have
    // failed.
    ASSERT_EQ(r.isOk(), c.ok) << (r.isErr() ? toString(r.error()) : "");
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Envelope, UnknownFieldsAreSkipped) {
  Fixture f;
  Bytes bytes = encode(f.env).value();
  ProtoBuffer extra = initProtoBuffer();
  // Number 4 lies between the known fields and 9 beyond them; one holds bytes and the other an
  // integer, so both kinds of value must be stepped over.
  write(extra, 4, ByteView(hex("00")));
  write(extra, 9, uint64_t{7});
  bytes.insert(bytes.end(), extra.buffer.begin(), extra.buffer.end());
  EXPECT_TRUE(Envelope::decode(bytes, kDomain).isOk());
}

TEST(Envelope, EveryScheme) {
  auto rng = testing::testRng("envelope schemes");
  for (auto scheme : {PKScheme::RSA, PKScheme::Ed25519, PKScheme::Secp256k1, PKScheme::ECDSA}) {
    SCOPED_TRACE(toString(scheme));
    auto key = PrivateKey::random(scheme, *rng, 2048).value();
    auto env = Envelope::init(key, hex("0301"), toBytes("x"), kDomain).value();
    // Decoding is given no key: the signature is checked with the key the envelope carries, so a
    // caller who cares who signed has to compare publicKey, as below.
    auto back = Envelope::decode(encode(env).value(), kDomain);
    ASSERT_TRUE(back.isOk());
    EXPECT_TRUE(back.value().publicKey == getPublicKey(key).value());
  }
}

TEST(Envelope, SigningFailuresAreCryptoErrors) {
  // A default-made key holds nothing to sign with, and init reports that as an error value.
  EXPECT_EQ(Envelope::init(PrivateKey(), {}, {}, kDomain).error(), CryptoError::KeyError);
  Envelope e;  // a missing RSA key cannot be encoded
  EXPECT_EQ(encode(e).error(), CryptoError::KeyError);
}

}  // namespace
}  // namespace ravo
