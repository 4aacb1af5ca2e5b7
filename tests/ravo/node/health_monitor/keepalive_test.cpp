// The keep-alive on a test clock: a node with the real relay and peer manager,
// its outbound connections fake muxers (each peer seen at an address of its
// own), its mesh filled by hand, and the pings and the disconnect replaced by
// recorders; plus the monitor's start and stop.
#include <gmock/gmock.h>

#include <set>

#include "health_clock.h"
#include "ravo/node/api/relay_api.h"
#include "ravo/node/health_monitor/node_health_monitor.h"
#include "ravo/node/node_fixture.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::SizeIs;

const std::string Topic = "/ravo/2/rs/1/0";

// The rows read this before and after their iterations and compare the difference, so failures
// counted by earlier rows do not disturb them.
double keepAliveFailures() {
  return seriesValue("ravo_node_errors", {"keep_alive_failure"});
}

// A node whose keep-alive runs on `clock`; each iteration's pings are noted
// and answered by `answer` (how many succeed, given how many were asked).
struct Rig {
  // Marks the node started without starting it, and gives the monitor the test clock's environment
  // with two entries replaced. The relay is mounted first because `meshPeer` reaches into its
  // mesh. No loop runs until `start` is called, so a row can shape its peers and answers
  // beforehand.
  explicit Rig(TestNode& node) : t(&node) {
    EXPECT_TRUE(waitFor(mountRelay(t->node, std::nullopt, 150 * 1024)).isOk());
    (*t)->sw->connManager->maxConnsPerPeer = 2;
    (*t)->started = true;
    HealthMonitorEnv env = clock.env();
    // The ids are recorded first, then the clock jumps by `pingTime` in one go, and the results
    // come back in the order of the ids.
    env.parallelPings = [this](Rc<RavoNode>,
                               std::vector<PeerId> ids) -> Future<std::vector<bool>, CancelOnly> {
      pinged.push_back(ids);
      clock.advance(pingTime);
      std::vector<bool> out(ids.size(), false);
      // `answer` must not be negative when there are ids: converted to size_t it would become a
      // huge number and every peer that isn't silent would answer.
      const auto n = static_cast<size_t>(answer(ids.size()));
      // A silent peer fails wherever it stands, and still takes up its index. With eight silent
      // ids among ten and an answer of 10, eight results are false and two are true.
      for (size_t i = 0; i < ids.size(); ++i) out[i] = silent.contains(ids[i]) ? false : i < n;
      co_return out;
    };
    // The attempt is counted before the refusal is thrown, so `disconnects` counts refused calls
    // too. A refused call leaves the connections in place.
    env.disconnectAllPeers = [this](Rc<RavoNode> n) -> Future<void> {
      ++disconnects;
      if (failingDisconnects > 0) {
        --failingDisconnects;
        throw ValueError("the switch refused to disconnect");
      }
      co_await n->peerManager->disconnectAllPeers();
    };
    monitor = NodeHealthMonitor::init({}, testRng("keepalive"), env);
    // `startKeepalive` dies without a node, so the node is set before any row can call `start`.
    monitor->setNode(t->node);
  }
  // The monitor has to stop first: its callbacks use members of this rig, several of which are
  // declared after `monitor` and are therefore destroyed before it. The connections are dropped
  // afterwards, with a few steps for the closing to run.
  ~Rig() {
    waitFor(monitor->stop());
    EXPECT_EQ(monitor->runningTasks(), 0u);
    waitFor((*t)->peerManager->disconnectAllPeers());
    steps(5);
    (*t)->started = false;
  }
  // The environment's callbacks hold `this`, so a copied rig would share a monitor that still
  // records into the first one.
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // An outbound connection to the peer, at `address` (none: one of the
  // peer's own).
  PeerId outbound(const std::string& label, std::string address = "") {
    // The same label gives the same id. A label passed to both `meshPeer` and `outbound` is one
    // peer in the mesh with a connection, and a label passed here twice is one peer with two
    // connections.
    auto id = testPeerId(label);
    if (address.empty())
      address =
          "10.0." + std::to_string(addresses / 250) + "." + std::to_string(1 + addresses % 250);
    // Moves on for explicit addresses as well, which leaves gaps in the generated ones but causes
    // no repeats.
    ++addresses;
    muxers.push_back(FakeMuxer::make(id, Direction::Out));
    // Set before the muxer is stored, so the connection already has its address when the
    // connection manager learns of it.
    muxers.back()->connection->observedAddr =
        some(MultiAddress::init("/ip4/" + address + "/tcp/4001").value());
    (*t)->sw->connManager->storeMuxer(muxers.back());
    return id;
  }
  // Labels run from prefix0 to prefix(n-1). Using a prefix again would add second connections to
  // the same peers instead of new peers, so rows that need fresh ones choose another prefix.
  std::vector<PeerId> outbound(const std::string& prefix, int n) {
    std::vector<PeerId> out;
    for (int i = 0; i < n; ++i) out.push_back(outbound(prefix + std::to_string(i)));
    return out;
  }
  // Puts the peer into the topic's mesh without any connection, and so without an address. A row
  // that needs the address also calls `outbound` with the same label.
  PeerId meshPeer(const std::string& label) {
    auto id = testPeerId(label);
    auto peer = (*t)->ravoRelay->getOrCreatePeer(id, {}, "/jiv/ravo/relay/2.0.0");
    (*t)->ravoRelay->mesh.addPeer(Topic, peer);
    return id;
  }

