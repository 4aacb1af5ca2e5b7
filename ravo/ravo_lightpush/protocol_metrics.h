// The current lightpush counters, labelled "type": the service's failures by
// status code and the client's by kind ("ravo_lightpush_v3_errors"), and the
// requests that reached the push handler ("ravo_lightpush_v3_messages").
//
// Process-wide collectors, declared on first use in the default registry.
#pragma once

#include "foundation/metrics.h"

namespace ravo {

Counter& lightpushV3Errors();
Counter& lightpushV3Messages();

}  // namespace ravo
