// The proofs the node makes for its clients and itself, over proofs the test
// holds on the worker's thread until it lets them go: each address takes its
// turn, the node's own included; the room of a peer, an address, the whole
// and the node's own; a cancelled request gives its room back; closing lets
// the running proof finish and refuses the rest.
#include "ravo/ravo_rln_relay/proof_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "dravent/loop_support.h"
#include "foundation/metrics_support.h"

namespace ravo::testing {
namespace {

// Proofs that record the order they ran in and wait, on the worker's thread,
// until the test opens the gate.
struct Gate {
  std::mutex lock;
  std::condition_variable opened, entered;
  bool open = false;
  int started = 0;
  std::vector<std::string> ran;

  OffLoopProof proof(std::string label) {
    return [this, label]() -> Result<RateLimitProof, std::string> {
      std::unique_lock<std::mutex> g(lock);
      ++started;
      entered.notify_all();
      opened.wait(g, [this] { return open; });
      ran.push_back(label);
      return ok(RateLimitProof{});
    };
  }
  void release() {
    {
      std::lock_guard<std::mutex> g(lock);
      open = true;
    }
    opened.notify_all();
  }
  bool begun(int n) {
    std::unique_lock<std::mutex> g(lock);
    return entered.wait_for(g, std::chrono::minutes(1), [this, n] { return started >= n; });
  }
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> g(lock);
    return ran;
  }
};

const std::string A = "/ip4/127.0.0.11", B = "/ip4/127.0.0.12", C = "/ip4/127.0.0.13";

double refused(const char* reason) {
  return metricSample(proofRequestMetrics().refused, reason);
}

// A flood of one address waits behind one proof of every other address, and
// the node's own proofs take turns as one more address.
TEST(ProofRequests, EachAddressTakesItsTurn) {
  Gate gate;
  auto requests = makeRc<ProofRequests>();
  std::vector<Future<ProofRequests::Outcome>> outcomes;
  const std::pair<const char*, std::string> sent[] = {
      {"A1", A}, {"A2", A}, {"A3", A}, {"A4", A}, {"B1", B}, {"B2", B}, {"O1", ""}};
  for (const auto& [label, address] : sent) {
    outcomes.push_back(requests->prove(address.empty() ? "" : "peer " + address, address, 100,
                                       gate.proof(label)));
    if (outcomes.size() == 1) ASSERT_TRUE(gate.begun(1));
  }
  EXPECT_EQ(requests->held().entries, 6);
  EXPECT_EQ(requests->ownHeld(), 1);
  gate.release();
  for (auto& o : outcomes) {
    auto outcome = waitFor(o);
    EXPECT_EQ(outcome.refused, ProofRequestRefusal::None);
    EXPECT_TRUE(outcome.proof.isOk());
  }
  EXPECT_EQ(gate.order(),
            (std::vector<std::string>{"A1", "A2", "B1", "O1", "A3", "B2", "A4"}));
  EXPECT_EQ(requests->held().entries, 0);
  EXPECT_EQ(requests->ownHeld(), 0);
}

// Requests in order against small limits, the first held running: which
// share each one finds full. The node's own have their own room.
TEST(ProofRequests, SharesOfPeerAddressWholeAndOwn) {
  ProofRequestLimits limits;
  limits.perPeer = 2;
  limits.perAddress = 3;
  limits.total = 5;
  limits.bytesPerPeer = limits.bytesPerAddress = 1000;
  limits.bytesTotal = 10000;
  limits.own = 1;
  struct Row {
    std::string peer, address;
    int64_t bytes;
    ProofRequestRefusal expected;
  };
  const Row rows[] = {
      {"p1", A, 100, ProofRequestRefusal::None},
      {"p1", A, 100, ProofRequestRefusal::None},
      {"p1", A, 100, ProofRequestRefusal::PeerShare},
      {"p2", A, 900, ProofRequestRefusal::AddressShare},  // bytes of the address
      {"p2", A, 100, ProofRequestRefusal::None},
      {"p3", A, 100, ProofRequestRefusal::AddressShare},
      {"p4", B, 100, ProofRequestRefusal::None},
      {"p5", C, 100, ProofRequestRefusal::None},
      {"p6", C, 100, ProofRequestRefusal::Full},
      {"", "", 100, ProofRequestRefusal::None},  // the node's own, past the clients' whole
      {"", "", 100, ProofRequestRefusal::Full},
  };
  Gate gate;
  auto requests = makeRc<ProofRequests>(limits);
  const double addressBefore = refused("address");
  std::vector<Future<ProofRequests::Outcome>> waiting;
  for (const auto& r : rows) {
    EXPECT_EQ(requests->roomFor(r.peer, r.address, r.bytes), r.expected) << r.peer << " " << r.address;
    auto f = requests->prove(r.peer, r.address, r.bytes, gate.proof(r.peer));
    if (r.expected == ProofRequestRefusal::None) {
      EXPECT_FALSE(f.finished());
      waiting.push_back(f);
    } else {
      ASSERT_TRUE(f.finished());
      EXPECT_EQ(f.value().refused, r.expected);
    }
  }
  EXPECT_EQ(refused("address"), addressBefore + 2);
  // A cancelled request that waits gives its room back at once.
  auto own = waiting.back();
  waiting.pop_back();
  waitFor(cancelAndWait(own));
  EXPECT_EQ(requests->ownHeld(), 0);
  EXPECT_EQ(requests->roomFor("", "", 100), ProofRequestRefusal::None);
  // Closing lets the running proof finish, and refuses what waits and what comes.
  ASSERT_TRUE(gate.begun(1));
  gate.release();
  requests->close();
  EXPECT_EQ(waitFor(waiting[0]).refused, ProofRequestRefusal::None);
  for (size_t i = 1; i < waiting.size(); ++i)
    EXPECT_EQ(waitFor(waiting[i]).refused, ProofRequestRefusal::Closed);
  EXPECT_EQ(requests->held().entries, 0);
  EXPECT_EQ(requests->roomFor("p1", A, 1), ProofRequestRefusal::Closed);
}

}  // namespace
}  // namespace ravo::testing
