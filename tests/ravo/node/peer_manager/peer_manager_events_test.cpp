// Peer events with real switches: the metadata check, the inbound relay cap,
// inbound relay places shared by address, colocation, books and storage,
// leaves that overtake joins; stream reuse,
// connection counting, relay connectivity passes and the report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "ravo/node/peer_manager/metrics.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/peer_manager/peer_store/ravo_peer_storage.h"
#include "ravo/node/peer_manager/pm_peers.h"
#include "ravo/node/peers_at_addresses.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A storage whose writes fail.
class FailingStorage : public PeerStorage {
 public:
  StorageResult put(const RemotePeerInfo&) override { return err(std::string("disk full")); }
  // Reading succeeds without handing over any row, so the only failure a test can see comes from
  // put.
  StorageResult getAll(const OnData&) override { return ok(); }
};

// Fixture for the event tests. Peers are real switches that dial the node, the manager's callback
// is recorded as text, and relay streams are kept open in `streams`, since a relay peer counts
// only while its stream is open.
class PeerEvents : public PeerManagerTest {
 protected:
  std::vector<std::string> changes;
  Rc<RavoPeerStorage> storage;
  std::vector<Rc<Connection>> streams;

  void watchChanges() {
    // Entries read like "Joined <short id>" and are kept in the order of the calls, which lets a
    // test compare the whole sequence. The finished future means that the manager has nothing to
    // wait for.
    pm->onConnectionChange = [this](PeerId id, PeerEventKind kind) {
      changes.push_back(std::string(enumName(kind)) + " " + shortLog(id));
      return Future<void>::completedVoid();
    };
  }
  // Makes a new in-memory database and returns the change that hands it to the manager. The member
  // keeps a reference, so the tests read the same storage the node writes.
  Tweak withStorage() {
    storage = RavoPeerStorage::init(SqliteDatabase::init(":memory:").value()).value();
    return [this](PeerManagerParams& p) { p.storage = storage; };
  }
  std::vector<PeerId> storedIds() {
    std::vector<PeerId> out;
    EXPECT_TRUE(storage->getAll([&](Rc<RemotePeerInfo> p) { out.push_back(p->peerId); }).isOk());
    return out;
  }
  // Goes through all rows and gives null when none has the id.
  Rc<RemotePeerInfo> storedRow(const PeerId& id) {
    Rc<RemotePeerInfo> out;
    EXPECT_TRUE(storage
                    ->getAll([&](Rc<RemotePeerInfo> p) {
                      if (p->peerId == id) out = p;
                    })
                    .isOk());
    return out;
  }
  // A peer that answers the metadata request with `cluster`: a number is a
  // node's own metadata service of that cluster; "" answers without a cluster,
  // "never" does not answer, "none" does not offer the protocol.
  Rc<Switch> metadataPeer(std::string label, std::string cluster, bool tcp = false) {
    // Created without starting, because the metadata protocol has to be mounted before the switch
    // runs and the node can ask for it.
    auto s = other({.label = std::move(label), .tcp = tcp}, false);
    // The first character decides: "1" or "2" mounts a real metadata service of that cluster with
    // shards 0 and 5. Other texts go to the scripted answer, except "none", which mounts nothing.
    if (!cluster.empty() && std::isdigit(static_cast<unsigned char>(cluster[0])))
      s->mount(RavoMetadata::create(static_cast<uint32_t>(std::stoul(cluster)), [] {
        return std::vector<uint16_t>{0, 5};
      }));
    else if (cluster != "none")
      s->mount(makeRc<MetadataAnswer>(cluster));
    waitFor(s->start());
    return s;
  }
  // The peer dials, so the node sees the connection as inbound. Tests that need an outbound one go
  // through connectPeer instead.
  void join(const Rc<Switch>& peer) {
    waitFor(peer->connect(sw->peerInfo->peerId, addrsOf(sw), false));
  }
  // A join the node may cut short: its outcome is not read.
  void tryJoin(const Rc<Switch>& peer) {
    auto connecting = peer->connect(sw->peerInfo->peerId, addrsOf(sw), false);
    pollFor(connecting);
  }
  // Opens a relay stream from `peer` to the node and keeps it.
  void relayStream(const Rc<Switch>& peer) {
    // Dials by id alone, so the peer must have joined before.
    streams.push_back(waitFor(peer->dial(sw->peerInfo->peerId, std::string(RavoRelayCodec))));
  }
  // A join writes both books, so either entry is enough to count as present and a dropped peer
  // must be gone from both.
  bool inStore(const PeerId& id) {
    return store().book<ConnectionBook>().contains(id) ||
           store().book<DirectionBook>().contains(id);
  }
  void TearDown() override {
    // The streams are closed while the switches still run; the base class takes those down
    // afterwards.
    for (auto& s : streams) waitFor(s->close());
    PeerManagerTest::TearDown();
  }
};

