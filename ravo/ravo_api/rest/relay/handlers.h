// The relay endpoints, by pubsub topic and (under automatic sharding) by
// content topic: following topics (the node subscribes and the relay cache
// collects their messages), leaving them, polling what arrived and
// publishing. A content topic's subscription is its whole shard's, so leaving
// one content topic leaves the others of its shard too.
//
// The handlers run on the node's loop and hold the node and the relay cache,
// which live as long as the REST server's routes. Only the publish waits: the
// validation and the publish, at most `RelayPublishTimeout`; cancelling the
// request cancels the publish.
#pragma once

#include <string>
#include <vector>

#include "ravo/factory/ports/discv5_port.h"
#include "ravo/node/ravo_node.h"
#include "ravo/ravo_api/message_cache.h"
#include "ravo/ravo_api/rest/builder.h"
#include "vantor/route.h"

namespace ravo {

inline constexpr Duration RelayPublishTimeout = seconds(5);

// Success, or the 400 "Invalid pubsub topic(s): @[...]" naming every topic that
// is not a static-sharding topic.
Result<void, RestApiResponse> validatePubSubTopics(const std::vector<std::string>& topics);

// OPTIONS, POST and DELETE "/relay/v1/subscriptions"; OPTIONS, GET and POST
// "/relay/v1/messages/{pubsubTopic}"; OPTIONS, POST and DELETE
// "/relay/v1/auto/subscriptions"; OPTIONS and GET
// "/relay/v1/auto/messages/{contentTopic}"; OPTIONS and POST
// "/relay/v1/auto/messages".
void installRelayApiHandlers(RestRouter& router, Rc<RavoNode> node, Rc<MessageCache> cache);

// The relay family of the REST server. With a null `cache`: a relay cache of
// the configured capacity, set into `cache`, followed by it and subscribed by
// the node, with the cache's topic handler, for each configured shard and
// (under automatic sharding) each configured content topic's shard, then the
// routes. A topic that cannot be placed or subscribed is logged and skipped.
// With the cache of an earlier server of the node: only the routes, over it,
// since the relay kept its topics and their handlers across the stop.
void installRelayFamily(RestRouter& router, Rc<RavoNode> node, Rc<Discv5Port> discv5,
                        RelayFamilyArgs args, Rc<MessageCache>& cache);

}  // namespace ravo
