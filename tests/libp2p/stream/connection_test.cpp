// Connections: the idle monitor against the clock, its handler, and closing.
#include "libp2p/stream/connection.h"

#include <gtest/gtest.h>

#include "libp2p/stream/stream_support.h"

namespace ravo {
namespace {

using testing::ScriptedStream;

using ConnectionTest = testing::StreamTest;

constexpr Duration kPeriod = milliseconds(150);

// Time since start in units of kPeriod: 285 ms gives 1.9. The bounds in the tests are written in
// this unit.
double periodsSince(Moment start) {
  return static_cast<double>(nanoseconds(now() - start)) /
         static_cast<double>(nanoseconds(kPeriod));
}

// A connection with a counting handler installed before `initStream`.
Rc<ScriptedStream> withCountingHandler(int* calls) {
  auto s = makeRc<ScriptedStream>();
  s->objName = "ScriptedStream";
  s->timeout = kPeriod;
  // The handler only counts and leaves the stream open, so closing stays with the test. It keeps a
  // plain pointer, so the counter must outlive the stream.
  s->timeoutHandler = [calls]() {
    ++*calls;
    return Future<void, Raises<>>::completedVoid();
  };
  // Starts the monitor, so the timeout and the handler have to be set before it.
  s->initStream();
  return s;
}

TEST_F(ConnectionTest, NoMonitorWithoutAPositiveTimeout) {
  for (Duration d : {ZeroDuration, seconds(-1)}) {
    auto s = ScriptedStream::make({}, d);
    EXPECT_FALSE(s->timerTaskFut);
    EXPECT_FALSE(s->timeoutHandler);
    waitFor(s->close());
  }
}

TEST_F(ConnectionTest, SilentConnectionClosesOnePeriodAfterItsStart) {
  Moment start = now();
  auto s = ScriptedStream::make({}, kPeriod);
  EXPECT_TRUE(s->timerTaskFut);
  // Kept as a copy because the stream empties its own member when it closes, after which the
  // monitor could not be waited for.
  auto monitor = s->timerTaskFut;
  waitFor(s->join());
  double p = periodsSince(start);
  EXPECT_GE(p, 0.95);
  EXPECT_LT(p, 1.9);
  EXPECT_TRUE(s->closed());
  waitFor(monitor);
  EXPECT_FALSE(s->timerTaskFut);
}

// The monitor checks once a period and clears the flag it finds. Activity at 75 ms is used up by
// the check at 150, that at 165 by the check at 300, and the check at 450 finds none: 285 ms after
// the last activity, or 1.9 periods.
TEST_F(ConnectionTest, ActivityJustAfterACheckLastsAlmostTwoPeriods) {
  Moment start = now();
  auto s = ScriptedStream::make({}, kPeriod);
  waitFor(sleepAsync(milliseconds(75)));
  s->activity = true;  // seen by the check at one period
  // Measured from the start, so that any delay in the first sleep does not push this mark further
  // out.
  waitFor(sleepAsync(start + milliseconds(165) - now()));
  s->activity = true;  // just after that check
  Moment last = now();
  waitFor(s->join());
  double p = periodsSince(last);
  EXPECT_GE(p, 1.5);
  EXPECT_LT(p, 2.5);
}

TEST_F(ConnectionTest, SteadyTrafficIsNeverTimedOut) {
  auto s = ScriptedStream::make({}, kPeriod);
  // Eighteen pauses of 50 ms make 900 ms, six periods, with a write in each third of a period, so
  // every check should find activity.
  for (int i = 0; i < 18; ++i) {
    waitFor(sleepAsync(milliseconds(50)));
    waitFor(s->write(Bytes{1}));  // the class marks the activity
  }
  EXPECT_FALSE(s->closed());
  Moment last = now();
  waitFor(s->join());
  double p = periodsSince(last);
  EXPECT_GE(p, 0.95);
  EXPECT_LT(p, 2.5);
}

TEST_F(ConnectionTest, OwnersHandlerStaysAndRunsOnce) {
  int calls = 0;
  auto s = withCountingHandler(&calls);
  waitFor(sleepAsync(kPeriod + milliseconds(75)));
  EXPECT_EQ(calls, 1);
  // The monitor ends after calling the handler once, even though the connection stays open, so two
  // more periods bring no second call.
  EXPECT_TRUE(s->timerTaskFut.finished());
  waitFor(sleepAsync(kPeriod + kPeriod));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(s->closed());
  waitFor(s->close());
}

TEST_F(ConnectionTest, MonitorOfAClosedStreamAtItsEnd) {
  struct Case {
    const char* name;
    bool isEof;
    int calls;
  } cases[] = {{"closed and at its end: no handler", true, 0},
               {"closed but readable: handler", false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto s = withCountingHandler(&calls);
    // Set by hand because a real close would stop the monitor before it could look at these flags.
    s->isClosed = true;
    s->isEof = c.isEof;
    waitFor(s->timerTaskFut);
    EXPECT_EQ(calls, c.calls);
    // Undone so that the close below does its work: closing a stream already marked closed does
    // nothing and would skip the cleanup.
    s->isClosed = false;
    waitFor(s->close());
  }
}

TEST_F(ConnectionTest, CloseStopsTheSleepingMonitor) {
  int calls = 0;
  auto s = withCountingHandler(&calls);
  auto monitor = s->timerTaskFut;
  waitFor(s->close());
  EXPECT_TRUE(monitor.finished());
  EXPECT_FALSE(s->timerTaskFut);
  // Sleeps past the moment the check was due, to show that the handler is not called late.
  waitFor(sleepAsync(kPeriod + milliseconds(50)));
  EXPECT_EQ(calls, 0);
}

TEST_F(ConnectionTest, CloseWriteClosesTheWholeConnection) {
  auto s = ScriptedStream::make({});
  waitFor(s->closeWrite());
  EXPECT_TRUE(s->closed());
}

TEST_F(ConnectionTest, ShortLog) {
  EXPECT_EQ(shortLog(static_cast<const Connection*>(nullptr)), "Connection(nil)");
  auto s = ScriptedStream::make({});
  EXPECT_EQ(shortLog(s), ":" + toString(s->oid));
  waitFor(s->close());
}

// Overrides nothing, so a call to getWrapped reaches the base class, which aborts.
class BareConnection : public Connection {};

TEST(ConnectionDeathTest, GetWrappedIsAbstract) {
  auto c = makeRc<BareConnection>();
  c->initStream();
  // The expected text is a regular expression, so its square brackets are escaped.
  EXPECT_DEATH((void)c->getWrapped(),
               "\\[Connection.getWrapped\\] abstract method not implemented!");
  waitFor(c->close());
}

}  // namespace
}  // namespace ravo
