/*
 * Pins how the discv5 builder turns its setters into an optional record: build() succeeds with an
 * empty option until the switch is on, the scalar setters overwrite, and bootstrap nodes
 * accumulate.
 */
#include "ravo/factory/conf_builder/discv5_conf_builder.h"

#include <gtest/gtest.h>

namespace ravo {
namespace {

TEST(Discv5ConfBuilder, UnsetOrDisabledBuildsNothing) {
  auto b = Discv5ConfBuilder::init();
  b.withBootstrapNodes({"enr:a"});
  EXPECT_TRUE(b.build().value().isErr());
  b.withEnabled(false);
  EXPECT_TRUE(b.build().value().isErr());
}

TEST(Discv5ConfBuilder, EnabledTakesTheSetValuesOrTheDefaults) {
  auto b = Discv5ConfBuilder::init();
  b.withEnabled(true);
  // The same builder is changed and built again below, so build() must leave it usable and must
  // read its settings afresh.
  EXPECT_EQ(b.build().value().value(), (Discv5Conf{{}, 9000, 10, 2, 1, true}));
  b.withUdpPort(9100);
  b.withTableIpLimit(20);
  b.withBucketIpLimit(3);
  b.withBitsPerHop(-2);
  b.withEnrAutoUpdate(false);
  b.withUdpPort(9200);  // replaces
  EXPECT_EQ(b.build().value().value(), (Discv5Conf{{}, 9200, 20, 3, -2, false}));
}

TEST(Discv5ConfBuilder, BootstrapNodesAppendInCallOrder) {
  auto b = Discv5ConfBuilder::init();
  b.withEnabled(true);
  b.withBootstrapNodes({"enr:a", "enr:b"});
  b.withBootstrapNodes({"enr:a"});
  // The repeated "enr:a" stays, so appending does no deduplication.
  EXPECT_EQ(b.build().value().value().bootstrapNodes,
            (std::vector<std::string>{"enr:a", "enr:b", "enr:a"}));
}

}  // namespace
}  // namespace ravo
