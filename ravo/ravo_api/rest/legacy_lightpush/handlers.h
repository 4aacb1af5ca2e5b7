// POST "/lightpush/v1/message": a client's message published through the
// legacy lightpush protocol, answered in plain text: "OK", or an error
// status with the reason. The body is the v3 route's `PushRequest`
// (ravo/ravo_api/rest/lightpush/types.h), read the same way. The push goes
// to the node itself (its own legacy service) when the node runs that
// service and either has no legacy client or knows no service peer;
// otherwise to the peer manager's legacy service peer or the one discovery
// finds. At most `LegacyLightpushRequestTimeout` is waited for the push.
//
// The handler runs on the node's loop and keeps the node and the discovery
// callable alive for the router's life; cancelling a request cancels what it
// waits for.
#pragma once

#include <optional>

#include "ravo/node/ravo_node.h"
#include "ravo/ravo_api/handlers.h"
#include "vantor/route.h"

namespace ravo::rest::legacy_lightpush {

inline constexpr const char* RouteLightpush = "/lightpush/v1/message";
inline constexpr Duration LegacyLightpushRequestTimeout = seconds(5);

// The node's own legacy service and no legacy client.
bool useSelfHostedLightPush(const RavoNode& node);

Future<RestApiResponse> restLightpushV1MessagePostHandler(
    Rc<RavoNode> node, std::optional<DiscoveryHandler> discovery, Opt<ContentBody> body,
    Duration limit = LegacyLightpushRequestTimeout);

void installLightPushRequestHandler(RestRouter& router, Rc<RavoNode> node,
                                    std::optional<DiscoveryHandler> discovery);

}  // namespace ravo::rest::legacy_lightpush
