/*
 * Checks that a service's limit is published as requests per second and that its traffic is
 * counted by labels. The collectors are shared by the process, so samples are picked by their
 * labels.
 */
#include "ravo/common/rate_limit/service_metrics.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

// The value of one labelled sample of a family.
double sample(Collector& c, std::string_view name, std::vector<std::string> labels) {
  // A sample that is not found also reads as 0.
  double out = 0;
  c.collect([&](std::string_view n, std::span<const std::string>, std::span<const std::string> v,
                double value, Timestamp) {
    if (n == name && std::vector<std::string>(v.begin(), v.end()) == labels) out = value;
  });
  return out;
}

TEST(ServiceMetrics, LimitGauge) {
  setServiceLimitMetric("/test/limit", RateLimitSetting{30, minutes(1)});
  EXPECT_DOUBLE_EQ(sample(serviceRequestsLimit(), "ravo_service_requests_limit", {"/test/limit"}),
                   0.5);
  setServiceLimitMetric("/test/unlimited", UnlimitedRateLimit);
  setServiceLimitMetric("/test/unlimited", std::nullopt);
  // Neither form of no limit makes a series, so only "/test/limit" is there.
  EXPECT_EQ(serviceRequestsLimit().labelKeys.len(), 1u);
  incCounter(serviceNetworkBytes(), {"/test/limit", "in"}, 5);
  EXPECT_EQ(
      sample(serviceNetworkBytes(), "ravo_service_network_bytes_total", {"/test/limit", "in"}), 5);
}

}  // namespace
}  // namespace ravo
