/*
 * Maps content topics to relay shards by hashing, first for single topics against values computed
 * separately, then for lists grouped by shard. A Sharding value supplies the cluster, which is
 * copied into the result, and the shard count, which is the modulus. Failures from topic parsing
 * and from shard choice are told apart by their text.
 */
#include "ravo/ravo_core/topics/sharding.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

NsContentTopic topic(std::string_view text) {
  return NsContentTopic::parse(text).value();
}

// python3: int.from_bytes(hashlib.sha256(b"ravo2").digest()[24:], "big") % n
TEST(AutoSharding, Ravo2LandsOnItsShards) {
  // The three counts agree with each other: 466 % 8 = 2, as 8 divides 1024, and a count of 1
  // leaves only shard 0.
  auto t = topic("/ravo/2/default-content/proto");
  EXPECT_EQ(getGenZeroShard(1, t, 8), (RelayShard{1, 2}));
  EXPECT_EQ(getGenZeroShard(1, t, 1024), (RelayShard{1, 466}));
  EXPECT_EQ(getGenZeroShard(1, t, 1), (RelayShard{1, 0}));
  auto s = getShard(Sharding{1, 8}, "/ravo/2/default-content/proto");
  ASSERT_TRUE(s.isOk());
  EXPECT_EQ(toPubsubTopic(s.value()), "/ravo/2/rs/1/2");
  // Only application and version count.
  EXPECT_EQ(getShard(Sharding{1, 8}, "/ravo/2/any-name/json").value(), s.value());
  EXPECT_EQ(getShard(Sharding{1, 8}, "/0/ravo/2/default-content/proto").value(), s.value());
}

// Generation -1 is refused with the same text as 1. A count of 0 is reported as an error, since
// the modulo would divide by zero.
TEST(AutoSharding, Failures) {
  struct Case {
    Sharding sharding;
    const char* topic;
    const char* error;
  } cases[] = {
      {{1, 8}, "/1/ravo/2/default-content/proto", "Generation > 0 are not supported yet"},
      {{1, 8}, "/-1/ravo/2/default-content/proto", "Generation > 0 are not supported yet"},
      {{1, 8}, "a/b/c/d", "invalid format: content-topic 'a/b/c/d' must start with slash"},
      {{1, 0}, "/ravo/2/default-content/proto", "shard count must be at least 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.topic);
    auto r = getShard(c.sharding, c.topic);
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), c.error);
  }
}

// Duplicates are kept: the repeated ravo topic fills its shard's list with two entries, and the
// app topic lands on another shard, making three in total.
TEST(AutoSharding, GroupsTopicsByShard) {
  Sharding s{1, 8};
  std::vector<std::string> topics = {"/ravo/2/a/proto", "/app/1/b/proto", "/ravo/2/a/proto"};
  auto r = getShardsFromContentTopics(s, std::span<const std::string>(topics));
  ASSERT_TRUE(r.isOk()) << r.error();
  auto ravo = getShard(s, topics[0]).value();
  ASSERT_EQ(r.value().at(ravo).size(), 2u);
  size_t total = 0;
  for (const auto& [shard, list] : r.value()) total += list.size();
  EXPECT_EQ(total, 3u);

  EXPECT_EQ(getShardsFromContentTopics(s, std::string("a/b/c/d")).error(),
            "Cannot parse content topic: invalid format: content-topic 'a/b/c/d' must start "
            "with slash");
  // One unsupported topic fails the whole call, even after a good one, and the prefix says that
  // shard choice failed, not parsing.
  topics = {"/ravo/2/a/proto", "/1/ravo/2/a/proto"};
  EXPECT_EQ(getShardsFromContentTopics(s, std::span<const std::string>(topics)).error(),
            "Cannot deduce shard from content topic: Generation > 0 are not supported yet");
  EXPECT_TRUE(getShardsFromContentTopics(s, std::span<const std::string>()).value().empty());
  for (const auto& t : {"/a/1/b/c", "/z/9/y/x"})
    EXPECT_EQ(getShard(Sharding{3, 1}, t).value(), (RelayShard{3, 0}));
}

}  // namespace
}  // namespace ravo
