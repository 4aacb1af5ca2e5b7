#include "ravo/factory/node_factory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <limits>
#include <unordered_set>

#include "libp2p/protocols/pubsub/gossipsub/behavior.h"
#include "libp2p/protocols/pubsub/hostile_peer.h"
#include "libp2p/protocols/rendezvous/rendezvous_support.h"
#include "ravo/common/databases/temp_dir.h"
#include "ravo/common/utils/parse_size_units.h"
#include "ravo/factory/app_fixture.h"
#include "ravo/node/peer_manager/peer_store/ravo_peer_storage.h"

namespace ravo::testing {
namespace {

// A secp256k1 public key of its own per label.
SkPublicKey skKeyOf(std::string_view label) {
  auto rng = testRng(label);
  return getPublicKey(PrivateKey::random(PKScheme::Secp256k1, *rng).value()).value().skkey();
}

class NodeFactoryTest : public AppTest {
 protected:
  std::string peerText(std::string_view label) {
    return "/ip4/127.0.0.1/tcp/60000/p2p/" + toString(peerIdOf(label));
  }
  std::string shortId(std::string_view label) { return toString(peerIdOf(label)).substr(0, 6); }
};

// ---- set-up ----

TEST(ArchiveConnectionBudgets, BothPostgresArchivesShareTheNodesBudget) {
  struct Row {
    int64_t budget;
    bool legacy, postgres;
    int64_t legacyGets, currentGets;
  } rows[] = {
      {100, true, true, 50, 50}, {101, true, true, 50, 51}, {4, true, true, 2, 2},
      {100, false, true, 100, 100}, {100, true, false, 100, 100}, {1, true, false, 1, 1},
  };
  for (const auto& r : rows) {
    auto b = archiveConnectionBudgets(r.budget, r.legacy, r.postgres);
    ASSERT_TRUE(b.isOk()) << r.budget;
    EXPECT_EQ(b.value().legacy, r.legacyGets) << r.budget;
    EXPECT_EQ(b.value().current, r.currentGets) << r.budget;
  }
  auto few = archiveConnectionBudgets(3, true, true);
  ASSERT_TRUE(few.isErr());
  EXPECT_EQ(few.error(),
            "maxNumDbConnections is 3: both PostgreSQL archives need at least 4 between them");
}

TEST_F(NodeFactoryTest, EachFailingStepEndsSetUpWithItsTextAndRecord) {
  LogCapture capture;
  struct Row {
    std::string name;
    std::function<void(RavoConf&, NodeEnv&)> change;
    std::string text;
    std::string record;  // the Error record's message and "error"; empty: none
    std::string recordError;
  };
  const std::vector<Row> rows = {
      {"network configuration",
       [](RavoConf&, NodeEnv& e) {
         e.ops.networkConfiguration = [](uint16_t, EndpointConf, Opt<Discv5Conf>,
                                         Opt<WebSocketConf>, uint8_t, std::vector<IpAddress>,
                                         uint16_t,
                                         std::string) -> Future<Result<NetConfig, std::string>> {
           co_return err(std::string("Could not resolve IP from DNS: empty response"));
         };
       },
       "failed to create internal config: Could not resolve IP from DNS: empty response",
       "failed to create internal config", "Could not resolve IP from DNS: empty response"},
      {"record",
       [](RavoConf& c, NodeEnv&) {
         c.shardingConf = ShardingConf::staticSharding();
         c.subscribeShards = {1024};
       },
       "failed to create record: could not initialize ENR with shards", "failed to create record",
       ""},
      {"peer storage",
       [](RavoConf& c, NodeEnv& e) {
         c.peerPersistence = true;
         e.ops.setupPeerStorage = []() -> Result<Rc<PeerStorage>, std::string> {
           return err(std::string("sqlite: cannot create database directory"));
         };
       },
       "Setting up storage failed: sqlite: cannot create database directory",
       "Setting up storage failed",
       "failed to setup peer store sqlite: cannot create database directory"},
      {"node creation", [](RavoConf& c, NodeEnv&) { c.relayServiceRatio = "70:40"; },
       "Initializing node failed: failed to create ravo node instance: invalid relay service "
       "ratio: total ratio should be 100, total = 110.0",
       "Initializing node failed",
       "failed to create ravo node instance: invalid relay service ratio: total ratio should be "
       "100, total = 110.0"},
      {"node creation, peer store",
       [](RavoConf& c, NodeEnv&) { c.peerStoreCapacity = some(int64_t(10)); },
       "Initializing node failed: failed to create ravo node instance: failed to create peer "
       "manager: Max number of connections can't be greater than PeerManager capacity",
       "Initializing node failed", ""},
      {"mounting",
       [](RavoConf& c, NodeEnv&) {
         c.relay = true;
         c.maxMessageSizeBytes = uint64_t(std::numeric_limits<int64_t>::max()) + 1;
       },
       "Mounting protocols failed: failed to mount ravo relay protocol: max message size out of "
       "range",
       "Mounting protocols failed",
       "failed to mount ravo relay protocol: max message size out of range"},
      {"mounting raises",
       [](RavoConf& c, NodeEnv& e) {
         c.storeServiceConf =
             some(StoreServiceConf{false, "sqlite://x.db", false, false, 1, "", false, {}});
         e.ops.newArchiveDriver = [](std::string, bool, bool, int64_t,
                                     FatalErrorHook) -> Future<Result<Rc<RcObject>, std::string>> {
           throw ValueError("disk on fire");
         };
       },
       "Exception setting up protocols: disk on fire", "", ""},
  };
  for (const auto& row : rows) {
    capture.clear();
    auto c = conf("127.0.0.2");
    auto env = nodeEnv();
    row.change(*c, env);
    auto r = setUp(c, env);
    ASSERT_TRUE(r.isErr()) << row.name;
    EXPECT_EQ(r.error(), row.text) << row.name;
    auto errors =
        logRecords(capture, row.record.empty() ? "Mounting protocols failed" : row.record);
    if (row.record.empty()) {
      EXPECT_TRUE(errors.empty()) << row.name;
    } else {
      ASSERT_EQ(errors.size(), 1u) << row.name;
      EXPECT_NE(errors[0].find("\"lvl\":\"ERR\""), std::string::npos) << errors[0];
      if (!row.recordError.empty()) {
        EXPECT_NE(errors[0].find("\"error\":\"" + row.recordError + "\""), std::string::npos)
            << errors[0];
      }
    }
  }
}

TEST_F(NodeFactoryTest, AMismatchedClusterStopsSetUpBeforeStorageOpens) {
  LogCapture capture;
  auto c = conf("127.0.0.2");
  c->peerPersistence = true;
  auto env = nodeEnv();
  bool opened = false;
  env.ops.setupPeerStorage = [&opened]() -> Result<Rc<PeerStorage>, std::string> {
    opened = true;
    return ok(makeRc<PeerStorage>());
  };
  env.ops.enrConfiguration = [](const RavoConf& conf, const NetConfig& net) {
    auto other = makeRc<RavoConf>();
    other->nodeKey = conf.nodeKey;
    other->clusterId = 2;
    other->subscribeShards = {0};
    return standInRecord(*other, net);
  };
  c->clusterId = 1;
  auto r = setUp(c, env);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), "cluster id mismatch configured shards");
  EXPECT_FALSE(opened);
  EXPECT_EQ(logRecords(capture, "cluster id mismatch configured shards").size(), 1u);
}

