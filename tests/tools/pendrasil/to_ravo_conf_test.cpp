#include "tools/pendrasil/to_ravo_conf.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "ravo/factory/conf_log_support.h"
#include "ravo/factory/networks_config.h"
#include "tools/pendrasil/loader.h"

namespace ravo {
namespace {

using testing::LogCapture;
using Values = std::vector<std::pair<std::string, std::string>>;

// The library's road: the defaults record with the host's JSON values, each
// read by its field's parser.
RavoNodeConf hostConf(const Values& values) {
  auto conf = defaultRavoNodeConf();
  EXPECT_TRUE(conf.isOk());
  for (const auto& [field, text] : values) {
    const ConfField* f = findConfField(field);
    EXPECT_NE(f, nullptr) << field;
    f->setFromText(conf.value(), text);
  }
  return std::move(conf.value());
}

RavoConfRef built(const Values& values) {
  auto r = toRavoConf(hostConf(values));
  EXPECT_TRUE(r.isOk()) << r.error();
  return r.isOk() ? r.value() : RavoConfRef();
}

std::string failure(const Values& values) {
  auto r = toRavoConf(hostConf(values));
  EXPECT_TRUE(r.isErr());
  return r.isErr() ? r.error() : "";
}

TEST(ToRavoConf, TheDefaultsRecordGivesTheDefaultNode) {
  auto conf = built({});
  ASSERT_TRUE(conf);
  const RavoConf& c = *conf;
  EXPECT_TRUE(c.relay);
  EXPECT_TRUE(c.rendezvous);
  EXPECT_TRUE(c.peerExchangeService);
  EXPECT_TRUE(c.peerExchangeDiscovery);
  EXPECT_FALSE(c.lightPush);
  EXPECT_EQ(c.shardingConf, ShardingConf::autoSharding(1));
  EXPECT_EQ(c.subscribeShards, std::vector<uint16_t>{0});
  EXPECT_EQ(c.clusterId, 0);
  EXPECT_EQ(c.maxMessageSizeBytes, 153600u);
  EXPECT_EQ(c.endpointConf.natStrategy, "any");
  EXPECT_EQ(c.endpointConf.p2pListenAddress, parseIpAddress("0.0.0.0"));
  EXPECT_EQ(c.endpointConf.p2pTcpPort, 60000);
  EXPECT_TRUE(c.endpointConf.dns4DomainName.isErr());
  EXPECT_EQ(c.maxConnections, 50);
  EXPECT_EQ(c.colocationLimit, 5);
  EXPECT_EQ(c.relayServiceRatio, "60:40");
  EXPECT_EQ(c.dnsAddrsNameServers, defaultDnsNameServers());
  ASSERT_TRUE(c.restServerConf.isOk());
  EXPECT_EQ(c.restServerConf.value(),
            (RestServerConf{{}, parseIpAddress("127.0.0.1"), 8645, false, 50}));
  EXPECT_TRUE(c.storeServiceConf.isErr());
  EXPECT_TRUE(c.filterServiceConf.isErr());
  EXPECT_TRUE(c.rlnRelayConf.isErr());
  EXPECT_TRUE(c.mixConf.isErr());
  EXPECT_TRUE(c.webSocketConf.isErr());
  EXPECT_TRUE(c.metricsServerConf.isErr());
  EXPECT_TRUE(c.discv5Conf.isErr());
  EXPECT_TRUE(c.dnsDiscoveryConf.isErr());
  EXPECT_EQ(c.rateLimit, DefaultProtocolRateLimit());
  EXPECT_EQ(c.ravoFlags, 1);
  EXPECT_EQ(c.nodeKey.scheme(), PKScheme::Secp256k1);
  EXPECT_TRUE(c.remoteStoreNode.isErr());
  EXPECT_TRUE(c.peerStoreCapacity.isErr());
  EXPECT_TRUE(c.maxRelayPeers.isErr());
  EXPECT_EQ(c.agentString.substr(0, 7), "velnar-");

  auto other = built({});
  EXPECT_NE(getRawBytes(c.nodeKey).value(), getRawBytes(other->nodeKey).value());
}

TEST(ToRavoConf, OptionsReachTheConfiguration) {
  using Check = std::function<void(const RavoConf&)>;
  const std::string key = "0101010101010101010101010101010101010101010101010101010101010101";
  struct Case {
    const char* name;
    Values values;
    Check check;
  } cases[] = {
      {"no shard count: static sharding",
       {{"numShardsInNetwork", "0"}},
       [](const RavoConf& c) {
         EXPECT_EQ(c.shardingConf, ShardingConf::staticSharding());
         EXPECT_TRUE(c.subscribeShards.empty());
       }},
      {"8 shards",
       {{"numShardsInNetwork", "8"}},
       [](const RavoConf& c) {
         EXPECT_EQ(c.shardingConf, ShardingConf::autoSharding(8));
         EXPECT_EQ(c.subscribeShards, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
       }},
      {"8 shards, shard 3",
       {{"numShardsInNetwork", "8"}, {"shards", "[3]"}},
       [](const RavoConf& c) { EXPECT_EQ(c.subscribeShards, std::vector<uint16_t>{3}); }},
      {"static sharding with shards",
       {{"numShardsInNetwork", "0"}, {"shards", "[1000]"}},
       [](const RavoConf& c) { EXPECT_EQ(c.subscribeShards, std::vector<uint16_t>{1000}); }},
      {"empty rate limits",
       {{"rateLimits", "[]"}},
       [](const RavoConf& c) { EXPECT_EQ(c.rateLimit, DefaultProtocolRateLimit()); }},
      {"rate limits",
       {{"rateLimits", "[\"store:10/1s\"]"}},
       [](const RavoConf& c) {
         EXPECT_EQ(getSetting(c.rateLimit, RateLimitedProtocol::STOREV2),
                   (RateLimitSetting{10, seconds(1)}));
       }},
      {"secure WebSocket alone",
       {{"websocketSupport", "false"},
        {"websocketSecureSupport", "true"},
        {"websocketSecureKeyPath", "/etc/node/key.pem"},
        {"websocketSecureCertPath", "/etc/node/cert.pem"}},
       [](const RavoConf& c) {
         EXPECT_EQ(c.webSocketConf,
                   some(WebSocketConf{8000, some(WebSocketSecureConf{"/etc/node/key.pem",
                                                                     "/etc/node/cert.pem"})}));
       }},
      {"DNS discovery follows the URL alone",
       {{"dnsDiscovery", "false"}, {"dnsDiscoveryUrl", "enrtree://KEY@nodes.example.org"}},
       [](const RavoConf& c) {
         EXPECT_EQ(c.dnsDiscoveryConf, some(DnsDiscoveryConf{"enrtree://KEY@nodes.example.org",
                                                             defaultDnsNameServers()}));
       }},
      {"DNS name servers reach both",
       {{"dnsAddrsNameServers", "[\"127.0.0.53\"]"}, {"dnsDiscoveryUrl", "enrtree://K@n"}},
       [](const RavoConf& c) {
         EXPECT_EQ(c.dnsAddrsNameServers, std::vector<IpAddress>{parseIpAddress("127.0.0.53")});
         EXPECT_EQ(c.dnsDiscoveryConf.value().nameServers, c.dnsAddrsNameServers);
       }},
      {"discv5 switched on",
       {{"discv5Discovery", "true"}, {"discv5BootstrapNodes", "[\"enr:x\"]"}},
       [](const RavoConf& c) {
         EXPECT_EQ(c.discv5Conf, some(Discv5Conf{{"enr:x"}, 9000, 10, 2, 1, false}));
       }},
      {"mix without a key",
       {{"mix", "true"}},
       [](const RavoConf& c) {
         ASSERT_TRUE(c.mixConf.isOk());
         EXPECT_EQ(c.mixConf.value()->mixPubKey, Curve25519::publicKey(c.mixConf.value()->mixKey));
         EXPECT_EQ(c.ravoFlags, 0b100001);
       }},
      {"mix with a key",
       {{"mix", "true"}, {"mixkey", key}},
       [](const RavoConf& c) {
         Curve25519Key expected;
         expected.fill(1);
         EXPECT_EQ(c.mixConf.value()->mixKey, expected);
       }},
      {"node key",
       {{"nodekey", key}},
       [&](const RavoConf& c) { EXPECT_EQ(toHex(getRawBytes(c.nodeKey).value()), key); }},
      {"empty service peers stay absent",
       {{"storenode", ""}, {"filternode", ""}},
       [](const RavoConf& c) {
         EXPECT_TRUE(c.remoteStoreNode.isErr());
         EXPECT_TRUE(c.remoteFilterNode.isErr());
       }},
      {"service peers",
       {{"storenode", "/ip4/127.0.0.1/tcp/60001"},
        {"lightpushnode", "/ip4/127.0.0.1/tcp/60002"},
        {"peerExchangeNode", "/ip4/127.0.0.1/tcp/60003"}},
       [](const RavoConf& c) {
         EXPECT_EQ(c.remoteStoreNode, some(std::string("/ip4/127.0.0.1/tcp/60001")));
         EXPECT_EQ(c.remoteLightPushNode, some(std::string("/ip4/127.0.0.1/tcp/60002")));
         EXPECT_EQ(c.remotePeerExchangeNode, some(std::string("/ip4/127.0.0.1/tcp/60003")));
       }},
      {"store with sync",
       {{"store", "true"},
        {"storeSync", "true"},
        {"legacyStore", "true"},
        {"storeMessageDbUrl", "sqlite://:memory:"}},
       [](const RavoConf& c) {
         EXPECT_EQ(c.storeServiceConf,
                   some(StoreServiceConf{true, "sqlite://:memory:", false, true, 50, "time:172800",
                                         false, some(StoreSyncConf{3600, 300, 20})}));
         EXPECT_EQ(c.ravoFlags, 0b10011);
       }},
      {"filter, lightpush, metrics",
       {{"filter", "true"},
        {"lightpush", "true"},
        {"metricsServer", "true"},
        {"relay", "false"},
        {"rest", "false"}},
       [](const RavoConf& c) {
         EXPECT_EQ(c.filterServiceConf, some(FilterServiceConf{1000, 300, 1000}));
         EXPECT_EQ(c.metricsServerConf,
                   some(MetricsServerConf{parseIpAddress("127.0.0.1"), 8008, true}));
         EXPECT_TRUE(c.restServerConf.isErr());
         EXPECT_EQ(c.ravoFlags, 0b1100);
       }},
      {"RLN",
       {{"rlnRelay", "true"},
        {"rlnRelayChainId", "59141"},
        {"rlnRelayEthContractAddress", "0x0000000000000000000000000000000000000001"},
        {"rlnRelayCredPath", "/keystore.json"},
        {"rlnRelayCredPassword", "pw"},
        {"rlnRelayCredIndex", "3"},
        {"rlnRelayDynamic", "true"}},
       [](const RavoConf& c) {
         ASSERT_TRUE(c.rlnRelayConf.isOk());
         const auto& r = c.rlnRelayConf.value();
         EXPECT_EQ(r.chainId, u256(59141));
         EXPECT_EQ(r.ethClientUrls, std::vector<std::string>{"http://127.0.0.1:8540/"});
         EXPECT_EQ(r.creds, some(RlnRelayCreds{"/keystore.json", "pw"}));
         EXPECT_EQ(r.credIndex, some(uint64_t(3)));
         EXPECT_EQ(r.epochSizeSec, 1u);
         EXPECT_EQ(r.userMessageLimit, 1u);
       }},
      {"discv5 absent without a preset",
       {{"discv5BootstrapNodes", "[\"enr:x\"]"}},
       [](const RavoConf& c) { EXPECT_TRUE(c.discv5Conf.isErr()); }},
      {"discv5 absent with a preset",
       {{"preset", "selvon"}},
       [](const RavoConf& c) {
         ASSERT_TRUE(c.discv5Conf.isOk());
         EXPECT_EQ(c.discv5Conf.value().bootstrapNodes, TheRavoNetworkConf().discv5BootstrapNodes);
       }},
      {"discv5 off under a preset",
       {{"preset", "selvon"}, {"discv5Discovery", "false"}},
       [](const RavoConf& c) { EXPECT_TRUE(c.discv5Conf.isErr()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = built(c.values);
    if (conf) c.check(*conf);
  }
}

TEST(ToRavoConf, RlnFailuresReachTheHostBehindTheBuildersPrefix) {
  EXPECT_EQ(failure({{"rlnRelay", "true"}}),
            "RLN Relay Conf building failed: RLN Relay Chain Id is not specified");
  EXPECT_EQ(
      failure(
          {{"rlnRelay", "true"}, {"rlnRelayChainId", "5"}, {"rlnRelayCredPath", "/keystore.json"}}),
      "RLN Relay Conf building failed: RLN Relay Credential Password is not specified but path is");
  EXPECT_EQ(failure({{"rlnRelay", "true"}, {"rlnRelayChainId", "5"}, {"ethClientUrls", "[]"}}),
            "RLN Relay Conf building failed: rlnRelay.ethClientUrls is not specified");
}

TEST(ToRavoConf, ARefusedPresetIsTheOnlyFailure) {
  LogCapture capture;
  EXPECT_EQ(failure({{"preset", "Other"},
                     {"clusterId", "2"},
                     {"rlnRelay", "true"},
                     {"maxMessageSize", "big"}}),
            "Error determining cluster from preset: Invalid --preset value passed: other");
  for (const auto& r : testing::textRecords(capture))
    EXPECT_NE(r.topics, "ravo conf builder") << r.message;
}

TEST(ToRavoConf, ClusterOneSelectsTheBuiltInPreset) {
  LogCapture capture;
  auto conf = built({{"preset", ""}, {"clusterId", "1"}});
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->clusterId, 1);
  EXPECT_EQ(conf->shardingConf, ShardingConf::autoSharding(8));
  ASSERT_TRUE(conf->rlnRelayConf.isOk());  // relay is on by default
  EXPECT_EQ(conf->rlnRelayConf.value().ethContractAddress,
            TheRavoNetworkConf().rlnRelayEthContractAddress);
  EXPECT_TRUE(conf->discv5Conf.isOk());
  auto records = testing::textRecords(capture);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].topics, "ravo cli args");
  EXPECT_EQ(records[0].level, "WRN");
  // The option mapping sets the cluster, so the preset reports replacing it.
  EXPECT_EQ(records[1].message, "Cluster id was provided alongside a network conf");
}

// Secret options never show, whatever the outcome: not in a log line of the
// whole road (defaults, host values, mapping, build, configuration log), not
// in an error text.
TEST(ToRavoConf, SecretsReachNoLogLineAndNoErrorText) {
  const std::string nodeKeyHex = "5e77e15e77e15e77e15e77e15e77e15e77e15e77e15e77e15e77e15e77e15e77";
  const std::string mixKeyHex = "3c3c3c3c5ec12e7a5ec12e7a5ec12e7a5ec12e7a5ec12e7a5ec12e7a5ec12e7a";
  const std::string password = "sentinel-cred-password";
  const std::string ethKey = "sentinel-eth-private-key";
  const std::string urlSecret = "sentinel-url-secret";
  const Values secrets = {
      {"nodekey", nodeKeyHex},
      {"mixkey", mixKeyHex},
      {"rlnRelayCredPassword", password},
      {"rlnRelayEthPrivateKey", ethKey},
      {"ethClientUrls", "[\"https://user:" + urlSecret + "@127.0.0.1:8545/\"]"},
      {"storeMessageDbUrl", "postgres://user:" + urlSecret + "@127.0.0.1:5432/db"},
      {"mix", "true"},
      {"store", "true"},
      {"rlnRelayCredPath", "/keystore.json"},
  };
  struct Case {
    const char* name;
    Values extra;
    bool succeeds;
  } cases[] = {
      {"without RLN", {}, true},
      {"with RLN",
       {{"rlnRelay", "true"},
        {"rlnRelayChainId", "5"},
        {"rlnRelayDynamic", "true"},
        {"rlnRelayEthContractAddress", "0x0000000000000000000000000000000000000001"}},
       true},
      {"under the preset", {{"preset", "selvon"}}, true},
      {"RLN without a chain id", {{"rlnRelay", "true"}}, false},
      {"a mix key too short", {{"mixkey", mixKeyHex.substr(0, 62)}}, false},
      {"a mix key too long", {{"mixkey", mixKeyHex + "00"}}, false},
      {"a blank password",
       {{"rlnRelay", "true"},
        {"rlnRelayChainId", "5"},
        {"rlnRelayDynamic", "true"},
        {"rlnRelayEthContractAddress", "0x0000000000000000000000000000000000000001"},
        {"rlnRelayCredPassword", " "}},
       false},
      {"a refused preset", {{"preset", "nowhere"}}, false},
      {"an invalid external address", {{"extMultiAddrs", "[\"/ip4/127.0.0.1/tcp/x\"]"}}, false},
  };
  const std::vector<std::string> sentinels = {nodeKeyHex, mixKeyHex, mixKeyHex.substr(0, 62),
                                              password,   ethKey,    urlSecret};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    Values values = secrets;
    values.insert(values.end(), c.extra.begin(), c.extra.end());
    auto r = toRavoConf(hostConf(values));
    EXPECT_EQ(r.isOk(), c.succeeds) << (r.isErr() ? r.error() : "");
    std::vector<std::string> texts = testing::allLines(capture);
    if (r.isOk()) {
      logConf(*r.value());
      texts = testing::allLines(capture);
    } else {
      texts.push_back(r.error());
    }
    EXPECT_FALSE(texts.empty());
    for (const auto& text : texts)
      for (const auto& s : sentinels)
        EXPECT_EQ(text.find(s), std::string::npos) << s << " in: " << text;
  }
}

}  // namespace
}  // namespace ravo
