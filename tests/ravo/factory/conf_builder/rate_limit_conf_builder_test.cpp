/*
 * Checks the step from "protocol:count/period" texts to the rate limit table. This builder has no
 * switch, so build() returns the table directly, or an error.
 */
#include "ravo/factory/conf_builder/rate_limit_conf_builder.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

TEST(RateLimitConfBuilder, NoListAndAnEmptyListGiveTheDefaultTable) {
  auto unset = RateLimitConfBuilder::init().build();
  ASSERT_TRUE(unset.isOk());
  EXPECT_EQ(unset.value(), DefaultProtocolRateLimit());
  auto b = RateLimitConfBuilder::init();
  // An explicitly empty list must behave like no call at all, not produce a table without limits.
  b.withRateLimits({});
  EXPECT_EQ(b.build().value(), DefaultProtocolRateLimit());
}

TEST(RateLimitConfBuilder, SettingsAreParsedIntoTheTable) {
  auto b = RateLimitConfBuilder::init();
  std::vector<std::string> texts{"store:100/1s", "lightpush:5/1m"};
  b.withRateLimits(texts);
  auto built = b.build();
  ASSERT_TRUE(built.isOk());
  const auto& table = built.value();
  // The plain name "store" sets the STOREV3 entry: "100/1s" becomes 100 per one second.
  EXPECT_EQ(getSetting(table, RateLimitedProtocol::STOREV3), (RateLimitSetting{100, seconds(1)}));
  EXPECT_EQ(getSetting(table, RateLimitedProtocol::LIGHTPUSH), (RateLimitSetting{5, minutes(1)}));
  // A protocol the texts leave out keeps its default beside the changed ones.
  EXPECT_EQ(getSetting(table, RateLimitedProtocol::FILTER), FilterDefaultPerPeerRateLimit);
}

TEST(RateLimitConfBuilder, AMalformedItemIsNamedBehindThePrefix) {
  auto b = RateLimitConfBuilder::init();
  b.withRateLimits({"store:100/1s", "lightpush:often"});
  auto r = b.build();
  ASSERT_TRUE(r.isErr());
  // One bad item fails the whole list even after a good one, and the text quotes just the bad
  // item.
  EXPECT_EQ(r.error(), "Invalid rate limits settings:Invalid rate-limit setting: lightpush:often");
}

}  // namespace
}  // namespace ravo
