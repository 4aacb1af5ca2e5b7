// What the node needs of the lightpush protocols of both versions: the
// services (mounted on the switch; they also serve the node's own requests)
// and the clients (which only dial out). The lightpush modules implement them;
// tests hand in recording fakes.
//
// Belong to the node's loop; the node keeps them by reference count.
#pragma once

#include "dravent/futures.h"
#include "libp2p/protocols/protocol.h"
#include "libp2p/stream/connection.h"
#include "ravo/common/request_reply.h"
#include "ravo/ravo_core/peers.h"
#include "ravo/ravo_lightpush/common.h"

namespace ravo {

class RavoLightPushPort : public RequestReplyService {
 public:
  // A request of the node itself through the service's handling.
  virtual Future<PushResult> handleSelfLightPushRequest(Opt<PubsubTopic> pubsubTopic,
                                                        RavoMessage message) = 0;
};

class RavoLegacyLightPushPort : public RequestReplyService {
 public:
  virtual Future<LegacyPushResult> handleSelfLightPushRequest(PubsubTopic pubsubTopic,
                                                              RavoMessage message) = 0;
};

class RavoLightPushClientPort : public RcObject {
 public:
  ~RavoLightPushClientPort() override = default;
  virtual Future<PushResult> publish(Opt<PubsubTopic> pubsubTopic, RavoMessage message,
                                     Rc<RemotePeerInfo> peer) = 0;
  // Over a connection the caller already has (the mix path).
  virtual Future<PushResult> publishWithConn(PubsubTopic pubsubTopic, RavoMessage message,
                                             Rc<Connection> conn, PeerId destPeer) = 0;
};

class RavoLegacyLightPushClientPort : public RcObject {
 public:
  ~RavoLegacyLightPushClientPort() override = default;
  virtual Future<LegacyPushResult> publish(PubsubTopic pubsubTopic, RavoMessage message,
                                           Rc<RemotePeerInfo> peer) = 0;
};

}  // namespace ravo
