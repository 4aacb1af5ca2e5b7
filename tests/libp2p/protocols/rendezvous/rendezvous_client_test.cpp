// The rendezvous client against a real point and against scripted points over
// real streams: the argument checks, the permits and deadline of
// registrations, the peer list, cookies, merging and the limit of discovery,
// and what it does with answers it cannot use.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libp2p/protocols/rendezvous/rendezvous_support.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A switch on `host` serving the protocol with a scripted point.
struct Scripted {
  // Null until scripted() fills it, and id() reads through it, so a default-made value has no id
  // yet.
  Rc<Switch> sw;
  Rc<ScriptedPoint> point = ScriptedPoint::make();
  const PeerId& id() const { return sw->peerInfo->peerId; }
};

Scripted scripted(const std::string& label, const std::string& host) {
  Scripted s;
  s.sw = testSwitch(SwitchOptions{label, true, {"yamux"}, 1, 50, host});
  s.sw->mount(s.point);
  waitFor(s.sw->start());
  return s;
}

// A registration as a point would return it. The key fixes the peer, seqNo decides between two
// records of that peer, and leaving out ttl makes an entry the client drops.
Register found(const PrivateKey& key, Opt<uint64_t> ttl, uint64_t seqNo = 1,
               std::string ns = "ns") {
  return Register{std::move(ns), signedRecord(key, seqNo), ttl};
}

// Answers every Discover with this response.
std::function<Opt<Bytes>(const Bytes&)> answering(DiscoverResponse r) {
  // The response is captured by value: changing the caller's copy afterwards has no effect until
  // it is installed again, as the cookie test does.
  return [r](const Bytes&) { return some(framed(discoverAnswerOf(r))); };
}

// One real client, `local`, connected to two scripted points, each on its own loopback address. A
// point with no `answer` set takes requests and stays silent, which the deadline test relies on.
class RendezvousClient : public SwitchTest {
 protected:
  void SetUp() override {
    local = rdvPeer("local", "127.0.0.2");
    a = scripted("point a", "127.0.0.3");
    b = scripted("point b", "127.0.0.4");
    connectPeers(local.sw, a.sw, "/rendezvous/1.0.0");
    connectPeers(local.sw, b.sw, "/rendezvous/1.0.0");
  }
  void TearDown() override {
    // A switch is still null when SetUp stopped before making it, hence the test below.
    for (auto* sw : {&local.sw, &a.sw, &b.sw})
      if (*sw) waitFor((*sw)->stop());
    steps(5);
    SwitchTest::TearDown();
  }
  // Waits for the end without throwing; "" means that the call succeeded, which the tables use for
  // the cases to accept.
  template <class F>
  std::string failure(const F& fut) {
    pollFor(baseOf(fut));
    return fut.failed() ? errorMsg(fut.error()) : "";
  }
  std::vector<PeerRecord> ask(Opt<std::string> ns, int64_t limit, std::vector<PeerId> peers) {
    return waitFor(local.rdv->request(std::move(ns), limit, std::move(peers)));
  }
  static std::vector<PeerId> idsOf(const std::vector<PeerRecord>& records) {
    std::vector<PeerId> out;
    for (const auto& r : records) out.push_back(r.peerId);
    return out;
  }
  RdvPeer local;
  Scripted a, b;
};

