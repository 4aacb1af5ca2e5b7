/*
 * Checks the in-place, gathered and piecewise forms of ChaCha20-Poly1305 against the RFC 8439
 * example and the Wycheproof vectors. encrypt turns its data buffer into ciphertext and fills in a
 * tag; decrypt turns it back and fills in the tag it computed, giving no verdict of its own. The
 * tests therefore compare that tag with the expected one themselves, and keep a copy of a buffer
 * they still need after a call.
 */
#include "libp2p/crypto/chacha20poly1305.h"

#include <gtest/gtest.h>

#include <cstring>

#include "libp2p/key_test_support.h"

namespace ravo {
namespace {

using testing::hex;

// Copies the first 12 bytes without looking at the length of b, so the caller must supply at least
// that many; the Wycheproof loop filters out other sizes first.
ChaChaPolyNonce nonceOf(const Bytes& b) {
  ChaChaPolyNonce n;
  std::memcpy(n.data(), b.data(), n.size());
  return n;
}

TEST(ChaChaPoly, Rfc8439Aead) {
  auto v = testing::loadJson("rfc/rfc8439_chacha20poly1305_aead.json");
  auto key = intoChaChaPolyKey(hex(v["key"].str));
  auto nonce = nonceOf(hex(v["nonce"].str));
  Bytes data = hex(v["plaintext"].str), aad = hex(v["aad"].str);
  ChaChaPolyTag tag;
  encrypt(key, nonce, tag, data, aad);
  EXPECT_EQ(data, hex(v["ciphertext"].str));
  EXPECT_EQ(tag, intoChaChaPolyTag(hex(v["tag"].str)));
  ChaChaPolyTag computed;
  decrypt(key, nonce, computed, data, aad);
  EXPECT_EQ(data, hex(v["plaintext"].str));
  EXPECT_EQ(computed, tag);
}

TEST(ChaChaPoly, Wycheproof) {
  auto doc = testing::loadJson("wycheproof/chacha20_poly1305_test.json");
  size_t count = 0;
  for (const auto& g : doc["testGroups"]) {
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()) + " " + t["comment"].str);
      // Counted before the nonce length check, so the total of 325 includes the skipped cases and
      // a file that loads short cannot pass unnoticed.
      ++count;
      Bytes iv = hex(t["iv"].str);
      bool valid = t["result"].str == "valid";
      if (iv.size() != ChaChaPolyNonceSize) {
        // The nonce type holds exactly 12 bytes: such a nonce cannot be passed.
        EXPECT_FALSE(valid);
        continue;
      }
      auto key = intoChaChaPolyKey(hex(t["key"].str));
      Bytes aad = hex(t["aad"].str), msg = hex(t["msg"].str), ct = hex(t["ct"].str);
      auto given = intoChaChaPolyTag(hex(t["tag"].str));
      Bytes data = ct;
      ChaChaPolyTag computed;
      decrypt(key, nonceOf(iv), computed, data, aad);
      EXPECT_EQ(computed == given, valid);
      // For a refused case only the tag mismatch matters; the decrypted bytes are not looked at.
      if (!valid) continue;
      EXPECT_EQ(data, msg);
      ChaChaPolyTag tag;
      // data holds the plaintext by now, so encrypting it again must restore ct and the given tag.
      encrypt(key, nonceOf(iv), tag, data, aad);
      EXPECT_EQ(data, ct);
      EXPECT_EQ(tag, given);
    }
  }
  EXPECT_EQ(count, 325u);
}

