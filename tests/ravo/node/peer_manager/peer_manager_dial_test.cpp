// Dialing, connecting, node lists and reconnecting with real switches: TCP on
// 127.0.0.1 where sockets matter, the in-memory transport where many peers do.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ravo/node/peer_manager/metrics.h"
#include "ravo/node/peer_manager/peer_manager.h"
#include "ravo/node/peer_manager/pm_peers.h"

namespace ravo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Shorthands for real-switch tests. The counters read through dials() keep what earlier steps left
// in them, so tests take a value first and compare the difference, such as before + 1.
class PeerManagerDial : public PeerManagerTest {
 protected:
  SwitchOptions tcp(std::string label) {
    SwitchOptions o;
    o.label = std::move(label);
    o.tcp = true;
    return o;
  }
  double dials(std::string outcome) {
    return seriesValue("ravo_peers_dials", {std::move(outcome)});
  }
  // An id without an entry reads as 0, the same as one whose count was reset. Where that
  // difference matters, a test asks the store's held set as well.
  int64_t failures(const PeerId& id) { return store().book<NumberFailedConnBook>()[id]; }
};

TEST_F(PeerManagerDial, DialsSucceedFailAndTimeOut) {
  makeNode(tcp("node"), {}, true);
  auto peer = other(tcp("peer"));
  auto stream = waitFor(pm->dialPeer(peer->peerInfo->peerId, addrsOf(peer), "/echo/1.0.0"));
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)->protocol, "/echo/1.0.0");
  waitFor((*stream)->close());

  // Opened after the successful dial, so the records looked at below come from the failing dials
  // alone.
  LogCapture capture;
  const double before = dials("timed out");
  const PeerId refused = peerIdOf("refused");
  // Nothing listens on the port, so the transport reports the failure itself and its text ends up
  // in the record. This is a different path from the time-out further down.
  EXPECT_FALSE(waitFor(pm->dialPeer(refused, tcpAt(closedPort()), "/echo/1.0.0")));
  auto failed = records(capture, "Dialing peer failed");
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_THAT(failed[0], HasSubstr("Unable to establish outgoing link"));

  // This port gives no reply, so only the limit of 300 ms passed in can end the dial. The bound of
  // 3 s is ten times that: room for a slow machine, yet proof that the wait is cut.
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  const Moment start = now();
  EXPECT_FALSE(waitFor(
      pm->dialPeer(peerIdOf("silent"), tcpAt(silent.port), "/echo/1.0.0", milliseconds(300))));
  EXPECT_LT(now() - start, seconds(3));
  failed = records(capture, "Dialing peer failed");
  // The capture is not cleared in between, so the refused dial is still at index 0 and the
  // timed-out one is at index 1.
  ASSERT_THAT(failed, SizeIs(2));
  EXPECT_THAT(failed[1], HasSubstr(R"("reason":"timed out")"));
  // Dials keep no failure books and count no dial outcome.
  EXPECT_EQ(failures(refused), 0);
  EXPECT_EQ(dials("timed out"), before);

  // A connect to the silent listener also ends at its time-out, and is booked.
  EXPECT_FALSE(waitFor(pm->connectPeer(
      remotePeer("silent peer", {}, std::nullopt, tcpAt(silent.port)), milliseconds(300))));
  // `before` dates from ahead of the plain dials. Since they left the series alone, the one added
  // here can only come from connectPeer.
  EXPECT_EQ(dials("timed out"), before + 1);
  EXPECT_EQ(failures(peerIdOf("silent peer")), 1);
}

