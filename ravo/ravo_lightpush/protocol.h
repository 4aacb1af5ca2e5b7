// `RavoLightPush`: the service side of "/jiv/ravo/lightpush/3.0.0". A light
// client opens a stream, sends one request and reads one response (the
// exchange of ravo/common/request_reply.h): the service takes a token of its
// rate limiter before reading anything (a refused request gets the fixed 429
// reply unread), reads one frame of at most the relay's maximum message size
// and an envelope by the request deadline, settles the topic (the request's
// own, or one derived by automatic sharding), hands the message to its push
// handler and answers with the outcome. What a peer can make it hold: that
// frame for at most `requestTimeout` on at most 10 streams at a time, each
// within the limiter's budget, then one push. The node's own requests come
// in through `handleSelfLightPushRequest`, past the stream and the limiter.
// A refused push is logged once per client address and status in a window
// (`LightpushRefusalLogWindow`): a flood of refused pushes must not become a
// flood of log records; each is counted in "ravo_lightpush_v3_errors". The
// record of a push handled is written at Notice once per client address in
// that window, and at Debug for the others. A stream that fails (a request
// cut short, a reply that cannot be written) is logged once per client
// address and step in that window too.
//
// Belongs to the node's loop. The caller keeps the peer manager alive for the
// service's life; the switch holds the service while it is mounted, and each
// stream's handling holds it too.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/once_per_peer.h"
#include "libp2p/crypto/rng.h"
#include "ravo/common/rate_limit/request_limiter.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/ports/lightpush_ports.h"
#include "ravo/ravo_core/topics/sharding.h"
#include "ravo/ravo_lightpush/rpc.h"

namespace ravo {

class RavoLightPush : public RavoLightPushPort {
 public:
  // `maxMessageSize`: the relay's; requests are read up to it and an envelope.
  static Rc<RavoLightPush> create(Rc<PeerManager> peerManager, HmacDrbgRef rng,
                                  PushMessageHandler pushHandler, Opt<Sharding> autoSharding,
                                  Opt<RateLimitSetting> rateLimitSetting, int64_t maxMessageSize);

  // Decodes and answers one request of `client`; fails only when the push
  // handler's future fails.
  Future<LightpushResponse> handleRequest(RequestSource client, Bytes bytes);
  // Settles the topic and pushes; a refusal is an error result.
  Future<PushResult> handleRequest(RequestSource client, LightpushRequest request);
  Future<PushResult> handleSelfLightPushRequest(Opt<PubsubTopic> pubsubTopic,
                                                RavoMessage message) override;

  HmacDrbgRef rng;
  Rc<PeerManager> peerManager;
  PushMessageHandler pushHandler;
  RequestRateLimiter requestRateLimiter;
  Opt<Sharding> autoSharding;
  int64_t maxRequestBytes = 0;

 private:
  RavoLightPush(Rc<PeerManager> peerManager, HmacDrbgRef rng, PushMessageHandler pushHandler,
                Opt<Sharding> autoSharding, Opt<RateLimitSetting> rateLimitSetting,
                int64_t maxMessageSize);
  void initProtocolHandler();
  Future<Bytes> encodedReply(RequestSource client, Bytes bytes);
  // Whether a record of a refusal with `code` (`handled`: the handling's,
  // else the outcome's) is due for the client's address in this window.
  bool refusalLogged(bool handled, uint32_t code, const RequestSource& client);

  OncePerPeerInWindow refusalsLogged_{LightpushRefusalLogWindow};
  // The client addresses whose "handling" record was written at Notice in
  // this window.
  OncePerPeerInWindow handlingLogged_{LightpushRefusalLogWindow};
  StreamFailureRecords streamFailures_;
};

}  // namespace ravo
