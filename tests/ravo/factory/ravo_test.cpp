/*
 * Drives the application through creation, start, running updates and stop, mostly against the
 * fixture's fakes. The fakes write each call into a shared journal, calls.lines, and many tests
 * clear it after construction and then compare the order of what follows. A script in the fixture
 * decides which fake fails and with what text, so a test must reset it before it builds another
 * application. Tests that set realNetwork, or that use defaultAppEnv, work with real parts
 * instead. Asynchronous steps advance only while a test runs the loop, through waitFor, steps or
 * eventually.
 */
#include "ravo/factory/ravo.h"

#include <gtest/gtest.h>

#include "js_peer.h"
#include "libp2p/protocols/connectivity/autonat/service.h"
#include "libp2p/services/hpservice.h"
#include "ravo/common/databases/temp_dir.h"
#include "ravo/factory/app_fixture.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/health_monitor/node_health_monitor.h"
#include "ravo/ravo_enr/multiaddr.h"
#include "test_support.h"

namespace ravo::testing {
namespace {

// The DNS retry loop's clock: each sleep is journalled and waits until the
// test lets it go.
struct TestSleep {
  // Borrowed, not owned: the journal has to outlive this clock.
  Journal* journal;
  Rc<AsyncEvent> wake = makeRc<AsyncEvent>();
  // The returned function keeps a pointer to this object, so the clock must outlive the
  // application that sleeps on it. Tests therefore declare it before the application, which is
  // then destroyed first.
  RetrySleep sleep() {
    return [this](Duration d) -> Future<void, CancelOnly> {
      // Whole seconds are written, by integer division: a delay of 30 seconds gives "sleep 30s",
      // and a fraction of a second would be dropped.
      journal->add("sleep " + std::to_string(d.nanos() / 1'000'000'000) + "s");
      // The event is cleared before the wait, so each sleep needs its own fire(). Without this, an
      // event fired for an earlier sleep would let the next one pass at once.
      wake->clear();
      return wake->wait();
    };
  }
};

// Adds to the shared application fixture a configuration with many services on, a checked way to
// create an application, and a filtered view of the journal.
class RavoTest : public AppTest {
 protected:
  // A configuration with every service of the start and stop sequences on.
  RavoConfRef fullConf(const std::string& ip = "127.0.0.2") {
    auto c = conf(ip);
    c->relay = true;
    c->dnsDiscoveryConf = some(DnsDiscoveryConf{
        "enrtree://AM5FCQLWIZX2QFPNJAP7VUERCCRNGRHWZG3YYHIUV7BVDQ5FDPRT2@nodes.example.org",
        {parseIpAddress("127.0.0.1")}});
    c->discv5Conf = some(Discv5Conf{{}, 9000, 10, 2, 1, false});
    c->restServerConf = some(RestServerConf{{}, parseIpAddress("127.0.0.1"), 8645, false, 50});
    c->metricsServerConf = some(MetricsServerConf{parseIpAddress("127.0.0.1"), 8008, false});
    c->p2pReliability = true;
    // Reliability mode, switched on in the line above, is refused without a store node, so the two
    // settings belong together.
    c->remoteStoreNode = some("/ip4/127.0.0.1/tcp/60000/p2p/" + toString(peerIdOf("store")));
    return c;
  }
  // Creates the application and records a test failure with the error text if that does not work.
  // A function that returns a value cannot use ASSERT, so it returns null instead, and callers
  // check the pointer before they use it.
  Rc<Ravo> made(RavoConfRef c, AppEnv env, Rc<AppCallbacks> callbacks = nullptr) {
    auto r = create(c, std::move(env), callbacks);
    EXPECT_TRUE(r.isOk()) << r.error();
    return r.isOk() ? r.value() : nullptr;
  }
  // Journal lines that start with one of these belong to the start and stop sequences. Other calls
  // are left out, so the order tests do not depend on them.
  const std::vector<std::string> sequencePrefixes = {
      "dns.",  "startNode", "discv5.",  "delivery.", "health.",
      "rest.", "metrics.",  "stopNode", "sleep",          "connectToPeers"};
  std::vector<std::string> sequence() const {
    std::vector<std::string> out;
    for (const auto& line : calls.lines)
      for (const auto& p : sequencePrefixes)
        if (line.rfind(p, 0) == 0) {
          // The break that follows keeps a line from being added twice if it matches more than one
          // prefix. The journal's order is kept.
          out.push_back(line);
          break;
        }
    return out;
  }
};

// ---- availability ----

TEST_F(RavoTest, EachFeatureThisBuildLacksIsRefusedBeforeAnythingIsBuilt) {
  LogCapture capture;
  // Each row switches on one feature in the configuration and removes the part that provides it
  // from the environment.
  struct Row {
    std::function<void(RavoConf&)> change;
    std::function<void(AppEnv&)> lack;
    std::string feature;
  };
  const std::vector<Row> rows = {
      {[](RavoConf& c) { c.circuitRelayClient = true; },
       [](AppEnv& e) { e.services.newCircuitRelay = {}; }, "circuit relay"},
      {[](RavoConf& c) { c.storeServiceConf = some(StoreServiceConf{}); },
       [](AppEnv& e) { e.node.factories.store = {}; }, "store"},
      {[](RavoConf& c) {
         c.storeServiceConf = some(StoreServiceConf{});
         c.storeServiceConf.value().supportV2 = true;
       },
       [](AppEnv& e) { e.node.ops.newLegacyArchiveDriver = {}; }, "legacy store"},
      {[](RavoConf& c) {
         c.storeServiceConf = some(StoreServiceConf{});
         c.storeServiceConf.value().storeSyncConf = some(StoreSyncConf{3600, 300, 20});
       },
       [](AppEnv& e) { e.node.factories.syncReconciliation = {}; }, "store synchronisation"},
      {[](RavoConf& c) {
         c.storeServiceConf = some(StoreServiceConf{});
         c.storeServiceConf.value().resume = true;
       },
       [](AppEnv& e) { e.node.factories.storeResume = {}; }, "store resume"},
      {[](RavoConf& c) {
         c.relay = true;
         c.rendezvous = true;
       },
       [](AppEnv& e) { e.node.factories.rendezvous = {}; }, "rendezvous"},
      {[](RavoConf& c) { c.rlnRelayConf = some(rlnConf()); },
       [](AppEnv& e) { e.node.factories.rlnRelay = {}; }, "RLN relay"},
      {[](RavoConf& c) { c.lightPush = true; }, [](AppEnv& e) { e.node.factories.lightpush = {}; },
       "lightpush"},
      {[](RavoConf& c) { c.filterServiceConf = some(FilterServiceConf{}); },
       [](AppEnv& e) { e.node.factories.filter = {}; }, "filter"},
      {[](RavoConf& c) { c.peerExchangeService = true; },
       [](AppEnv& e) { e.node.factories.peerExchange = {}; }, "peer exchange"},
      {[](RavoConf& c) { c.p2pReliability = true; },
       [](AppEnv& e) { e.services.newDeliveryMonitor = {}; },
       "delivery monitor (reliability mode)"},
  };
  for (const auto& row : rows) {
    // Journal and log are shared by the rows, so both are emptied before each one.
    calls.lines.clear();
    capture.clear();
    auto c = conf("127.0.0.2");
    row.change(*c);
    auto env = appEnv();
    // The legacy archive driver is filled in from the ordinary one before the row removes its
    // part. The order matters: the legacy store row empties this very field, and the assignment
    // would otherwise put it back.
    env.node.ops.newLegacyArchiveDriver = env.node.ops.newArchiveDriver;
    row.lack(env);
    auto r = create(c, env);
    ASSERT_TRUE(r.isErr()) << row.feature;
    EXPECT_EQ(r.error(), row.feature + " is not available in this build");
    // The refusal comes after the log set-up and before any other journalled call, so no part of a
    // node has been built by then.
    EXPECT_EQ(calls.lines, std::vector<std::string>{"setupLog 3 0"}) << row.feature;
    EXPECT_FALSE(capture.json().empty()) << "the configuration log";
  }
}

// Asks both questions of a full environment: missingParts looks at the environment alone, while
// checkAvailability compares it with what the configuration switches on.
TEST_F(RavoTest, WithEveryPartFilledNothingIsMissing) {
  auto env = appEnv();
  env.node.ops.newLegacyArchiveDriver = env.node.ops.newArchiveDriver;
  EXPECT_TRUE(missingParts(env).empty());
  auto c = fullConf();
  c->circuitRelayClient = true;
  c->webSocketConf = some(WebSocketConf{});
  c->storeServiceConf = some(StoreServiceConf{});
  c->storeServiceConf.value().supportV2 = true;
  c->storeServiceConf.value().resume = true;
  c->storeServiceConf.value().storeSyncConf = some(StoreSyncConf{3600, 300, 20});
  c->rendezvous = true;
  c->rlnRelayConf = some(rlnConf());
  c->lightPush = true;
  c->filterServiceConf = some(FilterServiceConf{});
  c->peerExchangeService = true;
  c->mixConf = some(makeRc<MixConf>());
  c->p2pReliability = true;
  EXPECT_TRUE(checkAvailability(*c, env).isOk());
}

TEST_F(RavoTest, TheRealBuildNamesWhatItLacks) {
  auto env = defaultAppEnv();
  auto missing = missingParts(env);
  EXPECT_TRUE(missing.empty());
  // The light protocols of this build are all there, services and clients,
  // and so are the monitors and AutoNAT.
  for (std::string part : {"AutoNAT", "metadata", "store client", "legacy store client",
                           "lightpush client", "legacy lightpush client",
                           "filter client", "peer exchange client",
                           "health and online monitors with the keep-alive"})
    EXPECT_EQ(std::find(missing.begin(), missing.end(), part), missing.end()) << part;
  // The configuration grows step by step and is checked again after each addition, so a failing
  // line points to the feature added just before it.
  auto c = conf();
  StoreServiceConf store;
  store.resume = true;
  store.supportV2 = true;
  c->storeServiceConf = some(store);
  c->lightPush = true;
  c->filterServiceConf = some(FilterServiceConf{});
  c->peerExchangeService = true;
  c->relay = true;
  c->rendezvous = true;
  EXPECT_TRUE(checkAvailability(*c, env).isOk()) << "the legacy store is part of this build";
  c->discv5Conf = some(Discv5Conf{});
  EXPECT_TRUE(checkAvailability(*c, env).isOk()) << "discv5 is part of this build";
  c->mixConf = some(makeRc<MixConf>());
  EXPECT_TRUE(checkAvailability(*c, env).isOk()) << "the mixnet is part of this build";
  c->metricsServerConf = some(MetricsServerConf{parseIpAddress("127.0.0.1"), 8008, true});
  EXPECT_TRUE(checkAvailability(*c, env).isOk()) << "the metrics server is part of this build";
  EXPECT_TRUE(env.services.startMetricsServerAndLogging);
  LogCapture capture;
  auto fake = appEnv();
  // Neither of these two parts leads to a refusal. The application is still created, and a single
  // log record lists what is absent.
  fake.node.factories.legacyStoreClient = {};
  fake.services.getAutonatService = {};
  made(conf("127.0.0.2"), fake);
  auto records = logRecords(capture, "running without parts this build does not have");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"missing\":[\"AutoNAT\",\"legacy store client\"]"), std::string::npos)
      << records[0];
}

TEST_F(RavoTest, ADefaultNodeServesAutonatAndRunsItsReachabilityService) {
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  auto env = defaultAppEnv();
  // Emptied so that the program's own log set-up does not replace the level and the capture this
  // test has put in place.
  env.setupLog = {};
  auto app = made(conf("127.0.0.2"), env);
  ASSERT_TRUE(app);
  const auto& sw = app->node->sw;
  const auto& protos = sw->peerInfo->protocols;
  EXPECT_NE(std::find(protos.begin(), protos.end(), "/libp2p/autonat/1.0.0"), protos.end());
  ASSERT_EQ(sw->services.size(), 1u);
  // The cast gives null if the switch runs some other kind of service, such as the fixture's fake,
  // and the check below then stops the test.
  auto* service = dynamic_cast<AutonatService*>(sw->services[0].get());
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->scheduleInterval, some(seconds(30)));
  EXPECT_FALSE(service->askNewConnectedPeers);
  EXPECT_EQ(service->numPeersToAsk, 3);
  EXPECT_EQ(service->maxQueueSize(), 3);
  // An exact comparison of doubles holds here because the same literal is stored and read back
  // without arithmetic.
  EXPECT_EQ(service->minConfidence(), 0.7);
  EXPECT_EQ(service->dialTimeout, seconds(30));
  EXPECT_TRUE(service->enableAddressMapper);
  EXPECT_TRUE(
      logRecords(capture, "AutoNAT is not available in this build, the switch runs without it")
          .empty());
}

TEST_F(RavoTest, ADefaultRelayClientNodeRunsHolePunchingOverAutonatAndAutoRelay) {
  auto env = defaultAppEnv();
  env.setupLog = {};
  auto c = conf("127.0.0.2");
  c->circuitRelayClient = true;
  EXPECT_TRUE(checkAvailability(*c, env).isOk());
  auto app = made(c, env);
  ASSERT_TRUE(app);
  const auto& sw = app->node->sw;
  // AutoNAT and AutoRelay both run, but the switch sees a single service: the hole punching
  // service holds the other two.
  ASSERT_EQ(sw->services.size(), 1u);
  auto* hp = dynamic_cast<HPService*>(sw->services[0].get());
  ASSERT_NE(hp, nullptr);
  EXPECT_NE(dynamic_cast<AutonatService*>(hp->autonatService.get()), nullptr);
  ASSERT_TRUE(hp->autoRelayService);
  EXPECT_EQ(hp->autoRelayService->maxNumRelays, 2);
  ASSERT_TRUE(hp->autoRelayService->client);
  EXPECT_TRUE(hp->autoRelayService->client->isClient());
}

// ---- construction ----

TEST_F(RavoTest, AValidationErrorComesUnprefixedAfterLoggingIsSetUp) {
  auto c = conf();
  c->logLevel = LogLevel::DEBUG;
  c->logFormat = LogFormat::JSON;
  c->shardingConf = ShardingConf::autoSharding(1);
  c->subscribeShards = {5};
  auto r = create(c, appEnv());
  ASSERT_TRUE(r.isErr());
  // The text must equal what validate itself returns, so create adds no prefix of its own to
  // validation errors.
  EXPECT_EQ(r.error(), validate(*c).error());
  // The two numbers follow the log level and the log format, DEBUG and JSON here. Nothing after it
  // in the journal means that creation ended at validation.
  EXPECT_EQ(calls.lines, std::vector<std::string>{"setupLog 2 1"});
}

TEST_F(RavoTest, ConstructionFailuresAndTheirTexts) {
  LogCapture capture;
  {
    auto c = conf("127.0.0.2");
    c->restServerConf = some(RestServerConf{});
    // The REST server is already started during create, not in startRavo, so its failure shows up
    // as a creation error.
    services.script.restFails = "address in use";
    auto r = create(c, appEnv());
    EXPECT_EQ(r.error(), "Failed to start essential REST server in Ravo.new: address in use");
    EXPECT_EQ(logRecords(capture, "Starting essential REST server failed").size(), 1u);
    // The script lives in the fixture, so a failure left in it would also hit the blocks that
    // follow.
    services.script.restFails.clear();
  }
  {
    calls.lines.clear();
    auto c = conf("127.0.0.2");
    c->p2pReliability = true;
    auto r = create(c, appEnv());
    EXPECT_EQ(r.error(), "A storenode should be set when reliability mode is on");
    // The ping protocol has been mounted by the time the missing store node is noticed, so this
    // check comes after the node's set-up and not during validation.
    EXPECT_FALSE(callsOf({"mountLibp2pPing"}).empty());
  }
  {
    auto c = conf("127.0.0.2");
    c->p2pReliability = true;
    c->remoteStoreNode = some("/ip4/127.0.0.1/tcp/60000/p2p/" + toString(peerIdOf("store")));
    services.script.deliveryFails = "no send monitor";
    auto r = create(c, appEnv());
    EXPECT_EQ(r.error(), "could not create delivery monitor: no send monitor");
    services.script.deliveryFails.clear();
  }
  {
    auto c = conf("127.0.0.2");
    c->shardingConf = ShardingConf::staticSharding();
    c->subscribeShards = {1024};
    auto r = create(c, appEnv());
    EXPECT_EQ(r.error(),
              "Failed setting up node: failed to create record: could not initialize ENR with "
              "shards");
    EXPECT_EQ(logRecords(capture, "Failed setting up node").size(), 1u);
  }
  {
    auto c = conf("127.0.0.2");
    auto callbacks = makeRc<AppCallbacks>();
    callbacks->relayHandler = [](PubsubTopic, RavoMessage) -> Future<void> { co_return; };
    EXPECT_EQ(create(c, appEnv(), callbacks).error(),
              "Failed setting up app callbacks: Cannot configure relayHandler callback without "
              "Relay mounted");
    // The same callbacks object is used again with the relay handler removed. Otherwise the first
    // check would fail once more and the one for the topic health handler would not be reached.
    callbacks->relayHandler = {};
    callbacks->topicHealthChangeHandler = [](std::string, TopicHealth) -> Future<void> {
      co_return;
    };
    EXPECT_EQ(create(c, appEnv(), callbacks).error(),
              "Failed setting up app callbacks: Cannot configure topicHealthChangeHandler callback "
              "without Relay mounted");
    EXPECT_EQ(logRecords(capture, "Failed setting up app callbacks").size(), 2u);
  }
}

// Covers settings that validate accepts and a later step refuses. Some expected texts are built by
// calling the parser itself, so they follow its wording.
TEST_F(RavoTest, ConfigurationsThatPassValidationButFailLater) {
  struct Row {
    std::function<void(RavoConf&)> change;
    std::string text;
  };
  const std::vector<Row> rows = {
      {[](RavoConf& c) {
         c.shardingConf = ShardingConf::staticSharding();
         c.subscribeShards = {1024};
       },
       "Failed setting up node: failed to create record: could not initialize ENR with shards"},
      {[](RavoConf& c) { c.remoteStoreNode = some(std::string("abc")); },
       "Failed setting up node: Mounting protocols failed: failed to set node ravo store peer: " +
           parsePeerInfo(std::string_view("abc")).error()},
      {[](RavoConf& c) { c.contentTopics = {"bad"}; },
       "Failed setting up node: Mounting protocols failed: Could not get autoshards: Could not "
       "parse content topic: " +
           getShard(Sharding{0, 1}, std::string_view("bad")).error()},
      {[](RavoConf& c) {
         c.relay = true;
         // 2^63 is one more than the largest signed 64-bit number. It fits the configuration's
         // unsigned field, and the relay's mounting refuses it.
         c.maxMessageSizeBytes = uint64_t(1) << 63;
       },
       "Failed setting up node: Mounting protocols failed: failed to mount ravo relay protocol: "
       "max "
       "message size out of range"},
  };
  for (const auto& row : rows) {
    auto c = conf("127.0.0.2");
    c->peerPersistence = false;
    row.change(*c);
    // Without this check a row could pass for the wrong reason, with validation giving the error
    // in place of the later step.
    ASSERT_TRUE(validate(*c).isOk()) << row.text;
    auto r = create(c, appEnv());
    ASSERT_TRUE(r.isErr()) << row.text;
    EXPECT_EQ(r.error(), row.text);
  }
}

TEST_F(RavoTest, CallbacksSubscribeEachShardOnce) {
  LogCapture capture;
  made(conf("127.0.0.2"), appEnv());
  EXPECT_EQ(logRecords(capture, "No external callbacks to be set").size(), 1u);
  made(conf("127.0.0.3"), appEnv(), makeRc<AppCallbacks>());
  // The count is still 1 after the second application: an empty callbacks object counts as given,
  // and only a null one leads to the record.
  EXPECT_EQ(logRecords(capture, "No external callbacks to be set").size(), 1u);

  auto c = conf("127.0.0.4");
  c->relay = true;
  c->shardingConf = ShardingConf::autoSharding(8);
  c->contentTopics = {"/app/1/chat/proto"};
  auto autoShard = getShard(Sharding{0, 8}, std::string_view("/app/1/chat/proto")).value();
  // The same shard is reached three ways: listed twice here and once more through the content
  // topic. It must still end in one subscription, next to the one for shard 7.
  c->subscribeShards = {autoShard.shardId, autoShard.shardId, 7};
  auto callbacks = makeRc<AppCallbacks>();
  callbacks->relayHandler = [](PubsubTopic, RavoMessage) -> Future<void> { co_return; };
  callbacks->connectionChangeHandler = [](PeerId, PeerEventKind) -> Future<void> { co_return; };
  auto app = made(c, appEnv(), callbacks);
  ASSERT_TRUE(app);
  auto topics = app->node->ravoRelay->subscribedTopics();
  std::sort(topics.begin(), topics.end());
  std::vector<std::string> expected = {toString(autoShard), "/ravo/2/rs/0/7"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(topics, expected);
  EXPECT_TRUE(app->node->peerManager->onConnectionChange);

  auto s = conf("127.0.0.5");
  s->relay = true;
  s->shardingConf = ShardingConf::staticSharding();
  // With static sharding and no shards there is nothing to subscribe to. A relay handler is given,
  // yet no topic is added on its behalf.
  s->subscribeShards = {};
  auto quiet = made(s, appEnv(), callbacks);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->node->ravoRelay->subscribedTopics().empty());
}

TEST_F(RavoTest, TheSwitchRunsExactlyOneService) {
  auto app = made(conf("127.0.0.2"), appEnv());
  ASSERT_TRUE(app);
  ASSERT_EQ(app->node->sw->services.size(), 1u);
  EXPECT_EQ(app->node->sw->services[0], services.autonat);
  EXPECT_EQ(services.autonatRng, app->rng);
  // The keys are compared by their raw bytes, which shows that the application runs with the key
  // from its configuration.
  EXPECT_EQ(getRawBytes(app->key).value(), getRawBytes(app->conf->nodeKey).value());
  EXPECT_EQ(callsOf({"circuitRelay"}), std::vector<std::string>{"circuitRelay.new server"});

  calls.lines.clear();
  auto c = conf("127.0.0.3");
  c->circuitRelayClient = true;
  auto client = made(c, appEnv());
  ASSERT_TRUE(client);
  ASSERT_EQ(client->node->sw->services.size(), 1u);
  EXPECT_EQ(client->node->sw->services[0], services.holePunch);
  // In client mode the switch gets the hole punching service, which wraps AutoNAT and AutoRelay.
  // The journal below shows that order too: the relay client and AutoRelay are made first, as the
  // wrapper needs them.
  EXPECT_EQ(services.holePunch->inner1, services.autonat);
  EXPECT_EQ(services.holePunch->inner2, services.autoRelay);
  EXPECT_EQ(callsOf({"circuitRelay", "autoRelay", "holePunch"}),
            (std::vector<std::string>{"circuitRelay.new client", "autoRelay.new 2 client",
                                      "holePunch.new"}));
}

TEST_F(RavoTest, OneGeneratorReachesSetUpAndTheSwitchServices) {
  auto env = appEnv();
  auto rng = testRng("the one");
  env.newRng = [rng] { return rng; };
  HmacDrbgRef seenBySwitch;
  // The original constructor is copied before the field is replaced. The wrapper calls this copy;
  // going through the field would make it call itself.
  auto real = env.node.constructors.newSwitch;
  env.node.constructors.newSwitch = [&seenBySwitch, real](const RavoSwitchParams& p) {
    seenBySwitch = p.rng;
    return real(p);
  };
  auto app = made(conf("127.0.0.2"), env);
  ASSERT_TRUE(app);
  // Generators are compared by reference, so an equal but separate one would not pass. The switch
  // and AutoNAT must draw from the same object as the application.
  EXPECT_EQ(app->rng, rng);
  EXPECT_EQ(seenBySwitch, rng);
  EXPECT_EQ(services.autonatRng, rng);
}

// The relayed addresses go ahead of the node's own, which stay: AutoNAT
// servers dial back only those, so a node that announced nothing else could
// never be found reachable again, and once its reservations end it would
// announce nothing at all.
TEST_F(RavoTest, AReservationPutsTheRelayedAddressesAheadOfTheNodesOwn) {
  auto c = conf("127.0.0.2");
  c->circuitRelayClient = true;
  auto app = made(c, appEnv());
  ASSERT_TRUE(app && services.reservationHandler);
  // This has to be a copy: the handler changes announcedAddresses, and a reference would change
  // along with it.
  const std::vector<MultiAddress> own = app->node->announcedAddresses;
  ASSERT_FALSE(own.empty());
  auto circuit = [](const char* relayIp) {
    return MultiAddress::init(std::string("/ip4/") + relayIp + "/tcp/4001/p2p/" +
                              toString(peerIdOf(relayIp)) + "/p2p-circuit")
        .value();
  };
  auto plus = [&own](std::vector<MultiAddress> front) {
    front.insert(front.end(), own.begin(), own.end());
    return front;
  };
  // No discovery service is set yet. The addresses are still updated, and no call to discv5 is
  // made.
  services.reservationHandler({circuit("127.0.0.9")});
  EXPECT_EQ(app->node->announcedAddresses, plus({circuit("127.0.0.9")}));
  EXPECT_TRUE(callsOf({"discv5."}).empty());
  // The application has not been started, so the fake is put in by hand to see the updates that go
  // to discovery.
  app->ravoDiscv5 = makeRc<FakeDiscv5>(&calls, &services.script);
  // A new list replaces the old relayed addresses, not the node's own.
  services.reservationHandler({circuit("127.0.0.10"), circuit("127.0.0.11")});
  EXPECT_EQ(app->node->announcedAddresses, plus({circuit("127.0.0.10"), circuit("127.0.0.11")}));
  // An empty list means that no reservation is left, and the node is back to exactly its own
  // addresses.
  services.reservationHandler({});
  EXPECT_EQ(app->node->announcedAddresses, own);
  // Two updates for three reservations, as the first one came before the fake was set. The number
  // is that of the whole announced list: the node's own plus two relayed ones, then only its own.
  EXPECT_EQ(callsOf({"discv5."}),
            (std::vector<std::string>{"discv5.updateAnnouncedMultiAddress " +
                                          std::to_string(own.size() + 2),
                                      "discv5.updateAnnouncedMultiAddress " +
                                          std::to_string(own.size())}));
  app->ravoDiscv5 = nullptr;
}

// ---- start and stop ----

TEST_F(RavoTest, StartAndStopRunInTheirOrders) {
  auto app = made(fullConf(), appEnv());
  ASSERT_TRUE(app);
  // Construction writes to the journal as well. It is emptied here so that the comparison below
  // begins with the start.
  calls.lines.clear();
  auto started = waitFor(startRavo(app));
  ASSERT_TRUE(started.isOk()) << started.error();
  // DNS is read before the node starts, and discovery is set up after it. READY is reported last,
  // once the metrics server is up.
  EXPECT_EQ(sequence(),
            (std::vector<std::string>{
                "dns.read " + app->conf->dnsDiscoveryConf.value().enrTreeUrl, "startNode",
                "discv5.setup", "discv5.setRecordHook", "discv5.start", "delivery.start",
                "health.start", "rest.protocolSupport discv5", "metrics.start 0", "health.READY"}));
  EXPECT_EQ(services.discv5Setup->listenIp, app->conf->endpointConf.p2pListenAddress);
  EXPECT_EQ(services.discv5Setup->rng, app->rng);

  calls.lines.clear();
  LogCapture capture;
  ASSERT_TRUE(waitFor(startRavo(app)).isOk());
  // Starting a running node succeeds but does nothing: no call is journalled, only a log record is
  // written.
  EXPECT_TRUE(calls.lines.empty());
  EXPECT_EQ(logRecords(capture, "startRavo: ravo node already started").size(), 1u);

  waitFor(stop(app));
  // The stop is not the start in reverse. SHUTTING_DOWN is announced before anything goes down,
  // the health monitor is stopped only after the node, and the REST server goes last.
  EXPECT_EQ(sequence(),
            (std::vector<std::string>{"health.SHUTTING_DOWN", "metrics.stop", "discv5.stop",
                                      "delivery.stop", "stopNode", "health.stop", "rest.stop"}));
  EXPECT_FALSE(app->node->started);
}

TEST_F(RavoTest, EachStartStepsErrorEndsTheStart) {
  // A row makes one step fail, either through the script or by replacing a function in the
  // environment. A replaced function does not write to the journal, so lastCall is then the step
  // before it.
  struct Row {
    std::function<void(ServiceScript&, AppEnv&)> fail;
    std::string text;
    std::string lastCall;
  };
  const std::vector<Row> rows = {
      {[](ServiceScript&, AppEnv& e) {
         e.node.ops.startNode = [](Rc<RavoNode>) -> Future<void> { throw ValueError("no start"); };
       },
       "error while calling startNode: failed to start ravo node: no start", "dns.read"},
      {[](ServiceScript&, AppEnv& e) {
         e.services.setupDiscoveryV5 = [](Discv5Setup) -> Result<Rc<Discv5Port>, std::string> {
           return err(std::string("bitsPerHop must be at least 1"));
         };
       },
       "failed to start ravo discovery v5: bitsPerHop must be at least 1", "startNode"},
      {[](ServiceScript& s, AppEnv&) { s.discv5StartFails = "failed to open udp port: busy"; },
       "failed to start ravo discovery v5: failed to open udp port: busy", "discv5.start"},
      {[](ServiceScript& s, AppEnv&) { s.healthStartFails = "keep alive"; },
       "failed to start health monitor: keep alive", "health.start"},
      {[](ServiceScript& s, AppEnv&) { s.restSupportFails = "no routes"; },
       "Starting protocols support REST server failed: no routes", "rest.protocolSupport discv5"},
      {[](ServiceScript& s, AppEnv&) { s.metricsFails = "port taken"; },
       "Starting monitoring and external interfaces failed: port taken", "metrics.start 0"},
  };
  // Each row gets a loopback address of its own, counting up from 127.0.0.2.
  int n = 2;
  for (const auto& row : rows) {
    // Clears the failure that the row before has set, so that only the current one is in force.
    services.script = ServiceScript{};
    auto env = appEnv();
    row.fail(services.script, env);
    auto app = made(fullConf("127.0.0." + std::to_string(n++)), env);
    ASSERT_TRUE(app);
    calls.lines.clear();
    auto r = waitFor(startRavo(app));
    ASSERT_TRUE(r.isErr()) << row.text;
    EXPECT_EQ(r.error(), row.text);
    auto seq = sequence();
    ASSERT_FALSE(seq.empty());
    // A prefix is enough, because some journal lines carry more text, such as the tree's URL after
    // "dns.read". As this is the last entry, no later start step has run.
    EXPECT_EQ(seq.back().rfind(row.lastCall, 0), 0u) << seq.back();
  }
}

TEST_F(RavoTest, StopBeforeStartRunsInFull) {
  LogCapture capture;
  auto c = conf("127.0.0.2");
  c->restServerConf = some(RestServerConf{});
  auto app = made(c, appEnv());
  ASSERT_TRUE(app);
  calls.lines.clear();
  waitFor(stop(app));
  EXPECT_EQ(logRecords(capture, "stop: attempting to stop node that isn't running").size(), 1u);
  // Stop does not depend on a start before it. Metrics, discv5 and delivery are missing from the
  // list because this configuration does not use them.
  EXPECT_EQ(sequence(), (std::vector<std::string>{"health.SHUTTING_DOWN", "stopNode", "health.stop",
                                                  "rest.stop"}));
}

TEST_F(RavoTest, AFailedDnsReadIsRetriedOnTheTestClock) {
  LogCapture capture;
  TestSleep clock{&calls};
  auto env = appEnv();
  env.sleep = clock.sleep();
  auto boot = remotePeer(
      "boot", {},
      Record::init(1, testEthKey(7), parseIpAddress("127.0.0.5"), 30303, 9000, {}).value());
  // One entry per read: a text makes that read fail, and an empty one lets it succeed with the
  // peers set below. The start uses the first, and the retry loop the other two.
  services.script.dnsReads = {"no answer", "still no answer", ""};
  services.script.dnsPeers = {boot};
  env.node.ops.connectToPeers = journalled(
      &calls, "connectToPeers",
      decltype(env.node.ops.connectToPeers)([](Rc<RavoNode>, std::vector<RemotePeerInfoRef>,
                                               std::string) -> Future<void> { co_return; }));
  auto app = made(fullConf(), env);
  ASSERT_TRUE(app);
  calls.lines.clear();
  ASSERT_TRUE(waitFor(startRavo(app)).isOk());
  // A failed DNS read does not fail the start. It leaves a background loop behind, whose handle is
  // kept in the application.
  ASSERT_TRUE(app->dnsRetryLoopHandle);
  EXPECT_TRUE(app->dynamicBootstrapNodes.empty());
  EXPECT_EQ(logRecords(capture, "Retrieving dynamic bootstrap nodes failed").size(), 1u);
  auto sleeps = [&] { return std::count(calls.lines.begin(), calls.lines.end(), "sleep 30s"); };
  // A few turns of the loop bring the retry task to its first sleep. There has been one read so
  // far, so the task sleeps before it tries again.
  steps(3);
  EXPECT_EQ(sleeps(), 1);
  EXPECT_EQ(callsOf({"dns.read"}).size(), 1u);
  // Ends the first sleep. The second read fails as well, which adds a log record and a new sleep
  // of 30 seconds.
  clock.wake->fire();
  steps(5);
  EXPECT_EQ(logRecords(capture, "Retrieving dynamic bootstrap nodes failed").size(), 2u);
  EXPECT_EQ(sleeps(), 2);
  EXPECT_EQ(calls.lines.back(), "sleep 30s");
  clock.wake->fire();
  // Waiting for the handle shows that the loop ends by itself after a successful read.
  waitFor(*app->dnsRetryLoopHandle);
  EXPECT_EQ(app->dynamicBootstrapNodes, std::vector<RemotePeerInfoRef>{boot});
  // The last three journal lines are the successful read, then the update of discovery with the
  // new record, and then the connection to the peer.
  auto tail = std::vector<std::string>(calls.lines.end() - 3, calls.lines.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"dns.read " + app->conf->dnsDiscoveryConf.value().enrTreeUrl,
                                      "discv5.updateBootstrapRecords 1",
                                      "connectToPeers peers=1 dynamic bootstrap"}));
}

