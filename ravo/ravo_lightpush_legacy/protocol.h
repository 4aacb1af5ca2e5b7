// `RavoLegacyLightPush`: the service side of "/jiv/ravo/lightpush/2.0.0-beta1".
// A light client writes one `PushRPC` carrying a request and reads one back
// carrying the response (the exchange of ravo/common/request_reply.h): the
// service takes a token of its rate limiter before reading (a refused request
// gets the fixed "TOO_MANY_REQUESTS" reply unread), reads one frame of at most
// the relay's maximum message size and an envelope by the request deadline,
// and hands topic and message to its push handler. What a peer can make it
// hold: that frame for at most `requestTimeout` on at most 10 streams at a
// time, each within the limiter's budget, then one push. A handler future
// that fails is answered with the empty `PushRPC`. The node's own requests
// come in through `handleSelfLightPushRequest`. A refused push is logged once
// per client address and reason in a window (`LightpushRefusalLogWindow`)
// and counted in "ravo_lightpush_errors"; a stream that fails (a request cut
// short, a reply that cannot be written) once per client address and step in
// that window.
//
// Belongs to the node's loop. The caller keeps the peer manager alive; the
// switch holds the service while it is mounted, and each stream's handling
// holds it too.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/once_per_peer.h"
#include "libp2p/crypto/rng.h"
#include "ravo/common/rate_limit/request_limiter.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/ports/lightpush_ports.h"
#include "ravo/ravo_lightpush_legacy/common.h"
#include "ravo/ravo_lightpush_legacy/rpc.h"

namespace ravo {

class RavoLegacyLightPush : public RavoLegacyLightPushPort {
 public:
  static Rc<RavoLegacyLightPush> create(Rc<PeerManager> peerManager, HmacDrbgRef rng,
                                        LegacyPushMessageHandler pushHandler,
                                        Opt<RateLimitSetting> rateLimitSetting,
                                        int64_t maxMessageSize);

  // The reply to the request bytes of `peerId`; fails only when the push
  // handler's future fails.
  Future<PushRPC> handleRequest(RequestSource client, Bytes bytes);
  Future<LegacyPushResult> handleSelfLightPushRequest(PubsubTopic pubsubTopic,
                                                      RavoMessage message) override;

  HmacDrbgRef rng;
  Rc<PeerManager> peerManager;
  LegacyPushMessageHandler pushHandler;
  RequestRateLimiter requestRateLimiter;
  int64_t maxRequestBytes = 0;

 private:
  RavoLegacyLightPush(Rc<PeerManager> peerManager, HmacDrbgRef rng,
                      LegacyPushMessageHandler pushHandler, Opt<RateLimitSetting> rateLimitSetting,
                      int64_t maxMessageSize);
  void initProtocolHandler();
  Future<Bytes> encodedReply(RequestSource client, Bytes bytes);

  OncePerPeerInWindow refusalsLogged_{LightpushRefusalLogWindow};
  // The client addresses whose "handling" record was written at Notice in
  // this window.
  OncePerPeerInWindow handlingLogged_{LightpushRefusalLogWindow};
  StreamFailureRecords streamFailures_;
};

}  // namespace ravo
