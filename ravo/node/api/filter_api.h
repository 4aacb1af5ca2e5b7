// The node's filter glue: mounting the service (started at once, then
// registered under the subscribe id) and the client (registered under its
// push id), and the client operations subscribe, unsubscribe and
// unsubscribe-all at a service peer, one request per shard when only content
// topics are given under automatic sharding.
//
// Runs on the node's loop; the futures never fail but by cancellation.
#pragma once

#include "ravo/node/ravo_node.h"

namespace ravo {

Future<void> mountFilter(Rc<RavoNode> node, Duration subscriptionTimeout, uint32_t maxFilterPeers,
                         uint32_t maxFilterCriteriaPerPeer, Duration messageCacheTTL,
                         RateLimitSetting rateLimitSetting);
Future<void> mountFilterClient(Rc<RavoNode> node);

Future<FilterSubscribeResult> filterSubscribe(Rc<RavoNode> node, Opt<PubsubTopic> pubsubTopic,
                                              std::vector<ContentTopic> contentTopics,
                                              Rc<RemotePeerInfo> peer);
Future<FilterSubscribeResult> filterUnsubscribe(Rc<RavoNode> node, Opt<PubsubTopic> pubsubTopic,
                                                std::vector<ContentTopic> contentTopics,
                                                Rc<RemotePeerInfo> peer);
Future<FilterSubscribeResult> filterUnsubscribeAll(Rc<RavoNode> node, Rc<RemotePeerInfo> peer);

}  // namespace ravo
