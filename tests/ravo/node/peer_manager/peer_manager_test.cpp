// The peer manager without traffic: construction, storage loading, the
// registry operations, backoff, selection, pruning, the connectivity sleep and
// the report.
#include "ravo/node/peer_manager/peer_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "ravo/common/databases/temp_dir.h"
#include "ravo/node/peer_manager/metrics.h"
#include "ravo/node/peer_manager/peer_store/ravo_peer_storage.h"
#include "ravo/node/peer_manager/pm_fixture.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// Each row builds a fresh switch and manager, so a refusal in one row leaves nothing behind for
// the next. Several rows come in pairs just on and just past a limit: 12 and 11 connections,
// capacity 50 and 49, a backoff of 604800 and 604801 seconds.
TEST(PeerManagerInit, BudgetsTargetsAndRefusals) {
  struct Case {
    const char* name;
    int64_t maxConnections;
    std::string ratio;
    int64_t capacity;
    int64_t initial, factor, attempts, colocation;
    // Null means init must succeed and the numbers after it are compared. A refusal row fills them
    // with zeros that nothing reads.
    const char* error;
    // `reserve`: the outgoing slots the connection manager keeps for the
    // node's own dials, its outbound target and the host's room.
    int64_t relay, service, out, in, reserve;
  };
  // The relay share is rounded up: 60% of 12 is 7.2 and becomes 8, the smallest share accepted,
  // while 60% of 11 is 6.6 and becomes 7, which is refused. The outgoing target is a third of the
  // relay share rounded down, and the incoming target takes the rest: 50 relay peers split into 16
  // out and 34 in. A factor of 1 keeps the backoff at its initial value whatever the number of
  // attempts, so 604800 seconds is exactly a week. The row with factor 1000 and 50 attempts must
  // be refused rather than wrap round to a small number.
  const Case cases[] = {
      {"50 at 60:40", 50, "60:40", 1000, 120, 4, 5, 0, nullptr, 30, 20, 10, 20, 12},
      {"300 at 60:40", 300, "60:40", 1000, 120, 4, 5, 0, nullptr, 180, 120, 60, 120, 62},
      {"12 at 60:40", 12, "60:40", 1000, 120, 4, 5, 0, nullptr, 8, 4, 2, 6, 4},
      {"11 at 60:40", 11, "60:40", 1000, 120, 4, 5, 0, "Wrong relay peers config", 0, 0, 0, 0, 0},
      {"0:100", 50, "0:100", 1000, 120, 4, 5, 0, "Wrong relay peers config", 0, 0, 0, 0, 0},
      {"100:0", 50, "100:0", 1000, 120, 4, 5, 0, nullptr, 50, 0, 16, 34, 16},
      {"bad ratio", 50, "60-40", 1000, 120, 4, 5, 0, "expected format 'X:Y', ratio = 60-40", 0, 0,
       0, 0, 0},
      {"capacity equal to the limit", 50, "60:40", 50, 120, 4, 5, 0, nullptr, 30, 20, 10, 20, 12},
      {"capacity one less", 50, "60:40", 49, 120, 4, 5, 0,
       "Max number of connections can't be greater than PeerManager capacity", 0, 0, 0, 0, 0},
      {"backoff of 7 days", 50, "60:40", 1000, 604800, 1, 5, 0, nullptr, 30, 20, 10, 20, 12},
      {"one second more", 50, "60:40", 1000, 604801, 1, 5, 0,
       "Max backoff time can't be over 1 week", 0, 0, 0, 0, 0},
      {"backoff beyond 64 bits", 50, "60:40", 1000, 120, 1000, 50, 0,
       "Max backoff time can't be over 1 week", 0, 0, 0, 0, 0},
      {"negative colocation limit", 50, "60:40", 1000, 120, 4, 5, -1,
       "Colocation limit can't be negative", 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    SwitchOptions o;
    o.label = "construction";
    o.maxConnections = c.maxConnections;
    auto sw = testSwitch(o);
    // The capacity has to be in place before init, which compares it with the connection limit and
    // accepts equality.
    sw->peerStore->capacity = c.capacity;
    TestClocks clocks;
    auto params = testParams(&clocks);
    params.relayServiceRatio = c.ratio;
    params.initialBackoffInSec = c.initial;
    params.backoffFactor = c.factor;
    params.maxFailedAttempts = c.attempts;
    params.colocationLimit = c.colocation;
    auto pm = PeerManager::init(sw, params);
    // A refusal must carry exactly this text. There is no manager to inspect or close after it, so
    // the row ends here.
    if (c.error) {
      ASSERT_TRUE(pm.isErr());
      EXPECT_EQ(pm.error(), c.error);
      continue;
    }
    ASSERT_TRUE(pm.isOk()) << pm.error();
    EXPECT_EQ(pm.value()->maxRelayPeers, c.relay);
    EXPECT_EQ(pm.value()->maxServicePeers, c.service);
    EXPECT_EQ(pm.value()->outRelayPeersTarget, c.out);
    EXPECT_EQ(pm.value()->inRelayPeersTarget, c.in);
    EXPECT_EQ(sw->connManager->outgoingReserve(), c.reserve);
    // Init only builds: the loops wait for start(), while the node counts as online from the
    // beginning.
    EXPECT_FALSE(pm.value()->started);
    EXPECT_TRUE(pm.value()->online);
    // testParams was given the address of this row's clocks, which go out of scope with the row,
    // so closing is waited for first.
    waitFor(pm.value()->close());
  }
}

// Init returns only the short error. The reasoning with its numbers goes to the log, and this test
// pins both the level and the wording.
TEST(PeerManagerInit, WrongRelayConfigLogsItsExplanation) {
  LogCapture capture;
  SwitchOptions o;
  o.label = "construction";
  o.maxConnections = 11;
  TestClocks clocks;
  ASSERT_TRUE(PeerManager::init(testSwitch(o), testParams(&clocks)).isErr());
  // The capture is created before init runs, as the record is written during that call.
  auto lines = records(capture, "Wrong relay peers config");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr(R"("lvl":"ERR")"));
  // In these raw strings \n is a backslash and an n, the way a line break appears inside a JSON
  // value. The 7 is 60% of 11 connections, 6.6 rounded up, one short of the minimum of 8.
  EXPECT_THAT(lines[0],
              HasSubstr(R"("error":"Doesn't fulfill minimum criteria for relay (which increases )"
                        R"(the chance of the node becoming isolated.)\n    relayPeers: 7, should )"
                        R"(be greater or equal than minRelayPeers: 8\n    relayServiceRatio: )"
                        R"(60:40\n    maxConnections: 11")"));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("\"topics\"")));
}

