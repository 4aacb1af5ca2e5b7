// The proof checks of received messages, over verifications the test holds
// on the worker's thread until it lets them go: each address takes its turn,
// the room of a peer, an address and the whole, a graylisted sender's check
// never runs, a cancelled check gives its room back, and closing lets the
// running check finish and refuses the rest.
#include "ravo/ravo_rln_relay/proof_checks.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dravent/loop_support.h"
#include "foundation/metrics_support.h"

namespace ravo::testing {
namespace {

// Verifications that record the order they ran in and wait, on the worker's
// thread, until the test opens the gate.
struct Gate {
  std::mutex lock;
  std::condition_variable opened;
  std::condition_variable entered;
  bool open = false;
  int started = 0;
  std::vector<std::string> ran;

  ProofChecks::Verification verification(std::string label, bool verdict = true) {
    return [this, label, verdict]() -> Result<bool, std::string> {
      std::unique_lock<std::mutex> g(lock);
      ++started;
      entered.notify_all();
      opened.wait(g, [this] { return open; });
      ran.push_back(label);
      return ok(verdict);
    };
  }
  void release() {
    {
      std::lock_guard<std::mutex> g(lock);
      open = true;
    }
    opened.notify_all();
  }
  // Until `n` verifications have begun; false after a generous minute.
  bool begun(int n) {
    std::unique_lock<std::mutex> g(lock);
    return entered.wait_for(g, std::chrono::minutes(1), [this, n] { return started >= n; });
  }
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> g(lock);
    return ran;
  }
};

ProofCheckSender from(const std::string& peer, const std::string& address) {
  return ProofCheckSender{peer, address, nullptr};
}

double dropped(const char* reason) {
  return metricSample(proofCheckMetrics().dropped, reason);
}

TEST(ProofChecks, EachAddressTakesItsTurn) {
  Gate gate;
  auto checks = makeRc<ProofChecks>();
  std::vector<Future<ProofChecks::Outcome>> outcomes;
  // The worker takes the first two of A at once; then the addresses go by
  // turns, A's flood waiting behind one check of each other address.
  const std::pair<const char*, const char*> sent[] = {{"A1", "/ip4/127.0.0.2"}, {"A2", "/ip4/127.0.0.2"},
                                                      {"A3", "/ip4/127.0.0.2"}, {"A4", "/ip4/127.0.0.2"},
                                                      {"A5", "/ip4/127.0.0.2"}, {"B1", "/ip4/127.0.0.3"},
                                                      {"B2", "/ip4/127.0.0.3"}, {"C1", ""}};
  for (const auto& [label, address] : sent)
    outcomes.push_back(checks->check(from(label, address), 100, gate.verification(label)));
  EXPECT_EQ(checks->held().entries, 8);
  EXPECT_EQ(checks->heldBy("local").entries, 1);
  gate.release();
  for (auto& o : outcomes) {
    const ProofChecks::Outcome outcome = waitFor(o);
    EXPECT_EQ(outcome.refused, ProofCheckRefusal::None);
    EXPECT_TRUE(outcome.verdict.isOk() && outcome.verdict.value());
  }
  EXPECT_EQ(gate.order(),
            (std::vector<std::string>{"A1", "A2", "A3", "B1", "C1", "A4", "B2", "A5"}));
  EXPECT_EQ(checks->held().entries, 0);
  EXPECT_EQ(checks->held().bytes, 0);
  checks->close();
}

TEST(ProofChecks, APeerAnAddressAndTheWholeHoldTheirShares) {
  ProofCheckLimits limits;
  limits.perPeer = 2;
  limits.perAddress = 3;
  // Peers fill 5 of them; the node's own share, one peer's, is kept.
  limits.total = 7;
  limits.bytesPerPeer = 1 << 20;
  limits.bytesPerAddress = 3000;
  limits.bytesTotal = 2 << 20;
  struct Row {
    const char* peer;
    const char* address;
    int64_t bytes;
    ProofCheckRefusal refused;
  };
  // In order, each while every check before it still waits.
  const Row rows[] = {
      {"p1", "/ip4/127.0.0.2", 100, ProofCheckRefusal::None},
      {"p1", "/ip4/127.0.0.2", 100, ProofCheckRefusal::None},
      {"p1", "/ip4/127.0.0.2", 100, ProofCheckRefusal::PeerShare},
      {"p2", "/ip4/127.0.0.2", 100, ProofCheckRefusal::None},
      {"p3", "/ip4/127.0.0.2", 100, ProofCheckRefusal::AddressShare},
      {"p4", "/ip4/127.0.0.3", 2000, ProofCheckRefusal::None},
      // The address's bytes, not its count.
      {"p5", "/ip4/127.0.0.3", 1500, ProofCheckRefusal::AddressShare},
      {"p5", "/ip4/127.0.0.4", 100, ProofCheckRefusal::None},
      {"p6", "/ip4/127.0.0.5", 100, ProofCheckRefusal::Full},
      // The node's own, which the peers could not take.
      {"", "", 100, ProofCheckRefusal::None},
      {"", "", 100, ProofCheckRefusal::None},
      {"", "", 100, ProofCheckRefusal::PeerShare},
  };
  Gate gate;
  auto checks = makeRc<ProofChecks>(limits);
  std::vector<Future<ProofChecks::Outcome>> waiting;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.peer) + " " + row.address);
    const bool admitted = checks->admits(row.peer, row.address, false, row.bytes);
    auto outcome = checks->check(from(row.peer, row.address), row.bytes, gate.verification(row.peer));
    // Asked before the message is seen, for its bytes too: one refused only
    // for them is dropped unseen.
    EXPECT_EQ(admitted, row.refused == ProofCheckRefusal::None);
    if (row.refused == ProofCheckRefusal::None) {
      EXPECT_FALSE(outcome.finished());
      waiting.push_back(outcome);
    } else {
      ASSERT_TRUE(outcome.finished());
      EXPECT_EQ(outcome.value().refused, row.refused);
    }
  }
  EXPECT_EQ(checks->held().entries, 7);
  EXPECT_EQ(checks->heldBy("/ip4/127.0.0.2").entries, 3);
  EXPECT_EQ(checks->heldBy("local").entries, 2);
  EXPECT_EQ(checks->heldByPeer("p1").entries, 2);
  EXPECT_EQ(checks->mostHeld(), 7);
  // A graylisted sender is refused whatever room there is.
  const double graylisted = dropped("graylisted");
  EXPECT_FALSE(checks->admits("p7", "/ip4/127.0.0.6", true, 100));
  EXPECT_EQ(dropped("graylisted"), graylisted + 1);
  gate.release();
  for (auto& o : waiting) EXPECT_EQ(waitFor(o).refused, ProofCheckRefusal::None);
  EXPECT_EQ(checks->held().entries, 0);
  EXPECT_TRUE(checks->admits("p6", "/ip4/127.0.0.5", false, 100));
  checks->close();
}

