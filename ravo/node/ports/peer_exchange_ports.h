// What the node needs of the peer-exchange protocol: the service (mounted on
// the switch) and the client (which asks one service peer for node records).
// Each holds the future of a loop that the node's stop cancels and awaits
// (`pxLoopHandle`, empty while none runs). The peer-exchange module implements
// them; tests hand in recording fakes.
//
// Belong to the node's loop; the node keeps them by reference count.
#pragma once

#include <optional>

#include "dravent/futures.h"
#include "libp2p/protocols/protocol.h"
#include "ravo/common/request_reply.h"
#include "ravo/ravo_peer_exchange/common.h"

namespace ravo {

using PeerExchangeResult = Result<PeerExchangeResponse, PeerExchangeResponseStatus>;

class RavoPeerExchangePort : public RequestReplyService {
 public:
  std::optional<Future<void, Raises<>>> pxLoopHandle;
};

class RavoPeerExchangeClientPort : public RcObject {
 public:
  ~RavoPeerExchangeClientPort() override = default;
  std::optional<Future<void, Raises<>>> pxLoopHandle;
  // One request to a service peer the peer manager chooses; never fails but by
  // cancellation.
  virtual Future<PeerExchangeResult> request(uint64_t numPeers) = 0;
};

}  // namespace ravo