  void start(Duration random = seconds(10), Duration all = minutes(2)) {
    // A failed ASSERT leaves this helper but not the row that called it. The steps afterwards
    // bring the loop to its first sleep, which `iterate` expects to find pending.
    ASSERT_TRUE(monitor->startKeepalive(random, all).isOk());
    steps(5);
  }
  // Ends the loop's sleep, `extra` later than it was asked for, and waits
  // until the iteration is over (the next sleep pending): what it pinged
  // (nullopt: no pings).
  std::optional<std::vector<PeerId>> iterate(Duration extra = ZeroDuration) {
    // The number of recorded pings tells an iteration that skipped them from one that made them,
    // since `back()` alone would return the previous iteration's list.
    const size_t before = pinged.size();
    clock.advance(extra);
    EXPECT_TRUE(clock.wakeOldest());
    // The keep-alive is the one loop a rig starts on this clock, so a single running sleep means
    // that the iteration has ended. Without this wait the checks could run in the middle of it.
    EXPECT_TRUE(eventually([&] { return clock.running().size() == 1; }));
    if (pinged.size() == before) return std::nullopt;
    return pinged.back();
  }
  // Zero stands both for an iteration without pings and for one with an empty list. Rows that must
  // tell that the pings were skipped compare `iterate` with nullopt.
  size_t pingedCount(Duration extra = ZeroDuration) {
    auto p = iterate(extra);
    return p ? p->size() : 0;
  }

  TestNode* t;
  // Declared before `monitor` and so destroyed after it, because the monitor's environment comes
  // from this clock.
  HealthClock clock;
  Rc<NodeHealthMonitor> monitor;
  std::vector<std::vector<PeerId>> pinged;
  // How many of an iteration's pings answer (the first ones), beside the
  // peers that never answer.
  std::function<int64_t(size_t)> answer = [](size_t n) { return int64_t(n); };
  // Looked up at every ping, so a row may silence a peer between two iterations.
  std::set<PeerId> silent;
  // How long the pings of an iteration take.
  Duration pingTime;
  int disconnects = 0;
  int failingDisconnects = 0;
  // Kept in the order of creation. Rows close connections through this list, and one relies on the
  // last entry being the peer it wants to keep.
  std::vector<Rc<FakeMuxer>> muxers;
  int addresses = 0;
};

class KeepaliveTest : public NodeTest {};

// The messages of the records among `msgs`, in the order they came.
std::vector<std::string> sequence(const LogCapture& capture, std::vector<std::string> msgs) {
  // The pattern includes the quotes around the message, so a record whose text merely begins with
  // one of `msgs` does not match.
  std::vector<std::string> out;
  for (const auto& line : capture.json())
    for (const auto& m : msgs)
      if (line.find("\"msg\":\"" + m + "\"") != std::string::npos) out.push_back(m);
  return out;
}