TEST_F(RendezvousClient, AdvertiseRefusesItsArgumentsBeforeAnything) {
  struct Case {
    std::string ns;
    Duration ttl;
    const char* error;
  };
  // Times from one minute to 72 hours are accepted, both ends included, so two cases step one
  // nanosecond outside each. Zero and negative times print as nothing after the colon.
  const Case cases[] = {
      {"", minutes(1), "Invalid namespace"},
      {std::string(256, 'n'), minutes(1), "Invalid namespace"},
      {"ns", seconds(30), "Invalid time to live: 30s"},
      {"ns", minutes(1) - nanoseconds(1), "Invalid time to live: 59s999ms999us999ns"},
      {"ns", hours(72) + nanoseconds(1), "Invalid time to live: 3d1ns"},
      {"ns", ZeroDuration, "Invalid time to live: "},
      {"ns", seconds(-5), "Invalid time to live: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(failure(local.rdv->advertise(c.ns, c.ttl, {a.id()})), c.error);
  }
  EXPECT_EQ(local.rdv->registrySize(), 0u);
  EXPECT_EQ(a.point->streams, 0);
  // Both bounds are accepted, also for a namespace of 255 bytes.
  EXPECT_EQ(failure(local.rdv->advertise(std::string(255, 'n'), minutes(1), {})), "");
  EXPECT_EQ(failure(local.rdv->advertise("ns", hours(72), {})), "");
  // With no peers to ask, advertise still registers locally: two namespaces, two entries.
  EXPECT_EQ(local.rdv->registrySize(), 2u);
  EXPECT_EQ(a.point->streams, 0);
}

TEST_F(RendezvousClient, AdvertiseRegistersAtARealPointAndLogsEveryOutcome) {
  LogCapture capture;
  RdvPeer point = rdvPeer("real point", "127.0.0.5");
  connectPeers(local.sw, point.sw, "/rendezvous/1.0.0");
  // `bare` runs without the rendezvous protocol, so opening a stream to it fails in protocol
  // selection; fakePeerId(7) below has no connection to open one on.
  auto bare = testSwitch(SwitchOptions{"bare", true, {"yamux"}, 1, 50, "127.0.0.6"});
  waitFor(bare->start());
  connectPeers(local.sw, bare);
  a.point->answer = [](const Bytes&) {
    Message m = typedMessage(MessageType::RegisterResponse);
    m.registerResponse = some(RegisterResponse{ResponseStatus::InvalidTTL, none(), none()});
    return some(framed(rendezvous::encodeMessage(m)));
  };
  b.point->answer = [](const Bytes&) {
    return some(framed(discoverAnswerOf(DiscoverResponse{})));
  };
  // One peer for each outcome: no protocol, no connection, refused, wrong kind of answer,
  // accepted. Failures are logged per peer and do not fail the call. 90,500 ms is sent as 90 s,
  // the fraction cut off.
  waitFor(local.rdv->advertise("rs/1/0", milliseconds(90500),
                               {bare->peerInfo->peerId, fakePeerId(7), a.id(), b.id(), point.id()}));
  EXPECT_TRUE(logged(capture, "Unable to select sub-protocol"));
  EXPECT_TRUE(logged(capture, "Couldn't get muxed stream"));
  EXPECT_TRUE(logged(capture, "Refuse to register"));
  EXPECT_TRUE(logged(capture, "Unexpected register response"));
  EXPECT_TRUE(logged(capture, "Successfully registered"));
  EXPECT_TRUE(logged(capture, "response=\"(status: Ok, text: none(), ttl: ok(90))\""));
  // The one message, with the time to live in whole seconds.
  auto sent = a.point->messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].register_.value().ttl, some(uint64_t{90}));
  EXPECT_EQ(b.point->requests, a.point->requests);
  auto at = point.rdv->entriesOf("rs/1/0");
  ASSERT_EQ(at.size(), 1u);
  EXPECT_EQ(at[0]->peerId, local.id());
  // And the local registry holds the local registration.
  auto own = local.rdv->entriesOf("rs/1/0");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0]->peerId, local.id());
  // Asking the point finds the local peer.
  EXPECT_THAT(idsOf(ask(some(std::string("rs/1/0")), 10, {point.id()})), ElementsAre(local.id()));
  // These two switches are not members of the fixture, so TearDown would not stop them.
  waitFor(point.sw->stop());
  waitFor(bare->stop());
}

TEST_F(RendezvousClient, SevenSilentPeersShareFivePermitsAndOneDeadline) {
  LogCapture capture;
  const Moment began = now();
  auto advertising = local.rdv->advertise("ns", minutes(1), std::vector<PeerId>(7, a.id()));
  EXPECT_TRUE(eventually([&] { return a.point->requests.size() == 5; }));
  pollFor(baseOf(advertising));
  EXPECT_TRUE(advertising.completed());
  // The deadline covers the waiting too. Were it counted for each exchange, the last two would get
  // permits when the first five ended, and the point would see seven streams.
  EXPECT_GE(now() - began, AdvertiseTimeout);
  // The two that waited for a permit never sent anything.
  EXPECT_EQ(a.point->streams, 5);
  size_t ended = 0;
  for (const auto& l : capture.text()) ended += l.find("exception in the advertise") != std::string::npos;
  // Only exchanges that had begun log this line; the two still waiting for a permit do not.
  EXPECT_EQ(ended, 5u);
  // Every permit must come back after the deadline, or later calls would have fewer to share.
  EXPECT_EQ(local.rdv->sema->count, AdvertisePermits);
}

