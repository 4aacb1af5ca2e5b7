// `RavoConfBuilder` collects a node's settings one at a time and turns them
// into one validated `RavoConf` (ravo_conf.h). Every setting starts unset; a
// with-setter sets it; `build` applies the network preset it holds (whose
// values win over single settings, each replaced one reported by a Warn
// record), gives every unset setting its default (most announced by a Warn
// record), derives the sharding, generates a node key when none was given,
// runs the sub-builders of the optional features in a fixed order, parses the
// external multiaddresses, computes the capability bits and validates. The
// first failure ends `build` with a text; no partial configuration is ever
// returned, and nothing here raises.
//
// A plain value that holds no resources, used by one thread at a time (in the
// library, the node's worker thread while the node is created). `build`
// writes the preset into the builder and draws from the caller's generator,
// which must outlive the call.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dravent/transports/common.h"
#include "foundation/quillspire/levels.h"
#include "foundation/quillspire/properties.h"
#include "foundation/results.h"
#include "libp2p/crypto/crypto.h"
#include "libp2p/crypto/rng.h"
#include "ravo/common/logging.h"
#include "ravo/factory/conf_builder/discv5_conf_builder.h"
#include "ravo/factory/conf_builder/dns_discovery_conf_builder.h"
#include "ravo/factory/conf_builder/filter_service_conf_builder.h"
#include "ravo/factory/conf_builder/metrics_server_conf_builder.h"
#include "ravo/factory/conf_builder/mix_conf_builder.h"
#include "ravo/factory/conf_builder/rate_limit_conf_builder.h"
#include "ravo/factory/conf_builder/rest_server_conf_builder.h"
#include "ravo/factory/conf_builder/rln_relay_conf_builder.h"
#include "ravo/factory/conf_builder/store_service_conf_builder.h"
#include "ravo/factory/conf_builder/web_socket_conf_builder.h"
#include "ravo/factory/networks_config.h"
#include "ravo/factory/option_values.h"
#include "ravo/factory/ravo_conf.h"

namespace ravo {

enum class MaxMessageSizeKind : uint8_t { mmskNone = 0, mmskStr = 1, mmskInt = 2 };
RAVO_ENUM_NAMES(MaxMessageSizeKind, mmskNone, mmskStr, mmskInt)

// The builder's message size limit: unset, a size text with unit ("150KiB"),
// or a byte count.
struct MaxMessageSize {
  MaxMessageSizeKind kind = MaxMessageSizeKind::mmskNone;
  std::string str;     // mmskStr
  uint64_t bytes = 0;  // mmskInt
};
// "(kind: mmskNone)", "(kind: mmskStr, str: "150KiB")", "(kind: mmskInt,
// bytes: 153600)"; also its log form in both sinks (JSON lines carry the text).
std::string toString(const MaxMessageSize& size);
void logText(OutputStream& out, const MaxMessageSize& size, LogTextMode mode);
void logJson(LogJsonWriter& w, const MaxMessageSize& size);

struct RavoConfBuilder {
  Opt<PrivateKey> nodeKey;
  Opt<uint16_t> clusterId;
  Opt<ShardingConfKind> shardingConf;
  Opt<uint16_t> numShardsInCluster;
  Opt<std::vector<uint16_t>> subscribeShards;
  Opt<std::vector<ProtectedShard>> protectedShards;
  Opt<std::vector<std::string>> contentTopics;

  DnsDiscoveryConfBuilder dnsDiscoveryConf;
  Discv5ConfBuilder discv5Conf;
  FilterServiceConfBuilder filterServiceConf;
  MetricsServerConfBuilder metricsServerConf;
  RestServerConfBuilder restServerConf;
  RlnRelayConfBuilder rlnRelayConf;
  StoreServiceConfBuilder storeServiceConf;
  MixConfBuilder mixConf;
  WebSocketConfBuilder webSocketConf;
  RateLimitConfBuilder rateLimitConf;

  Opt<bool> relay;
  Opt<bool> lightPush;
  Opt<bool> peerExchange;
  Opt<bool> relayPeerExchange;
  Opt<bool> mix;
  Opt<bool> rendezvous;
  Opt<NetworkConf> networkConf;

  std::vector<std::string> staticNodes;
  Opt<std::string> remoteStoreNode;
  Opt<std::string> remoteLightPushNode;
  Opt<std::string> remoteFilterNode;
  Opt<std::string> remotePeerExchangeNode;

  MaxMessageSize maxMessageSize;
  Opt<LogLevel> logLevel;
  Opt<LogFormat> logFormat;
  Opt<std::string> natStrategy;
  Opt<uint16_t> p2pTcpPort;
  Opt<IpAddress> p2pListenAddress;
  Opt<uint16_t> portsShift;
  Opt<std::string> dns4DomainName;
  std::vector<std::string> extMultiAddrs;
  Opt<bool> extMultiAddrsOnly;
  std::vector<IpAddress> dnsAddrsNameServers;
  Opt<bool> peerPersistence;
  Opt<int64_t> peerStoreCapacity;
  Opt<int64_t> maxConnections;
  Opt<int64_t> colocationLimit;
  Opt<std::string> agentString;
  Opt<int64_t> maxRelayPeers;
  Opt<bool> relayShardedPeerManagement;
  Opt<std::string> relayServiceRatio;
  Opt<bool> circuitRelayClient;
  Opt<bool> p2pReliability;

