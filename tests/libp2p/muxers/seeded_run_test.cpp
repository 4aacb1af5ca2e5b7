// A seeded run of many streams between two muxers of one kind over an
// in-memory pair, raw and secured with Noise: random writes (awaited or queued), reads of random
// sizes, pauses, half-closes and resets, in both directions of every stream. Every stream must
// deliver its bytes exactly and in order, or end in a reset that both sides see; and one stream
// whose reader sits still until everything else has finished must not hold the others up.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <tuple>

#include "libp2p/muxers/mplex/mplex.h"
#include "libp2p/muxers/mplex/mplex_support.h"
#include "libp2p/muxers/yamux/yamux.h"
#include "libp2p/muxers/yamux/yamux_support.h"

namespace ravo {
namespace {

using namespace testing;

// What the run needs to know of a muxer kind.
struct Kind {
  const char* name;
  Rc<Muxer> (*start)(Rc<Connection> conn, StreamHandler handler);
  Future<void, Raises<>> (*reset)(const Rc<Connection>& stream);
  uint64_t (*id)(const Rc<Connection>& stream);
  // What the slow stream carries: several yamux windows, and for mplex, which
  // has none, what fits the backlog of an unread channel.
  int64_t slowTotal;
};

const Kind kYamux{
    "yamux",
    [](Rc<Connection> c, StreamHandler h) -> Rc<Muxer> {
      return startYamux(std::move(c), {}, std::move(h));
    },
    [](const Rc<Connection>& s) { return static_cast<YamuxChannel&>(*s).reset(true); },
    [](const Rc<Connection>& s) -> uint64_t { return static_cast<YamuxChannel&>(*s).id; },
    1000000,
};
const Kind kMplex{
    "mplex",
    [](Rc<Connection> c, StreamHandler h) -> Rc<Muxer> {
      return startMplex(std::move(c), 200, std::move(h));
    },
    [](const Rc<Connection>& s) { return static_cast<LPChannel&>(*s).reset(); },
    [](const Rc<Connection>& s) { return static_cast<LPChannel&>(*s).id; },
    900000,
};

// One direction of one stream.
struct Flow {
  Bytes sent, received;
  std::string writeError, readEnd;
  bool writerDone = false, readerDone = false;
};

// (opened by A, stream id, from the opener)
using FlowKey = std::tuple<bool, uint64_t, bool>;
using StreamKey = std::tuple<bool, uint64_t>;

struct SeededRun : RcObject {
  const Kind* kind = nullptr;
  uint32_t seed = 0;
  std::map<FlowKey, Flow> flows;
  std::map<StreamKey, bool> resets;  // streams a writer resets
  StreamKey slow{true, 1};           // its forward reader waits for all others
  int finishedFlows = 0;
  int totalFlows = 0;
};

std::mt19937 rngFor(uint32_t seed, const FlowKey& key) {
  auto [byA, id, forward] = key;
  std::seed_seq seq{seed, uint32_t(byA), uint32_t(id), uint32_t(forward)};
  return std::mt19937(seq);
}

Future<void, Raises<>> writeFlow(Rc<SeededRun> run, Rc<Connection> s, FlowKey key) {
  auto rng = rngFor(run->seed, key);
  auto [byA, id, forward] = key;
  Flow& f = run->flows[key];
  bool slow = forward && run->slow == StreamKey{byA, id};
  int64_t total =
      slow ? run->kind->slowTotal : std::uniform_int_distribution<int64_t>(0, 400000)(rng);
  // Some writers reset the stream part-way instead of closing their half.
  bool resets = !slow && std::uniform_int_distribution<int>(0, 9)(rng) == 0;
  int64_t resetAt = resets ? std::uniform_int_distribution<int64_t>(0, total)(rng) : total + 1;
  if (resets) run->resets[{byA, id}] = true;
  std::vector<Future<void, LPStreamErrors>> queued;
  int64_t written = 0;
  while (written < total && written < resetAt) {
    int64_t n =
        std::min<int64_t>(total - written, std::uniform_int_distribution<int64_t>(1, 70000)(rng));
    Bytes chunk(static_cast<size_t>(n));
    for (auto& b : chunk) b = static_cast<uint8_t>(rng());
    f.sent.insert(f.sent.end(), chunk.begin(), chunk.end());
    written += n;
    auto w = s->write(std::move(chunk));
    // Half of the writes are not awaited at once: they queue up behind each other.
    if (rng() % 2) {
      queued.push_back(w);
      continue;
    }
    co_await awaitFinished(w);
    if (!w.completed()) {
      f.writeError = errorMsg(w.error());
      break;
    }
    if (rng() % 8 == 0) co_await sleepAsync(microseconds(rng() % 300));
  }
  for (auto& w : queued) {
    co_await awaitFinished(w);
    if (!w.completed() && f.writeError.empty()) f.writeError = errorMsg(w.error());
  }
  if (resets)
    co_await run->kind->reset(s);
  else
    co_await s->closeWrite();
  f.writerDone = true;
  ++run->finishedFlows;
}

Future<void, Raises<>> readFlow(Rc<SeededRun> run, Rc<Connection> s, FlowKey key) {
  auto rng = rngFor(run->seed ^ 0x9e3779b9u, key);
  auto [byA, id, forward] = key;
  Flow& f = run->flows[key];
  if (forward && run->slow == StreamKey{byA, id}) {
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

Future<void, Raises<>> runStream(Rc<SeededRun> run, Rc<Connection> s, bool openedByA,
                                 bool isOpener) {
  uint64_t id = run->kind->id(s);
  auto w = writeFlow(run, s, {openedByA, id, isOpener});
  auto r = readFlow(run, s, {openedByA, id, !isOpener});
  co_await awaitFinished(w);
  co_await awaitFinished(r);
  co_await s->close();
}

StreamHandler runAccepted(Rc<SeededRun> run, bool acceptorIsA) {
  return [run, acceptorIsA](Rc<Connection> s) { return runStream(run, s, !acceptorIsA, false); };
}

Future<void, Raises<>> openStreams(Rc<SeededRun> run, Rc<Muxer> m, bool isA, int count,
                                   std::vector<Future<void, Raises<>>>* tasks) {
  for (int i = 0; i < count; ++i) {
    auto s = m->newStream();
    co_await awaitFinished(s);
    if (!s.completed()) continue;
    tasks->push_back(runStream(run, s.value(), isA, true));
    co_await sleepAsync(microseconds(50));
  }
}

// The flows whose writer or reader has not finished, with what they moved.
std::string unfinished(const SeededRun& run) {
  std::string out;
  for (const auto& [key, f] : run.flows) {
    if (f.writerDone && f.readerDone) continue;
    auto [byA, id, forward] = key;
    out += std::string(" ") + (byA ? "A" : "B") + std::to_string(id) + (forward ? "fwd" : "back") +
           (f.writerDone ? "" : " writer") + (f.readerDone ? "" : " reader") + " (sent " +
           std::to_string(f.sent.size()) + ", received " + std::to_string(f.received.size()) +
           ", read end '" + f.readEnd + "')";
  }
  return out;
}

Future<void, CancelOnly> allFlowsFinished(Rc<SeededRun> run) {
  while (run->finishedFlows < run->totalFlows) co_await sleepAsync(milliseconds(1));
}

struct RunParam {
  const Kind* kind;
  bool secured;
};

class SeededMuxerRun : public MuxerTest, public ::testing::WithParamInterface<RunParam> {};

TEST_P(SeededMuxerRun, ManyStreams) {
  constexpr int kPerSide = 25;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    auto run = makeRc<SeededRun>();
    run->kind = GetParam().kind;
    run->seed = seed;
    run->totalFlows = 8 * kPerSide;  // streams x directions x (writer, reader)
    auto [a, b] = GetParam().secured ? securedPair() : [] {
      auto [qa, qb] = sessionPair();
      return std::pair<Rc<Connection>, Rc<Connection>>(qa, qb);
    }();
    auto ma = run->kind->start(a, runAccepted(run, true));
    auto mb = run->kind->start(b, runAccepted(run, false));
    std::vector<Future<void, Raises<>>> tasks;
    auto openA = openStreams(run, ma, true, kPerSide, &tasks);
    auto openB = openStreams(run, mb, false, kPerSide, &tasks);
    waitFor(openA);
    waitFor(openB);
    ASSERT_TRUE(waitFor(withTimeout(allFlowsFinished(run), seconds(60))))
        << run->finishedFlows << " of " << run->totalFlows
        << " flows finished; unfinished:" << unfinished(*run);
    for (auto& t : tasks) waitFor(t);
    for (const auto& [key, f] : run->flows) {
      auto [byA, id, forward] = key;
      SCOPED_TRACE(std::string(byA ? "A" : "B") + " stream " + std::to_string(id) +
                   (forward ? " forward" : " back"));
      EXPECT_TRUE(f.writerDone && f.readerDone);
      if (run->resets.contains({byA, id})) {
        // Reset: what arrived is the start of what was sent.
        ASSERT_LE(f.received.size(), f.sent.size());
        EXPECT_TRUE(std::equal(f.received.begin(), f.received.end(), f.sent.begin()));
      } else {
        EXPECT_EQ(f.writeError, "");
        EXPECT_EQ(f.readEnd, "0|Stream Remotely Closed!");
        EXPECT_EQ(f.received.size(), f.sent.size());
        EXPECT_TRUE(f.received == f.sent);
      }
    }
    EXPECT_TRUE(stepUntil([&] { return ma->getStreams().empty() && mb->getStreams().empty(); }));
    for (const auto& m : {ma, mb}) {
      waitFor(m->close());
      waitFor(m->handler);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Muxers, SeededMuxerRun,
                         ::testing::Values(RunParam{&kYamux, false}, RunParam{&kMplex, false},
                                           RunParam{&kYamux, true}, RunParam{&kMplex, true}),
                         [](const auto& info) {
                           return std::string(info.param.kind->name) +
                                  (info.param.secured ? "Secured" : "Raw");
                         });

}  // namespace
}  // namespace ravo
