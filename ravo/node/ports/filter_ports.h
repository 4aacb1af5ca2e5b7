// What the node needs of the filter protocol: the service (mounted under the
// subscribe id, started before it is registered, fed every relayed message,
// and read for its subscribers by the admin API)
// and the client (mounted under the push id, asked to subscribe, unsubscribe
// and unsubscribe all at a service peer, and handing on what services push).
// The filter module implements them; tests hand in recording fakes.
//
// Belong to the node's loop; the node keeps them by reference count.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dravent/futures.h"
#include "libp2p/protocols/protocol.h"
#include "ravo/common/request_reply.h"
#include "ravo/node/delivery_monitor/subscriptions_observer.h"
#include "ravo/ravo_core/message/codec.h"
#include "ravo/ravo_core/peers.h"
#include "ravo/ravo_filter_v2/common.h"

namespace ravo {

// One subscriber of the service with its (pubsub topic, content topic)
// criteria.
struct FilterSubscriber {
  PeerId peerId;
  std::vector<std::pair<PubsubTopic, ContentTopic>> criteria;
};

class RavoFilterPort : public RequestReplyService {
 public:
  // Marks the service started and launches its maintenance; may fail.
  virtual Future<void> startFilter() = 0;
  // Pushes to every matching subscriber within one 20 s limit.
  virtual Future<void> handleMessage(PubsubTopic pubsubTopic, RavoMessage message) = 0;
  // Every peer of the subscription table, in the table's order, with its
  // criteria in the criteria table's order; suspends nowhere.
  virtual std::vector<FilterSubscriber> subscribers() const = 0;
};

// Called with each pushed message; runs on its own, never waited for.
using FilterPushHandler = std::function<Future<void>(PubsubTopic pubsubTopic, RavoMessage message)>;

class RavoFilterClientPort : public LPProtocol {
 public:
  // Each pushed message goes to every handler; the observers hear of every
  // subscribe and unsubscribe a service accepted.
  virtual void registerPushHandler(FilterPushHandler handler) = 0;
  virtual void addSubscrObserver(Rc<SubscriptionObserver> observer) = 0;
  // One request each; the futures never fail but by cancellation.
  virtual Future<FilterSubscribeResult> subscribe(Rc<RemotePeerInfo> servicePeer,
                                                  PubsubTopic pubsubTopic,
                                                  std::vector<ContentTopic> contentTopics) = 0;
  virtual Future<FilterSubscribeResult> unsubscribe(Rc<RemotePeerInfo> servicePeer,
                                                    PubsubTopic pubsubTopic,
                                                    std::vector<ContentTopic> contentTopics) = 0;
  virtual Future<FilterSubscribeResult> unsubscribeAll(Rc<RemotePeerInfo> servicePeer) = 0;
  // Whether the service still holds a subscription of this node.
  virtual Future<FilterSubscribeResult> ping(Rc<RemotePeerInfo> servicePeer) = 0;
};

}  // namespace ravo
