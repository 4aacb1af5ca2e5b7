// Static-sharding pubsub topics: the gossip channel of one shard of one
// cluster, "/ravo/2/rs/<cluster>/<shard>", and its parsed form `RelayShard`.
// Every component that turns a topic text into cluster and shard numbers (node
// record shard fields, archive, REST endpoints, option parsing) goes through
// `parseStaticSharding`.
//
// Topics compare byte for byte on the wire, so only the printed form parses:
// the character after "/ravo/2/rs" must be "/", and numbers carry no leading
// zeros ("0" alone is fine). "/ravo/2/rs/001/02" would otherwise name shard
// (1, 2) as a gossip topic that nobody else uses.
//
// Plain values and pure functions; usable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ravo/ravo_core/topics/content_topic.h"

namespace ravo {

struct RelayShard {
  uint16_t clusterId = 0;
  uint16_t shardId = 0;

  // `parseStaticSharding`.
  static ParsingResult<RelayShard> parse(std::string_view topic);

  friend bool operator==(const RelayShard&, const RelayShard&) = default;
};

// Checks in this order, the first failure wins: "must start with /ravo/2/rs";
// "invalid topic structure" (no "/" after the prefix, or not exactly two
// numbers); then for the cluster and then the shard: the missing part
// "cluster_id" / "shard_number", the 16-bit decoder's "Non-decimal character
// encountered" / "Integer overflow", "leading zeros are not allowed".
ParsingResult<RelayShard> parseStaticSharding(std::string_view topic);

// "/ravo/2/rs/<cluster>/<shard>".
std::string toString(const RelayShard& shard);
// JSON log form: {"clusterId": …, "shardId": …}; the text sink uses `toString`.
void logJson(LogJsonWriter& w, const RelayShard& shard);
std::string toPubsubTopic(const RelayShard& shard);

}  // namespace ravo

template <>
struct std::hash<ravo::RelayShard> {
  size_t operator()(const ravo::RelayShard& s) const noexcept {
    return std::hash<uint32_t>{}(static_cast<uint32_t>(s.clusterId) << 16 | s.shardId);
  }
};
