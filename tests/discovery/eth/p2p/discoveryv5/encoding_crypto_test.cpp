// The handshake cryptography against the published discv5 vectors, Wycheproof's
// AES-GCM cases and OpenSSL as the independent AES-128-CTR and AES-128-GCM.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "discovery/eth/p2p/discoveryv5/encoding.h"
#include "discv5_support.h"
#include "json_lite.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::Json;

// Checks key agreement, key derivation, id signatures, AES-GCM and header masking, each against a
// value made elsewhere or against the other side of the same exchange. Expected values are strings
// in JSON files, which small helpers turn into byte arrays and node ids; the discv5 file is parsed
// on first use and then shared read-only. Two OpenSSL wrappers compute CTR and GCM results
// independently for generated inputs. The tests keep no other common state, so their order does
// not matter.
const Json& vectors() {
  static Json j = Json::parse(testing::readFile(testing::testdataPath("discv5/wire_vectors.json")));
  return j;
}

Bytes hex(const std::string& h) {
  return hexToSeqByte(h);
}

// A string of the wrong length is reported as a failure, but the copy stays within both buffers:
// 15 bytes for N = 16 fill out[0] to out[14] and leave out[15] zero.
template <size_t N>
std::array<uint8_t, N> arr(const std::string& h) {
  Bytes b = hex(h);
  EXPECT_EQ(b.size(), N);
  std::array<uint8_t, N> out{};
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

NodeId idOf(const std::string& h) {
  return UInt256::parse(h, 16);
}

// CTR is a stream mode, so the output is as long as the input and no final call is needed. The IV
// is the whole 16-byte starting counter block, and `key` must point to at least 16 bytes, of which
// AES-128 reads the first 16.
Bytes opensslCtr(const uint8_t* key, const MaskingIv& iv, ByteView data) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, iv.data()), 1);
  Bytes out(data.size());
  int n = 0;
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Gives the ciphertext followed by the 16-byte tag, the same layout as encryptGCM, so the two
// results can be compared whole.
Bytes opensslGcm(const AesKey& key, const Nonce& nonce, ByteView pt, ByteView ad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()), 1);
  int n = 0;
  if (!ad.empty()) {
    // A null output buffer tells OpenSSL that these bytes are associated data: they count towards
    // the tag and produce no output. They must go in before the plaintext.
    EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())), 1);
  }
  Bytes out(pt.size() + 16);
  if (!pt.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, pt.data(), static_cast<int>(pt.size())), 1);
  }
  // In GCM the final call writes no bytes but completes the tag, so the tag can be fetched only
  // after it.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + pt.size(), &n), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + pt.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(HandshakeCrypto, PublishedEcdh) {
  const Json& v = vectors()["crypto"]["ecdh"];
  auto priv = EthPrivateKey::fromHex(v["secret-key"].str).value();
  auto pub = EthPublicKey::fromRaw(hex(v["public-key"].str)).value();
  EXPECT_EQ(to0xHex(ByteView(ecdhSharedSecretFull(priv, pub).data)), v["shared-secret"].str);
}

TEST(HandshakeCrypto, PublishedKeyDerivation) {
  const Json& v = vectors()["crypto"]["key_derivation"];
  auto eph = EthPrivateKey::fromHex(v["ephemeral-key"].str).value();
  auto dest = EthPublicKey::fromRaw(hex(v["dest-pubkey"].str)).value();
  // This is the initiator's side: its ephemeral secret key with the recipient's static public key,
  // and the initiator's id ahead of the recipient's.
  HandshakeSecrets s = deriveKeys(idOf(v["node-id-a"].str), idOf(v["node-id-b"].str), eph, dest,
                                  hex(v["challenge-data"].str));
  EXPECT_EQ(to0xHex(ByteView(s.initiatorKey)), v["initiator-key"].str);
  EXPECT_EQ(to0xHex(ByteView(s.recipientKey)), v["recipient-key"].str);
}

