// The discovery interface over a rendezvous client, against a scripted point
// over real streams: where a search takes its namespace from, what it reports
// of a peer, and how the advertising cycles run.
#include "libp2p/discovery/rendezvousinterface.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libp2p/protocols/rendezvous/rendezvous_support.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;

// Kind and value go into one string, so an expectation checks both, and their order too. A kind
// not listed here becomes "?" instead of being dropped, so an unexpected attribute still fails the
// comparison.
std::string kindOf(const Rc<BaseAttr>& a) {
  if (ofType<attr::PeerId>(a)) return "PeerId " + toString(to<attr::PeerId>(a));
  if (ofType<attr::MultiAddress>(a)) return "MultiAddress " + toString(to<attr::MultiAddress>(a));
  if (ofType<attr::ServiceName>(a)) return "ServiceName " + to<attr::ServiceName>(a);
  if (ofType<attr::NamespaceName>(a)) return "NamespaceName " + to<attr::NamespaceName>(a);
  return "?";
}

// The local peer runs the interface under test, and the point is a switch that only has the
// scripted protocol mounted. The interface sleeps on the manual clock, so its hour-long pauses end
// only when a test advances that clock.
class RendezvousInterfaceTest : public SwitchTest {
 protected:
  void SetUp() override {
    local = rdvPeer("local", "127.0.0.2");
    point.sw = testSwitch(SwitchOptions{"point", true, {"yamux"}, 1, 50, "127.0.0.3"});
    // Mounted before the start and the connection, so the point can answer the rendezvous protocol
    // from the first stream on.
    point.sw->mount(scripted);
    waitFor(point.sw->start());
    connectPeers(local.sw, point.sw, "/rendezvous/1.0.0");
    manual = makeRc<ManualLoopClock>();
    ri = RendezvousInterface::create(local.rdv, hours(1), hours(1), minutes(2), manual->clock());
    ri->onPeerFound = [this](const PeerAttributes& pa) {
      std::vector<std::string> kinds;
      for (const auto& a : pa.attributes) kinds.push_back(kindOf(a));
      found.push_back(kinds);
    };
  }
  void TearDown() override {
    waitFor(local.sw->stop());
    waitFor(point.sw->stop());
    steps(5);
    SwitchTest::TearDown();
  }
  // The namespace of each Discover the point got.
  std::vector<std::string> asked() const {
    std::vector<std::string> out;
    for (const auto& m : scripted->messages())
      if (m.discover.isOk()) out.push_back(m.discover.value().ns.get("<none>"));
    return out;
  }
  std::vector<std::string> registered() const {
    std::vector<std::string> out;
    for (const auto& m : scripted->messages())
      if (m.register_.isOk()) out.push_back(m.register_.value().ns);
    return out;
  }
  RdvPeer local;
  struct {
    Rc<Switch> sw;
  } point;
  Rc<ScriptedPoint> scripted = ScriptedPoint::make();
  Rc<ManualLoopClock> manual;
  Rc<RendezvousInterface> ri;
  std::vector<std::vector<std::string>> found;
};

TEST_F(RendezvousInterfaceTest, TheLastNamingAttributeGivesTheNamespace) {
  const PeerId p = testPeerId("p");
  PeerAttributes nameThenPeer, peerThenName, none_, withAddress;
  nameThenPeer.add<attr::NamespaceName>("T");
  nameThenPeer.add<attr::PeerId>(p);
  peerThenName.add<attr::PeerId>(p);
  peerThenName.add<attr::ServiceName>("T");
  withAddress.add<attr::NamespaceName>("T");
  withAddress.add<attr::MultiAddress>(ma("/ip4/127.0.0.1/tcp/1"));
  // An answer without registrations is still a good one: the search goes into its pause and stays
  // unfinished, which the loop below relies on.
  scripted->answer = [](const Bytes&) { return some(framed(discoverAnswerOf(DiscoverResponse{}))); };
  for (const auto* pa : {&nameThenPeer, &peerThenName, &none_}) {
    // Each round waits for exactly one request more than it began with, and cancels its search
    // before the next starts, so asked() lists the namespaces in the order of the loop.
    const size_t before = scripted->requests.size();
    auto searching = ri->request(*pa);
    EXPECT_TRUE(eventually([&] { return scripted->requests.size() == before + 1; }));
    EXPECT_FALSE(searching.finished());
    waitFor(cancelAndWait(searching));
  }
  // Order decides, not kind: the id added after "T" replaces it in the first search, and "T" added
  // after the id replaces that in the second.
  EXPECT_THAT(asked(), ElementsAre(toString(p), "T", "<none>"));
  // An address ends the search before anything is asked.
  auto ended = ri->request(withAddress);
  // The search completes without an error, and the count stays at the three requests of the loop.
  pollFor(baseOf(ended));
  EXPECT_TRUE(ended.completed());
  EXPECT_EQ(scripted->requests.size(), 3u);
}

