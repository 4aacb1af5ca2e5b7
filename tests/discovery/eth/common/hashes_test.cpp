#include "discovery/eth/common/hashes.h"

#include <gtest/gtest.h>

#include "json_lite.h"
#include "test_support.h"

namespace ravo {
namespace {

using testing::Json;

TEST(Keccak256, PublishedVectorsWholeAndInPieces) {
  auto vectors = Json::parse(testing::readFile(testing::testdataPath("hashes/keccak256.json")));
  ASSERT_GT(vectors["keccak256"].size(), 0u);
  for (const auto& c : vectors["keccak256"]) {
    SCOPED_TRACE(c["name"].str);
    Bytes in = hexToSeqByte(c["input_hex"].str);
    EXPECT_EQ(toHex(ByteView(keccak256(in).data)), c["keccak256"].str);
    // Every split point and a one-byte feed give the same digest.
    for (size_t cut : {size_t{0}, in.size() / 3, in.size() / 2, in.size()}) {
      Keccak256Context ctx;
      ctx.update(ByteView(in).first(cut));
      ctx.update(ByteView(in).subspan(cut));
      EXPECT_EQ(toHex(ByteView(ctx.finish().data)), c["keccak256"].str) << cut;
    }
    Keccak256Context bytewise;
    for (uint8_t b : in) bytewise.update(ByteView(&b, 1));
    EXPECT_EQ(toHex(ByteView(bytewise.finish().data)), c["keccak256"].str);
  }
  // Not SHA3-256.
  EXPECT_EQ(to0xHex(keccak256({})).substr(0, 10), "0xc5d24601");
  Keccak256Context reused;
  reused.update(Bytes{1, 2, 3});
  reused.finish();
  reused.init();
  EXPECT_EQ(reused.finish(), keccak256({}));
}

}  // namespace
}  // namespace ravo