// Names and help texts are the contract with whatever scrapes the metrics, so a reworded text
// fails here.
TEST(PeerManagerMetrics, ElevenCollectorsWithTheirHelpTexts) {
  // Declares the collectors first, so the test does not depend on an earlier one having touched
  // them.
  declarePeerManagerMetrics();
  // Help texts are compared byte for byte, so the space at the end of the ravo_service_peers text
  // counts.
  const std::map<std::string, std::string> want = {
      {"ravo_peers_dials", "Number of peer dials"},
      {"ravo_node_conns_initiated", "Number of connections initiated"},
      {"ravo_peers_errors", "Number of peer manager errors"},
      {"ravo_connected_peers", "Number of physical connections per direction and protocol"},
      {"ravo_connected_peers_per_shard", "Number of physical connections per shard"},
      {"ravo_connected_peers_per_agent", "Number of physical connections per agent"},
      {"ravo_streams_peers", "Number of streams per direction and protocol"},
      {"ravo_peer_store_size", "Number of peers managed by the peer store"},
      {"ravo_service_peers", "Service peer protocol and multiaddress "},
      {"ravo_total_unique_peers", "total number of unique peers"},
      {"ravo_in_relay_peers_displaced",
       "Inbound relay peers disconnected for newcomers from addresses holding fewer places"},
  };
  // The registry is shared by the whole process and may hold other collectors, so only the wanted
  // names are picked out. The size check then catches a missing one before the texts are compared.
  std::map<std::string, std::string> got;
  for (const auto& c : defaultRegistry().collectors)
    if (want.contains(c->name)) got[c->name] = c->help;
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, help] : want)
    EXPECT_EQ(got[name], "# HELP " + name + " " + help + "\n") << name;
}

// Adds nothing to PeerManagerTest; the derived class only groups the tests under a name of their
// own.
class PeerManagerRegistry : public PeerManagerTest {};

TEST_F(PeerManagerRegistry, LoadsStoredPeersAsNotConnectedSkippingItself) {
  auto db = SqliteDatabase::init(":memory:").value();
  auto storage = RavoPeerStorage::init(db).value();
  auto stored = remotePeer("stored", {"/jiv/ravo/relay/2.0.0"}, nodeRecord(1, {3}));
  // Stored as connected on purpose: a connection cannot outlive the process that held it, so
  // loading has to reset this state while keeping the disconnect time.
  stored->connectedness = Connectedness::Connected;
  stored->disconnectTime = 1699999000;
  auto plain = remotePeer("plain", {"/x"});
  ASSERT_TRUE(storage->put(*stored).isOk());
  ASSERT_TRUE(storage->put(*plain).isOk());
  // The node's own row, as a node with the same key would have stored it.
  SwitchOptions o;
  // The switch made here and the node made below share these options and so must get the same peer
  // id. If they differed, this row would load as an ordinary peer and the amount logged would be 3
  // instead of 2.
  o.label = "node";
  auto self = RemotePeerInfo::init(testSwitch(o)->peerInfo->peerId, {addr("/ip4/1.2.3.4/tcp/1")});
  ASSERT_TRUE(storage->put(*self).isOk());

  LogCapture capture;
  // The storage is set in the parameters because loading happens while the manager is being built;
  // the log capture therefore has to exist already.
  makeNode(o, [&](PeerManagerParams& p) { p.storage = storage; });
  auto got = pm->getPeer(stored->peerId);
  EXPECT_EQ(got->connectedness, Connectedness::NotConnected);
  EXPECT_EQ(got->disconnectTime, 1699999000);
  EXPECT_EQ(got->addrs, stored->addrs);
  EXPECT_EQ(got->protocols, stored->protocols);
  EXPECT_EQ(got->publicKey, stored->publicKey);
  ASSERT_TRUE(got->enr);
  EXPECT_EQ(got->enr->raw, stored->enr->raw);
  // A peer stored without a record must get no entry at all in the record book, not an empty one.
  EXPECT_FALSE(store().book<ENRBook>().contains(plain->peerId));
  EXPECT_EQ(pm->getPeer(plain->peerId)->connectedness, Connectedness::NotConnected);
  EXPECT_FALSE(peerExists(store(), sw->peerInfo->peerId));
  auto recovered = records(capture, "recovered peers from storage");
  ASSERT_THAT(recovered, SizeIs(1));
  // Three rows were stored, but the node's own is skipped and not counted.
  EXPECT_THAT(recovered[0], HasSubstr(R"("amount":2)"));
  EXPECT_EQ(sampleOf("ravo_peer_store_size", "ravo_peer_store_size"), 2);
}