TEST_F(NodeFactoryTest, PeersDbAppearsInTheWorkingDirectoryOnlyWithPersistence) {
  TempDir dir;
  char previous[4096];
  ASSERT_TRUE(getcwd(previous, sizeof previous));
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  auto c = conf("127.0.0.2");
  ASSERT_TRUE(setUp(c, nodeEnv()).isOk());
  EXPECT_FALSE(std::filesystem::exists(dir.file("peers.db")));
  EXPECT_FALSE(builtNodes.back()->peerManager->storage);
  c = conf("127.0.0.3");
  c->peerPersistence = true;
  ASSERT_TRUE(setUp(c, nodeEnv()).isOk());
  EXPECT_TRUE(std::filesystem::exists(dir.file("peers.db")));
  EXPECT_TRUE(builtNodes.back()->peerManager->storage);
  for (auto& n : builtNodes) waitFor(releaseNode(n));
  builtNodes.clear();
  ASSERT_EQ(chdir(previous), 0);
}

TEST_F(NodeFactoryTest, MaxRelayPeersBecomesARatioWithTheDeprecationRecord) {
  LogCapture capture;
  EXPECT_EQ(relayRatioFromPeers(30, 50), "60.0:40.0");
  EXPECT_EQ(relayRatioFromPeers(60, 50), "120.0:-20.0");
  const char* deprecation =
      "maxRelayPeers is deprecated. It is recommended to use relayServiceRatio instead. If "
      "relayServiceRatio is not set, it will be automatically calculated based on maxConnections "
      "and maxRelayPeers.";
  auto c = conf("127.0.0.2");
  ASSERT_TRUE(setUp(c, nodeEnv()).isOk());
  EXPECT_TRUE(logRecords(capture, deprecation).empty());
  c = conf("127.0.0.3");
  c->maxRelayPeers = some(int64_t(30));
  ASSERT_TRUE(setUp(c, nodeEnv()).isOk());
  auto records = logRecords(capture, deprecation);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"lvl\":\"ERR\""), std::string::npos);
  EXPECT_EQ(builtNodes.back()->peerManager->maxRelayPeers, 30);

  c = conf("127.0.0.4");
  c->maxRelayPeers = some(int64_t(60));
  auto r = setUp(c, nodeEnv());
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(),
            "Initializing node failed: failed to create ravo node instance: invalid relay service "
            "ratio: " +
                parseRelayServiceRatio("120.0:-20.0").error());
}