// An exchange ended by the stop, or by a point that answers and never ends its
// side, leaves no stream open toward the point.
TEST_F(RendezvousClient, EndedExchangesLeaveNoStreamOpen) {
  waitFor(local.rdv->start());
  auto advertising = local.rdv->advertise("ns", minutes(1), {a.id()});
  // The request must have arrived first, so that the stop meets an exchange that is open and
  // waiting.
  EXPECT_TRUE(eventually([&] { return a.point->requests.size() == 1; }));
  waitFor(local.rdv->stop());
  EXPECT_TRUE(advertising.finished());
  // Closing has to travel to the point, so the count of ended streams is polled rather than read
  // once.
  EXPECT_TRUE(eventually([&] { return a.point->ended == a.point->streams; }))
      << a.point->ended << " of " << a.point->streams;
  waitFor(cancelAndWait(advertising));
}

TEST_F(RendezvousClient, EveryJoinedEventListsThePeerAndOneLeftRemovesAll) {
  // The connections made in SetUp have already listed both points, so the list is emptied to start
  // from known events.
  local.rdv->peers.clear();
  waitFor(local.rdv->handlePeer(a.id(), PeerEvent{PeerEventKind::Joined}));
  waitFor(local.rdv->handlePeer(b.id(), PeerEvent{PeerEventKind::Joined}));
  waitFor(local.rdv->handlePeer(a.id(), PeerEvent{PeerEventKind::Joined}));
  EXPECT_THAT(local.rdv->peers, ElementsAre(a.id(), b.id(), a.id()));
  a.point->answer = answering(DiscoverResponse{});
  waitFor(local.rdv->advertise("ns", minutes(1)));
  // Without a peer list, advertise uses the stored one, duplicates included: this point is listed
  // twice and gets two streams.
  EXPECT_EQ(a.point->streams, 2);
  // Put in by hand, so that the Left event has a cookie to remove.
  local.rdv->cookiesSaved[a.id()]["ns"] = Bytes{1};
  waitFor(local.rdv->handlePeer(a.id(), PeerEvent{PeerEventKind::Left}));
  EXPECT_THAT(local.rdv->peers, ElementsAre(b.id()));
  EXPECT_FALSE(local.rdv->cookiesSaved.contains(a.id()));
  // The switch's own events feed the list.
  auto late = scripted("late", "127.0.0.7");
  connectPeers(local.sw, late.sw);
  EXPECT_THAT(local.rdv->peers, ElementsAre(b.id(), late.id()));
  waitFor(late.sw->stop());
  EXPECT_TRUE(eventually([&] { return local.rdv->peers.size() == 1; }));
}

