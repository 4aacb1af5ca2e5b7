// Self-served requests of the current version live on the service:
// `RavoLightPush::handleSelfLightPushRequest` (defined beside this header) runs
// the node's own request through `handleRequest` with the node as requester,
// without a stream, the rate limiter or the service request metrics, and never
// fails: an exception becomes a 500 result.
#pragma once

#include "ravo/ravo_lightpush/protocol.h"
