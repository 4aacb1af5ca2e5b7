// `RavoStoreClient`: asks one remote store for one page of history over
// "/jiv/ravo/store-query/3.0.0", on a fresh stream per call, and returns the
// page or a `StoreError`. Paging is the caller's business, and so is a shorter
// time limit; the client's own are the 10 s dial and `replyTimeout` for the
// exchange after it (the request's write, the reply's read and the close), so
// that a peer that sends its reply a byte now and then, or never, cannot hold
// the stream and the caller for good. An exchange past it is a failed step
// with "Timeout exceeded!" (`BAD_RESPONSE`, or `BAD_REQUEST` while the request
// was still being written), counted in "ravo_store_errors" as "reply_timeout"
// and logged once per peer.
//
// The reply frame is bounded by a full page of the largest messages
// (`maxStoreResponseSize` of the node's maximum message size); a longer one is
// a failed read, `BAD_RESPONSE` with the read error's text. A failed write is
// `BAD_REQUEST` with its text. The stream is ended on every path before the
// result is delivered (`exchangeRequest`). The request is taken by value: an
// id generated for it is not written back.
//
// Held by reference count; belongs to the node's loop. It keeps the peer
// manager and the generator alive.
#pragma once

#include <string>
#include <unordered_map>

#include "libp2p/crypto/rng.h"
#include "ravo/common/request_reply_client.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/ports/store_ports.h"
#include "ravo/ravo_store/common.h"
#include "ravo/ravo_store/protocol_metrics.h"

namespace ravo {

class RavoStoreClient : public RavoStoreClientPort {
 public:
  static Rc<RavoStoreClient> init(Rc<PeerManager> peerManager, HmacDrbgRef rng,
                                  int64_t maxMessageSize);

  // An all-zero cursor is refused before any traffic ("invalid cursor").
  Future<StoreQueryResult> query(StoreQueryRequest request, Rc<RemotePeerInfo> peer) override;
  // The peer manager's store peer; no second try when it cannot be dialled.
  Future<StoreQueryResult> queryToAny(StoreQueryRequest request) override;
  // The exchange itself, on a stream already negotiated.
  Future<StoreQueryResult> sendStoreRequest(StoreQueryRequest request, Rc<Connection> conn);

  Rc<PeerManager> peerManager;
  HmacDrbgRef rng;
  Duration replyTimeout = DefaultClientReplyTimeout;
  // The running total, per pubsub topic, of the encoded sizes of successful
  // requests that named it; one entry per topic ever asked.
  std::unordered_map<std::string, double> storeMsgMetricsPerShard;

 private:
  Future<StoreQueryResult> dialAndSend(StoreQueryRequest request, Rc<RemotePeerInfo> peer);

  int64_t maxResponseSize_ = 0;
  ReplyTimeouts timeouts_{storeErrors(), "reply_timeout", std::string(RavoStoreCodec)};
};

// The node's constructor of its store client; the relay's maximum message size
// bounds the replies.
inline auto storeClientFactory(int64_t maxMessageSize) {
  return [maxMessageSize](Rc<PeerManager> pm, HmacDrbgRef rng) -> Rc<RavoStoreClientPort> {
    return RavoStoreClient::init(std::move(pm), std::move(rng), maxMessageSize);
  };
}

}  // namespace ravo