// A storage whose reading fails after it delivered one peer.
class BrokenStorage : public PeerStorage {
 public:
  // Hands over one peer before returning the error, so the caller has already acted on it by the
  // time it learns of the failure.
  StorageResult getAll(const OnData& onData) override {
    onData(remotePeer("delivered before the failure"));
    return err(std::string("peer storage query failed: disk I/O error"));
  }
};

// A failed load is logged and counted but does not stop the node from being built, and peers
// delivered before the error are not rolled back.
TEST_F(PeerManagerRegistry, AFailedLoadKeepsWhatCameBefore) {
  LogCapture capture;
  // The counter belongs to the whole process and other tests may have raised it, so only the
  // difference is checked.
  const double before = seriesValue("ravo_peers_errors", {"storage_load_failure"});
  makeNode({}, [](PeerManagerParams& p) { p.storage = makeRc<BrokenStorage>(); });
  EXPECT_TRUE(peerExists(store(), peerIdOf("delivered before the failure")));
  EXPECT_EQ(seriesValue("ravo_peers_errors", {"storage_load_failure"}), before + 1);
  auto failed = records(capture, "loading peers from storage failed");
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_THAT(failed[0], HasSubstr(R"("err":"peer storage query failed: disk I/O error")"));
}

// Shows that the relay, pruning and report loops do their first pass right after start() instead
// of sleeping first.
TEST_F(PeerManagerRegistry, StartRunsEachLoopAtOnce) {
  makeNode();
  // Offline, the relay loop logs that it won't connect and dials nobody, which leaves a record to
  // check without any traffic.
  pm->online = false;
  for (int i = 0; i < 3; ++i) addPeer(store(), *remotePeer("p" + std::to_string(i)));
  store().capacity = 2;  // one over: the first pruning pass removes one
  LogCapture capture;
  pm->start();
  // Gives the started loops a few turns to reach the end of their first pass; the records below
  // depend on it.
  steps(5);
  EXPECT_THAT(records(capture, "Starting relay connectivity loop"), SizeIs(1));
  EXPECT_THAT(
      records(capture, "connectToRelayPeers: won't attempt new connections - node is offline"),
      SizeIs(1));
  EXPECT_THAT(records(capture, "Starting prune peerstore loop"), SizeIs(1));
  EXPECT_EQ(store().book<AddressBook>().book.size(), 2u);
  EXPECT_THAT(records(capture, "Relay peer connections"), SizeIs(1));
  // stop() has to be waited for: only once it completes is the count of running tasks required to
  // be zero.
  waitFor(pm->stop());
  EXPECT_EQ(pm->runningTasks(), 0u);
  // Stopped: nothing runs on.
  capture.clear();
  // 1100 ms is longer than the shortest connectivity sleep of 1 second, so a loop left running
  // would have had time to wake and log.
  waitFor(sleepAsync(milliseconds(1100)));
  EXPECT_TRUE(capture.json().empty());
}

TEST_F(PeerManagerRegistry, AddPeerSkipsItselfAndPersistsTheMergedRecord) {
  auto db = SqliteDatabase::init(":memory:").value();
  auto storage = RavoPeerStorage::init(db).value();
  makeNode({}, [&](PeerManagerParams& p) { p.storage = storage; });
  // Read before any call, as the metric is shared by the process. The node's own id must leave it
  // unchanged.
  const double before = sampleOf("ravo_total_unique_peers", "ravo_total_unique_peers");

  auto self = RemotePeerInfo::init(sw->peerInfo->peerId, {addr("/ip4/1.2.3.4/tcp/1")});
  pm->addPeer(*self);
  EXPECT_FALSE(peerExists(store(), self->peerId));
  EXPECT_EQ(sampleOf("ravo_total_unique_peers", "ravo_total_unique_peers"), before);

  auto peer = remotePeer("p", {"/a"});
  // The caller's object must stay Connected after the call, while the stored row says
  // NotConnected: addPeer may not write its own view of the connection back into its argument.
  peer->connectedness = Connectedness::Connected;
  pm->addPeer(*peer);
  // A second record of the same peer, without its key: the stored row keeps it.
  auto keyless =
      RemotePeerInfo::init(peer->peerId, {addr("/ip4/10.0.0.7/tcp/7")}, std::nullopt, {"/b"});
  pm->addPeer(*keyless);
  // Both accepted calls count, although they name the same peer.
  EXPECT_EQ(sampleOf("ravo_total_unique_peers", "ravo_total_unique_peers"), before + 2);
  EXPECT_EQ(peer->connectedness, Connectedness::Connected);
  std::vector<Rc<RemotePeerInfo>> rows;
  ASSERT_TRUE(storage->getAll([&](Rc<RemotePeerInfo> p) { rows.push_back(p); }).isOk());
  // Both calls must end in a single row for the peer id. It keeps the key from the first record,
  // joins the protocols of both in order, and takes its addresses from the second.
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0]->publicKey, peer->publicKey);
  EXPECT_EQ(rows[0]->protocols, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(rows[0]->addrs, keyless->addrs);
  EXPECT_EQ(rows[0]->connectedness, Connectedness::NotConnected);
}

