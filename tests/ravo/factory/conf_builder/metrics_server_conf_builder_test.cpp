/*
 * Checks that a port alone does not start a metrics server and that an enabled builder needs no
 * further setting.
 */
#include "ravo/factory/conf_builder/metrics_server_conf_builder.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

TEST(MetricsServerConfBuilder, DisabledBuildsNothing) {
  auto b = MetricsServerConfBuilder::init();
  b.withHttpPort(9);
  EXPECT_TRUE(b.build().value().isErr());
}

TEST(MetricsServerConfBuilder, EnabledTakesTheSetValuesOrTheDefaults) {
  auto b = MetricsServerConfBuilder::init();
  b.withEnabled(true);
  // With nothing but the switch set, the server binds to loopback with logging off.
  EXPECT_EQ(b.build().value().value(),
            (MetricsServerConf{parseIpAddress("127.0.0.1"), 8008, false}));
  b.withHttpAddress(parseIpAddress("::1"));
  b.withHttpPort(9100);
  b.withLogging(true);
  EXPECT_EQ(b.build().value().value(), (MetricsServerConf{parseIpAddress("::1"), 9100, true}));
}

}  // namespace
}  // namespace ravo
