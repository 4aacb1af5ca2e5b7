// The relay-sharding fields of node records: the cluster a node belongs to and
// the relay shards it serves, either as a short list ("rs": cluster, count,
// ids, all big-endian) or as a 1024-bit vector ("rsv": cluster, 128 bytes, bit s
// mod 8 of byte s div 8). The node writes "rsv" for 64 or more shards and "rs"
// otherwise; readers accept either, "rs" first.
//
// Shard ids run from 0 to 1023. The writers refuse larger ids ("invalid
// shard") in both forms, so no record of ours carries a shard that the other
// form could not hold. The decoders take "rs" as it comes (any id, duplicates,
// none); the readers log an undecodable field and treat it as absent.
//
// Values and pure functions; usable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/results.h"
#include "ravo/common/enr/builder.h"
#include "ravo/common/enr/typed_record.h"
#include "ravo/ravo_core/topics/pubsub_topic.h"

namespace ravo {

inline constexpr std::string_view ShardingIndicesListEnrField = "rs";
inline constexpr std::string_view ShardingBitVectorEnrField = "rsv";
inline constexpr uint16_t MaxShardIndex = 1023;
inline constexpr size_t ShardingIndicesListMaxLength = 255;
inline constexpr size_t ShardingBitVectorSize = 130;

struct RelayShards {
  uint16_t clusterId = 0;
  std::vector<uint16_t> shardIds;

  // "invalid shard" for an id above 1023 (checked first), "invalid shard count"
  // for none; duplicates collapse, first occurrences in order.
  static Result<RelayShards, std::string> init(uint16_t clusterId,
                                               std::span<const uint16_t> shardIds);
  bool contains(uint16_t clusterId, uint16_t shardId) const;

  friend bool operator==(const RelayShards&, const RelayShards&) = default;
};

// Nothing for no topics; "failed to parse topic: …", "use shards with the same
// cluster Id.", or the errors of `RelayShards::init`.
Result<std::optional<RelayShards>, std::string> topicsToRelayShards(
    std::span<const std::string> topics);

// "shards list too long" from 256 ids, "invalid shard" above 1023.
Result<Bytes, std::string> toIndicesList(const RelayShards& rs);
Result<RelayShards, std::string> fromIndicesList(ByteView bytes);
// "invalid shard" above 1023.
Result<Bytes, std::string> toBitVector(const RelayShards& rs);
Result<RelayShards, std::string> fromBitVector(ByteView bytes);

Result<void, std::string> withRavoRelayShardingIndicesList(EnrBuilder& b, const RelayShards& rs);
Result<void, std::string> withRavoRelayShardingBitVector(EnrBuilder& b, const RelayShards& rs);
// The bit vector from 64 ids on, the list below.
Result<void, std::string> withRavoRelaySharding(EnrBuilder& b, const RelayShards& rs);

std::optional<RelayShards> relayShardingIndicesList(const TypedRecord& record);
std::optional<RelayShards> relayShardingBitVector(const TypedRecord& record);
std::optional<RelayShards> relaySharding(const TypedRecord& record);

bool containsShard(const Record& record, uint16_t clusterId, uint16_t shardId);
bool containsShard(const Record& record, const RelayShard& shard);
// A text that is not a static-sharding topic contains nothing (and is logged).
bool containsShard(const Record& record, std::string_view pubsubTopic);
// False without a readable shard field.
bool isClusterMismatched(const Record& record, uint16_t clusterId);

}  // namespace ravo