// A peer the store forgets while a connect to it runs gets no failure books
// back when it fails: they would hold it again, outside the queue of
// disconnected peers that the capacity bounds.
TEST_F(PeerManagerDial, AFailedConnectOfAForgottenPeerBooksNothing) {
  makeNode(tcp("node"), {}, true);
  SilentListener silent;
  ASSERT_NE(silent.port, 0);
  auto peer = remotePeer("forgotten", {}, std::nullopt, tcpAt(silent.port));
  // The future is not awaited yet, but the next assertion already finds the peer held: connectPeer
  // registers it before its first wait. Without that, there would be nothing to forget below.
  auto connecting = pm->connectPeer(peer, milliseconds(300));
  ASSERT_TRUE(store().held.contains(peer->peerId));
  // The connect is still waiting on the silent port, so its failure arrives for a peer the store
  // no longer holds.
  deletePeer(store(), peer->peerId);
  EXPECT_FALSE(waitFor(connecting));
  EXPECT_FALSE(store().held.contains(peer->peerId));
  EXPECT_EQ(failures(peer->peerId), 0);
}

TEST_F(PeerManagerDial, RefusedDials) {
  makeNode({}, {}, true);
  LogCapture capture;
  // Both reasons to refuse apply here, the node's own id and the relay protocol. The self check
  // comes first, which the empty second list of records shows.
  EXPECT_FALSE(
      waitFor(pm->dialPeer(sw->peerInfo->peerId, addrsOf(sw), std::string(RavoRelayCodec))));
  EXPECT_THAT(records(capture, "could not dial self"), SizeIs(1));
  EXPECT_THAT(records(capture, "dial shall not be used to connect to relays"), IsEmpty());
  auto peer = other({.label = "peer"});
  // The same protocol to another peer gets past the self check and reaches the relay one. The peer
  // is up and reachable, so only that rule can make the dial fail.
  EXPECT_FALSE(
      waitFor(pm->dialPeer(peer->peerInfo->peerId, addrsOf(peer), std::string(RavoRelayCodec))));
  EXPECT_THAT(records(capture, "dial shall not be used to connect to relays"), SizeIs(1));
  // connectPeer refuses the node's own id as well, and does so before registering anything, so the
  // node never becomes an entry in its own store.
  EXPECT_FALSE(waitFor(pm->connectPeer(RemotePeerInfo::init(sw->peerInfo->peerId, addrsOf(sw)))));
  EXPECT_FALSE(peerExists(store(), sw->peerInfo->peerId));
}

TEST_F(PeerManagerDial, DialByIdNeedsStoredAddressesOrAConnection) {
  makeNode({}, {}, true);
  auto peer = other({.label = "peer"});
  const PeerId id = peer->peerInfo->peerId;
  // With neither a stored address nor a connection the dial has nowhere to go. Failing must not
  // leave an entry for the id behind.
  EXPECT_FALSE(waitFor(pm->dialPeer(id, std::string("/echo/1.0.0"))));
  EXPECT_FALSE(peerExists(store(), id));
  ASSERT_TRUE(waitFor(pm->connectPeer(RemotePeerInfo::init(id, addrsOf(peer)))));
  // The addresses may be booked some time after the connect returns. Deleting them before they
  // arrive would let them come back, and the dial below would no longer show that an open
  // connection is enough.
  ASSERT_TRUE(eventually([&] { return store().book<AddressBook>().contains(id); }));
  store().book<AddressBook>().del(id);
  auto stream = waitFor(pm->dialPeer(id, std::string("/echo/1.0.0")));
  ASSERT_TRUE(stream);
  waitFor((*stream)->close());
  // The peer is still connected, yet without addresses it does not count as existing. A dial by id
  // alone does not register it again.
  EXPECT_FALSE(peerExists(store(), id));

  // By record: registered first unless the store lists the protocol.
  auto fresh = other({.label = "fresh"});
  auto record = RemotePeerInfo::init(fresh->peerInfo->peerId, addrsOf(fresh));
  LogCapture capture;
  stream = waitFor(pm->dialPeer(record, "/echo/1.0.0"));
  ASSERT_TRUE(stream);
  waitFor((*stream)->close());
  EXPECT_THAT(records(capture, "Adding newly dialed peer to manager"), SizeIs(1));
  EXPECT_TRUE(peerExists(store(), record->peerId));
  capture.clear();
  // The protocol list is filled in after the connection is up. The second dial skips the
  // registration only once the list names the protocol, so dialling sooner could log the record
  // again.
  ASSERT_TRUE(eventually([&] { return hasPeer(store(), record->peerId, "/echo/1.0.0"); }));
  stream = waitFor(pm->dialPeer(record, "/echo/1.0.0"));
  ASSERT_TRUE(stream);
  waitFor((*stream)->close());
  EXPECT_THAT(records(capture, "Adding newly dialed peer to manager"), IsEmpty());
}

