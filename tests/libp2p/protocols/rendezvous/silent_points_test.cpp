// The rendezvous client against points that take its Discover and do not
// answer it, over real streams on 127.0.0.N: each is given up at the client's
// deadline, its stream reset, and the next point asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/metrics_support.h"
#include "libp2p/protocols/rendezvous/rendezvous_support.h"

namespace ravo::testing {
namespace {

using ::testing::ElementsAre;

struct Scripted {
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

size_t linesWith(const LogCapture& capture, std::string_view part) {
  auto lines = capture.text();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(part) != std::string::npos;
  }));
}

double refusedOf(const char* reason) {
  for (const auto& c : defaultRegistry().collectors)
    if (c->name == "libp2p_rendezvous_refused") return metricSample(*c, reason);
  return 0;
}

class RendezvousSilentPoints : public SwitchTest {
 protected:
  void SetUp() override {
    local = rdvPeer("local", "127.0.0.2");
    local.rdv->discoverTimeout = milliseconds(300);
    a = scripted("point a", "127.0.0.3");
    b = scripted("point b", "127.0.0.4");
    connectPeers(local.sw, a.sw, "/rendezvous/1.0.0");
    connectPeers(local.sw, b.sw, "/rendezvous/1.0.0");
  }
  void TearDown() override {
    for (auto* sw : {&local.sw, &a.sw, &b.sw})
      if (*sw) waitFor((*sw)->stop());
    steps(5);
    SwitchTest::TearDown();
  }
  RdvPeer local;
  Scripted a, b;
};

// Point a takes the Discover and then, row by row, says nothing or sends a
// frame that never ends; point b answers. The call comes back with b's peer
// within a few deadlines (the safety net is generous: what is checked is that
// it comes back at all), a's stream is reset and not left to its end, and the
// timeout is counted and logged once for a's address however often it comes.
TEST_F(RendezvousSilentPoints, APointThatDoesNotAnswerIsGivenUpAndTheNextAsked) {
  LogCapture capture;
  const PrivateKey k1 = testKey("k1");
  const PeerId id1 = PeerId::init(k1).value();
  DiscoverResponse good{{Register{"ns", signedRecord(k1), some(uint64_t{60})}}, none(),
                        ResponseStatus::Ok, none()};
  b.point->answer = [good](const Bytes&) { return some(framed(discoverAnswerOf(good))); };
  struct Case {
    const char* name;
    std::function<Opt<Bytes>(const Bytes&)> answer;
  };
  a.point->holdAfterAnswer = true;
  const Case cases[] = {
      {"silent", nullptr},
      {"a frame cut short",
       [](const Bytes&) {
         Bytes cut = leb128(1000);
         cut.insert(cut.end(), 10, 0x08);
         return some(cut);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    a.point->answer = c.answer;
    const double before = refusedOf("discover_timeout");
    const int ended = a.point->ended;
    auto asked = local.rdv->request(some(std::string("ns")), 10, {a.id(), b.id()});
    ASSERT_TRUE(eventually([&] { return asked.finished(); }, seconds(20)));
    ASSERT_TRUE(asked.completed());
    std::vector<PeerId> ids;
    for (const auto& r : asked.value()) ids.push_back(r.peerId);
    EXPECT_THAT(ids, ElementsAre(id1));
    EXPECT_EQ(refusedOf("discover_timeout"), before + 1);
    EXPECT_TRUE(eventually([&] { return a.point->ended == ended + 1; }));
  }
  EXPECT_EQ(linesWith(capture, "Giving up on rendezvous points that do not answer a Discover in time"), 1u);
}

}  // namespace
}  // namespace ravo::testing
