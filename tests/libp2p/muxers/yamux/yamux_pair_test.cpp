// Two yamux sessions over an in-memory pair: half-close and reset seen from
// the other side, go-away in both directions, and a seeded run of many
// streams with random writes, reads, closes and resets.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

#include "libp2p/muxers/yamux/yamux.h"
#include "libp2p/muxers/yamux/yamux_support.h"

namespace ravo {
namespace {

using namespace testing;

YamuxChannel& asChannel(const Rc<Connection>& s) {
  return static_cast<YamuxChannel&>(*s);
}

class YamuxPairTest : public MuxerTest {
 protected:
  void start(SessionOptions o = {}) {
    auto [a, b] = sessionPair();
    accA = makeRc<Accepted>();
    accB = makeRc<Accepted>();
    ya = startYamux(a, o, keepStreams(accA));
    yb = startYamux(b, o, keepStreams(accB));
  }
  void TearDown() override {
    for (auto* y : {&ya, &yb}) {
      if (!*y) continue;
      waitFor((*y)->close());
      waitFor((*y)->handler);
    }
    MuxerTest::TearDown();
  }
  // A stream opened by A and its other end at B.
  std::pair<Rc<Connection>, Rc<Connection>> streamAB() {
    auto s = waitFor(ya->newStream());
    size_t before = accB->streams.size();
    EXPECT_TRUE(stepUntil([&] { return accB->streams.size() > before; }));
    return {s, accB->streams.back()};
  }
  Rc<Yamux> ya, yb;
  Rc<Accepted> accA, accB;
};

// Each side's reads after both have acted: data, then what ends the stream.
TEST_F(YamuxPairTest, HalfCloseAndResetAcrossThePair) {
  enum Act { Close, Reset, Nothing };
  struct Case {
    const char* name;
    Act a, b;
    std::string aSees, bSees;  // reads after the acts: data hex, "" for the 0
  } cases[] = {
      {"both close", Close, Close, "bb|", "aa|"},
      {"A closes, B keeps writing", Close, Nothing, "bb", "aa|"},
      {"A resets", Reset, Nothing, "Stream Closed!", "Stream Reset!"},
      {"B resets", Nothing, Reset, "Stream Reset!", "Stream Closed!"},
      {"A closes, B resets", Close, Reset, "Stream Reset!", "Stream Closed!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    auto [sa, sb] = streamAB();
    waitFor(sa->write({0xaa}));
    waitFor(sb->write({0xbb}));
    auto act = [](Act what, const Rc<Connection>& s) {
      if (what == Close) waitFor(s->close());
      if (what == Reset) waitFor(asChannel(s).reset(true));
    };
    act(c.a, sa);
    act(c.b, sb);
    steps(20);
    auto reads = [](const Rc<Connection>& s, size_t n) {
      std::string out;
      for (size_t i = 0; i < n; ++i) {
        uint8_t buf[4];
        auto r = wait(s->readOnce(buf, 4), milliseconds(100));
        pollFor(baseOf(r));
        if (!r.completed()) {
          if (errorName(r.error()) != std::string("AsyncTimeoutError")) {
            out += (i ? "|" : "") + errorMsg(r.error());
          }
          break;
        }
        out += (i ? "|" : "") + toHex(ByteView(buf, static_cast<size_t>(r.value())));
      }
      return out;
    };
    size_t reads_a = std::count(c.aSees.begin(), c.aSees.end(), '|') + 1;
    size_t reads_b = std::count(c.bSees.begin(), c.bSees.end(), '|') + 1;
    EXPECT_EQ(reads(sa, reads_a), c.aSees);
    EXPECT_EQ(reads(sb, reads_b), c.bSees);
    if (c.a != Reset && c.b != Reset) {
      // Both halves done: the stream leaves both sessions.
      if (c.b != Close) waitFor(sb->close());
      if (c.a != Close) waitFor(sa->close());
      uint8_t buf[1];
      if (!sa->atEof()) (void)wait(sa->readOnce(buf, 1), milliseconds(100));
      EXPECT_TRUE(stepUntil([&] { return ya->getStreams().empty() && yb->getStreams().empty(); }));
    }
    waitFor(sa->close());
    waitFor(sb->close());
    TearDown();
    ya.reset();
    yb.reset();
  }
}

TEST_F(YamuxPairTest, GoAwayInBothDirections) {
  for (bool aCloses : {true, false}) {
    SCOPED_TRACE(aCloses ? "A closes" : "B closes");
    start();
    auto [sa, sb] = streamAB();
    uint8_t buf[4];
    auto readA = sa->readOnce(buf, 4);
    auto& closer = aCloses ? ya : yb;
    auto& other = aCloses ? yb : ya;
    waitFor(closer->close());
    // The other side reads the go-away, ends its loop and closes as well.
    waitFor(other->handler);
    EXPECT_TRUE(other->isClosed);
    EXPECT_EQ(waitFor(readA), 0);
    EXPECT_TRUE(ya->getStreams().empty() && yb->getStreams().empty());
    EXPECT_EQ(failureOf(sb->write({1})), "Stream Closed!");
    TearDown();
    ya.reset();
    yb.reset();
  }
}

// ---- the seeded run ----

// One direction of one stream.
struct Flow {
  Bytes sent, received;
  std::string writeError, readEnd;
  bool writerDone = false, readerDone = false;
};

struct SeededRun : RcObject {
  std::map<std::tuple<bool, uint32_t, bool>, Flow> flows;  // (opened by A, id, from opener)
  std::map<std::tuple<bool, uint32_t>, bool> resets;       // streams some side resets
  uint32_t seed = 0;
  std::tuple<bool, uint32_t> slow{true, 1};  // the stream whose reader waits for all others
  int finishedFlows = 0;
  int totalFlows = 0;
};

struct Side {
  bool isA;
  Rc<SeededRun> run;
};

std::mt19937 rngFor(uint32_t seed, bool openedByA, uint32_t id, bool fromOpener) {
  std::seed_seq seq{seed, uint32_t(openedByA), id, uint32_t(fromOpener)};
  return std::mt19937(seq);
}

Future<void, Raises<>> writeFlow(Rc<SeededRun> run, Rc<Connection> s, bool openedByA, uint32_t id,
                                 bool fromOpener) {
  auto rng = rngFor(run->seed, openedByA, id, fromOpener);
  Flow& f = run->flows[{openedByA, id, fromOpener}];
  int64_t total = std::uniform_int_distribution<int64_t>(0, 400000)(rng);
  // Some writers reset the stream part-way instead of closing their half; the
  // slow stream carries several windows' worth and is never reset.
  bool slow = run->slow == std::make_tuple(openedByA, id) && fromOpener;
  bool resets = !slow && std::uniform_int_distribution<int>(0, 9)(rng) == 0;
  if (slow) total = 1000000;
  int64_t resetAt = resets ? std::uniform_int_distribution<int64_t>(0, total)(rng) : total + 1;
  if (resets) run->resets[{openedByA, id}] = true;
  std::vector<Future<void, LPStreamErrors>> unawaited;
  int64_t written = 0;
  while (written < total && written < resetAt) {
    int64_t n = std::min<int64_t>(total - written,
                                  std::uniform_int_distribution<int64_t>(1, 70000)(rng));
    Bytes chunk(static_cast<size_t>(n));
    for (auto& b : chunk) b = static_cast<uint8_t>(rng());
    f.sent.insert(f.sent.end(), chunk.begin(), chunk.end());
    written += n;
    auto w = s->write(std::move(chunk));
    // Half of the writes are not awaited at once: they queue up behind each other.
    if (rng() % 2) {
      unawaited.push_back(w);
      continue;
    }
    co_await awaitFinished(w);
    if (!w.completed()) {
      f.writeError = errorMsg(w.error());
      break;
    }
    if (rng() % 8 == 0) co_await sleepAsync(microseconds(rng() % 300));
  }
  for (auto& w : unawaited) {
    co_await awaitFinished(w);
    if (!w.completed() && f.writeError.empty()) f.writeError = errorMsg(w.error());
  }
  if (resets)
    co_await asChannel(s).reset(true);
  else
    co_await s->closeWrite();
  f.writerDone = true;
  ++run->finishedFlows;
}

Future<void, Raises<>> readFlow(Rc<SeededRun> run, Rc<Connection> s, bool openedByA, uint32_t id,
                                bool fromOpener) {
  auto rng = rngFor(run->seed ^ 0x9e3779b9u, openedByA, id, fromOpener);
  Flow& f = run->flows[{openedByA, id, fromOpener}];
  if (run->slow == std::make_tuple(openedByA, id) && fromOpener) {
    // Everything else must get through while this reader sits still.
    while (run->finishedFlows < run->totalFlows - 2) co_await sleepAsync(milliseconds(1));
  }
  Bytes buf(80000);
  bool sawEnd = false;
  for (;;) {
    int64_t want = std::uniform_int_distribution<int64_t>(1, 80000)(rng);
    auto r = s->readOnce(buf.data(), want);
    co_await awaitFinished(r);
    if (!r.completed()) {
      f.readEnd += errorMsg(r.error());
      break;
    }
    if (r.value() == 0) {
      // The 0 of a Fin and that of a reset look alike; the next read tells.
      if (sawEnd) break;
      sawEnd = true;
      f.readEnd = "0|";
      continue;
    }
    f.received.insert(f.received.end(), buf.begin(), buf.begin() + r.value());
    if (rng() % 8 == 0) co_await sleepAsync(microseconds(rng() % 300));
  }
  f.readerDone = true;
  ++run->finishedFlows;
}

Future<void, Raises<>> runStream(Rc<SeededRun> run, Rc<Connection> s, bool openedByA, bool isOpener) {
  uint32_t id = asChannel(s).id;
  auto w = writeFlow(run, s, openedByA, id, isOpener);
  auto r = readFlow(run, s, openedByA, id, !isOpener);
  co_await awaitFinished(w);
  co_await awaitFinished(r);
  co_await s->close();
}

Future<void, CancelOnly> allFlowsFinished(Rc<SeededRun> run) {
  while (run->finishedFlows < run->totalFlows) co_await sleepAsync(milliseconds(1));
}

StreamHandler runAccepted(Rc<SeededRun> run, bool acceptorIsA) {
  return [run, acceptorIsA](Rc<Connection> s) { return runStream(run, s, !acceptorIsA, false); };
}

Future<void, Raises<>> openStreams(Rc<SeededRun> run, Rc<Yamux> y, bool isA, int count,
                                   std::vector<Future<void, Raises<>>>* tasks) {
  for (int i = 0; i < count; ++i) {
    auto s = y->newStream();
    co_await awaitFinished(s);
    if (!s.completed()) continue;
    tasks->push_back(runStream(run, s.value(), isA, true));
    co_await sleepAsync(microseconds(50));
  }
}

TEST_F(YamuxPairTest, SeededRunOfManyStreams) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    auto run = makeRc<SeededRun>();
    run->seed = seed;
    constexpr int kPerSide = 25;
    run->totalFlows = 2 * 2 * 2 * kPerSide;  // streams x directions x (writer, reader)
    auto [a, b] = sessionPair();
    SessionOptions o;
    ya = startYamux(a, o, runAccepted(run, true));
    yb = startYamux(b, o, runAccepted(run, false));
    std::vector<Future<void, Raises<>>> tasks;
    auto openA = openStreams(run, ya, true, kPerSide, &tasks);
    auto openB = openStreams(run, yb, false, kPerSide, &tasks);
    waitFor(openA);
    waitFor(openB);
    ASSERT_TRUE(waitFor(withTimeout(allFlowsFinished(run), seconds(60))))
        << run->finishedFlows << " of " << run->totalFlows << " flows finished";
    for (auto& t : tasks) waitFor(t);
    for (const auto& [key, f] : run->flows) {
      auto [byA, id, fromOpener] = key;
      SCOPED_TRACE(std::string(byA ? "A" : "B") + " stream " + std::to_string(id) +
                   (fromOpener ? " forward" : " back"));
      if (run->resets.contains({byA, id})) {
        // Reset: what arrived is the start of what was sent, and both ends know.
        ASSERT_LE(f.received.size(), f.sent.size());
        EXPECT_TRUE(std::equal(f.received.begin(), f.received.end(), f.sent.begin()));
        EXPECT_TRUE(f.writerDone && f.readerDone);
      } else {
        EXPECT_EQ(f.writeError, "");
        EXPECT_EQ(f.readEnd, "0|Stream Remotely Closed!");
        EXPECT_EQ(f.received.size(), f.sent.size());
        EXPECT_TRUE(f.received == f.sent);
      }
    }
    EXPECT_TRUE(stepUntil([&] { return ya->getStreams().empty() && yb->getStreams().empty(); }));
    EXPECT_FALSE(ya->isClosed || yb->isClosed);
    TearDown();
    ya.reset();
    yb.reset();
  }
}

}  // namespace
}  // namespace ravo
