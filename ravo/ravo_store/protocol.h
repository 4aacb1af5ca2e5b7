// `RavoStore`: the server side of "/jiv/ravo/store-query/3.0.0". Each inbound
// stream carries one length-prefixed request and gets at most one reply; the
// service itself holds no messages and answers through the query handler the
// node installs (the same handler serves the node's own queries).
//
// Each stream is the exchange of ravo/common/request_reply.h. A peer over its
// budget gets the same prebuilt 429 reply and its request is not read. What a
// peer can make the service hold, on at most 10 streams at a time, each within
// the rate limiter's budget: one request frame of at most `MaxRpcRequestSize`
// (a longer one is a failed read: no reply, only that stream closed), a frame
// past 64 KiB within the room of its address, for at most `requestTimeout`;
// then, its request read, a place among the reply budget's waiters until it
// has room for the page it may build (`storePageRoom`: the archive cuts a
// page at `StorePageBytes`), for at most `replyTimeout`, or its stream is
// reset; then, its request decoded, a place in the query turns of its source
// address (query_turns.h), for at most their wait limit, or the 429 reply at
// once when its address's line is full; then the handler's query and the
// page, built within that room and the room made what the page holds, until
// the peer has taken it or its deadline has passed. A stream that writes nothing holds no room. A
// handler whose future fails leaves the peer without a reply. The node's own queries take their
// turns in the node's share of the same turns. The node gives its legacy store service the same
// turns, so an address's queries count across both versions. A page is encoded once, in place with
// its length prefix
// (`encodeFrame`), each message let go of as it is written.
//
// A request is logged by its sizes and its first few topics and hashes, each
// text cut short: a query of 47,000 hashes would otherwise write 3 MB of log.
//
// Held by reference count; belongs to the node's loop. The switch keeps it
// mounted; the handler must stay usable for as long as the service is.
#pragma once

#include <string>
#include <utility>

#include "foundation/metrics.h"
#include "foundation/quillspire/topics.h"
#include "libp2p/crypto/rng.h"
#include "ravo/common/frame_limits.h"
#include "ravo/common/rate_limit/request_limiter.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/ports/store_ports.h"
#include "ravo/ravo_store/common.h"
#include "ravo/ravo_store/query_turns.h"

namespace ravo {

class RavoStore : public RavoStorePort {
 public:
  // A missing handler is a defect ("history query handler is nil").
  // `maxMessageSize`: the relay's, which bounds what a page may carry.
  static Rc<RavoStore> init(Rc<PeerManager> peerManager, HmacDrbgRef rng,
                            StoreQueryRequestHandler handler, Opt<RateLimitSetting> setting,
                            int64_t maxMessageSize = DefaultRelayMessageSize);

  // The encoded reply, framed with its length prefix, and the request id for
  // the log ("not_parsed_requestId" for a request that did not decode, "N/A"
  // for one refused its turn); none when its page was dropped for want of
  // its address's share in `room` (the exchange's, made what the page holds
  // once built; none: unbounded). Fails only when the handler's future fails. `source`: the
  // requestor's source address, whose turns the query takes.
  Future<Opt<std::pair<Bytes, std::string>>> handleQueryRequest(PeerId requestor,
                                                                std::string source, Bytes raw,
                                                                Rc<ReplyBuild> room = {});
  Future<Result<StoreQueryResponse, std::string>> selfRequest(StoreQueryRequest request) override;

  // Kept for the owner; the service does not use them.
  Rc<PeerManager> peerManager;
  HmacDrbgRef rng;
  StoreQueryRequestHandler requestHandler;
  RequestRateLimiter requestRateLimiter{std::nullopt};

 private:
  void initProtocolHandler();
  // The reply to one request read from a stream, with what follows its write.
  Future<Opt<Reply>> answer(PeerId requestor, std::string source, Bytes raw, Rc<ReplyBuild> room);

  std::optional<RateLimitSetting> setting_;
  // The 429 reply, framed, for a request over the rate limit or refused its
  // turn.
  Bytes rejection_;
  int64_t maxMessageSize_ = DefaultRelayMessageSize;
};

// The reply both store services write once their handling has given the
// framed reply and the request id to log (none: no reply, its page was
// dropped). The handling's duration goes to `timeSeconds` as "query-db-time";
// once written, the write's duration as "send-store-resp-time", with "after
// sending response" at Debug; a failed write logs "Connection write error".
// The records carry `ravoLogTopics`, the calling service's.
Future<Opt<Reply>> timedStoreReply(Future<Opt<std::pair<Bytes, std::string>>> handling,
                                   Gauge& timeSeconds, TopicList ravoLogTopics);

// The node's constructor of its store service, for the relay's message size.
inline auto storeFactory(int64_t maxMessageSize = DefaultRelayMessageSize) {
  return [maxMessageSize](Rc<PeerManager> pm, HmacDrbgRef rng, StoreQueryRequestHandler handler,
                          Opt<RateLimitSetting> setting) -> Rc<RavoStorePort> {
    return RavoStore::init(std::move(pm), std::move(rng), std::move(handler), setting,
                           maxMessageSize);
  };
}

}  // namespace ravo
