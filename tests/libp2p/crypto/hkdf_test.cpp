/*
 * Checks HKDF-SHA256 against the RFC 5869 and Wycheproof vectors. The okm helper turns the
 * block-wise output of hkdf into a byte string of the requested length, and the last test covers
 * the limit on the number of blocks.
 */
#include "libp2p/crypto/hkdf.h"

#include <gtest/gtest.h>

#include <vector>

#include "libp2p/key_test_support.h"

namespace ravo {
namespace {

using testing::hex;

Bytes okm(ByteView salt, ByteView ikm, ByteView info, size_t size) {
  // Rounds up to whole 32-byte blocks: size 42 gives (42 + 31) / 32 = 2 blocks, and the 64 bytes
  // are later cut to 42.
  std::vector<HkdfOutput> blocks((size + 31) / 32);
  hkdf(salt, ikm, info, blocks);
  Bytes out;
  for (const auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
  out.resize(size);
  return out;
}

TEST(Hkdf, Rfc5869) {
  auto doc = testing::loadJson("rfc/rfc5869_hkdf_sha256.json");
  ASSERT_EQ(doc["tests"].size(), 3u);
  for (const auto& t : doc["tests"]) {
    SCOPED_TRACE(t["name"].str);
    Bytes expected = hex(t["okm"].str);
    Bytes salt = hex(t["salt"].str), ikm = hex(t["ikm"].str), info = hex(t["info"].str);
    EXPECT_EQ(okm(salt, ikm, info, expected.size()), expected);
    // One block is the first 32 bytes, two blocks the first 64.
    EXPECT_EQ(okm(salt, ikm, info, 32), Bytes(expected.begin(), expected.begin() + 32));
    HkdfOutput two[2];
    hkdf(salt, ikm, info, two);
    // Compares the first block alone, as an expected value of 42 bytes does not fill a second.
    EXPECT_EQ(Bytes(two[0].begin(), two[0].end()), Bytes(expected.begin(), expected.begin() + 32));
  }
}

TEST(Hkdf, Wycheproof) {
  auto doc = testing::loadJson("wycheproof/hkdf_sha256_test.json");
  size_t count = 0;
  for (const auto& g : doc["testGroups"]) {
    for (const auto& t : g["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(t["tcId"].integer()));
      // Counted before the skip below, so the total includes the oversized vectors.
      ++count;
      auto size = static_cast<size_t>(t["size"].integer());
      if (t["result"].str != "valid") {
        // Longer than HKDF-SHA256 can produce: more than 255 blocks, a defect.
        EXPECT_GT(size, 255u * 32);
        continue;
      }
      EXPECT_EQ(okm(hex(t["salt"].str), hex(t["ikm"].str), hex(t["info"].str), size),
                hex(t["okm"].str));
    }
  }
  EXPECT_EQ(count, 86u);
}

TEST(HkdfDeathTest, TooManyBlocksIsADefect) {
  // One block over the limit of 255, which comes from HKDF's one-byte block counter.
  std::vector<HkdfOutput> blocks(256);
  EXPECT_DEATH(hkdf({}, {}, {}, blocks), "at most 255 blocks");
}

}  // namespace
}  // namespace ravo
