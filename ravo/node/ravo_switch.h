// `newRavoSwitch`: the node's switch from its network settings: TCP (and
// WebSocket, once the build has it) transports, Noise, yamux ahead of mplex,
// the connection limits, the peer store's capacity, the key and agent text it
// presents, and the switch services it runs. The node builder calls it once,
// before the node object is made, and gets a built switch or an error.
//
// The listen addresses go in with the wildcard resolver on, as on every
// switch. The application's service list replaces it, so a node made by the
// application creates it and never sets it up: what the switch advertises is
// the node's announced addresses anyway, through the node's address mapper.
//
// Runs on the thread that will run the switch; the returned switch belongs to it.
#pragma once

#include <optional>
#include <string>

#include "dravent/streams/tlsstream.h"
#include "libp2p/builders.h"

namespace ravo {

// A key or certificate file that cannot be read.
RAVO_ERROR_CLASS(SecureFileError, CatchableError);

struct RavoSwitchParams {
  Opt<PrivateKey> privKey;
  MultiAddress address;
  Opt<MultiAddress> wsAddress;
  EnumSet<ServerFlags> transportFlags;
  HmacDrbgRef rng;
  Duration inTimeout = minutes(5);
  Duration outTimeout = minutes(5);
  int64_t maxConnections = 50;
  int64_t maxIn = -1;
  int64_t maxOut = -1;
  int64_t maxConnsPerPeer = 1;
  // Incoming connections of one source address holding or waiting for a slot
  // at once; 0: no share per address.
  int64_t maxIncomingPerAddress = MaxIncomingPerAddress;
  Rc<NameResolver> nameResolver;
  bool sendSignedPeerRecord = false;
  bool wssEnabled = false;
  std::string secureKeyPath;
  std::string secureCertPath;
  Opt<std::string> agentString;
  Opt<int64_t> peerStoreCapacity;
  Rc<RendezVous> rendezvous;
  Rc<LPProtocol> circuitRelay;
};

inline constexpr int64_t RavoYamuxWindow = 256000;
inline constexpr int64_t RavoMplexMaxChannels = 200;

// Raises the builder's errors, a key or certificate file's read error, the TLS layer's error for a
// key or certificate that does not parse, and an overflow of the default peer
// store capacity.
Rc<Switch> newRavoSwitch(const RavoSwitchParams& params);

// The PEM key or certificate chain of a file; the read error or the TLS
// layer's error ("Could not find private key", ...) when there is none.
Rc<TLSPrivateKey> getSecureKey(const std::string& path);
Rc<TLSCertificate> getSecureCert(const std::string& path);

}  // namespace ravo