TEST_F(RendezvousInterfaceTest, AFoundPeerIsItsIdAddressesAndTheNamespace) {
  const PrivateKey k = testKey("found");
  const PeerId id = PeerId::init(k).value();
  Register r{"svc", signedRecord(k, 1, {"/ip4/127.0.0.9/tcp/1", "/ip4/127.0.0.9/tcp/2"}),
             some(uint64_t{60})};
  // The registration is captured by copy because the scripted point is a fixture member and
  // outlives the locals of this test.
  scripted->answer = [r](const Bytes&) {
    return some(framed(discoverAnswerOf(DiscoverResponse{{r}, none(), ResponseStatus::Ok, none()})));
  };
  PeerAttributes search;
  search.add<attr::ServiceName>("svc");
  auto searching = ri->request(search);
  EXPECT_TRUE(eventually([&] { return found.size() == 1; }));
  // The pause, then the next search.
  manual->advance(hours(1));
  // The second search gets the same registration again, and the peer is reported again: nothing
  // filters out peers already seen.
  EXPECT_TRUE(eventually([&] { return found.size() == 2; }));
  waitFor(cancelAndWait(searching));
  // The one namespace searched for is reported twice, as a ServiceName and as a NamespaceName,
  // after the id and the addresses.
  EXPECT_THAT(found[0], ElementsAre("PeerId " + toString(id), "MultiAddress /ip4/127.0.0.9/tcp/1",
                                    "MultiAddress /ip4/127.0.0.9/tcp/2", "ServiceName svc",
                                    "NamespaceName svc"));
  // Without a namespace: the id and addresses only.
  found.clear();
  // The point still answers with a registration under "svc", yet no name is reported, so the names
  // come from the search and not from the registration. One id and two addresses make three.
  auto bare = ri->request(PeerAttributes{});
  EXPECT_TRUE(eventually([&] { return found.size() == 1; }));
  waitFor(cancelAndWait(bare));
  EXPECT_EQ(found[0].size(), 3u);
}

TEST_F(RendezvousInterfaceTest, AdvertisingCycles) {
  LogCapture capture;
  Message ok = typedMessage(MessageType::RegisterResponse);
  ok.registerResponse = some(RegisterResponse{ResponseStatus::Ok, none(), some(uint64_t{120})});
  scripted->answer = [ok](const Bytes&) { return some(framed(rendezvous::encodeMessage(ok))); };
  // A name of 256 characters is refused before it is sent. The failure is logged and the cycle
  // goes on to the other attributes; the address names nothing, so "B" is the only registration of
  // the first cycle.
  ri->toAdvertise.add<attr::NamespaceName>(std::string(256, 'a'));
  ri->toAdvertise.add<attr::MultiAddress>(ma("/ip4/127.0.0.1/tcp/1"));
  ri->toAdvertise.add<attr::ServiceName>("B");
  ri->advertiseLoop = ri->advertise();
  EXPECT_TRUE(eventually([&] { return registered().size() == 1; }));
  EXPECT_TRUE(logged(capture, "RendezVous advertise error: "));
  EXPECT_TRUE(logged(capture, "Invalid namespace"));
  // An update starts the next cycle at once, with the names as they are now.
  ri->toAdvertise.add<attr::PeerId>(local.id());
  // The manual clock is not advanced in this test, so only the event can have started the second
  // cycle. That cycle adds "B" and the peer id to the first "B", three in all.
  ri->advertisementUpdated->fire();
  EXPECT_TRUE(eventually([&] { return registered().size() == 3; }));
  EXPECT_THAT(registered(), ElementsAre("B", "B", toString(local.id())));
  waitFor(cancelAndWait(ri->advertiseLoop));
  EXPECT_TRUE(ri->advertiseLoop.cancelled());
  // Cancelling also takes the loop's sleep off the clock; a sleeper left behind would be counted
  // here.
  EXPECT_EQ(manual->sleeping(), 0u);
}

TEST(AttributesTest, ComparatorsLookAtKindAndValue) {
  PeerAttributes pa;
  pa.add<attr::NamespaceName>("x");
  pa.add<attr::ServiceName>("x");
  pa.add<attr::NamespaceName>("x");
  pa.add<attr::PeerId>(testPeerId("a"));
  pa.add<attr::PeerId>(testPeerId("a"));
  const auto& a = pa.attributes;
  // Both hold "x" but differ in kind, so they are not equal. Entries 0 and 2 agree in both.
  EXPECT_FALSE(a[0]->comparator(*a[0], *a[1]));
  EXPECT_TRUE(a[0]->comparator(*a[0], *a[2]));
  EXPECT_TRUE(a[3]->comparator(*a[3], *a[4]));
  EXPECT_FALSE(a[3]->comparator(*a[3], *a[0]));
  // A null attribute is of no kind, so ofType can be asked without a null check first.
  EXPECT_FALSE(ofType<attr::PeerId>(nullptr));
}

TEST(DiscoveryInterfaceDeathTest, AbstractOperations) {
  auto base = makeRc<DiscoveryInterface>();
  // Each death runs in a child process, so the test survives the first and reaches the second. The
  // message is a regular expression, hence the escaped brackets.
  EXPECT_DEATH((void)base->request(PeerAttributes{}),
               "\\[DiscoveryInterface.request\\] abstract method not implemented!");
  EXPECT_DEATH((void)base->advertise(),
               "\\[DiscoveryInterface.advertise\\] abstract method not implemented!");
}

}  // namespace
}  // namespace ravo::testing
