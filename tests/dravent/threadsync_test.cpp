#include "dravent/threadsync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/fault_injection.h"
#include "dravent/loop_support.h"
#include "dravent/osutils.h"

namespace ravo {
namespace {

// A signal closed at the end of the test, on the test's thread.
struct ScopedSignal {
  ThreadSignalPtr sig = ThreadSignalPtr::create().value();
  ~ScopedSignal() { EXPECT_TRUE(sig.close().isOk()); }
};

// The dispatcher's key of the signal on this thread, or null.
SelectorKey* keyOf(ThreadSignalPtr s) {
  return getThreadDispatcher().selector->find(s->efd);
}

// The read watch is gone: the key has no reader and nothing is asked of epoll.
void expectNoReadWatch(ThreadSignalPtr s) {
  SelectorKey* k = keyOf(s);
  ASSERT_NE(k, nullptr);
  EXPECT_FALSE(k->data.reader.function);
  EXPECT_TRUE(k->events.empty());
}

TEST(ThreadSignal, IsACloseOnExecNonBlockingEventfd) {
  ScopedSignal s;
  int fl = fcntl(s.sig->efd, F_GETFL);
  EXPECT_TRUE(fl & O_NONBLOCK);
  EXPECT_TRUE(fcntl(s.sig->efd, F_GETFD) & FD_CLOEXEC);
}

TEST(ThreadSignal, FiresCoalesceIntoOneWakeUp) {
  struct Case {
    const char* name;
    int fires;
    std::vector<std::pair<Duration, bool>> waits;  // timeout, result
  } cases[] = {
      {"unfired, zero timeout", 0, {{ZeroDuration, false}}},
      {"fired, zero timeout", 1, {{ZeroDuration, true}, {ZeroDuration, false}}},
      {"two fires, one wake-up", 2, {{milliseconds(10), true}, {milliseconds(10), false}}},
      {"many fires, infinite wait", 100, {{InfiniteDuration, true}, {ZeroDuration, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedSignal s;
    for (int i = 0; i < c.fires; ++i) ASSERT_EQ(s.sig.fireSync(ZeroDuration), ok(true));
    for (auto [timeout, want] : c.waits) EXPECT_EQ(s.sig.waitSync(timeout), ok(want));
  }
}

TEST(ThreadSignal, WaitSyncWaitsOutItsLimit) {
  ScopedSignal s;
  Moment start = now();
  EXPECT_EQ(s.sig.waitSync(milliseconds(30)), ok(false));
  EXPECT_GE(now() - start, milliseconds(30));
}

// The kernel counter at its maximum: a fire cannot add to it until a wait
// takes the count.
TEST(ThreadSignal, FullCounterMakesFireWaitForRoom) {
  ScopedSignal s;
  const uint64_t max = 0xfffffffffffffffe;
  ASSERT_EQ(write(s.sig->efd, &max, sizeof max), 8);
  EXPECT_EQ(s.sig.fireSync(ZeroDuration), ok(false));
  Moment start = now();
  EXPECT_EQ(s.sig.fireSync(milliseconds(20)), ok(false));
  EXPECT_GE(now() - start, milliseconds(20));
  EXPECT_EQ(s.sig.waitSync(ZeroDuration), ok(true));
  EXPECT_EQ(s.sig.fireSync(ZeroDuration), ok(true));
  EXPECT_EQ(s.sig.waitSync(ZeroDuration), ok(true));
}

TEST(ThreadSignal, WaitOnTheLoopConsumesAndWithdrawsTheWatch) {
  ScopedSignal s;
  ASSERT_EQ(s.sig.fireSync(), ok(true));
  auto f = s.sig.wait();
  EXPECT_FALSE(f.finished());
  EXPECT_TRUE(keyOf(s.sig)->data.reader.function);
  waitFor(f);
  EXPECT_TRUE(f.completed());
  expectNoReadWatch(s.sig);
  EXPECT_EQ(s.sig.waitSync(ZeroDuration), ok(false));

  // A fire before the next wait is not lost; the registration is reused.
  ASSERT_EQ(s.sig.fireSync(), ok(true));
  waitFor(s.sig.wait());
  expectNoReadWatch(s.sig);
}

TEST(ThreadSignal, CancelledWaitLeavesTheFireForTheNextOne) {
  ScopedSignal s;
  auto timedOut = wait(s.sig.wait(), milliseconds(10));
  EXPECT_THROW(waitFor(timedOut), AsyncTimeoutError);
  expectNoReadWatch(s.sig);

  auto pending = s.sig.wait();
  waitFor(cancelAndWait(pending));
  EXPECT_TRUE(pending.cancelled());
  expectNoReadWatch(s.sig);

  ASSERT_EQ(s.sig.fireSync(), ok(true));
  auto next = wait(s.sig.wait(), seconds(5));
  waitFor(next);
  EXPECT_TRUE(next.completed());
}

class ConsumeEnv : public RcObject {
 public:
  ThreadSignalPtr sig;
  int pipeRead = -1;
  Result<bool, std::string> took = ok(false);
  static void run(RcObject* env, void*) {
    auto* e = static_cast<ConsumeEnv*>(env);
    char c;
    (void)!read(e->pipeRead, &c, 1);
    e->took = e->sig.waitSync(ZeroDuration);
    (void)removeReader2(e->pipeRead);
  }
};

// Readiness reported, but another consumer takes the count before the wait's
// callback runs: the wait goes on instead of failing.
TEST(ThreadSignal, CountTakenByAnotherConsumerIsNotAnError) {
  ScopedSignal s;
  PipeEnds p = createAsyncPipe();
  ASSERT_TRUE(register2(p.read).isOk());
  auto env = makeRc<ConsumeEnv>();
  env->sig = s.sig;
  env->pipeRead = p.read;
  ASSERT_TRUE(addReader2(p.read, CallbackFunc(&ConsumeEnv::run, env)).isOk());
  auto f = s.sig.wait();
  // The pipe becomes ready first, so its callback runs first in the step.
  ASSERT_EQ(write(p.write, "x", 1), 1);
  ASSERT_EQ(s.sig.fireSync(), ok(true));
  poll();
  EXPECT_EQ(env->took, ok(true));
  EXPECT_FALSE(f.finished());
  EXPECT_TRUE(keyOf(s.sig)->data.reader.function);

  ASSERT_EQ(s.sig.fireSync(), ok(true));
  waitFor(f);
  EXPECT_TRUE(f.completed());
  EXPECT_TRUE(unregisterAndCloseFd(p.read).isOk());
  close(p.write);
}

class NextWaitEnv : public RcObject {
 public:
  ThreadSignalPtr sig;
  int pipeRead = -1;
  ThreadSignalPtr::WaitFuture next;
  static void run(RcObject* env, void*) {
    auto* e = static_cast<NextWaitEnv*>(env);
    char c;
    (void)!read(e->pipeRead, &c, 1);
    (void)removeReader2(e->pipeRead);
    e->next = e->sig.wait();
  }
};

// A wait ended by its holder still has its watch; in the step that reports the
// signal ready, a new wait takes the watch before the old one's queued run:
// that run must leave the new wait's watch alone.
TEST(ThreadSignal, AStaleWatchLeavesTheNextWaitsWatchAlone) {
  ScopedSignal s;
  auto first = s.sig.wait();
  first.cancelAndSchedule();
  PipeEnds p = createAsyncPipe();
  ASSERT_TRUE(register2(p.read).isOk());
  auto env = makeRc<NextWaitEnv>();
  env->sig = s.sig;
  env->pipeRead = p.read;
  ASSERT_TRUE(addReader2(p.read, CallbackFunc(&NextWaitEnv::run, env)).isOk());
  // The pipe becomes ready first, so its callback runs first in the step.
  ASSERT_EQ(write(p.write, "x", 1), 1);
  ASSERT_EQ(s.sig.fireSync(), ok(true));
  poll();
  ASSERT_TRUE(env->next);
  auto next = wait(env->next, seconds(2));
  pollFor(next);
  EXPECT_TRUE(next.completed());
  EXPECT_TRUE(unregisterAndCloseFd(p.read).isOk());
  close(p.write);
}

TEST(ThreadSignal, CloseUnregistersFromThisLoop) {
  auto s = ThreadSignalPtr::create().value();
  int fd = s->efd;
  ASSERT_EQ(s.fireSync(), ok(true));
  waitFor(s.wait());
  ASSERT_TRUE(contains(getThreadDispatcher(), fd));
  EXPECT_TRUE(s.close().isOk());
  EXPECT_FALSE(s);
  EXPECT_FALSE(contains(getThreadDispatcher(), fd));
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor still open";
}

TEST(ThreadSignal, CloseFailsAPendingWait) {
  auto s = ThreadSignalPtr::create().value();
  auto f = s.wait();
  ASSERT_TRUE(s.close().isOk());
  testing::step();
  ASSERT_TRUE(f.failed());
  EXPECT_EQ(errorMsg(f.error()), "ThreadSignalPtr closed while a wait was pending");
}

TEST(ThreadSignalDeathTest, Misuse) {
  EXPECT_DEATH((void)ThreadSignalPtr().fireSync(), "Use of an empty ThreadSignalPtr");
  EXPECT_DEATH((void)ThreadSignalPtr().wait(), "Use of an empty ThreadSignalPtr");
  // The second wait would take the watch from the first, which would never end.
  EXPECT_DEATH(
      {
        auto s = ThreadSignalPtr::create().value();
        auto first = s.wait();
        auto second = s.wait();
      },
      "ThreadSignalPtr.wait: the signal already has a pending wait on this loop");
}

TEST(ThreadSignal, WaitAfterAFinishedOneIsNoMisuse) {
  ScopedSignal s;
  auto first = s.sig.wait();
  first.cancelAndSchedule();  // ended by its holder; the watch is still there
  ASSERT_EQ(s.sig.fireSync(), ok(true));
  auto second = wait(s.sig.wait(), seconds(5));
  waitFor(second);
  EXPECT_TRUE(second.completed());
  expectNoReadWatch(s.sig);
}

TEST(ThreadSignalDeathTest, CreationWithoutDescriptorsIsAnError) {
  testing::expectInChild([] {
    testing::exhaustDescriptors();
    auto r = ThreadSignalPtr::create();
    return r.isErr() && r.error() == "Too many open files";
  });
}

// ---- between threads ----

// The node side of a request/acknowledge pair: takes each request from the
// slot, answers it, and stops at a negative one without answering.
Future<void> serveRequests(ThreadSignalPtr request, ThreadSignalPtr reply, const int* slot,
                           int* answer, int* served) {
  for (;;) {
    co_await request.wait();
    if (*slot < 0) break;
    *answer = *slot * 2;
    ++*served;
    auto fired = reply.fireSync();
    if (!fired.isOk() || !fired.value()) throw AsyncError("reply not fired");
  }
}

TEST(ThreadSignalCrossThread, HostWakesLoopCoroutineAndAwaitsTheReply) {
  auto request = ThreadSignalPtr::create().value();
  auto reply = ThreadSignalPtr::create().value();
  // The eventfd hands the slots over: written before a fire, read after the
  // wake-up it causes.
  int slot = 0, answer = 0, served = 0;
  bool watchLeft = true;
  std::thread node([&] {
    waitFor(serveRequests(request, reply, &slot, &answer, &served));
    SelectorKey* k = getThreadDispatcher().selector->find(request->efd);
    watchLeft = !k || k->data.reader.function || !k->events.empty();
    EXPECT_TRUE(request.close().isOk());
  });

  for (int i = 1; i <= 200; ++i) {
    slot = i;
    ASSERT_EQ(request.fireSync(), ok(true));
    ASSERT_EQ(reply.waitSync(seconds(5)), ok(true)) << "no reply to request " << i;
    ASSERT_EQ(answer, 2 * i);
  }
  // A request left unanswered: the host's wait ends at its limit.
  slot = -1;
  ASSERT_EQ(request.fireSync(), ok(true));
  EXPECT_EQ(reply.waitSync(milliseconds(20)), ok(false));
  node.join();
  EXPECT_EQ(served, 200);
  EXPECT_FALSE(watchLeft) << "the loop still watches the request signal";
  EXPECT_TRUE(reply.close().isOk());
}

TEST(ThreadSignalCrossThread, WaitSyncWithoutLimitIsWokenByAnotherThread) {
  ScopedSignal s;
  ThreadSignalPtr sig = s.sig;
  std::thread firer([sig] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sig.fireSync(), ok(true));
  });
  EXPECT_EQ(s.sig.waitSync(InfiniteDuration), ok(true));
  firer.join();
}

TEST(ThreadSignalCrossThread, FireWaitsUntilAnotherThreadMakesRoom) {
  ScopedSignal s;
  const uint64_t max = 0xfffffffffffffffe;
  ASSERT_EQ(write(s.sig->efd, &max, sizeof max), 8);
  ThreadSignalPtr sig = s.sig;
  std::thread firer([sig] { EXPECT_EQ(sig.fireSync(seconds(5)), ok(true)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(s.sig.waitSync(ZeroDuration), ok(true));  // takes the full count
  firer.join();
  EXPECT_EQ(s.sig.waitSync(ZeroDuration), ok(true));  // the waiting fire arrived
}

// A wait ended by its holder rather than by the signal or its cancel handler:
// its watch on the level-triggered eventfd must go with it, or every fire from
// the other thread leaves the loop spinning.
TEST(ThreadSignalCrossThread, AWaitEndedByItsHolderLeavesNoWatchBehind) {
  ScopedSignal s;
  for (bool failed : {false, true}) {
    auto f = s.sig.wait();
    if (failed)
      f.fail(AsyncError("given up"));
    else
      f.cancelAndSchedule();
    ThreadSignalPtr sig = s.sig;
    std::thread firer([sig] { EXPECT_EQ(sig.fireSync(), ok(true)); });
    firer.join();
    EXPECT_LE(testing::stepsFor(milliseconds(200)), 5) << "the loop spins on the fired signal";
    expectNoReadWatch(s.sig);
    EXPECT_EQ(s.sig.waitSync(ZeroDuration), ok(true)) << "the fire is left for the next wait";
  }
}

TEST(ThreadSignalCrossThread, CloseOnAThreadWithoutLoopMakesNone) {
  bool hadLoop = true;
  std::thread host([&] {
    auto s = ThreadSignalPtr::create().value();
    EXPECT_EQ(s.fireSync(), ok(true));
    EXPECT_EQ(s.waitSync(), ok(true));
    EXPECT_TRUE(s.close().isOk());
    hadLoop = hasThreadDispatcher();
  });
  host.join();
  EXPECT_FALSE(hadLoop);
}

}  // namespace
}  // namespace ravo
