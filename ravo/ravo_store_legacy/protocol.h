// `RavoStore` of the legacy family: the server side of
// "/jiv/ravo/store/2.0.0-beta4". Each inbound stream carries one
// length-prefixed `HistoryRPC` and gets one reply; the service holds no
// messages and answers through the query handler the node installs (the same
// handler serves the node's own legacy queries).
//
// Each stream is the exchange of ravo/common/request_reply.h. A peer over its
// budget gets the prebuilt "N/A"/429 reply and its request is not read. What a
// peer can make the service hold, on at most 10 streams at a time, each within
// the rate limiter's budget: one request frame of at most
// `MaxLegacyStoreRequestSize` (a longer one is a failed read: no reply, only
// that stream closed), for at most `requestTimeout`; then, its request read,
// a place among the reply budget's waiters until it has room for the page it
// may build (`storePageRoom`: the archive cuts a page at `StorePageBytes`),
// for at most `replyTimeout`, or its stream is reset; then, its request
// decoded, a place in the query turns of its source address
// (ravo/ravo_store/query_turns.h), for at most their wait limit, or the 429
// reply at once when its address's line is full; then the handler's query
// and the page, built within that room and the room made what the page
// holds, until the peer has taken it or its deadline has passed. A stream that writes nothing holds
// no room. The node's own queries take their turns in the node's share of the same turns, which the
// node gives its other store service too. An undecodable or query-less request gets a zero-length
// reply; a handler whose future fails gets INVALID_CURSOR with the request's id. A page is encoded
// once, in place with its length prefix (`encodeFrame`), each message let go of as it is written.
//
// Held by reference count; belongs to the node's loop. The switch keeps it
// mounted; the handler must stay usable for as long as the service is.
#pragma once

#include <string>
#include <utility>

#include "libp2p/crypto/rng.h"
#include "ravo/common/frame_limits.h"
#include "ravo/common/rate_limit/request_limiter.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/ports/store_ports.h"
#include "ravo/ravo_store/query_turns.h"
#include "ravo/ravo_store_legacy/common.h"

namespace ravo::legacy_store {

class RavoStore : public RavoLegacyStorePort {
 public:
  // A missing handler is a defect ("history query handler is nil").
  // `maxMessageSize`: the relay's, which bounds what a page may carry.
  static Rc<RavoStore> init(Rc<PeerManager> peerManager, HmacDrbgRef rng,
                            HistoryQueryHandler handler, Opt<RateLimitSetting> setting,
                            int64_t maxMessageSize = DefaultRelayMessageSize);

  // The encoded reply, framed with its length prefix, and the request id for
  // the log; none when its page was dropped for want of its address's share
  // in `room` (the exchange's, made what the page holds once built; none:
  // unbounded).
  // Never fails but by cancellation. `source`: the requestor's source
  // address, whose turns the query takes.
  Future<Opt<std::pair<Bytes, std::string>>> handleLegacyQueryRequest(PeerId requestor,
                                                                      std::string source, Bytes raw,
                                                                      Rc<ReplyBuild> room = {});
  // `handleSelfStoreRequest` on this service.
  Future<Result<HistoryResponse, std::string>> selfRequest(HistoryQuery query) override;

  // Kept for the owner; the service does not use them.
  Rc<PeerManager> peerManager;
  HmacDrbgRef rng;
  HistoryQueryHandler queryHandler;
  RequestRateLimiter requestRateLimiter{std::nullopt};

 private:
  void initProtocolHandler();
  Future<Opt<Reply>> answer(PeerId requestor, std::string source, Bytes raw, Rc<ReplyBuild> room);

  std::optional<RateLimitSetting> setting_;
  // The 429 reply, framed, for a request over the rate limit or refused its
  // turn.
  Bytes rejection_;
  int64_t maxMessageSize_ = DefaultRelayMessageSize;
};

// The node's constructor of its legacy store service, for the relay's
// message size.
inline auto legacyStoreFactory(int64_t maxMessageSize = DefaultRelayMessageSize) {
  return [maxMessageSize](Rc<PeerManager> pm, HmacDrbgRef rng, HistoryQueryHandler handler,
                          Opt<RateLimitSetting> setting) -> Rc<RavoLegacyStorePort> {
    return RavoStore::init(std::move(pm), std::move(rng), std::move(handler), setting,
                           maxMessageSize);
  };
}

}  // namespace ravo::legacy_store