TEST_F(PeerManagerDial, ConnectBooksFailuresAndResetsThemOnSuccess) {
  makeNode({}, {}, true);
  auto dead = remotePeer("dead", {}, std::nullopt, {addr("/memory/nobody-listens-here")});
  const double failedBefore = dials("DialFailedError");
  for (int i = 0; i < 3; ++i) {
    // Moving the clock before each attempt gives each failure its own time. From a start of T the
    // attempts run at T+10, T+20 and T+30, and the book must end at T+30, the last one.
    clocks.wall = UnixSeconds{clocks.wall.value + 10};
    EXPECT_FALSE(waitFor(pm->connectPeer(dead)));
  }
  EXPECT_EQ(failures(dead->peerId), 3);
  EXPECT_EQ(connectedness(store(), dead->peerId), Connectedness::CannotConnect);
  EXPECT_EQ(store().book<LastFailedConnBook>()[dead->peerId], clocks.wall);
  EXPECT_EQ(dials("DialFailedError"), failedBefore + 3);

  auto peer = other({.label = "peer"});
  auto record = RemotePeerInfo::init(peer->peerInfo->peerId, addrsOf(peer));
  ASSERT_TRUE(waitFor(pm->connectPeer(record)));
  // Three failures are planted on a peer that is already connected. The second connect therefore
  // has to reset them and count as a success and as an "api" connection, even though a connection
  // exists. The baselines are read after the first connect to leave it out.
  store().book<NumberFailedConnBook>().set(record->peerId, 3);
  const double okBefore = dials("successful");
  const double api = seriesValue("ravo_node_conns_initiated", {"api"});
  ASSERT_TRUE(waitFor(pm->connectPeer(record)));
  EXPECT_EQ(failures(record->peerId), 0);
  EXPECT_EQ(dials("successful"), okBefore + 1);
  EXPECT_EQ(seriesValue("ravo_node_conns_initiated", {"api"}), api + 1);
}

TEST_F(PeerManagerDial, NoFreeSlotBooksNoFailure) {
  SwitchOptions o;
  o.maxConnections = 12;
  makeNode(o, {}, true);
  std::vector<ConnectionSlot> taken;
  // Slots are taken until none is left, so the test does not depend on how the 12 connections are
  // split between the directions. They stay held in `taken`, because a slot given back early would
  // let the connect go through.
  while (sw->connManager->slotsAvailable(Direction::Out) > 0)
    taken.push_back(sw->connManager->getOutgoingSlot());
  auto peer = other({.label = "peer"});
  auto record = RemotePeerInfo::init(peer->peerInfo->peerId, addrsOf(peer));
  const double before = dials("no free slot");
  EXPECT_FALSE(waitFor(pm->connectPeer(record)));
  EXPECT_EQ(dials("no free slot"), before + 1);
  EXPECT_EQ(failures(record->peerId), 0);
  // Lacking a slot is the node's own shortage and says nothing about the peer. Marking it
  // CannotConnect would punish a peer that was never tried.
  EXPECT_NE(connectedness(store(), record->peerId), Connectedness::CannotConnect);
  for (auto& s : taken) s.release();
}

class PeerManagerLists : public PeerManagerDial {};

