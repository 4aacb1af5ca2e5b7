/*
 * Keeps one process-wide collector per metric, each held by a static inside its accessor and
 * handed out by reference. `setServiceLimitMetric` alone sets a value here; the accessors only
 * create and return. The `declared` object at the end is given a lambda that calls each accessor.
 */
#include "ravo/common/rate_limit/service_metrics.h"

#include <array>
#include <limits>

namespace ravo {

Gauge& serviceRequestsLimit() {
  // Initialisation of a local static is thread-safe, so concurrent first calls still make one
  // collector, and the static pointer keeps it alive for the references handed out.
  static std::shared_ptr<Gauge> g = newGauge(
      "ravo_service_requests_limit", "Applied rate limit of non-relay service", {"service"});
  return *g;
}

Counter& serviceRequests() {
  static std::shared_ptr<Counter> c =
      newCounter("ravo_service_requests", "number of non-relay service requests received",
                 {"service", "state"});
  return *c;
}

Counter& serviceNetworkBytes() {
  static std::shared_ptr<Counter> c =
      newCounter("ravo_service_network_bytes", "total incoming traffic of specific ravo services",
                 {"service", "direction"});
  return *c;
}

Histogram& serviceRequestHandlingDuration() {
  // Upper bounds in seconds, in ascending order: 0.3 s first fits under 0.5, and 35 s only under
  // infinity. Keep the array size equal to the number of bounds, since a shorter list would be
  // padded with zeros at the end and break the order.
  static constexpr std::array<double, 18> kBuckets = {
      0.005, 0.01, 0.025, 0.05, 0.075, 0.1,  0.25, 0.5,  0.75,
      1.0,   2.5,  5.0,   7.5,  10.0,  15.0, 20.0, 30.0, std::numeric_limits<double>::infinity()};
  static std::shared_ptr<Histogram> h = newHistogram(
      "ravo_service_request_handling_duration_seconds", "duration of non-relay service handling",
      {"service"}, defaultRegistry(), kBuckets);
  return *h;
}

Gauge& serviceReplyBytesHeld() {
  // Without labels this is a single figure for all services together.
  static std::shared_ptr<Gauge> g =
      newGauge("ravo_service_reply_bytes_held",
               "bytes that replies of non-relay services hold until their peers take them", {});
  return *g;
}

Counter& serviceReplyRoomWaits() {
  static std::shared_ptr<Counter> c = newCounter(
      "ravo_service_reply_room_waits",
      "replies of non-relay services that waited for room in the reply budget", {"service"});
  return *c;
}

Counter& serviceReplyWaitsRefused() {
  static std::shared_ptr<Counter> c = newCounter(
      "ravo_service_reply_waits_refused",
      "requests of non-relay services refused a place among the waiters for reply room",
      {"service"});
  return *c;
}

Counter& serviceReplyTimeouts() {
  static std::shared_ptr<Counter> c = newCounter(
      "ravo_service_reply_timeouts",
      "exchanges of non-relay services reset because a reply found no room, was not taken, or "
      "its stream was not ended in time",
      {"service", "step"});
  return *c;
}

void setServiceLimitMetric(std::string_view service, const std::optional<RateLimitSetting>& s) {
  // Leaves the gauge untouched for an unlimited setting, so no zero is shown that would read as a
  // limit of nothing.
  if (!s || isUnlimited(*s)) return;
  setGauge(serviceRequestsLimit(), {service}, calculateLimitPerSecond(*s));
}

namespace {
// A new accessor has to be added to this list as well to be declared along with the others.
const DeclareAtLoad declared{[] {
  serviceRequestsLimit();
  serviceRequests();
  serviceNetworkBytes();
  serviceRequestHandlingDuration();
  serviceReplyBytesHeld();
  serviceReplyRoomWaits();
  serviceReplyWaitsRefused();
  serviceReplyTimeouts();
}};
}  // namespace

}  // namespace ravo
