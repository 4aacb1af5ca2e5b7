// `SwitchBuilder`: assembles a complete `Switch` from chained settings: the
// local key and listen addresses, the secure channel, the stream multiplexers
// and their parameters, the transports, the connection limits, the peer
// store's capacity, the agent text identify announces and the name resolver.
// A caller starts from the defaults, changes them through the setters (each
// changes the builder in place and returns it) and calls `build` once.
//
// `build` mounts identify (and with `withAutonat` the AutoNAT v1 server, with
// the AutoNAT v2 fields the v2 server and client) and hands the switch its
// services; a rendezvous object and a circuit relay given
// to it are set up with the new switch and mounted (a relay client with the
// relay transport over it among the transports). With the wildcard address
// resolver on, as it is by default, the resolver service goes first among the
// switch's services.
//
// The muxer providers' constructors outlive the builder: they run once per
// upgraded connection inside the switch's muxed upgrade. A builder and its
// switch belong to the thread that builds and runs the switch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dravent/streams/tlsstream.h"
#include "dravent/timer.h"
#include "dravent/transports/common.h"
#include "foundation/enums.h"
#include "foundation/results.h"
#include "libp2p/crypto/crypto.h"
#include "libp2p/crypto/rng.h"
#include "libp2p/multiaddress.h"
#include "libp2p/muxers/muxer.h"
#include "libp2p/muxers/muxer_room.h"
#include "libp2p/muxers/yamux/yamux.h"
#include "libp2p/nameresolving/nameresolver.h"
#include "libp2p/observedaddrmanager.h"
#include "libp2p/protocols/connectivity/autonatv2/server.h"
#include "libp2p/protocols/connectivity/autonatv2/service.h"
#include "libp2p/protocols/rendezvous/rendezvous.h"
#include "libp2p/switch.h"
#include "libp2p/transports/transport.h"
#include "libp2p/upgrademngrs/muxedupgrade.h"

namespace ravo {

// A setting that needs a part of the stack this build does not have.
RAVO_ERROR_CLASS(FeatureUnavailableError, LPError);

enum class SecureProtocol : uint8_t { Noise = 0 };
RAVO_ENUM_NAMES(SecureProtocol, Noise)

// The most streams one yamux connection may carry at once: each may hold a
// full receive window, so this bounds what one peer can make us buffer.
inline constexpr int64_t YamuxMaxChannels = 200;
// What `withYamux` and `withMplex` use when given nothing.
inline constexpr Duration DefaultMuxerStreamTimeout = minutes(5);
inline constexpr int64_t DefaultMplexMaxChannels = 200;

// What each transport constructor receives.
struct TransportConfig {
  Rc<MuxedUpgrade> upgr;
  PrivateKey privateKey;
};

using TransportBuilder = std::function<Rc<Transport>(const TransportConfig&)>;
// The older form: an upgrader and the switch key.
using TransportProvider = std::function<Rc<Transport>(Rc<Upgrade>, const PrivateKey&)>;

class SwitchBuilder {
 public:
  // The switch key; none: a freshly drawn Ed25519 key.
  Opt<PrivateKey> privKey;
  std::vector<MultiAddress> addresses;
  std::vector<SecureProtocol> secureManagers;
  // In order of preference: the order an outgoing upgrade proposes them in.
  std::vector<MuxerProvider> muxers;
  // Where the muxers of the switch's connections count what their streams
  // hold of their peers' bytes; one per switch, so its bounds are the node's.
  // `withMplex` and `withYamux` hand their muxers the room set when they are
  // called. The room charges its `SourceAccount`, which becomes the switch's.
  Rc<MuxerRoom> muxerRoom = makeRc<MuxerRoom>(MuxerRoomLimits{}, makeRc<SourceAccount>());
  std::vector<TransportBuilder> transports;
  // Random source of keys and Noise; required.
  HmacDrbgRef rng;
  int64_t maxConnections = 50;
  // Separate incoming and outgoing limits, used only when one is positive.
  int64_t maxIn = -1;
  bool sendSignedPeerRecord = false;
  int64_t maxOut = -1;
  int64_t maxConnsPerPeer = 1;
  // Incoming connections of one source address that may hold or wait for a
  // slot at once; 0: no share per address.
  int64_t maxIncomingPerAddress = MaxIncomingPerAddress;
  std::string protoVersion = "ipfs/0.1.0";
  std::string agentVersion = "yem-libp2p/0.0.1";
  Rc<NameResolver> nameResolver;
  // 1000 when none.
  Opt<int64_t> peerStoreCapacity;
  bool autonat = false;
  // Set only by whoever wants AutoNAT v2 (the node does not): the server is
  // mounted with this configuration, and a client brings the v2 service,
  // made from `autonatV2ServiceConfig`, among the services.
  Opt<autonatv2::AutonatV2Config> autonatV2ServerConfig;
  Rc<AutonatV2Client> autonatV2Client;
  AutonatV2ServiceConfig autonatV2ServiceConfig;
  std::vector<Rc<Service>> services;
  // For identify; none: a new one with the default window and threshold.
  Rc<ObservedAddrManager> observedAddrManager;
  bool enableWildcardResolver = true;
  // Set up with the switch and mounted by `build`.
  Rc<RendezVous> rdv;
  Rc<LPProtocol> circuitRelay;