  // Every setting unset, every list empty, every sub-builder from its `init`.
  static RavoConfBuilder init() { return {}; }

  // Each sets its setting, replacing an earlier value, unless said otherwise.
  void withLogLevel(LogLevel v) { logLevel = some(v); }
  void withLogFormat(LogFormat v) { logFormat = some(v); }
  void withMaxMessageSize(std::string text) {
    maxMessageSize = {MaxMessageSizeKind::mmskStr, std::move(text), 0};
  }
  void withMaxMessageSize(uint64_t bytes) {
    maxMessageSize = {MaxMessageSizeKind::mmskInt, {}, bytes};
  }
  void withProtectedShards(std::vector<ProtectedShard> v) { protectedShards = some(std::move(v)); }
  void withClusterId(uint16_t v) { clusterId = some(v); }
  void withNetworkConf(NetworkConf v) { networkConf = some(std::move(v)); }
  void withAgentString(std::string v) { agentString = some(std::move(v)); }
  void withNodeKey(PrivateKey v) { nodeKey = some(std::move(v)); }
  void withP2pListenAddress(IpAddress v) { p2pListenAddress = some(v); }
  void withP2pTcpPort(uint16_t v) { p2pTcpPort = some(v); }
  void withPortsShift(uint16_t v) { portsShift = some(v); }
  void withNatStrategy(std::string v) { natStrategy = some(std::move(v)); }
  // Appends.
  void withExtMultiAddrs(const std::vector<std::string>& v) {
    extMultiAddrs.insert(extMultiAddrs.end(), v.begin(), v.end());
  }
  void withExtMultiAddrsOnly(bool v) { extMultiAddrsOnly = some(v); }
  void withMaxConnections(int64_t v) { maxConnections = some(v); }
  void withMaxRelayPeers(int64_t v) { maxRelayPeers = some(v); }
  void withRelayServiceRatio(std::string v) { relayServiceRatio = some(std::move(v)); }
  void withColocationLimit(int64_t v) { colocationLimit = some(v); }
  void withPeerStoreCapacity(int64_t v) { peerStoreCapacity = some(v); }
  void withPeerPersistence(bool v) { peerPersistence = some(v); }
  // In their order, in front of those already held.
  void withDnsAddrsNameServers(const std::vector<IpAddress>& v) {
    dnsAddrsNameServers.insert(dnsAddrsNameServers.begin(), v.begin(), v.end());
  }
  void withDns4DomainName(std::string v) { dns4DomainName = some(std::move(v)); }
  void withCircuitRelayClient(bool v) { circuitRelayClient = some(v); }
  void withRelay(bool v) { relay = some(v); }
  void withRelayPeerExchange(bool v) { relayPeerExchange = some(v); }
  void withRelayShardedPeerManagement(bool v) { relayShardedPeerManagement = some(v); }
  // Appends.
  void withStaticNodes(const std::vector<std::string>& v) {
    staticNodes.insert(staticNodes.end(), v.begin(), v.end());
  }
  void withNumShardsInCluster(uint16_t v) { numShardsInCluster = some(v); }
  void withShardingConf(ShardingConfKind v) { shardingConf = some(v); }
  void withSubscribeShards(std::vector<uint16_t> v) { subscribeShards = some(std::move(v)); }
  void withContentTopics(std::vector<std::string> v) { contentTopics = some(std::move(v)); }
  void withRemoteStoreNode(std::string v) { remoteStoreNode = some(std::move(v)); }
  void withRemoteFilterNode(std::string v) { remoteFilterNode = some(std::move(v)); }
  void withRemoteLightPushNode(std::string v) { remoteLightPushNode = some(std::move(v)); }
  void withRemotePeerExchangeNode(std::string v) { remotePeerExchangeNode = some(std::move(v)); }
  void withMix(bool v) { mix = some(v); }
  void withLightPush(bool v) { lightPush = some(v); }
  void withP2pReliability(bool v) { p2pReliability = some(v); }
  void withPeerExchange(bool v) { peerExchange = some(v); }
  void withRendezvous(bool v) { rendezvous = some(v); }

  // The validated configuration, or the first failure's text: the node key
  // error, the message-size parser's text, a sub-builder's text behind its
  // prefix ("Store Conf building failed: ", ...), "Invalid multiaddress
  // provided: " with the text, or the validation error. The preset is written
  // into this builder first. `rng` serves only a missing node key.
  Result<RavoConfRef, std::string> build(HmacDrbgContext& rng);
};

// The builder's node key, or a fresh secp256k1 key from `rng` after a Warn
// record; "Failed to generate key: <error kind>" when generation fails.
Result<PrivateKey, std::string> nodeKey(const RavoConfBuilder& b, HmacDrbgContext& rng);

// Writes the builder's preset, if any, into its settings: cluster, message
// size, sharding and (with relay on) RLN settings are replaced, each replaced
// explicit value reported by a Warn record with `used` and `discarded`;
// discv5 is switched on unless set explicitly and the preset's bootstrap
// nodes are appended. Never fails.
void applyNetworkConf(RavoConfBuilder& b);

// The sharding record and the subscribed shards: static sharding keeps the
// given shards (none: no shards); automatic sharding has the given count (or
// 1) and the given shards, or every shard of the cluster.
std::pair<ShardingConf, std::vector<uint16_t>> buildShardingConf(
    const Opt<ShardingConfKind>& kind, const Opt<uint16_t>& numShards,
    const Opt<std::vector<uint16_t>>& shards);

}  // namespace ravo