TEST_F(PeerManagerLists, LogsAndCounts) {
  makeNode(tcp("node"), {}, true);
  auto peer = other(tcp("peer"));
  auto record = RemotePeerInfo::init(peer->peerInfo->peerId, addrsOf(peer));
  LogCapture capture;

  // An empty list returns without writing a single record, in both overloads.
  waitFor(pm->connectToNodes(std::vector<Rc<RemotePeerInfo>>{}));
  waitFor(pm->connectToNodes(std::vector<std::string>{}));
  EXPECT_TRUE(capture.json().empty());

  // The second text is a valid address but has no /p2p/ part naming a peer, so it cannot be parsed
  // as a node either. Entries that fail to parse still count as attempted: 0 of 2.
  waitFor(pm->connectToNodes(std::vector<std::string>{"not an address", "/ip4/10.0.0.1/tcp/1"}));
  EXPECT_THAT(records(capture, "Couldn't parse node info"), SizeIs(2));
  auto finished = records(capture, "Finished dialing multiple peers");
  ASSERT_THAT(finished, SizeIs(1));
  EXPECT_THAT(finished[0], HasSubstr(R"("successfulConns":0,"attempted":2)"));
  // Records of address-text lists carry no topic.
  EXPECT_THAT(finished[0], Not(HasSubstr("\"topics\"")));
  auto dialing = records(capture, "Dialing multiple peers");
  ASSERT_THAT(dialing, SizeIs(1));
  EXPECT_THAT(dialing[0],
              HasSubstr(R"("numOfPeers":2,"nodes":["not an address","/ip4/10.0.0.1/tcp/1"])"));

  capture.clear();
  const double staticBefore = seriesValue("ravo_node_conns_initiated", {"static"});
  // The same record is listed twice on purpose. The list is not stripped of duplicates, so both
  // entries count as attempted, as successful and under the "static" source.
  waitFor(pm->connectToNodes(std::vector<Rc<RemotePeerInfo>>{record, record}, DefaultDialTimeout,
                             "static"));
  finished = records(capture, "Finished dialing multiple peers");
  ASSERT_THAT(finished, SizeIs(1));
  EXPECT_THAT(finished[0], HasSubstr(R"("successfulConns":2,"attempted":2)"));
  EXPECT_THAT(finished[0], HasSubstr(R"("topics":"ravo node peer_manager")"));
  EXPECT_EQ(seriesValue("ravo_node_conns_initiated", {"static"}), staticBefore + 2);

  capture.clear();
  // Appending /p2p/ and the peer id makes the address a complete node text, the form the two texts
  // above lacked.
  auto text = toString(addrsOf(peer)[0]) + "/p2p/" + toString(peer->peerInfo->peerId);
  waitFor(pm->connectToNodes(std::vector<std::string>{text}));
  finished = records(capture, "Finished dialing multiple peers");
  ASSERT_THAT(finished, SizeIs(1));
  EXPECT_THAT(finished[0], HasSubstr(R"("successfulConns":1,"attempted":1)"));
}

TEST_F(PeerManagerLists, ReconnectReturnsAtOnceAndDialsConcurrently) {
  makeNode({}, {}, true);
  std::vector<PeerId> live;
  for (int i = 0; i < 10; ++i) {
    std::vector<MultiAddress> addrs;
    PeerId id;
    // Even numbers are live peers and odd ones are addresses without a listener, five of each. The
    // live ones must connect although the dead ones fail among them.
    if (i % 2 == 0) {
      auto peer = other({.label = "live" + std::to_string(i)});
      id = peer->peerInfo->peerId;
      addrs = addrsOf(peer);
      live.push_back(id);
    } else {
      id = peerIdOf("dead" + std::to_string(i));
      addrs = {addr("/memory/dead" + std::to_string(i))};
    }
    auto record = RemotePeerInfo::init(id, addrs, std::nullopt, {std::string(RavoRelayCodec)});
    record->disconnectTime = clocks.wall.value - 3600;  // long past its back-off
    addPeer(store(), *record);
  }
  auto unreachable = remotePeer("unreachable", {std::string(RavoRelayCodec)});
  addPeer(store(), *unreachable);
  store().book<ConnectionBook>().set(unreachable->peerId, Connectedness::CannotConnect);

  LogCapture capture;
  auto started = pm->reconnectPeers("/jiv/ravo/relay", seconds(60));
  // Checked without waiting: the call only starts tasks and hands back a finished future. A caller
  // is not held up by back-offs or by dials that fail.
  EXPECT_TRUE(started.finished());
  EXPECT_THAT(records(capture, "Not reconnecting to unreachable or non-existing peer"), SizeIs(1));
  EXPECT_THAT(records(capture, "Backing off before reconnect"), IsEmpty());
  EXPECT_TRUE(eventually(
      [&] {
        return std::all_of(live.begin(), live.end(),
                           [&](const PeerId& id) { return sw->isConnected(id); });
      },
      seconds(10)));
  // The tasks of the dead peers have to end as well, not just those that connected.
  EXPECT_TRUE(eventually([&] { return pm->runningTasks() == 0; }, seconds(10)));
}

