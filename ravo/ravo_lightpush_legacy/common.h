// The legacy lightpush version shares its vocabulary with the current one:
// the protocol id `RavoLegacyLightPushCodec`, the result `LegacyPushResult`
// (empty, or the failure's text; a publish gives the message hash text) and
// `LegacyPushMessageHandler` are declared with the current version's, so that
// the node's ports name both in one place.
#pragma once

#include "ravo/ravo_lightpush/common.h"
