// The store's query turns on their own: who runs at once, who waits and who
// is refused, the order of the turns, the wait limit, a cancelled wait, the
// node's own share, and what is counted and logged.
#include "ravo/ravo_store/query_turns.h"

#include <gtest/gtest.h>

#include <vector>

#include "dravent/loop_support.h"
#include "foundation/metrics_support.h"
#include "foundation/quillspire/log_test_support.h"

namespace ravo::testing {
namespace {

constexpr std::string_view Service = "/test/turns";

using Taken = Future<StoreQueryTurn, CancelOnly>;

// One query per address and three in all; two waiting per address and four
// in all, of at most 100 bytes per address and 150 in all.
StoreQueryLimits small() {
  StoreQueryLimits l;
  l.inFlightPerAddress = 1;
  l.inFlight = 3;
  l.waitingPerAddress = 2;
  l.waiting = 4;
  l.waitingBytesPerAddress = 100;
  l.waitingBytes = 150;
  l.waitLimit = seconds(60);
  l.ownInFlight = 1;
  return l;
}

struct Turns {
  Rc<StoreQueryTurns> turns;
  explicit Turns(StoreQueryLimits limits = small()) : turns(makeRc<StoreQueryTurns>(limits)) {}
  Taken ask(const std::string& source, int64_t bytes = 10) {
    auto f = turns->take(source, bytes, std::string(Service));
    steps(3);
    return f;
  }
  StoreQueryTurn run(const std::string& source) {
    auto f = ask(source);
    EXPECT_TRUE(f.completed() && f.value().held()) << source;
    return f.completed() ? std::move(f.value()) : StoreQueryTurn();
  }
};

bool runs(Taken& f) {
  return f.completed() && f.value().held();
}
bool refused(Taken& f) {
  return f.completed() && !f.value().held();
}

double refusals(const char* reason) {
  return metricSample(storeQueryRefusals(), {std::string(Service), reason});
}

TEST(StoreQueryTurns, WhoRunsWaitsOrIsRefusedAtOnce) {
  enum Outcome { Runs, Waits, Refused };
  struct Row {
    const char* name;
    std::vector<std::string> running;
    std::vector<std::pair<std::string, int64_t>> waiting;
    std::string source;
    int64_t bytes;
    Outcome outcome;
  } rows[] = {
      {"nothing runs", {}, {}, "a", 10, Runs},
      {"another address runs", {"b"}, {}, "a", 10, Runs},
      {"its address runs its share", {"a"}, {}, "a", 10, Waits},
      {"the node runs its total", {"b", "c", "d"}, {}, "a", 10, Waits},
      {"its address's line is full", {"a"}, {{"a", 10}, {"a", 10}}, "a", 10, Refused},
      {"its address's bytes are full", {"a"}, {{"a", 95}}, "a", 10, Refused},
      {"alone larger than a share", {"a"}, {}, "a", 500, Waits},
      {"all lines are full", {"a", "b", "c"}, {{"a", 1}, {"a", 1}, {"b", 1}, {"b", 1}}, "c", 1,
       Refused},
      {"all lines' bytes are full", {"a", "b", "c"}, {{"a", 90}, {"b", 50}}, "c", 20, Refused},
      {"another address's line is full", {"a", "b"}, {{"a", 1}, {"a", 1}}, "b", 1, Waits},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Turns t;
    std::vector<StoreQueryTurn> held;
    std::vector<Taken> lines;
    for (const auto& source : row.running) held.push_back(t.run(source));
    for (const auto& [source, bytes] : row.waiting) lines.push_back(t.ask(source, bytes));
    const size_t waitingBefore = t.turns->waiting();
    auto f = t.ask(row.source, row.bytes);
    EXPECT_EQ(runs(f), row.outcome == Runs);
    EXPECT_EQ(refused(f), row.outcome == Refused);
    EXPECT_EQ(t.turns->waiting(), waitingBefore + (row.outcome == Waits ? 1 : 0));
    held.clear();
    lines.clear();
    steps(3);
    // Once the others are done, a waiting query runs.
    if (row.outcome == Waits) {
      EXPECT_TRUE(runs(f));
    }
  }
}

// Whenever a query ends, the next runs from the address whose turn it is: an
// address that floods gets one query in each round, however many it has
// waiting, and an address that asked later is not served after all of them.
TEST(StoreQueryTurns, AddressesTakeTurns) {
  StoreQueryLimits l = small();
  l.inFlight = 1;
  l.waitingPerAddress = 4;
  l.waiting = 8;
  l.waitingBytes = 1000;
  l.waitingBytesPerAddress = 1000;
  Turns t(l);
  StoreQueryTurn first = t.run("a");
  std::vector<Taken> fromA;
  for (int i = 0; i < 3; ++i) fromA.push_back(t.ask("a"));
  auto fromB = t.ask("b");
  auto fromC = t.ask("c");
  std::vector<std::pair<std::string, Taken*>> asked = {
      {"a", &fromA[0]}, {"a", &fromA[1]}, {"a", &fromA[2]}, {"b", &fromB}, {"c", &fromC}};
  std::vector<std::string> order;
  first.release();
  steps(3);
  for (int i = 0; i < 5; ++i) {
    // One runs at a time; it ends, and the next in turn runs.
    for (size_t q = 0; q < asked.size(); ++q)
      if (runs(*asked[q].second)) {
        order.push_back(asked[q].first);
        asked[q].second->value().release();
        asked.erase(asked.begin() + static_cast<std::ptrdiff_t>(q));
        break;
      }
    steps(3);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "a", "a"}));
}

