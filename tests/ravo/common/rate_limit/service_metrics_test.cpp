#include "ravo/common/rate_limit/service_metrics.h"

#include <gtest/gtest.h>

#include "ravo/common/rate_limit/request_limiter.h"

namespace ravo {
namespace {

// The value of one labelled sample of a family.
double sample(Collector& c, std::string_view name, std::vector<std::string> labels) {
  double out = 0;
  c.collect([&](std::string_view n, std::span<const std::string>, std::span<const std::string> v,
                double value, Timestamp) {
    if (n == name && std::vector<std::string>(v.begin(), v.end()) == labels) out = value;
  });
  return out;
}

PeerId peer() {
  return PeerId{Bytes{0x00, 0x02, 0x08, 0x01}};
}

TEST(ServiceMetrics, WrapperCountsServedBeforeAndTimesAfter) {
  const std::string proto = "/test/served-order";
  RequestRateLimiter l(RateLimitSetting{1, hours(1)});
  auto served = [&] {
    return sample(serviceRequests(), "ravo_service_requests_total", {proto, "served"});
  };
  auto rejected = [&] {
    return sample(serviceRequests(), "ravo_service_requests_total", {proto, "rejected"});
  };
  auto observed = [&] {
    return sample(serviceRequestHandlingDuration(),
                  "ravo_service_request_handling_duration_seconds_count", {proto});
  };
  std::vector<std::string> steps;
  checkUsageLimit(
      l, proto, peer(),
      [&] {
        steps.push_back("handle");
        EXPECT_EQ(served(), 1);
        EXPECT_EQ(observed(), 0);
      },
      [&] { steps.push_back("reject"); });
  EXPECT_EQ(observed(), 1);
  checkUsageLimit(
      l, proto, peer(), [&] { steps.push_back("handle"); },
      [&] {
        steps.push_back("reject");
        EXPECT_EQ(rejected(), 1);
      });
  EXPECT_EQ(steps, (std::vector<std::string>{"handle", "reject"}));
  EXPECT_EQ(served(), 1);
  EXPECT_EQ(observed(), 1) << "a refusal is not timed";
}

TEST(ServiceMetrics, LimitGauge) {
  setServiceLimitMetric("/test/limit", RateLimitSetting{30, minutes(1)});
  EXPECT_DOUBLE_EQ(sample(serviceRequestsLimit(), "ravo_service_requests_limit", {"/test/limit"}),
                   0.5);
  setServiceLimitMetric("/test/unlimited", UnlimitedRateLimit);
  setServiceLimitMetric("/test/unlimited", std::nullopt);
  EXPECT_EQ(serviceRequestsLimit().labelKeys.len(), 1u);
  incCounter(serviceNetworkBytes(), {"/test/limit", "in"}, 5);
  EXPECT_EQ(
      sample(serviceNetworkBytes(), "ravo_service_network_bytes_total", {"/test/limit", "in"}), 5);
}

}  // namespace
}  // namespace ravo
