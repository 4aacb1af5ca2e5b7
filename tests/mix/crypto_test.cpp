/*
 * Checks the mix layer's AES-128-CTR, its 16-byte HMAC-SHA-256, the key derivation and the bounded
 * random integer. Expected results come from published vectors loaded as JSON, from libsodium run
 * on the same random input, and from values small enough to work out by hand. The tests share no
 * state beyond the `zeros` helper, so they can run in any order. Functions that can refuse their
 * input are checked for the exact error text as well.
 */
#include "mix/crypto.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "mix_test_support.h"

namespace ravo::mix {
namespace {

using testing::hex;
using testing::loadJson;

Bytes zeros(size_t n) {
  // Parentheses pick the count-and-value constructor; braces would ask for a two-element list.
  return Bytes(n, 0);
}

TEST(MixCrypto, AesCtrNistVector) {
  auto v = loadJson("nist/sp800_38a_ctr_aes128.json");
  auto key = hex(v["key"].str), iv = hex(v["init_counter"].str);
  auto ct = aes_ctr(key, iv, hex(v["plaintext"].str));
  ASSERT_TRUE(ct.isOk());
  EXPECT_EQ(ct.value(), hex(v["ciphertext"].str));
  // Same operation both ways.
  EXPECT_EQ(aes_ctr(key, iv, ct.value()).value(), hex(v["plaintext"].str));
  // A block-aligned start index takes the keystream from there on.
  auto tail = aes_ctr_start_index(key, iv, hex(v["plaintext"].str.substr(64)), 32);
  // Dropping 64 hex digits drops 32 bytes, or two AES blocks, which is why the start index is 32.
  EXPECT_EQ(tail.value(), hex(v["ciphertext"].str.substr(64)));
}

TEST(MixCrypto, AesCtrArgumentChecks) {
  struct Row {
    size_t key, iv, start;
    const char* error;
  };
  // The first row has a bad key and a bad IV at once, which pins that the key is checked first.
  const Row rows[] = {
      {15, 12, 0, "Key must be 16 bytes for AES-128"},
      {17, 16, 0, "Key must be 16 bytes for AES-128"},
      {16, 12, 0, "IV must be 16 bytes for AES-128"},
      {16, 16, 8, "Start index must be a multiple of 16"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.error);
    auto got = aes_ctr_start_index(zeros(r.key), zeros(r.iv), zeros(4), r.start);
    ASSERT_TRUE(got.isErr());
    EXPECT_EQ(got.error(), r.error);
    // `aes_ctr` takes no start index, so only the rows that start at 0 can be repeated through it.
    if (r.start == 0) {
      EXPECT_EQ(aes_ctr(zeros(r.key), zeros(r.iv), zeros(4)).error(), r.error);
    }
  }
  // Empty input succeeds with empty output; it is not an error.
  EXPECT_TRUE(aes_ctr(zeros(16), zeros(16), {}).value().empty());
}

TEST(MixCrypto, StartIndexMatchesTheWholeKeystream) {
  auto rng = testing::testRng("start index");
  auto key = testing::randomBytes(*rng, 16), iv = testing::randomBytes(*rng, 16);
  auto data = testing::randomBytes(*rng, 688);
  auto whole = aes_ctr(key, iv, data).value();
  EXPECT_EQ(aes_ctr_start_index(key, iv, data, 0).value(), whole);
  // The caller passes only the tail: the index moves the keystream and skips no data. 576 is 36
  // whole blocks, so the remaining 112 bytes are ciphered from block 36 on.
  auto part = aes_ctr_start_index(key, iv, ByteView(data).subspan(576), 576).value();
  EXPECT_EQ(part, Bytes(whole.begin() + 576, whole.end()));
}

// The cipher's counter carries through all 128 bits; the filler arithmetic of
// `advance_ctr` keeps to the low 64.
TEST(MixCrypto, CounterCarries) {
  auto key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  auto iv = hex("0001020304050607ffffffffffffffff");
  auto two = aes_ctr(key, iv, zeros(32)).value();
  // The IV plus one: the low eight bytes overflow to zero and the carry turns the 07 before them
  // into 08. The second block of `two` must equal a first block made from this counter.
  auto carried = hex("00010203040506080000000000000000");
  EXPECT_EQ(aes_ctr(key, carried, zeros(16)).value(), Bytes(two.begin() + 16, two.end()));

  Key16 counter;
  std::copy(iv.begin(), iv.end(), counter.begin());
  // The low half wraps to zero here as well, but the upper half keeps its 07.
  advance_ctr(counter, 1);
  EXPECT_EQ(Bytes(counter.begin(), counter.end()), hex("00010203040506070000000000000000"));
  // The counter is changed in place, so this adds to the wrapped zero. The sum is stored
  // big-endian: 01 and 02 land in the last two bytes.
  advance_ctr(counter, 0x0102);
  EXPECT_EQ(Bytes(counter.begin(), counter.end()), hex("00010203040506070000000000000102"));
}

TEST(MixCrypto, HmacRfc4231) {
  auto doc = loadJson("rfc/rfc4231_hmac_sha256.json");
  for (const auto& t : doc["tests"]) {
    SCOPED_TRACE(t["name"].str);
    auto mac = hmac(hex(t["key"].str), hex(t["data"].str));
    // 32 hex digits are 16 bytes: `hmac` returns the first half of the full digest.
    EXPECT_EQ(Bytes(mac.begin(), mac.end()), hex(t["mac"].str.substr(0, 32)));
  }
}

TEST(MixCrypto, HmacWycheproofTruncatedTags) {
  auto doc = loadJson("wycheproof/hmac_sha256_test.json");
  size_t checked = 0;
  for (const auto& g : doc["testGroups"]) {
    // Only tags of 128 bits can be compared with a 16-byte MAC.
    if (g["tagSize"].integer() != 128) continue;
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()));
      auto mac = hmac(hex(t["key"].str), hex(t["msg"].str));
      // The comparison works in both directions: a valid tag has to match and an invalid one has
      // to differ.
      bool same = Bytes(mac.begin(), mac.end()) == hex(t["tag"].str);
      EXPECT_EQ(same, t["result"].str == "valid");
      ++checked;
    }
  }
  // Guards against a filter that matches no group, with which the loop would pass without checking
  // anything.
  EXPECT_GT(checked, 0u);
}