TEST_F(PeerEvents, MetadataCheckDropsOtherClusters) {
  // The node belongs to cluster 1 and lists no shards. The limit of 300 ms keeps the case that
  // never answers short.
  auto port = makeRc<RavoMetadataClient>(RavoMetadata::create(
      1, [] { return std::vector<uint16_t>{}; }, milliseconds(300)));
  makeNode(
      {.label = "node", .tcp = true},
      [&, st = withStorage()](PeerManagerParams& p) {
        st(p);
        p.ravoMetadata = port;
      },
      true);
  watchChanges();
  struct Case {
    // `answer` is the cluster text for metadataPeer. `reason` is only the start of the logged
    // reason, so "dial failed: " matches whatever error text follows it.
    const char* label;
    std::string answer;
    const char* reason;  // none: the peer stays
  };
  const Case cases[] = {
      {"other cluster", "2", "different clusterId reported: 1 vs 2"},
      {"no cluster", "", "empty cluster-id reported"},
      {"no metadata protocol", "none", "dial failed: "},
      {"no answer", "never", "ravo metatdata request failed: read failed: Timeout exceeded!"},
      {"same cluster, other shards", "1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    changes.clear();
    LogCapture capture;
    auto peer = metadataPeer(c.label, c.answer, true);
    const PeerId id = peer->peerInfo->peerId;
    const std::string s = shortLog(id);
    // The node may drop the peer while its connect is still running, so the outcome of the connect
    // can go either way and is not checked.
    tryJoin(peer);
    if (c.reason) {
      // A dropped peer still gives both events, first Joined and then Left. Waiting for two
      // entries makes sure the cleanup of the leave has begun before the stores are looked at.
      ASSERT_TRUE(eventually([&] { return changes.size() == 2; }));
      EXPECT_THAT(changes, ElementsAre("Joined " + s, "Left " + s));
      auto dropped = records(capture, "disconnecting from peer");
      ASSERT_THAT(dropped, SizeIs(1));
      // The quote after the colon ties the match to the beginning of the reason; the end is left
      // open.
      EXPECT_THAT(dropped[0], HasSubstr(std::string(R"("reason":")") + c.reason));
      EXPECT_FALSE(sw->isConnected(id));
      EXPECT_FALSE(inStore(id));
      EXPECT_FALSE(peerExists(store(), id));
      // The dropped peer must be missing from the database too, or a later start could load it
      // again.
      EXPECT_THAT(storedIds(), ::testing::Not(::testing::Contains(id)));
    } else {
      // The peer reports shards 0 and 5 while the node lists none. Only the cluster decides, so it
      // stays and is booked as inbound.
      ASSERT_TRUE(eventually([&] { return isConnected(store(), id); }));
      EXPECT_EQ(store().book<DirectionBook>()[id], PeerDirection::Inbound);
      EXPECT_THAT(changes, ElementsAre("Joined " + s));
      EXPECT_THAT(records(capture, "disconnecting from peer"), IsEmpty());
      EXPECT_TRUE(sw->isConnected(id));
      EXPECT_THAT(storedIds(), ::testing::Contains(id));
    }
  }
}

// The node and a peer that dial each other at the same moment keep one of the
// two connections; the check may have gone out on the other one.
TEST_F(PeerEvents, TheMetadataCheckOfAPeerThatDialledUsAtOnceKeepsIt) {
  makeNode(
      {.label = "node", .tcp = true},
      [](PeerManagerParams& p) {
        p.ravoMetadata = makeRc<RavoMetadataClient>(
            RavoMetadata::create(1, [] { return std::vector<uint16_t>{0}; }));
      },
      true);
  watchChanges();
  // One capture spans all the rounds, so a single disconnect in any of them fails the check from
  // then on.
  LogCapture capture;
  // One peer whose id sorts below the node's and one above: the lower one's
  // dial is the connection kept.
  std::vector<std::string> labels;
  for (bool below : {true, false})
    for (int i = 0;; ++i) {
      std::string label = "crossing " + std::to_string(i);
      // Ids follow from labels, so labels are tried in turn until one falls on the wanted side of
      // the node's id. One label is kept for each side.
      if ((testPeerId(label) < sw->peerInfo->peerId) == below) {
        labels.push_back(label);
        break;
      }
    }
  for (const auto& label : labels)
    for (int offset = -20; offset <= 20; offset += 2) {
      SCOPED_TRACE(label + ", offset " + std::to_string(offset));
      changes.clear();
      auto peer = metadataPeer(label, "1", true);
      const PeerId id = peer->peerInfo->peerId;
      auto ours = [&] { return sw->connect(id, addrsOf(peer), false); };
      auto theirs = [&] { return peer->connect(sw->peerInfo->peerId, addrsOf(sw), false); };
      // The sign of the offset picks who dials first and its size is the number of loop steps
      // before the other follows. At -20 the peer leads by 20 steps, at 0 the node dials and the
      // peer follows at once. From -20 to 20 by twos makes 21 rounds a label.
      auto first = offset >= 0 ? ours() : theirs();
      steps(std::abs(offset));
      auto second = offset >= 0 ? theirs() : ours();
      ASSERT_TRUE(eventually([&] { return first.finished() && second.finished(); }, seconds(20)));
      // Only one connection survives, but both dials have to report success: the side whose
      // connection was given up must not see an error.
      EXPECT_EQ(failureOf(first), "");
      EXPECT_EQ(failureOf(second), "");
      ASSERT_TRUE(eventually([&] { return isConnected(store(), id); }, seconds(20)))
          << ::testing::PrintToString(changes);
      // Extra steps give a late Left or a second Joined time to show up before the list is
      // compared.
      steps(20);
      EXPECT_THAT(changes, ElementsAre("Joined " + shortLog(id)));
      EXPECT_THAT(records(capture, "disconnecting from peer"), IsEmpty());
      // The next round makes a peer with the same label and so the same id. The node has to see
      // this one gone first, or its old connection would mix with the new crossing.
      waitFor(peer->stop());
      ASSERT_TRUE(eventually([&] { return !sw->isConnected(id); }));
    }
}

TEST_F(PeerEvents, ALeftThatOvertakesItsJoinWins) {
  auto port = makeRc<MetadataDouble>(1);
  // The metadata answer is held back until the gate fires, which keeps the join halfway for as
  // long as the test needs.
  port->gate = makeRc<AsyncEvent>();
  makeNode(
      {.label = "node", .tcp = true}, [&](PeerManagerParams& p) { p.ravoMetadata = port; }, true);
  watchChanges();
  auto peer = metadataPeer("overtaken", "1", true);
  const PeerId id = peer->peerInfo->peerId;
  join(peer);
  // The request has arrived but is unanswered, so the join is past its start and has not been
  // booked.
  ASSERT_TRUE(eventually([&] { return port->requests == 1; }));
  waitFor(peer->disconnect(sw->peerInfo->peerId));
  // The leave writes its state at once, without waiting for the join that is still held up.
  ASSERT_TRUE(eventually([&] { return connectedness(store(), id) == Connectedness::CanConnect; }));
  // Neither event has been reported yet, although the leave is already in the books. Its report
  // waits behind that of the join.
  EXPECT_TRUE(changes.empty());
  port->gate->fire();
  // The callback still sees the events in their natural order, Joined and then Left, even though
  // the leave was handled first.
  ASSERT_TRUE(eventually([&] { return changes.size() == 2; }));
  steps(10);
  EXPECT_THAT(changes, ElementsAre("Joined " + shortLog(id), "Left " + shortLog(id)));
  // The join that finishes late must not write Connected over the leave, nor put back a direction.
  // Otherwise the store would list a peer that is gone as connected for good.
  EXPECT_EQ(connectedness(store(), id), Connectedness::CanConnect);
  EXPECT_EQ(store().book<DirectionBook>()[id], PeerDirection::UnknownDirection);
}

// A port whose request fails outright, as no error text.
class ThrowingPort : public RavoMetadataPort {
 public:
  using RavoMetadataPort::RavoMetadataPort;
  Duration requestTimeout() const override { return DefaultMetadataRequestTimeout; }
  Future<MetadataResult> request(Rc<Connection> conn, Moment) override {
    // Closed before the throw, so the failing request does not leave its stream open.
    co_await conn->close();
    throw ValueError("port broke");
  }
};

TEST_F(PeerEvents, AFailingMetadataRequestEndsTheJoin) {
  makeNode(
      {.label = "node", .tcp = true},
      [](PeerManagerParams& p) { p.ravoMetadata = makeRc<ThrowingPort>(1); }, true);
  watchChanges();
  LogCapture capture;
  auto peer = metadataPeer("broken port", "1", true);
  const PeerId id = peer->peerInfo->peerId;
  join(peer);
  // The peer's own connect succeeds. The exception surfaces later, in the node's handling of the
  // event, where it is caught and logged.
  ASSERT_TRUE(eventually([&] { return !records(capture, "exception in onPeerEvent").empty(); }));
  EXPECT_THAT(records(capture, "exception in onPeerEvent")[0],
              HasSubstr(R"("error":"port broke")"));
  // The join ended at the exception, ahead of both the callback and the books, so the peer is
  // connected but unknown to the store.
  EXPECT_TRUE(changes.empty());
  EXPECT_FALSE(inStore(id));
  waitFor(peer->disconnect(sw->peerInfo->peerId));
  ASSERT_TRUE(eventually([&] { return changes.size() == 1; }));
  // The leave works without a booked join. It is reported on its own and sets CanConnect as usual.
  EXPECT_EQ(changes[0], "Left " + shortLog(id));
  EXPECT_EQ(connectedness(store(), id), Connectedness::CanConnect);
}

TEST_F(PeerEvents, BooksAndStorageOnJoinAndLeave) {
  makeNode({}, withStorage(), true);
  auto peer = other({.label = "peer"});
  const PeerId id = peer->peerInfo->peerId;
  // A value planted in the book of disconnect times. The leave below puts its time in the database
  // row, and the final check shows that the book keeps its 42.
  store().book<DisconnectBook>().set(id, 42);
  join(peer);
  ASSERT_TRUE(eventually([&] { return isConnected(store(), id); }));
  EXPECT_EQ(storedRow(id)->connectedness, Connectedness::Connected);
  // Set between the join and the leave, so the time found in the row can only be that of the
  // leave.
  clocks.wall = UnixSeconds{1700000500};
  waitFor(peer->disconnect(sw->peerInfo->peerId));
  ASSERT_TRUE(eventually([&] { return connectedness(store(), id) == Connectedness::CanConnect; }));
  auto row = storedRow(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->connectedness, Connectedness::CanConnect);
  EXPECT_EQ(row->disconnectTime, 1700000500);
  EXPECT_EQ(store().book<DisconnectBook>()[id], 42);
}

TEST_F(PeerEvents, AFailingPutIsLoggedAndCounted) {
  auto failing = makeRc<FailingStorage>();
  makeNode(
      {}, [&](PeerManagerParams& p) { p.storage = failing; }, true);
  LogCapture capture;
  const double before = seriesValue("ravo_peers_errors", {"storage_failure"});
  auto peer = other({.label = "peer"});
  join(peer);
  // The peer is booked as connected although its row could not be written: a failing storage does
  // not undo the join.
  ASSERT_TRUE(eventually([&] { return isConnected(store(), peer->peerInfo->peerId); }));
  // One join makes one failed put, counted once and logged once as a warning.
  EXPECT_EQ(seriesValue("ravo_peers_errors", {"storage_failure"}), before + 1);
  auto failed = records(capture, "failed to store peers");
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_THAT(failed[0], HasSubstr(R"("err":"disk full")"));
  EXPECT_THAT(failed[0], HasSubstr(R"("lvl":"WRN")"));
}

TEST_F(PeerEvents, ColocationLimitKeepsTheNewestPeersOfAnIp) {
  makeNode(
      {.label = "node", .tcp = true}, [](PeerManagerParams& p) { p.colocationLimit = 2; }, true);
  watchChanges();
  std::vector<PeerId> ids;
  LogCapture capture;
  for (int i = 0; i < 3; ++i) {
    auto peer = other({.label = "colocated" + std::to_string(i), .tcp = true});
    ids.push_back(peer->peerInfo->peerId);
    join(peer);
    // Each peer must be in the table before the next one joins, as the order in the list decides
    // who counts as oldest. Looking it up with find avoids adding an empty entry for the address
    // while waiting.
    ASSERT_TRUE(eventually([&] {
      auto it = pm->ipTable.find("127.0.0.1");
      return it != pm->ipTable.end() &&
             std::find(it->second.begin(), it->second.end(), ids.back()) != it->second.end();
    }));
  }
  auto pruned = records(capture, "Pruning connection due to ip colocation");
  ASSERT_THAT(pruned, SizeIs(1));
  EXPECT_THAT(pruned[0], HasSubstr("\"peerId\":\"" + shortLog(ids[0]) + "\""));
  EXPECT_THAT(pruned[0], HasSubstr(R"("ip":"127.0.0.1")"));
  ASSERT_TRUE(eventually([&] { return pm->ipTable["127.0.0.1"].size() == 2; }));
  EXPECT_THAT(pm->ipTable["127.0.0.1"], ElementsAre(ids[1], ids[2]));
  EXPECT_FALSE(sw->isConnected(ids[0]));
  EXPECT_TRUE(sw->isConnected(ids[1]));
  EXPECT_TRUE(sw->isConnected(ids[2]));
  EXPECT_FALSE(inStore(ids[0]));
  // Three Joined and one Left. The pruned peer is reported like one that left on its own.
  ASSERT_TRUE(eventually([&] { return changes.size() == 4; }));
  EXPECT_EQ(changes.back(), "Left " + shortLog(ids[0]));
}

TEST_F(PeerEvents, NoLimitAndNoObservedAddress) {
  makeNode({.label = "node", .tcp = true}, {}, true);
  // Without a limit, peers at one address just add up.
  for (int i = 0; i < 3; ++i) join(other({.label = "free" + std::to_string(i), .tcp = true}));
  ASSERT_TRUE(eventually([&] { return pm->ipTable["127.0.0.1"].size() == 3; }));
  EXPECT_EQ(pm->connectedPeers().first.size(), 3u);
  // A join whose connection has no observed address (here: none at all).
  waitFor(pm->onPeerEvent(peerIdOf("nowhere"), PeerEvent{PeerEventKind::Joined, false}));
  EXPECT_EQ(pm->ipTable.size(), 1u);
  // A leave of a peer in no list leaves the table alone.
  waitFor(pm->onPeerEvent(peerIdOf("nowhere"), PeerEvent{PeerEventKind::Left}));
  EXPECT_EQ(pm->ipTable["127.0.0.1"].size(), 3u);
}

TEST_F(PeerEvents, InboundRelayCap) {
  auto relay = makeRc<HoldProtocol>(std::string(RavoRelayCodec));
  // Left unstarted so that the relay protocol can be mounted before any peer joins.
  makeNode({.label = "node", .tcp = true}, {}, false);
  sw->mount(relay);
  waitFor(sw->start());
  pm->inRelayPeersTarget = 5;
  watchChanges();
  auto relayPeer = [&](std::string label) {
    auto s = other({.label = std::move(label), .tcp = true});
    // The peer is stored with the relay protocol before it joins, so its join is already treated
    // as that of a relay peer.
    pm->addPeer(*RemotePeerInfo::init(s->peerInfo->peerId, addrsOf(s), std::nullopt,
                                      {std::string(RavoRelayCodec)}));
    return s;
  };
  // The sixth still gets in: its join finds five inbound relay peers, which is not more than the
  // target of 5. Its stream, opened after the join, makes six, and the next inbound relay peer is
  // over.
  for (int i = 0; i < 6; ++i) {
    auto peer = relayPeer("in" + std::to_string(i));
    join(peer);
    ASSERT_TRUE(eventually([&] { return isConnected(store(), peer->peerInfo->peerId); }));
    relayStream(peer);
    ASSERT_TRUE(eventually(
        [&] { return pm->connectedPeers(RavoRelayCodec).first.size() == size_t(i + 1); }));
  }
  // Beside 6 inbound relay peers, an inbound one is dropped. (Its join is
  // raised here once its connection is up: cut while identify still runs, the
  // connection would leave a stream of the stack behind.)
  LogCapture capture;
  auto extra = other({.label = "in6", .tcp = true});
  join(extra);
  const PeerId extraId = extra->peerInfo->peerId;
  ASSERT_TRUE(eventually([&] { return store().book<AgentBook>().contains(extraId); }));
  // Listed only now, so the peer's real join was not that of a relay peer. The join raised on the
  // next line is the one that meets the cap.
  store().book<ProtoBook>().set(extraId, {std::string(RavoRelayCodec)});
  waitFor(pm->onPeerEvent(extraId, PeerEvent{PeerEventKind::Joined, false}));
  EXPECT_FALSE(sw->isConnected(extraId));
  auto capped = records(capture, "disconnecting relay peer because reached max num in-relay peers");
  ASSERT_THAT(capped, SizeIs(1));
  EXPECT_THAT(capped[0], HasSubstr(R"("inRelayPeers":6,"inRelayPeersTarget":5)"));
  // An outbound one never is.
  auto out = relayPeer("out");
  ASSERT_TRUE(waitFor(pm->connectPeer(pm->getPeer(out->peerInfo->peerId))));
  ASSERT_TRUE(eventually([&] { return isConnected(store(), out->peerInfo->peerId); }));
  // The event is raised by hand as one the node initiated. The six inbound peers are still over
  // the target, so only the direction can spare this peer.
  waitFor(pm->onPeerEvent(out->peerInfo->peerId, PeerEvent{PeerEventKind::Joined, true}));
  EXPECT_TRUE(sw->isConnected(out->peerInfo->peerId));
  EXPECT_THAT(records(capture, "disconnecting relay peer because reached max num in-relay peers"),
              SizeIs(1));

  // Pruning inbound relay connections: none for 0, every one for more than there are.
  waitFor(pm->pruneInRelayConns(0));
  // Time for an unwanted disconnect to take effect before the count.
  steps(20);
  EXPECT_EQ(pm->connectedPeers(RavoRelayCodec).first.size(), 6u);
  // Asking for 100 of 6 takes the six that exist. The outbound peer is not among the candidates
  // and stays connected.
  waitFor(pm->pruneInRelayConns(100));
  EXPECT_THAT(records(capture, "Pruning Peer"), SizeIs(6));
  ASSERT_TRUE(eventually([&] { return pm->connectedPeers(RavoRelayCodec).first.empty(); }));
  EXPECT_TRUE(sw->isConnected(out->peerInfo->peerId));
}

// Inbound relay places shared by address: peers at 127.0.0.51-54 (A-D) hold
// places, in the order given, then a newcomer finds them over the target.
class RelayPlaces : public PeerEvents {
 protected:
  static double displaced() {
    return sampleOf("ravo_in_relay_peers_displaced", "ravo_in_relay_peers_displaced_total");
  }
  Rc<HoldProtocol> relay = makeRc<HoldProtocol>(std::string(RavoRelayCodec));
  std::vector<PeerId> held;

  static std::string hostOf(char address) {
    return "127.0.0.5" + std::to_string(address - 'A' + 1);
  }
  void startNode(const std::string& label) {
    makeNode({.label = label, .tcp = true}, {}, false);
    sw->mount(relay);
    waitFor(sw->start());
  }
  // A relay peer at `address` that joins, opens its relay stream and is known
  // to serve the relay (its identify done).
  PeerId place(char address, const std::string& label) {
    auto peer = switchAt(label, hostOf(address), false);
    peer->mount(makeRc<HoldProtocol>(std::string(RavoRelayCodec)));
    waitFor(peer->start());
    // Peers made by switchAt are added by hand, so that they stay alive and can be cleared with
    // the others between rows.
    others.push_back(peer);
    const PeerId id = peer->peerInfo->peerId;
    join(peer);
    // Both waits, for the protocol and for the open stream, finish before the next peer is placed.
    // Which peer counts as the newest of an address therefore follows the order of the calls.
    EXPECT_TRUE(eventually([&] { return hasPeer(store(), id, RavoRelayCodec); }));
    relayStream(peer);
    EXPECT_TRUE(eventually([&] {
      auto in = pm->connectedPeers(RavoRelayCodec).first;
      return std::find(in.begin(), in.end(), id) != in.end();
    }));
    return id;
  }
  // The position in the text is the index in `held`: for "AAAB", held[2] is the newest of A and
  // held[3] is B.
  void hold(const std::string& addresses) {
    for (size_t i = 0; i < addresses.size(); ++i)
      held.push_back(place(addresses[i], "held " + std::to_string(i)));
  }
  // A newcomer at `address` whose join finds the places over the target.
  PeerId newcomer(char address, const std::string& label) {
    const PeerId id = place(address, label);
    // The newcomer's own stream is already counted. Four held peers and the newcomer make 5, so
    // the target becomes 4 and the places are over by exactly one.
    pm->inRelayPeersTarget =
        static_cast<int64_t>(pm->connectedPeers(RavoRelayCodec).first.size()) - 1;
    // The newcomer's real join ran while the old target still applied. Raising it again makes the
    // manager decide under the new one.
    waitFor(pm->onPeerEvent(id, PeerEvent{PeerEventKind::Joined, false}));
    return id;
  }
  // Stops the node and its peers, for the next row's.
  void endNode() {
    // The framework calls TearDown once more when the test ends, so the lists are emptied and the
    // pointers dropped after this call.
    TearDown();
    pm = nullptr;
    sw = nullptr;
    others.clear();
    streams.clear();
  }
  // Whether exactly `gone` of `ids` left, the others staying connected.
  void expectGone(const std::vector<PeerId>& ids, const std::vector<PeerId>& gone) {
    // Waits for the expected departures, then runs 20 more steps so that a disconnect too many
    // would show up as well. The loop then asks of each id that it is connected exactly when it is
    // not in `gone`.
    EXPECT_TRUE(eventually([&] {
      return std::none_of(gone.begin(), gone.end(),
                          [&](const PeerId& g) { return sw->isConnected(g); });
    }));
    steps(20);
    for (const auto& id : ids)
      EXPECT_EQ(sw->isConnected(id), std::find(gone.begin(), gone.end(), id) == gone.end())
          << shortLog(id);
  }
};

TEST_F(RelayPlaces, ANewcomerFromAnAddressHoldingTwoFewerTakesTheNewestPlaceOfTheMost) {
  // The numbers compared leave out the newcomer's own place. In "AAAB" A holds 3 and B 1, so a
  // newcomer from B takes a place and leaves 2 and 2. In "AAB" it is 2 against 1: a swap would
  // only turn the uneven split around, so the newcomer is refused.
  struct Row {
    const char* what;
    std::string held;
    char newcomer;
    int leaves;  // the index of the held peer that leaves; -1: the newcomer
  } rows[] = {
      {"from an address holding none: A's newest leaves", "AAAB", 'C', 2},
      {"from B, two fewer than A: A's newest leaves", "AAAB", 'B', 2},
      {"from A, the address holding the most: refused", "AAAB", 'A', -1},
      {"from B, only one fewer than A: refused", "AAB", 'B', -1},
      {"A and B tied: B, whose newest joined last, loses it", "ABAB", 'C', 3},
      {"B and A tied: A, whose newest joined last, loses it", "BABA", 'C', 3},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    held.clear();
    startNode("places " + std::to_string(n++));
    hold(r.held);
    // Read anew in each row, because the counter runs on from row to row.
    const double displacedBefore = displaced();
    LogCapture capture;
    setLogLevel(LogLevel::DEBUG);
    const PeerId fresh = newcomer(r.newcomer, "newcomer");
    std::vector<PeerId> all = held;
    all.push_back(fresh);
    // Exactly one peer leaves in each row, either the newcomer or the held peer named by the
    // index.
    expectGone(all, {r.leaves < 0 ? fresh : held[static_cast<size_t>(r.leaves)]});
    // The two outcomes exclude each other: a displacement is counted and writes no cap record,
    // while a refusal writes the record and leaves the counter as it was.
    EXPECT_EQ(displaced() - displacedBefore, r.leaves < 0 ? 0 : 1);
    EXPECT_THAT(records(capture, "disconnecting relay peer because reached max num in-relay peers"),
                SizeIs(r.leaves < 0 ? 1 : 0));
    endNode();
  }
}

TEST_F(RelayPlaces, DisplacementIsLoggedOncePerAddressAndPruningTakesTheNewestOfTheMost) {
  startNode("node");
  // A holds held[0] to held[3], B held[4] and held[5], and C held[6].
  hold("AAAABBC");
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  const std::string record =
      "Disconnecting the newest inbound relay peers of the address holding the most relay places "
      "for newcomers from addresses holding fewer";
  // D holds none against A's 4, so held[3] leaves. That makes A 3, B 2, C 1 and D 1.
  const PeerId d1 = newcomer('D', "newcomer 1");
  // C holds 1 against A's 3, still two fewer, so held[2] leaves. That makes A 2, B 2, C 2 and D 1.
  const PeerId d2 = newcomer('C', "newcomer 2");
  std::vector<PeerId> all = held;
  all.push_back(d1);
  all.push_back(d2);
  // A's two newest, one record for A.
  expectGone(all, {held[3], held[2]});
  auto logged = records(capture, record);
  // The second displacement hits A again and adds no record. The one written describes the first:
  // 4 places held and a newcomer from D.
  ASSERT_THAT(logged, SizeIs(1));
  EXPECT_THAT(logged[0],
              HasSubstr(R"("address":"/ip4/127.0.0.51","held":4,"newcomer":"/ip4/127.0.0.54")"));

  // Left: A A B B C C D. Pruning three: the newest of the most, one by one
  // (A, B and C tied at two: C's newest joined last, then B's, then A's).
  waitFor(pm->pruneInRelayConns(3));
  // Besides the two displaced before, d2 goes first as C's newest, then held[5] of B and held[1]
  // of A. Each address is left with one place.
  expectGone(all, {held[3], held[2], d2, held[5], held[1]});
  EXPECT_THAT(records(capture, record), SizeIs(1)) << "pruning displaces no newcomer's way";
}

TEST_F(PeerEvents, StreamReuse) {
  auto hold = makeRc<HoldProtocol>("/hold/1.0.0");
  auto relay = makeRc<HoldProtocol>(std::string(RavoRelayCodec));
  makeNode({}, {}, true);
  auto peer = other({.label = "peer"}, false);
  peer->mount(hold);
  peer->mount(relay);
  waitFor(peer->start());
  const PeerId id = peer->peerInfo->peerId;
  const std::string full = toString(id);

  auto known = remotePeer("known, unconnected");
  pm->addPeer(*known);
  // Being in the store is not enough. Without a connection the call fails with an error that names
  // the peer instead of dialling its stored addresses.
  EXPECT_EQ(waitFor(pm->getStreamByPeerIdAndProtocol(known->peerId, "/hold/1.0.0")).error(),
            "peerId not found in connManager: " + toString(known->peerId));

  ASSERT_TRUE(waitFor(pm->connectPeer(RemotePeerInfo::init(id, addrsOf(peer)))));
  // Only other protocols open: a new stream is dialled, then reused.
  streams.push_back(waitFor(sw->dial(id, std::string("/echo/1.0.0"))));
  auto first = waitFor(pm->getStreamByPeerIdAndProtocol(id, "/hold/1.0.0"));
  ASSERT_TRUE(first.isOk()) << first.error();
  streams.push_back(first.value());
  // The open echo stream must not be handed out for another protocol.
  EXPECT_NE(first.value(), streams[0]);
  auto again = waitFor(pm->getStreamByPeerIdAndProtocol(id, "/hold/1.0.0"));
  ASSERT_TRUE(again.isOk());
  // The second call returns the very same stream, not an equal one, so callers share it.
  EXPECT_EQ(again.value(), first.value());
  // Exact ids only: "/hold" is another protocol, which the peer refuses.
  EXPECT_EQ(waitFor(pm->getStreamByPeerIdAndProtocol(id, "/hold")).error(),
            "getStreamByPeerIdProto no connection to peer: " + full);
  // A stream the remote closed is not reused.
  ASSERT_TRUE(eventually([&] { return hold->held.size() == 1; }));
  // Closes the peer's end only. The wait that follows is needed because the node learns of it
  // later and would still hand out the old stream until then.
  waitFor(hold->held[0]->close());
  ASSERT_TRUE(eventually([&] { return first.value()->isClosedRemotely; }));
  auto fresh = waitFor(pm->getStreamByPeerIdAndProtocol(id, "/hold/1.0.0"));
  ASSERT_TRUE(fresh.isOk());
  EXPECT_NE(fresh.value(), first.value());
  streams.push_back(fresh.value());
  // The relay id: never dialled, but an open relay stream is handed out.
  EXPECT_EQ(waitFor(pm->getStreamByPeerIdAndProtocol(id, std::string(RavoRelayCodec))).error(),
            "getStreamByPeerIdProto no connection to peer: " + full);
  // Opened through the switch directly, since the manager refuses to dial this protocol.
  streams.push_back(waitFor(sw->dial(id, std::string(RavoRelayCodec))));
  auto relayStream = waitFor(pm->getStreamByPeerIdAndProtocol(id, std::string(RavoRelayCodec)));
  ASSERT_TRUE(relayStream.isOk());
  // The stream just opened comes back, so the refusal concerns dialling only and not the use of a
  // stream that exists.
  EXPECT_EQ(relayStream.value(), streams.back());
}

TEST_F(PeerEvents, ConnectionCounting) {
  auto relay = makeRc<HoldProtocol>(std::string(RavoRelayCodec));
  makeNode({}, {}, false);
  sw->mount(relay);
  waitFor(sw->start());
  // In both results the inbound part comes first and the outbound part second.
  EXPECT_EQ(pm->connectedPeers(), (std::pair<std::vector<PeerId>, std::vector<PeerId>>{}));
  EXPECT_EQ(pm->getNumStreams(RavoRelayCodec), std::make_pair(int64_t{0}, int64_t{0}));
  // The node dials; the peer opens the relay stream over that connection.
  auto peer = other({.label = "peer"});
  const PeerId id = peer->peerInfo->peerId;
  ASSERT_TRUE(waitFor(pm->connectPeer(RemotePeerInfo::init(id, addrsOf(peer)))));
  relayStream(peer);
  ASSERT_TRUE(eventually([&] { return relay->held.size() == 1; }));
  // The peer counts as outbound because the node dialled the connection, although the peer opened
  // the stream.
  EXPECT_THAT(pm->connectedPeers(RavoRelayCodec).second, ElementsAre(id));
  EXPECT_THAT(pm->connectedPeers(RavoRelayCodec).first, IsEmpty());
  // Streams are counted by their own direction, so the same relay stream is inbound here: one in,
  // none out.
  EXPECT_EQ(pm->getNumStreams(RavoRelayCodec), std::make_pair(int64_t{1}, int64_t{0}));
  // A protocol id that differs from the one in use matches nothing, in the stream count as in the
  // peer lists.
  EXPECT_EQ(pm->getNumStreams("/jiv/ravo/relay/2"), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_THAT(pm->connectedPeers("/jiv/ravo/relay/2").second, IsEmpty());
  EXPECT_THAT(pm->connectedPeers().second, ElementsAre(id));

  waitFor(pm->disconnectAllPeers());
  EXPECT_FALSE(sw->isConnected(id));
  // Repeated with nobody connected, as is the call for a single peer below: both have to finish
  // without an error.
  waitFor(pm->disconnectAllPeers());
  waitFor(pm->disconnectNode(id));
}

// ---- relay connectivity ----

class RelayConnectivity : public PeerEvents {
 protected:
  // A relay-capable peer on the shards that nobody can reach.
  PeerId unreachable(const std::string& label, std::vector<uint16_t> shards, bool relayCap = true,
                     uint8_t seed = 1) {
    auto p =
        remotePeer(label, {}, nodeRecord(1, shards, 1, seed, relayCap), {addr("/memory/" + label)});
    addPeer(store(), *p);
    return p->peerId;
  }
  int64_t failures(const PeerId& id) { return store().book<NumberFailedConnBook>()[id]; }
};

TEST_F(RelayConnectivity, ShardedPassBatchesAndSkips) {
  makeNode(
      {}, [](PeerManagerParams& p) { p.shardedPeerManagement = true; }, true);
  pm->ravoMetadata = makeRc<MetadataDouble>(1);
  // As many as there are good candidates, so the pass has reason to try each of them.
  pm->outRelayPeersTarget = 25;
  pm->setShardGetter([] { return std::vector<uint16_t>{0}; });
  std::vector<PeerId> good;
  for (int i = 0; i < 25; ++i) good.push_back(unreachable("good" + std::to_string(i), {0}));
  const PeerId noRelay = unreachable("no relay capability", {0}, false, 2);
  const PeerId connected = unreachable("connected", {0}, true, 3);
  // Set in the book only, with no connection behind it. The other special peers likewise differ
  // from the good ones in one respect each.
  store().book<ConnectionBook>().set(connected, Connectedness::Connected);
  const PeerId backingOff = unreachable("backing off", {0}, true, 4);
  // One failure at the current time puts the peer in its back-off. The planted 1 must still be 1
  // after the pass.
  store().book<NumberFailedConnBook>().set(backingOff, 1);
  store().book<LastFailedConnBook>().set(backingOff, clocks.wall);
  const PeerId otherShard = unreachable("other shard", {1}, true, 5);

  LogCapture capture;
  waitFor(pm->manageRelayPeers());
  auto batches = records(capture, "Connecting to Peers");
  ASSERT_THAT(batches, SizeIs(3));
  // Counts the ids of a record as the commas between the brackets plus one.
  auto count = [](const std::string& line) {
    auto start = line.find("\"peerIds\":[");
    auto end = line.find(']', start);
    return std::count(line.begin() + start, line.begin() + end, ',') + 1;
  };
  // 25 candidates are dialled in groups of ten: 10, 10 and 5.
  EXPECT_EQ(count(batches[0]), 10);
  EXPECT_EQ(count(batches[1]), 10);
  EXPECT_EQ(count(batches[2]), 5);
  EXPECT_THAT(records(capture, "Peer To Connect To"), SizeIs(25));
  auto managed = records(capture, "Sharded Peer Management");
  ASSERT_THAT(managed, SizeIs(1));
  // Shard 0 has 28 peers: 25 good ones, the one without relay capability, the connected one and
  // the one backing off. Leaving out the last two gives 26 connectable, and leaving out the one
  // without the capability gives 25. The peer of shard 1 does not appear in these numbers.
  EXPECT_THAT(managed[0], HasSubstr(R"("shard":0,"connectable":"26/28","relayConnectable":"25/28",)"
                                    R"("relayInboundTarget":"0/20","relayOutboundTarget":"0/25")"));
  for (const auto& id : good) EXPECT_EQ(failures(id), 1);
  EXPECT_EQ(failures(noRelay), 0);
  EXPECT_EQ(failures(connected), 0);
  EXPECT_EQ(failures(backingOff), 1);
  EXPECT_EQ(failures(otherShard), 0);
}

TEST_F(RelayConnectivity, ShardedPassWithoutShardsOrOffline) {
  makeNode(
      {}, [](PeerManagerParams& p) { p.shardedPeerManagement = true; }, true);
  pm->ravoMetadata = makeRc<MetadataDouble>(1);
  const PeerId candidate = unreachable("candidate", {0});
  LogCapture capture;
  // Offline from the start, to show the order of the checks: with no shard getter or an empty
  // shard list the pass ends silently, before it gets to complain about being offline.
  pm->online = false;
  waitFor(pm->manageRelayPeers());  // no shard getter
  pm->setShardGetter([] { return std::vector<uint16_t>{}; });
  waitFor(pm->manageRelayPeers());
  EXPECT_TRUE(capture.json().empty());
  pm->setShardGetter([] { return std::vector<uint16_t>{0}; });
  waitFor(pm->manageRelayPeers());
  EXPECT_THAT(records(capture, "manageRelayPeers: won't attempt new connections - node is offline"),
              SizeIs(1));
  // The offline pass stops before dialling, so a candidate that would fit is not charged a
  // failure.
  EXPECT_EQ(failures(candidate), 0);
  (*pm->getOnlineStateObserver())(true);
  // The observer sets the flag during the call, with no wait needed.
  EXPECT_TRUE(pm->online);
}

// An offline spell is written when it begins, at Error, and when it ends, at
// Info with the passes it lasted; a node offline for long, as a lone node is,
// writes no record a pass.
TEST_F(RelayConnectivity, AnOfflineSpellIsWrittenWhenItBeginsAndWhenItEnds) {
  struct Mode {
    bool sharded;
    std::string pass;
  };
  makeNode({}, {}, true);
  pm->ravoMetadata = makeRc<MetadataDouble>(1);
  pm->setShardGetter([] { return std::vector<uint16_t>{0}; });
  // Sharded and node-wide passes keep the same rule but name themselves in the records, so each
  // mode is checked against its own texts.
  for (const Mode& mode : {Mode{true, "manageRelayPeers"}, Mode{false, "connectToRelayPeers"}}) {
    SCOPED_TRACE(mode.pass);
    auto pass = [&] {
      waitFor(mode.sharded ? pm->manageRelayPeers() : pm->connectToRelayPeers());
    };
    const std::string offline = mode.pass + ": won't attempt new connections - node is offline";
    const std::string online = mode.pass + ": node is online, attempting new connections again";
    pm->online = true;
    // Run ahead of the capture, because the previous mode ends offline. This online pass closes
    // such a spell, and its record stays out of what is checked.
    pass();
    LogCapture capture;
    pass();
    EXPECT_TRUE(records(capture, online).empty());
    pm->online = false;
    // Sixty passes give one record, written by the first of them.
    for (int i = 0; i < 60; ++i) pass();
    auto began = records(capture, offline);
    ASSERT_THAT(began, SizeIs(1));
    EXPECT_THAT(began[0], HasSubstr(R"("lvl":"ERR")"));
    EXPECT_TRUE(records(capture, online).empty());
    pm->online = true;
    pass();
    // The second online pass adds nothing: the end of a spell is written once.
    pass();
    auto ended = records(capture, online);
    ASSERT_THAT(ended, SizeIs(1));
    EXPECT_THAT(ended[0], HasSubstr(R"("lvl":"INF")"));
    // The number includes the pass that wrote the beginning, so it equals all 60.
    EXPECT_THAT(ended[0], HasSubstr(R"("offlinePasses":60)"));
    // A new spell is written again.
    pm->online = false;
    pass();
    // One record from the first spell and one from the new, as the capture covers both.
    EXPECT_THAT(records(capture, offline), SizeIs(2));
  }
}

TEST_F(RelayConnectivity, NodeWidePassDialsWhateverIsDisconnected) {
  makeNode({}, {}, true);
  std::vector<PeerId> ids;
  // No shard, no relay capability: node-wide mode asks for neither.
  for (int i = 0; i < 3; ++i) {
    auto p = remotePeer("any" + std::to_string(i), {}, std::nullopt,
                        {addr("/memory/any" + std::to_string(i))});
    addPeer(store(), *p);
    ids.push_back(p->peerId);
  }
  LogCapture capture;
  waitFor(pm->connectToRelayPeers());
  auto dialing = records(capture, "Dialing multiple peers");
  ASSERT_THAT(dialing, SizeIs(1));
  EXPECT_THAT(dialing[0], HasSubstr(R"("numOfPeers":3)"));
  // One failure each shows that the single pass tried all three exactly once.
  for (const auto& id : ids) EXPECT_EQ(failures(id), 1);
  // Now all three are backing off: nothing to dial.
  capture.clear();
  waitFor(pm->connectToRelayPeers());
  EXPECT_THAT(records(capture, "Dialing multiple peers"), IsEmpty());
}

TEST_F(RelayConnectivity, NodeWidePassPrunesInboundExcessWithoutDialling) {
  auto relay = makeRc<HoldProtocol>(std::string(RavoRelayCodec));
  makeNode({}, {}, false);
  sw->mount(relay);
  waitFor(sw->start());
  for (int i = 0; i < 3; ++i) {
    auto peer = other({.label = "inbound" + std::to_string(i)});
    join(peer);
    relayStream(peer);
  }
  ASSERT_TRUE(eventually([&] { return pm->connectedPeers(RavoRelayCodec).first.size() == 3; }));
  // A fitting candidate has to exist, or the missing dial below would prove nothing.
  unreachable("would be dialled", {0});
  pm->inRelayPeersTarget = 1;
  pm->outRelayPeersTarget = 0;  // met: no dial
  LogCapture capture;
  waitFor(pm->connectToRelayPeers());
  // Three inbound relay peers against a target of 1 leave an excess of two, which is pruned even
  // though the pass does not dial.
  EXPECT_THAT(records(capture, "Pruning Peer"), SizeIs(2));
  EXPECT_THAT(records(capture, "Dialing multiple peers"), IsEmpty());
  ASSERT_TRUE(eventually([&] { return pm->connectedPeers(RavoRelayCodec).first.size() == 1; }));
}

TEST_F(PeerEvents, ReportCountsAgentsAndDropsStaleOnes) {
  makeNode({}, {}, true);
  std::vector<Rc<Switch>> peers;
  for (int i = 0; i < 2; ++i) {
    auto peer = other({.label = "agent" + std::to_string(i)});
    join(peer);
    peers.push_back(peer);
  }
  for (const auto& p : peers) {
    // The peer's real agent text arrives after the join. Waiting for it first keeps it from
    // replacing the shared text set on the next line.
    ASSERT_TRUE(
        eventually([&] { return store().book<AgentBook>().contains(p->peerInfo->peerId); }));
    store().book<AgentBook>().set(p->peerInfo->peerId, "same agent");
  }
  pm->logAndMetricsOnce();
  // Two peers with the same agent make one series with the value 2, not two series.
  EXPECT_EQ(connectedPeersPerAgent().value({"same agent"}), 2);
  EXPECT_EQ(connectedPeersPerAgent().seriesCount(), 1u);
  for (const auto& p : peers) waitFor(pm->disconnectNode(p->peerInfo->peerId));
  pm->logAndMetricsOnce();
  // The series must disappear, not stay at its last value: otherwise the report would keep showing
  // two connected peers of an agent that has none.
  EXPECT_EQ(connectedPeersPerAgent().seriesCount(), 0u);
}

}  // namespace
}  // namespace ravo::testing