TEST_F(NodeFactoryTest, AnEmptyNameServerListIsRefusedByTheBuilder) {
  auto c = conf("127.0.0.2");
  c->dnsAddrsNameServers.clear();
  auto r = setUp(c, nodeEnv());
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(),
            "Initializing node failed: failed to create ravo node instance: DNS name servers are "
            "required for RavoNode");
}

TEST_F(NodeFactoryTest, AFailedSetUpLeavesNothingListeningOrRunning) {
  auto c = conf("127.0.0.2");
  c->remoteStoreNode = some(std::string("abc"));
  auto env = nodeEnv();
  Rc<RavoNode> made;
  auto real = env.constructors.newNode;
  env.constructors.newNode = [&made, real](std::vector<MultiAddress> a, Record r, Rc<Switch> sw,
                                           Rc<PeerManager> pm, ProtocolRateLimitSettings l,
                                           HmacDrbgRef g) {
    made = real(a, r, sw, pm, l, g);
    return made;
  };
  auto r = setUp(c, env);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(), "Mounting protocols failed: failed to set node ravo store peer: " +
                           parsePeerInfo(std::string_view("abc")).error());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->tasks.running(), 0u);
  EXPECT_FALSE(made->sw->started);
}

// ---- mounting ----

struct MountRow {
  MountRow(std::string n, std::function<void(RavoConf&)> c, std::vector<std::string> l,
           std::string e = "")
      : name(std::move(n)), change(std::move(c)), calls(std::move(l)), error(std::move(e)) {}
  std::string name;
  std::function<void(RavoConf&)> change;
  std::vector<std::string> calls;
  std::string error;  // empty: success
};