// A peer that another peer told of enters the store's queue of disconnected
// peers, charged to the teller's address; the host's peers and peers already
// held do not, so that no teller can have them forgotten.
TEST_F(PeerManagerRegistry, AddPeerQueuesOnlyNewPeersThatAnotherPeerToldOf) {
  auto storage = RavoPeerStorage::init(SqliteDatabase::init(":memory:").value()).value();
  makeNode({}, [&](PeerManagerParams& p) { p.storage = storage; });
  struct Case {
    const char* name;
    int64_t capacity;
    bool heldBefore;  // added by the host first
    Opt<std::string> teller;
    // The two can differ: a peer added by the host is held without being queued, whereas one told
    // of by another peer is both.
    bool queued, held;  // afterwards; a held peer has its row, a forgotten one none
  } cases[] = {
      {"the host's peer stays out of the queue", 16, false, none(), false, true},
      {"a new peer told of is queued", 16, false, some(std::string("/ip4/10.0.0.1")), true, true},
      {"a peer held already keeps its place", 16, true, some(std::string("/ip4/10.0.0.1")), false,
       true},
      {"a store of capacity 0 forgets it at once", 0, false, some(std::string("/ip4/10.0.0.1")),
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same store serves all rows; only its capacity changes. Each row looks only at its own
    // peer, whose label is the row's name, so peers left from earlier rows do not disturb the
    // checks.
    store().capacity = c.capacity;
    auto peer = remotePeer(c.name);
    // Adding it first without a teller makes it a held peer outside the queue. The second call,
    // with a teller, must not move it in.
    if (c.heldBefore) pm->addPeer(*peer);
    pm->addPeer(*peer, PeerOrigin::PeerExchange, c.teller);
    // With capacity 0 the newcomer is already gone when addPeer returns, so it is found neither in
    // the queue nor among the held peers nor in the storage.
    const auto& queue = store().toClean;
    EXPECT_EQ(std::find(queue.begin(), queue.end(), peer->peerId) != queue.end(), c.queued);
    EXPECT_EQ(store().held.contains(peer->peerId), c.held);
    bool row = false;
    ASSERT_TRUE(
        storage->getAll([&](Rc<RemotePeerInfo> p) { row |= p->peerId == peer->peerId; }).isOk());
    EXPECT_EQ(row, c.held);
  }
}

TEST_F(PeerManagerRegistry, ServiceSlots) {
  SwitchOptions o;
  o.maxConnections = 12;  // 4 service slots at 60:40
  makeNode(o);
  auto a = remotePeer("a", {}, std::nullopt, {addr("/ip4/10.0.0.1/tcp/1")});
  auto b = remotePeer("b", {}, std::nullopt, {addr("/ip4/10.0.0.2/tcp/2")});
  auto noAddr = remotePeer("no address", {}, std::nullopt, {});
  LogCapture capture;
  // The relay has its own share of the connections, so it is refused a service slot whatever room
  // is left.
  pm->addServicePeer(a, "/jiv/ravo/relay/2.0.0");
  EXPECT_THAT(pm->serviceSlots, IsEmpty());
  EXPECT_THAT(records(capture, "Can't add relay peer to service peers slots"), SizeIs(1));

  pm->addServicePeer(a, "/store");
  EXPECT_EQ(servicePeers().value({"/store", "/ip4/10.0.0.1/tcp/1"}), 1);
  // A slot holds one peer per protocol, so b takes the place of a. The gauge is labelled by
  // protocol and address, so the old address must drop to 0 or both would seem to be in service.
  pm->addServicePeer(b, "/store");
  EXPECT_EQ(pm->serviceSlots.at("/store"), b);
  EXPECT_EQ(servicePeers().value({"/store", "/ip4/10.0.0.1/tcp/1"}), 0);
  EXPECT_EQ(servicePeers().value({"/store", "/ip4/10.0.0.2/tcp/2"}), 1);
  // Taking a slot also enters the peer into the store.
  EXPECT_TRUE(peerExists(store(), b->peerId));

  // A peer without addresses is accepted, with an empty string as its label in the gauge and in
  // the log.
  pm->addServicePeer(noAddr, "/filter");
  EXPECT_EQ(servicePeers().value({"/filter", ""}), 1);
  auto added = records(capture, "Adding peer to service slots");
  // The three are a, b and the one without an address; the refused relay peer must not be logged
  // as added.
  ASSERT_THAT(added, SizeIs(3));
  EXPECT_THAT(added[2], HasSubstr(R"("addr":"")"));
  pm->addServicePeer(a, "/lightpush");
  pm->addServicePeer(a, "/px");
  // The limit counts protocols, not peers: /store, /filter, /lightpush and /px fill the four slots
  // although one peer holds two of them.
  ASSERT_EQ(pm->serviceSlots.size(), 4u);
  // Full: even a replacement is refused.
  pm->addServicePeer(a, "/store");
  EXPECT_EQ(pm->serviceSlots.at("/store"), b);
  EXPECT_THAT(records(capture, "Maximum number of service peers reached. Cannot add more."),
              SizeIs(1));
}

// The first failure costs the initial 120 seconds and each further one multiplies by 4: three
// failures give 120 × 4 × 4 = 1920. Zero failures give no wait at all.
TEST(PeerManagerBackoff, CalculateBackoff) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 0}, {1, 120}, {2, 480}, {3, 1920}, {4, 7680}};
  for (auto [failures, secs] : cases)
    EXPECT_EQ(PeerManager::calculateBackoff(120, 4, failures), seconds(secs)) << failures;
}

TEST_F(PeerManagerRegistry, CanBeConnectedFollowsTheWallClock) {
  makeNode();
  const PeerId id = peerIdOf("backoff");
  auto& failures = store().book<NumberFailedConnBook>();
  auto& lastFailed = store().book<LastFailedConnBook>();
  const UnixSeconds failedAt = clocks.wall;
  // Set once for all rows; each row moves the wall clock relative to this moment instead of
  // sleeping.
  lastFailed.set(id, failedAt);
  struct Case {
    int64_t failures;
    int64_t secondsLater;
    bool allowed;
  };
  // The wait ends on the exact second: after one failure 119 seconds are too few and 120 are
  // enough. From 5 failures on, no wait helps: the formula alone would give 120 × 4^4 = 30720
  // seconds, yet a million are still refused.
  const Case cases[] = {
      {0, 0, true},   {1, 119, false}, {1, 120, true},      {2, 479, false},
      {2, 480, true}, {4, 7680, true}, {5, 1000000, false}, {9, 1000000, false},
  };
  for (const auto& c : cases) {
    failures.set(id, c.failures);
    clocks.wall = UnixSeconds{failedAt.value + c.secondsLater};
    EXPECT_EQ(pm->canBeConnected(id), c.allowed) << c.failures << " failures, " << c.secondsLater;
  }
}

