// Twenty protocols on 127.0.0.1 to 127.0.0.20, bootstrapped from the first,
// on one manual clock whose steps let the real sockets carry the traffic.
#include <gtest/gtest.h>

#include "discovery/eth/p2p/discoveryv5/protocol.h"
#include "protocol_support.h"

namespace ravo {
namespace {

using discv5::Protocol;
using testing::makeProtocol;
using testing::ManualClock;
using testing::ProtocolOptions;

// Lets the loop run until no datagram has arrived for a few milliseconds: the
// exchanges in flight end before the clock can expire their timers.
void settle() {
  auto& bytes = discv5::discv5NetworkBytes();
  while (true) {
    const double before = testing::metricSample(bytes, "in");
    testing::spinFor(milliseconds(3));
    if (testing::metricSample(bytes, "in") == before) return;
  }
}

class Network : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = makeRc<ManualClock>();
    for (int i = 1; i <= 20; ++i) {
      ProtocolOptions o;
      o.clock = clock->clock();
      o.seed = 100 + i;
      if (i > 1) o.bootstrap = {nodes[0]->localNode->record};
      nodes.push_back(makeProtocol("127.0.0." + std::to_string(i), o));
      nodes.back()->open();
    }
    for (auto& n : nodes) n->start();
  }
  void TearDown() override {
    for (auto& n : nodes) {
      auto closing = n->closeWait();
      while (!closing.finished()) clock->advance(milliseconds(100));
      EXPECT_EQ(n->runningTasks(), 0u);
    }
  }
  // Every node runs a random query each `every`, as the node's search would.
  void run(Duration d, Duration every = seconds(5)) {
    for (Duration t = ZeroDuration; t < d; t += every) {
      for (auto& n : nodes) searches.push_back(n->queryRandom());
      clock->advance(every, seconds(1), [] { settle(); });
    }
  }
  size_t holding(const NodeId& id) const {
    size_t n = 0;
    for (const auto& p : nodes) n += p->getNode(id) ? 1 : 0;
    return n;
  }
  bool everyTableHoldsEveryOther() const {
    for (const auto& p : nodes)
      for (const auto& q : nodes)
        if (p != q && !p->getNode(q->localNode->id)) return false;
    return true;
  }

  Rc<ManualClock> clock;
  std::vector<Rc<Protocol>> nodes;
  std::vector<Future<std::vector<Rc<Node>>, CancelOnly>> searches;
};

TEST_F(Network, TablesFillAndSilentNodesLeave) {
  for (int round = 0; round < 12 && !everyTableHoldsEveryOther(); ++round) run(seconds(10));
  ASSERT_TRUE(everyTableHoldsEveryOther());

  // Random queries find the others.
  auto found = waitFor(nodes[7]->queryRandom());
  EXPECT_GE(found.size(), 16u);

  // Node 5 goes silent: the tables that check it drop it.
  waitFor(nodes[5]->closeWait());
  const NodeId silent = nodes[5]->localNode->id;
  for (int round = 0; round < 30 && holding(silent) > 0; ++round) run(seconds(20));
  EXPECT_EQ(holding(silent), 0u);
  // The bootstrap node stays everywhere, answering or not.
  EXPECT_EQ(holding(nodes[0]->localNode->id), 19u);
}

}  // namespace
}  // namespace ravo