// Each row gets its own node, clock and log capture, then drives the loop one iteration at a time.
// With the default 10 s and 2 min, an iteration moves the clock by 10 s plus any extra and the
// ping time.
TEST_F(KeepaliveTest, IterationsOnTheTestClock) {
  const std::string random = "Pinging random peers", all = "Pinging all peers",
                    drop = "Too many consecutive ping failures, node likely disconnected. "
                           "Killing all connections",
                    gap = "Keep alive hasn't been executed recently. Killing all connections",
                    failed = "All pings failed";
  struct Row {
    const char* what;
    std::function<void(Rig&, LogCapture&)> run;
  } rows[] = {
      {"no peers: nobody pinged, the countdown advances, failures reset, no metric",
       [&](Rig& k, LogCapture& capture) {
         k.answer = [](size_t) { return 0; };
         k.start();
         const double before = keepAliveFailures();
         k.outbound("pair", 2);
         // Both peers fail at two different addresses, which makes this the first failed
         // iteration, with a count of 1.
         EXPECT_EQ(k.pingedCount(), 2u);
         // With the connections closed and a few steps for the peer manager to notice, the next
         // iteration finds nobody.
         for (auto& m : k.muxers) waitFor(m->close());
         steps(5);
         EXPECT_EQ(k.pingedCount(), 0u);
         k.outbound("pair again", 2);
         EXPECT_EQ(k.pingedCount(), 2u);
         // Two failed pings before the empty iteration and two after it make 4.
         EXPECT_EQ(keepAliveFailures() - before, 4) << "one per failed ping, none for nobody";
         auto fails = logRecords(capture, failed);
         ASSERT_THAT(fails, SizeIs(2));
         EXPECT_NE(fails[1].find("\"consecutiveFailures\":1"), std::string::npos)
             << "the iteration with nobody to ping reset the count";
         auto counts = logRecords(capture, random);
         ASSERT_THAT(counts, SizeIs(3));
         // The first random iteration of twelve would show 11, so 10 here shows that an iteration
         // without peers still uses up its turn.
         EXPECT_NE(counts[1].find("\"count\":0,\"countdownToPingAll\":10"), std::string::npos)
             << counts[1];
       }},
      {"25 mesh peers: all of them in a random iteration",
       [](Rig& k, LogCapture&) {
         // These peers have no outbound connection, so all 25 come from the mesh, well above the
         // ten that other rows reach in a random iteration.
         for (int i = 0; i < 25; ++i) k.meshPeer("mesh" + std::to_string(i));
         k.start();
         EXPECT_EQ(k.pingedCount(), 25u);
       }},
      {"4 mesh peers and 20 other outbound peers: 4 + 6",
       [](Rig& k, LogCapture&) {
         std::set<PeerId> mesh, others;
         for (int i = 0; i < 4; ++i) {
           // Each mesh peer also has an outbound connection, so the test would notice if one were
           // picked a second time among the others.
           mesh.insert(k.meshPeer("m" + std::to_string(i)));
           k.outbound("m" + std::to_string(i));
         }
         for (const auto& id : k.outbound("o", 20)) others.insert(id);
         k.start();
         auto p = k.iterate().value();
         ASSERT_THAT(p, SizeIs(10));
         // Mesh peers come first in the list. Their order among themselves is left open, hence the
         // comparison as sets.
         EXPECT_EQ(std::set<PeerId>(p.begin(), p.begin() + 4), mesh);
         std::set<PeerId> rest(p.begin() + 4, p.end());
         EXPECT_THAT(rest, SizeIs(6));
         for (const auto& id : rest) EXPECT_TRUE(others.contains(id));
       }},
      {"12 mesh peers at two addresses: peers of three more addresses beside them, one each",
       [](Rig& k, LogCapture&) {
         std::set<PeerId> mesh;
         for (int i = 0; i < 12; ++i) {
           mesh.insert(k.meshPeer("m" + std::to_string(i)));
           // Odd numbers share one address and even ones the other, so the 12 mesh peers cover
           // just two addresses.
           k.outbound("m" + std::to_string(i), i % 2 ? "10.1.0.1" : "10.1.0.2");
         }
         std::set<PeerId> others;
         // Twelve candidates, two at each of six addresses. Picking without regard to the address
         // could take both from one, which the count of distinct addresses below would reveal.
         for (int a = 0; a < 6; ++a)
           for (int i = 0; i < 2; ++i)
             others.insert(k.outbound("o" + std::to_string(a) + std::to_string(i),
                                      "10.2.0." + std::to_string(a + 1)));
         k.start();
         auto p = k.iterate().value();
         // The 12 mesh peers alone exceed the usual ten, so the three extra ones are there for
         // their addresses and not to fill up the number.
         ASSERT_THAT(p, SizeIs(15));
         EXPECT_EQ(std::set<PeerId>(p.begin(), p.begin() + 12), mesh);
         std::set<std::string> addresses;
         for (auto it = p.begin() + 12; it != p.end(); ++it) {
           EXPECT_TRUE(others.contains(*it));
           addresses.insert((*k.t)->peerManager->inboundSourceOf(*it));
         }
         EXPECT_THAT(addresses, SizeIs(3));
       }},
      {"mesh peers of one address fail every ping: counted, never a failed iteration",
       [&](Rig& k, LogCapture& capture) {
         for (int i = 0; i < 8; ++i) {
           k.silent.insert(k.meshPeer("silent" + std::to_string(i)));
           k.outbound("silent" + std::to_string(i), "10.9.9.9");
         }
         k.start();
         const double before = keepAliveFailures();
         // Six iterations are more than the four that would drop all connections if these counted
         // as failed.
         for (int i = 0; i < 6; ++i) EXPECT_EQ(k.pingedCount(), 8u);
         // Beside peers that answer, likewise.
         k.outbound("o", 2);
         for (int i = 0; i < 5; ++i) EXPECT_EQ(k.pingedCount(), 10u);
         // Eight silent peers over 6 + 5 iterations: 48 + 40 = 88. The two peers added later
         // answer, so they add nothing.
         EXPECT_EQ(keepAliveFailures() - before, 88) << "each failed ping is counted";
         EXPECT_THAT(logRecords(capture, failed), SizeIs(0));
         EXPECT_EQ(k.disconnects, 0);
       }},
      {"every outbound peer fails while mesh peers answer: one answer keeps the node online",
       [&](Rig& k, LogCapture& capture) {
         for (int i = 0; i < 4; ++i) k.meshPeer("answering" + std::to_string(i));
         // The two silent peers are at different addresses, so without the answering mesh peers
         // each iteration would count as failed.
         for (const auto& id : k.outbound("o", 2)) k.silent.insert(id);
         k.start();
         for (int i = 0; i < 6; ++i) EXPECT_EQ(k.pingedCount(), 6u);
         EXPECT_THAT(logRecords(capture, failed), SizeIs(0));
         EXPECT_EQ(k.disconnects, 0);
       }},
      {"a peer the host gave is pinged every iteration, and its silence alone is a failure",
       [&](Rig& k, LogCapture& capture) {
         // Twelve ordinary peers and the given one make 13, more than the ten of a random
         // iteration, so its presence in all four lists is not a matter of everyone being pinged.
         auto& pm = *(*k.t)->peerManager;
         k.outbound("o", 12);
         // Given by the host; its dial went nowhere, the fake connection
         // stands for the one it made.
         auto given = RemotePeerInfo::init(testPeerId("static"), {addr("/ip4/127.0.0.1/tcp/1")});
         (void)waitFor(pm.connectPeer(given, seconds(1), "static"));
         ASSERT_TRUE(pm.givenByHost(given->peerId));
         k.outbound("static", "10.3.0.1");
         k.start();
         for (int i = 0; i < 4; ++i)
           EXPECT_THAT(k.iterate().value(), ::testing::Contains(given->peerId));
         // Only it connected, at one address, and silent: the host gave it.
         for (size_t i = 0; i + 1 < k.muxers.size(); ++i) waitFor(k.muxers[i]->close());
         // The loop above closed every connection but the last, which belongs to the given peer.
         // One silent peer at one address would otherwise give no verdict.
         k.silent.insert(given->peerId);
         steps(5);
         for (int i = 0; i < 3; ++i) EXPECT_EQ(k.pingedCount(), 1u);
         EXPECT_THAT(logRecords(capture, failed), SizeIs(3));
         // The three failures before this one reached the limit, so the fourth iteration
         // disconnects instead of pinging.
         EXPECT_EQ(k.iterate(), std::nullopt);
         EXPECT_EQ(k.disconnects, 1);
       }},
      {"every peer at one address fails: no verdict; at two addresses, the fourth drops all",
       [&](Rig& k, LogCapture& capture) {
         k.answer = [](size_t) { return 0; };
         k.outbound("one", "10.4.0.1");
         k.outbound("two", "10.4.0.1");
         k.start();
         // Both pings fail each time, but at a single address that says nothing about the node's
         // own connectivity, so the failure count stays at zero.
         for (int i = 0; i < 6; ++i) EXPECT_EQ(k.pingedCount(), 2u);
         EXPECT_THAT(logRecords(capture, failed), SizeIs(0));
         // A second address is enough for a verdict. The six earlier iterations left no count
         // behind, so three more failures are needed before the drop.
         k.outbound("elsewhere", "10.4.0.2");
         for (int i = 0; i < 3; ++i) EXPECT_EQ(k.pingedCount(), 3u);
         EXPECT_THAT(logRecords(capture, failed), SizeIs(3));
         EXPECT_EQ(k.iterate(), std::nullopt);
         EXPECT_EQ(k.disconnects, 1);
         EXPECT_THAT(logRecords(capture, drop), SizeIs(1));
       }},
      {"10 s and 2 min: eleven random iterations, then one with everyone",
       [&](Rig& k, LogCapture& capture) {
         k.outbound("o", 12);
         k.start();
         std::vector<size_t> counts;
         // 2 min / 10 s = 12, so every twelfth iteration pings all 12 peers and the others pick
         // ten. The thirteenth shows that the countdown starts over.
         for (int i = 0; i < 13; ++i) counts.push_back(k.pingedCount());
         std::vector<std::string> expected(11, random);
         expected.push_back(all);
         expected.push_back(random);
         EXPECT_THAT(sequence(capture, {random, all}), ElementsAreArray(expected));
         EXPECT_THAT(counts, ElementsAre(10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 12, 10));
       }},
      {"10 s and 25 s: ratio 2",
       [&](Rig& k, LogCapture& capture) {
         k.outbound("o", 2);
         // 25 / 10 is rounded down to 2, so every second iteration pings everyone.
         k.start(seconds(10), seconds(25));
         for (int i = 0; i < 4; ++i) k.iterate();
         EXPECT_THAT(sequence(capture, {random, all}), ElementsAre(random, all, random, all));
       }},
      {"equal intervals: everyone every iteration",
       [&](Rig& k, LogCapture& capture) {
         k.outbound("o", 2);
         k.start(seconds(10), seconds(10));
         for (int i = 0; i < 3; ++i) k.iterate();
         EXPECT_THAT(sequence(capture, {random, all}), ElementsAre(all, all, all));
       }},
      {"three iterations of failed pings, then every connection dropped",
       [&](Rig& k, LogCapture& capture) {
         k.answer = [](size_t) { return 0; };
         k.outbound("o", 2);
         k.start();
         const double before = keepAliveFailures();
         for (int i = 0; i < 3; ++i) EXPECT_EQ(k.pingedCount(), 2u);
         auto fails = logRecords(capture, failed);
         ASSERT_THAT(fails, SizeIs(3));
         // The count is 3 here, above the allowed 2, yet the drop waits for the start of the next
         // iteration.
         EXPECT_NE(fails[2].find("\"consecutiveFailures\":3"), std::string::npos) << fails[2];
         EXPECT_NE(fails[2].find("\"lvl\":\"ERR\""), std::string::npos);
         EXPECT_EQ(k.iterate(), std::nullopt) << "no pings in the dropping iteration";
         EXPECT_EQ(k.disconnects, 1);
         auto drops = logRecords(capture, drop);
         ASSERT_THAT(drops, SizeIs(1));
         EXPECT_NE(drops[0].find("\"consecutiveIterationFailures\":3,"
                                 "\"maxAllowedConsecutiveFailures\":2"),
                   std::string::npos)
             << drops[0];
         EXPECT_TRUE((*k.t)->peerManager->connectedPeers().second.empty());
         // Three iterations with two failed pings each make 6; the dropping iteration adds none.
         EXPECT_EQ(keepAliveFailures() - before, 6);
         k.outbound("back", 2);
         EXPECT_EQ(k.pingedCount(), 2u);
         EXPECT_NE(logRecords(capture, failed).back().find("\"consecutiveFailures\":1"),
                   std::string::npos)
             << "the count starts again";
       }},
      {"a gap of 31 s drops everyone and pings nobody; exactly 30 s does not",
       [&](Rig& k, LogCapture& capture) {
         k.outbound("o", 1);
         k.start();
         // 20 s extra and the 10 s sleep put the iteration exactly on the limit, which is still
         // accepted.
         EXPECT_EQ(k.pingedCount(seconds(20)), 1u) << "30 s since the loop began";
         EXPECT_EQ(k.disconnects, 0);
         // 21 s and 10 s make 31 s since the previous iteration, one past the limit.
         EXPECT_EQ(k.iterate(seconds(21)), std::nullopt);
         EXPECT_EQ(k.disconnects, 1);
         EXPECT_THAT(logRecords(capture, gap), SizeIs(1));
       }},
      {"pings that take their 5 s limit are no gap, also with 1 s intervals",
       [](Rig& k, LogCapture&) {
         // One of the two peers answers, so no iteration counts as failed and a disconnect could
         // come from the gap check alone.
         k.answer = [](size_t n) { return int64_t(n) - 1; };
         // An iteration takes 6 s on the clock, 5 s of pings and 1 s of sleep. That is six times
         // the random interval and must still not be taken for a gap.
         k.pingTime = seconds(5);
         k.outbound("o", 2);
         k.start(seconds(1), seconds(12));
         for (int i = 0; i < 3; ++i) EXPECT_EQ(k.pingedCount(), 2u);
         EXPECT_EQ(k.disconnects, 0);
       }},
      {"a suspend of 40 s that only the boot-time clock saw",
       [](Rig& k, LogCapture&) {
         k.outbound("o", 1);
         k.start();
         // Moves just the boot-time clock, so the gap has to be measured on that one. A check on
         // the other clock would see no more than the 10 s of the sleep.
         k.clock.suspend(seconds(40));
         EXPECT_EQ(k.iterate(), std::nullopt);
         EXPECT_EQ(k.disconnects, 1);
       }},
      {"a node started 60 s after the loop began keeps its connections",
       [](Rig& k, LogCapture&) {
         k.outbound("o", 1);
         (*k.t)->started = false;
         k.start();
         // Six skipped iterations take 60 s. They must still renew the time of the last iteration,
         // or the first one after the node has started would see a gap of 70 s and drop its
         // connections.
         for (int i = 0; i < 6; ++i) EXPECT_EQ(k.iterate(), std::nullopt);
         (*k.t)->started = true;
         EXPECT_EQ(k.pingedCount(), 1u);
         EXPECT_EQ(k.disconnects, 0);
       }},
      {"a peer with two outbound connections is pinged and counted twice",
       [](Rig& k, LogCapture&) {
         k.answer = [](size_t) { return 0; };
         auto twice = k.outbound("twice");
         // The rig sets `maxConnsPerPeer` to 2 to make room for this second connection.
         k.outbound("twice");
         k.start(seconds(10), seconds(10));
         const double before = keepAliveFailures();
         EXPECT_THAT(k.iterate().value(), ElementsAre(twice, twice));
         EXPECT_EQ(keepAliveFailures() - before, 2);
       }},
      {"a failing disconnect is logged and the next iteration runs",
       [&](Rig& k, LogCapture& capture) {
         k.outbound("o", 1);
         k.failingDisconnects = 1;
         k.start();
         // 25 s and 10 s make 35 s, past the limit, so this iteration tries to disconnect and is
         // refused.
         EXPECT_EQ(k.iterate(seconds(25)), std::nullopt);
         auto errors = logRecords(capture, "Keepalive iteration failed");
         ASSERT_THAT(errors, SizeIs(1));
         EXPECT_NE(errors[0].find("the switch refused to disconnect"), std::string::npos)
             << errors[0];
         // The refused iteration still counts as the last one run. Otherwise this one would see a
         // gap of 45 s and try to disconnect again instead of pinging.
         EXPECT_EQ(k.pingedCount(), 1u) << "the loop goes on";
         EXPECT_EQ(k.disconnects, 1);
       }},
  };
  int i = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Created before the rig and so destroyed after it, which keeps the capture in place while the
    // rig stops its monitor.
    LogCapture capture;
    setLogLevel(LogLevel::TRACE);
    Rig rig(makeNode("keepalive " + std::to_string(i++)));
    r.run(rig, capture);
  }
}

