// Automatic sharding: every node of a cluster derives, without any exchange, the
// shard on which a content topic travels from the topic's application and
// version alone (SHA-256 of the two, last eight digest bytes big-endian, modulo
// the shard count), so all topics of one application version share a shard.
// The relay API, lightpush, the REST relay and filter endpoints and the node
// factory call it through the node's one `Sharding` record.
//
// Only generation 0 (or none) exists. A shard count of 0 is refused by
// `getShard` ("shard count must be at least 1") rather than dividing by zero.
//
// Plain values and pure functions; usable from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/results.h"
#include "ravo/ravo_core/topics/content_topic.h"
#include "ravo/ravo_core/topics/pubsub_topic.h"

namespace ravo {

struct Sharding {
  uint16_t clusterId = 0;
  uint32_t shardCountGenZero = 0;  // taken as configured; must be at least 1
};

// `shardCount` must be at least 1 (0 is a defect: `getShard` checks it first).
RelayShard getGenZeroShard(uint16_t clusterId, const NsContentTopic& topic, uint64_t shardCount);

Result<RelayShard, std::string> getShard(const Sharding& s, const NsContentTopic& topic);
// Parses first: the `ParsingError` text on failure.
Result<RelayShard, std::string> getShard(const Sharding& s, std::string_view contentTopic);

// Topics grouped by shard, each list in input order (a topic given twice is
// listed twice); "Cannot parse content topic: …", "Cannot deduce shard from
// content topic: …".
using ShardedTopics = std::unordered_map<RelayShard, std::vector<NsContentTopic>>;
Result<ShardedTopics, std::string> getShardsFromContentTopics(
    const Sharding& s, std::span<const std::string> contentTopics);
Result<ShardedTopics, std::string> getShardsFromContentTopics(const Sharding& s,
                                                              const std::string& contentTopic);

}  // namespace ravo
