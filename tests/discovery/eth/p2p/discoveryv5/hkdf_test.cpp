/*
 * Checks hkdf against the SHA-256 vectors of RFC 5869, read from a JSON file, and checks that a
 * shorter output is the start of a longer one.
 */
#include "discovery/eth/p2p/discoveryv5/hkdf.h"

#include <gtest/gtest.h>

#include "json_lite.h"
#include "test_support.h"

namespace ravo {
namespace {

TEST(Hkdf, Rfc5869Sha256Vectors) {
  auto j = testing::Json::parse(
      testing::readFile(testing::testdataPath("rfc/rfc5869_hkdf_sha256.json")));
  ASSERT_EQ(j["tests"].size(), 3u);
  for (const auto& t : j["tests"]) {
    // The buffer's size is the requested length: hkdf takes no length argument and fills out.
    Bytes out(static_cast<size_t>(t["L"].integer()));
    hkdf(hexToSeqByte(t["ikm"].str), hexToSeqByte(t["salt"].str), hexToSeqByte(t["info"].str), out);
    EXPECT_EQ(toHex(out), t["okm"].str) << t["name"].str;
  }
}

TEST(Hkdf, ShorterOutputIsAPrefix) {
  Bytes ikm(22, 0x0b), salt(13, 1), info(10, 2);
  Bytes full(64), part(20);
  hkdf(ikm, salt, info, full);
  hkdf(ikm, salt, info, part);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), full.begin()));
}

}  // namespace
}  // namespace ravo