// Gathered input, pieces fed to a context and out-of-place output give the
// RFC 8439 ciphertext and tag, whatever the cuts.
TEST(ChaChaPoly, Rfc8439InPieces) {
  auto v = testing::loadJson("rfc/rfc8439_chacha20poly1305_aead.json");
  auto key = intoChaChaPolyKey(hex(v["key"].str));
  auto nonce = nonceOf(hex(v["nonce"].str));
  const Bytes plain = hex(v["plaintext"].str), aad = hex(v["aad"].str);
  const Bytes cipher = hex(v["ciphertext"].str);
  const ChaChaPolyTag want = intoChaChaPolyTag(hex(v["tag"].str));
  // Cuts of 1, 7 and 33 fall inside the 16-byte Poly1305 and 64-byte ChaCha20 blocks, 16 and 64
  // equal those block sizes, and the last gives a single piece. The 114-byte RFC plaintext cut by
  // 33 becomes 33, 33, 33 and 15 bytes.
  for (size_t cut : {size_t{1}, size_t{7}, size_t{16}, size_t{33}, size_t{64}, plain.size()}) {
    SCOPED_TRACE(cut);
    std::vector<ByteView> parts;
    for (size_t at = 0; at < plain.size(); at += cut)
      parts.push_back(ByteView(plain).subspan(at, std::min(cut, plain.size() - at)));
    Bytes out(plain.size());
    ChaChaPolyTag tag;
    encrypt(key, nonce, tag, out, parts, aad);
    EXPECT_EQ(out, cipher);
    EXPECT_EQ(tag, want);

    ChaChaPolyContext context;
    context.begin(key, nonce, aad);
    Bytes opened(cipher.size());
    for (size_t at = 0; at < cipher.size(); at += cut) {
      size_t n = std::min(cut, cipher.size() - at);
      context.decryptPart(opened.data() + at, ByteView(cipher).subspan(at, n));
    }
    EXPECT_EQ(context.finish(), want);
    EXPECT_EQ(opened, plain);
  }
}

TEST(ChaChaPoly, AnyChangeChangesTheTag) {
  ChaChaPolyKey key{};
  key[0] = 1;
  ChaChaPolyNonce nonce{};
  Bytes aad = toBytes("header"), plain = toBytes("a secret message");
  Bytes data = plain;
  ChaChaPolyTag tag;
  encrypt(key, nonce, tag, data, aad);
  // ct is taken by value because decrypt overwrites it; data must stay ciphertext for the calls
  // below.
  auto tagOf = [&](Bytes ct, Bytes a, ChaChaPolyNonce n) {
    ChaChaPolyTag t;
    decrypt(key, n, t, ct, a);
    return t;
  };
  Bytes ct2 = data, aad2 = aad;
  ct2[3] ^= 1;
  aad2[0] ^= 1;
  auto nonce2 = nonce;
  nonce2[11] = 1;
  // The control: unchanged input gives the tag back, so each mismatch below comes from its one
  // flipped bit.
  EXPECT_EQ(tagOf(data, aad, nonce), tag);
  EXPECT_NE(tagOf(ct2, aad, nonce), tag);
  EXPECT_NE(tagOf(data, aad2, nonce), tag);
  EXPECT_NE(tagOf(data, aad, nonce2), tag);
}

TEST(ChaChaPoly, EmptyDataGivesOnlyATag) {
  // The tag of an empty message with empty additional data under the RFC 8439 key
  // and nonce, as the Wycheproof file's empty-message cases compute it.
  auto doc = testing::loadJson("wycheproof/chacha20_poly1305_test.json");
  // Without this flag the test would pass having checked nothing if no case in the file matched.
  bool found = false;
  for (const auto& g : doc["testGroups"]) {
    for (const auto& t : g["tests"]) {
      if (t["msg"].str.empty() && t["aad"].str.empty() && t["result"].str == "valid" &&
          hex(t["iv"].str).size() == ChaChaPolyNonceSize) {
        ChaChaPolyTag tag;
        encrypt(intoChaChaPolyKey(hex(t["key"].str)), nonceOf(hex(t["iv"].str)), tag, {}, {});
        EXPECT_EQ(tag, intoChaChaPolyTag(hex(t["tag"].str)));
        found = true;
      }
    }
  }
  EXPECT_TRUE(found);
}

TEST(ChaChaPolyDeathTest, WrongLengthsAreDefects) {
  EXPECT_DEATH(intoChaChaPolyKey(Bytes(16)), "s.len == ChaChaPolyKeySize");
  EXPECT_DEATH(intoChaChaPolyTag(Bytes(32)), "s.len == ChaChaPolyTagSize");
}

}  // namespace
}  // namespace ravo