  // Listens on "/ip4/127.0.0.1/tcp/0".
  SwitchBuilder();

  SwitchBuilder& withPrivateKey(PrivateKey key);
  SwitchBuilder& withAddress(MultiAddress address, bool enableWildcardResolver = true);
  SwitchBuilder& withAddresses(std::vector<MultiAddress> addresses,
                               bool enableWildcardResolver = true);
  SwitchBuilder& withSignedPeerRecord(bool sendIt);
  // Adding a muxer twice is a defect ("... Mplex build multiple times").
  SwitchBuilder& withMplex(Duration inTimeout = DefaultMuxerStreamTimeout,
                           Duration outTimeout = DefaultMuxerStreamTimeout,
                           int64_t maxChannCount = DefaultMplexMaxChannels);
  SwitchBuilder& withYamux(int64_t windowSize = YamuxDefaultWindow,
                           Duration inTimeout = DefaultMuxerStreamTimeout,
                           Duration outTimeout = DefaultMuxerStreamTimeout);
  // A second call adds Noise again; the switch still gets one Noise object.
  SwitchBuilder& withNoise();
  SwitchBuilder& withTransport(TransportBuilder builder);
  SwitchBuilder& withTransport(TransportProvider provider);
  // A TCP transport with these listening flags and a 10 minute idle timeout.
  SwitchBuilder& withTcpTransport(EnumSet<ServerFlags> flags = {});
  // A WebSocket transport: "/wss" and "/tls/ws" listeners serve TLS with this
  // key and certificate (plain without them), secure dials use `tlsFlags`,
  // TLS listeners get `flags`; no extensions, a 3 s handshake timeout.
  SwitchBuilder& withWsTransport(Rc<TLSPrivateKey> tlsPrivateKey, Rc<TLSCertificate> tlsCertificate,
                                 EnumSet<TLSFlags> tlsFlags = {}, EnumSet<ServerFlags> flags = {});
  SwitchBuilder& withRng(HmacDrbgRef rng);
  SwitchBuilder& withMaxConnections(int64_t maxConnections);
  SwitchBuilder& withMaxIn(int64_t maxIn);
  SwitchBuilder& withMaxOut(int64_t maxOut);
  SwitchBuilder& withMaxConnsPerPeer(int64_t maxConnsPerPeer);
  SwitchBuilder& withMaxIncomingPerAddress(int64_t maxIncomingPerAddress);
  SwitchBuilder& withPeerStore(int64_t capacity);
  SwitchBuilder& withAgentVersion(std::string agentVersion);
  SwitchBuilder& withNameResolver(Rc<NameResolver> nameResolver);
  // Mounts the AutoNAT v1 server (a few dial-backs at once, one per source
  // address, 15 s each).
  SwitchBuilder& withAutonat();
  // The circuit relay object (a `relay::Relay` or `relay::RelayClient`) to set
  // up and mount; `build` fails with `LPError` for any other protocol.
  SwitchBuilder& withCircuitRelay(Rc<LPProtocol> relay);
  // The rendezvous protocol object to set up with the switch and mount.
  SwitchBuilder& withRendezVous(Rc<RendezVous> rdv);

  // The switch, not started, with identify mounted. A missing random generator
  // is a defect ("Cannot initialize RNG"), and so are connection limits that
  // are not positive; a refused setting or a failed mount is an `LPError`.
  // Appends Noise when no secure channel was chosen.
  Rc<Switch> build();
};

}  // namespace ravo
