/*
 * Checks that the REST server builder has no defaults for address, port and cache capacity: once
 * enabled, it reports the first one missing in that order. Origins accumulate over calls, and the
 * admin flag falls back to false.
 */
#include "ravo/factory/conf_builder/rest_server_conf_builder.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

TEST(RestServerConfBuilder, DisabledWithNothingSetBuildsNothing) {
  EXPECT_TRUE(RestServerConfBuilder::init().build().value().isErr());
}

TEST(RestServerConfBuilder, RequiredSettingsInOrder) {
  struct Case {
    bool address, port, capacity;
    std::string error;
  } cases[] = {
      {false, false, false, "restServer.listenAddress is not specified"},
      {true, false, false, "restServer.port is not specified"},
      {true, true, false, "restServer.relayCacheCapacity is not specified"},
  };
  // The rows add one setting at a time, so each expected text proves that the earlier checks
  // passed.
  for (const auto& c : cases) {
    auto b = RestServerConfBuilder::init();
    b.withEnabled(true);
    if (c.address) b.withListenAddress(parseIpAddress("127.0.0.1"));
    if (c.port) b.withPort(8645);
    if (c.capacity) b.withRelayCacheCapacity(50);
    auto r = b.build();
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(RestServerConfBuilder, BuildsWithOriginsConcatenated) {
  auto b = RestServerConfBuilder::init();
  b.withEnabled(true);
  b.withListenAddress(parseIpAddress("::1"));
  // Zero counts as set for both port and capacity; the required check is about presence, not
  // value.
  b.withPort(0);
  b.withRelayCacheCapacity(0);
  b.withAllowOrigin({"localhost:*", "127.0.0.1:8080"});
  b.withAllowOrigin({"localhost:*"});
  EXPECT_EQ(
      b.build().value().value(),
      (RestServerConf{
          {"localhost:*", "127.0.0.1:8080", "localhost:*"}, parseIpAddress("::1"), 0, false, 0}));
  // Changing the builder after a build affects the next build.
  b.withAdmin(true);
  EXPECT_TRUE(b.build().value().value().admin);
}

}  // namespace
}  // namespace ravo
