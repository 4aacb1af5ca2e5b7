// Bridged pairs: writes of one end are the other end's input, closing travels
// across when asked to, and an end never keeps its partner alive.
#include "libp2p/stream/bridgestream.h"

#include <gtest/gtest.h>

#include "libp2p/stream/stream_support.h"

namespace ravo {
namespace {

using BridgeStreamTest = testing::StreamTest;

std::string text(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

TEST_F(BridgeStreamTest, EachEndReadsWhatTheOtherWrites) {
  auto [a, b] = bridgedConnections(true, Direction::Out, Direction::In);
  EXPECT_EQ(a->dir, Direction::Out);
  EXPECT_EQ(b->dir, Direction::In);
  // The write's future is kept and waited for only after the other end has read, so the test does
  // not depend on a write finishing without a reader.
  auto toB = a->writeLp(std::string_view("ping"));
  EXPECT_EQ(text(waitFor(b->readLp(100))), "ping");
  waitFor(toB);
  auto toA = b->writeLp(std::string_view("pong"));
  EXPECT_EQ(text(waitFor(a->readLp(100))), "pong");
  waitFor(toA);
  waitFor(a->close());
}

TEST_F(BridgeStreamTest, TheLastWriteBeforeCloseArrives) {
  auto [a, b] = bridgedConnections();
  waitFor(a->writeLp(std::string_view("bye")));
  waitFor(a->close());
  // Closing one end has closed the other as well, yet the message already written can still be
  // read there; only the read after it meets the end of input.
  EXPECT_TRUE(b->closed());
  EXPECT_EQ(text(waitFor(b->readLp(10))), "bye");
  EXPECT_EQ(testing::errorName(pollFor(b->readLp(10))), "LPStreamEOFError");
}

// One chunk is accepted even with no allowance, so in these rows the number done at once is the
// larger of one and the allowance: 0 gives 1, 2 gives 2, 3 gives 3.
TEST_F(BridgeStreamTest, WritesWaitForTheOtherEndsReaderBeyondTheAllowance) {
  struct Case {
    int64_t buffered;
    size_t doneAtOnce;  // of four one-byte writes
  } cases[] = {{0, 1}, {2, 2}, {3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buffered);
    auto [a, b] = bridgedConnections(true, Direction::In, Direction::In, c.buffered);
    std::vector<Future<void, LPStreamErrors>> writes;
    for (uint8_t i = 0; i < 4; ++i) writes.push_back(a->write({i}));
    // Runs the event loop a little without waiting for any write, so those that need a reader are
    // still pending when counted.
    testing::steps(3);
    size_t done = 0;
    for (const auto& w : writes) done += w.completed();
    EXPECT_EQ(done, c.doneAtOnce);
    Bytes got(4);
    // Taking all four bytes makes room for the held-back writes, which then finish; the bytes
    // arrive in the order the writes were started.
    waitFor(b->readExactly(got.data(), 4));
    EXPECT_EQ(got, (Bytes{0, 1, 2, 3}));
    for (auto& w : writes) waitFor(w);
    waitFor(b->close());
  }
}

TEST_F(BridgeStreamTest, ConcurrentWritersAreTakenInTurn) {
  // A multiplexer writes from its read loop and every stream's send loop at once.
  auto [a, b] = bridgedConnections();
  std::vector<Future<void, LPStreamErrors>> writes;
  for (uint8_t i = 0; i < 8; ++i) writes.push_back(a->write({i}));
  Bytes got;
  // One read may return fewer bytes than asked for, so the loop counts bytes, not reads. The
  // result must match the order in which the writers started, with nothing lost or swapped.
  while (got.size() < 8) {
    uint8_t buf[8];
    int64_t n = waitFor(b->readOnce(buf, 8));
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, (Bytes{0, 1, 2, 3, 4, 5, 6, 7}));
  for (auto& w : writes) waitFor(w);
  waitFor(b->close());
}

// An empty outcome stands for a write that succeeded. Without closeBoth, closing A stops only what
// is sent towards A: A can still write to B, while B's write fails.
TEST_F(BridgeStreamTest, Closing) {
  struct Case {
    const char* name;
    bool closeBoth;
    std::string writeAtoB;  // outcome of a write on A once A is closed
    std::string writeBtoA;
  } cases[] = {
      {"both close together", true, "LPStreamClosedError", "LPStreamClosedError"},
      {"a lone closed end still delivers", false, "", "LPStreamClosedError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = bridgedConnections(c.closeBoth);
    waitFor(a->close());
    EXPECT_EQ(b->closed(), c.closeBoth);
    waitFor(a->close());  // a second close does nothing
    EXPECT_EQ(testing::errorName(pollFor(a->write({1}))), c.writeAtoB);
    EXPECT_EQ(testing::errorName(pollFor(b->write({1}))), c.writeBtoA);
    waitFor(b->close());
  }
}

TEST_F(BridgeStreamTest, AFreedEndIsAClosedOne) {
  // With closeBoth off, closing b leaves a open, so the failure below comes from the partner being
  // gone and not from a's own state.
  auto [a, b] = bridgedConnections(false);
  waitFor(b->close());
  // Drops the test's reference to b. The write that follows must report a closed stream instead of
  // reaching for the freed end.
  b.reset();
  EXPECT_EQ(testing::failureOf(a->write({1})), "Stream Closed!");
  waitFor(a->close());
}

TEST_F(BridgeStreamTest, NamedAsABufferStreamWithNothingBelow) {
  auto [a, b] = bridgedConnections();
  EXPECT_EQ(a->objName, "BufferStream");
  EXPECT_EQ(a->getWrapped(), nullptr);
  // No timeout is set on a bridged end, so no idle monitor runs and no handler is installed.
  EXPECT_FALSE(a->timerTaskFut);
  EXPECT_FALSE(b->timeoutHandler);
  waitFor(a->close());
  EXPECT_TRUE(b->closed());
}

}  // namespace
}  // namespace ravo