class PeerManagerSelection : public PeerManagerTest {};

TEST_F(PeerManagerSelection, SlotsShardsAndExactProtocols) {
  makeNode();
  // The full id with its version is what must match. A peer announcing a longer id does not serve
  // it, and a query for the bare beginning finds nobody.
  const std::string store1 = "/jiv/ravo/store-query/3.0.0";
  auto onShard = remotePeer("on shard", {store1, "/jiv/ravo/relay/2.0.0"}, nodeRecord(1, {4}));
  auto noRecord = remotePeer("no record", {store1, "/jiv/ravo/relay/2.0.0"});
  auto prefixOnly = remotePeer("prefix", {"/jiv/ravo/store-query/3.0.0-beta"});
  auto slot = remotePeer("slot", {}, std::nullopt, {addr("/ip4/10.0.0.9/tcp/9")});
  for (const auto& p : {onShard, noRecord, prefixOnly}) pm->addPeer(*p);

  EXPECT_FALSE(pm->selectPeer("/jiv/ravo/filter/2.0.0"));
  EXPECT_FALSE(pm->selectPeer("/jiv/ravo/store-query"));
  // The pick is random among those that qualify, so one correct answer proves little. If the peer
  // without a record also qualified, twenty picks would almost surely hit it.
  for (int i = 0; i < 20; ++i) {
    auto shardPick = pm->selectPeer(store1, std::string("/ravo/2/rs/1/4"));
    ASSERT_TRUE(shardPick);
    EXPECT_EQ((*shardPick)->peerId, onShard->peerId);
  }
  EXPECT_FALSE(pm->selectPeer(store1, std::string("/ravo/2/rs/1/5")));
  // A topic that can't be read as a shard matches nobody; it must not turn into a search without a
  // shard filter.
  EXPECT_FALSE(pm->selectPeer(store1, std::string("not a shard topic")));

  pm->addServicePeer(slot, store1);
  pm->addServicePeer(slot, "/jiv/ravo/filter/2.0.0");
  EXPECT_EQ(*pm->selectPeer(store1), slot);
  // A slot is the host's explicit choice and goes before the shard filter: no stored peer is on
  // shard 5, and the slot's peer has no record, yet it is returned.
  EXPECT_EQ(*pm->selectPeer(store1, std::string("/ravo/2/rs/1/5")), slot);
  EXPECT_EQ(*pm->selectPeer("/jiv/ravo/filter/2.0.0"), slot);
  // The relay is never served from a slot.
  slot->protocols.clear();
  // Written into the map directly, as addServicePeer refuses the relay protocol. Selection must
  // then pass over the slot and pick a peer from the store.
  pm->serviceSlots["/jiv/ravo/relay/2.0.0"] = slot;
  for (int i = 0; i < 10; ++i)
    EXPECT_NE((*pm->selectPeer("/jiv/ravo/relay/2.0.0"))->peerId, slot->peerId);
}

TEST_F(PeerManagerSelection, SpreadsOverQualifyingPeers) {
  // A seeded generator makes the counts the same on every run, so the tolerance below cannot fail
  // now and then by chance.
  makeNode({}, [](PeerManagerParams& p) { p.rng = testRng("seeded selection"); });
  std::map<PeerId, int> picks;
  for (const char* label : {"x", "y", "z"}) pm->addPeer(*remotePeer(label, {"/svc"}));
  constexpr int kRuns = 3000;
  for (int i = 0; i < kRuns; ++i) ++picks[(*pm->selectPeer("/svc"))->peerId];
  ASSERT_EQ(picks.size(), 3u);
  // Each peer is expected 1000 times. The standard deviation is about 26, from the root of 3000 ×
  // 1/3 × 2/3, so 110 leaves room of over four deviations while still catching a lopsided choice.
  for (const auto& [_, n] : picks) EXPECT_NEAR(n, kRuns / 3, 110);
}

// ---- pruning ----

class PeerManagerPruning : public PeerManagerTest {
 protected:
  // A peer known by its addresses; with shards when given; failed `failures` times.
  PeerId known(const std::string& label, std::optional<Record> enr = std::nullopt,
               int64_t failures = 0, bool connected = false) {
    auto p = remotePeer(label, {}, std::move(enr));
    // Goes straight to the store and not through the manager, so such peers get no stored row and
    // no bookkeeping of a teller.
    addPeer(store(), *p);
    store().book<NumberFailedConnBook>().set(p->peerId, failures);
    store().book<ConnectionBook>().set(
        p->peerId, connected ? Connectedness::Connected : Connectedness::NotConnected);
    return p->peerId;
  }
  // Returns those of the given peers that the store no longer has, in the order given.
  std::vector<PeerId> gone(const std::vector<PeerId>& ids) {
    std::vector<PeerId> out;
    for (const auto& id : ids)
      if (!peerExists(store(), id)) out.push_back(id);
    return out;
  }
};

TEST_F(PeerManagerPruning, AtCapacityNothingGoes) {
  makeNode();
  store().capacity = 3;
  // The third peer has failed 9 times, past the limit, and still stays: failures decide who goes
  // first, not whether anyone goes. A pass with nothing to remove logs nothing either.
  std::vector<PeerId> ids{known("a"), known("b"), known("c", std::nullopt, 9)};
  LogCapture capture;
  pm->prunePeerStore();
  EXPECT_THAT(gone(ids), IsEmpty());
  EXPECT_TRUE(capture.json().empty());
}

