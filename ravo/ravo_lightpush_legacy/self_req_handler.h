// Self-served legacy requests live on the service:
// `RavoLegacyLightPush::handleSelfLightPushRequest` (defined beside this
// header) runs the node's own request through `handleRequest` with the node as
// requester, without a stream, the rate limiter or the service request
// metrics, and gives the message hash text like the client; it never fails.
#pragma once

#include "ravo/ravo_lightpush_legacy/protocol.h"
