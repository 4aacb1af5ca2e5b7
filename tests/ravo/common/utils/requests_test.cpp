/*
 * Checks the form of generated request ids, and that the total of a metric collector adds up the
 * values under its different labels.
 */
#include "ravo/common/utils/requests.h"

#include <gtest/gtest.h>

#include "ravo/common/utils/collector.h"

namespace ravo {
namespace {

TEST(RequestIds, TwentyHexDigitsAndDistinct) {
  auto rng = newRng().value();
  std::string a = generateRequestId(*rng), b = generateRequestId(*rng);
  EXPECT_EQ(a.size(), 20u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(CollectorTotal, CounterGaugeHistogram) {
  auto reg = newRegistry();
  auto c = newCounter("total_test_counter", "c", {"k"}, *reg);
  auto g = newGauge("total_test_gauge", "g", {}, *reg);
  auto h = newHistogram("total_test_histogram", "h", {"k"}, *reg);
  // A counter with no label values yet totals zero.
  EXPECT_EQ(parseCollectorIntoF64(*c), 0.0);
  incCounter(*c, {"a"}, 2);
  incCounter(*c, {"b"}, 3.5);
  setGauge(*g, {}, -4);
  observeHistogram(*h, {"x"}, 0.25);
  observeHistogram(*h, {"y"}, 1.5);
  EXPECT_DOUBLE_EQ(parseCollectorIntoF64(*c), 5.5);
  EXPECT_DOUBLE_EQ(parseCollectorIntoF64(*g), -4);
  // For a histogram the total is the sum of the observed values, 0.25 + 1.5, not the number of
  // observations, which would be 2.
  EXPECT_DOUBLE_EQ(parseCollectorIntoF64(*h), 1.75);
}

}  // namespace
}  // namespace ravo