// Each refusal has to leave no task behind and, for bad intervals, write one error record with the
// same text as the returned error. The valid start at the end shows that the refusals did not
// spoil the monitor.
TEST_F(KeepaliveTest, RefusedStartsStartNothing) {
  HealthClock clock;
  auto monitor = NodeHealthMonitor::init({}, testRng("refusals"), clock.env());
  EXPECT_EQ(monitor->start().error(), "startHealthMonitor: node not set");
  EXPECT_EQ(monitor->runningTasks(), 0u);
  EXPECT_EQ(monitor->online->runningTasks(), 0u) << "nothing started";
  // A loop without a node would fail at its first iteration, far from the cause.
  EXPECT_DEATH(monitor->startKeepalive(seconds(10), minutes(2)), "startKeepalive: node not set");
  monitor->setNode(makeNode("refusals").node);
  const std::string zero =
      "startKeepalive: allPeersKeepAlive and randomPeersKeepalive must be greater than 0";
  const std::string below = "startKeepalive: allPeersKeepAlive can't be less than "
                            "randomPeersKeepalive";
  // The rows also fix the order of the checks. An interval of zero for all peers is below the
  // random one as well, but is reported as zero, and the properties are compared as text, so their
  // order in the record matters.
  struct Row {
    Duration random, all;
    std::string error, properties;
  } rows[] = {
      {ZeroDuration, minutes(2), zero, R"("randomPeersKeepalive":"","allPeersKeepAlive":"2m")"},
      {seconds(10), ZeroDuration, zero, R"("randomPeersKeepalive":"10s","allPeersKeepAlive":"")"},
      {milliseconds(500), minutes(2), "startKeepalive: intervals must be at least 1 s",
       R"("randomPeersKeepalive":"500ms","allPeersKeepAlive":"2m")"},
      {seconds(10), seconds(5), below, R"("allPeersKeepAlive":"5s","randomPeersKeepalive":"10s")"},
  };
  for (const auto& r : rows) {
    LogCapture capture;
    setLogLevel(LogLevel::TRACE);
    auto started = monitor->startKeepalive(r.random, r.all);
    ASSERT_TRUE(started.isErr()) << r.error;
    EXPECT_EQ(started.error(), r.error);
    EXPECT_EQ(monitor->runningTasks(), 0u) << r.error;
    auto records = logRecords(capture, r.error);
    ASSERT_THAT(records, SizeIs(1)) << r.error;
    EXPECT_NE(records[0].find("\"lvl\":\"ERR\""), std::string::npos);
    EXPECT_NE(records[0].find(r.properties), std::string::npos) << records[0];
  }
  LogCapture capture;
  setLogLevel(LogLevel::TRACE);
  ASSERT_TRUE(monitor->startKeepalive(seconds(10), minutes(2)).isOk());
  auto records = logRecords(capture, "starting keepalive");
  ASSERT_THAT(records, SizeIs(1));
  // The key here is spelled `allPeersKeepalive`, unlike `allPeersKeepAlive` in the refusals. The
  // comparison is exact, so both spellings have to stay.
  EXPECT_NE(records[0].find(R"("randomPeersKeepalive":"10s","allPeersKeepalive":"2m")"),
            std::string::npos)
      << records[0];
  EXPECT_EQ(monitor->runningTasks(), 1u);
  waitFor(monitor->stop());
  EXPECT_EQ(monitor->runningTasks(), 0u);
}

// The second round shows that a stopped monitor can be started again and ends up with one loop of
// each kind, not two.
TEST_F(KeepaliveTest, EachStartRunsOneLoopOfEachKindAndStopEndsThem) {
  HealthClock clock;
  auto monitor = NodeHealthMonitor::init({}, testRng("cycles"), clock.env());
  waitFor(monitor->stop());  // never started: nothing to end
  monitor->setNode(makeNode("cycles").node);
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(monitor->start().isOk());
    // Lets both loops reach their first sleep before the clock is read.
    steps(5);
    EXPECT_EQ(monitor->runningTasks(), 1u) << round;
    EXPECT_EQ(monitor->online->runningTasks(), 1u) << round;
    // The keep-alive's 10 s and the online loop's 5 s (no observer: no probe).
    EXPECT_THAT(clock.running(), ::testing::UnorderedElementsAre(seconds(10), seconds(5)));
    waitFor(monitor->stop());
    EXPECT_EQ(monitor->runningTasks(), 0u);
    EXPECT_EQ(monitor->online->runningTasks(), 0u);
    EXPECT_TRUE(clock.running().empty()) << "the sleeps are cancelled";
  }
}

}  // namespace
}  // namespace ravo::testing