TEST_F(RendezvousClient, RequestRefusesItsArguments) {
  struct Case {
    Opt<std::string> ns;
    int64_t limit;
    const char* error;
  };
  // Limits from 1 to 1000 are accepted, and namespaces up to 255 bytes.
  const Case cases[] = {
      {none(), 0, "Invalid limit"},
      {none(), 1001, "Invalid limit"},
      {none(), -1, "Invalid limit"},
      {some(std::string(256, 'n')), 10, "Invalid namespace"},
      {some(std::string(255, 'n')), 1, ""},
      {none(), 1000, ""},
  };
  a.point->answer = answering(DiscoverResponse{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(failure(local.rdv->request(c.ns, c.limit, {a.id()})), c.error);
  }
  EXPECT_EQ(a.point->streams, 2);
}

TEST_F(RendezvousClient, CookiesGoBackToThePointThatGaveThem) {
  LogCapture capture;
  const Bytes first{0x08, 0x05}, second{0x08, 0x09};
  const PrivateKey p1 = testKey("p1");
  DiscoverResponse r{{found(p1, some(uint64_t{60}))}, some(first), ResponseStatus::Ok, none()};
  a.point->answer = answering(r);
  const Opt<std::string> ns = some(std::string("ns"));
  ask(ns, 10, {a.id()});
  r.cookie = some(second);
  a.point->answer = answering(r);
  ask(ns, 10, {a.id()});
  r.cookie = some(Bytes(1000, 0x01));
  a.point->answer = answering(r);
  ask(ns, 10, {a.id()});
  ask(ns, 10, {a.id()});
  // The requests carry in turn no cookie, `first`, `second` and `second` again, since each one
  // brings the cookie saved from an earlier answer and the third answer's is too long to keep.
  auto sent = a.point->messages();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].discover.value(), (Discover{ns, some(uint64_t{10}), none()}));
  EXPECT_EQ(sent[1].discover.value().cookie, some(first));
  EXPECT_EQ(sent[2].discover.value().cookie, some(second));
  // A cookie of 1,000 bytes is not kept; the earlier one is.
  EXPECT_EQ(sent[3].discover.value().cookie, some(second));

  // Without a namespace: no cookie goes or stays, nothing is saved; an empty
  // namespace goes as one.
  r.cookie = some(first);
  b.point->answer = answering(r);
  // Taken before the calls, to show that pages asked for without a namespace add nothing to the
  // registry.
  const size_t held = local.rdv->registrySize();
  ask(none(), 10, {b.id()});
  ask(none(), 10, {b.id()});
  EXPECT_FALSE(local.rdv->cookiesSaved.contains(b.id()));
  EXPECT_EQ(local.rdv->registrySize(), held);
  ask(some(std::string()), 3, {b.id()});
  auto toB = b.point->messages();
  ASSERT_EQ(toB.size(), 3u);
  EXPECT_EQ(toB[0].discover.value(), (Discover{none(), some(uint64_t{10}), none()}));
  EXPECT_EQ(toB[1].discover.value(), (Discover{none(), some(uint64_t{10}), none()}));
  EXPECT_EQ(toB[2].discover.value(), (Discover{some(std::string()), some(uint64_t{3}), none()}));

  // A peer the store knows no protocols of is skipped without a word; one
  // whose protocols are known but that is not connected fails to dial.
  capture.clear();
  EXPECT_TRUE(ask(ns, 10, {fakePeerId(3)}).empty());
  EXPECT_FALSE(logged(capture, "Send Request"));
  // Writing the protocol into the store by hand gets this peer past the check that dropped
  // fakePeerId(3), so the call goes on to the dial.
  local.sw->peerStore->book<ProtoBook>().set(fakePeerId(4), {"/rendezvous/1.0.0"});
  EXPECT_TRUE(ask(ns, 10, {fakePeerId(4)}).empty());
  EXPECT_TRUE(logged(capture, "Send Request"));
  EXPECT_TRUE(logged(capture, "failed to dial a peer"));
}

