// The metrics of the rate-limited request-response services; the request
// exchange (ravo/common/request_reply.h) counts and times what each serves.
// The "service" label is the service's protocol identifier.
//
// Collectors are process-wide, declared on first use in the default registry;
// updates may come from any thread (they lock per collector).
#pragma once

#include <optional>
#include <string_view>

#include "foundation/metrics.h"
#include "ravo/common/rate_limit/setting.h"

namespace ravo {

// "ravo_service_requests_limit" {service}
Gauge& serviceRequestsLimit();
// "ravo_service_requests" {service, state}: "served" or "rejected"
Counter& serviceRequests();
// "ravo_service_network_bytes" {service, direction}
Counter& serviceNetworkBytes();
// "ravo_service_request_handling_duration_seconds" {service}
Histogram& serviceRequestHandlingDuration();
// "ravo_service_reply_bytes_held": what replies not yet taken by their peers
// hold of the reply budgets (ravo/common/reply_budget.h)
Gauge& serviceReplyBytesHeld();
// "ravo_service_reply_room_waits" {service}: replies that waited for room
Counter& serviceReplyRoomWaits();
// "ravo_service_reply_waits_refused" {service}: requests refused a place
// among the waiters for reply room
Counter& serviceReplyWaitsRefused();
// "ravo_service_reply_timeouts" {service, step}: exchanges reset at a reply
// deadline, "room", "write" or "close"
Counter& serviceReplyTimeouts();

// Sets the limit gauge for a limited setting; nothing otherwise.
void setServiceLimitMetric(std::string_view service, const std::optional<RateLimitSetting>& s);

}  // namespace ravo
