// The node factory: a validated configuration becomes a node with every
// configured protocol mounted (`setupNode`: network configuration, node
// record, cluster check, peer storage, `initNode` through the node builder,
// `setupProtocols`), and a built node is started (`startNode`). Also here:
// `getAutoshards`, the peer-exchange handler the relay hands pruned peers to,
// and the node's fatal-error action.
//
// Everything the factory calls outside this module goes through `NodeEnv`:
// the network configuration and record builders, the peer storage, the name
// resolver, the node constructors, the protocol factories and every mount and
// start operation of the node core. `defaultNodeEnv` binds the real ones;
// tests replace entries with recording fakes.
//
// Runs on the node's loop; nothing locks. A failed `setupNode` closes what it
// built before it returns (the node's tasks, the peer manager, the switch and
// the peer database), so nothing of it is left running or listening.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ravo/factory/builder.h"
#include "ravo/factory/ravo_conf.h"
#include "ravo/node/api/peer_exchange_api.h"
#include "ravo/node/ravo_node.h"
#include "ravo/ravo_rln_relay/rln_relay.h"

namespace ravo {

// Called with the reason by `onFatalErrorAction`; the default returns.
using FatalErrorHook = std::function<void(const std::string&)>;

using StartSleep = std::function<Future<void, CancelOnly>(Duration)>;

// The operations set-up and start call on the node and its neighbours.
struct NodeOps {
  // ---- network configuration and record ----
  std::function<Future<Result<NetConfig, std::string>>(
      uint16_t clusterId, EndpointConf, Opt<Discv5Conf>, Opt<WebSocketConf>, uint8_t ravoFlags,
      std::vector<IpAddress> nameServers, uint16_t portsShift, std::string clientId)>
      networkConfiguration;
  std::function<Result<Record, std::string>(const RavoConf&, const NetConfig&)> enrConfiguration;
  std::function<Result<Rc<PeerStorage>, std::string>()> setupPeerStorage;
  std::function<Rc<NameResolver>(std::vector<TransportAddress>, HmacDrbgRef)> newNameResolver;

  // ---- mounting ----
  std::function<Result<void, std::string>(RavoNode&, uint16_t clusterId,
                                          std::vector<uint16_t> shards)>
      mountMetadata;
  std::function<Future<Result<Rc<RcObject>, std::string>>(
      std::string url, bool vacuum, bool migrate, int64_t maxConnections, FatalErrorHook)>
      newLegacyArchiveDriver, newArchiveDriver;
  std::function<Result<void, std::string>(RavoNode&, Rc<RcObject> driver)> mountLegacyArchive;
  // Null for none.
  std::function<Result<Rc<RcObject>, std::string>(std::string policy)> newRetentionPolicy;
  std::function<Result<void, std::string>(RavoNode&, Rc<RcObject> driver, Rc<RcObject> policy)>
      mountArchive;
  std::function<Future<void>(Rc<RavoNode>, RateLimitSetting)> mountLegacyStore, mountStore;
  std::function<Future<Result<void, std::string>>(
      Rc<RavoNode>, uint16_t cluster, std::vector<uint16_t> shards,
      std::vector<std::string> contentTopics, uint32_t range, uint32_t interval, uint32_t jitter,
      SyncValidate validate)>
      mountStoreSync;
  std::function<void(RavoNode&)> mountStoreClient, mountLegacyStoreClient, setupStoreResume;
  std::function<Result<void, std::string>(RavoNode&, uint16_t cluster, uint32_t shardCount)>
      mountAutoSharding;
  std::function<Future<Result<void, std::string>>(Rc<RavoNode>, Opt<RoutingRecordsHandler>,
                                                  int64_t maxMessageSize)>
      mountRelay;
  std::function<void(Rc<RavoRelay>, std::vector<ProtectedShard>, uint16_t clusterId)>
      addSignedShardsValidator;
  std::function<Future<void>(Rc<RavoNode>, uint16_t clusterId)> mountRendezvous;
  std::function<Future<void>(Rc<RavoNode>)> mountLibp2pPing;
  std::function<Future<void>(Rc<RavoNode>, RavoRlnConfig)> mountRlnRelay;
  std::function<Future<void>(Rc<RavoNode>, RateLimitSetting)> mountLightPush, mountLegacyLightPush;
  std::function<void(RavoNode&)> mountLightPushClient, mountLegacyLightPushClient;
  std::function<Future<void>(Rc<RavoNode>, Duration subscriptionTimeout, uint32_t maxPeers,
                             uint32_t maxCriteria, Duration cacheTTL, RateLimitSetting)>
      mountFilter;
  std::function<Future<void>(Rc<RavoNode>)> mountFilterClient;
  std::function<Future<void>(Rc<RavoNode>, Opt<uint16_t> cluster, RateLimitSetting)>
      mountPeerExchange;
  std::function<Future<void>(Rc<RavoNode>)> mountPeerExchangeClient;
  std::function<Future<Result<void, std::string>>(
      Rc<RavoNode>, uint16_t cluster, std::array<uint8_t, 32> key,
      std::vector<std::pair<MultiAddress, std::array<uint8_t, 32>>> mixnodes)>
      mountMix;
  std::function<void(PeerManager&, Rc<RemotePeerInfo>, std::string proto)> addServicePeer;