TEST_F(RendezvousClient, AnswersAreMergedWithinTheLimit) {
  const PrivateKey k1 = testKey("k1"), k2 = testKey("k2"), k3 = testKey("k3");
  const PeerId id1 = PeerId::init(k1).value(), id2 = PeerId::init(k2).value(),
               id3 = PeerId::init(k3).value();
  const uint64_t maxTTL = local.rdv->maxTTL;
  Bytes badSignature = signedRecord(k3);
  // One flipped bit leaves the length unchanged and spoils the signature.
  badSignature.back() ^= 1;
  const Opt<std::string> ns = some(std::string("ns"));
  struct Case {
    const char* name;
    std::vector<Register> registrations;
    int64_t limit;
    std::vector<PeerId> ids;
    // The seqNo and addresses' count of id1's record, when listed.
    uint64_t seqNo1;
    // Whether the point's page was saved under its id.
    bool saved;
  };
  // In the equal-seqNo case the limit is 2 and both records of k1 count, so k2 is not reached;
  // running out also keeps the page from being saved. In the first case, a ttl equal to the
  // maximum is kept and one second more is dropped.
  const Case cases[] = {
      {"no ttl, and ttl past the maximum, are dropped",
       {found(k1, none()), found(k2, some(maxTTL + 1)), found(k3, some(maxTTL))}, 10, {id3}, 0,
       true},
      {"equal seqNo: the longer ttl wins; both count",
       {found(k1, some(uint64_t{100}), 3), found(k1, some(uint64_t{200}), 3), found(k2, some(uint64_t{60}))},
       2, {id1}, 3, false},
      {"a higher seqNo wins whatever its ttl",
       {found(k1, some(uint64_t{60}), 5), found(k1, some(uint64_t{900}), 4)}, 10, {id1}, 5, true},
      {"bad signatures are dropped silently",
       {Register{"ns", badSignature, some(uint64_t{60})}, found(k2, some(uint64_t{60}))}, 10, {id2},
       0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.point->answer = answering(DiscoverResponse{c.registrations, none(), ResponseStatus::Ok, none()});
    const size_t before = a.point->requests.size();
    auto got = ask(ns, c.limit, {a.id()});
    EXPECT_EQ(a.point->requests.size(), before + 1);
    EXPECT_THAT(idsOf(got), ::testing::UnorderedElementsAreArray(c.ids));
    for (const auto& r : got) {
      if (r.peerId == id1) {
        EXPECT_EQ(r.seqNo, c.seqNo1);
      }
    }
    auto saved = local.rdv->entriesOf("ns");
    EXPECT_EQ(!saved.empty(), c.saved);
    // The page is stored under the id of the point that gave it, not under the ids in the records.
    for (const auto* e : saved) EXPECT_EQ(e->peerId, a.id());
    // Removed so that the next case starts empty; otherwise the case that must save nothing would
    // find this page.
    for (const auto* e : saved) local.rdv->unregister(e->peerId, "ns");
  }
}

TEST_F(RendezvousClient, TheLimitEndsTheCall) {
  std::vector<Register> ten;
  for (int i = 0; i < 9; ++i) ten.push_back(found(testKey("peer " + std::to_string(i)), some(uint64_t{60})));
  // Peer 0 comes twice: ten registrations use up the limit of 10 but give nine peers, so the
  // second point is not asked.
  ten.push_back(found(testKey("peer 0"), some(uint64_t{61})));
  a.point->answer = answering(DiscoverResponse{ten, none(), ResponseStatus::Ok, none()});
  b.point->answer = answering(DiscoverResponse{ten, none(), ResponseStatus::Ok, none()});
  EXPECT_EQ(ask(some(std::string("ns")), 10, {a.id(), b.id()}).size(), 9u);
  EXPECT_EQ(b.point->streams, 0);
  // Running out within an answer: the rest is ignored and nothing is saved.
  auto got = ask(some(std::string("ns")), 4, {b.id()});
  EXPECT_EQ(got.size(), 4u);
  // The one entry is the page saved by the first call; the cut-off page of the second point added
  // none.
  EXPECT_TRUE(local.rdv->entriesOf("ns").size() == 1u && local.rdv->entriesOf("ns")[0]->peerId == a.id());
}

TEST_F(RendezvousClient, UnusableAnswersStoreNothingAndTheNextPointIsAsked) {
  LogCapture capture;
  const PrivateKey k1 = testKey("k1");
  const PeerId id1 = PeerId::init(k1).value();
  DiscoverResponse good{{found(k1, some(uint64_t{60}))}, some(Bytes{8, 1}), ResponseStatus::Ok,
                        none()};
  b.point->answer = answering(good);
  Message registerAnswer = typedMessage(MessageType::RegisterResponse);
  registerAnswer.registerResponse = some(RegisterResponse{});
  // Keeps the registrations and cookie of a good answer, so the case shows that a refusing status
  // alone makes the client ignore them.
  DiscoverResponse refused = good;
  refused.status = ResponseStatus::Unavailable;
  refused.text = some(std::string("busy"));
  struct Case {
    const char* name;
    Bytes raw;
    const char* logged;
  };
  const Case cases[] = {
      {"an answer of 4 MiB + 1 byte",
       [] {
         // The length prefix announces one byte more than the limit and only 100 bytes follow, so
         // the case does not need to send a body of that size.
         Bytes b = leb128(RendezVousMaxDiscoverAnswerBytes + 1);
         b.insert(b.end(), 100, 0);
         return b;
       }(),
       "failed to communicate with a peer"},
      {"bytes that do not decode", framed({0x08, 0x05}), "Message undecodable"},
      {"an answer of another type", framed(rendezvous::encodeMessage(registerAnswer)),
       "Unexpected discover response"},
      {"an answer without its body",
       framed(rendezvous::encodeMessage(typedMessage(MessageType::DiscoverResponse))),
       "Discover response is empty"},
      {"a refusal with registrations", framed(discoverAnswerOf(refused)), "Cannot discover"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    // Cookies of the previous case would make the checks below pass or fail for the wrong reason.
    local.rdv->cookiesSaved.clear();
    a.point->answer = [raw = c.raw](const Bytes&) { return some(raw); };
    auto got = ask(some(std::string("ns")), 10, {a.id(), b.id()});
    EXPECT_THAT(idsOf(got), ElementsAre(id1));
    EXPECT_TRUE(logged(capture, c.logged));
    EXPECT_FALSE(local.rdv->cookiesSaved.contains(a.id()));
    EXPECT_TRUE(local.rdv->cookiesSaved.contains(b.id()));
    auto saved = local.rdv->entriesOf("ns");
    // The registry is not cleared between cases, so a size of 1 also shows that the good point's
    // new page replaces its earlier one.
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]->peerId, b.id());
  }
}

}  // namespace
}  // namespace ravo::testing
