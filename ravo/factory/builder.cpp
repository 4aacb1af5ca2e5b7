/*
 * Collects a node's settings piece by piece and then assembles the node from them. The `with...`
 * methods only store what they are given, so they may be called in any order; missing pieces and a
 * bad relay/service ratio are reported by `build`. There control runs in one direction: generator,
 * checks, circuit relay, switch, peer manager, node, with each later object receiving the earlier
 * ones it works with. The objects are made through the callables in `constructors`, so replacing
 * one changes how that part is made without touching the assembly.
 */
#include "ravo/factory/builder.h"

#include <algorithm>
#include <cmath>

#include "libp2p/protocols/connectivity/relay/client.h"
#include "ravo/common/utils/parse_size_units.h"

namespace ravo {

// The callables differ in how they fail: `newPeerManager` returns a `Result`, while `build`
// expects the switch and node ones to throw `CatchableError`. A replacement must keep to the same
// convention, since any other exception passes straight through `build`.
NodeConstructors defaultNodeConstructors() {
  NodeConstructors c;
  c.newSwitch = [](const RavoSwitchParams& p) { return newRavoSwitch(p); };
  c.newCircuitRelay = relay::newCircuitRelay;
  c.newPeerManager = [](Rc<Switch> sw, PeerManagerParams p) {
    return PeerManager::init(std::move(sw), std::move(p));
  };
  c.newNode = [](std::vector<MultiAddress> announced, Record enr, Rc<Switch> sw, Rc<PeerManager> pm,
                 ProtocolRateLimitSettings limits, HmacDrbgRef rng) {
    return RavoNode::init(std::move(announced), std::move(enr), std::move(sw), std::move(pm),
                          std::move(limits), std::move(rng));
  };
  return c;
}

RavoNodeBuilder RavoNodeBuilder::init() {
  return RavoNodeBuilder{};
}

void RavoNodeBuilder::withRng(HmacDrbgRef generator) {
  rng = some(std::move(generator));
}
void RavoNodeBuilder::withNodeKey(const PrivateKey& key) {
  nodeKey = some(key);
}
void RavoNodeBuilder::withRecord(const Record& enr) {
  record = some(enr);
}
void RavoNodeBuilder::withNetworkConfiguration(const NetConfig& config) {
  netConfig = some(config);
}
// A null `storage` keeps the one set earlier, but `capacity` is overwritten on every call, so an
// absent capacity clears a previous one.
void RavoNodeBuilder::withPeerStorage(Rc<PeerStorage> storage, Opt<int64_t> capacity) {
  if (storage) peerStorage = std::move(storage);
  peerStoreCapacity = capacity;
}
// Only a null `nameResolver` leaves the earlier value in place. Every other setting is replaced,
// so a second call that omits the key, certificate or agent string erases it.
void RavoNodeBuilder::withSwitchConfiguration(Opt<int64_t> maxConnections,
                                              Rc<NameResolver> nameResolver,
                                              bool sendSignedPeerRecord, Opt<std::string> secureKey,
                                              Opt<std::string> secureCert,
                                              Opt<std::string> agentString) {
  switchMaxConnections = maxConnections;
  if (nameResolver) switchNameResolver = std::move(nameResolver);
  switchSendSignedPeerRecord = some(sendSignedPeerRecord);
  switchSecureKey = std::move(secureKey);
  switchSecureCert = std::move(secureCert);
  switchAgentString = std::move(agentString);
}
void RavoNodeBuilder::withColocationLimit(int64_t limit) {
  colocationLimit = limit;
}
// A ratio that does not parse is remembered as an error for `build` to return, as this method has
// no result of its own. The two peer maxima then keep their former values.
void RavoNodeBuilder::withPeerManagerConfig(int64_t maxConnections, std::string ratio,
                                            bool sharded) {
  auto shares = parseRelayServiceRatio(ratio);
  if (shares.isErr()) {
    ratioError = some("invalid relay service ratio: " + shares.error());
  } else {
    // A valid ratio clears the error of an earlier bad one, so the last call decides.
    ratioError = {};
    auto [relayShare, serviceShare] = shares.value();
    // Rounding up here and down for services keeps the sum within the total when the shares add up
    // to one: 25 connections at 0.5 and 0.5 give 13 relay and 12 service peers, not 26 in all.
    maxRelayPeers = static_cast<int64_t>(std::ceil(double(maxConnections) * relayShare));
    maxServicePeers = static_cast<int64_t>(std::floor(double(maxConnections) * serviceShare));
  }
  relayServiceRatio = std::move(ratio);
  shardedPeerManagement = sharded;
}
void RavoNodeBuilder::withRateLimit(ProtocolRateLimitSettings settings) {
  rateLimitSettings = some(std::move(settings));
}
void RavoNodeBuilder::withCircuitRelay(Rc<LPProtocol> relay) {
  circuitRelay = std::move(relay);
}

// Returns the first error met and changes nothing in the builder. Without a supplied generator,
// each call seeds a new one.
Result<Rc<RavoNode>, std::string> RavoNodeBuilder::build() const {
  HmacDrbgRef generator;
  if (rng.isOk()) {
    generator = rng.value();
  } else {
    auto made = newRng();
    if (made.isErr()) return err(std::string("failed to seed the random generator"));
    generator = made.value();
  }
  if (nodeKey.isErr()) return err(std::string("node key is required"));
  if (netConfig.isErr()) return err(std::string("network configuration is required"));
  const NetConfig& net = netConfig.value();
  if (net.dnsNameServers.empty())
    return err(std::string("DNS name servers are required for RavoNode"));
  if (record.isErr()) return err(std::string("node record is required"));
  // `isOk` on this optional means an error text is present, so this is the failing case.
  if (ratioError.isOk()) return err(ratioError.value());

  // A relay set by the caller wins over the constructor. With neither, `relay` stays null, and the
  // cast further down yields null too, leaving `ReusePort` off.
  Rc<LPProtocol> relay = circuitRelay;
  if (!relay && constructors.newCircuitRelay)
    relay = constructors.newCircuitRelay(false, CircuitRelayParams{});

  RavoSwitchParams p;
  p.privKey = some(nodeKey.value());
  p.address = net.hostAddress;
  p.wsAddress = net.wsHostAddress;
  p.wssEnabled = net.wssEnabled;
  p.secureKeyPath = switchSecureKey.isOk() ? switchSecureKey.value() : std::string();
  p.secureCertPath = switchSecureCert.isOk() ? switchSecureCert.value() : std::string();
  p.transportFlags = {ServerFlags::ReuseAddr, ServerFlags::TcpNoDelay};
  // A relay client hole-punches, which works only when its dials leave from
  // the port its NAT was seen to map: the listen port, shared through ReusePort.
  if (auto* r = dynamic_cast<relay::Relay*>(relay.get()); r && r->isClient())
    p.transportFlags.incl(ServerFlags::ReusePort);
  p.rng = generator;
  p.inTimeout = minutes(5);
  p.outTimeout = minutes(5);
  // Applies both when the switch was never configured and when it was configured without a
  // maximum.
  p.maxConnections = switchMaxConnections.isOk() ? switchMaxConnections.value() : 50;
  p.maxIn = -1;
  p.maxOut = -1;
  p.maxConnsPerPeer = 1;
  // Whatever the colocation policy: with no limit there an address still has
  // its share, which the per-address bounds of the services lean on.
  p.maxIncomingPerAddress = std::max(MaxIncomingPerAddress, colocationLimit);
  p.nameResolver = switchNameResolver;
  p.sendSignedPeerRecord =
      switchSendSignedPeerRecord.isOk() ? switchSendSignedPeerRecord.value() : false;
  p.agentString = switchAgentString;
  p.peerStoreCapacity = peerStoreCapacity;
  p.circuitRelay = relay;

  Rc<Switch> sw;
  try {
    sw = constructors.newSwitch(p);
  } catch (const CatchableError& e) {
    return err("failed to create switch: " + std::string(e.what()));
  }

  PeerManagerParams pmp;
  pmp.relayServiceRatio = relayServiceRatio;
  pmp.storage = peerStorage;
  pmp.initialBackoffInSec = 120;
  pmp.backoffFactor = 4;
  pmp.maxFailedAttempts = 5;
  pmp.colocationLimit = colocationLimit;
  pmp.shardedPeerManagement = shardedPeerManagement;
  // The manager gets the same switch that the node receives below, so both act on one set of
  // connections.
  auto pm = constructors.newPeerManager(sw, pmp);
  if (pm.isErr()) return err("failed to create peer manager: " + pm.error());

  try {
    return ok(constructors.newNode(
        net.announcedAddresses, record.value(), sw, pm.value(),
        rateLimitSettings.isOk() ? rateLimitSettings.value() : DefaultProtocolRateLimit(),
        generator));
  } catch (const CatchableError& e) {
    return err("failed to build RavoNode instance: " + std::string(e.what()));
  }
}

}  // namespace ravo
