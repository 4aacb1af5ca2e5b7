/*
 * Maps content topics to shards by hashing, for a parsed topic, a topic text or a list of texts.
 * The text forms parse first and then go through the same `getShard`, which checks generation and
 * shard count before the hash is taken. Lists are all-or-nothing: the first failing topic discards
 * the whole table.
 */
#include "ravo/ravo_core/topics/sharding.h"

#include "foundation/errors.h"
#include "libp2p/crypto/sha256.h"

namespace ravo {

RelayShard getGenZeroShard(uint16_t clusterId, const NsContentTopic& topic, uint64_t shardCount) {
  RAVO_ASSERT(shardCount >= 1, "getGenZeroShard: shard count must be at least 1");
  Sha256 ctx;
  ctx.update(byteView(topic.application));
  ctx.update(byteView(topic.version));
  auto d = ctx.finish();
  uint64_t v = 0;
  // The earliest byte ends up most significant. If the eight bytes amount to 10 and there are 8
  // shards, the topic lands on shard 10 % 8 = 2.
  for (size_t i = 24; i < 32; ++i) v = v << 8 | d[i];
  return RelayShard{clusterId, static_cast<uint16_t>(v % shardCount)};
}

Result<RelayShard, std::string> getShard(const Sharding& s, const NsContentTopic& topic) {
  // A missing generation counts as 0; a negative one is refused with the same text.
  if (topic.generation.value_or(0) != 0)
    return err(std::string("Generation > 0 are not supported yet"));
  if (s.shardCountGenZero == 0) return err(std::string("shard count must be at least 1"));
  return ok(getGenZeroShard(s.clusterId, topic, s.shardCountGenZero));
}

Result<RelayShard, std::string> getShard(const Sharding& s, std::string_view contentTopic) {
  auto parsed = NsContentTopic::parse(contentTopic);
  if (parsed.isErr()) return err(toString(parsed.error()));
  return getShard(s, parsed.value());
}

Result<ShardedTopics, std::string> getShardsFromContentTopics(
    const Sharding& s, std::span<const std::string> contentTopics) {
  auto parsed = NsContentTopic::parse(contentTopics);
  if (parsed.isErr()) return err("Cannot parse content topic: " + toString(parsed.error()));
  ShardedTopics table(32);
  for (auto& topic : parsed.value()) {
    auto shard = getShard(s, topic);
    if (shard.isErr()) return err("Cannot deduce shard from content topic: " + shard.error());
    // The move comes last because `getShard` still reads the topic.
    table[shard.value()].push_back(std::move(topic));
  }
  return ok(std::move(table));
}

Result<ShardedTopics, std::string> getShardsFromContentTopics(const Sharding& s,
                                                              const std::string& contentTopic) {
  return getShardsFromContentTopics(s, std::span<const std::string>(&contentTopic, 1));
}

}  // namespace ravo