TEST_F(RavoTest, StopCancelsTheRetryLoopWhileItSleeps) {
  TestSleep clock{&calls};
  auto env = appEnv();
  env.sleep = clock.sleep();
  services.script.dnsReads = {"no answer"};
  auto app = made(fullConf(), env);
  ASSERT_TRUE(app);
  ASSERT_TRUE(waitFor(startRavo(app)).isOk());
  steps(3);
  ASSERT_FALSE(app->dnsRetryLoopHandle->finished());
  // The clock is not fired in this test, so the loop can end only by being cancelled. If stop left
  // it alone, the task would go on waiting.
  waitFor(stop(app));
  EXPECT_TRUE(app->dnsRetryLoopHandle->cancelled());
}

// ---- the running update ----

TEST_F(RavoTest, GetPortsTakesTheFirstOfEachKind) {
  auto ports = getPorts({MultiAddress::init("/ip4/127.0.0.1/tcp/8000/ws").value(),
                         MultiAddress::init("/ip4/127.0.0.1/tcp/60001").value(),
                         MultiAddress::init("/ip4/127.0.0.1/tcp/8001/ws").value(),
                         MultiAddress::init("/ip4/127.0.0.1/tcp/60002").value()})
                   .value();
  // WebSocket and plain TCP addresses are counted apart. 8000 and 60001 come first of their kind,
  // so 8001 and 60002 are ignored.
  EXPECT_EQ(ports.wsPort.value(), 8000);
  EXPECT_EQ(ports.tcpPort.value(), 60001);
  // An empty list is not an error of the call. The call succeeds, and each of the two ports holds
  // an error of its own.
  auto none = getPorts({}).value();
  EXPECT_TRUE(none.tcpPort.isErr() && none.wsPort.isErr());
  // A DNS name has no IP address to take, so here the whole call fails, unlike with the empty list
  // above.
  auto bad = getPorts({MultiAddress::init("/dns4/example.org/tcp/1").value()});
  ASSERT_TRUE(bad.isErr());
  EXPECT_EQ(bad.error().rfind("getPorts tcpAddr error:", 0), 0u) << bad.error();
}

