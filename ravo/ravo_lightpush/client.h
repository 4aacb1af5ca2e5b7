// `RavoLightPushClient`: the requesting side of "/jiv/ravo/lightpush/3.0.0".
// Each push opens a stream of its own to the service (a given peer, one the
// peer manager picks, or a connection the caller brings), writes one request,
// reads one response of at most 64 KiB and closes the stream however the push
// ends. A successful push is told to the publish observers. Failures of the
// dial, a remote close before the reply and an undecodable or foreign reply
// are results; any other stream failure (a reset, the size bound, a
// cancellation) fails the operation. Callers may bound a push more tightly; the
// client's own limits are the dial's and `replyTimeout` for the exchange after
// it, so that a service that takes the request and answers a byte now and
// then, or never, cannot hold the stream and the caller for good. An exchange
// past it is a result (500, "Failed to read response from peer: Timeout
// exceeded!"), counted in "ravo_lightpush_v3_errors" as "reply_timeout" and
// logged once per peer.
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
#include "ravo/ravo_lightpush/protocol_metrics.h"
#include "ravo/ravo_lightpush/rpc.h"

namespace ravo {

class RavoLightPushClient : public RavoLightPushClientPort {
 public:
  static Rc<RavoLightPushClient> create(Rc<PeerManager> peerManager, HmacDrbgRef rng);

  // Appended; one added twice is told twice.
  void addPublishObserver(Rc<PublishObserver> observer) override;

  // Over `conn` when given (closed afterwards all the same), else over a
  // stream dialled to `peer`.
  Future<PushResult> sendPushRequest(LightpushRequest request, Rc<RemotePeerInfo> peer,
                                     Rc<Connection> conn = {});
  Future<PushResult> sendPushRequest(LightpushRequest request, PeerId peer,
                                     Rc<Connection> conn = {});

  // A zero timestamp is stamped with the current time first.
  Future<PushResult> publish(Opt<PubsubTopic> pubSubTopic, RavoMessage message,
                             Rc<RemotePeerInfo> peer) override;
  Future<PushResult> publishToAny(PubsubTopic pubSubTopic, RavoMessage message) override;
  // The message goes as given, timestamp and all.
  Future<PushResult> publishWithConn(PubsubTopic pubSubTopic, RavoMessage message,
                                     Rc<Connection> conn, PeerId destPeer) override;

  Rc<PeerManager> peerManager;
  HmacDrbgRef rng;
  std::vector<Rc<PublishObserver>> publishObservers;
  Duration replyTimeout = DefaultClientReplyTimeout;

 private:
  RavoLightPushClient(Rc<PeerManager> peerManager, HmacDrbgRef rng);
  // Over `conn` when given, else over a stream dialled to `info`'s addresses
  // when given, else to the addresses the peer store holds for `peer`.
  Future<PushResult> push(LightpushRequest request, PeerId peer, Rc<RemotePeerInfo> info,
                          Rc<Connection> conn);
  // The same, and a success told to the observers with `topic`.
  Future<PushResult> pushAndTell(PubsubTopic topic, LightpushRequest request, PeerId peer,
                                 Rc<RemotePeerInfo> info, Rc<Connection> conn);
  void tellObservers(const PubsubTopic& topic, const RavoMessage& message);

  ReplyTimeouts timeouts_{lightpushV3Errors(), "reply_timeout", std::string(RavoLightPushCodec)};
};

}  // namespace ravo
