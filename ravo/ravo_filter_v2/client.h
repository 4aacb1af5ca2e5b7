// `RavoFilterClient`: the light-client side of the filter protocol. It asks a
// service peer to subscribe, unsubscribe, unsubscribe all or answer a ping,
// one request on a new subscribe stream each, and it serves the push protocol
// on which services push the matching messages to it. Push handlers get every
// accepted push; subscription observers hear of every subscribe and
// unsubscribe that a service accepted.
//
// Pushes are taken only from service peers this client has subscribed at:
// from the moment a SUBSCRIBE to the peer is written (a service may push before
// its answer arrives) until an UNSUBSCRIBE_ALL to it succeeds. Any other
// peer's push stream is closed unread, so no peer can feed the application
// messages that relay never validated.
//
// Each request's exchange after the dial (its write, the answer's read and the
// close) ends by `replyTimeout`, so that a service that takes a request and
// answers a byte now and then, or never, cannot hold the stream and the caller
// for good. Past it the result is BAD_RESPONSE ("... Timeout exceeded!"),
// counted in "ravo_filter_errors" as "reply_timeout" and logged once per peer.
//
// Belongs to the node's loop; keeps the peer manager and the generator alive.
// Push handlers run as tasks of the client (a failure is logged); `stop`,
// which the switch runs when it stops, cancels and awaits them.
#pragma once

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "dravent/taskset.h"
#include "libp2p/crypto/rng.h"
#include "ravo/common/request_reply_client.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/ports/filter_ports.h"
#include "ravo/node/protocol_factories.h"
#include "ravo/ravo_filter_v2/protocol.h"
#include "ravo/ravo_filter_v2/protocol_metrics.h"
#include "ravo/ravo_filter_v2/rpc.h"

namespace ravo {

class RavoFilterClient : public RavoFilterClientPort {
 public:
  static Rc<RavoFilterClient> create(Rc<PeerManager> peerManager, HmacDrbgRef rng);

  HmacDrbgRef rng;
  Rc<PeerManager> peerManager;
  std::vector<FilterPushHandler> pushHandlers;
  std::vector<Rc<SubscriptionObserver>> subscrObservers;
  Duration replyTimeout = DefaultClientReplyTimeout;

  // A registration made from inside a handler or an observer counts from the
  // next push or call.
  void registerPushHandler(FilterPushHandler handler) override;
  void addSubscrObserver(Rc<SubscriptionObserver> observer) override;

  // Each completes with the exchange's outcome and never fails: a cancelled
  // exchange is a BAD_RESPONSE result.
  Future<FilterSubscribeResult> ping(Rc<RemotePeerInfo> servicePeer) override;
  Future<FilterSubscribeResult> subscribe(Rc<RemotePeerInfo> servicePeer, PubsubTopic pubsubTopic,
                                          std::vector<ContentTopic> contentTopics) override;
  Future<FilterSubscribeResult> unsubscribe(Rc<RemotePeerInfo> servicePeer, PubsubTopic pubsubTopic,
                                            std::vector<ContentTopic> contentTopics) override;
  Future<FilterSubscribeResult> unsubscribeAll(Rc<RemotePeerInfo> servicePeer) override;
  Future<FilterSubscribeResult> sendSubscribeRequest(Rc<RemotePeerInfo> servicePeer,
                                                     FilterSubscribeRequest request);

  // Cancels and awaits the running push handlers.
  Future<void, Raises<>> stop() override;

  bool admitsPushesFrom(const PeerId& peer) const { return servicePeers_.contains(peer); }
  size_t runningHandlers() const { return handlers_.running(); }

 private:
  void initProtocolHandler();
  Future<void> handlePushStream(Rc<Connection> conn, std::string proto);
  Future<void, Raises<>> runHandler(size_t index, PubsubTopic pubsubTopic, RavoMessage message);

  TaskSet handlers_;
  // The service peers pushes are taken from.
  std::unordered_set<PeerId> servicePeers_;
  ReplyTimeouts timeouts_{filterErrors(), "reply_timeout", std::string(RavoFilterSubscribeCodec)};
};

// The node's filter lines: the real service (with the default timings, and
// topics no longer than the relay's largest message, `maxMessageSize`) and
// client.
void addFilterFactories(ProtocolFactories& factories,
                        int64_t maxMessageSize = DefaultMaxFilterTopicBytes);

}  // namespace ravo
