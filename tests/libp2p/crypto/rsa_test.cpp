/*
 * Exercises RSA key generation, the DER form of public keys, and signing and verifying, against
 * fixed expectations, against OpenSSL and against a file of Wycheproof vectors. Most tests borrow
 * one lazily generated 2048-bit key and derive its public half with getPublicKey. Encodings are
 * read back through init, which fills an object the caller supplies and returns a result, so
 * success is asserted before the object is used. Malformed encodings for the decoding table are
 * assembled piece by piece with the ASN.1 writer.
 */
#include "libp2p/crypto/rsa.h"

#include <gtest/gtest.h>

#include "libp2p/crypto/util.h"
#include "libp2p/key_test_support.h"
#include "libp2p/openssl_oracle.h"

namespace ravo {
namespace {

using testing::hex;

// Key generation is slow; the tests share one key of each size.
const RsaPrivateKey& key2048() {
  // The static is initialised on the first call only, so whichever test comes first pays for the
  // generation and later calls get the same object.
  static RsaPrivateKey k = [] {
    auto rng = testing::testRng("rsa 2048");
    return RsaPrivateKey::random(*rng, 2048).value();
  }();
  return k;
}

TEST(Rsa, GenerationSizes) {
  auto rng = testing::testRng("rsa sizes");
  // The floor is 2048 bits, so 2047 is refused as too small. 8192 is past the floor and gets a
  // different error.
  EXPECT_EQ(RsaPrivateKey::random(*rng, 1024).error(), RsaError::KeyTooSmall);
  EXPECT_EQ(RsaPrivateKey::random(*rng, 2047).error(), RsaError::KeyTooSmall);
  EXPECT_EQ(RsaPrivateKey::random(*rng, 8192).error(), RsaError::GenerationFailed);
  const auto& k = key2048();
  EXPECT_EQ(k.data()->nBitlen, 2048u);
  auto pub = getPublicKey(k);
  // 2048 bits are 256 bytes, so n() carries no sign byte. The exponent 65537 is 0x010001.
  EXPECT_EQ(pub.n().size(), 256u);
  EXPECT_EQ(toHex(pub.e()), "010001");
}

TEST(Rsa, DefaultSizeKeySignsIntoTheModulusLength) {
  auto rng = testing::testRng("rsa 3072");
  auto k = RsaPrivateKey::random(*rng, RsaDefaultKeySize);
  ASSERT_TRUE(k.isOk());
  auto sig = sign(k.value(), toBytes("message"));
  ASSERT_TRUE(sig.isOk());
  // A signature is as long as the modulus: 3072 / 8 = 384 bytes.
  EXPECT_EQ(sig.value().bytes().size(), 384u);
  auto text = toString(getPublicKey(k.value()));
  EXPECT_EQ(text.substr(0, 22), "RSA key (3072 bits)\nn ");
  EXPECT_EQ(text.substr(text.size() - 12), "\ne = 010001\n");
}

TEST(Rsa, PublicKeyDerHasTheStandardLayoutAndReadsBack) {
  auto pub = getPublicKey(key2048());
  auto der = getBytes(pub);
  ASSERT_TRUE(der.isOk());
  // The 33 bytes checked below run up to the sign byte of the modulus. After them come 256 modulus
  // bytes and 5 for the exponent (02 03 01 00 01): 33 + 256 + 5 = 294.
  EXPECT_EQ(der.value().size(), 294u);
  EXPECT_EQ(toHex(ByteView(der.value()).first(33)),
            "30820122300d06092a864886f70d01010105000382010f003082010a0282010100");
  RsaPublicKey back;
  ASSERT_TRUE(init(back, der.value()).isOk());
  EXPECT_TRUE(back == pub);
  EXPECT_EQ(getBytes(back).value(), der.value());
  // Trailing bytes after the structure are ignored.
  Bytes longer = der.value();
  longer.push_back(0x00);
  RsaPublicKey trailing;
  ASSERT_TRUE(init(trailing, longer).isOk());
  EXPECT_TRUE(trailing == pub);
}

TEST(Rsa, EncoderWritesOnlyIntoALongEnoughDestination) {
  auto pub = getPublicKey(key2048());
  // One byte short of the 294 needed. The call still succeeds and returns the needed length,
  // leaving the buffer untouched, so a caller has to compare that length with its buffer before
  // using the contents.
  Bytes small(293, 0xEE);
  EXPECT_EQ(toBytes(pub, small).value(), 294u);
  EXPECT_EQ(small, Bytes(293, 0xEE));
  EXPECT_EQ(toBytes(RsaPublicKey(), small).error(), RsaError::BadKey);
  EXPECT_EQ(toBytes(RsaPrivateKey(), small).error(), RsaError::BadKey);
  EXPECT_EQ(getBytes(RsaSignature()).error(), RsaError::BadSignature);
}

// A SubjectPublicKeyInfo around a modulus of `nLen` bytes whose first byte 0xC1
// makes the INTEGER carry a 0x00 sign byte in front.
Bytes spki(size_t nLen, ByteView oid = Asn1OidRsaEncryption, bool withNull = true) {
  Bytes n(nLen, 0x5A);
  n[0] = 0xC1;
  // DER puts each length ahead of its content, so the inner structures are finished first and then
  // written into the outer ones.
  Asn1Composite algo(Asn1Tag::Sequence);
  algo.write(Asn1Tag::Oid, oid);
  if (withNull) algo.write(Asn1Tag::Null);
  algo.finish();
  Asn1Composite numbers(Asn1Tag::Sequence);
  numbers.write(Asn1Tag::Integer, n);
  numbers.write(uint64_t{65537});
  numbers.finish();
  Asn1Composite bits(Asn1Tag::BitString);
  bits.write(numbers);
  bits.finish();
  Asn1Composite outer(Asn1Tag::Sequence);
  outer.write(algo);
  outer.write(bits);
  outer.finish();
  Asn1Buffer b;
  b.write(outer);
  b.finish();
  return b.buffer();
}

TEST(Rsa, PublicKeyDecodingTable) {
  // 255 bytes make a 2040-bit modulus, one byte short of 2048 bits. The encoding is otherwise well
  // formed, so only the size can cause the refusal.
  Bytes n255 = spki(255), n256 = spki(256);
  Bytes ecOid = spki(256, Asn1OidEcPublicKey), noNull = spki(256, Asn1OidRsaEncryption, false);
  struct Case {
    const char* name;
    Bytes der;
    bool ok;
    Asn1Error error;
  } cases[] = {
      {"256-byte modulus with its sign byte", n256, true, {}},
      {"255-byte modulus", n255, false, Asn1Error::Malformed},
      {"id-ecPublicKey", ecOid, false, Asn1Error::Malformed},
      // The algorithm SEQUENCE ends where the NULL should be.
      {"no NULL", noNull, false, Asn1Error::Truncated},
      {"not a sequence", hex("0500"), false, Asn1Error::Malformed},
      {"empty", {}, false, Asn1Error::Truncated},
      {"truncated", Bytes(n256.begin(), n256.begin() + 100), false, Asn1Error::Truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh key for each case, so that the check for an empty key after a failure cannot be
    // upset by an earlier success.
    RsaPublicKey k;
    auto r = init(k, c.der);
    ASSERT_EQ(r.isOk(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(k);
    } else {
      EXPECT_EQ(k.n().size(), 256u);
      // The first byte is 0xC1 and not 0x00: decoding strips the sign byte that the INTEGER
      // carried.
      EXPECT_EQ(k.n()[0], 0xC1);
    }
  }
}

TEST(Rsa, SignatureInitAndVerifyFailures) {
  RsaSignature s;
  EXPECT_EQ(init(s, {}).error(), Asn1Error::Malformed);
  // Only an empty signature is refused here. One of a wrong length is accepted by init and turned
  // down later by verify, which answers false.
  ASSERT_TRUE(init(s, hex("01")).isOk());
  auto pub = getPublicKey(key2048());
  EXPECT_FALSE(verify(s, toBytes("m"), pub));
  auto sig = sign(key2048(), toBytes("m")).value();
  EXPECT_TRUE(verify(sig, toBytes("m"), pub));
  EXPECT_FALSE(verify(sig, toBytes("n"), pub));
  auto rng = testing::testRng("rsa other");
  auto other = RsaPrivateKey::random(*rng, 2048).value();
  EXPECT_FALSE(verify(sig, toBytes("m"), getPublicKey(other)));
  EXPECT_TRUE(verify(sign(key2048(), {}).value(), {}, pub));
}

TEST(Rsa, TextAndEquality) {
  EXPECT_EQ(toString(RsaPublicKey()), "Empty or uninitialized RSA key");
  auto pub = getPublicKey(key2048());
  EXPECT_EQ(toString(pub), "RSA key (2048 bits)\nn = " + toUpperHex(pub.n()) + "\ne = 010001\n");
  // Comparison has to cope with a missing key on either side: two empty keys are equal, an empty
  // and a filled one are not, in both orders.
  EXPECT_TRUE(RsaPublicKey() == RsaPublicKey());
  EXPECT_FALSE(RsaPublicKey() == pub);
  EXPECT_FALSE(pub == RsaPublicKey());
}

TEST(Rsa, OpenSslReadsOurKeysAndCrossVerifies) {
  const auto& k = key2048();
  auto pub = getPublicKey(k);
  auto sslPub = testing::opensslPublicKey(getBytes(pub).value());
  ASSERT_TRUE(sslPub);
  EXPECT_EQ(testing::opensslBnParam(sslPub.get(), OSSL_PKEY_PARAM_RSA_N),
            Bytes(pub.n().begin(), pub.n().end()));
  auto sslPriv = testing::opensslPrivateKey(EVP_PKEY_RSA, getBytes(k).value());
  ASSERT_TRUE(sslPriv);
  // EVP_PKEY_eq gives 1 for a match, 0 for a mismatch and negative values for errors, so a plain
  // truth test would let errors pass.
  EXPECT_EQ(EVP_PKEY_eq(sslPriv.get(), sslPub.get()), 1);
  for (size_t len : {0, 1, 100, 1000}) {
    SCOPED_TRACE(len);
    // The fill byte is the length cut to eight bits, for example 1000 becomes 0xE8.
    Bytes msg(len, static_cast<uint8_t>(len));
    auto ours = sign(k, msg).value();
    EXPECT_TRUE(testing::opensslVerify(sslPub.get(), ours.bytes(), msg));
    // PKCS #1 v1.5 is deterministic: OpenSSL with our private key signs the same.
    Bytes theirs = testing::opensslSign(sslPriv.get(), msg);
    EXPECT_EQ(theirs, Bytes(ours.bytes().begin(), ours.bytes().end()));
  }
}

TEST(Rsa, OpenSslKeysDecodeAndTheirSignaturesVerify) {
  testing::Pkey k(EVP_RSA_gen(3072));
  ASSERT_TRUE(k);
  Bytes der = testing::opensslSpki(k.get());
  RsaPublicKey pub;
  ASSERT_TRUE(init(pub, der).isOk());
  // Encoding again must give OpenSSL's bytes exactly, not merely an equivalent key.
  EXPECT_EQ(getBytes(pub).value(), der);
  Bytes msg = toBytes("signed by OpenSSL");
  RsaSignature sig;
  ASSERT_TRUE(init(sig, testing::opensslSign(k.get(), msg)).isOk());
  EXPECT_TRUE(verify(sig, msg, pub));
  // Flipping the lowest bit of the last character is enough to make the signature invalid.
  msg.back() ^= 1;
  EXPECT_FALSE(verify(sig, msg, pub));
}

TEST(Rsa, Wycheproof) {
  auto doc = testing::loadJson("wycheproof/rsa_signature_2048_sha256_test.json");
  size_t count = 0;
  for (const auto& g : doc["testGroups"]) {
    RsaPublicKey key;
    ASSERT_TRUE(init(key, hex(g["publicKeyDer"].str)).isOk());
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()) + " " + t["comment"].str);
      ++count;
      RsaSignature sig;
      // A signature may fail in init or in verify; the vectors do not say which, so both count as
      // a refusal.
      bool ok = init(sig, hex(t["sig"].str)).isOk() && verify(sig, hex(t["msg"].str), key);
      // Vectors marked acceptable may go either way. They are counted but not judged.
      if (t["result"].str == "acceptable") continue;
      EXPECT_EQ(ok, t["result"].str == "valid");
    }
  }
  // Pins the number of vectors, since a loop over an empty document would pass without checking
  // anything.
  EXPECT_EQ(count, 259u);
}

TEST(RsaDeathTest, MissingKeysAreDefects) {
  // Using a missing key here ends the process, whereas the encoders report BadKey for one.
  EXPECT_DEATH(getPublicKey(RsaPrivateKey()), "missing private key");
  EXPECT_DEATH(verify(RsaSignature(), {}, getPublicKey(key2048())), "without a signature or a key");
}

}  // namespace
}  // namespace ravo
