/*
 * Tests how a RavoConfBuilder turns options into a RavoConf. A test sets options on a builder,
 * then either calls build with a shared random generator or calls applyNetworkConf or
 * buildShardingConf directly, and compares the resulting fields, the error text and the captured
 * log records. The log tests create a LogCapture before the calls they measure and read it back
 * both as text and as JSON, because the two forms print the same values differently. Defaults and
 * single settings come first, then failures, shard derivation, and the merging of a network preset
 * with what the builder already holds.
 */
#include "ravo/factory/conf_builder/conf_builder.h"

#include <gtest/gtest.h>

#include <functional>

#include "ravo/common/utils/parse_size_units.h"
#include "ravo/factory/conf_log_support.h"

namespace ravo {
namespace {

using testing::LogCapture;
using testing::LoggedRecord;

const std::string kTopic = "ravo conf builder";

// The generator is made on the first call and kept by the static local, so the returned reference
// stays valid for later tests. They all draw from this one stream, which is why two builds in a
// row get different random bytes.
HmacDrbgContext& testRng() {
  static auto rng = newRng().value();
  return *rng;
}

// Builds the expected form of one warning. The result is compared with a captured record as a
// whole, so level, message, topic and properties must all match; props stays empty for a warning
// that carries no values.
LoggedRecord warn(const std::string& message, const std::string& props = "") {
  return {"WRN", message, kTopic, props};
}

// The warnings of a build with nothing set, in the order they are logged. The list is compared as
// a whole vector, so adding, rewording or moving a default warning in the builder means changing
// this list at the same place.
std::vector<std::string> defaultWarnings() {
  return {
      "whether to mount relay is not specified, defaulting to not mounting",
      "whether to mount lightPush is not specified, defaulting to not mounting",
      "whether to mount peerExchange is not specified, defaulting to not mounting",
      "whether to mount rendezvous is not specified, defaulting to not mounting",
      "whether to mount mix is not specified, defaulting to not mounting",
      "missing node key, generating new set",
      "Cluster Id was not specified, defaulting to 0",
      "Max Message Size not specified, defaulting to 150KiB",
      "Log Level not specified, defaulting to INFO",
      "Log Format not specified, defaulting to TEXT",
      "Nat Strategy is not specified, defaulting to none",
      "P2P Listening TCP Port is not specified, listening on 60000",
      "P2P listening address not specified, listening on 0.0.0.0",
      "Ports Shift is not specified, defaulting to 0",
      "Whether to only announce external multiaddresses is not specified, defaulting to false",
      "DNS name servers IPs not provided, defaulting to Cloudflare's.",
      "Peer persistence not specified, defaulting to false",
      "Max Connections was not specified, defaulting to 300",
  };
}

TEST(RavoConfBuilder, AFreshBuilderBuildsTheDefaultConfiguration) {
  LogCapture capture;
  auto b = RavoConfBuilder::init();
  auto r = b.build(testRng());
  ASSERT_TRUE(r.isOk()) << r.error();
  const RavoConf& c = *r.value();
  EXPECT_FALSE(c.relay);
  EXPECT_FALSE(c.lightPush);
  EXPECT_FALSE(c.peerExchangeService);
  EXPECT_FALSE(c.rendezvous);
  // Peer exchange discovery is on by default, unlike the peer exchange service above, and
  // defaultWarnings has no entry for it.
  EXPECT_TRUE(c.peerExchangeDiscovery);
  EXPECT_FALSE(c.relayPeerExchange);
  EXPECT_FALSE(c.circuitRelayClient);
  EXPECT_EQ(c.nodeKey.scheme(), PKScheme::Secp256k1);
  EXPECT_EQ(c.clusterId, 0);
  // With neither kind nor count given, sharding is automatic over one shard, so the subscribed
  // shards come out as just shard 0.
  EXPECT_EQ(c.shardingConf, ShardingConf::autoSharding(1));
  EXPECT_EQ(c.subscribeShards, std::vector<uint16_t>{0});
  EXPECT_TRUE(c.protectedShards.empty());
  EXPECT_TRUE(c.contentTopics.empty());
  // 150KiB is 150 * 1024 = 153600 bytes.
  EXPECT_EQ(c.maxMessageSizeBytes, 153600u);
  EXPECT_EQ(c.logLevel, LogLevel::INFO);
  EXPECT_EQ(c.logFormat, LogFormat::TEXT);
  EXPECT_EQ(c.endpointConf.natStrategy, "none");
  EXPECT_EQ(c.endpointConf.p2pTcpPort, 60000);
  EXPECT_EQ(c.endpointConf.p2pListenAddress, parseIpAddress("0.0.0.0"));
  // An optional with no value answers isErr, so this and the similar checks below mean that the
  // setting or section is absent, not that building it failed.
  EXPECT_TRUE(c.endpointConf.dns4DomainName.isErr());
  EXPECT_TRUE(c.endpointConf.extMultiAddrs.empty());
  EXPECT_FALSE(c.endpointConf.extMultiAddrsOnly);
  EXPECT_EQ(c.portsShift, 0);
  EXPECT_EQ(c.maxConnections, 300);
  EXPECT_EQ(c.agentString, "velnar");
  EXPECT_EQ(c.colocationLimit, 5);
  EXPECT_EQ(c.relayServiceRatio, "60:40");
  EXPECT_EQ(c.dnsAddrsNameServers, defaultDnsNameServers());
  EXPECT_EQ(c.dnsAddrsNameServers.size(), 2u);
  EXPECT_TRUE(c.discv5Conf.isErr());
  EXPECT_TRUE(c.dnsDiscoveryConf.isErr());
  EXPECT_TRUE(c.filterServiceConf.isErr());
  EXPECT_TRUE(c.storeServiceConf.isErr());
  EXPECT_TRUE(c.rlnRelayConf.isErr());
  EXPECT_TRUE(c.restServerConf.isErr());
  EXPECT_TRUE(c.metricsServerConf.isErr());
  EXPECT_TRUE(c.webSocketConf.isErr());
  EXPECT_TRUE(c.mixConf.isErr());
  EXPECT_EQ(c.rateLimit, DefaultProtocolRateLimit());
  EXPECT_EQ(c.ravoFlags, 0);
  EXPECT_FALSE(c.peerPersistence);
  EXPECT_TRUE(c.peerStoreCapacity.isErr());
  EXPECT_TRUE(c.maxRelayPeers.isErr());
  EXPECT_FALSE(c.relayShardedPeerManagement);
  EXPECT_FALSE(c.p2pReliability);
  EXPECT_TRUE(c.staticNodes.empty());
  EXPECT_TRUE(c.remoteStoreNode.isErr());

  // Compares content and order of the warnings; the single INF record is filtered out here and
  // checked separately below.
  EXPECT_EQ(testing::messagesAt(capture, "WRN"), defaultWarnings());
  auto text = testing::textRecords(capture);
  auto json = testing::jsonRecords(capture);
  // The extra record is the INF line about sharding: 18 warnings plus 1 gives 19 records.
  ASSERT_EQ(text.size(), defaultWarnings().size() + 1);
  ASSERT_EQ(json.size(), text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    EXPECT_EQ(text[i].topics, kTopic);
    EXPECT_EQ(json[i].topics, kTopic);
    // Record 7 is skipped because its message differs between the two forms: the JSON one ends in
    // a space after the colon and the text one does not. It sits at index 7 because seven
    // warnings, up to the cluster id, come before it.
    if (i != 7) {
      EXPECT_EQ(json[i].message, text[i].message);
    }
  }
  EXPECT_EQ(json[7].message, "Sharding configuration: ");
  EXPECT_EQ(text[7], (LoggedRecord{"INF", "Sharding configuration:", kTopic,
                                   "shardingConf=\"(kind: AutoSharding, numShardsInCluster: 1)\" "
                                   "subscribeShards=\"[0]\""}));
  // The JSON form keeps the shard list as a real array, [0], where the text form prints it as a
  // quoted string. The sharding value is a quoted string in both.
  EXPECT_EQ(
      json[7].props,
      "\"shardingConf\":\"(kind: AutoSharding, numShardsInCluster: 1)\",\"subscribeShards\":[0]");
  EXPECT_EQ(json[0].props, "");
}

// Both builds use the same generator, so this also needs each key generation to move the generator
// on.
TEST(RavoConfBuilder, EveryBuildWithoutAKeyGeneratesAFreshOne) {
  auto one = RavoConfBuilder::init().build(testRng()).value();
  auto two = RavoConfBuilder::init().build(testRng()).value();
  EXPECT_NE(getRawBytes(one->nodeKey).value(), getRawBytes(two->nodeKey).value());
}

TEST(RavoConfBuilder, AGivenNodeKeyIsKeptWithoutAWarning) {
  LogCapture capture;
  PrivateKey key(SkSecretKey::random(testRng()));
  auto b = RavoConfBuilder::init();
  b.withNodeKey(key);
  auto conf = b.build(testRng()).value();
  // Keys are compared through their raw bytes, so the check covers the key material itself.
  EXPECT_EQ(getRawBytes(conf->nodeKey).value(), getRawBytes(key).value());
  // Looks for the absence of one message instead of comparing a whole list, since the other
  // options are still unset and still log their defaults.
  for (const auto& m : testing::messagesAt(capture, "WRN"))
    EXPECT_NE(m, "missing node key, generating new set");
}

// Table of independent cases: change runs on a fresh builder, the build must succeed, and check
// then inspects the result. No setting carries over from one case to the next.
TEST(RavoConfBuilder, SettingsReachTheConfiguration) {
  using Change = std::function<void(RavoConfBuilder&)>;
  using Check = std::function<void(const RavoConf&)>;
  // The name server lambdas capture these by reference, which holds because they run inside this
  // function while both addresses are still alive.
  const IpAddress a = parseIpAddress("127.0.0.1"), bAddr = parseIpAddress("::1");
  struct Case {
    const char* name;
    Change change;
    Check check;
  } cases[] = {
      {"name servers A then B",
       [&](RavoConfBuilder& b) {
         // A later call puts its servers in front of the earlier ones: A and then B gives {B, A}.
         // External addresses and static nodes, tested below, go the other way and keep call
         // order.
         b.withDnsAddrsNameServers({a});
         b.withDnsAddrsNameServers({bAddr});
       },
       [&](const RavoConf& c) {
         EXPECT_EQ(c.dnsAddrsNameServers, (std::vector<IpAddress>{bAddr, a}));
       }},
      {"empty dns4 domain name", [](RavoConfBuilder& b) { b.withDns4DomainName(""); },
       [](const RavoConf& c) { EXPECT_TRUE(c.endpointConf.dns4DomainName.isErr()); }},
      {"dns4 domain name", [](RavoConfBuilder& b) { b.withDns4DomainName("node.example.org"); },
       [](const RavoConf& c) {
         EXPECT_EQ(c.endpointConf.dns4DomainName, some(std::string("node.example.org")));
       }},
      {"external addresses in order",
       [](RavoConfBuilder& b) {
         // The two calls add up instead of the second replacing the first, so the wss address ends
         // at index 1.
         b.withExtMultiAddrs({"/ip4/127.0.0.1/tcp/60000"});
         b.withExtMultiAddrs({"/dns4/node.example.org/tcp/443/wss"});
       },
       [](const RavoConf& c) {
         // This assertion returns from the lambda alone. It guards the index 1 access below and
         // does not stop the loop over the cases.
         ASSERT_EQ(c.endpointConf.extMultiAddrs.size(), 2u);
         EXPECT_EQ(toString(c.endpointConf.extMultiAddrs[1]), "/dns4/node.example.org/tcp/443/wss");
       }},
      {"message size as bytes", [](RavoConfBuilder& b) { b.withMaxMessageSize(uint64_t(1024)); },
       [](const RavoConf& c) { EXPECT_EQ(c.maxMessageSizeBytes, 1024u); }},
      {"message size as text",
       [](RavoConfBuilder& b) { b.withMaxMessageSize(std::string("1 KB")); },
       [](const RavoConf& c) { EXPECT_EQ(c.maxMessageSizeBytes, 1000u); }},
      {"static sharding without shards",
       [](RavoConfBuilder& b) { b.withShardingConf(ShardingConfKind::StaticSharding); },
       [](const RavoConf& c) {
         // Static sharding derives no shards by itself, so the subscription list stays empty,
         // unlike automatic sharding, which falls back to all shards of the cluster.
         EXPECT_EQ(c.shardingConf, ShardingConf::staticSharding());
         EXPECT_TRUE(c.subscribeShards.empty());
       }},
      {"copied optionals",
       [](RavoConfBuilder& b) {
         b.withPeerStoreCapacity(1000);
         b.withMaxRelayPeers(100);
         b.withRemoteStoreNode("/ip4/127.0.0.1/tcp/60001/p2p/x");
         // Called twice on purpose: static nodes accumulate in call order, as the check on the
         // two-element vector shows.
         b.withStaticNodes({"/ip4/127.0.0.1/tcp/1"});
         b.withStaticNodes({"/ip4/127.0.0.1/tcp/2"});
         b.withAgentString("agent");
         // Zero is an explicit value here and must survive the build, not be taken for unset and
         // turned into the default of 5.
         b.withColocationLimit(0);
         b.withRelayServiceRatio("50:50");
         b.withCircuitRelayClient(true);
         b.withP2pReliability(true);
       },
       [](const RavoConf& c) {
         EXPECT_EQ(c.peerStoreCapacity, some(int64_t(1000)));
         EXPECT_EQ(c.maxRelayPeers, some(int64_t(100)));
         EXPECT_EQ(c.remoteStoreNode, some(std::string("/ip4/127.0.0.1/tcp/60001/p2p/x")));
         EXPECT_EQ(c.staticNodes,
                   (std::vector<std::string>{"/ip4/127.0.0.1/tcp/1", "/ip4/127.0.0.1/tcp/2"}));
         EXPECT_EQ(c.agentString, "agent");
         EXPECT_EQ(c.colocationLimit, 0);
         EXPECT_EQ(c.relayServiceRatio, "50:50");
         EXPECT_TRUE(c.circuitRelayClient);
         EXPECT_TRUE(c.p2pReliability);
       }},
      {"relay, store and sync set bits 0, 1 and 4",
       [](RavoConfBuilder& b) {
         b.withRelay(true);
         b.storeServiceConf.withEnabled(true);
         // An enabled store needs a database URL; without one the build fails with "store.dbUrl is
         // not specified".
         b.storeServiceConf.withDbUrl("sqlite://store.sqlite3");
         // Must be a reference, since the sync settings have to land in the builder's own nested
         // sub-builder and not in a copy.
         auto& sync = b.storeServiceConf.storeSyncConf;
         sync.withEnabled(true);
         sync.withRangeSec(3600);
         sync.withIntervalSec(300);
         sync.withRelayJitterSec(20);
       },
       [](const RavoConf& c) {
         // Relay is bit 0, store bit 1 and sync bit 4: 1 + 2 + 16 = 19, written 0b10011.
         EXPECT_EQ(c.ravoFlags, 0b10011);
         EXPECT_TRUE(c.storeServiceConf.value().storeSyncConf.isOk());
       }},
      {"store without sync sets bit 1",
       [](RavoConfBuilder& b) {
         b.storeServiceConf.withEnabled(true);
         b.storeServiceConf.withDbUrl("sqlite://store.sqlite3");
       },
       [](const RavoConf& c) { EXPECT_EQ(c.ravoFlags, 0b10); }},
      {"the mix switch without a mix record sets bit 5",
       [](RavoConfBuilder& b) { b.withMix(true); },
       [](const RavoConf& c) {
         // Bit 5 follows the withMix switch, not the mix sub-builder. That sub-builder was not
         // enabled here, so the bit is set (value 32) while mixConf has no value.
         EXPECT_EQ(c.ravoFlags, 0b100000);
         EXPECT_TRUE(c.mixConf.isErr());
       }},
      {"filter and lightpush set bits 2 and 3",
       [](RavoConfBuilder& b) {
         // Filter is switched on through its sub-builder and lightpush through a plain setter, yet
         // both reach the same flags: 4 + 8 = 12, or 0b1100.
         b.filterServiceConf.withEnabled(true);
         b.withLightPush(true);
       },
       [](const RavoConf& c) { EXPECT_EQ(c.ravoFlags, 0b1100); }},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure raised inside check, which otherwise would show just the
    // shared lambda code.
    SCOPED_TRACE(c.name);
    auto b = RavoConfBuilder::init();
    c.change(b);
    auto r = b.build(testRng());
    // A failed build leaves the whole test at this point, so the cases after it do not run; it
    // also keeps r.value() below from being read on an error.
    ASSERT_TRUE(r.isOk()) << r.error();
    c.check(*r.value());
  }
}

// Each case sets one bad option on an otherwise fresh builder and compares the whole error text,
// so the wording of these messages is part of what is tested.
TEST(RavoConfBuilder, FailuresEndTheBuildWithTheirText) {
  using Change = std::function<void(RavoConfBuilder&)>;
  struct Case {
    const char* name;
    Change change;
    // For the size without a unit the expected text is taken from parseMsgSize itself, which
    // checks that the builder passes the parser's error through unchanged.
    std::string error;
  } cases[] = {
      {"size without unit", [](RavoConfBuilder& b) { b.withMaxMessageSize(std::string("150")); },
       parseMsgSize("150").error()},
      {"invalid multiaddress",
       [](RavoConfBuilder& b) {
         // The first address is valid and the second has a bad port; the error must quote the
         // second one alone.
         b.withExtMultiAddrs({"/ip4/127.0.0.1/tcp/60000", "/ip4/127.0.0.1/tcp/notaport"});
       },
       "Invalid multiaddress provided: /ip4/127.0.0.1/tcp/notaport"},
      {"shard beyond the count",
       [](RavoConfBuilder& b) {
         b.withNumShardsInCluster(1);
         // With a count of 1 the one valid index is 0, so shard 5 is out of range.
         b.withSubscribeShards({5});
       },
       "validateShards invalid shard: 5 when numShardsInCluster: 1"},
      {"empty ratio", [](RavoConfBuilder& b) { b.withRelayServiceRatio(""); },
       "relay-service-ratio is an empty string"},
      {"a count of 0 names every shard", [](RavoConfBuilder& b) { b.withNumShardsInCluster(0); },
       "validateShards invalid shard: 0 when numShardsInCluster: 0"},
  };
  // The case with a count of 0 names no shards itself: the derived list then runs from 0 to 65535,
  // and its first entry, 0, is already refused because no index lies below a count of 0.
  for (const auto& c : cases) {
    auto b = RavoConfBuilder::init();
    c.change(b);
    auto r = b.build(testRng());
    ASSERT_TRUE(r.isErr()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(RavoConfBuilder, TheFirstFailingSubBuilderEndsTheBuildWithItsPrefix) {
  // Every failing sub-builder set to fail, then mended one by one from the front:
  // each time the first one still failing is reported, and nothing after it runs.
  using Mend = std::function<void(RavoConfBuilder&)>;
  // The error is what the build reports before mend runs; mend then removes that one cause, so the
  // order of the steps must follow the order in which build runs its sub-builders.
  struct Step {
    std::string error;
    Mend mend;
  } steps[] = {
      {"DNS Discovery Conf building failed: dnsDiscovery.enrTreeUrl cannot be an empty string",
       [](RavoConfBuilder& b) { b.dnsDiscoveryConf.enrTreeUrl = none(); }},
      {"REST Server Conf building failed: restServer.listenAddress is not specified",
       [](RavoConfBuilder& b) { b.restServerConf.withEnabled(false); }},
      {"RLN Relay Conf building failed: RLN Relay Chain Id is not specified",
       [](RavoConfBuilder& b) { b.rlnRelayConf.withEnabled(false); }},
      {"Store Conf building failed: store.dbUrl is not specified",
       [](RavoConfBuilder& b) { b.storeServiceConf.withEnabled(false); }},
      {"Mix Conf building failed: invalid mix key: expected 32 bytes",
       [](RavoConfBuilder& b) { b.mixConf.withEnabled(false); }},
      {"WebSocket Conf building failed: websocket.port is not specified",
       [](RavoConfBuilder& b) { b.webSocketConf.withEnabled(false); }},
      {"Rate limits Conf building failed: Invalid rate limits settings:Invalid rate-limit setting: "
       "bad",
       [](RavoConfBuilder& b) { b.rateLimitConf.withRateLimits({}); }},
  };
  // One builder serves all the steps. A failed build must therefore leave its settings usable for
  // the next attempt.
  auto b = RavoConfBuilder::init();
  // These three need nothing beyond being enabled. They are not in the step table and must come
  // out with values once the last failure is mended.
  b.discv5Conf.withEnabled(true);
  b.filterServiceConf.withEnabled(true);
  b.metricsServerConf.withEnabled(true);
  // A single space is refused with the same text as an empty string.
  b.dnsDiscoveryConf.withEnrTreeUrl(" ");
  b.restServerConf.withEnabled(true);
  b.rlnRelayConf.withEnabled(true);
  b.storeServiceConf.withEnabled(true);
  b.mixConf.withEnabled(true);
  // Two hex digits give one byte, short of the 32 the mix key needs.
  b.mixConf.withMixKey("00");
  b.webSocketConf.withEnabled(true);
  b.rateLimitConf.withRateLimits({"bad"});
  for (const auto& step : steps) {
    // A new capture for each step, so the check below sees records of this build and not of an
    // earlier one.
    LogCapture capture;
    auto r = b.build(testRng());
    ASSERT_TRUE(r.isErr());
    EXPECT_EQ(r.error(), step.error);
    // The steps after the sub-builders did not run either.
    for (const auto& m : testing::messagesAt(capture, "WRN"))
      EXPECT_NE(m, "Log Level not specified, defaulting to INFO");
    // Runs after the checks, so that the next pass meets the following failure in the table.
    step.mend(b);
  }
  auto r = b.build(testRng());
  ASSERT_TRUE(r.isOk()) << r.error();
  EXPECT_TRUE(r.value()->discv5Conf.isOk());
  EXPECT_TRUE(r.value()->filterServiceConf.isOk());
  EXPECT_TRUE(r.value()->metricsServerConf.isOk());
}

// Calls buildShardingConf directly, without a builder. A missing kind means automatic sharding,
// and static sharding ignores the count: kind static with count 8 gives no shards.
TEST(ShardingDerivation, DefaultsOfAutomaticAndStaticSharding) {
  using Shards = std::vector<uint16_t>;
  struct Case {
    Opt<ShardingConfKind> kind;
    Opt<uint16_t> count;
    // Missing and empty are different. With a count of 8, a missing list is filled with 0 to 7,
    // while a given empty list, as in the last row, stays empty.
    Opt<Shards> shards;
    ShardingConf conf;
    Shards expected;
  } cases[] = {
      {none(), none(), none(), ShardingConf::autoSharding(1), {0}},
      {none(), some(uint16_t(8)), none(), ShardingConf::autoSharding(8), {0, 1, 2, 3, 4, 5, 6, 7}},
      {some(ShardingConfKind::StaticSharding),
       some(uint16_t(8)),
       none(),
       ShardingConf::staticSharding(),
       {}},
      {some(ShardingConfKind::StaticSharding),
       none(),
       some(Shards{5, 1000}),
       ShardingConf::staticSharding(),
       {5, 1000}},
      {some(ShardingConfKind::AutoSharding),
       some(uint16_t(8)),
       some(Shards{3}),
       ShardingConf::autoSharding(8),
       {3}},
      {none(), some(uint16_t(8)), some(Shards{}), ShardingConf::autoSharding(8), {}},
  };
  for (const auto& c : cases) {
    auto [conf, shards] = buildShardingConf(c.kind, c.count, c.shards);
    EXPECT_EQ(conf, c.conf);
    EXPECT_EQ(shards, c.expected);
  }
  // A count of 0 with no shards given yields every 16-bit shard number, 65536 entries. The
  // configuration keeps the 0, and no error arises at this level; the refusal comes from
  // validation during build.
  auto [conf, all] = buildShardingConf(none(), some(uint16_t(0)), none());
  EXPECT_EQ(conf, ShardingConf::autoSharding(0));
  ASSERT_EQ(all.size(), 65536u);
  EXPECT_EQ(all.front(), 0);
  EXPECT_EQ(all.back(), 65535);
}

// ---- preset application ----

RavoConfBuilder withPreset() {
  auto b = RavoConfBuilder::init();
  b.withNetworkConf(TheRavoNetworkConf());
  return b;
}

// Shows that without a preset the call is a no-op: given values stay, unset ones stay unset, and
// nothing is logged.
TEST(PresetApplication, WithoutAPresetNothingChanges) {
  LogCapture capture;
  auto b = RavoConfBuilder::init();
  b.withClusterId(5);
  b.withRelay(true);
  applyNetworkConf(b);
  EXPECT_EQ(b.clusterId, some(uint16_t(5)));
  EXPECT_EQ(b.maxMessageSize.kind, MaxMessageSizeKind::mmskNone);
  EXPECT_TRUE(b.shardingConf.isErr());
  EXPECT_TRUE(b.rlnRelayConf.enabled.isErr());
  EXPECT_TRUE(b.discv5Conf.enabled.isErr());
  EXPECT_TRUE(capture.text().empty());
}

TEST(PresetApplication, ThePresetClusterWins) {
  LogCapture capture;
  auto b = withPreset();
  b.withClusterId(5);
  applyNetworkConf(b);
  EXPECT_EQ(b.clusterId, some(uint16_t(1)));
  // The discarded value is printed as an optional, some(5) in text and an object with val and has
  // in JSON, while the used value is printed plainly as 1.
  EXPECT_EQ(testing::textRecords(capture),
            (std::vector<LoggedRecord>{warn("Cluster id was provided alongside a network conf",
                                            "used=1 discarded=some(5)")}));
  EXPECT_EQ(testing::jsonRecords(capture),
            (std::vector<LoggedRecord>{warn("Cluster id was provided alongside a network conf",
                                            "\"used\":1,\"discarded\":{\"val\":5,\"has\":true}")}));

  // A second capture for the quiet half: with no cluster id given, the preset's 1 is taken without
  // a warning, as nothing is discarded.
  LogCapture quiet;
  auto unset = withPreset();
  applyNetworkConf(unset);
  EXPECT_EQ(unset.clusterId, some(uint16_t(1)));
  EXPECT_TRUE(quiet.text().empty());
}

TEST(PresetApplication, RlnIsUntouchedWhileRelayIsOffOrUnset) {
  for (Opt<bool> relay : {Opt<bool>(), some(false)}) {
    auto b = withPreset();
    // Assigned directly so that the loop can also leave relay unset; the unset and the false case
    // must behave alike.
    b.relay = relay;
    b.rlnRelayConf.withEpochSizeSec(5);
    applyNetworkConf(b);
    EXPECT_TRUE(b.rlnRelayConf.enabled.isErr());
    EXPECT_TRUE(b.rlnRelayConf.chainId.isErr());
    EXPECT_TRUE(b.rlnRelayConf.ethContractAddress.isErr());
    // The epoch stays at 5. Had the preset's RLN settings been applied, it would now be 600.
    EXPECT_EQ(b.rlnRelayConf.epochSizeSec, some(uint64_t(5)));
  }
}

TEST(PresetApplication, RlnIsFilledWithoutRecordsWhenTheBuilderSetNone) {
  LogCapture capture;
  auto b = withPreset();
  b.withRelay(true);
  applyNetworkConf(b);
  const NetworkConf p = TheRavoNetworkConf();
  const auto& r = b.rlnRelayConf;
  EXPECT_EQ(r.enabled, some(true));
  EXPECT_EQ(r.ethContractAddress, some(p.rlnRelayEthContractAddress));
  EXPECT_EQ(r.chainId, some(u256(59141)));
  EXPECT_EQ(r.dynamic, some(true));
  EXPECT_EQ(r.epochSizeSec, some(uint64_t(600)));
  EXPECT_EQ(r.userMessageLimit, some(uint64_t(100)));
  EXPECT_TRUE(capture.text().empty());
}

TEST(PresetApplication, ExplicitRlnSettingsAreReplacedAndReported) {
  LogCapture capture;
  auto b = withPreset();
  b.withRelay(true);
  // A reference into the builder, so the checks after applyNetworkConf read the replaced values
  // and not the ones set here.
  auto& r = b.rlnRelayConf;
  r.withEnabled(false);
  r.withEthContractAddress("0x00000000000000000000000000000000000000aa");
  r.withChainId(uint64_t(1));
  r.withDynamic(false);
  r.withEpochSizeSec(1);
  r.withUserMessageLimit(1);
  applyNetworkConf(b);
  EXPECT_EQ(r.enabled, some(true));
  EXPECT_EQ(r.chainId, some(u256(59141)));
  EXPECT_EQ(r.userMessageLimit, some(uint64_t(100)));
  const std::string contract(TheRavoNetworkConf().rlnRelayEthContractAddress);
  // Six explicit settings give six warnings, in the order the fields are merged. The discarded
  // contract address is printed bare, the other discarded values as some(...).
  EXPECT_EQ(testing::textRecords(capture),
            (std::vector<LoggedRecord>{
                warn("RLN Relay was provided alongside a network conf",
                     "used=true discarded=some(false)"),
                warn("RLN Relay ETH Contract Address was provided alongside a network conf",
                     "used=" + contract + " discarded=0x00000000000000000000000000000000000000aa"),
                warn("RLN Relay Chain Id was provided alongside a network conf",
                     "used=59141 discarded=some(1)"),
                warn("RLN Relay Dynamic was provided alongside a network conf",
                     "used=true discarded=some(false)"),
                warn("RLN Epoch Size in Seconds was provided alongside a network conf",
                     "used=600 discarded=some(1)"),
                warn("RLN Relay User Message Limit was provided alongside a network conf",
                     "used=100 discarded=some(1)"),
            }));
  auto json = testing::jsonRecords(capture);
  ASSERT_EQ(json.size(), 6u);
  // In JSON the chain id is an object of four limbs with the lowest first, so 59141 appears as
  // [59141,0,0,0]. Index 2 is the chain id record and index 3 the dynamic one.
  EXPECT_EQ(json[2].props,
            "\"used\":{\"limbs\":[59141,0,0,0]},\"discarded\":{\"val\":{\"limbs\":[1,0,0,0]},"
            "\"has\":true}");
  EXPECT_EQ(json[3].props, "\"used\":true,\"discarded\":{\"val\":false,\"has\":true}");
}

TEST(PresetApplication, AnEmptyContractAddressIsReplacedQuietly) {
  LogCapture capture;
  auto b = withPreset();
  b.withRelay(true);
  b.rlnRelayConf.withEthContractAddress("");
  applyNetworkConf(b);
  EXPECT_EQ(b.rlnRelayConf.ethContractAddress,
            some(TheRavoNetworkConf().rlnRelayEthContractAddress));
  EXPECT_TRUE(capture.text().empty());
}

// Whether the size was given as text or as a number, the preset replaces it with a byte count, so
// the kind ends as mmskInt. The record still names the preset's size as 150KiB, not as 153600.
TEST(PresetApplication, AGivenMessageSizeBecomesThePresetsBytes) {
  struct Case {
    std::function<void(RavoConfBuilder&)> set;
    std::string discardedText, discardedJson;
  } cases[] = {
      {[](RavoConfBuilder& b) { b.withMaxMessageSize(std::string("1KiB")); },
       "\"(kind: mmskStr, str: \\\"1KiB\\\")\"", "\"(kind: mmskStr, str: \\\"1KiB\\\")\""},
      {[](RavoConfBuilder& b) { b.withMaxMessageSize(uint64_t(10)); },
       "\"(kind: mmskInt, bytes: 10)\"", "\"(kind: mmskInt, bytes: 10)\""},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    auto b = withPreset();
    c.set(b);
    applyNetworkConf(b);
    EXPECT_EQ(b.maxMessageSize.kind, MaxMessageSizeKind::mmskInt);
    EXPECT_EQ(b.maxMessageSize.bytes, 153600u);
    const std::string m = "Max Message Size was provided alongside a network conf";
    EXPECT_EQ(testing::textRecords(capture),
              (std::vector<LoggedRecord>{warn(m, "used=150KiB discarded=" + c.discardedText)}));
    EXPECT_EQ(testing::jsonRecords(capture),
              (std::vector<LoggedRecord>{
                  warn(m, "\"used\":\"150KiB\",\"discarded\":" + c.discardedJson)}));
  }
  auto b = withPreset();
  EXPECT_EQ(b.build(testRng()).value()->maxMessageSizeBytes, 153600u);
}

TEST(PresetApplication, ThePresetShardingWins) {
  LogCapture capture;
  auto b = withPreset();
  b.withShardingConf(ShardingConfKind::StaticSharding);
  b.withNumShardsInCluster(2);
  applyNetworkConf(b);
  EXPECT_EQ(b.shardingConf, some(ShardingConfKind::AutoSharding));
  // The preset's 8 replaces the builder's 2, and its record prints some(8), because the used count
  // is itself optional; the kind above it is printed without some().
  EXPECT_EQ(b.numShardsInCluster, some(uint16_t(8)));
  EXPECT_EQ(testing::textRecords(capture),
            (std::vector<LoggedRecord>{
                warn("Sharding Conf was provided alongside a network conf",
                     "used=AutoSharding discarded=some(StaticSharding)"),
                warn("Num Shards In Cluster was provided alongside a network conf",
                     "used=some(8) discarded=some(2)"),
            }));
  EXPECT_EQ(testing::jsonRecords(capture)[0].props,
            "\"used\":\"AutoSharding\",\"discarded\":{\"val\":\"StaticSharding\",\"has\":true}");
}

// A static preset carries no shard count, so the builder's 4 stays in place and the record shows
// used as none(uint16), with val 0 and has false in JSON.
TEST(PresetApplication, AStaticPresetHasNoShardCountToName) {
  LogCapture capture;
  auto preset = TheRavoNetworkConf();
  preset.shardingConf = ShardingConf::staticSharding();
  // With discovery off in the preset, discv5 is left unset instead of being set to false, as the
  // last check shows.
  preset.discv5Discovery = false;
  auto b = RavoConfBuilder::init();
  b.withNetworkConf(preset);
  b.withNumShardsInCluster(4);
  applyNetworkConf(b);
  EXPECT_EQ(b.shardingConf, some(ShardingConfKind::StaticSharding));
  EXPECT_EQ(b.numShardsInCluster, some(uint16_t(4)));
  EXPECT_EQ(
      testing::textRecords(capture),
      (std::vector<LoggedRecord>{warn("Num Shards In Cluster was provided alongside a network conf",
                                      "used=none(uint16) discarded=some(4)")}));
  EXPECT_EQ(testing::jsonRecords(capture)[0].props,
            "\"used\":{\"val\":0,\"has\":false},\"discarded\":{\"val\":4,\"has\":true}");
  EXPECT_TRUE(b.discv5Conf.enabled.isErr());
}

TEST(PresetApplication, DiscoveryIsSwitchedOnUnlessSetAndTheBootstrapNodesAppended) {
  const auto presetNodes = TheRavoNetworkConf().discv5BootstrapNodes;
  {
    auto b = withPreset();
    applyNetworkConf(b);
    EXPECT_EQ(b.discv5Conf.enabled, some(true));
    EXPECT_EQ(b.discv5Conf.bootstrapNodes, presetNodes);
  }
  {
    LogCapture capture;
    auto b = withPreset();
    // An explicit false wins over the preset, unlike relay's RLN switch, which the preset
    // overrides.
    b.discv5Conf.withEnabled(false);
    b.discv5Conf.withBootstrapNodes({"enr:mine"});
    applyNetworkConf(b);
    EXPECT_EQ(b.discv5Conf.enabled, some(false));
    std::vector<std::string> expected{"enr:mine"};
    // The builder's own nodes come first and the preset's follow. Nothing is dropped, even though
    // the record lists enr:mine under discarded.
    expected.insert(expected.end(), presetNodes.begin(), presetNodes.end());
    EXPECT_EQ(b.discv5Conf.bootstrapNodes, expected);
    auto text = testing::textRecords(capture);
    // Exactly one record: keeping the explicit false for discv5 logs nothing.
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0].message, "Discv5 Bootstrap nodes were provided alongside a network conf");
    // Indexes three nodes, so the preset's bootstrap list must have exactly three for this text to
    // match. Text prints the names bare inside one quoted string, JSON as an array of strings.
    EXPECT_EQ(text[0].props, "used=\"[" + presetNodes[0] + ", " + presetNodes[1] + ", " +
                                 presetNodes[2] + "]\" discarded=\"[enr:mine]\"");
    EXPECT_EQ(testing::jsonRecords(capture)[0].props,
              "\"used\":[\"" + presetNodes[0] + "\",\"" + presetNodes[1] + "\",\"" +
                  presetNodes[2] + "\"],\"discarded\":[\"enr:mine\"]");
  }
}

// Runs the merge through build instead of calling applyNetworkConf, to show that the preset's
// values reach the finished configuration and that the merge happens before shards are derived.
TEST(PresetApplication, APresetBuildCarriesTheNetworksSettings) {
  auto b = withPreset();
  b.withRelay(true);
  // Relay is on, so the preset enables RLN; the client URL is set by hand alongside the values the
  // preset fills in.
  b.rlnRelayConf.withEthClientUrls({"http://127.0.0.1:8540/"});
  auto r = b.build(testRng());
  ASSERT_TRUE(r.isOk()) << r.error();
  const RavoConf& c = *r.value();
  EXPECT_EQ(c.clusterId, 1);
  EXPECT_EQ(c.shardingConf, ShardingConf::autoSharding(8));
  // Automatic sharding with the preset's count of 8 and no shards named subscribes to 0 through 7.
  EXPECT_EQ(c.subscribeShards, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  ASSERT_TRUE(c.rlnRelayConf.isOk());
  EXPECT_EQ(c.rlnRelayConf.value().chainId, u256(59141));
  ASSERT_TRUE(c.discv5Conf.isOk());
  EXPECT_EQ(c.discv5Conf.value().bootstrapNodes, TheRavoNetworkConf().discv5BootstrapNodes);
}

}  // namespace
}  // namespace ravo
