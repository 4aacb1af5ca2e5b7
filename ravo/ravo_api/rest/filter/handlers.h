// The filter endpoints: a REST client uses the node as a filter client. It
// subscribes content topics at a service peer (POST or PUT
// "/filter/v2/subscriptions"), unsubscribes some or all of them (DELETE
// "/filter/v2/subscriptions" and ".../all"), pings the service
// (GET "/filter/v2/subscriptions/{requestId}") and polls what the service
// pushed (GET "/filter/v2/messages/{contentTopic}"). The pushes reach the
// filter cache through the push handler registered with the node's filter
// client; the cache follows the content topics of every subscribe that
// finished in time, whatever its result.
//
// The service peer is the peer manager's filter peer, else the one the
// discovery handler finds. Every answer but a discovery failure (500, its
// text) is the JSON `FilterSubscriptionResponse`, with the HTTP status of the
// filter error's kind.
//
// The handlers run on the node's loop and hold the node, the filter cache and
// the discovery handler, which live as long as the REST server's routes; the
// push handler holds the cache for as long as the node's filter client lives.
// A push handler cannot be removed, so the node's later servers reuse the
// cache it feeds instead of registering another.
// The node's filter operations are waited for at most `limit`, and cancelled
// when it passes or the request is cancelled; discovery has its own limit.
#pragma once

#include <optional>

#include "ravo/factory/ports/discv5_port.h"
#include "ravo/node/ravo_node.h"
#include "ravo/ravo_api/handlers.h"
#include "ravo/ravo_api/message_cache.h"
#include "vantor/route.h"

namespace ravo {

inline constexpr Duration FilterOperationTimeout = seconds(5);
inline constexpr size_t FilterCacheCapacity = 50;

// Whether the cache still needs the push handler that feeds it, or an earlier
// server of the node registered it.
enum class FilterPushFeed { Register, Registered };

// Adds, in this order, GET "/filter/v2/subscriptions/{requestId}", POST and
// PUT "/filter/v2/subscriptions", DELETE "/filter/v2/subscriptions", DELETE
// "/filter/v2/subscriptions/all", then (under `Register`) registers the push
// handler with the node's filter client (which it must have) and adds GET
// "/filter/v2/messages/{contentTopic}".
void installFilterRestApiHandlers(RestRouter& router, Rc<RavoNode> node, Rc<MessageCache> cache,
                                  std::optional<DiscoveryHandler> discovery,
                                  Duration limit = FilterOperationTimeout,
                                  FilterPushFeed feed = FilterPushFeed::Register);

// The filter family of the REST server, with a discovery handler for filter
// peers when discv5 runs. A null `cache` is set to a new cache of
// `FilterCacheCapacity`, fed by a push handler; the cache of an earlier server
// of the node is read as it is.
void installFilterFamily(RestRouter& router, Rc<RavoNode> node, Rc<Discv5Port> discv5,
                         Rc<MessageCache>& cache);

}  // namespace ravo
