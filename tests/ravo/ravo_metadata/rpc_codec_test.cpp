// The metadata record: the published byte examples both ways, the reader's
// preference between the shard forms, wide values, and malformed input.
#include "ravo/ravo_metadata/rpc_codec.h"

#include <gtest/gtest.h>

#include "foundation/bytes.h"

namespace ravo {
namespace {

// Checks the metadata codec with tables of hex strings: encode() must give the exact bytes, and
// decodeMetadata() the cluster and shards, or the expected ProtoError. In these bytes field 1 is
// the cluster, field 2 the shards as plain or packed varints, and field 3 the shards as a packed
// run. Each row's text goes through hex(), and the row is named in the failure trace.
Bytes hex(std::string_view h) {
  return hexToSeqByte(h);
}

// Shards are written twice: {1, {0, 5}} gives 0801, then 1000 1005 in field 2, then 1a020005 in
// field 3. Cluster 0 is still written, as 0800; only nullopt leaves field 1 out.
TEST(MetadataCodec, WritesAndReadsTheExamples) {
  struct Case {
    std::optional<uint32_t> cluster;
    std::vector<uint32_t> shards;
    const char* bytes;
  };
  const Case cases[] = {
      {1,
       {0, 5},
       "08011000100"
       "51a020005"},
      {1, {}, "08011a00"},
      {0, {}, "08001a00"},
      {std::nullopt, {3}, "10031a0103"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const Bytes want = hex(c.bytes);
    EXPECT_EQ(encode(RavoMetadataResponse{c.cluster, c.shards}), want);
    auto back = decodeMetadata(want);
    ASSERT_TRUE(back.isOk());
    EXPECT_EQ(back.value().clusterId, c.cluster);
    EXPECT_EQ(back.value().shards, c.shards);
  }
}

// In the wide rows 87 80 80 80 10 is 7 + 16 * 2^28 = 2^32 + 7, and keeping 32 bits leaves 7.
TEST(MetadataCodec, ReadsEveryShardForm) {
  struct Case {
    const char* label;
    const char* bytes;
    std::optional<uint32_t> cluster;
    std::vector<uint32_t> shards;
  };
  const Case cases[] = {
      {"field 3 wins over field 2", "0801100110021a020304", 1, {3, 4}},
      {"several packed field-3 runs add up", "1a01011a0102", std::nullopt, {1, 2}},
      {"packed field 2", "0802120207 08", 2, {7, 8}},
      {"repeated field 2", "080210071008", 2, {7, 8}},
      {"packed field 2 wins over plain entries", "10011202 0203", std::nullopt, {2, 3}},
      {"empty field 3 falls back to field 2", "100 91a00", std::nullopt, {9}},
      {"2^32 + 7 keeps its low bits, cluster", "0887808080 10", 7, {}},
      {"2^32 + 7 keeps its low bits, shard", "1a05878080 8010", std::nullopt, {7}},
      {"last cluster wins", "08010803", 3, {}},
      {"an empty message", "", std::nullopt, {}},
      {"fixed32 and fixed64 field-2 entries are skipped",
       "150100000011 0100000000000000",
       std::nullopt,
       {}},
      {"unknown fields are skipped", "2a0361626308 04", 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string h(c.bytes);
    std::erase(h, ' ');
    auto got = decodeMetadata(hex(h));
    ASSERT_TRUE(got.isOk()) << toString(got.error());
    EXPECT_EQ(got.value().clusterId, c.cluster);
    EXPECT_EQ(got.value().shards, c.shards);
  }
}

// Tag 13 is field 2 with wire type 3, which is an error, while wire types 5 and 1 (tags 15 and 11)
// are skipped. In 1a0181 the run's length fits, but its one byte announces another.
TEST(MetadataCodec, RefusesMalformedInput) {
  struct Case {
    const char* label;
    const char* bytes;
    ProtoError error;
  };
  const Case cases[] = {
      {"a group wire type in field 2", "0801130114", ProtoError::BadWireType},
      {"a truncated varint", "0881", ProtoError::VarintDecode},
      {"a length past the end", "08011a05 01", ProtoError::MessageIncomplete},
      {"a truncated varint inside the packed run", "1a0181", ProtoError::VarintDecode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string h(c.bytes);
    std::erase(h, ' ');
    auto got = decodeMetadata(hex(h));
    ASSERT_TRUE(got.isErr());
    EXPECT_EQ(got.error(), c.error) << toString(got.error());
  }
}

}  // namespace
}  // namespace ravo