TEST(ProofChecks, ASenderGraylistedWhileItWaitedIsNotChecked) {
  Gate gate;
  auto checks = makeRc<ProofChecks>();
  bool graylisted = false;
  auto first = checks->check(from("a", "/ip4/127.0.0.2"), 100, gate.verification("a1"));
  auto second = checks->check(from("a", "/ip4/127.0.0.2"), 100, gate.verification("a2"));
  ProofCheckSender scored = from("b", "/ip4/127.0.0.3");
  scored.graylisted = [&graylisted] { return graylisted; };
  auto third = checks->check(scored, 100, gate.verification("b1"));
  graylisted = true;
  const double before = dropped("graylisted");
  gate.release();
  EXPECT_EQ(waitFor(third).refused, ProofCheckRefusal::Graylisted);
  EXPECT_EQ(waitFor(first).refused, ProofCheckRefusal::None);
  EXPECT_EQ(waitFor(second).refused, ProofCheckRefusal::None);
  EXPECT_EQ(gate.order(), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(dropped("graylisted"), before + 1);
  // Already graylisted: refused at once.
  EXPECT_EQ(waitFor(checks->check(scored, 100, gate.verification("b2"))).refused,
            ProofCheckRefusal::Graylisted);
  checks->close();
}

TEST(ProofChecks, ACancelledCheckGivesItsRoomBackAndNeverRuns) {
  Gate gate;
  auto checks = makeRc<ProofChecks>();
  auto first = checks->check(from("a", "/ip4/127.0.0.2"), 100, gate.verification("a1"));
  auto second = checks->check(from("a", "/ip4/127.0.0.2"), 100, gate.verification("a2"));
  auto third = checks->check(from("b", "/ip4/127.0.0.3"), 100, gate.verification("b1"));
  EXPECT_EQ(checks->heldBy("/ip4/127.0.0.3").entries, 1);
  waitFor(cancelAndWait(third));
  EXPECT_EQ(checks->heldBy("/ip4/127.0.0.3").entries, 0);
  EXPECT_EQ(checks->held().entries, 2);
  gate.release();
  waitFor(first);
  waitFor(second);
  EXPECT_EQ(gate.order(), (std::vector<std::string>{"a1", "a2"}));
  checks->close();
}

TEST(ProofChecks, ClosingLetsTheRunningCheckFinishAndRefusesTheRest) {
  Gate gate;
  auto checks = makeRc<ProofChecks>();
  std::vector<Future<ProofChecks::Outcome>> outcomes;
  for (const char* label : {"a1", "a2", "a3", "a4"})
    outcomes.push_back(checks->check(from("a", "/ip4/127.0.0.2"), 100, gate.verification(label)));
  ASSERT_TRUE(gate.begun(1));
  // Opened from another thread while `close` waits for the running check.
  std::thread opener([&gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.release();
  });
  checks->close();
  opener.join();
  int ran = 0, closed = 0;
  for (auto& o : outcomes) {
    ASSERT_TRUE(o.finished());
    if (o.value().refused == ProofCheckRefusal::None) ++ran;
    if (o.value().refused == ProofCheckRefusal::Closed) ++closed;
  }
  // The running one finished (and the one the worker held next, when the
  // gate opened before `close` took it back); the waiting ones never ran.
  EXPECT_GE(ran, 1);
  EXPECT_LE(ran, 2);
  EXPECT_EQ(ran + closed, 4);
  std::vector<std::string> expected{"a1", "a2"};
  expected.resize(static_cast<size_t>(ran));
  EXPECT_EQ(gate.order(), expected);
  EXPECT_EQ(checks->held().entries, 0);
  EXPECT_EQ(waitFor(checks->check(from("a", "/ip4/127.0.0.2"), 100, gate.verification("a5"))).refused,
            ProofCheckRefusal::Closed);
}

}  // namespace
}  // namespace ravo::testing
