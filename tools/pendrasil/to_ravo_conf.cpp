/*
 * Four steps share one `RavoConfBuilder`: logging, RLN and cluster settings go on first, then the
 * network preset, then three passes for the node, its services and its servers. The passes report
 * no errors of their own; an error comes back from the preset lookup, the random generator or the
 * final `build`. Options that can be absent are tested before their setter is called, so an absent
 * one leaves the builder as `init` made it.
 */
#include "tools/pendrasil/to_ravo_conf.h"

#include "libp2p/crypto/rng.h"
#include "ravo/factory/conf_builder/conf_builder.h"
#include "ravo/factory/networks_config.h"

namespace ravo {

namespace {

// Logging and RLN relay, then the message size and the cluster.
void applyLoggingRlnAndCluster(const RavoNodeConf& n, RavoConfBuilder& b) {
  b.withLogLevel(n.logLevel);
  b.withLogFormat(n.logFormat);
  RlnRelayConfBuilder& rln = b.rlnRelayConf;
  rln.withEnabled(n.rlnRelay());
  // Empty text means the option was not given. Calling the setter anyway would hand the builder an
  // empty path as if it had been chosen.
  if (!n.rlnRelayCredPath.empty()) rln.withCredPath(n.rlnRelayCredPath);
  if (!n.rlnRelayCredPassword.empty()) rln.withCredPassword(n.rlnRelayCredPassword);
  // The option parser wraps each URL in an `EthRpcUrl`, while the builder takes plain strings, so
  // the list is unwrapped into a new vector. With no URLs the setter is not called at all.
  if (!n.ethClientUrls.empty()) {
    std::vector<std::string> urls;
    for (const auto& url : n.ethClientUrls) urls.push_back(url.url);
    rln.withEthClientUrls(std::move(urls));
  }
  if (!n.rlnRelayEthContractAddress.empty())
    rln.withEthContractAddress(n.rlnRelayEthContractAddress);
  // A chain id of 0 stands for "not given" and is not passed on.
  if (n.rlnRelayChainId != 0) rln.withChainId(uint64_t(n.rlnRelayChainId));
  rln.withUserMessageLimit(n.rlnRelayUserMessageLimit);
  rln.withEpochSizeSec(n.rlnEpochSizeSec);
  // Presence is asked of the option itself, not of its value, so a credential index of 0 still
  // reaches the builder.
  if (n.rlnRelayCredIndex().isOk()) rln.withCredIndex(n.rlnRelayCredIndex().value());
  rln.withDynamic(n.rlnRelayDynamic());

  if (!n.maxMessageSize.empty()) b.withMaxMessageSize(n.maxMessageSize);
  b.withProtectedShards(n.protectedShards());
  b.withClusterId(n.clusterId());
}

// Identity, addresses, connections, relay and sharding.
void applyNode(const RavoNodeConf& n, RavoConfBuilder& b) {
  b.withAgentString(n.agentString());
  // Without a key the setter is skipped and the builder is left to deal with a missing one in
  // `build`.
  if (n.nodekey().isOk()) b.withNodeKey(n.nodekey().value());
  b.withP2pListenAddress(n.listenAddress());
  b.withP2pTcpPort(n.tcpPort());
  b.withPortsShift(n.portsShift());
  b.withNatStrategy(n.nat());
  b.withExtMultiAddrs(n.extMultiAddrs());
  b.withExtMultiAddrsOnly(n.extMultiAddrsOnly());
  b.withMaxConnections(n.maxConnections());
  if (n.maxRelayPeers().isOk()) b.withMaxRelayPeers(n.maxRelayPeers().value());
  // Its default is "60:40": an empty ratio was given, and is refused as such
  // rather than taken for the default.
  b.withRelayServiceRatio(n.relayServiceRatio());
  b.withColocationLimit(n.colocationLimit());
  if (n.peerStoreCapacity().isOk()) b.withPeerStoreCapacity(n.peerStoreCapacity().value());
  b.withPeerPersistence(n.peerPersistence());
  b.withDnsAddrsNameServers(n.dnsAddrsNameServers());
  b.withDns4DomainName(n.dns4DomainName());
  b.withCircuitRelayClient(n.isRelayClient());
  b.withRelay(n.relay());
  b.withRelayPeerExchange(n.relayPeerExchange());
  b.withRelayShardedPeerManagement(n.relayShardedPeerManagement());
  b.withStaticNodes(n.staticnodes());
  // A shard count of 0 means static sharding.
  if (n.numShardsInNetwork() != 0) {
    // A count of 8 gives automatic sharding over 8 shards; with 0 only the sharding kind is set
    // and the builder receives no count.
    b.withNumShardsInCluster(n.numShardsInNetwork());
    b.withShardingConf(ShardingConfKind::AutoSharding);
  } else {
    b.withShardingConf(ShardingConfKind::StaticSharding);
  }
  // An empty shard list is held back, so the builder does not see it as an explicit choice.
  // Content topics, by contrast, are passed on even when empty.
  if (!n.shards().empty()) b.withSubscribeShards(n.shards());
  b.withContentTopics(n.contentTopics());
}

// Store, service peers, store synchronisation, mix, filter and client
// protocols.
void applyServices(const RavoNodeConf& n, RavoConfBuilder& b) {
  // This must stay a reference, as must the other sub-builder names here: `build` runs on `b`, and
  // settings made on a copy would be lost.
  StoreServiceConfBuilder& store = b.storeServiceConf;
  store.withEnabled(n.store());
  store.withSupportV2(n.legacyStore());
  store.withRetentionPolicy(n.storeMessageRetentionPolicy());
  store.withDbUrl(n.storeMessageDbUrl());
  store.withDbVacuum(n.storeMessageDbVacuum());
  store.withDbMigration(n.storeMessageDbMigration());
  store.withMaxNumDbConnections(n.storeMaxNumDbConnections());
  store.withResume(n.storeResume());

  // Each of these four peers is a text of its own, and an empty one means that no remote peer was
  // named for that protocol.
  if (!n.storenode().empty()) b.withRemoteStoreNode(n.storenode());
  if (!n.filternode().empty()) b.withRemoteFilterNode(n.filternode());
  if (!n.lightpushnode().empty()) b.withRemoteLightPushNode(n.lightpushnode());
  if (!n.peerExchangeNode().empty()) b.withRemotePeerExchangeNode(n.peerExchangeNode());

  // The synchronisation builder sits inside the store builder, not beside it, so its settings are
  // reached through `store`.
  StoreSyncConfBuilder& sync = store.storeSyncConf;
  sync.withEnabled(n.storeSync());
  sync.withIntervalSec(n.storeSyncInterval());
  sync.withRangeSec(n.storeSyncRange());
  sync.withRelayJitterSec(n.storeSyncRelayJitter());

  b.mixConf.withEnabled(n.mix());
  b.mixConf.withMixNodes(n.mixnodes());
  // The mix switch is kept in two places, the main builder and `mixConf`; both must get the same
  // value.
  b.withMix(n.mix());
  if (n.mixkey().isOk()) b.mixConf.withMixKey(n.mixkey().value());

  FilterServiceConfBuilder& filter = b.filterServiceConf;
  filter.withEnabled(n.filter());
  filter.withSubscriptionTimeout(n.filterSubscriptionTimeout());
  filter.withMaxPeersToServe(n.filterMaxPeersToServe());
  filter.withMaxCriteria(n.filterMaxCriteria());
  b.withLightPush(n.lightpush());
  b.withP2pReliability(n.reliabilityEnabled());
}

// REST and metrics servers, discovery, the remaining protocols, WebSocket and
// rate limits.
void applyServersAndDiscovery(const RavoNodeConf& n, RavoConfBuilder& b) {
  RestServerConfBuilder& rest = b.restServerConf;
  rest.withEnabled(n.rest());
  rest.withListenAddress(n.restAddress());
  rest.withPort(n.restPort());
  rest.withRelayCacheCapacity(n.restRelayCacheCapacity());
  rest.withAdmin(n.restAdmin());
  rest.withAllowOrigin(n.restAllowOrigin());
  MetricsServerConfBuilder& metrics = b.metricsServerConf;
  metrics.withEnabled(n.metricsServer());
  metrics.withHttpAddress(n.metricsServerAddress());
  metrics.withHttpPort(n.metricsServerPort());
  metrics.withLogging(n.metricsLogging());

  if (!n.dnsDiscoveryUrl().empty()) b.dnsDiscoveryConf.withEnrTreeUrl(n.dnsDiscoveryUrl());
  // The same name server list also goes to the main builder in `applyNode`, so one option feeds
  // both places.
  b.dnsDiscoveryConf.withNameServers(n.dnsAddrsNameServers());
  Discv5ConfBuilder& discv5 = b.discv5Conf;
  // This switch has three states: true and false are both passed on as explicit choices, and an
  // absent one leaves the builder's own setting alone.
  if (n.discv5Discovery().isOk()) discv5.withEnabled(n.discv5Discovery().value());
  discv5.withUdpPort(n.discv5UdpPort());
  discv5.withBootstrapNodes(n.discv5BootstrapNodes());
  discv5.withEnrAutoUpdate(n.discv5EnrAutoUpdate());
  discv5.withTableIpLimit(n.discv5TableIpLimit());
  discv5.withBucketIpLimit(n.discv5BucketIpLimit());
  discv5.withBitsPerHop(n.discv5BitsPerHop());
  b.withPeerExchange(n.peerExchange());
  b.withRendezvous(n.rendezvous());

  WebSocketConfBuilder& ws = b.webSocketConf;
  ws.withEnabled(n.websocketSupport());
  ws.withWebSocketPort(n.websocketPort());
  // After the plain switch, so that secure WebSocket alone switches it on.
  ws.withSecureEnabled(n.websocketSecureSupport());
  ws.withKeyPath(n.websocketSecureKeyPath());
  ws.withCertPath(n.websocketSecureCertPath());
  b.rateLimitConf.withRateLimits(n.rateLimits());
}

}  // namespace

Result<RavoConfRef, std::string> toRavoConf(const RavoNodeConf& conf) {
  auto b = RavoConfBuilder::init();
  applyLoggingRlnAndCluster(conf, b);

  // The cluster id is wrapped in `some` unconditionally, so the lookup receives the record's value
  // even when the host did not set it.
  auto preset = toNetworkConf(conf.preset(), some(conf.clusterId()));
  // The result has two layers. An outer error means the preset was refused and ends the
  // conversion; an inner one without a value only means there is no network configuration to
  // apply, and the conversion goes on.
  if (preset.isErr()) return err("Error determining cluster from preset: " + preset.error());
  if (preset.value().isOk()) b.withNetworkConf(preset.value().value());

  applyNode(conf, b);
  applyServices(conf, b);
  applyServersAndDiscovery(conf, b);

  // `build` takes the generator by reference, so a null pointer has to be turned into an error
  // before it is dereferenced.
  HmacDrbgContext* rng = threadRng();
  if (rng == nullptr) return err(std::string("Failed to seed the random generator"));
  return b.build(*rng);
}

}  // namespace ravo
