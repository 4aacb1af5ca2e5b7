// `RavoPeerExchange`: the service side of peer exchange. It keeps a cache of at
// most 60 node records of peers the node found by discovery v5, rebuilt from
// the node's peer store by its own loop, and answers every request stream with
// a random selection of them.
//
// What a requester can make it hold is bounded: one frame of at most
// `PeerExchangeMaxFrameSize` bytes per stream for at most `requestTimeout`
// (the exchange of ravo/common/request_reply.h), the switch's per-peer stream
// limit, and the rate limiter's budget; a request never touches the peer store
// and costs one copy and shuffle of at most 60 records.
//
// The cache loop starts with `create` and only ends by cancellation through
// `pxLoopHandle`, which the node's stop cancels and awaits; the loop keeps the
// service alive until then.
//
// Belongs to the node's loop. The caller keeps the peer manager alive as long
// as the service lives (the switch that holds the service is the peer
// manager's, so holding it by count would make a cycle).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dravent/futures.h"
#include "dravent/timer.h"
#include "foundation/results.h"
#include "ravo/common/rate_limit/request_limiter.h"
#include "ravo/common/request_reply.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/ports/peer_exchange_ports.h"
#include "ravo/node/protocol_factories.h"
#include "ravo/ravo_peer_exchange/rpc_codec.h"

namespace ravo {

inline constexpr size_t PeerExchangeCacheLimit = 60;
inline constexpr int PeerExchangeFillAttempts = 50;

// The loop's clock and pauses; tests shorten them.
struct PeerExchangeSchedule {
  Duration fillPause = seconds(1);
  Duration refreshInterval = seconds(600);
  std::function<Moment()> clock = [] { return now(); };
};

class RavoPeerExchange : public RavoPeerExchangePort {
 public:
  static Rc<RavoPeerExchange> create(PeerManager& peerManager, Opt<uint16_t> cluster,
                                     Opt<RateLimitSetting> rateLimit,
                                     PeerExchangeSchedule schedule = {});

  PeerManager& peerManager;
  std::vector<Record> enrCache;
  const Opt<uint16_t> cluster;
  RequestRateLimiter requestRateLimiter;
  const PeerExchangeSchedule schedule;

  // Up to `numPeers` distinct records of the cache in random order; the cache
  // is left as it was.
  std::vector<Record> getEnrsFromCache(uint64_t numPeers) const;
  // Rebuilds the cache from the store's reachable peers that `poolFilter`
  // admits, in store order, as a whole.
  void populateEnrCache();
  // Only peers found by discovery v5, with a record, not of another cluster.
  static bool poolFilter(const Opt<uint16_t>& cluster, const RemotePeerInfo& peer);

  // Each writes one framed answer; a write failure comes back as the status
  // the answer would have had to report, never raised.
  Future<Opt<PeerExchangeResponseStatus>> respond(std::vector<Record> records, Rc<Connection> conn);
  Future<Opt<PeerExchangeResponseStatus>> respondError(PeerExchangeResponseStatusCode code,
                                                       Opt<std::string> desc, Rc<Connection> conn);

  RavoPeerExchange(PeerManager& peerManager, Opt<uint16_t> cluster, Opt<RateLimitSetting> rateLimit,
                   PeerExchangeSchedule schedule);

 private:
  Future<void, Raises<>> updatePxEnrCache();
  Future<Opt<PeerExchangeResponseStatus>> writeAnswer(const PeerExchangeRpc& rpc,
                                                      PeerExchangeResponseStatusCode onFailure,
                                                      Rc<Connection> conn);
  // The stream handling: the request exchange's steps, the answer to one
  // request read, an error answer, and a failed write logged and counted as
  // the status it gives.
  RequestReplySteps requestSteps();
  Opt<Reply> answer(const Bytes& request);
  static Reply errorReply(PeerExchangeResponseStatusCode code, Opt<std::string> desc);
  static PeerExchangeResponseStatus sendFailed(const std::string& msg,
                                               PeerExchangeResponseStatusCode code);
};

// Fills the node's peer-exchange service and client entries with this
// module's constructors. The service refers to the node's peer manager, which
// the node keeps for as long as the service.
void addPeerExchangeFactories(ProtocolFactories& factories);

}  // namespace ravo
