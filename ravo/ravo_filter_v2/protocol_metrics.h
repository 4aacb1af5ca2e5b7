// The filter protocol's collectors: errors by type, requests and their
// durations by request type, the number of subscribed clients, and the time a
// fan-out of one message takes.
//
// Process-wide, declared on first use in the default registry; updates may
// come from any thread.
#pragma once

#include "foundation/metrics.h"

namespace ravo {

// "ravo_filter_errors" {type}
Counter& filterErrors();
// "ravo_filter_requests" {type}
Counter& filterRequests();
// "ravo_filter_subscriptions"
Gauge& filterSubscriptions();
// "ravo_filter_request_duration_seconds" {type}
Histogram& filterRequestDuration();
// "ravo_filter_handle_message_duration_seconds"
Histogram& filterHandleMessageDuration();
// "ravo_filter_pushed_hashes_evicted": hashes of pushed messages the cache let
// go at its bound before they expired
Counter& filterPushedHashesEvicted();

}  // namespace ravo