TEST_F(RavoTest, AFixedPortGetsNoRebuildAndTheRecordMovesOnByOne) {
  realNetwork = true;
  auto c = conf("127.0.0.7");
  c->endpointConf.p2pTcpPort = 47231;
  auto app = made(c, appEnv());
  ASSERT_TRUE(app);
  // The record has sequence number 1 after creation. Start raises it once, to 2, even though the
  // port was known beforehand.
  ASSERT_EQ(app->node->enr.seqNum, 1u);
  ASSERT_TRUE(waitFor(startRavo(app)).isOk());
  EXPECT_EQ(app->node->enr.seqNum, 2u);
  EXPECT_EQ(app->conf->endpointConf.p2pTcpPort, 47231);
  EXPECT_EQ(toString(app->node->announcedAddresses.at(0)), "/ip4/127.0.0.7/tcp/47231");
}

TEST_F(RavoTest, PortZeroPutsTheBoundPortIntoTheConfigurationAndTheRecord) {
  realNetwork = true;
  for (bool ws : {false, true})
    for (uint16_t shift : {uint16_t(0), uint16_t(47300)}) {
      SCOPED_TRACE(std::string(ws ? "ws" : "tcp") + " shift " + std::to_string(shift));
      auto c = conf("127.0.0.8");
      c->portsShift = shift;
      if (ws) {
        c->webSocketConf = some(WebSocketConf{});
        // The TCP listener takes the next port, clear of the shifted WebSocket one.
        if (shift) c->endpointConf.p2pTcpPort = 1;
      }
      auto app = made(c, appEnv());
      ASSERT_TRUE(app);
      ASSERT_TRUE(waitFor(startRavo(app)).isOk());
      auto ports = getPorts(app->node->sw->peerInfo->listenAddrs).value();
      uint16_t bound = ws ? ports.wsPort.value() : ports.tcpPort.value();
      if (shift) {
        EXPECT_EQ(bound, shift);
      }
      EXPECT_NE(bound, 0);
      EXPECT_EQ(app->node->enr.seqNum, 2u);
      if (ws) {
        // The bound port replaces the 0 in the configuration, so later readers of the setting see
        // where the node really listens.
        EXPECT_EQ(app->conf->webSocketConf.value().port, bound);
        const std::string wsAddress = "/ip4/127.0.0.8/tcp/" + std::to_string(bound) + "/ws";
        const auto& announced = app->node->announcedAddresses;
        EXPECT_TRUE(std::any_of(announced.begin(), announced.end(),
                                [&](const MultiAddress& a) { return toString(a) == wsAddress; }))
            << wsAddress;
        // The WebSocket address is carried in the record's multiaddrs field, as the encoded list
        // of announced addresses. A plain TCP port goes into the tcp field, checked in the other
        // branch.
        EXPECT_EQ(app->node->enr.get<Bytes>("multiaddrs").value(), encodeMultiaddrs(announced));
      } else {
        EXPECT_EQ(app->conf->endpointConf.p2pTcpPort, bound);
        EXPECT_EQ(app->node->enr.tryGet<uint64_t>("tcp"), std::optional<uint64_t>(bound));
      }
      // The port has to be released before the next round, since the fixed port 47300 is used on
      // the same address by the TCP round and again by the WebSocket round.
      waitFor(stop(app));
    }
}