TEST_F(NodeFactoryTest, MountingCallsTheOperationsInTheirOrderWithTheirArguments) {
  const std::string store = peerText("store"), lp = peerText("lightpush"),
                    filt = peerText("filter"), px = peerText("px");
  const std::string s6 = shortId("store"), l6 = shortId("lightpush"), f6 = shortId("filter"),
                    p6 = shortId("px");
  const std::vector<std::string> common = {"mountLibp2pPing", "mountLightPushClient",
                                           "mountLegacyLightPushClient", "mountFilterClient",
                                           "mountPeerExchangeClient"};
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::string unlimited = " limit=0/0ms";
  const std::vector<MountRow> rows = {
      {"everything off, static",
       [](RavoConf& c) { c.shardingConf = ShardingConf::staticSharding(); },
       with({"mountMetadata 0 [0]", "mountStoreClient", "mountLegacyStoreClient"}, common)},
      {"everything off, automatic", [](RavoConf&) {},
       with({"mountMetadata 0 [0]", "mountStoreClient", "mountLegacyStoreClient",
             "mountAutoSharding 0 1"},
            common)},
      {"relay with rendezvous",
       [](RavoConf& c) {
         c.relay = true;
         c.rendezvous = true;
         c.relayPeerExchange = true;
       },
       with({"mountMetadata 0 [0]", "mountStoreClient", "mountLegacyStoreClient",
             "mountAutoSharding 0 1", "mountRelay pxHandler 153600",
             "addSignedShardsValidator protected[] 0", "mountRendezvous 0"},
            common)},
      {"rendezvous without relay", [](RavoConf& c) { c.rendezvous = true; },
       with({"mountMetadata 0 [0]", "mountStoreClient", "mountLegacyStoreClient",
             "mountAutoSharding 0 1"},
            common)},
      {"rln without relay",
       [](RavoConf& c) { c.rlnRelayConf = some(rlnConf()); },
       {"mountMetadata 0 [0]", "mountStoreClient", "mountLegacyStoreClient",
        "mountAutoSharding 0 1", "mountLibp2pPing", "mountRlnRelay"},
       "failed to mount ravo RLN relay protocol: RavoRelay protocol is not mounted, cannot mount "
       "RavoRlnRelay"},
      {"remote peers without services",
       [&](RavoConf& c) {
         c.remoteStoreNode = some(store);
         c.remoteLightPushNode = some(lp);
         c.remoteFilterNode = some(filt);
         c.remotePeerExchangeNode = some(px);
       },
       {"mountMetadata 0 [0]", "mountStoreClient",
        "addServicePeer " + s6 + " /jiv/ravo/store-query/3.0.0", "mountLegacyStoreClient",
        "addServicePeer " + s6 + " /jiv/ravo/store/2.0.0-beta4", "mountAutoSharding 0 1",
        "mountLibp2pPing", "mountLightPushClient", "mountLegacyLightPushClient",
        "addServicePeer " + l6 + " /jiv/ravo/lightpush/3.0.0",
        "addServicePeer " + l6 + " /jiv/ravo/lightpush/2.0.0-beta1", "mountFilterClient",
        "addServicePeer " + f6 + " /jiv/ravo/filter-subscribe/2.0.0-beta1",
        "addServicePeer " + p6 + " /jiv/ravo/peer-exchange/2.0.0-alpha1",
        "mountPeerExchangeClient"}},
      {"services with their rate limits",
       [](RavoConf& c) {
         c.relay = true;
         c.lightPush = true;
         c.peerExchangeService = true;
         c.filterServiceConf = some(FilterServiceConf{7, 300, 9});
         c.rateLimit = parse(std::vector<std::string>{"lightpush:5/1s", "px:3/1m"}).value();
       },
       {"mountMetadata 0 [0]", "mountStoreClient", "mountLegacyStoreClient",
        "mountAutoSharding 0 1", "mountRelay noPxHandler 153600",
        "addSignedShardsValidator protected[] 0", "mountLibp2pPing",
        "mountLightPush limit=5/1000ms", "mountLegacyLightPush limit=5/1000ms",
        "mountLightPushClient", "mountLegacyLightPushClient",
        "mountFilter 300s 7 9 120s limit=30/60000ms", "mountFilterClient",
        "mountPeerExchange some(0) limit=3/60000ms", "mountPeerExchangeClient"}},
      {"a protected shard outside the subscribed shards",
       [](RavoConf& c) {
         c.relay = true;
         c.shardingConf = ShardingConf::staticSharding();
         c.subscribeShards = {0, 2};
         c.protectedShards = {ProtectedShard{5, skKeyOf("p5")}, ProtectedShard{2, skKeyOf("p2")}};
       },
       with({"mountMetadata 0 [0,2]", "mountStoreClient", "mountLegacyStoreClient",
             "mountRelay noPxHandler 153600", "addSignedShardsValidator protected[2] 0"},
            common)},
      {"store-sync peer that does not parse",
       [](RavoConf& c) {
         c.remoteStoreNode = some(std::string("abc"));
         c.storeServiceConf = some(StoreServiceConf{true, "sqlite://:memory:", false, false, 1, "",
                                                    false, some(StoreSyncConf{3600, 300, 20})});
       },
       {"mountMetadata 0 [0]", "newArchiveDriver sqlite://:memory: false true 1",
        "newRetentionPolicy ", "mountArchive", "mountStore" + unlimited,
        "mountStoreSync 0 [0] [] 3600 300 20"},
       "failed to set node ravo store-sync peer: " +
           parsePeerInfo(std::string_view("abc")).error()},
      {"lightpush peer that does not parse",
       [](RavoConf& c) { c.remoteLightPushNode = some(std::string("abc")); },
       {"mountMetadata 0 [0]", "mountStoreClient", "mountLegacyStoreClient",
        "mountAutoSharding 0 1", "mountLibp2pPing", "mountLightPushClient",
        "mountLegacyLightPushClient"},
       "failed to set node ravo lightpush peer: " + parsePeerInfo(std::string_view("abc")).error()},
      {"filter peer that does not parse",
       [](RavoConf& c) { c.remoteFilterNode = some(std::string("abc")); },
       with({"mountMetadata 0 [0]", "mountStoreClient", "mountLegacyStoreClient",
             "mountAutoSharding 0 1"},
            {"mountLibp2pPing", "mountLightPushClient", "mountLegacyLightPushClient",
             "mountFilterClient"}),
       "failed to set node ravo filter peer: " + parsePeerInfo(std::string_view("abc")).error()},
      {"peer-exchange peer that does not parse",
       [](RavoConf& c) { c.remotePeerExchangeNode = some(std::string("abc")); },
       with({"mountMetadata 0 [0]", "mountStoreClient", "mountLegacyStoreClient",
             "mountAutoSharding 0 1"},
            {"mountLibp2pPing", "mountLightPushClient", "mountLegacyLightPushClient",
             "mountFilterClient"}),
       "failed to set node ravo peer-exchange peer: " +
           parsePeerInfo(std::string_view("abc")).error()},
      {"legacy store peer that does not parse",
       [](RavoConf& c) { c.remoteStoreNode = some(std::string("abc")); },
       {"mountMetadata 0 [0]", "mountStoreClient"},
       "failed to set node ravo store peer: " + parsePeerInfo(std::string_view("abc")).error()},
      {"store service with every part",
       [&](RavoConf& c) {
         c.remoteStoreNode = some(store);
         c.storeServiceConf =
             some(StoreServiceConf{true, "sqlite://:memory:", false, false, 1, "none", true, {}});
       },
       with({"mountMetadata 0 [0]", "newArchiveDriver sqlite://:memory: false true 1",
             "newRetentionPolicy none", "mountArchive", "mountStore" + unlimited,
             "mountStoreClient", "addServicePeer " + s6 + " /jiv/ravo/store-query/3.0.0",
             "mountLegacyStoreClient", "addServicePeer " + s6 + " /jiv/ravo/store/2.0.0-beta4",
             "setupStoreResume", "mountAutoSharding 0 1"},
            common)},
      {"a content topic that does not parse",
       [](RavoConf& c) {
         c.contentTopics = {"/app/1/chat/proto", "bad"};
       },
       {"mountMetadata 0 [0]", "mountStoreClient", "mountLegacyStoreClient",
        "mountAutoSharding 0 1"},
       "Could not get autoshards: Could not parse content topic: " +
           getShard(Sharding{0, 1}, std::string_view("bad")).error()},
  };
  for (const auto& row : rows) {
    calls.lines.clear();
    auto c = conf("127.0.0.2");
    row.change(*c);
    auto env = nodeEnv();
    auto sw = newRavoSwitch(nodeSwitchParams("mount " + row.name, "127.0.0.2"));
    PeerManagerParams params;
    params.rng = testRng("pm");
    auto pm = PeerManager::init(sw, params).value();
    auto node = RavoNode::init({}, nodeRecord(0, {0}), sw, pm, c->rateLimit, testRng("node"));
    node->factories = env.factories;
    builtNodes.push_back(node);
    auto r = waitFor(setupProtocols(node, c, env));
    if (row.error.empty()) {
      EXPECT_TRUE(r.isOk()) << row.name << ": " << r.error();
    } else {
      EXPECT_EQ(r.isErr() ? r.error() : "success", row.error) << row.name;
    }
    EXPECT_EQ(calls.lines, row.calls) << row.name;
  }
}