TEST_F(PeerManagerPruning, FailedPeersFirstConnectedOnesIncluded) {
  makeNode();
  std::vector<PeerId> failed, healthy;
  for (int i = 0; i < 5; ++i)
    failed.push_back(known("failed" + std::to_string(i), std::nullopt, 5, /*connected=*/i < 2));
  for (int i = 0; i < 5; ++i) healthy.push_back(known("healthy" + std::to_string(i)));
  // Four failures are one below the limit of 5, so this peer counts as healthy.
  healthy.push_back(known("connected below the limit", std::nullopt, 4, true));
  store().capacity = 8;  // 11 peers: 3 over
  LogCapture capture;
  pm->prunePeerStore();
  // Three of the five failed peers are enough to reach the capacity, so the healthy ones stay
  // untouched. Which three go is not fixed here.
  EXPECT_THAT(gone(failed), SizeIs(3));
  EXPECT_THAT(gone(healthy), IsEmpty());
  auto finished = records(capture, "Finished pruning peer store");
  ASSERT_THAT(finished, SizeIs(1));
  EXPECT_THAT(finished[0], HasSubstr(R"("beforeNumPeers":11,"afterNumPeers":8)"));
}

TEST_F(PeerManagerPruning, ShardlessPeersGoBeforePeersWithShards) {
  makeNode();
  std::vector<PeerId> shardless{
      known("no record"), known("no shard field", nodeRecord(1, {}, 1, 2)), known("unreadable")};
  // Overwrites the book entry with a bare record, so the third kind of shardless peer has a record
  // that yields no shards.
  store().book<ENRBook>().set(shardless[2], bareRecord({}));
  // Three on shard 1 and one on shard 2: an average of 2, so shard 1 may lose one.
  std::vector<PeerId> sharded;
  for (int i = 0; i < 3; ++i)
    sharded.push_back(known("sharded" + std::to_string(i), nodeRecord(1, {1})));
  sharded.push_back(known("sharded on 2", nodeRecord(1, {2})));

  store().capacity = 5;  // 2 over: two of the three shardless ones
  pm->prunePeerStore();
  EXPECT_THAT(gone(shardless), SizeIs(2));
  EXPECT_THAT(gone(sharded), IsEmpty());
  // Five peers are left. One shardless peer and one from shard 1 go, which leaves three: still one
  // over, because no shard may fall below the average for the sake of the capacity.
  store().capacity = 2;  // 3 over: the last shardless one and shard 1's excess
  pm->prunePeerStore();
  EXPECT_THAT(gone(shardless), SizeIs(3));
  EXPECT_THAT(gone(sharded), SizeIs(1));
  // The only peer of shard 2 is under the average of 2 and must survive.
  EXPECT_TRUE(peerExists(store(), sharded[3]));
}

TEST_F(PeerManagerPruning, PerShardAllowanceAndNoPeerTwice) {
  makeNode();
  struct Case {
    int64_t capacity;  // of 7 peers
    size_t pruned;
  };
  // Shard 1 holds 6 peers, shard 2 holds 2: the average is 4, so shard 1 may
  // lose 2 and shard 2 none, however far over the store is. The peer on both
  // shards stands in both lists and is deleted at most once.
  for (auto c : {Case{6, 1}, Case{3, 2}, Case{0, 2}}) {
    SCOPED_TRACE(c.capacity);
    // Empties the store before each row, because the labels, and with them the peer ids, repeat.
    for (const auto& p : peers(store())) deletePeer(store(), p->peerId);
    std::vector<PeerId> all, shard2;
    for (int i = 0; i < 5; ++i) all.push_back(known("s1-" + std::to_string(i), nodeRecord(1, {1})));
    // Counted once for each of its shards, so 7 peers make 8 entries: 6 on shard 1 and 2 on shard
    // 2.
    all.push_back(known("both", nodeRecord(1, {1, 2})));
    shard2.push_back(known("s2", nodeRecord(1, {2})));
    all.push_back(shard2[0]);
    store().capacity = c.capacity;
    pm->prunePeerStore();
    // At capacity 6 the store is 1 over and loses 1. At 3 it is 4 over and at 0 it is 7 over, but
    // both times shard 1's allowance of 2 is the end of it.
    EXPECT_THAT(gone(all), SizeIs(c.pruned));
    EXPECT_THAT(gone(shard2), IsEmpty());
  }
}

// A pruned peer's row goes too: left behind, it would come back at every start
// and the table would grow without bound.
TEST_F(PeerManagerPruning, PrunedPeersLeaveTheStorage) {
  TempDir dir;
  // A real file, since every connection to :memory: opens a database of its own and a second one
  // would see none of the manager's rows.
  const std::string path = dir.file("peers.db");
  // Each call opens the file anew, so the check reads what really reached the disk and not the
  // state of the manager's own handle.
  auto open = [&] { return RavoPeerStorage::init(SqliteDatabase::init(path).value()).value(); };
  makeNode({}, [&](PeerManagerParams& p) { p.storage = open(); });
  // Added through the manager, which writes the rows; the helper known() would leave the storage
  // empty.
  for (int i = 0; i < 12; ++i) pm->addPeer(*remotePeer("stored " + std::to_string(i)));
  store().capacity = 4;
  pm->prunePeerStore();
  std::vector<PeerId> rows;
  ASSERT_TRUE(open()->getAll([&](Rc<RemotePeerInfo> p) { rows.push_back(p->peerId); }).isOk());
  EXPECT_EQ(rows.size(), 4u);
  // The count alone could agree by chance; the surviving rows must also belong to the peers the
  // store kept.
  for (const auto& id : rows) EXPECT_TRUE(peerExists(store(), id));
}

