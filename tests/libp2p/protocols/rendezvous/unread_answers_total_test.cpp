// The rendezvous point's Discover answers not yet taken, from every address
// together, over real streams on 127.0.0.N: each address within its share,
// all of them within a total, and a small answer never held back by it.
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/metrics_support.h"
#include "libp2p/muxers/yamux/yamux.h"
#include "libp2p/protocols/rendezvous/rendezvous_support.h"

namespace ravo::testing {
namespace {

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

Bytes bigRecord(size_t n, size_t size) {
  Bytes b{0xAB, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
  b.resize(size, 0xCD);
  return b;
}

class RendezvousUnreadTotal : public SwitchTest {
 protected:
  void TearDown() override {
    for (auto* p : {&point, &honest})
      if (p->sw) waitFor(p->sw->stop());
    for (auto& k : keys) waitFor(k.sw->stop());
    steps(5);
    SwitchTest::TearDown();
  }
  Bytes pageFor(const Rc<Switch>& from, Opt<std::string> ns) {
    auto got = exchangeOne(from, point.id(), discoverRequest(Discover{std::move(ns), none(), none()}));
    EXPECT_TRUE(got.answer.isOk()) << got.ended;
    return got.answer.isOk() ? got.answer.value() : Bytes{};
  }
  // Four streams of `key` ask for a whole page each and read nothing.
  void holdPages(RdvPeer& key) {
    for (int i = 0; i < 4; ++i) {
      silent.push_back(waitFor(key.sw->dial(point.id(), std::string(RendezVousCodec))));
      waitFor(silent.back()->write(framed(discoverRequest(Discover{some(std::string("big")), none(), none()}))));
    }
  }
  RdvPeer point, honest;
  std::vector<RdvPeer> keys;
  std::vector<Rc<Connection>> silent;
};

// Keys of two hosts each ask for four whole pages and never read: the first
// host holds its share, the second only what the total leaves, the rest is
// refused in a few bytes (logged once). A peer of a third address is still
// given a small page whole, and refused a large one, while they hold theirs;
// once the keys are gone, everything they held is given back.
TEST_F(RendezvousUnreadTotal, AllAddressesHoldAtMostTheTotalAndSmallPagesStillPass) {
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  point = rdvPeer("point", "127.0.0.2");
  point.rdv->answerTimeout = seconds(60);
  for (size_t i = 0; i < 400; ++i)
    point.rdv->save("big", fakePeerId(i), Register{"big", bigRecord(i, 1000), none()});
  for (size_t i = 0; i < 3; ++i)
    point.rdv->save("small", fakePeerId(1000 + i), Register{"small", bigRecord(i, 200), none()});
  honest = rdvPeer("honest", "127.0.0.4");
  connectPeers(point.sw, honest.sw);
  const size_t page = pageFor(honest.sw, some(std::string("big"))).size();
  ASSERT_GT(page, static_cast<size_t>(YamuxDefaultWindow));
  ASSERT_GT(page, DiscoverSmallAnswerBytes);
  const size_t share = DiscoverAnswerBytesPerAddress / page;
  ASSERT_EQ(share, 4u);
  // Room for six pages in all: four of the first host, two of the second.
  point.rdv->discoverAnswerBytesTotal = 6 * page;
  // One host dials the point (seen as 127.0.0.1); the point dials the other.
  keys.push_back(rdvPeer("host one", "127.0.0.3", false, false));
  connectPeers(keys.back().sw, point.sw);
  keys.push_back(rdvPeer("host two", "127.0.0.5", false, false));
  connectPeers(point.sw, keys.back().sw);
  const double shareBefore = refusedOf("answer_share"), totalBefore = refusedOf("answer_total");
  holdPages(keys[0]);
  EXPECT_TRUE(eventually([&] { return point.rdv->answerBytesHeld() == 4 * page; }));
  holdPages(keys[1]);
  EXPECT_TRUE(eventually([&] { return refusedOf("answer_total") == totalBefore + 2; }));
  EXPECT_EQ(refusedOf("answer_share"), shareBefore);
  EXPECT_EQ(point.rdv->answerBytesHeld(), 6 * page);
  EXPECT_EQ(point.rdv->answerBytesHeldFrom("/ip4/127.0.0.5"), 2 * page);
  EXPECT_EQ(linesWith(capture, "while the unread ones of all addresses hold their total"), 1u);
  // The third address: its small page, and a refusal of a few bytes for a large one.
  const Bytes small = pageFor(honest.sw, some(std::string("small")));
  auto smallAnswer = rendezvous::decodeMessage(small).value().discoverResponse.value();
  EXPECT_EQ(smallAnswer.status, ResponseStatus::Ok);
  EXPECT_EQ(smallAnswer.registrations.size(), 3u);
  const Bytes large = pageFor(honest.sw, some(std::string("big")));
  EXPECT_LT(large.size(), 16u);
  EXPECT_EQ(rendezvous::decodeMessage(large).value().discoverResponse.value().status,
            ResponseStatus::Unavailable);
  for (auto& k : keys) waitFor(k.sw->stop());
  keys.clear();
  silent.clear();
  EXPECT_TRUE(eventually([&] { return point.rdv->answerBytesHeld() == 0; }));
}

}  // namespace
}  // namespace ravo::testing
