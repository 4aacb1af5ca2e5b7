// What the node needs of the filter protocol: the service (mounted under the
// subscribe id, started before it is registered, fed every relayed message)
// and the client (mounted under the push id, asked to subscribe, unsubscribe
// and unsubscribe all at a service peer). The filter module implements them;
// tests hand in recording fakes.
//
// Belong to the node's loop; the node keeps them by reference count.
#pragma once

#include <string>
#include <vector>

#include "dravent/futures.h"
#include "libp2p/protocols/protocol.h"
#include "ravo/common/request_reply.h"
#include "ravo/ravo_core/message/codec.h"
#include "ravo/ravo_core/peers.h"
#include "ravo/ravo_filter_v2/common.h"

namespace ravo {

class RavoFilterPort : public RequestReplyService {
 public:
  // Marks the service started and launches its maintenance; may fail.
  virtual Future<void> startFilter() = 0;
  // Pushes to every matching subscriber within one 20 s limit.
  virtual Future<void> handleMessage(PubsubTopic pubsubTopic, RavoMessage message) = 0;
};

class RavoFilterClientPort : public LPProtocol {
 public:
  // One request each; the futures never fail but by cancellation.
  virtual Future<FilterSubscribeResult> subscribe(Rc<RemotePeerInfo> servicePeer,
                                                  PubsubTopic pubsubTopic,
                                                  std::vector<ContentTopic> contentTopics) = 0;
  virtual Future<FilterSubscribeResult> unsubscribe(Rc<RemotePeerInfo> servicePeer,
                                                    PubsubTopic pubsubTopic,
                                                    std::vector<ContentTopic> contentTopics) = 0;
  virtual Future<FilterSubscribeResult> unsubscribeAll(Rc<RemotePeerInfo> servicePeer) = 0;
};

}  // namespace ravo
