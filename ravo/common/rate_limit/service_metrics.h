// The metrics of the rate-limited request-response services, and the wrapper
// with which each service's handler counts and times what it serves. The
// "service" label is the service's protocol identifier.
//
// Collectors are process-wide, declared on first use in the default registry;
// updates may come from any thread (they lock per collector).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dravent/timer.h"
#include "foundation/metrics.h"
#include "libp2p/peerid.h"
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

// Sets the limit gauge for a limited setting; nothing otherwise.
void setServiceLimitMetric(std::string_view service, const std::optional<RateLimitSetting>& s);

// A request let through: counted as served when made, its handling time
// (whole milliseconds, in seconds) observed when it goes, also when the
// handling failed or was cancelled.
class ServedRequest {
 public:
  explicit ServedRequest(std::string_view service);
  ServedRequest(ServedRequest&& other) noexcept
      : service_(std::move(other.service_)),
        start_(other.start_),
        live_(std::exchange(other.live_, false)) {}
  ServedRequest(const ServedRequest&) = delete;
  ServedRequest& operator=(const ServedRequest&) = delete;
  ServedRequest& operator=(ServedRequest&&) = delete;
  ~ServedRequest();

 private:
  std::string service_;
  Moment start_;
  bool live_ = true;
};

// The decision of a limiter (`RequestRateLimiter` or `PerPeerRateLimiter`) for
// one request of `peer`: a `ServedRequest` to hold while handling, or nothing
// after counting the rejection. A coroutine handler writes
//   if (auto served = checkUsageLimit(limiter, codec, conn.peerId)) { … handle … }
//   else { … refuse … }
template <class Limiter>
std::optional<ServedRequest> checkUsageLimit(Limiter& limiter, std::string_view service,
                                             const PeerId& peer, Moment now = ravo::now()) {
  if (limiter.checkUsage(service, peer, now))
    return std::optional<ServedRequest>(std::in_place, service);
  incCounter(serviceRequests(), {service, "rejected"});
  return std::nullopt;
}

// The same with the two steps as callables, run in place.
template <class Limiter, class Handle, class Reject>
void checkUsageLimit(Limiter& limiter, std::string_view service, const PeerId& peer,
                     Handle&& handle, Reject&& reject) {
  if (auto served = checkUsageLimit(limiter, service, peer))
    handle();
  else
    reject();
}

}  // namespace ravo
