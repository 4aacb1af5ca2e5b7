// Network presets: one `NetworkConf` holds every setting a node needs to join a
// particular public network (message size, cluster, RLN parameters, sharding,
// discovery bootstrap), so that a single keyword can select them all. There is
// one built-in preset, selected by "selvon" (or, for now, by cluster id 1); the
// configuration builder lets its values win over single settings.
//
// Also here: the sharding record `ShardingConf` of the validated configuration
// and `validateShards`, which checks subscribed shards against it.
//
// Values and functions of their arguments; any thread. `toNetworkConf` and
// `validateShards` write log records.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/enums.h"
#include "foundation/quillspire/properties.h"
#include "foundation/results.h"
#include "foundation/uint256.h"

namespace ravo {

enum class ShardingConfKind : uint8_t { AutoSharding = 0, StaticSharding = 1 };
RAVO_ENUM_NAMES(ShardingConfKind, AutoSharding, StaticSharding)

// Automatic sharding maps content topics onto a fixed number of shards of the
// cluster; static sharding names shards explicitly and has no shard count, so
// asking a static record for one is a defect.
class ShardingConf {
 public:
  static ShardingConf autoSharding(uint16_t numShardsInCluster) {
    return ShardingConf(ShardingConfKind::AutoSharding, numShardsInCluster);
  }
  static ShardingConf staticSharding() { return ShardingConf(ShardingConfKind::StaticSharding, 0); }

  ShardingConfKind kind() const { return kind_; }
  uint16_t numShardsInCluster() const;

  friend bool operator==(const ShardingConf&, const ShardingConf&) = default;

 private:
  ShardingConf(ShardingConfKind kind, uint16_t count) : kind_(kind), numShardsInCluster_(count) {}

  ShardingConfKind kind_;
  uint16_t numShardsInCluster_;  // 0 and unused under static sharding
};

// "(kind: AutoSharding, numShardsInCluster: 8)", "(kind: StaticSharding)";
// also its log form in both sinks (JSON lines carry the text).
std::string toString(const ShardingConf& conf);
void logText(OutputStream& out, const ShardingConf& conf, LogTextMode mode);
void logJson(LogJsonWriter& w, const ShardingConf& conf);

struct NetworkConf {
  std::string maxMessageSize;  // a size text with unit, "150KiB"
  uint16_t clusterId = 0;
  bool rlnRelay = false;
  std::string rlnRelayEthContractAddress;  // "0x" and 40 hexadecimal digits
  UInt256 rlnRelayChainId;
  bool rlnRelayDynamic = false;
  uint64_t rlnEpochSizeSec = 0;
  uint64_t rlnRelayUserMessageLimit = 0;
  ShardingConf shardingConf = ShardingConf::autoSharding(1);
  bool discv5Discovery = false;
  std::vector<std::string> discv5BootstrapNodes;  // node records in text form

  friend bool operator==(const NetworkConf&, const NetworkConf&) = default;
};

// The preset of "selvon", a fresh record on every call. Its contract address
// and bootstrap records are placeholders until a deployment supplies them
// (preset_deployment_placeholders.h).
NetworkConf TheRavoNetworkConf();

inline constexpr std::string_view kSelvonPresetName = "selvon";

// The preset that the preset option (ASCII lower-cased, not trimmed) and the
// cluster id select: none for an empty text, the built-in one for "selvon" and,
// with a Warn record that it will stop doing so, for cluster id 1 whatever the
// text says. Any other text: "Invalid --preset value passed: <lower-cased>".
Result<Opt<NetworkConf>, std::string> toNetworkConf(std::string_view preset,
                                                    Opt<uint16_t> clusterId);

// Under automatic sharding every shard must be below the cluster's shard
// count: "validateShards invalid shard: <id> when numShardsInCluster: <n>" for
// the first that is not, also written as an Error record. Static sharding
// accepts any shard.
Result<void, std::string> validateShards(const ShardingConf& conf,
                                         std::span<const uint16_t> shards);

}  // namespace ravo
