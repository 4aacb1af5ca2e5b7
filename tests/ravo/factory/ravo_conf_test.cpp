/*
 * Pins down how a node configuration is checked and logged, down to the exact error and record
 * texts. The validation tests take a configuration that passes, break one part of it and compare
 * the text that validate returns, with an empty text standing for a pass. Where several parts are
 * broken at once, the expected text fixes which rule speaks first. The logging tests capture what
 * logConf writes and compare the records in order, as text and as JSON. The last test does the
 * same for single optional values, without a configuration.
 */
#include "ravo/factory/ravo_conf.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "ravo/factory/conf_log_support.h"

namespace ravo {
namespace {

using testing::LogCapture;
using testing::LoggedRecord;

// The generator is static, so it is made once and later calls draw further keys from the same
// stream. A failure to create it would surface at value() on the first call.
PrivateKey freshKey() {
  static auto rng = newRng().value();
  return PrivateKey(SkSecretKey::random(*rng));
}

// A configuration that passes every rule.
RavoConfRef validConf() {
  // A new object is made on each call, so a test can break its own copy without affecting another.
  auto conf = makeRc<RavoConf>();
  conf->nodeKey = freshKey();
  conf->relayServiceRatio = "60:40";
  conf->subscribeShards = {0};
  conf->dnsAddrsNameServers = defaultDnsNameServers();
  // With the ratio 60:40, 50 connections leave 30 for the relay, well above the 8 it needs. Cases
  // that change only one other field therefore do not trip over the connection rule.
  conf->maxConnections = 50;
  return conf;
}

// Holds RLN settings that pass validation as they are. No credentials are set, which is a valid
// state, so cases about credentials have to add them first.
RlnRelayConf rlnConf() {
  RlnRelayConf rln;
  rln.dynamic = true;
  rln.ethContractAddress = "0x0000000000000000000000000000000000000001";
  rln.ethClientUrls = {"http://127.0.0.1:8540/"};
  rln.chainId = u256(59141);
  rln.epochSizeSec = 600;
  rln.userMessageLimit = 100;
  return rln;
}

// Turns the result into one comparable text: an empty string for a pass, otherwise the error. An
// error with an empty text would look like a pass here.
std::string validationError(const RavoConf& conf) {
  auto r = validate(conf);
  return r.isOk() ? "" : r.error();
}

// Validating the same object twice shows that the first run leaves nothing behind that would make
// the second one fail.
TEST(ConfValidation, AValidConfigurationPasses) {
  auto conf = validConf();
  EXPECT_TRUE(validate(*conf).isOk());
  EXPECT_TRUE(validate(*conf).isOk());
}

// Blank means empty or made of white space only, including tabs, line ends, vertical tabs and form
// feeds. An absent optional passes, while a present but blank one is refused.
TEST(ConfValidation, EachBlankTextRuleHasItsText) {
  using Change = std::function<void(RavoConf&)>;
  struct Case {
    const char* name;
    Change change;
    std::string error;  // "" passes
  } cases[] = {
      {"dns4 blanks", [](RavoConf& c) { c.endpointConf.dns4DomainName = some(std::string("   ")); },
       "dns4-domain-name is an empty string, set it to none(string) instead"},
      {"dns4 absent", [](RavoConf& c) { c.endpointConf.dns4DomainName = none(); }, ""},
      {"ratio empty", [](RavoConf& c) { c.relayServiceRatio = ""; },
       "relay-service-ratio is an empty string"},
      {"ratio of line ends", [](RavoConf& c) { c.relayServiceRatio = "\t\r\n\v\f"; },
       "relay-service-ratio is an empty string"},
      {"static node empty",
       [](RavoConf& c) {
         // The blank entry comes second, after a good address, so a check that looked at the first
         // entry alone would miss it.
         c.staticNodes = {"/ip4/127.0.0.1/tcp/60000", ""};
       },
       "staticnode contain an empty string"},
      {"no static nodes", [](RavoConf& c) { c.staticNodes = {}; }, ""},
      {"store node", [](RavoConf& c) { c.remoteStoreNode = some(std::string(" ")); },
       "storenode is an empty string, set it to none(string) instead"},
      {"lightpush node", [](RavoConf& c) { c.remoteLightPushNode = some(std::string()); },
       "lightpushnode is an empty string, set it to none(string) instead"},
      {"px node", [](RavoConf& c) { c.remotePeerExchangeNode = some(std::string()); },
       "peer-exchange-node is an empty string, set it to none(string) instead"},
      {"filter node", [](RavoConf& c) { c.remoteFilterNode = some(std::string()); },
       "filternode is an empty string, set it to none(string) instead"},
      {"filter and store node blank, store first",
       [](RavoConf& c) {
         // The filter node is assigned first, yet the store node's error is expected: the order of
         // the rules decides, not the order in which the fields were set.
         c.remoteFilterNode = some(std::string());
         c.remoteStoreNode = some(std::string());
       },
       "storenode is an empty string, set it to none(string) instead"},
      {"dns discovery url",
       [](RavoConf& c) {
         c.dnsDiscoveryConf = some(DnsDiscoveryConf{" ", {}});
       },
       "dns-discovery-url is an empty string"},
      {"rln without urls and with a blank contract",
       [](RavoConf& c) {
         // Two things are wrong here, the empty URL list and the blank contract address. The
         // expected text shows that the URL list is checked first.
         auto rln = rlnConf();
         rln.ethClientUrls = {};
         rln.ethContractAddress = "";
         c.rlnRelayConf = some(rln);
       },
       "rln-relay-eth-client-address is empty"},
      {"rln with a blank url entry passes",
       [](RavoConf& c) {
         auto rln = rlnConf();
         // The rule asks only whether the list has entries. One entry holding a blank makes the
         // list non-empty, so it passes.
         rln.ethClientUrls = {" "};
         c.rlnRelayConf = some(rln);
       },
       ""},
      {"rln contract",
       [](RavoConf& c) {
         auto rln = rlnConf();
         rln.ethContractAddress = " ";
         c.rlnRelayConf = some(rln);
       },
       "rln-relay-eth-contract-address is an empty string"},
      {"rln cred path",
       [](RavoConf& c) {
         auto rln = rlnConf();
         // Path and password are both blank, and the path is the one reported. The next case fills
         // in the path so that the password rule is reached.
         rln.creds = some(RlnRelayCreds{"", ""});
         c.rlnRelayConf = some(rln);
       },
       "rln-relay-cred-path is an empty string"},
      {"rln cred password",
       [](RavoConf& c) {
         auto rln = rlnConf();
         rln.creds = some(RlnRelayCreds{"/keystore.json", "  "});
         c.rlnRelayConf = some(rln);
       },
       "rln-relay-cred-password is an empty string"},
      {"rln without credentials", [](RavoConf& c) { c.rlnRelayConf = some(rlnConf()); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new valid configuration, so the expected error can come only from
    // that case's own change.
    auto conf = validConf();
    c.change(*conf);
    EXPECT_EQ(validationError(*conf), c.error);
  }
}

// A shifted port above 65535 used to wrap: tcpPort 65530 with a shift of 10
// listened on port 4.
TEST(ConfValidation, AShiftedPortAboveTheRangeIsRefused) {
  using Change = std::function<void(RavoConf&)>;
  // Each case adds the shift of 10 set in the loop below. 65525 + 10 = 65535 is the highest sum
  // that passes, and the REST case, 65526 + 10 = 65536, is the lowest that is refused.
  struct Case {
    const char* name;
    Change change;
    std::string error;  // "" passes
  } cases[] = {
      {"tcp at the top", [](RavoConf& c) { c.endpointConf.p2pTcpPort = 65525; }, ""},
      {"tcp past the top", [](RavoConf& c) { c.endpointConf.p2pTcpPort = 65530; },
       "tcpPort 65530 plus portsShift 10 is 65540, above the highest port 65535"},
      {"websocket",
       [](RavoConf& c) {
         // The optional section has to be filled before value() can be used to set a field in it.
         c.webSocketConf = some(WebSocketConf{});
         c.webSocketConf.value().port = 65534;
       },
       "websocketPort 65534 plus portsShift 10 is 65544, above the highest port 65535"},
      {"discv5",
       [](RavoConf& c) {
         c.discv5Conf = some(Discv5Conf{});
         c.discv5Conf.value().udpPort = 65535;
       },
       "discv5UdpPort 65535 plus portsShift 10 is 65545, above the highest port 65535"},
      {"rest",
       [](RavoConf& c) {
         c.restServerConf = some(RestServerConf{});
         c.restServerConf.value().port = 65526;
       },
       "restPort 65526 plus portsShift 10 is 65536, above the highest port 65535"},
      {"metrics",
       [](RavoConf& c) {
         c.metricsServerConf = some(MetricsServerConf{});
         c.metricsServerConf.value().httpPort = 65535;
       },
       "metricsServerPort 65535 plus portsShift 10 is 65545, above the highest port 65535"},
      {"an absent server's port is not looked at",
       [](RavoConf& c) {
         // The TCP sum is 0 + 65535 = 65535, just within range. With this shift a port of 1 or
         // more would fail, so the case passes only if absent servers are skipped.
         c.portsShift = 65535;
         c.endpointConf.p2pTcpPort = 0;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = validConf();
    // The base port and shift are set before the case's change runs, because the last case
    // replaces both of them.
    conf->endpointConf.p2pTcpPort = 60000;
    conf->portsShift = 10;
    c.change(*conf);
    EXPECT_EQ(validationError(*conf), c.error);
  }
}

// The range and the interval are treated differently at zero: a zero range is refused, a zero
// interval is accepted.
TEST(ConfValidation, AStoreSynchronisationNeedsAWindow) {
  struct Case {
    uint32_t range;
    uint32_t interval;
    std::string error;  // "" passes
  } cases[] = {
      {3600, 300, ""},
      {0, 300, "storeSyncRange is 0: store synchronisation needs a window of at least one second"},
      // A zero interval turns the periodic synchronisation off.
      {3600, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto conf = validConf();
    conf->storeServiceConf = some(StoreServiceConf{});
    conf->storeServiceConf.value().storeSyncConf = some(StoreSyncConf{c.range, c.interval, 20});
    EXPECT_EQ(validationError(*conf), c.error);
  }
  // A store service without a synchronisation section has no range to check, so it passes.
  auto withoutSync = validConf();
  withoutSync->storeServiceConf = some(StoreServiceConf{});
  EXPECT_EQ(validationError(*withoutSync), "");
}

// Each of these reached the connection manager, which stopped the host
// program ("Invalid connection counts!"), or the membership contract, which
// takes the message limit in 32 bits.
TEST(ConfValidation, NumbersNoPartOfTheNodeTakesAreRefusedByKey) {
  using Change = std::function<void(RavoConf&)>;
  const std::string connections = "maxConnections is ";
  // The relay's share is rounded up. With 60:40, 12 connections give 7.2, so 8 relay peers, which
  // is enough; 11 would give 6.6, so 7, which is too few. That is why the error for 1 connection
  // names 12 as the minimum.
  struct Case {
    const char* name;
    Change change;
    std::string error;  // "" passes
  } cases[] = {
      {"one connection, too few for the relay", [](RavoConf& c) { c.maxConnections = 1; },
       "Wrong relay peers config: maxConnections is 1: with relayServiceRatio 60:40 it gives 1 "
       "relay peers, below the relay's 8; it must be at least 12"},
      {"the fewest the relay takes", [](RavoConf& c) { c.maxConnections = 12; }, ""},
      {"no connection", [](RavoConf& c) { c.maxConnections = 0; },
       connections + "0: it must be between 1 and 1844674407370955161"},
      {"negative", [](RavoConf& c) { c.maxConnections = -5; },
       connections + "-5: it must be between 1 and 1844674407370955161"},
      {"negative with a capacity",
       [](RavoConf& c) {
         // Without a peer store capacity, five times the connection count must fit a signed 64-bit
         // number: 1844674407370955161 times 5 is 9223372036854775805, and one connection more
         // overflows. A given capacity lifts that limit, so the upper bound in the text becomes
         // the largest int64_t.
         c.maxConnections = -1;
         c.peerStoreCapacity = some(int64_t(1000));
       },
       connections + "-1: it must be between 1 and 9223372036854775807"},
      {"none, all relay peers",
       [](RavoConf& c) {
         // Giving the relay the whole share does not help when there are no connections. The range
         // error is expected here, not the one about relay peers.
         c.maxConnections = 0;
         c.relayServiceRatio = "100:0";
       },
       connections + "0: it must be between 1 and 1844674407370955161"},
      {"five times fits", [](RavoConf& c) { c.maxConnections = 1844674407370955161; }, ""},
      {"five times overflows", [](RavoConf& c) { c.maxConnections = 1844674407370955162; },
       connections + "1844674407370955162: it must be between 1 and 1844674407370955161"},
      {"the largest with a capacity",
       [](RavoConf& c) {
         // With a capacity given, both numbers may be the largest int64_t, as no multiplication by
         // five is needed.
         c.maxConnections = std::numeric_limits<int64_t>::max();
         c.peerStoreCapacity = some(std::numeric_limits<int64_t>::max());
       },
       ""},
      {"an RLN limit of one",
       [](RavoConf& c) {
         c.rlnRelayConf = some(rlnConf());
         c.rlnRelayConf.value().userMessageLimit = 1;
       },
       ""},
      {"an RLN limit of 32 bits",
       [](RavoConf& c) {
         // 4294967295 is 2^32 - 1, the largest 32-bit value. The field itself is wider, as the
         // case with 4294967296 shows, so the limit has to be enforced by the rule.
         c.rlnRelayConf = some(rlnConf());
         c.rlnRelayConf.value().userMessageLimit = 4294967295;
       },
       ""},
      {"no RLN message",
       [](RavoConf& c) {
         c.rlnRelayConf = some(rlnConf());
         c.rlnRelayConf.value().userMessageLimit = 0;
       },
       "rlnRelayUserMessageLimit is 0: it must be between 1 and 4294967295"},
      {"an RLN limit past 32 bits",
       [](RavoConf& c) {
         c.rlnRelayConf = some(rlnConf());
         c.rlnRelayConf.value().userMessageLimit = 4294967296;
       },
       "rlnRelayUserMessageLimit is 4294967296: it must be between 1 and 4294967295"},
      {"the RLN limit of a node without RLN is not looked at",
       [](RavoConf& c) { c.rlnRelayConf = Opt<RlnRelayConf>(); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = validConf();
    c.change(*conf);
    EXPECT_EQ(validationError(*conf), c.error);
  }
}

TEST(ConfValidation, TheFirstFailingGroupWins) {
  // The key, the shard and the ratio are all wrong. With autoSharding(1) only shard 0 exists, so 5
  // is out of range, but the key's error comes first.
  auto badKey = validConf();
  badKey->nodeKey = PrivateKey();  // an empty RSA key: no public key
  badKey->relayServiceRatio = "";
  badKey->shardingConf = ShardingConf::autoSharding(1);
  badKey->subscribeShards = {5};
  EXPECT_EQ(validationError(*badKey), "nodekey param is invalid");

  LogCapture capture;
  auto badShard = validConf();
  badShard->relayServiceRatio = "";
  // Eight shards are numbered 0 to 7, so 0 is accepted and 8 is the first number out of range. The
  // blank ratio set above goes unreported, which places the shard check ahead of the blank text
  // rules.
  badShard->shardingConf = ShardingConf::autoSharding(8);
  badShard->subscribeShards = {0, 8};
  EXPECT_EQ(validationError(*badShard),
            "validateShards invalid shard: 8 when numShardsInCluster: 8");
  // Comparing the whole list also proves that exactly one error record was written, not merely
  // that this one is among them.
  EXPECT_EQ(testing::messagesAt(capture, "ERR"), std::vector<std::string>{"validateShards failed"});
}

// The flags rlnRelay and store have no field of their own here: they turn true because their
// optional sections are present. The filter flag is false because no filter section is set.
TEST(ConfLog, WritesTheFiveKindsOfRecordsInOrder) {
  auto conf = validConf();
  conf->relay = true;
  conf->lightPush = false;
  conf->peerExchangeService = true;
  conf->clusterId = 1;
  conf->subscribeShards = {0, 7};
  conf->storeServiceConf = some(StoreServiceConf{});
  Discv5Conf discv5;
  discv5.bootstrapNodes = {"enr:a", "enr:b"};
  conf->discv5Conf = some(discv5);
  conf->rlnRelayConf = some(rlnConf());
  conf->maxMessageSizeBytes = 153600;
  // The capture starts after the configuration is complete, so it holds just the records of
  // logConf.
  LogCapture capture;
  logConf(*conf);
  const std::string t = "ravo conf";
  EXPECT_EQ(
      testing::textRecords(capture),
      (std::vector<LoggedRecord>{
          {"INF", "Configuration: Enabled protocols", t,
           "relay=true rlnRelay=true store=true filter=false lightPush=false peerExchange=true"},
          {"INF", "Configuration. Network", t, "cluster=1"},
          {"INF", "Configuration. Active Relay Shards", t, "shard=0"},
          {"INF", "Configuration. Active Relay Shards", t, "shard=7"},
          {"INF", "Configuration. Bootstrap nodes", t, "node=enr:a"},
          {"INF", "Configuration. Bootstrap nodes", t, "node=enr:b"},
          {"INF", "Configuration. Validation", t,
           "mechanism=\"onchain rln\" contract=0x0000000000000000000000000000000000000001 "
           "maxMessageSize=153600 rlnEpochSizeSec=600 rlnRelayUserMessageLimit=100"},
      }));
  auto json = testing::jsonRecords(capture);
  // One record for the protocols, one for the network, two for the shards, two for the bootstrap
  // nodes and one for the validation make seven.
  ASSERT_EQ(json.size(), 7u);
  EXPECT_EQ(json[0].props,
            "\"relay\":true,\"rlnRelay\":true,\"store\":true,\"filter\":false,\"lightPush\":false,"
            "\"peerExchange\":true");
  // In JSON the numbers stay bare and the texts are quoted. In the text form above, the mechanism
  // is quoted, as it contains a space, and the contract is not.
  EXPECT_EQ(
      json[6].props,
      "\"mechanism\":\"onchain rln\",\"contract\":\"0x0000000000000000000000000000000000000001\","
      "\"maxMessageSize\":153600,\"rlnEpochSizeSec\":600,\"rlnRelayUserMessageLimit\":100");
}

// Shards and bootstrap nodes are logged one record per entry, so none appear here. The validation
// record depends on dynamic, not just on the RLN section being present.
TEST(ConfLog, LeavesOutTheRecordsWhoseConditionIsAbsent) {
  auto conf = validConf();
  conf->subscribeShards = {};
  auto rln = rlnConf();
  rln.dynamic = false;
  conf->rlnRelayConf = some(rln);
  LogCapture capture;
  logConf(*conf);
  EXPECT_EQ(
      testing::messagesAt(capture, "INF"),
      (std::vector<std::string>{"Configuration: Enabled protocols", "Configuration. Network"}));
}

// In text an absent value names its type, as in none(uint16). In JSON a scalar becomes an object
// with val and has, where an absent one carries a default value and has is false. A list is
// written as one string in both forms. A 256-bit number is split into four limbs, lowest first, so
// 59141 gives [59141,0,0,0].
TEST(ConfLogForms, OptionalSettingsRenderAsTheConfigurationLogShowsThem) {
  struct Case {
    testing::RenderedProperty got;
    std::string text, json;
  } cases[] = {
      {testing::renderProperty(logOpt(some(true))), "key=some(true)",
       "\"key\":{\"val\":true,\"has\":true}"},
      {testing::renderProperty(logOpt(Opt<bool>())), "key=none(bool)",
       "\"key\":{\"val\":false,\"has\":false}"},
      {testing::renderProperty(logOpt(some(uint16_t(5)))), "key=some(5)",
       "\"key\":{\"val\":5,\"has\":true}"},
      {testing::renderProperty(logOpt(Opt<uint16_t>())), "key=none(uint16)",
       "\"key\":{\"val\":0,\"has\":false}"},
      {testing::renderProperty(logOpt(some(uint64_t(600)))), "key=some(600)",
       "\"key\":{\"val\":600,\"has\":true}"},
      {testing::renderProperty(logOpt(Opt<uint64_t>())), "key=none(uint64)",
       "\"key\":{\"val\":0,\"has\":false}"},
      {testing::renderProperty(logOpt(some(u256(59141)))), "key=some(59141)",
       "\"key\":{\"val\":{\"limbs\":[59141,0,0,0]},\"has\":true}"},
      {testing::renderProperty(logOpt(Opt<UInt256>())), "key=none(UInt256)",
       "\"key\":{\"val\":{\"limbs\":[0,0,0,0]},\"has\":false}"},
      {testing::renderProperty(logOpt(some(ShardingConfKind::AutoSharding))),
       "key=some(AutoSharding)", "\"key\":{\"val\":\"AutoSharding\",\"has\":true}"},
      {testing::renderProperty(logOpt(Opt<ShardingConfKind>())), "key=none(ShardingConfKind)",
       "\"key\":{\"val\":\"AutoSharding\",\"has\":false}"},
      {testing::renderProperty(logOpt(some(std::vector<uint16_t>{0, 7}))), "key=\"some([0, 7])\"",
       "\"key\":\"some([0, 7])\""},
      {testing::renderProperty(logOpt(Opt<std::vector<uint16_t>>())), "key=none(seq[uint16])",
       "\"key\":\"none(seq[uint16])\""},
      {testing::renderProperty(LoggedUInt256{u256(59141)}), "key=59141",
       "\"key\":{\"limbs\":[59141,0,0,0]}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.text, c.text);
    EXPECT_EQ(c.got.json, c.json);
  }
}

}  // namespace
}  // namespace ravo