// Every book counts toward the capacity: peers that only their protocols hold
// (an identify answer without addresses) or only the failure books hold are
// peers held, counted in the gauge and prunable.
TEST_F(PeerManagerPruning, EveryBookCountsTowardTheCapacity) {
  struct Case {
    const char* name;
    int addressed, protocolsOnly, failuresOnly;
    int64_t capacity;
    // How many of the failure-only peers go (they go first).
    size_t failuresGone;
  } cases[] = {
      {"protocol lists alone count", 3, 4, 0, 5, 0},
      {"failure books alone count, and go first", 4, 0, 2, 4, 2},
  };
  makeNode();
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each row its own peer ids, so nothing from the previous one can be mistaken for a new
    // peer.
    const std::string tag = std::to_string(row++) + " ";
    // Walks a copy of the held map, because deletePeer changes the original and would upset the
    // iteration.
    for (const auto& [id, _] : std::unordered_map<PeerId, uint32_t>(store().held))
      deletePeer(store(), id);
    std::vector<PeerId> failures;
    for (int i = 0; i < c.addressed; ++i) known(tag + "addressed " + std::to_string(i));
    for (int i = 0; i < c.protocolsOnly; ++i)
      store().book<ProtoBook>().set(peerIdOf(tag + "protocols " + std::to_string(i)), {"/x"});
    for (int i = 0; i < c.failuresOnly; ++i) {
      failures.push_back(peerIdOf(tag + "failures " + std::to_string(i)));
      store().book<NumberFailedConnBook>().set(failures.back(), 9);
    }
    // The first row holds 3 + 4 = 7 peers against a capacity of 5, the second 4 + 2 = 6 against 4,
    // so two have to go in each.
    const size_t held = static_cast<size_t>(c.addressed + c.protocolsOnly + c.failuresOnly);
    EXPECT_EQ(store().peerCount(), held);
    EXPECT_EQ(sampleOf("ravo_peer_store_size", "ravo_peer_store_size"), held);
    store().capacity = c.capacity;
    LogCapture capture;
    pm->prunePeerStore();
    EXPECT_EQ(store().peerCount(), static_cast<size_t>(c.capacity));
    EXPECT_EQ(sampleOf("ravo_peer_store_size", "ravo_peer_store_size"), c.capacity);
    size_t failuresGone = 0;
    // Asks the held map, which covers every book, since these peers have no addresses by which
    // another lookup might know them.
    for (const auto& id : failures) failuresGone += !store().held.contains(id);
    EXPECT_EQ(failuresGone, c.failuresGone);
    auto finished = records(capture, "Finished pruning peer store");
    ASSERT_THAT(finished, SizeIs(1));
    EXPECT_THAT(finished[0], HasSubstr("\"beforeNumPeers\":" + std::to_string(held) +
                                       ",\"afterNumPeers\":" + std::to_string(c.capacity)));
  }
}

// What the store forgets leaves the storage: a peer forgotten past the
// capacity once disconnected, pruned, or dropped by the node. Rows left behind
// would come back whole at every start, and the table would grow with every
// key that ever connected.
TEST_F(PeerManagerPruning, ForgottenPeersLeaveTheStorage) {
  TempDir dir;
  const std::string path = dir.file("peers.db");
  auto open = [&] { return RavoPeerStorage::init(SqliteDatabase::init(path).value()).value(); };
  // Counts the rows through a fresh handle each time, so every step below is checked against the
  // file.
  auto rows = [&] {
    size_t n = 0;
    EXPECT_TRUE(open()->getAll([&](Rc<RemotePeerInfo>) { ++n; }).isOk());
    return n;
  };
  makeNode({}, [&](PeerManagerParams& p) { p.storage = open(); });
  std::vector<PeerId> ids;
  for (int i = 0; i < 6; ++i) {
    auto p = remotePeer("stored " + std::to_string(i));
    pm->addPeer(*p);
    ids.push_back(p->peerId);
  }
  ASSERT_EQ(rows(), 6u);
  // Disconnected past a capacity of 4: the first two are forgotten.
  store().capacity = 4;
  // cleanup() queues each peer in turn. Six peers against a capacity of 4 push out the two that
  // were queued first, and their rows must go in the same step, without a pruning pass.
  for (const auto& id : ids) store().cleanup(id);
  EXPECT_EQ(rows(), 4u);
  // Pruned down to 1.
  store().capacity = 1;
  pm->prunePeerStore();
  EXPECT_EQ(rows(), 1u);
  EXPECT_EQ(store().peerCount(), 1u);
}