TEST(HandshakeCrypto, PublishedIdSignatureIsMadeAndVerified) {
  const Json& v = vectors()["crypto"]["id_nonce_signing"];
  auto key = EthPrivateKey::fromHex(v["static-key"].str).value();
  Bytes challenge = hex(v["challenge-data"].str);
  Bytes eph = hex(v["ephemeral-pubkey"].str);
  NodeId b = idOf(v["node-id-B"].str);
  // The signature is compared byte for byte with the published one, which works only because
  // signing draws no randomness: the same key and input give the same 64 bytes.
  EthSignatureNR sig = createIdSignature(key, challenge, eph, b);
  EXPECT_EQ(to0xHex(ByteView(sig.toRaw())), v["id-signature"].str);
  auto published = EthSignatureNR::fromRaw(hex(v["id-signature"].str)).value();
  EXPECT_TRUE(verifyIdSignature(published, challenge, eph, b, key.toPublicKey()));
  // Another node id or other challenge data: no longer valid.
  EXPECT_FALSE(verifyIdSignature(published, challenge, eph, b ^ u256(1), key.toPublicKey()));
  challenge.back() ^= 1;
  EXPECT_FALSE(verifyIdSignature(published, challenge, eph, b, key.toPublicKey()));
}

TEST(HandshakeCrypto, PublishedGcm) {
  const Json& v = vectors()["crypto"]["encryption"];
  auto key = arr<16>(v["encryption-key"].str);
  auto nonce = arr<12>(v["nonce"].str);
  Bytes ct = encryptGCM(key, nonce, hex(v["pt"].str), hex(v["ad"].str));
  EXPECT_EQ(to0xHex(ct), v["message-ciphertext"].str);
  EXPECT_EQ(decryptGCM(key, nonce, ct, hex(v["ad"].str)), hex(v["pt"].str));
}

TEST(HandshakeCrypto, WycheproofAes128GcmWith96BitIv) {
  auto j = Json::parse(testing::readFile(testing::testdataPath("wycheproof/aes_gcm_test.json")));
  int cases = 0, emptyValid = 0;
  for (const auto& g : j["testGroups"]) {
    // AesKey and Nonce have fixed sizes of 16 and 12 bytes, so groups with other sizes cannot be
    // expressed and are skipped.
    if (g["keySize"].integer() != 128 || g["ivSize"].integer() != 96) continue;
    for (const auto& t : g["tests"]) {
      ++cases;
      auto key = arr<16>(t["key"].str);
      auto nonce = arr<12>(t["iv"].str);
      Bytes msg = hex(t["msg"].str), aad = hex(t["aad"].str);
      // decryptGCM expects the tag straight after the ciphertext, while the file keeps them apart.
      Bytes sealed = hex(t["ct"].str + t["tag"].str);
      auto opened = decryptGCM(key, nonce, sealed, aad);
      std::string name = "tcId " + std::to_string(t["tcId"].integer());
      if (t["result"].str == "valid") {
        EXPECT_EQ(encryptGCM(key, nonce, msg, aad), sealed) << name;
        // The file calls an empty message valid, and encryption must agree with it, but decryptGCM
        // refuses input that holds nothing except a tag.
        if (msg.empty()) {
          ++emptyValid;
          EXPECT_FALSE(opened) << name;  // a bare tag is refused
        } else {
          EXPECT_EQ(opened, msg) << name;
        }
      } else {
        EXPECT_FALSE(opened) << name;
      }
    }
  }
  // These counts keep the test from passing on nothing, for instance if the size filter matched no
  // group or the empty message was gone from the file.
  EXPECT_GT(cases, 50);
  EXPECT_EQ(emptyValid, 1);
}

TEST(HandshakeCrypto, GcmAgreesWithOpenSsl) {
  auto rng = testing::seededRng(11);
  // The lengths sit on both sides of the 16-byte block edge, and the associated data varies with
  // them: 1200 % 70 gives 10 bytes, 100 % 70 gives 30.
  for (size_t len : {0, 1, 15, 16, 17, 100, 1200}) {
    AesKey key;
    Nonce nonce;
    rng(key);
    rng(nonce);
    Bytes pt(len), ad(len % 70);
    rng(pt);
    rng(ad);
    Bytes ct = encryptGCM(key, nonce, pt, ad);
    EXPECT_EQ(ct, opensslGcm(key, nonce, pt, ad)) << len;
    if (len > 0) {
      EXPECT_EQ(decryptGCM(key, nonce, ct, ad), pt);
      // len / 2 is below len, so the flipped bit is in the ciphertext and not in the tag: for len
      // 1 it is byte 0, for len 100 byte 50.
      ct[len / 2] ^= 0x80;
      EXPECT_FALSE(decryptGCM(key, nonce, ct, ad));
    }
  }
}

