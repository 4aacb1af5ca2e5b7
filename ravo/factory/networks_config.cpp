/*
 * Holds the built-in network preset, the choice of a preset from the command line values, and the
 * check of shards against a sharding configuration. `toNetworkConf` returns an empty option when
 * no preset applies, which is not an error. A sharding configuration has a shard count only in its
 * auto-sharding form, so code here looks at the kind before it reads the count.
 */
#include "ravo/factory/networks_config.h"

#include "foundation/errors.h"
#include "foundation/quillspire/log.h"
#include "ravo/factory/preset_deployment_placeholders.h"

namespace ravo {

uint16_t ShardingConf::numShardsInCluster() const {
  // Asking a static configuration for the count is a caller's mistake, not a failure to report,
  // hence an assertion.
  RAVO_ASSERT(kind_ == ShardingConfKind::AutoSharding,
              "numShardsInCluster of a static sharding configuration");
  return numShardsInCluster_;
}

std::string toString(const ShardingConf& conf) {
  if (conf.kind() == ShardingConfKind::StaticSharding) return "(kind: StaticSharding)";
  return "(kind: AutoSharding, numShardsInCluster: " + std::to_string(conf.numShardsInCluster()) +
         ")";
}

void logText(OutputStream& out, const ShardingConf& conf, LogTextMode mode) {
  writeTextValue(out, toString(conf), mode);
}

void logJson(LogJsonWriter& w, const ShardingConf& conf) {
  // JSON gets the same single text as the text log, not an object with fields.
  w.writeValue(toString(conf));
}

NetworkConf TheRavoNetworkConf() {
  NetworkConf conf;
  conf.maxMessageSize = "150KiB";
  conf.clusterId = 1;
  conf.rlnRelay = true;
  conf.rlnRelayEthContractAddress = std::string(kSelvonRlnContractAddressPlaceholder);
  conf.rlnRelayChainId = u256(59141);
  conf.rlnRelayDynamic = true;
  // Together with the limit of 100 below, this allows 100 messages per ten-minute epoch.
  conf.rlnEpochSizeSec = 600;
  conf.rlnRelayUserMessageLimit = 100;
  // With eight shards, `validateShards` accepts the numbers 0 to 7.
  conf.shardingConf = ShardingConf::autoSharding(8);
  conf.discv5Discovery = true;
  conf.discv5BootstrapNodes.assign(kSelvonBootstrapNodePlaceholders.begin(),
                                   kSelvonBootstrapNodePlaceholders.end());
  return conf;
}

Result<Opt<NetworkConf>, std::string> toNetworkConf(std::string_view preset,
                                                    Opt<uint16_t> clusterId) {
  RAVO_LOG_TOPICS("ravo cli args");
  // Only ASCII capitals are folded, whatever the locale: 'C' - 'A' + 'a' is 'c', and other bytes
  // stay as they are.
  std::string key(preset);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Hosts still select the network by its cluster id alone; the preset keyword
  // is meant to replace that.
  if (clusterId.isOk() && clusterId.value() == 1) {
    RAVO_WARN(
        "SELVON - The Ravo Network configuration will not be applied when `--cluster-id=1` is "
        "passed in future releases. Use `--preset=selvon` instead.");
    // Cluster id 1 overrides whatever preset was given, even one that would be rejected below.
    key = kSelvonPresetName;
  }
  // Tested after the cluster id, so that id 1 with no preset still selects the network.
  if (key.empty()) return ok(Opt<NetworkConf>());
  if (key == kSelvonPresetName) return ok(some(TheRavoNetworkConf()));
  // The message shows the lower-case form, not the text as typed.
  return err("Invalid --preset value passed: " + key);
}

Result<void, std::string> validateShards(const ShardingConf& conf,
                                         std::span<const uint16_t> shards) {
  RAVO_LOG_TOPICS("ravo networks conf");
  // Must return before the count is read, which would fail the assertion for this kind.
  if (conf.kind() == ShardingConfKind::StaticSharding) return ok();
  uint16_t count = conf.numShardsInCluster();
  for (uint16_t shard : shards) {
    // Valid numbers run from 0 to count - 1: with a count of 8, 7 passes and 8 fails. The first
    // bad shard ends the check, and an empty list passes.
    if (shard < count) continue;
    std::string error = "validateShards invalid shard: " + std::to_string(shard) +
                        " when numShardsInCluster: " + std::to_string(count);
    RAVO_ERROR("validateShards failed", (error, error));
    return err(std::move(error));
  }
  return ok();
}

}  // namespace ravo