// js-libp2p with its WebSocket transport dials the node's "/ws" address,
// identifies it and pings it three times.
TEST_F(RavoTest, AJsPeerDialsTheNodesWebSocketAddressAndPingsIt) {
  const std::string dir = testdataPath("../interop/websocket");
  if (!jsPackagesAvailable(dir, {"ws", "@libp2p/websockets"}))
    RAVO_MISSING("node or the WebSocket interop packages are missing");
  realNetwork = true;
  auto c = conf("127.0.0.11");
  c->webSocketConf = some(WebSocketConf{});
  auto app = made(c, appEnv());
  ASSERT_TRUE(app);
  ASSERT_TRUE(waitFor(startRavo(app)).isOk());
  // The JavaScript peer speaks no node protocol: the cluster check, which
  // would drop it, is off.
  app->node->peerManager->ravoMetadata = nullptr;
  // The peer ID is added to the address, so the dialling side knows which identity to expect.
  std::string address;
  for (const auto& a : app->node->sw->peerInfo->listenAddrs)
    if (isWsAddress(a)) address = toString(a) + "/p2p/" + toString(app->node->sw->peerInfo->peerId);
  ASSERT_FALSE(address.empty());
  NodeChild js(dir + "/js_ws_peer.mjs", {"--dial", address});
  std::string out;
  // The script's answer is taken to be complete at the first line end. Output may come in pieces,
  // so it is gathered in one string until then.
  ASSERT_TRUE(eventually(
      [&] {
        js.readAvailable(out);
        return out.find('\n') != std::string::npos;
      },
      seconds(60)))
      << "the JavaScript peer printed nothing";
  EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
  EXPECT_NE(out.find("\"agentVersion\":\"" + std::string(app->node->sw->peerInfo->agentVersion)),
            std::string::npos)
      << out;
  waitFor(stop(app));
}