TEST(HandshakeCrypto, EmptyPlaintextIsTheTagAloneAndDoesNotDecrypt) {
  AesKey key{};
  Nonce nonce{};
  Bytes tag = encryptGCM(key, nonce, {}, {});
  EXPECT_EQ(tag.size(), 16u);
  EXPECT_FALSE(decryptGCM(key, nonce, tag, {}));
  EXPECT_FALSE(decryptGCM(key, nonce, {}, {}));
}

TEST(HandshakeCrypto, MaskingCountsTheWholeBlock) {
  NodeId id = idOf("bbbb9d047f0488c0b5a93c1c3f2d8bafc7c8ff337024a55434a0d0555de64db9");
  // The masking key is the first 16 of these 32 big-endian bytes; opensslCtr gets the full array
  // and reads only those.
  auto key = toBytesBE(id);
  struct Row {
    const char* iv;
  } rows[] = {
      {"0102030405060708090a0b0cfffffffe"},  // the 32-bit counter wraps into byte 11
      {"ffffffffffffffffffffffffffffffff"},  // the whole block wraps to zero
      {"00000000000000000000000000000000"},
  };
  auto rng = testing::seededRng(5);
  // Eighty bytes take five counter blocks, enough to pass the wrap. In the first row the blocks
  // end in fffffffe, ffffffff and then 00000000 with byte 11 raised from 0c to 0d, so a counter of
  // only 32 bits would differ from data byte 32 on.
  Bytes data(80);
  rng(data);
  for (const auto& r : rows) {
    auto iv = arr<16>(r.iv);
    Bytes masked = encryptHeader(id, iv, data);
    EXPECT_EQ(masked, opensslCtr(key.data(), iv, data)) << r.iv;
    EXPECT_EQ(encryptHeader(id, iv, masked), data);
    // Bit 200 lies in big-endian byte 6 of the id, inside the half used as key. A flip in the low
    // 128 bits would leave the key, and so the mask, unchanged.
    EXPECT_NE(encryptHeader(id ^ shiftLeft(u256(1), 200), iv, masked), data);
  }
}

TEST(HandshakeCrypto, BothSidesDeriveTheSameSecrets) {
  auto rng = testing::seededRng(9);
  EthKeyPair eph = EthKeyPair::random(rng), challenger = EthKeyPair::random(rng);
  Bytes challenge(63, 7);
  NodeId a = u256(1), b = u256(2);
  // Each side joins its own secret key with the other's public key and reaches the same shared
  // point. The ids go in the same order in both calls, initiator first, because the roles do not
  // depend on who computes.
  HandshakeSecrets initiator = deriveKeys(a, b, eph.seckey, challenger.pubkey, challenge);
  HandshakeSecrets recipient = deriveKeys(a, b, challenger.seckey, eph.pubkey, challenge);
  EXPECT_EQ(initiator.initiatorKey, recipient.initiatorKey);
  EXPECT_EQ(initiator.recipientKey, recipient.recipientKey);
  EXPECT_NE(initiator.initiatorKey, initiator.recipientKey);
}

TEST(HandshakeCrypto, IdSignatureIsBoundToNodeIdAndChallenge) {
  auto rng = testing::seededRng(10);
  EthKeyPair key = EthKeyPair::random(rng);
  Bytes challenge(63, 3);
  auto eph = EthKeyPair::random(rng).pubkey.toRawCompressed();
  NodeId id = u256(42);
  EthSignatureNR sig = createIdSignature(key.seckey, challenge, eph, id);
  // The untouched input must verify first; otherwise the refusals below would prove nothing about
  // the one value each of them changes.
  EXPECT_TRUE(verifyIdSignature(sig, challenge, eph, id, key.pubkey));
  EXPECT_FALSE(verifyIdSignature(sig, challenge, eph, u256(43), key.pubkey));
  Bytes other = challenge;
  other[0] ^= 1;
  EXPECT_FALSE(verifyIdSignature(sig, other, eph, id, key.pubkey));
}

}  // namespace
}  // namespace ravo
