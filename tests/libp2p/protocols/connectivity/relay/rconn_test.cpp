// The relayed connection: the data limit on writes, the duration timer on the
// test clock, and closing through to the wrapped stream.
#include "libp2p/protocols/connectivity/relay/rconn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravent/manual_loop_clock.h"
#include "libp2p/protocols/connectivity/relay/relay_support.h"
#include "libp2p/stream/stream_support.h"

namespace ravo::relay {
namespace {

using testing::ManualLoopClock;
using testing::ScriptedStream;

using RelayConnectionTest = testing::StreamTest;

using testing::failure;

// Each row sends its writes one after another through a fresh relayed connection. The first
// `passing` of them must reach the wrapped stream at full size, and the rest must fail with the
// limit's error.
TEST_F(RelayConnectionTest, DataLimitTable) {
  struct Row {
    const char* name;
    uint64_t limit;
    std::vector<size_t> writes;
    size_t passing;  // writes that reach the wrapped stream, the first ones
  };
  // A limit of 0 means no limit, and reaching the limit exactly is still allowed. With a limit of
  // 10, the writes 4, 6, 0, 1 bring the total to 4, 10, 10 and 11, so three pass and the fourth is
  // refused.
  const Row rows[] = {
      {"exactly the limit, then one more byte", 10, {10, 1}, 1},
      {"one write over the limit", 10, {11}, 0},
      {"small writes up to the limit", 10, {4, 6, 0, 1}, 3},
      {"an empty write after the limit was crossed", 10, {11, 0}, 0},
      {"no limit", 0, {1 << 20, 1 << 20}, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto wrapped = ScriptedStream::make({});
    auto rc = RelayConnection::make(wrapped, 0, row.limit);
    for (size_t i = 0; i < row.writes.size(); ++i) {
      auto w = rc->write(Bytes(row.writes[i], 0x5a));
      if (i < row.passing) {
        EXPECT_EQ(failure(w), "") << "write " << i;
      } else {
        EXPECT_EQ(failure(w), "relay data limit reached") << "write " << i;
        // Both ends must already be closed when the failed write returns, so there is no polling
        // here.
        EXPECT_TRUE(rc->closed());
        EXPECT_TRUE(wrapped->closed());
      }
    }
    ASSERT_EQ(wrapped->writes.size(), row.passing);
    for (size_t i = 0; i < row.passing; ++i) EXPECT_EQ(wrapped->writes[i].size(), row.writes[i]);
    // dataSent also counts the bytes of refused writes: the row of 10 and 1 ends at 11, though
    // only 10 bytes went through.
    uint64_t offered = 0;
    for (size_t n : row.writes) offered += n;
    EXPECT_EQ(rc->dataSent, offered);
    EXPECT_EQ(rc->closed(), row.passing < row.writes.size());
    // In the rows with a refused write this is a second close, which must complete as well.
    waitFor(rc->close());
  }
}

TEST_F(RelayConnectionTest, GatheredWritesCountAsOneAndALaterLimitApplies) {
  auto wrapped = ScriptedStream::make({});
  auto rc = RelayConnection::make(wrapped, 0, 0);
  Bytes a(6, 1), b(6, 2);
  const ByteView parts[] = {a, b};
  EXPECT_EQ(failure(rc->writeParts(parts)), "");
  // The dialling side learns the relay's limit only after wrapping.
  rc->limitData = 20;
  // The limit is checked at the time of the write against everything sent so far: 12 + 12 = 24 is
  // over 20, though the second 12 alone would fit. The gathered write is refused whole, so no part
  // of it reaches the wrapped stream.
  EXPECT_EQ(failure(rc->writeParts(parts)), "relay data limit reached");
  ASSERT_EQ(wrapped->writes.size(), 1u);
  EXPECT_EQ(wrapped->writes[0].size(), 12u);
}

TEST_F(RelayConnectionTest, ReadsAreNeitherCountedNorLimited) {
  auto wrapped = ScriptedStream::make({testing::bytesStep(std::string(128, 'a'))});
  auto rc = RelayConnection::make(wrapped, 0, 10);
  Bytes buf(32);
  EXPECT_EQ(waitFor(rc->readOnce(buf.data(), 32)), 32);
  // readInto is a second way to read, so it is checked against the limit as well. The two reads
  // take 64 bytes, far past the limit of 10.
  ZeroQueue q;
  EXPECT_EQ(waitFor(rc->readInto(q, 32)), 32);
  EXPECT_EQ(rc->dataSent, 0u);
  EXPECT_FALSE(rc->closed());
  EXPECT_EQ(waitFor(rc->readOnce(buf.data(), 32)), 0);
  EXPECT_TRUE(rc->atEof());
  waitFor(rc->close());
}

TEST_F(RelayConnectionTest, DurationClosesTheWrappedStreamOnTheClock) {
  auto clock = makeRc<ManualLoopClock>();
  auto wrapped = ScriptedStream::make({});
  // The duration is in seconds: 2 means 2,000 ms on the manual clock, reached by the steps of
  // 1,999 and 1 below.
  auto rc = RelayConnection::make(wrapped, 2, 0, clock->clock());
  EXPECT_TRUE(rc->timerRunning());
  clock->advance(milliseconds(1999));
  EXPECT_FALSE(wrapped->closed());
  clock->advance(milliseconds(1));
  EXPECT_TRUE(testing::eventually([&] { return wrapped->closed(); }));
  // The relayed connection itself is left to its user; its writes meet the
  // closed stream underneath.
  EXPECT_FALSE(rc->closed());
  EXPECT_FALSE(rc->timerRunning());
  waitFor(rc->close());
  // The timer has already closed the wrapped stream, so closing the relayed connection must not
  // run its close a second time.
  EXPECT_EQ(wrapped->closeImplCalls, 1);
}

TEST_F(RelayConnectionTest, AnEarlierEndStopsTheTimer) {
  auto clock = makeRc<ManualLoopClock>();
  // The wrapped stream ends first.
  auto wrapped = ScriptedStream::make({});
  auto rc = RelayConnection::make(wrapped, 2, 0, clock->clock());
  // Half of the duration passes first, so the timer is still pending when the wrapped stream ends.
  clock->advance(seconds(1));
  waitFor(wrapped->close());
  EXPECT_TRUE(testing::eventually([&] { return !rc->timerRunning(); }));
  EXPECT_EQ(clock->sleeping(), 0u);
  // This goes well past the 2 s mark, where a timer left behind would have fired.
  clock->advance(seconds(5));
  EXPECT_EQ(wrapped->closeImplCalls, 1);
  waitFor(rc->close());

  // The relayed connection is closed first: its close cancels the timer.
  auto other = ScriptedStream::make({});
  auto rc2 = RelayConnection::make(other, 2, 0, clock->clock());
  waitFor(rc2->close());
  // Unlike the first case this is not polled: the timer must be gone once close completes.
  EXPECT_FALSE(rc2->timerRunning());
  EXPECT_EQ(clock->sleeping(), 0u);
  EXPECT_EQ(other->closeImplCalls, 1);
}

TEST_F(RelayConnectionTest, ADurationSetLaterStartsNoTimer) {
  auto clock = makeRc<ManualLoopClock>();
  auto wrapped = ScriptedStream::make({});
  auto rc = RelayConnection::make(wrapped, 0, 0, clock->clock());
  // The timer depends on the duration given to make, unlike limitData, which takes effect even
  // when set later.
  rc->limitDuration = 5;
  EXPECT_FALSE(rc->timerRunning());
  EXPECT_EQ(clock->sleeping(), 0u);
  clock->advance(seconds(10));
  EXPECT_FALSE(wrapped->closed());
  waitFor(rc->close());
}

TEST_F(RelayConnectionTest, CloseReachesTheWrappedStreamOnce) {
  auto wrapped = ScriptedStream::make({});
  // Set before wrapping, so that the relayed connection can take the direction over.
  wrapped->dir = Direction::Out;
  auto rc = RelayConnection::make(wrapped, 0, 0);
  EXPECT_EQ(rc->getWrapped().get(), wrapped.get());
  EXPECT_EQ(rc->dir, Direction::Out);
  EXPECT_EQ(rc->timeout, ZeroDuration);
  waitFor(rc->close());
  // A repeated close must complete too, without reaching the wrapped stream again.
  waitFor(rc->close());
  EXPECT_TRUE(wrapped->closed());
  EXPECT_EQ(wrapped->closeImplCalls, 1);
  EXPECT_TRUE(rc->join().finished());
}

}  // namespace
}  // namespace ravo::relay
