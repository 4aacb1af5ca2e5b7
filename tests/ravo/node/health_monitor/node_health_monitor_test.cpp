// The report's fifteen records over node states: the real relay, peer
// manager, store, filter, lightpush and peer-exchange objects, and the node
// core's fakes for the protocols not built yet (RLN relay, legacy store and
// its client, rendezvous, mix).
#include "ravo/node/health_monitor/node_health_monitor.h"

#include <gmock/gmock.h>

#include <map>

#include "health_clock.h"
#include "ravo/factory/node_factory.h"
#include "ravo/node/api/filter_api.h"
#include "ravo/node/api/lightpush_api.h"
#include "ravo/node/api/peer_exchange_api.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/api/store_api.h"
#include "ravo/node/node_fixture.h"
#include "ravo/ravo_filter_v2/common.h"
#include "ravo/ravo_lightpush/common.h"
#include "ravo/ravo_store/common.h"
#include "ravo/ravo_store_legacy/common.h"

namespace ravo::testing {
namespace {

// The group manager's last readiness query that never answered.
template <class Node>
Future<bool> silentQueryOf(Node& t) {
  return t.fakes->rlnGroup->silentQuery;
}

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const std::string Topic = "/ravo/2/rs/1/0";

// In the order of the report, since the lists are compared position by position. The array must
// have no empty place: a missing name would be a null pointer, which `expected` turns into a
// string.
const char* const Names[HealthCheckCount] = {
    "Relay",          "Rln Relay",        "Lightpush",        "Legacy Lightpush",
    "Filter",         "Store",            "Legacy Store",     "Peer Exchange",
    "Rendezvous",     "Mix",              "Lightpush Client", "Legacy Lightpush Client",
    "Store Client",   "Legacy Store Client", "Filter Client"};

// Joins name, status and description into one line, such as "Relay NOT_READY No connected peers".
// Without a description the line ends after the status, as in "Store NOT_MOUNTED".
std::string describe(const ProtocolHealth& p) {
  return p.protocol + " " + toString(p.health) + (p.desc.isOk() ? " " + p.desc.value() : "");
}

std::vector<std::string> described(const HealthReport& r) {
  std::vector<std::string> out;
  for (const auto& p : r.protocolsHealth) out.push_back(describe(p));
  return out;
}

// The fifteen lines in order: the given ones by name, the others NOT_MOUNTED.
std::vector<std::string> expected(const std::map<std::string, std::string>& differing) {
  // A key that matches none of the names is silently ignored, and the protocol it was meant for is
  // then expected as NOT_MOUNTED.
  std::vector<std::string> out;
  for (const char* name : Names) {
    auto it = differing.find(name);
    out.push_back(std::string(name) + " " + (it == differing.end() ? "NOT_MOUNTED" : it->second));
  }
  return out;
}

// The parts of a node a state mounts.
enum Part : unsigned {
  Relay = 1 << 0,
  Rln = 1 << 1,
  Lightpush = 1 << 2,
  LegacyLightpush = 1 << 3,
  Filter = 1 << 4,
  Store = 1 << 5,
  LegacyStore = 1 << 6,
  PeerExchange = 1 << 7,
  Rendezvous = 1 << 8,
  Mix = 1 << 9,
  LightpushClient = 1 << 10,
  LegacyLightpushClient = 1 << 11,
  StoreClient = 1 << 12,
  LegacyStoreClient = 1 << 13,
  FilterClient = 1 << 14,
  Services = Lightpush | LegacyLightpush | Filter | Store | LegacyStore | PeerExchange |
             Rendezvous | Mix,
  Clients = LightpushClient | LegacyLightpushClient | StoreClient | LegacyStoreClient |
            FilterClient,
};

// A pub/sub peer subscribed to the node's topic, or unsubscribed again.
void relayPeer(RavoNode& n, const std::string& label, bool subscribed = true) {
  // The same label finds the same peer again, so a later call with `subscribed` false takes back
  // an earlier one. The relay must be mounted, as it is used without a check.
  auto peer = n.ravoRelay->getOrCreatePeer(testPeerId(label), {}, "/jiv/ravo/relay/2.0.0");
  n.ravoRelay->handleSubscribe(peer, Topic, subscribed);
}

// A peer the store knows, not connected, serving `codec`.
void knownPeer(RavoNode& n, const std::string& label, std::string_view codec) {
  // Goes straight into the peer store, so no connection is made and a check that asks for
  // connected peers would not see it.
  addPeer(n.peerManager->peerStore(), *remotePeer(label, {std::string(codec)}));
}

class HealthChecks : public NodeTest {
 protected:
  // A node with the parts asked for: the landed ones through their mounts
  // with the application's own factories, the others as the node core's fakes.
  TestNode& nodeWith(unsigned parts, const std::string& label = "health") {
    auto& t = makeNode(label);
    // The factories are exchanged before the first mount, because the mounts below take what the
    // node holds at that moment.
    const ProtocolFactories real = defaultNodeEnv().factories;
    ProtocolFactories& f = t.node->factories;
    f.store = real.store;
    f.storeClient = real.storeClient;
    f.filter = real.filter;
    f.filterClient = real.filterClient;
    f.lightpush = real.lightpush;
    f.legacyLightpush = real.legacyLightpush;
    f.lightpushClient = real.lightpushClient;
    f.legacyLightpushClient = real.legacyLightpushClient;
    f.peerExchange = real.peerExchange;
    RavoNode& n = *t.node;
    // The fakes get pointers into the node's own fakes, so they must not outlive it.
    Journal* j = &t.fakes->journal;
    Script* s = &t.fakes->script;
    if (parts & Relay) {
      EXPECT_TRUE(waitFor(mountRelay(t.node, std::nullopt, 150 * 1024)).isOk());
    }
    // The parts without a real implementation here are assigned directly to the node's fields,
    // bypassing any mount.
    if (parts & Rln) n.ravoRlnRelay = t.fakes->newRln();
    if (parts & Lightpush) waitFor(mountLightPush(t.node, {}));
    if (parts & LegacyLightpush) waitFor(mountLegacyLightPush(t.node, {}));
    if (parts & Filter) waitFor(mountFilter(t.node, seconds(300), 10, 10, seconds(30), {}));
    if (parts & Store) {
      // The archive, on a fake driver, goes in before the store that is mounted over it.
      EXPECT_TRUE(mountArchive(n, fakeDriver(), nullptr).isOk());
      waitFor(mountStore(t.node, {}));
    }
    if (parts & LegacyStore) n.ravoLegacyStore = makeRc<FakeLegacyStore>(j, nullptr);
    if (parts & PeerExchange) waitFor(mountPeerExchange(t.node, ok(uint16_t{1}), {}));
    if (parts & Rendezvous) n.ravoRendezvous = makeRc<FakeRendezvous>(j);
    if (parts & Mix) n.ravoMix = makeRc<FakeMix>(j, s, "/ip4/127.0.0.1/tcp/1");
    if (parts & LightpushClient) {
      EXPECT_TRUE(mountLightPushClient(n).isOk());
    }
    if (parts & LegacyLightpushClient) {
      EXPECT_TRUE(mountLegacyLightPushClient(n).isOk());
    }
    if (parts & StoreClient) {
      EXPECT_TRUE(mountStoreClient(n).isOk());
    }
    if (parts & LegacyStoreClient) n.ravoLegacyStoreClient = makeRc<FakeLegacyStoreClient>(s);
    if (parts & FilterClient) waitFor(mountFilterClient(t.node));
    return t;
  }