TEST_F(NodeFactoryTest, StaticShardingWarnsAndAProtectedShardOutsideIsSkipped) {
  LogCapture capture;
  auto c = conf("127.0.0.2");
  c->shardingConf = ShardingConf::staticSharding();
  c->relay = true;
  c->subscribeShards = {0};
  c->protectedShards = {ProtectedShard{5, skKeyOf("p5")}};
  ASSERT_TRUE(setUp(c, nodeEnv()).isOk());
  EXPECT_EQ(logRecords(capture, "Auto sharding is disabled").size(), 1u);
  auto skipped =
      logRecords(capture, "protected shard not in subscribed shards, skipping adding validator");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("\"protectedShard\":5"), std::string::npos) << skipped[0];
  EXPECT_NE(skipped[0].find("/ravo/2/rs/0/0"), std::string::npos) << skipped[0];
  auto shards = logRecords(capture, "Shards created from content topics");
  ASSERT_EQ(shards.size(), 1u);
  EXPECT_NE(shards[0].find("\"shards\":[]"), std::string::npos) << shards[0];
}

// On SQLite the two archives share one file, which the legacy driver migrates
// to its layout; the archive's own migration would convert it.
TEST_F(NodeFactoryTest, TheArchiveDriverMigratesOnlyWhereNoLegacyDriverDoes) {
  // On PostgreSQL the two drivers also share the connection budget.
  struct Row {
    std::string url;
    std::string archiveMigrate;
    std::string legacyBudget, budget;
  };
  for (const Row& row : {Row{"sqlite://a.db", "", "9", "9"},
                         Row{"postgres://u@h/db", " migrate", "4", "5"}}) {
    const std::string& url = row.url;
    calls.lines.clear();
    auto c = conf("127.0.0.2");
    c->storeServiceConf = some(StoreServiceConf{true, url, false, true, 9, "", false, {}});
    auto env = nodeEnv();
    auto fakeDriver = [this](std::string name) {
      return [this, name](std::string u, bool vacuum, bool migrate, int64_t n,
                          FatalErrorHook) -> Future<Result<Rc<RcObject>, std::string>> {
        calls.add(name + " " + u + (vacuum ? " vacuum" : "") + (migrate ? " migrate" : "") + " " +
                  std::to_string(n));
        co_return ok(makeRc<RcObject>());
      };
    };
    env.ops.newArchiveDriver = fakeDriver("archiveDriver");
    env.ops.newLegacyArchiveDriver = fakeDriver("legacyDriver");
    ASSERT_TRUE(setUp(c, env).isOk()) << url;
    auto drivers = callsOf({"archiveDriver", "legacyDriver", "mountLegacy"});
    EXPECT_EQ(drivers, (std::vector<std::string>{
                           "legacyDriver " + url + " migrate " + row.legacyBudget,
                           "mountLegacyArchive",
                           "archiveDriver " + url + row.archiveMigrate + " " + row.budget,
                           "mountLegacyStore limit=0/0ms",
                           "mountLegacyStoreClient", "mountLegacyLightPushClient"}))
        << url;
  }
}

