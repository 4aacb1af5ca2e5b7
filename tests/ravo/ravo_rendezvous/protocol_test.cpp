// The node's rendezvous service on a test clock, with a recording peer manager
// and protocol client: the namespaces, the registration back-off, the request
// schedule, batches and their streams, the hand-over of the peers found, and a
// stop that leaves nothing running.
#include "ravo/ravo_rendezvous/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "dravent/manual_loop_clock.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/peer_support.h"
#include "libp2p/protocols/rendezvous/rendezvous_support.h"
#include "libp2p/stream/bridgestream.h"
#include "ravo/ravo_rendezvous/common.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;

TEST(RendezvousNamespace, ShardNamespaces) {
  EXPECT_EQ(computeNamespace(1, 0), "rs/1/0");
  EXPECT_EQ(computeNamespace(0, 65535), "rs/0/65535");
  EXPECT_EQ(computeNamespace(65535, 1), "rs/65535/1");
}

TEST(RendezvousNamespace, RegistrationBackOff) {
  const Duration base = seconds(10);
  Duration d = base;
  std::vector<int64_t> waits;
  // Each round records the current wait and then asks for the one after a failure. The wait
  // doubles from 10 to 320; the next doubling, 640, comes back as 300. From there 300 doubles to
  // 600, which stands, and 1200 falls back to 300 again, so the waits end up alternating between
  // 300 and 600.
  for (int i = 0; i < 9; ++i) {
    waits.push_back(d.nanos() / 1'000'000'000);
    d = nextRegistrationInterval(d, false, base);
  }
  EXPECT_THAT(waits, ElementsAre(10, 20, 40, 80, 160, 320, 300, 600, 300));
  // One success drops the wait straight to the base, however far it had grown.
  EXPECT_EQ(nextRegistrationInterval(seconds(80), true, base), base);
}

// What the service asked of its peer manager and client, and what they give.
struct Recorder {
  // Per pubsub topic, the point the peer manager picks.
  std::map<std::string, PeerId> points;
  // Connection completes the dial with one end of a bridged pair, Nothing completes it with an
  // empty optional, Fails ends it with a CancelledError, and Hangs leaves it open until somebody
  // cancels it.
  enum class Dial { Connection, Nothing, Fails, Hangs };
  Dial dial = Dial::Connection;
  // The futures are kept so that a test can see after a stop whether its hanging dials were
  // cancelled.
  std::vector<Future<std::optional<Rc<Connection>>, CancelOnly>> dials;
  // Each successful dial appends two entries, the local end and then the far end. The service's
  // own streams are therefore at the even indices: 0 for the first such dial, 2 for the second.
  std::vector<Rc<Connection>> streams;
  // One line of text per call, in the order the calls came, which lets a test compare whole
  // sequences or count them by prefix.
  std::vector<std::string> calls;
  std::vector<std::pair<PeerId, PeerOrigin>> added;
  // The point that answered with each peer added, in step.
  std::vector<PeerId> tellers;
  // Per namespace, what `request` finds.
  std::map<std::string, std::vector<PeerRecord>> records;
  Opt<std::string> advertiseFails;
  Opt<std::string> requestFails;
  bool advertiseHangs = false;
  std::vector<Future<void, Raises<CancelledError, AdvertiseError>>> pendingAdvertise;

  // The callbacks capture this, so the Recorder must outlive the service that holds them. The
  // fixture sees to it by declaring rec before service, since members are destroyed in reverse
  // order.
  RendezvousPeerOps peerOps() {
    return RendezvousPeerOps{
        [this](const std::string& proto, std::optional<std::string> topic) {
          calls.push_back("select " + proto + " " + topic.value_or(""));
          std::optional<Rc<RemotePeerInfo>> out;
          auto it = points.find(topic.value_or(""));
          // A topic without an entry in points yields an empty optional, which is how a test makes
          // a shard have no point to talk to.
          if (it != points.end()) out = RemotePeerInfo::init(it->second);
          return out;
        },
        [this](PeerId peer, std::string proto, Duration timeout, std::string source) {
          calls.push_back("dial " + shortLog(peer) + " " + proto + " " +
                          std::to_string(timeout.nanos() / 1'000'000'000) + "s " + source);
          auto f = Future<std::optional<Rc<Connection>>, CancelOnly>::init("test.dial");
          dials.push_back(f);
          switch (dial) {
            case Dial::Connection: {
              auto [local, far] = bridgedConnections(true, Direction::Out, Direction::In);
              streams.push_back(local);
              streams.push_back(far);
              f.complete(std::optional<Rc<Connection>>(Rc<Connection>(local)));
              break;
            }
            case Dial::Nothing:
              f.complete(std::optional<Rc<Connection>>());
              break;
            case Dial::Fails:
              // The future is typed CancelOnly, so a cancellation is the one error a dial can end
              // with.
              f.fail(std::make_exception_ptr(CancelledError()));
              break;
            case Dial::Hangs:
              break;
          }
          return f;
        },
        [this](const RemotePeerInfo& peer, PeerOrigin origin, const PeerId& point) {
          added.emplace_back(peer.peerId, origin);
          tellers.push_back(point);
        }};
  }
  RendezvousClientOps clientOps() {
    return RendezvousClientOps{
        [this](std::string ns, Duration ttl,
               std::vector<PeerId> peers) -> Future<void, Raises<CancelledError, AdvertiseError>> {
          calls.push_back("advertise " + ns + " " + toString(ttl) + " " +
                          std::to_string(peers.size()));
          auto f = Future<void, Raises<CancelledError, AdvertiseError>>::init("test.advertise");
          // Hanging is looked at first and so wins over advertiseFails when both are set. The
          // future is stored for the test to complete later.
          if (advertiseHangs) {
            pendingAdvertise.push_back(f);
          } else if (advertiseFails.isOk()) {
            f.fail(std::make_exception_ptr(AdvertiseError(advertiseFails.value())));
          } else {
            f.complete();
          }
          return f;
        },
        [this](Opt<std::string> ns, int64_t limit, std::vector<PeerId> peers)
            -> Future<std::vector<PeerRecord>, Raises<CancelledError, DiscoveryError>> {
          calls.push_back("request " + ns.get("") + " " + std::to_string(limit) + " " +
                          std::to_string(peers.size()));
          using F = Future<std::vector<PeerRecord>, Raises<CancelledError, DiscoveryError>>;
          if (requestFails.isOk()) {
            auto f = F::init("test.request");
            f.fail(std::make_exception_ptr(AdvertiseError(requestFails.value())));
            return f;
          }
          // Indexing the map creates an empty list for a namespace nobody filled, so such a
          // request succeeds with no peers and does not fail.
          return F::completedWith(records[ns.get("")]);
        }};
  }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    // rfind with position 0 can only match at the very start, so this is a prefix test; its bool
    // adds 0 or 1 to the count.
    for (const auto& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }
};

// The peer id depends on the label alone, so two records with one label stand for the same peer
// and can be compared with testPeerId of that label.
PeerRecord recordOf(const std::string& label) {
  return PeerRecord::init(testPeerId(label), {ma("/ip4/127.0.0.9/tcp/4000")}, 1);
}

// The service gets callbacks into the Recorder and a manual clock, so its timed passes run only
// when a test advances that clock. The log capture is declared first and therefore already listens
// when the service is built.
class RendezvousService : public ::testing::Test {
 protected:
  // The shard list is kept in the fixture and handed out by a callback, not given to the service
  // as a value. The cluster is fixed at 1, hence the rs/1/ namespaces in the tests.
  void make(std::vector<uint16_t> shards) {
    shards_ = std::move(shards);
    RavoRendezVousSettings settings;
    settings.clock = manual->clock();
    service = makeRc<RavoRendezVous>(
        nullptr, rec.peerOps(), rec.clientOps(), 1, [this] { return shards_; },
        [] { return std::vector<Capabilities>{Capabilities::Relay}; }, settings);
  }
  // The service is stopped before the streams are closed, so no batch still uses one. Some tests
  // have stopped it already, so stopWait has to bear being called again.
  void TearDown() override {
    if (service) waitFor(service->stopWait());
    for (auto& s : rec.streams) waitFor(s->close());
  }
  // The log lines that hold `text`, and how many.
  std::vector<std::string> linesWith(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& l : capture.text())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  size_t lines(const std::string& text) const { return linesWith(text).size(); }
  LogCapture capture;
  Rc<ManualLoopClock> manual = makeRc<ManualLoopClock>();
  Recorder rec;
  std::vector<uint16_t> shards_;
  Rc<RavoRendezVous> service;
};

TEST_F(RendezvousService, RegistrationPassesBackOffWhileTheyFail) {
  // With no shards a pass finds no point at all, and that counts as a failed pass.
  make({});
  waitFor(service->start());
  // Seconds from the start at which passes begin: 10, then 20, 40, ... later.
  const int64_t waits[] = {10, 20, 40, 80, 160, 320, 300, 600, 300};
  int64_t at = 0;
  size_t passes = 0;
  for (int64_t wait : waits) {
    // Each wait is cut into all but its last second and that second, which pins the pass to the
    // exact moment: none may begin early and one must begin on time. The running sum at only
    // labels a failure.
    manual->advance(seconds(wait - 1));
    EXPECT_EQ(lines("ravo rendezvous advertisements started"), passes) << at + wait;
    manual->advance(seconds(1));
    EXPECT_EQ(lines("ravo rendezvous advertisements started"), ++passes) << at + wait;
    at += wait;
  }
  // A failing registration pass writes this text once. The request passes run on the same clock
  // and put the same text into their own "requests failed" line, so those lines are added to the
  // expected count.
  EXPECT_EQ(lines("could not get a peer supporting RendezVousCodec"), passes + lines("ravo rendezvous requests failed"));
  EXPECT_EQ(rec.count("advertise"), 0u);
}

TEST_F(RendezvousService, OneSuccessBringsTheWaitBack) {
  make({0});
  waitFor(service->start());
  // The passes at 10, 30 and 70 seconds all fail for want of a point, which doubles the wait three
  // times: 10, 20, 40, 80. The point set next is there for the pass at 150, whose success makes
  // the following one due at 160.
  manual->advance(seconds(10 + 20 + 40));
  EXPECT_EQ(service->registrationInterval, seconds(80));
  rec.points[toPubsubTopic(RelayShard{1, 0})] = testPeerId("point");
  manual->advance(seconds(80));
  EXPECT_EQ(rec.count("advertise rs/1/0 1m 1"), 1u);
  EXPECT_EQ(service->registrationInterval, seconds(10));
  manual->advance(seconds(10));
  EXPECT_EQ(rec.count("advertise rs/1/0 1m 1"), 2u);
}

TEST_F(RendezvousService, OneBatchPerShardWithAPoint) {
  make({0, 1, 2});
  rec.points[toPubsubTopic(RelayShard{1, 1})] = testPeerId("p");
  // The pass is called directly, without start, so no clock is involved. Shards 0 and 2 have no
  // point, yet the pass counts as a success because one batch could run.
  auto pass = waitFor(service->advertiseAll());
  EXPECT_TRUE(pass.isOk());
  // A batch runs as far as it can as soon as its shard's point is chosen.
  EXPECT_THAT(rec.calls,
              ElementsAre("select /rendezvous/1.0.0 /ravo/2/rs/1/0",
                          "select /rendezvous/1.0.0 /ravo/2/rs/1/1",
                          "dial " + shortLog(testPeerId("p")) + " /rendezvous/1.0.0 10s api",
                          "advertise rs/1/1 1m 1",
                          "select /rendezvous/1.0.0 /ravo/2/rs/1/2"));
  // The batch's stream is closed.
  EXPECT_TRUE(rec.streams[0]->closed());

  // The same point for two shards: two batches at once.
  rec.calls.clear();
  rec.points[toPubsubTopic(RelayShard{1, 0})] = testPeerId("p");
  rec.advertiseHangs = true;
  // With the advertisements held open, both must show up in the calls before either has ended;
  // batches run one after the other would show only the first.
  auto running = service->advertiseAll();
  steps(10);
  EXPECT_EQ(rec.count("advertise rs/1/0"), 1u);
  EXPECT_EQ(rec.count("advertise rs/1/1"), 1u);
  EXPECT_FALSE(running.finished());
  for (auto& f : rec.pendingAdvertise) f.complete();
  EXPECT_TRUE(waitFor(running).isOk());
}

TEST_F(RendezvousService, BatchesCloseTheirStreamsWhateverHappens) {
  make({0});
  const std::vector<PeerId> point{testPeerId("p")};
  rec.dial = Recorder::Dial::Fails;
  EXPECT_TRUE(waitFor(service->batchAdvertise("ns", minutes(1), point)).isOk());
  EXPECT_EQ(lines("a rendezvous dial failed"), 1u);
  // No connection: the protocol object is asked all the same.
  rec.dial = Recorder::Dial::Nothing;
  EXPECT_TRUE(waitFor(service->batchAdvertise("ns", minutes(1), point)).isOk());
  // One call comes from the failed dial and one from the empty dial: neither keeps the client from
  // being asked, and neither turns the batch into an error.
  EXPECT_EQ(rec.count("advertise ns"), 2u);
  rec.dial = Recorder::Dial::Connection;
  rec.advertiseFails = some(std::string("Invalid namespace"));
  auto failed = waitFor(service->batchAdvertise("ns", minutes(1), point));
  EXPECT_EQ(failed, (Result<void, std::string>(err(std::string("batchAdvertise: Invalid namespace")))));
  // The two dials before this one gave no connection, so the first recorded stream belongs to this
  // batch. It has to be closed on the error path too; the request below is checked the same way on
  // index 2.
  EXPECT_TRUE(rec.streams[0]->closed());
  rec.requestFails = some(std::string("Invalid limit"));
  auto requested = waitFor(service->batchRequest("ns", 12, point));
  EXPECT_EQ(requested.error(), "batchRequest: Invalid limit");
  EXPECT_TRUE(rec.streams[2]->closed());
  // A pass goes on past failing batches.
  rec.points[toPubsubTopic(RelayShard{1, 0})] = point[0];
  EXPECT_TRUE(waitFor(service->advertiseAll()).isOk());
  EXPECT_EQ(lines("a rendezvous advertisement failed"), 1u);
  EXPECT_TRUE(waitFor(service->initialRequestAll()).isOk());
  EXPECT_EQ(lines("a rendezvous request failed"), 1u);
}

TEST_F(RendezvousService, RequestPassesFollowTheirScheduleThenEnd) {
  make({});
  waitFor(service->start());
  // Minutes after the start: 0, 1, 3, 7, ..., 1023; failing passes all.
  std::vector<int64_t> starts;
  size_t seen = 0;
  // The log is read before the clock moves, so minute is the time already elapsed when a pass is
  // seen, and the pass made by start itself counts as 0. Another doubling would put a twelfth pass
  // at 1023 + 1024 = 2047, so the loop runs on to 2100 to show that none comes.
  for (int64_t minute = 0; minute <= 2100; ++minute) {
    if (lines("ravo rendezvous initial requests started") > seen) {
      seen = lines("ravo rendezvous initial requests started");
      starts.push_back(minute);
    }
    manual->advance(minutes(1));
  }
  EXPECT_THAT(starts, ElementsAre(0, 1, 3, 7, 15, 31, 63, 127, 255, 511, 1023));
  // Failing all, they are written once as they begin and once as they end.
  EXPECT_EQ(lines("ravo rendezvous requests failed"), 1u);
  auto ended = linesWith("ravo rendezvous requests ended while failing");
  ASSERT_THAT(ended, SizeIs(1));
  EXPECT_THAT(ended[0], HasSubstr("failedPasses=11"));
  // Eleven passes double the first interval of one minute eleven times: 2 to the power of 11 is
  // 2048.
  EXPECT_EQ(service->requestInterval, minutes(2048));
}

// Request passes that fail in a row are written at Error when the first
// fails, and at Info with their count when one succeeds; a new run of
// failures is written again.
TEST_F(RendezvousService, FailingRequestPassesAreWrittenWhenTheyBeginAndEnd) {
  make({0});
  waitFor(service->start());
  // Passes at minutes 0, 1 and 3 find no point.
  manual->advance(minutes(6));
  // The lambda reads the log afresh at each call, so it also sees lines written after it was
  // defined.
  auto failed = [&] { return linesWith("ravo rendezvous requests failed"); };
  ASSERT_THAT(failed(), SizeIs(1));
  // The level is the first thing on a line, so a match at position 0 checks the level and not some
  // word in the message.
  EXPECT_EQ(failed()[0].rfind("ERR", 0), 0u) << failed()[0];
  EXPECT_THAT(failed()[0], HasSubstr("could not get a peer supporting RendezVousCodec"));
  rec.points[toPubsubTopic(RelayShard{1, 0})] = testPeerId("point");
  manual->advance(minutes(1));  // minute 7
  EXPECT_EQ(rec.count("request rs/1/0"), 1u);
  auto succeeded = linesWith("ravo rendezvous requests succeed again");
  ASSERT_THAT(succeeded, SizeIs(1));
  EXPECT_EQ(succeeded[0].rfind("INF", 0), 0u) << succeeded[0];
  EXPECT_THAT(succeeded[0], HasSubstr("failedPasses=3"));
  // Without the point the pass at minute 15 fails again. It opens a new run of failures and so
  // adds a second error line, while the success line stays at one.
  rec.points.clear();
  manual->advance(minutes(8));  // minute 15
  EXPECT_THAT(failed(), SizeIs(2));
  EXPECT_EQ(lines("succeed again"), 1u);
}

TEST_F(RendezvousService, PeersFoundGoToThePeerManagerInOrder) {
  make({0, 1});
  rec.points[toPubsubTopic(RelayShard{1, 0})] = testPeerId("p");
  rec.points[toPubsubTopic(RelayShard{1, 1})] = testPeerId("q");
  rec.records["rs/1/0"] = {recordOf("a"), recordOf("b"), recordOf("c")};
  rec.records["rs/1/1"] = {recordOf("c")};
  // The counter may already hold finds from other tests in the process, so only the difference is
  // checked. It comes to 4, as c is counted for both shards that returned it.
  const double before = sampleOf("rendezvousPeerFoundTotal", "rendezvousPeerFoundTotal_total");
  EXPECT_TRUE(waitFor(service->initialRequestAll()).isOk());
  EXPECT_EQ(rec.count("request rs/1/0 12 1"), 1u);
  EXPECT_EQ(sampleOf("rendezvousPeerFoundTotal", "rendezvousPeerFoundTotal_total") - before, 4);
  using P = std::pair<PeerId, PeerOrigin>;
  // Shards come in list order and records in the order of each answer. c is handed over twice,
  // because the service does not merge the answers of different points.
  EXPECT_THAT(rec.added, ElementsAre(P{testPeerId("a"), PeerOrigin::UnknownOrigin},
                                     P{testPeerId("b"), PeerOrigin::UnknownOrigin},
                                     P{testPeerId("c"), PeerOrigin::UnknownOrigin},
                                     P{testPeerId("c"), PeerOrigin::UnknownOrigin}));
  // Each charged to the point that answered with it.
  const PeerId p = testPeerId("p"), q = testPeerId("q");
  EXPECT_THAT(rec.tellers, ElementsAre(p, p, p, q));
  // An empty answer hands nothing over.
  rec.records.clear();
  rec.added.clear();
  EXPECT_TRUE(waitFor(service->initialRequestAll()).isOk());
  EXPECT_TRUE(rec.added.empty());
}

TEST_F(RendezvousService, StopWaitLeavesNothingRunning) {
  make({0, 1});
  // Stopping a service that was never started must finish as well, and must not start either loop
  // on the way.
  waitFor(service->stopWait());
  EXPECT_EQ(lines("ravo rendezvous discovery stopped"), 1u);
  EXPECT_EQ(lines("started"), 0u);

  rec.points[toPubsubTopic(RelayShard{1, 0})] = testPeerId("p");
  rec.points[toPubsubTopic(RelayShard{1, 1})] = testPeerId("q");
  rec.dial = Recorder::Dial::Hangs;
  waitFor(service->start());
  manual->advance(seconds(10));
  // The request pass of the start and the registration pass now wait on four
  // dials.
  ASSERT_EQ(rec.dials.size(), 4u);
  for (const auto& d : rec.dials) EXPECT_FALSE(d.finished());
  waitFor(service->stopWait());
  // The stop must cancel the dials and then go no further: no client call follows, no sleeper
  // stays on the clock, and the cancellation is not logged as a failed pass.
  for (const auto& d : rec.dials) EXPECT_TRUE(d.cancelled());
  EXPECT_EQ(rec.count("advertise"), 0u);
  EXPECT_EQ(rec.count("request"), 0u);
  EXPECT_EQ(manual->sleeping(), 0u);
  EXPECT_EQ(lines("ravo rendezvous advertisements failed"), 0u);
  EXPECT_EQ(lines("ravo rendezvous requests failed"), 0u);
}

class RendezvousServiceCreation : public SwitchTest {};

// The construction record holds the shard and capability lists of that
// moment; the protocol object is mounted on the node's switch, and on a
// running switch started first.
TEST_F(RendezvousServiceCreation, RecordsWhatItSeesAndMountsItsProtocol) {
  LogCapture capture;
  std::vector<uint16_t> shards{0, 3};
  // The shard list lives across both rounds and gains a 9 after each create. The first round's
  // record is read after that and must still say [0, 3]; the second round's create sees [0, 3, 9].
  for (bool running : {false, true}) {
    SCOPED_TRACE(running);
    auto sw = testSwitch(SwitchOptions{"service", true, {"yamux"}, 1, 50, "127.0.0.7"});
    if (running) waitFor(sw->start());
    PeerManagerParams params;
    params.rng = testRng("service pm");
    auto pm = PeerManager::init(sw, params).value();
    // Cleared just before create, so the count below covers this round's record alone.
    capture.clear();
    auto made = RavoRendezVous::create(
        sw, pm, 7, [&] { return shards; },
        [] { return std::vector<Capabilities>{Capabilities::Relay, Capabilities::Store}; });
    ASSERT_TRUE(made.isOk()) << made.error();
    shards.push_back(9);
    size_t records = 0;
    for (const auto& l : capture.text())
      if (l.find("ravo rendezvous initialized") != std::string::npos) {
        ++records;
        EXPECT_NE(l.find("clusterId=7"), std::string::npos) << l;
        EXPECT_NE(l.find(running ? "shards=\"[0, 3, 9]\"" : "shards=\"[0, 3]\""),
                  std::string::npos)
            << l;
        EXPECT_NE(l.find("capabilities=\"[Relay, Store]\""), std::string::npos) << l;
      }
    EXPECT_EQ(records, 1u);
    EXPECT_THAT(sw->peerInfo->protocols, ::testing::Contains(std::string(RendezVousCodec)));
    EXPECT_EQ(made.value()->rendezvous->started, running);
    waitFor(made.value()->stopWait());
    waitFor(pm->close());
    waitFor(sw->stop());
    sw->ms->handlers.clear();
  }
}

}  // namespace
}  // namespace ravo::testing