TEST(MixCrypto, HmacAgreesWithLibsodium) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  auto rng = testing::testRng("hmac oracle");
  for (size_t n : {0, 1, 63, 64, 65, 576, 4000}) {
    // Key lengths run from 16 to 107 bytes (576 % 97 + 16 = 107), on both sides of the 64-byte
    // block above which HMAC hashes the key first. The data lengths 63, 64 and 65 straddle the
    // same block size.
    auto key = testing::randomBytes(*rng, n % 97 + 16), data = testing::randomBytes(*rng, n);
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key.data(), key.size());
    crypto_auth_hmacsha256_update(&st, data.data(), data.size());
    uint8_t full[32];
    crypto_auth_hmacsha256_final(&st, full);
    auto mac = hmac(key, data);
    EXPECT_EQ(Bytes(mac.begin(), mac.end()), Bytes(full, full + 16)) << n;
  }
  // An empty key is a valid HMAC key.
  uint8_t full[32];
  crypto_auth_hmacsha256_state st;
  // Gives libsodium a real address to go with the zero length.
  static const uint8_t kNoKey = 0;
  crypto_auth_hmacsha256_init(&st, &kNoKey, 0);
  crypto_auth_hmacsha256_final(&st, full);
  auto mac = hmac({}, {});
  EXPECT_EQ(Bytes(mac.begin(), mac.end()), Bytes(full, full + 16));
}

TEST(MixCrypto, KdfIsTheDigestPrefix) {
  auto d = sha256_hash(byteView("mac_key"));
  auto k = kdf(byteView("mac_key"));
  EXPECT_EQ(Bytes(k.begin(), k.end()), Bytes(d.begin(), d.begin() + 16));
}

TEST(MixCrypto, CryptoRandomIntTable) {
  // `drawn` is what the fake source writes, and `want` is that number modulo `max`. {5} leaves the
  // other seven bytes zero, so 5 mod 3 is 2. In the last row 2^64 - 1 is twice INT64_MAX plus one,
  // which leaves 1.
  struct Case {
    int64_t max;
    std::array<uint8_t, 8> drawn;
    int64_t want;
  };
  const std::array<uint8_t, 8> ones{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const Case cases[] = {
      {1, ones, 0},
      {3, {5}, 2},
      // 2^64 - 1 is a multiple of 3: the draw is unsigned.
      {3, ones, 0},
      // Little-endian: the first byte is the lowest.
      {1000, {1}, 1},
      {1000, {0, 0, 0, 0, 0, 0, 0, 1}, 72057594037927936 % 1000},
      {INT64_MAX, ones, 1},
  };
  for (const auto& c : cases) {
    auto fixed = [&](std::span<uint8_t> out) {
      // Copies eight bytes without looking at the size of `out`, so it relies on being asked for
      // at least eight.
      std::copy(c.drawn.begin(), c.drawn.end(), out.begin());
      return true;
    };
    auto r = cryptoRandomInt(c.max, fixed);
    ASSERT_TRUE(r.isOk()) << c.max;
    EXPECT_EQ(r.value(), c.want) << c.max;
  }

  // Shows that a zero maximum is refused before the source is read at all.
  bool asked = false;
  auto failing = [&](std::span<uint8_t>) {
    asked = true;
    return false;
  };
  auto zero = cryptoRandomInt(0, failing);
  ASSERT_FALSE(zero.isOk());
  EXPECT_EQ(zero.error(), "Max cannot be zero.");
  EXPECT_FALSE(asked);
  auto broken = cryptoRandomInt(3, failing);
  ASSERT_FALSE(broken.isOk());
  EXPECT_EQ(broken.error(), "Failed to read system randomness");

  // The system source gives every delay, and only those.
  std::array<int, 3> seen{};
  // With even draws, the chance that 300 of them miss one of the three values is below 10^-52.
  for (int i = 0; i < 300; ++i) {
    auto d = cryptoRandomInt(3);
    ASSERT_TRUE(d.isOk());
    // The range checks are fatal because the value indexes `seen` below.
    ASSERT_GE(d.value(), 0);
    ASSERT_LT(d.value(), 3);
    ++seen[static_cast<size_t>(d.value())];
  }
  for (int n : seen) EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace ravo::mix
