// `PeerInfo`: the local node's identity card: its key pair and peer id, the
// addresses its transports listen on, the addresses it announces (the output of
// the address mappers), the protocols it serves, the versions identify reports,
// and its signed peer record.
//
// The switch builder makes one per switch; the switch calls `update` when it
// starts, and the services that learn about reachability install mappers and call
// `update` again whenever the announced addresses should change. It belongs to
// the node's event loop and takes no lock; code reading `addrs` while `update`
// waits on a mapper sees the output of the mappers run so far.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dravent/futures.h"
#include "foundation/rc.h"
#include "libp2p/crypto/crypto.h"
#include "libp2p/errors.h"
#include "libp2p/multiaddress.h"
#include "libp2p/peerid.h"
#include "libp2p/routing_record.h"

namespace ravo {

RAVO_ERROR_CLASS(PeerInfoError, LPError);

// Maps the announced addresses to new ones; its future completes with them or is
// cancelled, and fails in no other way.
using AddressMapper = std::function<Future<std::vector<MultiAddress>, Raises<CancelledError>>(
    std::vector<MultiAddress>)>;

class PeerInfo : public RcObject {
 public:
  PeerId peerId;
  std::vector<MultiAddress> listenAddrs;
  std::vector<MultiAddress> addrs;  // empty until the first `update`
  std::vector<AddressMapper> addressMappers;
  std::vector<std::string> protocols;
  std::string protoVersion;
  std::string agentVersion;
  PrivateKey privateKey;
  PublicKey publicKey;
  SignedPeerRecord signedPeerRecord;  // empty until the first successful `update`

  // `PeerInfoError` when the public key cannot be derived, `LPError` when the
  // peer id cannot.
  static Rc<PeerInfo> create(PrivateKey key, std::vector<MultiAddress> listenAddrs = {},
                             std::vector<std::string> protocols = {}, std::string protoVersion = "",
                             std::string agentVersion = "",
                             std::vector<AddressMapper> addressMappers = {});
};

using PeerInfoRef = Rc<PeerInfo>;

// Recomputes `addrs` through the mappers and signs a new record of them. A record
// that cannot be signed keeps the previous one; only cancellation (of a mapper or
// of the update) ends it early. Each record's sequence number is the current
// Unix time in seconds, and always above the previous record's, so that two
// updates within one second still supersede each other.
Future<void, Raises<CancelledError>> update(PeerInfoRef info);

// Splits /.../p2p/<id> into the id and the address before it (empty when there is
// none): "Missing p2p part from multiaddress!", "invalid peerid", or the
// address's own error text.
MaResult<std::pair<PeerId, MultiAddress>> parseFullAddress(const MultiAddress& address);

// The fields of a `PeerInfo` as texts, for log records.
struct PeerInfoLog {
  std::string peerId;
  std::vector<std::string> listenAddrs;
  std::vector<std::string> addrs;
  std::vector<std::string> protocols;
  std::string protoVersion;
  std::string agentVersion;
};
PeerInfoLog shortLog(const PeerInfo& info);

}  // namespace ravo