  // ---- start ----
  std::function<Future<void>(Rc<RavoNode>)> startNode, stopNode;
  std::function<Future<void>(Rc<RavoNode>, std::vector<std::string>, std::string source)>
      connectToNodeTexts;
  std::function<Future<void>(Rc<RavoNode>, std::vector<RemotePeerInfoRef>, std::string source)>
      connectToPeers;
  std::function<Future<Result<int64_t, PeerExchangeResponseStatus>>(Rc<RavoNode>, uint64_t)>
      fetchPeerExchangePeers;
  std::function<void(Rc<RavoNode>)> startPeerExchangeLoop;
  std::function<void(PeerManager&)> startPeerManager;
};

struct NodeEnv {
  NodeOps ops;
  NodeConstructors constructors;
  // Given to every node made; `unavailableText` for the empty entries.
  ProtocolFactories factories;
  // Sets the entries whose protocols bound their frames by the relay's
  // maximum message size, once the node's configuration gives it.
  std::function<void(ProtocolFactories&, int64_t maxMessageSize)> sizedFactories;
  PrimaryAddressProbe primaryAddressProbe;
  FatalErrorHook fatalErrorHook;
};

// The node core's operations and constructors, the real peer storage and
// resolver. The network configuration, the record builder and the signed-shard
// validator are those of the application's network set-up; the factories hold
// every protocol this build has.
NodeEnv defaultNodeEnv();

// The NAT mapping's description: "velnar-" and the build's version.
std::string clientId();

Future<Result<Rc<RavoNode>, std::string>> setupNode(RavoConfRef conf, HmacDrbgRef rng,
                                                    Rc<LPProtocol> circuitRelay,
                                                    const NodeEnv& env);
Result<Rc<RavoNode>, std::string> initNode(const RavoConf& conf, const NetConfig& netConfig,
                                           HmacDrbgRef rng, const Record& record,
                                           Rc<PeerStorage> peerStorage, Rc<LPProtocol> circuitRelay,
                                           const NodeEnv& env);
// "peers.db" in the working directory, migrated; the database's and the
// migration's texts, or "failed to init peer store" and the storage's.
Result<Rc<PeerStorage>, std::string> setupPeerStorage();

// The ratio text "60.0:40.0" for 30 relay peers of 50 connections.
std::string relayRatioFromPeers(int64_t maxRelayPeers, int64_t maxConnections);

Future<Result<void, std::string>> setupProtocols(Rc<RavoNode> node, RavoConfRef conf,
                                                 const NodeEnv& env);
// What a transferred message must pass: the checks of a relayed one that do not
// compare with its arrival (the size limit, and the signed-shard check on a
// subscribed protected shard). Built from the configuration, since the relay
// is mounted after store synchronisation.
SyncValidate transferValidation(const RavoConf& conf);
Result<std::vector<RelayShard>, std::string> getAutoshards(
    const RavoNode& node, const std::vector<std::string>& contentTopics);
// Adds the exchanged peers that came with a signed record, each charged to the
// source address of `peer`, which offered them.
void handlePeerExchange(RavoNode& node, const PeerId& peer, const std::string& topic,
                        const std::vector<RoutingRecord>& peers);
// The Error record "Unrecoverable error occurred", then the hook.
void onFatalErrorAction(const FatalErrorHook& hook, const std::string& msg);

Future<Result<void, std::string>> startNode(Rc<RavoNode> node, RavoConfRef conf,
                                            std::vector<RemotePeerInfoRef> dynamicBootstrapNodes,
                                            const NodeEnv& env);

// The connections each archive driver may open. `maxNumDbConnections` is the
// node's budget: with both archives on PostgreSQL they share it (the legacy
// one takes half, rounded down), which refuses fewer than 4; otherwise each
// driver that opens connections is the only one and has it whole.
struct ArchiveConnectionBudgets {
  int64_t legacy = 0;
  int64_t current = 0;
};
Result<ArchiveConnectionBudgets, std::string> archiveConnectionBudgets(int64_t maxNumDbConnections,
                                                                      bool legacyToo,
                                                                      bool postgres);

// Closes what a failed set-up made of a node: its tasks, the peer manager, the
// switch and the peer database. `switchStopped`: a stop has stopped the
// switch already, which then holds nothing more to close.
Future<void> releaseNode(Rc<RavoNode> node, bool switchStopped = false);

}  // namespace ravo
