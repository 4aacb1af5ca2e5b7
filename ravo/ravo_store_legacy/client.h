// `RavoStoreClient` of the legacy family: asks one remote legacy store for one
// page of history over "/jiv/ravo/store/2.0.0-beta4", on a fresh stream per
// call, and returns the page or a `HistoryError`. Paging is the caller's
// business, and so is a shorter time limit; the client's own are the 10 s dial
// and `replyTimeout` for the exchange after it (the request's write, the
// reply's read and the close: `exchangeRequest`), so that a peer that sends
// its reply a byte now and then, or never, cannot hold the stream and the
// caller for good. An exchange past it fails the future with
// `AsyncTimeoutError`, is counted in "ravo_legacy_store_errors" as
// "reply_timeout_legacy" and logged once per peer.
//
// The protocol's own failures come back as `HistoryError`s: the dial
// (PEER_DIAL_FAILURE), an undecodable reply or one without a response
// (BAD_RESPONSE), an error code in the reply. A failed write or read fails the
// future with its error; so does a reply frame longer than a full page of the
// largest messages (`maxStoreResponseSize` of the node's maximum message size),
// refused from its length alone. The stream is closed on every path before
// the result is delivered. The reply's request id is not compared with ours.
//
// Held by reference count; belongs to the node's loop. It keeps the peer
// manager and the generator alive.
#pragma once

#include "libp2p/crypto/rng.h"
#include "ravo/common/request_reply_client.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/ports/store_ports.h"
#include "ravo/ravo_store_legacy/common.h"
#include "ravo/ravo_store_legacy/protocol_metrics.h"

namespace ravo::legacy_store {

// A store answers one page from its archive; half a minute is ample for that.
inline constexpr Duration LegacyStoreReplyTimeout = seconds(30);

class RavoStoreClient : public RavoLegacyStoreClientPort {
 public:
  static Rc<RavoStoreClient> init(Rc<PeerManager> peerManager, HmacDrbgRef rng,
                                  int64_t maxMessageSize);

  Future<HistoryResult> query(HistoryQuery query, Rc<RemotePeerInfo> peer) override;
  // One exchange with the peer: the dial, the request, the reply.
  Future<HistoryResult> sendHistoryQueryRPC(HistoryQuery query, Rc<RemotePeerInfo> peer);

  Rc<PeerManager> peerManager;
  HmacDrbgRef rng;
  Duration replyTimeout = LegacyStoreReplyTimeout;

 private:
  int64_t maxResponseSize_ = 0;
  ReplyTimeouts timeouts_{legacyStoreErrors(), "reply_timeout_legacy",
                          std::string(RavoLegacyStoreCodec)};
};

// The node's constructor of its legacy store client; the relay's maximum
// message size bounds the replies.
inline auto legacyStoreClientFactory(int64_t maxMessageSize) {
  return [maxMessageSize](Rc<PeerManager> pm, HmacDrbgRef rng) -> Rc<RavoLegacyStoreClientPort> {
    return RavoStoreClient::init(std::move(pm), std::move(rng), maxMessageSize);
  };
}

}  // namespace ravo::legacy_store