TEST(StoreQueryTurns, AQueryWaitsAtMostTheLimitAndACancelledOneLeavesTheLine) {
  StoreQueryLimits l = small();
  l.waitLimit = milliseconds(30);
  Turns t(l);
  const double before = refusals("timeout");
  StoreQueryTurn a = t.run("a");
  auto late = t.ask("a");
  auto cancelled = t.ask("a");
  EXPECT_EQ(t.turns->waitingFrom("a"), 2u);
  waitFor(cancelAndWait(cancelled));
  EXPECT_EQ(t.turns->waitingFrom("a"), 1u);
  ASSERT_TRUE(eventually([&] { return late.finished(); }));
  EXPECT_TRUE(refused(late));
  EXPECT_EQ(refusals("timeout") - before, 1);
  EXPECT_EQ(t.turns->waiting(), 0u);
  EXPECT_EQ(t.turns->waitingBytes(), 0);
  a.release();
  EXPECT_EQ(t.turns->running(), 0u);
}

// The node's own queries run while the peers' fill every place, and wait
// only for one another.
TEST(StoreQueryTurns, TheNodesOwnQueriesHaveAShareNoPeerTakes) {
  Turns t;
  std::vector<StoreQueryTurn> peers;
  for (const char* source : {"a", "b", "c"}) peers.push_back(t.run(source));
  auto peerWaits = t.ask("d");
  auto own = t.turns->takeOwn();
  auto ownToo = t.turns->takeOwn();
  steps(3);
  EXPECT_FALSE(peerWaits.completed());
  ASSERT_TRUE(own.completed());
  EXPECT_TRUE(own.value().held());
  EXPECT_FALSE(ownToo.completed());
  own.value().release();
  steps(3);
  ASSERT_TRUE(ownToo.completed());
  EXPECT_FALSE(peerWaits.completed());
  EXPECT_EQ(t.turns->running(), 3u);
}

TEST(StoreQueryTurns, WaitsAndRefusalsAreCountedAndLoggedOncePerAddress) {
  LogCapture capture;
  setLogLevel(LogLevel::INFO);
  Turns t;
  const double waitsBefore = metricSample(storeQueryWaits(), std::string(Service));
  const double refusedBefore = refusals("address");
  StoreQueryTurn a = t.run("a");
  std::vector<Taken> asked;
  for (int i = 0; i < 10; ++i) asked.push_back(t.ask("a"));
  EXPECT_EQ(metricSample(storeQueryWaits(), std::string(Service)) - waitsBefore, 2);
  EXPECT_EQ(refusals("address") - refusedBefore, 8);
  size_t refusalLines = 0, waitLines = 0;
  for (const auto& line : capture.json()) {
    if (line.find("Refusing store queries of an address past its share") != std::string::npos)
      ++refusalLines;
    if (line.find("Store queries of an address wait for their turn") != std::string::npos)
      ++waitLines;
  }
  EXPECT_EQ(refusalLines, 1u);
  EXPECT_EQ(waitLines, 1u);
}

}  // namespace
}  // namespace ravo::testing
