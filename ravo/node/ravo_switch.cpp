/*
 * Turns a RavoSwitchParams into a built libp2p switch by feeding its fields to one SwitchBuilder,
 * then calling build. Optional parts, whether null references or empty Opt values, are left out of
 * the builder. A WebSocket address adds a second transport, and with wssEnabled the key and
 * certificate are read from disk first, so a bad file stops the build.
 */
#include "ravo/node/ravo_switch.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "foundation/quillspire/log.h"

namespace ravo {

namespace {

// Throws when the file cannot be opened. An empty file comes back as an empty string, left to the
// TLS parser.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw SecureFileError("could not read " + path + ": " + std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Rc<TLSPrivateKey> getSecureKey(const std::string& path) {
  RAVO_TRACE("Key path is.", (path, path));
  // The temporary string lives until init returns, so the view is valid for the whole parse.
  return TLSPrivateKey::init(std::string_view(readWholeFile(path)));
}

Rc<TLSCertificate> getSecureCert(const std::string& path) {
  RAVO_TRACE("Certificate path is.", (path, path));
  return TLSCertificate::init(std::string_view(readWholeFile(path)));
}

Rc<Switch> newRavoSwitch(const RavoSwitchParams& p) {
  SwitchBuilder b;
  b.withRng(p.rng)
      .withMaxConnections(p.maxConnections)
      .withMaxIn(p.maxIn)
      .withMaxOut(p.maxOut)
      .withMaxConnsPerPeer(p.maxConnsPerPeer)
      .withMaxIncomingPerAddress(p.maxIncomingPerAddress)
      .withYamux(RavoYamuxWindow, minutes(5), minutes(5))
      .withMplex(p.inTimeout, p.outTimeout, RavoMplexMaxChannels)
      .withNoise()
      .withTcpTransport(p.transportFlags)
      .withSignedPeerRecord(p.sendSignedPeerRecord);
  if (p.nameResolver) b.withNameResolver(p.nameResolver);
  if (p.circuitRelay) b.withCircuitRelay(p.circuitRelay);
  b.withAutonat();
  // An explicit capacity is taken as given; otherwise it is five times maxConnections, so the
  // default 50 gives 250. The checked multiplication throws instead of passing on a wrapped
  // number.
  int64_t capacity = 0;
  if (p.peerStoreCapacity.isOk()) {
    capacity = p.peerStoreCapacity.value();
  } else if (__builtin_mul_overflow(p.maxConnections, int64_t{5}, &capacity)) {
    throw ValueError("peer store capacity overflows: 5 * " + std::to_string(p.maxConnections));
  }
  b.withPeerStore(capacity);
  if (p.agentString.isOk()) b.withAgentVersion(p.agentString.value());
  if (p.privKey.isOk()) b.withPrivateKey(p.privKey.value());
  if (p.wsAddress.isOk()) {
    // The WebSocket address goes first in the list, ahead of the TCP one.
    b.withAddresses({p.wsAddress.value(), p.address}, true);
    if (p.wssEnabled) {
      auto key = getSecureKey(p.secureKeyPath);
      auto cert = getSecureCert(p.secureCertPath);
      b.withWsTransport(key, cert, {TLSFlags::NoVerifyHost, TLSFlags::NoVerifyServerName});
    } else {
      b.withWsTransport(nullptr, nullptr);
    }
  } else {
    b.withAddress(p.address, true);
  }
  if (p.rendezvous) b.withRendezVous(p.rendezvous);
  return b.build();
}

}  // namespace ravo