  // With the default environment the monitor runs on real time. Tests that wait for the RLN
  // timeout pass the environment of a `HealthClock` instead, whose clock must outlive the monitor.
  Rc<NodeHealthMonitor> monitorOf(TestNode& t, HealthMonitorEnv env = {}) {
    auto m = NodeHealthMonitor::init({}, testRng("health"), std::move(env));
    m->setNode(t.node);
    return m;
  }
};

// Each row mounts its parts on a new node, lets `shape` add peers and compares the whole report,
// so a protocol that wrongly appears fails the row just like a wrong status. Clients can be ready
// through the node's own service: in the third row the store client is READY without any service
// peer. The fourth row shows that a mounted lightpush service is not enough for its client while
// the relay has no peers.
TEST_F(HealthChecks, FifteenRecordsOverNodeStates) {
  // Compared literally, so the spelling has to stay as the report writes it.
  const std::string noPush = "NOT_READY Node has no relay peers to fullfill push requests";
  const std::string noLightpushPeer = "NOT_READY No Lightpush service peer available yet";
  struct Row {
    const char* state;
    unsigned parts;
    std::function<void(RavoNode&)> shape;
    std::map<std::string, std::string> records;
  } rows[] = {
      {"nothing mounted", 0, {}, {}},
      {"relay without pub/sub peers", Relay, {}, {{"Relay", "NOT_READY No connected peers"}}},
      {"relay with a peer, every service and client, no service peer",
       Relay | Services | Clients,
       [](RavoNode& n) { relayPeer(n, "pubsub"); },
       {{"Relay", "READY"},
        {"Lightpush", "READY"},
        {"Legacy Lightpush", "READY"},
        {"Filter", "READY"},
        {"Store", "READY"},
        {"Legacy Store", "READY"},
        {"Peer Exchange", "READY"},
        {"Rendezvous", "NOT_READY No Rendezvous peers are available yet"},
        {"Mix", "READY"},
        {"Lightpush Client", "READY"},
        {"Legacy Lightpush Client", "READY"},
        {"Store Client", "READY"},
        {"Legacy Store Client", "READY"},
        {"Filter Client", "NOT_READY No Filter service peer available yet"}}},
      {"relay without peers, the relay's dependants and the clients alone",
       Relay | Lightpush | LegacyLightpush | Filter | Clients,
       {},
       {{"Relay", "NOT_READY No connected peers"},
        {"Lightpush", noPush},
        {"Legacy Lightpush", noPush},
        {"Filter", "NOT_READY Relay is not ready, filter will not be able to sort out messages"},
        {"Lightpush Client", noLightpushPeer},
        {"Legacy Lightpush Client", noLightpushPeer},
        {"Store Client",
         "NOT_READY No Store service peer available yet, neither Store service set up for the "
         "node"},
        {"Legacy Store Client",
         "NOT_READY No Legacy Store service peers are available yet, neither Store service set "
         "up for the node"},
        {"Filter Client", "NOT_READY No Filter service peer available yet"}}},
      {"clients with a known service peer for each protocol, no relay", Clients,
       [](RavoNode& n) {
         // Each client gets a peer with its own codec, the legacy ones included. None of these
         // peers is connected, so being known is enough.
         knownPeer(n, "lp", RavoLightPushCodec);
         knownPeer(n, "legacy lp", RavoLegacyLightPushCodec);
         knownPeer(n, "store", RavoStoreCodec);
         knownPeer(n, "legacy store", legacy_store::RavoLegacyStoreCodec);
         knownPeer(n, "filter", RavoFilterSubscribeCodec);
       },
       {{"Lightpush Client", "READY"},
        {"Legacy Lightpush Client", "READY"},
        {"Store Client", "READY"},
        {"Legacy Store Client", "READY"},
        {"Filter Client", "READY"}}},
      {"a rendezvous peer known, not connected", Rendezvous,
       [](RavoNode& n) { knownPeer(n, "rendezvous", "/rendezvous/1.0.0"); },
       {{"Rendezvous", "READY"}}},
  };
  int i = 0;
  for (const auto& r : rows) {
    auto& t = nodeWith(r.parts, "node " + std::to_string(i++));
    // Rows without a shape hold an empty function, and calling one would throw.
    if (r.shape) r.shape(*t.node);
    auto report = waitFor(monitorOf(t)->getNodeHealthReport());
    // No test code has set an overall status here, so the report gives the initial one, however
    // many protocols are ready.
    EXPECT_EQ(report.nodeHealth, HealthStatus::INITIALIZING) << r.state;
    EXPECT_THAT(described(report), ElementsAreArray(expected(r.records))) << r.state;
  }
}

// One monitor serves all four answers, so the result of one query must not carry over to the next.
// A capture for each row keeps the error counts apart.
TEST_F(HealthChecks, RlnReadinessAnswers) {
  struct Row {
    RlnReadiness answer;
    std::string record;
    bool errorRecord;
  } rows[] = {
      {RlnReadiness::Ready, "READY", false},
      {RlnReadiness::Synchronizing, "SYNCHRONIZING", false},
      // The relay turns its group manager's failures into "not ready yet".
      {RlnReadiness::Fails, "SYNCHRONIZING", true},
      {RlnReadiness::Raises, "SYNCHRONIZING", true},
  };
  auto& t = nodeWith(Rln);
  auto monitor = monitorOf(t);
  for (const auto& r : rows) {
    // The fake reads the script when it is asked, so changing it here affects the next report
    // without mounting anything again.
    t.fakes->script.rlnReady = r.answer;
    LogCapture capture;
    setLogLevel(LogLevel::DEBUG);
    auto report = waitFor(monitor->getNodeHealthReport());
    EXPECT_THAT(described(report), ElementsAreArray(expected({{"Rln Relay", r.record}})))
        << r.record;
    auto errors = logRecords(capture, "could not check if the rln-relay protocol is ready");
    ASSERT_THAT(errors, SizeIs(r.errorRecord ? 1 : 0)) << r.record;
    if (r.errorRecord) {
      EXPECT_NE(errors[0].find("\"lvl\":\"ERR\""), std::string::npos);
    }
  }
}

// Holds the report at the RLN wait, changes the node meanwhile and then lets the wait time out.
// The result shows which records were read before the wait and which after it.
TEST_F(HealthChecks, ASilentRlnRelayTimesOutAndTheRestIsReadAfterTheWait) {
  HealthClock clock;
  auto& t = nodeWith(Relay | Rln | Lightpush | LightpushClient);
  relayPeer(*t.node, "pubsub");
  t.fakes->script.rlnReady = RlnReadiness::Silent;
  auto monitor = monitorOf(t, clock.env());
  // The overall status is not derived from the records: it stays READY below although the RLN
  // relay is not.
  monitor->setOverallHealth(HealthStatus::READY);
  auto report = monitor->getNodeHealthReport();
  // Brings the report to its wait. The relay's record must have been read by now, before its peer
  // unsubscribes.
  steps(5);
  ASSERT_FALSE(report.finished());
  // The timeout is the one sleep on the clock, so `wakeOldest` below ends exactly that one.
  EXPECT_THAT(clock.running(), ElementsAreArray({RlnReadyTimeout}));
  EXPECT_EQ(RlnReadyTimeout, seconds(2));
  // While the readiness is awaited the relay loses its peer and a store is
  // mounted: record 1 was read before, the others are read after.
  relayPeer(*t.node, "pubsub", false);
  // No store was mounted when the report began, so a READY store in the result must have been read
  // after the wait.
  EXPECT_TRUE(mountArchive(*t.node, fakeDriver(), nullptr).isOk());
  t.node->factories.store = defaultNodeEnv().factories.store;
  waitFor(mountStore(t.node, {}));
  ASSERT_TRUE(clock.wakeOldest());
  // The relay's query ends through its group manager's: a few more steps.
  ASSERT_TRUE(eventually([&] { return report.finished(); }));
  ASSERT_TRUE(report.completed());
  EXPECT_EQ(report.value().nodeHealth, HealthStatus::READY);
  // Lightpush is READY although the relay has lost its peer by then: it goes by the relay's status
  // read before the wait, not by a new look at the relay.
  EXPECT_THAT(described(report.value()),
              ElementsAreArray(expected({{"Relay", "READY"},
                                         {"Rln Relay", "NOT_READY Ready state check timed out"},
                                         {"Lightpush", "READY"},
                                         {"Store", "READY"},
                                         {"Lightpush Client", "READY"}})));
  EXPECT_TRUE(silentQueryOf(t).cancelled()) << "the query is not left running";
}

// An RLN relay behind the node's port that cannot say whether it is ready:
// its query raises before it gives a future, or never ends.
class ScriptedRlnRelay : public RlnRelayPort {
 public:
  // Unlike the fixture's raising answer, which the relay itself turns into "not ready yet", this
  // exception reaches the monitor.
  bool raises = false;
  // Kept so that the test can see whether the monitor cancelled the query it was given.
  Future<bool> query;  // the last one given

