/*
 * Gathers settings and turns them into a wired `Switch`. Most setters just store a value, but
 * those for muxers and transports store functions: transport functions run inside `build`, once
 * the upgrader exists, and muxer functions run later, for each upgraded connection. `build`
 * follows the dependencies: key, secure channel, peer information and identify, upgrader,
 * transports, then the switch, and last the protocols that need the finished switch. The random
 * source must be set beforehand, and the muxer room is shared between the muxers and the switch.
 */
#include "libp2p/builders.h"

#include <algorithm>

#include "foundation/quillspire/log.h"
#include "libp2p/connmanager.h"
#include "libp2p/muxers/mplex/mplex.h"
#include "libp2p/muxers/yamux/yamux.h"
#include "libp2p/peerinfo.h"
#include "libp2p/peerstore.h"
#include "libp2p/protocols/connectivity/autonat/server.h"
#include "libp2p/protocols/connectivity/relay/rtransport.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/protocols/secure/noise.h"
#include "libp2p/services/wildcardresolverservice.h"
#include "libp2p/transports/tcptransport.h"
#include "libp2p/transports/wstransport.h"

namespace ravo {

namespace {

bool hasMuxer(const std::vector<MuxerProvider>& muxers, std::string_view codec) {
  return std::any_of(muxers.begin(), muxers.end(),
                     [&](const MuxerProvider& m) { return m.codec == codec; });
}

}  // namespace

SwitchBuilder::SwitchBuilder() {
  // Loopback accepts connections from this machine only, and port 0 lets the system pick a free
  // port.
  addresses.push_back(MultiAddress::init("/ip4/127.0.0.1/tcp/0").value());
}

SwitchBuilder& SwitchBuilder::withPrivateKey(PrivateKey key) {
  privKey = some(std::move(key));
  return *this;
}

SwitchBuilder& SwitchBuilder::withAddress(MultiAddress address, bool enableWildcard) {
  return withAddresses({std::move(address)}, enableWildcard);
}

SwitchBuilder& SwitchBuilder::withAddresses(std::vector<MultiAddress> addrs, bool enableWildcard) {
  // Replaces the whole list, the constructor's default included: after two `withAddress` calls
  // only the second address remains. The resolver flag is overwritten too, so a later call that
  // omits the argument turns it back on.
  addresses = std::move(addrs);
  enableWildcardResolver = enableWildcard;
  return *this;
}

SwitchBuilder& SwitchBuilder::withSignedPeerRecord(bool sendIt) {
  sendSignedPeerRecord = sendIt;
  return *this;
}

SwitchBuilder& SwitchBuilder::withMplex(Duration inTimeout, Duration outTimeout,
                                        int64_t maxChannCount) {
  RAVO_ASSERT(!hasMuxer(muxers, MplexCodec),
              "muxers.countIt(it.codec == MplexCodec) == 0: Mplex build multiple times");
  // Captured by value because the function outlives the builder. Naming `muxerRoom` in the body
  // instead of `room` would capture the builder's pointer. If the room is replaced after this
  // call, these muxers go on counting in the old one while `build` gives the switch the new one.
  muxers.push_back(MuxerProvider{[=, room = muxerRoom](Rc<Connection> conn) -> Rc<Muxer> {
                                   return makeRc<Mplex>(conn, inTimeout, outTimeout, maxChannCount,
                                                        room);
                                 },
                                 std::string(MplexCodec)});
  return *this;
}

SwitchBuilder& SwitchBuilder::withYamux(int64_t windowSize, Duration inTimeout,
                                        Duration outTimeout) {
  RAVO_ASSERT(!hasMuxer(muxers, YamuxCodec),
              "muxers.countIt(it.codec == YamuxCodec) == 0: Yamux build multiple times");
  // The captures follow the same rule as in `withMplex`. The window multiplies with the channel
  // limit: at 256,000 bytes, 200 full streams hold 51.2 MB on one connection.
  muxers.push_back(MuxerProvider{[=, room = muxerRoom](Rc<Connection> conn) -> Rc<Muxer> {
                                   return makeRc<Yamux>(conn, YamuxMaxChannels, windowSize, 256000,
                                                        inTimeout, outTimeout, room);
                                 },
                                 std::string(YamuxCodec)});
  return *this;
}

SwitchBuilder& SwitchBuilder::withNoise() {
  secureManagers.push_back(SecureProtocol::Noise);
  return *this;
}

SwitchBuilder& SwitchBuilder::withTransport(TransportBuilder builder) {
  transports.push_back(std::move(builder));
  return *this;
}

SwitchBuilder& SwitchBuilder::withTransport(TransportProvider provider) {
  // Wraps the older two-argument form, so both kinds share one list and are built in the order
  // they were added.
  return withTransport(TransportBuilder([provider = std::move(provider)](const TransportConfig& c) {
    return provider(c.upgr, c.privateKey);
  }));
}

SwitchBuilder& SwitchBuilder::withTcpTransport(EnumSet<ServerFlags> flags) {
  // Construction is deferred because the upgrader does not exist until `build` makes it; only the
  // flags are fixed now.
  return withTransport(TransportBuilder([flags](const TransportConfig& c) -> Rc<Transport> {
    return makeRc<TcpTransport>(flags, c.upgr, DefaultTcpConnectionsTimeout);
  }));
}

SwitchBuilder& SwitchBuilder::withWsTransport(Rc<TLSPrivateKey> tlsPrivateKey,
                                              Rc<TLSCertificate> tlsCertificate,
                                              EnumSet<TLSFlags> tlsFlags,
                                              EnumSet<ServerFlags> flags) {
  // The copied references keep the TLS key and certificate alive until `build` runs this.
  return withTransport(TransportBuilder([=](const TransportConfig& c) -> Rc<Transport> {
    return makeRc<WsTransport>(c.upgr, tlsPrivateKey, tlsCertificate, tlsFlags, flags,
                               std::vector<ExtFactory>{}, nullptr, DefaultWsHandshakeTimeout);
  }));
}

SwitchBuilder& SwitchBuilder::withRng(HmacDrbgRef generator) {
  rng = std::move(generator);
  return *this;
}

SwitchBuilder& SwitchBuilder::withMaxConnections(int64_t value) {
  maxConnections = value;
  return *this;
}

SwitchBuilder& SwitchBuilder::withMaxIn(int64_t value) {
  maxIn = value;
  return *this;
}

SwitchBuilder& SwitchBuilder::withMaxOut(int64_t value) {
  maxOut = value;
  return *this;
}

SwitchBuilder& SwitchBuilder::withMaxConnsPerPeer(int64_t value) {
  maxConnsPerPeer = value;
  return *this;
}

SwitchBuilder& SwitchBuilder::withMaxIncomingPerAddress(int64_t value) {
  maxIncomingPerAddress = value;
  return *this;
}

SwitchBuilder& SwitchBuilder::withPeerStore(int64_t capacity) {
  peerStoreCapacity = some(capacity);
  return *this;
}

SwitchBuilder& SwitchBuilder::withAgentVersion(std::string text) {
  agentVersion = std::move(text);
  return *this;
}

SwitchBuilder& SwitchBuilder::withNameResolver(Rc<NameResolver> resolver) {
  nameResolver = std::move(resolver);
  return *this;
}

SwitchBuilder& SwitchBuilder::withAutonat() {
  autonat = true;
  return *this;
}

SwitchBuilder& SwitchBuilder::withCircuitRelay(Rc<LPProtocol> relay) {
  circuitRelay = std::move(relay);
  return *this;
}

SwitchBuilder& SwitchBuilder::withRendezVous(Rc<RendezVous> object) {
  rdv = std::move(object);
  return *this;
}

// Meant to run once: a second switch would share the muxer room, and any relay, rendezvous or
// AutoNAT v2 client object, with the first.
Rc<Switch> SwitchBuilder::build() {
  if (!rng) raiseAssert("Cannot initialize RNG");
  // The cast gives null both for no relay and for an object of another type; the next line tells
  // the two apart and refuses only the second.
  auto* relay = dynamic_cast<relay::Relay*>(circuitRelay.get());
  if (circuitRelay && !relay) throw LPError("the circuit relay object is not a relay");
  Rc<AutonatV2Service> autonatV2Service;
  if (autonatV2Client)
    autonatV2Service = AutonatV2Service::create(rng, autonatV2Client, autonatV2ServiceConfig);

  // Drawn on every build, so the generator always advances by one key.
  PrivateKey drawn = PrivateKey::random(*rng);
  // The drawn key serves only when none was set. Noise, the peer information and the transports
  // must all use this same `key`, or the identity proven in the handshake would differ from the
  // announced one.
  PrivateKey key = privKey.isOk() ? privKey.value() : drawn;

  if (secureManagers.empty()) {
    RAVO_LOG_TOPICS("");
    RAVO_DEBUG("no secure managers defined. Adding noise by default");
    secureManagers.push_back(SecureProtocol::Noise);
  }
  std::vector<Rc<Secure>> secures;
  if (std::find(secureManagers.begin(), secureManagers.end(), SecureProtocol::Noise) !=
      secureManagers.end()) {
    Rc<Noise> noise;
    // A key that Noise refuses is raised as a defect, not passed on as an error the caller might
    // handle.
    try {
      noise = Noise::make(rng, key);
    } catch (const CatchableError&) {
      raiseAssert("Expected valid Private Key");
    }
    secures.push_back(noise);
  }

  auto peerInfo = PeerInfo::create(key, addresses, {}, protoVersion, agentVersion);
  auto identify = Identify::create(peerInfo, sendSignedPeerRecord, observedAddrManager);
  auto connManager = makeRc<ConnManager>(maxConnsPerPeer, maxConnections, maxIn, maxOut);
  connManager->maxIncomingPerAddress = maxIncomingPerAddress;
  auto ms = makeRc<MultistreamSelect>();
  auto upgrade = makeRc<MuxedUpgrade>(muxers, secures, ms);
  // The automatic-TLS service would go first among the services here.

  std::vector<Rc<Transport>> built;
  // One upgrader serves every transport, so their connections share the same secure channels,
  // muxers and `ms`.
  TransportConfig config{upgrade, key};
  for (const auto& make : transports) built.push_back(make(config));
  // Only a relay client adds a transport, placed after the configured ones. A plain relay, or
  // none, makes this cast null; the plain relay is still mounted below.
  if (auto* client = dynamic_cast<relay::RelayClient*>(relay))
    built.push_back(relay::RelayTransport::make(Rc<relay::RelayClient>(client), upgrade));

  auto peerStore =
      PeerStore::create(identify, peerStoreCapacity.isOk() ? peerStoreCapacity.value() : 1000);
  // Works on a copy, so the builder's own list does not gain these extra entries. With one service
  // A, the resolver on and an AutoNAT v2 client set, the order is resolver, A, AutoNAT v2 service.
  auto switchServices = services;
  if (enableWildcardResolver)
    switchServices.insert(switchServices.begin(), WildcardAddressResolverService::make());
  if (autonatV2Service) switchServices.push_back(autonatV2Service);

  auto sw = newSwitch(peerInfo, std::move(built), secures, connManager, ms, peerStore, nameResolver,
                      switchServices);
  // The switch gets the room the muxers charge and that room's own account, so both count against
  // the same totals.
  sw->muxerRoom = muxerRoom;
  sw->sourceAccount = muxerRoom->sourceAccount();
  // An address given no share of the connections (0: no limit, as behind one
  // NAT) has none of the pending upgrades either: its dialers may all be in
  // their handshakes at once.
  if (maxIncomingPerAddress <= 0) sw->maxPendingUpgradesPerAddress = sw->maxPendingUpgrades;
  sw->mount(identify);
  // Mounted in this order: the AutoNAT v2 client and server, AutoNAT v1,
  // then the circuit relay.
  if (autonatV2Client) {
    // The client gets its switch before it is mounted. It is the same object the AutoNAT v2
    // service was created with above.
    autonatV2Client->setup(sw);
    sw->mount(autonatV2Client);
  }
  if (autonatV2ServerConfig.isOk())
    sw->mount(AutonatV2::create(sw, autonatV2ServerConfig.value()));
  if (autonat)
    sw->mount(Autonat::create(sw, autonat::DefaultDialBacksAtOnce, autonat::DefaultDialTimeout));
  if (relay) {
    // `relay` is a plain pointer into `circuitRelay`, which owns the object: set-up needs the
    // relay type, while mounting passes the counted reference.
    relay->setup(sw);
    sw->mount(circuitRelay);
  }
  if (rdv) {
    // Follows the same order, set-up before mounting, so the object knows its switch by the time
    // it is registered.
    rdv->setup(sw);
    sw->mount(rdv);
  }
  return sw;
}

}  // namespace ravo