TEST_F(PeerManagerLists, ReconnectWaitsOnlyWhatIsLeftOfTheBackoff) {
  makeNode({}, {}, true);
  auto recent = other({.label = "recent"});
  auto old = other({.label = "old"});
  auto remember = [&](const Rc<Switch>& peer, int64_t secondsAgo) {
    auto record = RemotePeerInfo::init(peer->peerInfo->peerId, addrsOf(peer), std::nullopt,
                                       {std::string(RavoRelayCodec)});
    // The rest of the back-off is the back-off minus the time since the disconnect. With 3 s, a
    // peer gone for 1 s waits 2 s more, and one gone for 1000 s has nothing left to wait.
    record->disconnectTime = clocks.wall.value - secondsAgo;
    addPeer(store(), *record);
  };
  remember(recent, 1);
  remember(old, 1000);
  LogCapture capture;
  const Moment start = now();
  waitFor(pm->reconnectPeers(std::string(RavoRelayCodec), seconds(3)));
  auto backing = records(capture, "Backing off before reconnect");
  ASSERT_THAT(backing, SizeIs(1));
  EXPECT_THAT(backing[0], HasSubstr(R"("backoffTime":"2s")"));
  // The old peer is dialled at once and the recent one after the rest of its
  // backoff: the old one connects first, however long each connect takes
  // here, and the recent one no sooner than its backoff ends.
  std::optional<Moment> oldAt, recentAt;
  ASSERT_TRUE(eventually(
      [&] {
        if (!oldAt && sw->isConnected(old->peerInfo->peerId)) oldAt = now();
        if (!recentAt && sw->isConnected(recent->peerInfo->peerId)) recentAt = now();
        return oldAt && recentAt;
      },
      seconds(20)));
  EXPECT_LT(*oldAt, *recentAt);
  // The 2 s left of the back-off, less 100 ms of slack for timing.
  EXPECT_GE(*recentAt - start, milliseconds(1900));
}

TEST_F(PeerManagerLists, StopEndsAReconnectAndTheLoops) {
  makeNode({}, {}, true);
  auto record = remotePeer("later", {std::string(RavoRelayCodec)});
  // Disconnected just now, so the full 60 s remain and the task is still waiting when stop() is
  // called.
  record->disconnectTime = clocks.wall.value;
  addPeer(store(), *record);
  waitFor(pm->reconnectPeers(std::string(RavoRelayCodec), seconds(60)));
  EXPECT_EQ(pm->runningTasks(), 1u);
  pm->start();
  pm->start();  // a second start starts nothing
  // The waiting reconnect plus the three loops of start().
  EXPECT_EQ(pm->runningTasks(), 4u);
  // Stopping has to end the waiting task instead of sitting out its minute, and it leaves no task
  // running.
  waitFor(pm->stop());
  EXPECT_FALSE(pm->started);
  EXPECT_EQ(pm->runningTasks(), 0u);
}

}  // namespace
}  // namespace ravo::testing
