// `RavoPeerExchangeClient`: the requesting side of peer exchange. It picks a
// service peer through the peer manager (or takes the peer or stream it is
// given), sends one request and reads one answer. Every failure, local or
// remote, comes back as a `PeerExchangeResponseStatus`; none is raised.
//
// A request is bounded by `requestTimeout`: the node's start awaits one when a
// service peer is configured, and a service that takes the stream and never
// answers would hold it for ever. When no answer was read in time the stream is
// closed at once and the result is (`SERVICE_UNAVAILABLE`, "Timeout
// exceeded!"); an answer read in time stands even if the service then does not
// end its side.
//
// An answer keeps at most the first `numPeers` records: a service that sends
// more cannot make the caller take them.
//
// Belongs to the node's loop; the node keeps it by reference count. Requests
// may overlap, each on its own stream.
#pragma once

#include <cstdint>

#include "dravent/futures.h"
#include "dravent/timer.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/ports/peer_exchange_ports.h"
#include "ravo/ravo_peer_exchange/rpc_codec.h"

namespace ravo {

inline constexpr Duration DefaultPeerExchangeRequestTimeout = seconds(10);

class RavoPeerExchangeClient : public RavoPeerExchangeClientPort {
 public:
  static Rc<RavoPeerExchangeClient> create(
      Rc<PeerManager> peerManager, Duration requestTimeout = DefaultPeerExchangeRequestTimeout);

  Rc<PeerManager> peerManager;
  const Duration requestTimeout;

  // From a service peer the peer manager selects.
  Future<PeerExchangeResult> request(uint64_t numPeers) override;
  // From `peer`, dialled for the protocol.
  Future<PeerExchangeResult> request(uint64_t numPeers, Rc<RemotePeerInfo> peer);
  // On a stream already negotiated for the protocol; it is closed on every path.
  Future<PeerExchangeResult> request(uint64_t numPeers, Rc<Connection> conn);

  RavoPeerExchangeClient(Rc<PeerManager> peerManager, Duration requestTimeout)
      : peerManager(std::move(peerManager)), requestTimeout(requestTimeout) {}
};

}  // namespace ravo