  Future<void> stop() override { return Future<void>::completedVoid(); }
  Result<void, std::string> appendRLNProof(RavoMessage&, double) override { return ok(); }
  uint64_t rlnRelayMaxMessageLimit() const override { return 100; }
  RavoValidatorHandler generateRlnValidator(std::optional<SpamHandler>) override { return {}; }
  // An ordinary function and not a coroutine, so the exception leaves the call itself and no
  // future exists that could carry it. Otherwise the future stays pending, because nothing ever
  // completes it.
  Future<bool> isReady() override {
    if (raises) throw ValueError("the membership state is unreadable");
    query = Future<bool>::init("scripted rln readiness");
    return query;
  }
};

// The monitor's own rows for a relay that cannot say: one that raises is
// read as not ready at once, with an error record, and one that never
// answers is not ready once the 2 s wait has ended, its query cancelled.
TEST_F(HealthChecks, AnRlnRelayThatCannotSayIsNotReady) {
  struct Row {
    const char* label;
    bool raises;
    const char* record;
  } rows[] = {
      {"a query that raises", true, "NOT_READY State cannot be determined"},
      {"a query that never answers", false, "NOT_READY Ready state check timed out"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    HealthClock clock;
    auto& t = nodeWith(0, r.label);
    auto relay = makeRc<ScriptedRlnRelay>();
    relay->raises = r.raises;
    // Put on the node directly. `nodeWith` was asked for no parts, so the other fourteen records
    // stay NOT_MOUNTED.
    t.node->ravoRlnRelay = relay;
    LogCapture capture;
    setLogLevel(LogLevel::DEBUG);
    // The test keeps no handle to the monitor after this statement, so the pending report has to
    // go on without one.
    auto report = monitorOf(t, clock.env())->getNodeHealthReport();
    steps(5);
    // The raising row needs no movement of the clock: its report ends by itself, and the checks
    // after this block hold for both rows.
    if (!r.raises) {
      ASSERT_FALSE(report.finished());
      EXPECT_THAT(clock.running(), ElementsAreArray({RlnReadyTimeout}));
      ASSERT_TRUE(clock.wakeOldest());
    }
    ASSERT_TRUE(eventually([&] { return report.finished(); }));
    ASSERT_TRUE(report.completed());
    EXPECT_THAT(described(report.value()), ElementsAreArray(expected({{"Rln Relay", r.record}})));
    // The exception is logged once, while a timeout leaves no such record.
    EXPECT_THAT(logRecords(capture, "exception reading state: "), SizeIs(r.raises ? 1 : 0));
    EXPECT_TRUE(clock.running().empty());
    if (!r.raises) {
      EXPECT_TRUE(relay->query.cancelled()) << "the query is not left running";
    }
  }
}

// Cancelling has to reach inwards: the timeout's sleep must disappear from the clock and the group
// manager's query must end as cancelled, or both would outlive the report.
TEST_F(HealthChecks, CancellingTheReportCancelsTheRlnWait) {
  HealthClock clock;
  auto& t = nodeWith(Rln);
  t.fakes->script.rlnReady = RlnReadiness::Silent;
  auto report = monitorOf(t, clock.env())->getNodeHealthReport();
  steps(5);
  ASSERT_FALSE(report.finished());
  waitFor(cancelAndWait(report));
  EXPECT_TRUE(report.cancelled());
  EXPECT_TRUE(clock.running().empty());
  EXPECT_TRUE(silentQueryOf(t).cancelled());
}

// The full report copes silently with a missing node and returns no records, whereas asking for a
// single protocol gives NOT_MOUNTED and a warning.
TEST_F(HealthChecks, WithoutANodeTheReportIsEmptyAndAChecksWarns) {
  auto monitor = NodeHealthMonitor::init({}, testRng("health"));
  LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  monitor->setOverallHealth(HealthStatus::SHUTTING_DOWN);
  auto report = waitFor(monitor->getNodeHealthReport());
  EXPECT_EQ(report.nodeHealth, HealthStatus::SHUTTING_DOWN);
  EXPECT_THAT(report.protocolsHealth, IsEmpty());
  // Checked before the single queries below, which do write to the log.
  EXPECT_THAT(capture.json(), IsEmpty());
  EXPECT_EQ(describe(monitor->checkHealth(HealthCheck::Store)), "Store NOT_MOUNTED");
  EXPECT_EQ(describe(waitFor(monitor->getRlnRelayHealth())), "Rln Relay NOT_MOUNTED");
  auto warnings = logRecords(capture, "RavoNode is not set, cannot check health");
  // One warning from each of the two queries, in the order of the calls, so the first is the one
  // about the store.
  ASSERT_THAT(warnings, SizeIs(2));
  EXPECT_NE(warnings[0].find("\"lvl\":\"WRN\""), std::string::npos);
  EXPECT_NE(warnings[0].find("\"protocol_health_instance\":\"protocol: Store, health: "
                             "NOT_MOUNTED, description: none(string)\""),
            std::string::npos)
      << warnings[0];
  EXPECT_EQ(warnings[0].find("\"topics\""), std::string::npos) << "no topic";
}

}  // namespace
}  // namespace ravo::testing
