// The mixnet's counters and gauge: messages received and forwarded by role
// ("type"), failures by role and kind ("type", "error"), and the size of the
// node's mix pool.
//
// Process-wide collectors, declared in the default registry when the library
// loads; any thread may update them.
#pragma once

#include "foundation/metrics.h"

namespace ravo::mix {

// "mix_messages_recvd" {type}
Counter& mixMessagesRecvd();
// "mix_messages_forwarded" {type}
Counter& mixMessagesForwarded();
// "mix_messages_error" {type, error}
Counter& mixMessagesError();
// "mix_pool_size"
Gauge& mixPoolSize();

}  // namespace ravo::mix
