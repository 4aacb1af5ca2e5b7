/*
 * Parses static-sharding pubsub topics into a cluster and shard pair, with one table of accepted
 * and rejected texts, and prints accepted pairs back.
 */
#include "ravo/ravo_core/topics/pubsub_topic.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

// The prefix is checked first, then the number of parts, then the cluster completely before the
// shard: "a/" reports the bad cluster, not the missing shard. Within a number a non-digit outranks
// a leading zero, so "0x" is non-decimal while "02" is a leading-zero error. Both numbers are 16
// bits wide, so 65535 passes and 65536 overflows.
TEST(PubsubTopic, StaticShardingTable) {
  struct Case {
    const char* in;
    std::optional<RelayShard> shard;
    const char* error;
  } cases[] = {
      {"/ravo/2/rs/1/2", RelayShard{1, 2}, ""},
      {"/ravo/2/rs/0/0", RelayShard{0, 0}, ""},
      {"/ravo/2/rs/65535/65535", RelayShard{65535, 65535}, ""},
      {"/ravo/2/rs/1", {}, "invalid format: invalid topic structure"},
      {"/ravo/2/rs/1/2/3", {}, "invalid format: invalid topic structure"},
      {"/ravo/2/rs/1/2/", {}, "invalid format: invalid topic structure"},
      {"/ravo/2/rs", {}, "invalid format: invalid topic structure"},
      {"/ravo/2/rsX1/2", {}, "invalid format: invalid topic structure"},
      {"/ravo/2/rs//2", {}, "missing part: cluster_id"},
      {"/ravo/2/rs/1/", {}, "missing part: shard_number"},
      {"/ravo/2/rs/65536/1", {}, "invalid format: Integer overflow"},
      {"/ravo/2/rs/-1/1", {}, "invalid format: Non-decimal character encountered"},
      {"/ravo/2/rs/a/1", {}, "invalid format: Non-decimal character encountered"},
      {"/ravo/2/rs/a/", {}, "invalid format: Non-decimal character encountered"},
      {"/ravo/2/rs/01/2", {}, "invalid format: leading zeros are not allowed"},
      {"/ravo/2/rs/001/02", {}, "invalid format: leading zeros are not allowed"},
      {"/ravo/2/rs/1/02", {}, "invalid format: leading zeros are not allowed"},
      {"/ravo/2/rs/00/x", {}, "invalid format: leading zeros are not allowed"},
      {"/ravo/2/rs/1/0x", {}, "invalid format: Non-decimal character encountered"},
      {"/ravo/3/rs/1/2", {}, "invalid format: must start with /ravo/2/rs"},
      {"", {}, "invalid format: must start with /ravo/2/rs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = RelayShard::parse(c.in);
    if (c.shard) {
      ASSERT_TRUE(r.isOk()) << toString(r.error());
      EXPECT_EQ(r.value(), *c.shard);
      // Printing must restore the input exactly. Refusing leading zeros supports this: "01" and
      // "1" would otherwise name one shard with two different topics.
      EXPECT_EQ(toPubsubTopic(r.value()), c.in);
    } else {
      ASSERT_TRUE(r.isErr());
      EXPECT_EQ(toString(r.error()), c.error);
    }
  }
  EXPECT_EQ(toString(RelayShard{1, 2}), "/ravo/2/rs/1/2");
}

}  // namespace
}  // namespace ravo
