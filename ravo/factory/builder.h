// `RavoNodeBuilder`: everything a node object needs, gathered by `with...`
// setters and turned by one `build` into a new switch, peer manager and node,
// in that order, none of them started. Node set-up is its only user; it keeps
// no reference to what it builds, so two builds give two independent nodes.
//
// A plain value on the node's loop. The generator, the peer storage, the name
// resolver and the circuit relay are shared with what `build` makes; the key,
// the network configuration, the record and the rate limits are copied.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "discovery/eth/p2p/discoveryv5/enr.h"
#include "foundation/results.h"
#include "libp2p/crypto/crypto.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/nameresolving/nameresolver.h"
#include "ravo/common/rate_limit/setting.h"
#include "ravo/factory/ports/services.h"
#include "ravo/node/net_config.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/peer_manager/peer_store/peer_storage.h"
#include "ravo/node/ravo_node.h"
#include "ravo/node/ravo_switch.h"

namespace ravo {

// The constructors `build` calls; the node core's unless a test replaces one.
struct NodeConstructors {
  std::function<Rc<Switch>(const RavoSwitchParams&)> newSwitch;
  std::function<Result<Rc<PeerManager>, std::string>(Rc<Switch>, PeerManagerParams)> newPeerManager;
  std::function<Rc<RavoNode>(std::vector<MultiAddress> announced, Record, Rc<Switch>,
                             Rc<PeerManager>, ProtocolRateLimitSettings, HmacDrbgRef)>
      newNode;
  // The default circuit relay server when none was given; empty: none.
  std::function<Rc<relay::Relay>(bool isClient, CircuitRelayParams)> newCircuitRelay;
};
NodeConstructors defaultNodeConstructors();

class RavoNodeBuilder {
 public:
  static RavoNodeBuilder init();

  Opt<HmacDrbgRef> rng;
  Opt<PrivateKey> nodeKey;
  Opt<NetConfig> netConfig;
  Opt<Record> record;
  Rc<PeerStorage> peerStorage;
  Opt<int64_t> peerStoreCapacity;
  int64_t maxRelayPeers = 0;
  int64_t maxServicePeers = 0;
  std::string relayServiceRatio = "60:40";
  int64_t colocationLimit = 0;
  bool shardedPeerManagement = false;
  Opt<int64_t> switchMaxConnections;
  Rc<NameResolver> switchNameResolver;
  Opt<std::string> switchAgentString;
  Opt<std::string> switchSecureKey;
  Opt<std::string> switchSecureCert;
  Opt<bool> switchSendSignedPeerRecord;
  Rc<LPProtocol> circuitRelay;
  Opt<ProtocolRateLimitSettings> rateLimitSettings;
  // The ratio parser's refusal, reported by `build` ("invalid relay service
  // ratio: " and the parser's text).
  Opt<std::string> ratioError;
  NodeConstructors constructors = defaultNodeConstructors();

  void withRng(HmacDrbgRef generator);
  void withNodeKey(const PrivateKey& key);
  void withRecord(const Record& enr);
  void withNetworkConfiguration(const NetConfig& config);
  // A null storage keeps an earlier one; the capacity is always replaced.
  void withPeerStorage(Rc<PeerStorage> storage, Opt<int64_t> capacity = {});
  void withSwitchConfiguration(Opt<int64_t> maxConnections = {}, Rc<NameResolver> nameResolver = {},
                               bool sendSignedPeerRecord = false, Opt<std::string> secureKey = {},
                               Opt<std::string> secureCert = {}, Opt<std::string> agentString = {});
  // Peers one IP address may keep once they have told their cluster (0: any
  // number). It also sizes what one source address may hold of the incoming
  // slots before that: the larger of the limit and `MaxIncomingPerAddress`, so
  // a deployment that raises the limit (many nodes behind one address) is not
  // refused below it. With 0 the address keeps `MaxIncomingPerAddress`: the
  // colocation limit is a choice of which peers to keep, and the node's
  // per-address bounds of what peers hold must not go with it.
  void withColocationLimit(int64_t limit);
  // Relay peers ceil(max × r), service peers floor(max × s) of the ratio's
  // shares r and s.
  void withPeerManagerConfig(int64_t maxConnections, std::string ratio, bool sharded = false);
  void withRateLimit(ProtocolRateLimitSettings settings);
  // Null clears it: `build` then makes the default server relay.
  void withCircuitRelay(Rc<LPProtocol> relay);

  // "node key is required", "network configuration is required", "DNS name
  // servers are required for RavoNode", "node record is required" (in that
  // order, before anything is made), the ratio's refusal, "failed to create
  // switch: ", "failed to create peer manager: ", "failed to build RavoNode
  // instance: " with the cause.
  Result<Rc<RavoNode>, std::string> build() const;
};

}  // namespace ravo