TEST_F(NodeFactoryTest, ARaisingLightpushMountStopsBeforeTheLegacyOne) {
  auto c = conf("127.0.0.2");
  c->lightPush = true;
  auto env = nodeEnv();
  env.ops.mountLightPush = [](Rc<RavoNode>, RateLimitSetting) -> Future<void> {
    throw ValueError("no push today");
  };
  auto r = setUp(c, env);
  ASSERT_TRUE(r.isErr());
  EXPECT_EQ(r.error(),
            "Mounting protocols failed: failed to mount ravo lightpush protocol: no push today");
  EXPECT_TRUE(callsOf({"mountLegacyLightPush"}).empty());
}

TEST_F(NodeFactoryTest, GetAutoshardsMapsTopicsInOrder) {
  auto node = makeNode("auto").node;
  EXPECT_EQ(getAutoshards(*node, {"/app/1/chat/proto"}).error(),
            "Static sharding used, cannot get shards from content topics");
  ASSERT_TRUE(mountAutoSharding(*node, 1, 8).isOk());
  EXPECT_TRUE(getAutoshards(*node, {}).value().empty());
  auto a = getShard(Sharding{1, 8}, std::string_view("/app/1/chat/proto")).value();
  auto shards = getAutoshards(*node, {"/app/1/chat/proto", "/app/1/chat/proto"}).value();
  EXPECT_EQ(shards, (std::vector<RelayShard>{a, a}));
}

TEST_F(NodeFactoryTest, HandlePeerExchangeAddsOnlyPeersWithRecords) {
  LogCapture capture;
  auto node = makeNode("px").node;
  auto before = peers(*node->sw->peerStore).size();
  handlePeerExchange(
      *node, peerIdOf("pruner"), "/ravo/2/rs/0/0",
      {RoutingRecord{peerIdOf("a"), std::nullopt}, RoutingRecord{peerIdOf("b"), std::nullopt}});
  auto records = logRecords(capture, "adding exchanged peers");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"numPeers\":0"), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("\"topic\":\"/ravo/2/rs/0/0\""), std::string::npos);
  EXPECT_EQ(peers(*node->sw->peerStore).size(), before);
}

