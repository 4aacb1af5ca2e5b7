/*
 * Describes which shards of one cluster a node serves, in two binary forms kept in its node
 * record: a list of indices and a bit vector. Writers check the ids, encode and add the field;
 * `withRavoRelaySharding` picks the form by the number of shards. Readers decode whichever field
 * is present and treat a bad one as absent, so `containsShard` and `isClusterMismatched` answer
 * with a plain bool. Both forms start with the cluster id, high byte first.
 */
#include "ravo/ravo_enr/sharding.h"

#include <algorithm>
#include <bitset>

#include "foundation/quillspire/log.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo enr sharding");

Result<RelayShards, std::string> RelayShards::init(uint16_t clusterId,
                                                   std::span<const uint16_t> shardIds) {
  // The range check comes first since `seen` below is indexed without a bounds check. An empty
  // list passes this loop and gets its own error after it.
  for (auto s : shardIds)
    if (s > MaxShardIndex) return err(std::string("invalid shard"));
  if (shardIds.empty()) return err(std::string("invalid shard count"));
  std::bitset<MaxShardIndex + 1> seen;
  RelayShards rs{clusterId, {}};
  // Drops repeats but keeps first-seen order: 5, 2, 5 becomes 5, 2.
  for (auto s : shardIds) {
    if (seen[s]) continue;
    seen[s] = true;
    rs.shardIds.push_back(s);
  }
  return ok(std::move(rs));
}

bool RelayShards::contains(uint16_t cluster, uint16_t shard) const {
  return cluster == clusterId &&
         std::find(shardIds.begin(), shardIds.end(), shard) != shardIds.end();
}

Result<std::optional<RelayShards>, std::string> topicsToRelayShards(
    std::span<const std::string> topics) {
  // No topics is a success without a value, which keeps it apart from the "invalid shard count"
  // that `init` reports for an empty list.
  if (topics.empty()) return ok(std::optional<RelayShards>());
  std::vector<RelayShard> parsed;
  parsed.reserve(topics.size());
  for (const auto& t : topics) {
    auto r = RelayShard::parse(t);
    if (r.isErr()) return err("failed to parse topic: " + toString(r.error()));
    parsed.push_back(r.value());
  }
  std::vector<uint16_t> ids;
  ids.reserve(parsed.size());
  for (const auto& p : parsed) {
    // The first topic sets the cluster for the rest, since the result holds a single cluster id.
    if (p.clusterId != parsed[0].clusterId)
      return err(std::string("use shards with the same cluster Id."));
    ids.push_back(p.shardId);
  }
  auto rs = RelayShards::init(parsed[0].clusterId, ids);
  if (rs.isErr()) return err(std::move(rs.error()));
  return ok(std::optional<RelayShards>(std::move(rs.value())));
}

