/*
 * Checks that limits alone do not switch the filter service on, and that an enabled builder fills
 * unset limits with defaults.
 */
#include "ravo/factory/conf_builder/filter_service_conf_builder.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

TEST(FilterServiceConfBuilder, DisabledWithEveryLimitSetBuildsNothing) {
  auto b = FilterServiceConfBuilder::init();
  b.withMaxPeersToServe(1);
  b.withSubscriptionTimeout(2);
  b.withMaxCriteria(3);
  EXPECT_TRUE(b.build().value().isErr());
  b.withEnabled(false);
  EXPECT_TRUE(b.build().value().isErr());
}

TEST(FilterServiceConfBuilder, EnabledTakesTheSetLimitsOrTheDefaults) {
  auto b = FilterServiceConfBuilder::init();
  b.withEnabled(true);
  EXPECT_EQ(b.build().value().value(), (FilterServiceConf{500, 300, 1000}));
  b.withMaxPeersToServe(1);
  b.withSubscriptionTimeout(2);
  b.withMaxCriteria(3);
  // Three different numbers make a swap of peers, timeout and criteria show up.
  EXPECT_EQ(b.build().value().value(), (FilterServiceConf{1, 2, 3}));
}

}  // namespace
}  // namespace ravo
