/*
 * Checks the two wire forms of a node's relay shards, the index list "rs" and the bit vector
 * "rsv", and the code that chooses between them. Values are encoded and decoded directly first,
 * then written through the record builder and read back from signed records. The later tests cover
 * the questions asked of a record, such as whether it contains a shard or belongs to another
 * cluster, the log records for unreadable input, and the grouping of topics into one cluster's
 * shards.
 */
#include "ravo/ravo_enr/sharding.h"

#include <gtest/gtest.h>

#include <numeric>

#include "foundation/quillspire/log_test_support.h"
#include "ravo/common/enr/record_fixture.h"

namespace ravo {
namespace {

using namespace ravo::testing;

std::vector<uint16_t> range(uint16_t n) {
  std::vector<uint16_t> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// Fills the struct directly and so skips the checks of RelayShards::init. That lets the tests hold
// values which init refuses or changes, such as id 1024, an empty list or a repeated id.
RelayShards shards(uint16_t cluster, std::vector<uint16_t> ids) {
  return RelayShards{cluster, std::move(ids)};
}

TEST(RelayShardFields, WireForms) {
  auto rs = RelayShards::init(1, std::vector<uint16_t>{0, 2, 9}).value();
  // Two bytes of cluster (0001), one byte of count (03), then two bytes for each id: 0000, 0002,
  // 0009.
  EXPECT_EQ(toHex(toIndicesList(rs).value()), "000103000000020009");
  // After the cluster, ids 0 and 2 set bits 0 and 2 of the first byte (05), and id 9 sets bit 1 of
  // the second (02). The whole is 2 + 128 bytes, or 260 hex digits.
  EXPECT_EQ(toHex(toBitVector(rs).value()), "00010502" + std::string(252, '0'));
  EXPECT_EQ(fromIndicesList(toIndicesList(rs).value()).value(), rs);
  EXPECT_EQ(fromBitVector(toBitVector(rs).value()).value(), rs);

  // 2 + 1 + 2 * 255 = 513 bytes. The count has a single byte, so 256 ids cannot be written in this
  // form.
  EXPECT_EQ(toIndicesList(shards(1, range(255))).value().size(), 513u);
  EXPECT_EQ(toIndicesList(shards(1, range(256))).error(), "shards list too long");
  EXPECT_EQ(toIndicesList(shards(1, {1024})).error(), "invalid shard");
  EXPECT_EQ(toBitVector(shards(1, {1, 1024})).error(), "invalid shard");
}

TEST(RelayShardFields, Decoders) {
  struct Case {
    const char* in;
    bool bitVector;
    std::optional<RelayShards> rs;
    std::string error;
  } cases[] = {
      {"000100", false, shards(1, {}), ""},
      {"0001", false, {}, "insufficient data: expected at least 3 bytes, got 2 bytes"},
      {"00010100", false, {}, "invalid data: `length` field is 1 but 4 bytes were provided"},
      {"000102fffe0005", false, shards(1, {0xFFFE, 5}), ""},
      {"0001020005"
       "0005",
       false, shards(1, {5, 5}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The decoder keeps ids as they come: 0xFFFE passes and the repeated 5 stays, although init
    // refuses ids from 1024 on and drops duplicates.
    auto r = fromIndicesList(hexToSeqByte(c.in));
    if (c.rs) {
      ASSERT_TRUE(r.isOk()) << r.error();
      EXPECT_EQ(r.value(), *c.rs);
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  for (size_t n : {129, 131, 0})
    EXPECT_EQ(fromBitVector(Bytes(n, 0)).error(), "invalid data: expected 130 bytes");
  Bytes v(130, 0);
  // Byte 2 is the first after the cluster, so its top bit is shard 7. The top bit of byte 129 is
  // (129 - 2) * 8 + 7 = 1023.
  v[2] = 0x80;
  EXPECT_EQ(fromBitVector(v).value().shardIds, std::vector<uint16_t>{7});
  v[2] = 0;
  v[129] = 0x80;
  EXPECT_EQ(fromBitVector(v).value().shardIds, std::vector<uint16_t>{1023});
}

TEST(RelayShardFields, Init) {
  EXPECT_EQ(RelayShards::init(1, std::vector<uint16_t>{5, 3, 5}).value().shardIds,
            (std::vector<uint16_t>{5, 3}));
  EXPECT_EQ(RelayShards::init(1, std::vector<uint16_t>{1024}).error(), "invalid shard");
  EXPECT_EQ(RelayShards::init(1, std::vector<uint16_t>{}).error(), "invalid shard count");
}

TEST(RelayShardFields, WriterChoosesTheForm) {
  // The form changes where the list stops being the shorter one: 63 ids take 3 + 126 = 129 bytes,
  // 64 would take 131, and the bit vector takes 130 whatever it holds.
  for (uint16_t n : {1, 63, 64, 300}) {
    SCOPED_TRACE(n);
    auto b = EnrBuilder::init(testEthKey());
    ASSERT_TRUE(withRavoRelaySharding(b, RelayShards::init(3, range(n)).value()).isOk());
    ASSERT_EQ(b.fields.size(), 1u);
    EXPECT_EQ(b.fields[0].key, n >= 64 ? "rsv" : "rs");
    EXPECT_EQ(b.fields[0].value.bytes.size(), n >= 64 ? 130u : 3u + 2 * n);
    auto typed = toTyped(Record::fromBytes(b.build().value().raw).value()).value();
    EXPECT_EQ(relaySharding(typed)->shardIds, range(n));
  }
  auto b = EnrBuilder::init(testEthKey());
  EXPECT_EQ(withRavoRelaySharding(b, shards(1, {2000})).error(), "invalid shard");
  // A refused write must leave the builder without a half-made field.
  EXPECT_TRUE(b.fields.empty());
}

TEST(RelayShardFields, RecordReaders) {
  auto rs1 = toIndicesList(shards(1, {4})).value();
  auto rsv2 = toBitVector(shards(2, {5})).value();
  auto both = signedRecord({bytesField("rs", rs1), bytesField("rsv", rsv2)});
  // When both fields can be decoded, "rs" wins and "rsv" is not merged in, which is why shard 5 of
  // cluster 2 is not found below.
  EXPECT_EQ(relaySharding(toTyped(both).value())->clusterId, 1);
  // An undecodable "rs" falls back to "rsv".
  auto broken = signedRecord({bytesField("rs", {0, 1}), bytesField("rsv", rsv2)});
  EXPECT_EQ(relaySharding(toTyped(broken).value())->clusterId, 2);

  EXPECT_TRUE(containsShard(both, 1, 4));
  EXPECT_FALSE(containsShard(both, 2, 5));
  EXPECT_TRUE(containsShard(both, RelayShard{1, 4}));
  EXPECT_TRUE(containsShard(both, std::string_view("/ravo/2/rs/1/4")));
  EXPECT_FALSE(containsShard(both, std::string_view("/ravo/2/rs/1/5")));
  EXPECT_FALSE(containsShard(both, std::string_view("not a topic")));
  // Other writers may put any id into "rs".
  auto big = signedRecord({bytesField("rs", hexToSeqByte("0001010400"))});
  EXPECT_EQ(relaySharding(toTyped(big).value())->shardIds, std::vector<uint16_t>{1024});
  // The reader returns id 1024 as written, but containsShard still answers no for it.
  EXPECT_FALSE(containsShard(big, 1, 1024));
  auto notV4 = bareRecord({{"id", Field::ofString("v5")}, bytesField("rs", rs1)});
  EXPECT_FALSE(containsShard(notV4, 1, 4));

  // A mismatch needs a shard field that can be read: a record without one, or one that is not v4,
  // does not count as mismatched.
  EXPECT_TRUE(isClusterMismatched(both, 2));
  EXPECT_FALSE(isClusterMismatched(both, 1));
  EXPECT_FALSE(isClusterMismatched(signedRecord({}), 7));
  EXPECT_FALSE(isClusterMismatched(notV4, 7));
}

TEST(RelayShardFields, UnreadableFieldsAndTopicsAreLogged) {
  ravo::testing::LogCapture capture;
  auto broken = signedRecord({bytesField("rs", {0, 1})});
  EXPECT_FALSE(relaySharding(toTyped(broken).value()));
  EXPECT_FALSE(containsShard(broken, std::string_view("/ravo/2/rs/x/1")));
  auto json = capture.json();
  // One record for each of the two calls, in call order: the field first, the topic second.
  ASSERT_EQ(json.size(), 2u);
  EXPECT_NE(json[0].find(R"("msg":"invalid shards list")"), std::string::npos) << json[0];
  EXPECT_NE(json[0].find(R"("error":"insufficient data: expected at least 3 bytes, got 2 bytes")"),
            std::string::npos)
      << json[0];
  EXPECT_NE(json[1].find(R"("topic":"/ravo/2/rs/x/1")"), std::string::npos) << json[1];
  EXPECT_NE(json[1].find(
                R"("error":{"kind":"InvalidFormat","cause":"Non-decimal character encountered"})"),
            std::string::npos)
      << json[1];
  // The same error is an object with kind and cause in the JSON form, but one sentence in the text
  // form.
  EXPECT_NE(capture.text()[1].find("error=invalid format: Non-decimal character encountered"),
            std::string::npos)
      << capture.text()[1];
}

TEST(RelayShardFields, TopicsToRelayShards) {
  auto list = [](std::vector<std::string> t) { return topicsToRelayShards(t); };
  // No topics is a success without a value, not an error.
  EXPECT_FALSE(list({}).value().has_value());
  EXPECT_EQ(list({"/ravo/2/rs/1/0", "/ravo/2/rs/2/0"}).error(),
            "use shards with the same cluster Id.");
  EXPECT_EQ(*list({"/ravo/2/rs/1/4", "/ravo/2/rs/1/4"}).value(), shards(1, {4}));
  EXPECT_EQ(list({"/ravo/2/rs/1/4", "bad"}).error(),
            "failed to parse topic: invalid format: must start with /ravo/2/rs");
  EXPECT_EQ(list({"/ravo/2/rs/1/1024"}).error(), "invalid shard");
}

}  // namespace
}  // namespace ravo
