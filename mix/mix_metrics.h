// The mixnet's counters and gauge: messages received and forwarded by role
// ("type"), failures by role and kind ("type", "error"), the size of the
// node's mix pool, and what the bounds on packet tasks refused or cut.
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
// "mix_streams_refused" {reason}: incoming streams closed unread, the packet
// tasks being all busy ("pool_full") or the source address holding its share
// of them ("address_share").
Counter& mixStreamsRefused();
// "mix_delays_capped": packets whose hop delay was longer than the node holds
// a packet, forwarded once it had held them that long.
Counter& mixDelaysCapped();

}  // namespace ravo::mix
