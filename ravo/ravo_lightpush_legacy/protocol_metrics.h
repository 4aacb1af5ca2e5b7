// The legacy lightpush counters, labelled "type": failures under their text
// ("ravo_lightpush_errors"; the service, the client and the self-served path
// all count here) and the requests handled ("ravo_lightpush_messages").
//
// Process-wide collectors, declared on first use in the default registry.
#pragma once

#include "foundation/metrics.h"

namespace ravo {

Counter& lightpushErrors();
Counter& lightpushMessages();

}  // namespace ravo