// One host on 127.0.0.3 answers relay peer exchange over TCP with fresh signed
// records, PRUNE after PRUNE, as fast as the router takes them (its address's
// budget per heartbeat), until it has named four times the store's capacity.
// The peers it names are charged to its address: the store stays within its
// capacity and the host within its share, rows of the peer storage included,
// while the peers an honest host on 127.0.0.4 named and a peer of the node's
// host stay.
TEST_F(NodeFactoryTest, ExchangedPeersOfOneHostStayWithinItsShareOfTheStore) {
  constexpr int64_t Capacity = 32;
  constexpr size_t Flood = 4 * Capacity;
  constexpr int PerPrune = static_cast<int>(MaxPeerExchangePerPrune);
  TempDir dir;
  Rc<RavoNode> node = makeNode("px relay", "127.0.0.2").node;
  PeerStore& store = *node->sw->peerStore;
  store.capacity = Capacity;
  const int64_t share = store.rememberedPerAddress();
  auto storage = RavoPeerStorage::init(SqliteDatabase::init(dir.file("peers.db")).value()).value();
  node->peerManager->storage = storage;

  PeerId flooder;
  std::unordered_set<PeerId> flooded;  // the peers the flooding host named, as handed over
  size_t peak = 0;                     // the most peers the store held after a PRUNE
  RoutingRecordsHandler handler = [&](const PeerId& peer, const std::string& topic,
                                      const std::vector<RoutingRecord>& records) {
    if (peer == flooder)
      for (const auto& r : records) flooded.insert(r.peerId);
    handlePeerExchange(*node, peer, topic, records);
    peak = std::max(peak, store.peerCount());
  };
  ASSERT_TRUE(waitFor(mountRelay(node, handler, DefaultMaxMessageSize)).isOk());
  waitFor(node->sw->start());
  const MultiAddress target = node->sw->peerInfo->listenAddrs[0];

  // A PRUNE offering the peers of `count` fresh keys, each with its signed record.
  auto offering = [](const std::string& label, int count, std::vector<PeerId>* named) {
    ControlPrune prune{"/ravo/2/rs/0/0", {}, 0};
    for (int i = 0; i < count; ++i) {
      PrivateKey key = testKey(label + " " + std::to_string(i));
      const PeerId id = PeerId::init(key).value();
      prune.peers.push_back(PeerInfoMsg{id, signedRecord(key)});
      if (named) named->push_back(id);
    }
    RPCMsg rpc;
    rpc.control = ControlMessage{};
    rpc.control->prune = {std::move(prune)};
    return rpc;
  };
  auto own = remotePeer("the host's own");
  node->peerManager->addPeer(*own);
  auto honest = waitFor(HostilePeer::join(target, "127.0.0.4", "px honest teller"));
  std::vector<PeerId> told;
  waitFor(honest->send(offering("honest", 3, &told)));
  ASSERT_TRUE(eventually([&] { return store.held.contains(told.back()); }));

  auto flooding = waitFor(HostilePeer::join(target, "127.0.0.3", "px flooder"));
  flooder = flooding->id;
  const double forgotten = sampleOf("libp2p_peerstore_forgotten_for_address",
                                    "libp2p_peerstore_forgotten_for_address_total");
  const Moment until = now() + seconds(20);
  for (int frame = 0; flooded.size() < Flood && now() < until; ++frame) {
    waitFor(flooding->send(offering("flood " + std::to_string(frame), PerPrune, nullptr)));
    waitFor(sleepAsync(milliseconds(100)));
  }
  ASSERT_GE(flooded.size(), Flood);

  size_t floodHeld = 0, floodRows = 0, rows = 0;
  for (const auto& id : flooded) floodHeld += store.held.contains(id);
  ASSERT_TRUE(storage
                  ->getAll([&](Rc<RemotePeerInfo> p) {
                    ++rows;
                    floodRows += flooded.contains(p->peerId);
                  })
                  .isOk());
  std::cout << "[ figures  ] " << flooded.size() << " fresh peers named by one host: the store "
            << "held at most " << peak << " peers (capacity " << Capacity << "), " << floodHeld
            << " of them and " << floodRows << " stored rows (share " << share << ")\n";
  // The queue of disconnected peers within the capacity; beside it only the
  // host's own peer and the two hosts' connections.
  EXPECT_LE(static_cast<int64_t>(store.toClean.size()), Capacity);
  EXPECT_LE(static_cast<int64_t>(peak), Capacity + 3);
  EXPECT_LE(static_cast<int64_t>(floodHeld), share);
  EXPECT_LE(static_cast<int64_t>(floodRows), share);
  // Every peer held has its row, and no row outlives its peer.
  EXPECT_EQ(rows, store.peerCount());
  EXPECT_GE(sampleOf("libp2p_peerstore_forgotten_for_address",
                     "libp2p_peerstore_forgotten_for_address_total") -
                forgotten,
            static_cast<double>(Flood) - static_cast<double>(share));
  for (const auto& id : told) EXPECT_TRUE(store.held.contains(id));
  EXPECT_TRUE(store.held.contains(own->peerId));

  waitFor(flooding->leave());
  waitFor(honest->leave());
  ASSERT_TRUE(eventually([&] { return node->sw->connManager->getConnections().empty(); }));
}

TEST_F(NodeFactoryTest, AFatalErrorReachesTheHookAndTheProcessLivesOn) {
  LogCapture capture;
  std::vector<std::string> seen;
  onFatalErrorAction([&seen](const std::string& m) { seen.push_back(m); }, "db gone");
  EXPECT_EQ(seen, std::vector<std::string>{"db gone"});
  auto records = logRecords(capture, "Unrecoverable error occurred");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"error\":\"db gone\""), std::string::npos);
  onFatalErrorAction({}, "no hook");
  EXPECT_EQ(logRecords(capture, "Unrecoverable error occurred").size(), 2u);
}

TEST_F(NodeFactoryTest, TheClientIdNamesTheBuild) {
  EXPECT_EQ(clientId().rfind("velnar-", 0), 0u);
  EXPECT_GT(clientId().size(), 7u);
}

// ---- start ----

