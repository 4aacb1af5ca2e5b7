// The relay on the node: mounting the relay router, subscribing and
// unsubscribing by pubsub topic or (under automatic sharding) by content
// topic with one event per change on the node's subscription queue,
// publishing, and the relay message path: the combined topic handler that hands
// every relayed message, in a fixed order, to metrics, the filter service, the
// archives, store synchronisation and last the application's handler.
//
// Runs on the node's loop. A handler reads the node's fields when each message
// arrives, so services mounted after the subscription still get the messages;
// it holds a plain back-pointer, since the relay holding it is stopped before
// the node goes.
#pragma once

#include <functional>

#include "ravo/node/ravo_node.h"

namespace ravo {

// The two metric updates of every relayed message.
void traceHandler(const RavoMessage& message);
// Every step runs even when one before it fails (each failure is logged); the
// handler then fails with the first error.
RavoRelayHandler makeTopicHandler(RavoNode& node, RavoRelayHandler appHandler);

// "ravoRelay already mounted, skipping"; "failed mounting relay protocol: "
// and the router's refusal; the future fails when the start or the switch's
// registration does.
Future<Result<void, std::string>> mountRelay(
    Rc<RavoNode> node, std::optional<RoutingRecordsHandler> peerExchangeHandler,
    int64_t maxMessageSize);
// Appends the RLN relay's validator after every validator the relay has. Fails
// when the relay is not mounted, the RLN relay cannot be made, or the
// configured message limit is above the contract's (that RLN relay is stopped
// again and nothing changes).
Future<void> mountRlnRelay(Rc<RavoNode> node, RavoRlnConfig rlnConf,
                           std::optional<SpamHandler> spamHandler = std::nullopt,
                           std::optional<RegistrationHandler> registrationHandler = std::nullopt);
Result<void, std::string> subscribe(RavoNode& node, SubscriptionEvent subscription,
                                    RavoRelayHandler handler);
Result<void, std::string> unsubscribe(RavoNode& node, SubscriptionEvent subscription);
void registerRelayHandler(RavoNode& node, const PubsubTopic& topic, RavoRelayHandler appHandler);
// Fails with the outcome's name when the relay publishes nowhere.
Future<Result<void, std::string>> publish(Rc<RavoNode> node, Opt<PubsubTopic> pubsubTopicOp,
                                          RavoMessage message);

}  // namespace ravo