namespace {

bool anyAboveMax(const RelayShards& rs) {
  for (auto s : rs.shardIds)
    if (s > MaxShardIndex) return true;
  return false;
}

void putU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint16_t getU16(ByteView b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

}  // namespace

Result<Bytes, std::string> toIndicesList(const RelayShards& rs) {
  if (rs.shardIds.size() > ShardingIndicesListMaxLength)
    return err(std::string("shards list too long"));
  // `RelayShards` can be filled without `init`, as the decoders below do, so ids are checked again
  // before encoding.
  if (anyAboveMax(rs)) return err(std::string("invalid shard"));
  Bytes out;
  out.reserve(3 + 2 * rs.shardIds.size());
  putU16(out, rs.clusterId);
  out.push_back(static_cast<uint8_t>(rs.shardIds.size()));
  for (auto s : rs.shardIds) putU16(out, s);
  return ok(std::move(out));
}

Result<RelayShards, std::string> fromIndicesList(ByteView bytes) {
  if (bytes.size() < 3)
    return err("insufficient data: expected at least 3 bytes, got " + std::to_string(bytes.size()) +
               " bytes");
  size_t n = bytes[2];
  // The length must match exactly; trailing bytes are refused too. A count of 2 needs 3 + 2 * 2 =
  // 7 bytes.
  if (bytes.size() != 3 + 2 * n)
    return err("invalid data: `length` field is " + std::to_string(n) + " but " +
               std::to_string(bytes.size()) + " bytes were provided");
  RelayShards rs{getU16(bytes, 0), {}};
  rs.shardIds.reserve(n);
  for (size_t i = 0; i < n; ++i) rs.shardIds.push_back(getU16(bytes, 3 + 2 * i));
  return ok(std::move(rs));
}

Result<Bytes, std::string> toBitVector(const RelayShards& rs) {
  if (anyAboveMax(rs)) return err(std::string("invalid shard"));
  Bytes out(ShardingBitVectorSize, 0);
  out[0] = static_cast<uint8_t>(rs.clusterId >> 8);
  out[1] = static_cast<uint8_t>(rs.clusterId);
  // The shard bits follow the two cluster bytes, lowest bit first within a byte: shard 10 sets bit
  // 2 of byte 2 + 10 / 8 = 3. Setting a bit twice changes nothing, so repeats vanish.
  for (auto s : rs.shardIds) out[2 + s / 8] |= static_cast<uint8_t>(1u << (s % 8));
  return ok(std::move(out));
}

Result<RelayShards, std::string> fromBitVector(ByteView bytes) {
  if (bytes.size() != ShardingBitVectorSize)
    return err(std::string("invalid data: expected 130 bytes"));
  RelayShards rs{getU16(bytes, 0), {}};
  // Undoes the encoding: bit 2 of byte 3 gives (3 - 2) * 8 + 2 = 10. Ids come out ascending,
  // whatever order they were encoded in.
  for (size_t i = 2; i < ShardingBitVectorSize; ++i)
    for (unsigned j = 0; j < 8; ++j)
      if (bytes[i] & (1u << j)) rs.shardIds.push_back(static_cast<uint16_t>((i - 2) * 8 + j));
  return ok(std::move(rs));
}

Result<void, std::string> withRavoRelayShardingIndicesList(EnrBuilder& b, const RelayShards& rs) {
  auto bytes = toIndicesList(rs);
  if (bytes.isErr()) return err(std::move(bytes.error()));
  b.addFieldPair(std::string(ShardingIndicesListEnrField), bytes.value());
  return ok();
}

Result<void, std::string> withRavoRelayShardingBitVector(EnrBuilder& b, const RelayShards& rs) {
  auto bytes = toBitVector(rs);
  if (bytes.isErr()) return err(std::move(bytes.error()));
  b.addFieldPair(std::string(ShardingBitVectorEnrField), bytes.value());
  return ok();
}

Result<void, std::string> withRavoRelaySharding(EnrBuilder& b, const RelayShards& rs) {
  // The size break-even: 63 shards take 3 + 126 = 129 bytes as a list, 64 would take 131, against
  // a fixed 130 for the bit vector.
  if (rs.shardIds.size() >= 64) return withRavoRelayShardingBitVector(b, rs);
  return withRavoRelayShardingIndicesList(b, rs);
}

namespace {

// The field decoded, or nothing when absent; an undecodable one is logged.
template <class Decode>
std::optional<RelayShards> readShardField(const TypedRecord& record, std::string_view key,
                                          Decode decode) {
  auto bytes = tryGet<Bytes>(record, key);
  if (!bytes) return std::nullopt;
  auto rs = decode(*bytes);
  if (rs.isOk()) return std::move(rs.value());
  if (key == ShardingIndicesListEnrField)
    RAVO_DEBUG("invalid shards list", (error, rs.error()));
  else
    RAVO_DEBUG("invalid shards bit vector", (error, rs.error()));
  return std::nullopt;
}

}  // namespace

std::optional<RelayShards> relayShardingIndicesList(const TypedRecord& record) {
  return readShardField(record, ShardingIndicesListEnrField, fromIndicesList);
}

std::optional<RelayShards> relayShardingBitVector(const TypedRecord& record) {
  return readShardField(record, ShardingBitVectorEnrField, fromBitVector);
}

std::optional<RelayShards> relaySharding(const TypedRecord& record) {
  // The list wins when both fields decode; the bit vector is also the fallback for a list that is
  // present but invalid.
  if (auto rs = relayShardingIndicesList(record)) return rs;
  return relayShardingBitVector(record);
}

bool containsShard(const Record& record, uint16_t clusterId, uint16_t shardId) {
  // `fromIndicesList` doesn't limit the ids it reads, so an out-of-range id is turned away before
  // it could match one.
  if (shardId > MaxShardIndex) return false;
  auto typed = toTyped(record);
  if (typed.isErr()) {
    RAVO_TRACE("invalid ENR record", (error, typed.error()));
    return false;
  }
  auto rs = relaySharding(typed.value());
  return rs && rs->contains(clusterId, shardId);
}

bool containsShard(const Record& record, const RelayShard& shard) {
  return containsShard(record, shard.clusterId, shard.shardId);
}

bool containsShard(const Record& record, std::string_view pubsubTopic) {
  auto shard = RelayShard::parse(pubsubTopic);
  if (shard.isErr()) {
    RAVO_DEBUG("invalid static sharding topic", (topic, pubsubTopic), (error, shard.error()));
    return false;
  }
  return containsShard(record, shard.value());
}

bool isClusterMismatched(const Record& record, uint16_t clusterId) {
  auto typed = toTyped(record);
  if (typed.isErr()) return false;
  auto rs = relaySharding(typed.value());
  // True needs a decoded cluster that differs. A record that is unreadable or has no shard field
  // gives false, so false doesn't prove the same cluster.
  return rs && rs->clusterId != clusterId;
}

}  // namespace ravo