TEST_F(NodeFactoryTest, StartNodeDialsAsksAndStartsLoopsByConfiguration) {
  struct Row {
    std::string name;
    std::function<void(RavoConf&)> change;
    std::vector<RemotePeerInfoRef> bootstrap;
    std::vector<std::string> calls;
  };
  auto boot = std::vector<RemotePeerInfoRef>{remotePeer("boot")};
  const std::vector<Row> rows = {
      {"nothing to dial", [](RavoConf&) {}, {}, {"startNode", "startPeerExchangeLoop"}},
      {"static and bootstrap",
       [](RavoConf& c) {
         c.staticNodes = {"/ip4/127.0.0.9/tcp/1/p2p/" + toString(peerIdOf("static"))};
       },
       boot,
       {"startNode",
        "connectToNodeTexts [/ip4/127.0.0.9/tcp/1/p2p/" + toString(peerIdOf("static")) + "] static",
        "connectToPeers peers=1 dynamic bootstrap", "startPeerExchangeLoop"}},
      {"peer exchange once, discv5 on",
       [this](RavoConf& c) {
         c.remotePeerExchangeNode = some(peerText("px"));
         c.discv5Conf = some(Discv5Conf{});
       },
       {},
       {"startNode", "fetchPeerExchangePeers 5"}},
      {"relay starts the peer manager",
       [](RavoConf& c) {
         c.relay = true;
         c.peerExchangeDiscovery = false;
       },
       {},
       {"startNode", "startPeerManager"}},
  };
  for (const auto& row : rows) {
    auto c = conf("127.0.0.2");
    row.change(*c);
    auto env = nodeEnv();
    env.ops.connectToNodeTexts = journalled(
        &calls, "connectToNodeTexts",
        decltype(env.ops.connectToNodeTexts)([](Rc<RavoNode>, std::vector<std::string>,
                                                std::string) -> Future<void> { co_return; }));
    env.ops.connectToPeers = journalled(
        &calls, "connectToPeers",
        decltype(env.ops.connectToPeers)([](Rc<RavoNode>, std::vector<RemotePeerInfoRef>,
                                            std::string) -> Future<void> { co_return; }));
    auto node = setUp(c, env);
    ASSERT_TRUE(node.isOk()) << node.error();
    calls.lines.clear();
    auto r = waitFor(startNode(node.value(), c, row.bootstrap, env));
    EXPECT_TRUE(r.isOk()) << row.name << ": " << r.error();
    EXPECT_EQ(calls.lines, row.calls) << row.name;
  }
}

TEST_F(NodeFactoryTest, StartNodeFailuresEndTheStart) {
  LogCapture capture;
  auto c = conf("127.0.0.2");
  c->staticNodes = {"x"};
  auto env = nodeEnv();
  env.ops.connectToNodeTexts = [](Rc<RavoNode>, std::vector<std::string>,
                                  std::string) -> Future<void> { throw ValueError("dial broke"); };
  auto node = setUp(c, env);
  ASSERT_TRUE(node.isOk());
  calls.lines.clear();
  auto r = waitFor(startNode(node.value(), c, {remotePeer("boot")}, env));
  EXPECT_EQ(r.error(), "failed to connect to static nodes: dial broke");
  EXPECT_EQ(calls.lines, std::vector<std::string>{"startNode"});

  // A failed peer-exchange request is logged and the start goes on.
  c->staticNodes.clear();
  c->relay = true;
  auto env2 = nodeEnv();
  env2.ops.connectToPeers = [](Rc<RavoNode>, std::vector<RemotePeerInfoRef>,
                               std::string) -> Future<void> { co_return; };
  auto c2 = conf("127.0.0.3");
  c2->relay = true;
  c2->remotePeerExchangeNode = some(peerText("px"));
  env2.ops.fetchPeerExchangePeers = journalled(
      &calls, "fetchPeerExchangePeers",
      decltype(env2.ops.fetchPeerExchangePeers)(
          [](Rc<RavoNode>, uint64_t) -> Future<Result<int64_t, PeerExchangeResponseStatus>> {
            co_return err(PeerExchangeResponseStatus{PeerExchangeResponseStatusCode::BAD_RESPONSE,
                                                     some(std::string("nothing to give"))});
          }));
  auto node2 = setUp(c2, env2);
  ASSERT_TRUE(node2.isOk()) << node2.error();
  calls.lines.clear();
  r = waitFor(startNode(node2.value(), c2, {}, env2));
  EXPECT_TRUE(r.isOk()) << r.error();
  EXPECT_EQ(calls.lines[1],
            "fetchPeerExchangePeers " + std::to_string(node2.value()->ravoRelay->parameters.d));
  EXPECT_EQ(logRecords(capture, "error while fetching peers from peer exchange").size(), 1u);
}

}  // namespace
}  // namespace ravo::testing
