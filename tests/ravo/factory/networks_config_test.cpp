#include "ravo/factory/networks_config.h"

#include <gtest/gtest.h>

#include "ravo/factory/conf_log_support.h"
#include "ravo/factory/preset_deployment_placeholders.h"

namespace ravo {
namespace {

using testing::LogCapture;
using testing::LoggedRecord;

const LoggedRecord kClusterOneWarn{
    "WRN",
    "SELVON - The Ravo Network configuration will not be applied when `--cluster-id=1` is passed "
    "in future releases. Use `--preset=selvon` instead.",
    "ravo cli args", ""};

TEST(NetworkPresets, TheBuiltInPresetHoldsItsNetworksSettings) {
  NetworkConf p = TheRavoNetworkConf();
  EXPECT_EQ(p.maxMessageSize, "150KiB");
  EXPECT_EQ(p.clusterId, 1);
  EXPECT_TRUE(p.rlnRelay);
  EXPECT_EQ(p.rlnRelayEthContractAddress, kSelvonRlnContractAddressPlaceholder);
  EXPECT_EQ(p.rlnRelayChainId, u256(59141));
  EXPECT_TRUE(p.rlnRelayDynamic);
  EXPECT_EQ(p.rlnEpochSizeSec, 600u);
  EXPECT_EQ(p.rlnRelayUserMessageLimit, 100u);
  EXPECT_EQ(p.shardingConf, ShardingConf::autoSharding(8));
  EXPECT_TRUE(p.discv5Discovery);
  EXPECT_EQ(p.discv5BootstrapNodes,
            std::vector<std::string>(kSelvonBootstrapNodePlaceholders.begin(),
                                     kSelvonBootstrapNodePlaceholders.end()));
}

TEST(NetworkPresets, EachCallGivesAnIndependentRecord) {
  NetworkConf a = TheRavoNetworkConf();
  NetworkConf b = TheRavoNetworkConf();
  EXPECT_EQ(a, b);
  a.discv5BootstrapNodes.clear();
  a.clusterId = 7;
  EXPECT_EQ(b, TheRavoNetworkConf());
}

TEST(NetworkPresets, PresetTextAndClusterIdSelectThePreset) {
  struct Case {
    std::string preset;
    Opt<uint16_t> cluster;
    bool preset_expected;
    bool warned;
  } cases[] = {
      {"selvon", some(uint16_t(0)), true, false},
      {"SELVON", some(uint16_t(0)), true, false},
      {"SelVon", none(), true, false},
      {"", some(uint16_t(0)), false, false},
      {"", none(), false, false},
      {"", some(uint16_t(1)), true, true},
      {"other", some(uint16_t(1)), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    LogCapture capture;
    auto r = toNetworkConf(c.preset, c.cluster);
    ASSERT_TRUE(r.isOk());
    EXPECT_EQ(r.value().isOk(), c.preset_expected);
    if (c.preset_expected) {
      EXPECT_EQ(r.value().value(), TheRavoNetworkConf());
    }
    auto expected =
        c.warned ? std::vector<LoggedRecord>{kClusterOneWarn} : std::vector<LoggedRecord>{};
    EXPECT_EQ(testing::textRecords(capture), expected);
    EXPECT_EQ(testing::jsonRecords(capture), expected);
  }
}

TEST(NetworkPresets, AnUnknownKeywordIsRefusedLowerCased) {
  struct Case {
    std::string preset;
    std::string error;
  } cases[] = {
      {"Other", "Invalid --preset value passed: other"},
      {"selvon ", "Invalid --preset value passed: selvon "},
      {" SELVON", "Invalid --preset value passed:  selvon"},
      {"ÄSelvon", "Invalid --preset value passed: Äselvon"},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    auto r = toNetworkConf(c.preset, some(uint16_t(2)));
    ASSERT_TRUE(r.isErr()) << c.preset;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(capture.text().empty());
  }
}

TEST(ShardValidation, AutomaticShardingNeedsEveryShardBelowTheCount) {
  struct Case {
    ShardingConf conf;
    std::vector<uint16_t> shards;
    std::string error;  // "" passes
  } cases[] = {
      {ShardingConf::autoSharding(8), {0, 7}, ""},
      {ShardingConf::autoSharding(8), {}, ""},
      {ShardingConf::autoSharding(8),
       {0, 8, 9},
       "validateShards invalid shard: 8 when numShardsInCluster: 8"},
      {ShardingConf::autoSharding(0),
       {0},
       "validateShards invalid shard: 0 when numShardsInCluster: 0"},
      {ShardingConf::autoSharding(0), {}, ""},
      {ShardingConf::staticSharding(), {1000, 65535}, ""},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    auto r = validateShards(c.conf, c.shards);
    if (c.error.empty()) {
      EXPECT_TRUE(r.isOk());
      EXPECT_TRUE(capture.text().empty());
      continue;
    }
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(testing::textRecords(capture),
              (std::vector<LoggedRecord>{{"ERR", "validateShards failed", "ravo networks conf",
                                          "error=\"" + c.error + "\""}}));
    EXPECT_EQ(testing::jsonRecords(capture),
              (std::vector<LoggedRecord>{{"ERR", "validateShards failed", "ravo networks conf",
                                          "\"error\":\"" + c.error + "\""}}));
  }
}

TEST(ShardingConfRecord, RendersInTheRecordFormInBothSinks) {
  auto autoForm = testing::renderProperty(ShardingConf::autoSharding(8));
  EXPECT_EQ(autoForm.text, "key=\"(kind: AutoSharding, numShardsInCluster: 8)\"");
  EXPECT_EQ(autoForm.json, "\"key\":\"(kind: AutoSharding, numShardsInCluster: 8)\"");
  auto staticForm = testing::renderProperty(ShardingConf::staticSharding());
  EXPECT_EQ(staticForm.text, "key=\"(kind: StaticSharding)\"");
  auto kind = testing::renderProperty(ShardingConfKind::StaticSharding);
  EXPECT_EQ(kind.text, "key=StaticSharding");
  EXPECT_EQ(kind.json, "\"key\":\"StaticSharding\"");
}

TEST(ShardingConfRecordDeathTest, AStaticRecordHasNoShardCount) {
  EXPECT_DEATH((void)ShardingConf::staticSharding().numShardsInCluster(), "static sharding");
}

}  // namespace
}  // namespace ravo