TEST_F(RavoTest, ANodeAnnouncesItsOwnLoopbackAndAWildcardOneThePrimaryAddress) {
  realNetwork = true;
  auto app = made(conf("127.0.0.9"), appEnv());
  ASSERT_TRUE(app);
  ASSERT_TRUE(waitFor(startRavo(app)).isOk());
  ASSERT_EQ(app->node->announcedAddresses.size(), 1u);
  // Only the start of the address is compared, because the port is picked when the node binds.
  EXPECT_EQ(toString(app->node->announcedAddresses[0]).rfind("/ip4/127.0.0.9/tcp/", 0), 0u);

  auto wild = made(conf("0.0.0.0"), appEnv());
  ASSERT_TRUE(wild);
  ASSERT_TRUE(waitFor(startRavo(wild)).isOk());
  ASSERT_EQ(wild->node->announcedAddresses.size(), 1u);
  EXPECT_EQ(toString(wild->node->announcedAddresses[0]).rfind("/ip4/192.168.1.5/tcp/", 0), 0u);
}

TEST_F(RavoTest, StartAfterStopStartsTheNodeAgain) {
  auto app = made(conf("127.0.0.10"), appEnv());
  ASSERT_TRUE(app);
  ASSERT_TRUE(waitFor(startRavo(app)).isOk());
  waitFor(stop(app));
  EXPECT_FALSE(app->node->started);
  // The same application object is started again after a full stop, without being created anew.
  auto again = waitFor(startRavo(app));
  ASSERT_TRUE(again.isOk()) << again.error();
  EXPECT_TRUE(app->node->started);
}

}  // namespace
}  // namespace ravo::testing

