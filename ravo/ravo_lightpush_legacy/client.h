// `RavoLegacyLightPushClient`: the requesting side of
// "/jiv/ravo/lightpush/2.0.0-beta1". Each push dials a stream of its own to
// the service peer, writes one `PushRPC`, reads one reply of at most 64 KiB
// and closes the stream however the push ends; `publish` gives the message
// hash text and tells the publish observers. The reply's request id is not
// compared. Failures of the dial, a remote close and a reply that does not
// decode or says no are error texts; any other stream failure (a reset, the
// size bound, a cancellation) fails the operation. Besides the dial's, the
// client's own limit is `replyTimeout` for the exchange after it: past it the
// push fails with the text "Exception reading: Timeout exceeded!", counted in
// "ravo_lightpush_errors" as "reply_timeout" and logged once per peer.
//
// Belongs to the node's loop; calls may overlap. The caller keeps the peer
// manager alive; observers are held by reference count.
#pragma once

#include <vector>

#include "libp2p/crypto/rng.h"
#include "ravo/common/request_reply_client.h"
#include "ravo/node/delivery_monitor/publish_observer.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/ports/lightpush_ports.h"
#include "ravo/ravo_lightpush_legacy/protocol_metrics.h"
#include "ravo/ravo_lightpush_legacy/rpc.h"

namespace ravo {

class RavoLegacyLightPushClient : public RavoLegacyLightPushClientPort {
 public:
  static Rc<RavoLegacyLightPushClient> create(Rc<PeerManager> peerManager, HmacDrbgRef rng);

  void addPublishObserver(Rc<PublishObserver> observer);
  // Empty on success, else the failure's text.
  Future<LegacyPushResult> sendPushRequest(PushRequest request, Rc<RemotePeerInfo> peer);
  // A zero timestamp is stamped with the current time first; the hash covers it.
  Future<LegacyPushResult> publish(PubsubTopic pubsubTopic, RavoMessage message,
                                   Rc<RemotePeerInfo> peer) override;

  Rc<PeerManager> peerManager;
  HmacDrbgRef rng;
  std::vector<Rc<PublishObserver>> publishObservers;
  Duration replyTimeout = DefaultClientReplyTimeout;

 private:
  RavoLegacyLightPushClient(Rc<PeerManager> peerManager, HmacDrbgRef rng);
  Future<LegacyPushResult> exchange(PushRequest request, Rc<Connection> conn);

  ReplyTimeouts timeouts_{lightpushErrors(), "reply_timeout",
                          std::string(RavoLegacyLightPushCodec)};
};

}  // namespace ravo