// A row stored before records were kept within bounds loads within them.
TEST_F(PeerManagerRegistry, StoredRowsLoadWithinTheBounds) {
  auto storage = RavoPeerStorage::init(SqliteDatabase::init(":memory:").value()).value();
  std::vector<MultiAddress> addrs;
  std::vector<std::string> protos;
  // A thousand entries go well past both bounds. Splitting i over two octets keeps every address
  // distinct and valid: 999 becomes 10.0.3.231.
  for (int i = 0; i < 1000; ++i) {
    addrs.push_back(
        addr("/ip4/10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "/tcp/1"));
    protos.push_back("/p/" + std::to_string(i));
  }
  auto big = remotePeer("big", protos, std::nullopt, addrs);
  // Written to the storage directly, so the row really holds all the entries and the cutting has
  // to happen on loading.
  ASSERT_TRUE(storage->put(*big).isOk());
  makeNode({}, [&](PeerManagerParams& p) { p.storage = storage; });
  auto got = pm->getPeer(big->peerId);
  // The first entries are kept in their stored order, so which ones survive is predictable.
  EXPECT_EQ(got->addrs,
            std::vector<MultiAddress>(addrs.begin(), addrs.begin() + IdentifyAddrsKept.entries));
  EXPECT_EQ(got->protocols, std::vector<std::string>(
                                protos.begin(), protos.begin() + IdentifyProtocolsKept.entries));
}

// ---- relay connectivity and the report ----

TEST(PeerManagerConnectivity, SleepTable) {
  struct Case {
    size_t in, out;
    int64_t secs;
  };
  // With targets of 20 in and 10 out, the longest sleep is 30 seconds. Missing outbound peers
  // shorten it in proportion: 5 of 10 give 15, 3 give 9. Inbound peers over the target shorten it
  // too: 25 is a quarter over, and 30 × 0.75 = 22.5 is cut to 22. Too few inbound or surplus
  // outbound peers change nothing, and the result never falls below 1 second, so the loop cannot
  // spin.
  const Case cases[] = {{0, 0, 1},   {20, 0, 1},   {10, 5, 15},  {20, 5, 15},
                        {0, 10, 30}, {20, 14, 30}, {25, 10, 22}, {30, 10, 15},
                        {40, 10, 1}, {50, 3, 1},   {20, 3, 9}};
  for (const auto& c : cases)
    EXPECT_EQ(PeerManager::connectivitySleep(c.in, c.out, 20, 10), seconds(c.secs))
        << c.in << " in, " << c.out << " out";
}

TEST_F(PeerManagerRegistry, ShardTargetsAreAtLeastOne) {
  makeNode();  // 20 inbound, 10 outbound
  // Integer division per shard: 20 / 8 = 2 and 10 / 8 = 1. With 12 shards the outbound share would
  // be 0 and is raised to 1, as a target of zero would leave a shard without dials.
  EXPECT_EQ(pm->shardTargets(8), std::make_pair(int64_t{2}, int64_t{1}));
  EXPECT_EQ(pm->shardTargets(12), std::make_pair(int64_t{1}, int64_t{1}));
  EXPECT_EQ(pm->shardTargets(1), std::make_pair(int64_t{20}, int64_t{10}));
}

TEST_F(PeerManagerRegistry, ReportWithoutConnections) {
  makeNode();
  pm->addPeer(*remotePeer("relay peer", {"/jiv/ravo/relay/2.0.0"}, nodeRecord(1, {0})));
  // The report has to manage without metadata and take its shards from the getter alone.
  pm->ravoMetadata = nullptr;
  pm->setShardGetter([] { return std::vector<uint16_t>{0}; });
  LogCapture capture;
  pm->logAndMetricsOnce();
  auto lines = records(capture, "Relay peer connections");
  ASSERT_THAT(lines, SizeIs(1));
  // Each pair is the current count over its target or limit. The one known peer has never failed,
  // so it is not connected and also outside its backoff.
  EXPECT_THAT(lines[0], HasSubstr(R"("inRelayConns":"0/20","outRelayConns":"0/10",)"
                                  R"("totalConnections":"0/50","notConnectedPeers":1,)"
                                  R"("outsideBackoffPeers":1)"));
  EXPECT_THAT(lines[0], HasSubstr(R"("topics":"ravo node peer_manager")"));
  EXPECT_EQ(connectedPeersGauge().value({"In", "/jiv/ravo/relay/2.0.0"}), 0);
  // One series each for inbound and outbound of the single known protocol, present at 0 even with
  // no connection open.
  EXPECT_EQ(connectedPeersGauge().seriesCount(), 2u);
  EXPECT_EQ(streamsPeers().seriesCount(), 2u);
  EXPECT_EQ(connectedPeersPerShard().seriesCount(), 1u);
  // Agents are known only for connected peers, so there is no series here, while the shard from
  // the getter has one.
  EXPECT_EQ(connectedPeersPerAgent().seriesCount(), 0u);
}

// Peers may announce any ids beginning with "/jiv/ravo": the report gives
// gauges to the most served ones only, and counts the others.
TEST_F(PeerManagerRegistry, TheReportGaugesTheMostServedProtocolsOnly) {
  makeNode();
  for (int i = 0; i < 3; ++i)
    pm->addPeer(*remotePeer("relay peer " + std::to_string(i), {"/jiv/ravo/relay/2.0.0"}));
  std::vector<std::string> made;
  for (size_t i = 0; i < MaxReportedProtocols + 6; ++i)
    made.push_back("/jiv/ravo/made-up-" + std::to_string(i));
  // The two lists don't overlap, so each made-up id is served by one peer and the relay by three,
  // which puts the relay at the top of the ranking.
  pm->addPeer(*remotePeer("announcer", {made.begin(), made.begin() + 64}));
  pm->addPeer(*remotePeer("another announcer", {made.begin() + 64, made.end()}));
  const double before = seriesValue("ravo_peers_errors", {"report_protocols_left_out"});
  pm->logAndMetricsOnce();
  // Twice the limit, as each reported protocol has an inbound and an outbound series.
  EXPECT_EQ(connectedPeersGauge().seriesCount(), 2 * MaxReportedProtocols);
  EXPECT_EQ(streamsPeers().seriesCount(), 2 * MaxReportedProtocols);
  // The relay, served by three peers, is among them.
  bool relay = false;
  connectedPeersGauge().collect([&](std::string_view, std::span<const std::string>,
                                    std::span<const std::string> values, double, Timestamp) {
    relay = relay || (values.size() == 2 && values[1] == "/jiv/ravo/relay/2.0.0");
  });
  EXPECT_TRUE(relay);
  // The made-up ids are 6 over the limit and the relay takes one of the places, so 7 of them are
  // left out.
  EXPECT_EQ(seriesValue("ravo_peers_errors", {"report_protocols_left_out"}) - before, 7);
}

}  // namespace
}  // namespace ravo::testing