namespace ravo::testing {
namespace {

// Waits on the loop until `done` holds, for at most `limit`.
template <class F>
bool eventually(F done, Duration limit = seconds(5)) {
  // Only the sleeps are counted, not the time that done() takes, so the real wait can be longer.
  // The default of 5 seconds gives up to 500 checks, 10 milliseconds apart.
  for (int64_t waited = 0; waited < limit.nanos(); waited += milliseconds(10).nanos()) {
    if (done()) return true;
    // Waiting through the loop lets the nodes make progress. A blocking sleep would stop them, as
    // they run on this same loop.
    waitFor(sleepAsync(milliseconds(10)));
  }
  // One last look after the final sleep, in case the condition became true during it.
  return done();
}

TEST_F(RavoTest, TwoNodesExchangeARelayMessageBothWays) {
  realNetwork = true;
  std::vector<std::string> gotA, gotB;
  // The handler writes through a pointer to the test's list. Both lists are declared before the
  // nodes, so they outlive them.
  auto handler = [](std::vector<std::string>* got) {
    auto cb = makeRc<AppCallbacks>();
    cb->relayHandler = [got](PubsubTopic, RavoMessage m) -> Future<void> {
      got->emplace_back(m.payload.begin(), m.payload.end());
      co_return;
    };
    return cb;
  };
  auto ca = conf("127.0.0.11");
  ca->relay = true;
  auto a = made(ca, appEnv(), handler(&gotA));
  ASSERT_TRUE(a);
  ASSERT_TRUE(waitFor(startRavo(a)).isOk());
  auto cb = conf("127.0.0.12");
  cb->relay = true;
  // The first node has to be running already, because its port is known only once it is bound.
  cb->staticNodes = {toString(a->node->announcedAddresses.at(0)) + "/p2p/" +
                     toString(peerId(*a->node))};
  auto b = made(cb, appEnv(), handler(&gotB));
  ASSERT_TRUE(b);
  ASSERT_TRUE(waitFor(startRavo(b)).isOk());

  const std::string topic = "/ravo/2/rs/0/0";
  ASSERT_TRUE(eventually([&] { return isConnected(*b->node->sw->peerStore, peerId(*a->node)); }));
  // A connection alone is not enough. Each side must have the other in its mesh for the topic, or
  // a published message might find nobody to go to.
  ASSERT_TRUE(eventually([&] {
    auto na = a->node->ravoRelay->getNumPeersInMesh(topic);
    auto nb = b->node->ravoRelay->getNumPeersInMesh(topic);
    return na.isOk() && na.value() > 0 && nb.isOk() && nb.value() > 0;
  }));
  auto message = [](std::string text) {
    RavoMessage m;
    m.payload = Bytes(text.begin(), text.end());
    m.contentTopic = "/app/1/chat/proto";
    m.timestamp = getNowInNanosecondTime();
    return m;
  };
  ASSERT_TRUE(waitFor(publish(a->node, some(topic), message("from a"))).isOk());
  ASSERT_TRUE(eventually([&] { return std::count(gotB.begin(), gotB.end(), "from a") > 0; }));
  ASSERT_TRUE(waitFor(publish(b->node, some(topic), message("from b"))).isOk());
  ASSERT_TRUE(eventually([&] { return std::count(gotA.begin(), gotA.end(), "from b") > 0; }));
  // Leaves time for a second copy to arrive. Without the pause, the exact counts below could pass
  // before a duplicate came in.
  waitFor(sleepAsync(milliseconds(200)));
  EXPECT_EQ(std::count(gotB.begin(), gotB.end(), "from a"), 1);
  EXPECT_EQ(std::count(gotA.begin(), gotA.end(), "from b"), 1);

  for (auto& app : {a, b}) {
    auto own = toString(app->node->announcedAddresses.at(0));
    auto listening = toString(app->node->sw->peerInfo->listenAddrs.at(0));
    EXPECT_EQ(own, listening);
    EXPECT_EQ(own.rfind("/ip4/" + toString(app->conf->endpointConf.p2pListenAddress) + "/tcp/", 0),
              0u);
    auto bound = getPorts(app->node->sw->peerInfo->listenAddrs).value().tcpPort.value();
    EXPECT_EQ(app->node->enr.tryGet<uint64_t>("tcp"), std::optional<uint64_t>(bound));
    auto ip = app->conf->endpointConf.p2pListenAddress;
    // The record holds the IP address as its four raw bytes, not as text.
    EXPECT_EQ(app->node->enr.tryGet<Bytes>("ip"),
              std::optional<Bytes>(Bytes(ip.address_v4.begin(), ip.address_v4.end())));
  }
}

// The application's store set-up end to end: a store node on a SQLite file
// archives what another node relays, and answers that node's query for it.
TEST_F(RavoTest, AStoreNodeArchivesRelayedMessagesAndAnswersQueries) {
  // The directory is created first and lives until the test ends, so the database file stays in
  // place while the store node uses it.
  TempDir dir;
  EXPECT_TRUE(storeNodeAnswersRelayed("sqlite://" + dir.file("store.sqlite3"), "127.0.0.13",
                                      "127.0.0.14"));
}

// The application's own monitors: the overall status over the node's life,
// one loop of each kind per start, and the peer manager's online flag, which
// follows the online monitor's (a lone node whose name server does not
// answer is offline; one with a connected peer online).
TEST_F(RavoTest, TheMonitorsFollowTheNodesLife) {
  realNetwork = true;
  auto env = [] {
    auto e = defaultAppEnv();
    e.setupLog = {};
    return e;
  };
  auto app = made(conf("127.0.0.14"), env());
  ASSERT_TRUE(app);
  // Gives access to the real monitor's task counts. The cast yields null if the application runs
  // another kind of monitor.
  Rc<NodeHealthMonitor> monitor(dynamic_cast<NodeHealthMonitor*>(app->healthMonitor.get()));
  ASSERT_TRUE(monitor);
  auto report = [&] { return waitFor(app->healthMonitor->getNodeHealthReport()); };
  EXPECT_EQ(report().nodeHealth, HealthStatus::INITIALIZING);
  EXPECT_EQ(report().protocolsHealth.size(), HealthCheckCount);
  // Taken by reference, so the second size check below sees the list as it is after the repeated
  // registration.
  auto& observers = monitor->online->onlineStateObservers;
  ASSERT_EQ(observers.size(), 1u);
  EXPECT_EQ(observers[0], app->node->peerManager->getOnlineStateObserver());
  monitor->online->addOnlineStateObserver(app->node->peerManager->getOnlineStateObserver());
  EXPECT_EQ(observers.size(), 1u) << "the same observer again registers nothing";

  // The second round is the point of the loop: a restart must again give one task of each kind,
  // with none left over from the first.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(waitFor(startRavo(app)).isOk());
    EXPECT_EQ(report().nodeHealth, HealthStatus::READY);
    EXPECT_EQ(monitor->runningTasks(), 1u) << "one keep-alive loop";
    EXPECT_EQ(monitor->online->runningTasks(), 1u) << "one online loop";
    // The future is kept and not awaited at once, so that the status can be read while the stop is
    // still under way.
    auto stopping = stop(app);
    EXPECT_EQ(report().nodeHealth, HealthStatus::SHUTTING_DOWN);
    waitFor(stopping);
    EXPECT_EQ(monitor->runningTasks(), 0u);
    EXPECT_EQ(monitor->online->runningTasks(), 0u);
  }

  ASSERT_TRUE(waitFor(startRavo(app)).isOk());
  auto& pm = *app->node->peerManager;
  // Both flags are checked together, because the peer manager learns the state through its
  // observer and may follow a little later than the monitor.
  ASSERT_TRUE(eventually([&] { return !monitor->online->amIOnline() && !pm.online; },
                         seconds(15)));
  auto other = made(conf("127.0.0.15"), env());
  ASSERT_TRUE(other);
  ASSERT_TRUE(waitFor(startRavo(other)).isOk());
  // One connected peer is enough to turn both flags back to online, and the wait below allows the
  // monitor time for its next check.
  waitFor(connectToNodes(*app->node,
                         std::vector<std::string>{toString(other->node->announcedAddresses.at(0)) +
                                                  "/p2p/" + toString(peerId(*other->node))},
                         "test"));
  EXPECT_TRUE(eventually([&] { return monitor->online->amIOnline() && pm.online; }, seconds(15)));
}

}  // namespace
}  // namespace ravo::testing
