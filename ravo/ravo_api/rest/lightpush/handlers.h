// POST "/lightpush/v3/message": a client's message published through
// lightpush v3, answered as JSON (types.h) with the relay peers reached or
// why not. The push goes to the node's own service when the node runs the
// service and either has no client or knows no service peer; otherwise to
// the peer manager's service peer or, failing that, the one discovery finds.
// At most `LightpushRequestTimeout` is waited for the push.
//
// `installLightpushFamily` installs this route after the legacy one
// (ravo/ravo_api/rest/legacy_lightpush/handlers.h), both with the discovery
// handler for lightpush peers.
//
// The handlers run on the node's loop and keep the node and the discovery
// callable alive for the router's life; cancelling a request cancels what it
// waits for.
#pragma once

#include <optional>

#include "ravo/factory/ports/discv5_port.h"
#include "ravo/node/ravo_node.h"
#include "ravo/ravo_api/handlers.h"
#include "vantor/route.h"

namespace ravo::rest {

inline constexpr const char* RouteLightpush = "/lightpush/v3/message";
inline constexpr Duration LightpushRequestTimeout = seconds(5);

// The node's own service and no client.
bool useSelfHostedLightPush(const RavoNode& node);

Future<RestApiResponse> restLightpushV3MessagePostHandler(Rc<RavoNode> node,
                                                          std::optional<DiscoveryHandler> discovery,
                                                          Opt<ContentBody> body,
                                                          Duration limit = LightpushRequestTimeout);

void installLightPushRequestHandler(RestRouter& router, Rc<RavoNode> node,
                                    std::optional<DiscoveryHandler> discovery);

// The legacy route, then the v3 one, with discovery of lightpush peers when
// the node runs discv5.
void installLightpushFamily(RestRouter& router, Rc<RavoNode> node, Rc<Discv5Port> discv5);

}  // namespace ravo::rest
