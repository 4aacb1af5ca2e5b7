// Two yamux sessions over an in-memory pair: half-close and reset seen from
// the other side, and go-away in both directions.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ravo
