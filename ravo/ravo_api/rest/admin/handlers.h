// The admin REST family: GET listings of the node's peers (all, one, by
// service, connected, connected on a shard), the relay's and the mesh's peers
// per shard, peer statistics; POST "/admin/v1/peers" to connect the node to
// peers; GET "/admin/v1/filter/subscriptions"; POST
// "/admin/v1/log-level/{logLevel}", which sets the level of the whole process
// (hosts running several nodes share it).
//
// Runs on the node's loop. The routes keep the node alive until the server
// goes; the connect route waits on one dial at a time, each for at most
// `AdminConnectTimeout`, and other requests are served meanwhile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ravo/node/ravo_node.h"
#include "ravo/ravo_api/rest/admin/types.h"
#include "vantor/route.h"

namespace ravo {

inline constexpr Duration AdminConnectTimeout = seconds(10);

// The codecs of "/admin/v1/peers/service" and of the statistics, in order.
extern const std::vector<std::string> AdminServiceCodecs;
extern const std::vector<std::string> AdminStatsCodecs;

// The answers of the routes that do not wait, each from what it reads.
RestApiResponse adminPeerAnswer(RavoNode& node, std::string_view peerIdText);
RestApiResponse adminConnectedOnShardAnswer(RavoNode& node, std::string_view shardIdText);
// `mesh` picks the mesh's peer sets instead of the relay's.
RestApiResponse adminShardsAnswer(RavoNode& node, bool mesh);
RestApiResponse adminOnShardAnswer(RavoNode& node, std::string_view shardIdText, bool mesh);
CountMaps peerStatistics(RavoNode& node);
RestApiResponse adminFilterSubscriptionsAnswer(RavoNode& node);
RestApiResponse logLevelAnswer(std::string_view logLevel);

void installAdminV1GetPeersHandler(RestRouter& router, Rc<RavoNode> node);
void installAdminV1PostPeersHandler(RestRouter& router, Rc<RavoNode> node);
void installAdminV1GetFilterSubsHandler(RestRouter& router, Rc<RavoNode> node);
void installAdminV1PostLogLevelHandler(RestRouter& router);
void installAdminApiHandlers(RestRouter& router, Rc<RavoNode> node);

}  // namespace ravo
