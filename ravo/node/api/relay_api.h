// The relay message path on the node: the combined topic handler that hands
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

using RavoRelayHandler = std::function<Future<void>(PubsubTopic pubsubTopic, RavoMessage message)>;

// The two metric updates of every relayed message.
void traceHandler(const RavoMessage& message);
// Every step runs even when one before it fails (each failure is logged); the
// handler then fails with the first error.
RavoRelayHandler makeTopicHandler(RavoNode& node, RavoRelayHandler appHandler);

}  // namespace ravo
