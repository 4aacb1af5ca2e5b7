/*
 * Drives the calling thread's event loop one poll() at a time and checks which callbacks ran, in
 * what order, and what stayed registered. Callbacks in the fixture tests append a text to the
 * vector behind gOrder, which SetUp points at the fixture's own vector and TearDown sets back to
 * null. The loop belongs to the thread and outlives a test, so work or descriptors left behind
 * would show up in the next one. Misuse that ends the process runs in the child process of a death
 * test, away from the parent's loop.
 */
#include "dravent/asyncengine.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "dravent/loop_support.h"

namespace ravo {
namespace {

// Null outside a fixture test, so record and requeue may run only between SetUp and TearDown.
std::vector<std::string>* gOrder = nullptr;

// udata must point to a null-terminated string that is still alive when the loop runs the
// callback; the tests pass literals.
void record(RcObject*, void* udata) {
  gOrder->push_back(static_cast<const char*>(udata));
}
CallbackFunc rec() {
  return CallbackFunc(&record);
}
void noop(RcObject*, void*) {}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { gOrder = &order; }
  void TearDown() override {
    // A test that has already closed a descriptor stores -1 in its slot; closing the old number
    // again could hit a descriptor that has since reused it.
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    gOrder = nullptr;
  }
  // A connected socket pair; both ends closed at teardown.
  std::pair<int, int> socketPair() {
    int sv[2];
    // The ASSERT_ macros return without a value, so a helper that returns something has to use
    // EXPECT_.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    // Tests index this vector: for the first pair, fds[0] is the first end and fds[1] its peer.
    fds.push_back(sv[0]);
    fds.push_back(sv[1]);
    return {sv[0], sv[1]};
  }
  std::vector<std::string> order;
  std::vector<int> fds;
};

// The four sources are armed in the order reader, tick, timer, queued, which differs from the
// expected one, so a pass shows that the loop sets the order and not the calls.
TEST_F(DispatcherTest, StepOrderQueuedTimersDescriptorsTicks) {
  auto [a, b] = socketPair();
  ASSERT_TRUE(register2(a).isOk());
  ASSERT_TRUE(addReader2(a, rec(), (void*)"reader").isOk());
  ASSERT_EQ(write(b, "x", 1), 1);
  internalCallTick(InternalAsyncCallback{rec(), (void*)"tick"});
  (void)setTimer(now(), rec(), (void*)"timer");
  callSoon(rec(), (void*)"queued");
  poll();
  EXPECT_EQ(order, (std::vector<std::string>{"queued", "timer", "reader", "tick"}));
  ASSERT_TRUE(unregister2(a).isOk());
}

// A step with queued work skips the kernel only while nothing is watched; every
// change of interest (added, changed, withdrawn, unregistered while watched)
// must leave a watched descriptor's readiness served in such a step.
TEST_F(DispatcherTest, ReadinessIsServedBesideQueuedWorkAfterInterestChanges) {
  auto [a, b] = socketPair();
  auto [c, d] = socketPair();
  ASSERT_TRUE(register2(a).isOk());
  ASSERT_TRUE(register2(c).isOk());
  // Takes c from reader to reader and writer, back to reader, to nothing, to reader again, and
  // then unregisters it with that reader still set.
  ASSERT_TRUE(addReader2(c, CallbackFunc(&noop)).isOk());
  ASSERT_TRUE(addWriter2(c, CallbackFunc(&noop)).isOk());
  ASSERT_TRUE(removeWriter2(c).isOk());
  ASSERT_TRUE(removeReader2(c).isOk());
  ASSERT_TRUE(addReader2(c, CallbackFunc(&noop)).isOk());
  ASSERT_TRUE(unregister2(c).isOk());
  ASSERT_TRUE(addReader2(a, rec(), (void*)"reader").isOk());
  ASSERT_TRUE(removeReader2(a).isOk());
  ASSERT_TRUE(addReader2(a, rec(), (void*)"reader").isOk());
  ASSERT_TRUE(register2(c).isOk());  // idle: never in the epoll set
  ASSERT_TRUE(unregister2(c).isOk());
  ASSERT_EQ(write(b, "x", 1), 1);
  // The queued record is what makes this step a non-blocking one; without it poll() would wait in
  // the kernel and find the reader anyway.
  callSoon(rec(), (void*)"queued");
  poll();
  EXPECT_EQ(order, (std::vector<std::string>{"queued", "reader"}));
  ASSERT_TRUE(unregister2(a).isOk());
  // Nothing watched: a step with work queued still runs it.
  order.clear();
  callSoon(rec(), (void*)"queued");
  poll();
  EXPECT_EQ(order, (std::vector<std::string>{"queued"}));
}

TEST_F(DispatcherTest, TimerThatBecomesDueDuringTheWaitRunsBeforeTicks) {
  // A waiting tick does not shorten the wait, so timers have to be looked at again after it and
  // placed ahead of the tick.
  internalCallTick(InternalAsyncCallback{rec(), (void*)"tick"});
  (void)setTimer(fromNow(milliseconds(3)), rec(), (void*)"timer");
  poll();  // nothing else queued: waits about 3 ms, then the timer is due at t1
  EXPECT_EQ(order, (std::vector<std::string>{"timer", "tick"}));
}

void requeue(RcObject*, void* udata) {
  gOrder->push_back("again");
  // Stops after the second run, so that nothing is left queued for a later test.
  if (gOrder->size() < 2) callSoon(CallbackFunc(&requeue), udata);
}

TEST_F(DispatcherTest, RecordQueuedDuringAStepWaitsForTheNext) {
  callSoon(CallbackFunc(&requeue));
  poll();
  // A loop that drained its queue until empty would already show 2 here.
  EXPECT_EQ(order.size(), 1u);
  poll();
  EXPECT_EQ(order.size(), 2u);
}

void nestedPoll(RcObject*, void*) {
  (void)setTimer(now(), CallbackFunc(&noop));  // so that a nested step would not block
  poll();
}

TEST(DispatcherDeathTest, NestedPollIsADefect) {
  EXPECT_DEATH(
      {
        callSoon(CallbackFunc(&nestedPoll));
        poll();
      },
      "poll\\(\\) called from inside a loop step");
}

// Distances are rounded up to whole milliseconds: 3 ms and 1 ns gives 4, since waking at 3 would
// find the timer not yet due. Thirty days is 2592000000 ms, more than an int holds, so the
// distance is capped at 2147483646; the extra nanosecond then still rounds up by one, to
// 2147483647, without overflow.
TEST(Dispatcher, WaitTimeoutFromTimerDistance) {
  struct Case {
    Duration d;
    int ms;
  } cases[] = {{nanoseconds(400000), 1},
               {milliseconds(3), 3},
               {milliseconds(3) + nanoseconds(1), 4},
               {days(30), 2147483646},
               {days(30) + nanoseconds(1), 2147483647}};
  for (const auto& c : cases) {
    SCOPED_TRACE(toString(c.d));
    EXPECT_EQ(getAsyncTimestamp(c.d), c.ms);
  }
}

TEST_F(DispatcherTest, ClearedTimersNeverFireAndLeaveTheHeap) {
  auto t1 = setTimer(now(), rec(), (void*)"cleared");
  auto t2 = setTimer(fromNow(seconds(100)), rec(), (void*)"far");
  clearTimer(t1);
  clearTimer(t2);
  // Clearing the same timer twice must be harmless.
  clearTimer(t2);
  // With both timers cleared nothing would wake poll(), so a queued record keeps it from blocking.
  callSoon(CallbackFunc(&noop));
  poll();
  EXPECT_TRUE(order.empty());
  // The heap is the thread's, not the fixture's, so this also relies on earlier tests leaving no
  // timer armed.
  EXPECT_TRUE(getThreadDispatcher().timers.empty());

  auto fired = setTimer(now(), rec(), (void*)"fired");
  callSoon(CallbackFunc(&noop));
  poll();
  clearTimer(fired);  // after firing: no effect
  EXPECT_EQ(order, (std::vector<std::string>{"fired"}));
}

TEST(Dispatcher, ClearedTimersAreCompactedAwayUnderLoad) {
  std::vector<Rc<TimerCallback>> armed;
  for (int i = 0; i < 100000; ++i)
    armed.push_back(setTimer(fromNow(hours(1)), CallbackFunc(&noop)));
  for (auto& t : armed) clearTimer(t);
  // No poll() runs in this test, so clearTimer itself has to shed the cleared entries; otherwise
  // all 100000 would still be there.
  EXPECT_LT(getThreadDispatcher().timers.size(), 100u);
}

TEST_F(DispatcherTest, DescriptorRegistrationErrorsAndHangups) {
  auto [a, b] = socketPair();
  // The descriptor is open, yet the answer is EBADF, because it is not registered with the loop.
  EXPECT_EQ(addReader2(a, rec()).error().value, EBADF);
  EXPECT_EQ(removeWriter2(a).error().value, EBADF);
  ASSERT_TRUE(register2(a).isOk());
  EXPECT_TRUE(contains(getThreadDispatcher(), a));
  ASSERT_TRUE(addReader2(a, rec(), (void*)"reader").isOk());
  ASSERT_TRUE(addWriter2(a, rec(), (void*)"writer").isOk());
  // The socket has room to write, so a writer that survived its removal would appear in the order
  // below.
  ASSERT_TRUE(removeWriter2(a).isOk());
  // The peer shuts down its sending side: readable and hung up, only the reader runs.
  ASSERT_EQ(shutdown(b, SHUT_WR), 0);
  poll();
  EXPECT_EQ(order, (std::vector<std::string>{"reader"}));
  ASSERT_TRUE(unregister2(a).isOk());
  EXPECT_FALSE(contains(getThreadDispatcher(), a));
}

TEST_F(DispatcherTest, ErrorAloneQueuesReaderAndWriter) {
  auto [a, b] = socketPair();
  ASSERT_TRUE(register2(a).isOk());
  ASSERT_TRUE(addWriter2(a, rec(), (void*)"writer").isOk());
  ::close(b);
  // Already closed here, so teardown must skip it.
  fds[1] = -1;
  // Now the socket is writable-with-error; with a reader as well, EPOLLIN|EPOLLHUP
  // queues the reader and EPOLLOUT the writer.
  ASSERT_TRUE(addReader2(a, rec(), (void*)"reader").isOk());
  poll();
  // The writer was added first, but the reader still runs first, and both run in the one step.
  EXPECT_EQ(order, (std::vector<std::string>{"reader", "writer"}));
  ASSERT_TRUE(unregister2(a).isOk());
}

// A connected TCP pair on 127.0.0.1, non-blocking, with small kernel buffers so
// that a writer fills them quickly.
std::pair<int, int> tcpPair() {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back for connect.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), len), 0);
  EXPECT_EQ(listen(listener, 1), 0);
  EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  int a = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  EXPECT_EQ(setsockopt(a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  // The socket is still blocking, so the connection is made when this returns; the kernel
  // completes it through the listen backlog, before accept4 is called on this same thread.
  EXPECT_EQ(connect(a, reinterpret_cast<sockaddr*>(&sa), len), 0);
  int b = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_EQ(setsockopt(b, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  ::close(listener);
  // Only a becomes non-blocking; b stays blocking, and the draining loop in the half-close test
  // relies on that.
  EXPECT_EQ(fcntl(a, F_SETFL, O_NONBLOCK), 0);
  return {a, b};
}

struct WriterCount {
  int runs = 0;
};
void countRun(RcObject*, void* udata) {
  ++static_cast<WriterCount*>(udata)->runs;
}

// The peer half-closes and stops reading while our writer waits for room: the
// peer's end of stream concerns readers only, so the waiting writer must cost
// nothing until the peer reads or resets.
TEST_F(DispatcherTest, HalfClosedPeerThatStopsReadingLeavesAWaitingWriterIdle) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "the peer resets" : "the peer reads");
    auto [a, b] = tcpPair();
    // Only a is left to teardown, as both branches below close b themselves.
    fds.push_back(a);
    std::vector<char> chunk(65536, 'x');
    size_t queued = 0;
    // Fills the buffers until send reports EAGAIN, so the writer has no room when it is added;
    // queued remembers how much the peer must read later.
    for (ssize_t n; (n = send(a, chunk.data(), chunk.size(), MSG_NOSIGNAL)) > 0;) queued += n;
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(shutdown(b, SHUT_WR), 0);
    WriterCount writer;
    ASSERT_TRUE(register2(a).isOk());
    ASSERT_TRUE(addWriter2(a, CallbackFunc(&countRun), &writer).isOk());

    // An idle loop passes the second in a few steps, while one woken again and again by the
    // half-close would take far more than three.
    EXPECT_LE(testing::stepsFor(milliseconds(1000)), 3)
        << "the loop spins on the peer's end of stream";
    EXPECT_EQ(writer.runs, 0);

    if (reset) {
      // Lingering with a zero time makes close send a reset instead of an orderly end.
      linger hard{1, 0};
      ASSERT_EQ(setsockopt(b, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
      ::close(b);
    } else {
      std::vector<char> sink(queued);
      size_t got = 0;
      // One recv may return only part of the data, so this reads on until everything sent has been
      // taken and a has room again.
      while (got < queued) {
        ssize_t n = recv(b, sink.data(), sink.size(), 0);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
      }
      ::close(b);
    }
    (void)testing::stepsFor(milliseconds(50));
    EXPECT_GE(writer.runs, 1) << "the writer is woken once the peer reads or resets";
    ssize_t n = send(a, chunk.data(), 1, MSG_NOSIGNAL);
    // The call that first meets the reset gets ECONNRESET, a later one EPIPE, so either is
    // accepted.
    if (reset)
      EXPECT_TRUE(n == -1 && (errno == ECONNRESET || errno == EPIPE)) << n << " " << errno;
    else
      EXPECT_EQ(n, 1);
    ASSERT_TRUE(unregister2(a).isOk());
  }
}

// The result travels as a number inside the pointer: 0 for success, otherwise an errno value.
void afterClose(RcObject*, void* code) {
  gOrder->push_back("after:" + std::to_string(codeFromPointer(code)));
}

TEST_F(DispatcherTest, CloseSocketRunsTheReaderOnceMoreThenCloses) {
  auto [a, b] = socketPair();
  (void)b;
  ASSERT_TRUE(register2(a).isOk());
  ASSERT_TRUE(addReader2(a, rec(), (void*)"reader").isOk());
  // Nothing was written to the pair, so the reader runs only because closeSocket queues it, ahead
  // of the close callback.
  closeSocket(a, CallbackFunc(&afterClose));
  // The loop now closes this descriptor, so teardown must not.
  fds[0] = -1;
  poll();
  EXPECT_EQ(order, (std::vector<std::string>{"reader", "after:0"}));
  EXPECT_FALSE(contains(getThreadDispatcher(), a));
  EXPECT_EQ(fcntl(a, F_GETFD), -1) << "the descriptor is closed";
}

TEST_F(DispatcherTest, CloseSocketOfUnregisteredDescriptorReportsEbadf) {
  auto [a, b] = socketPair();
  (void)b;
  closeSocket(a, CallbackFunc(&afterClose));
  poll();
  EXPECT_EQ(order, (std::vector<std::string>{"after:" + std::to_string(EBADF)}));
  // A refused close leaves ownership with the caller, so the slot in fds is kept for teardown.
  EXPECT_NE(fcntl(a, F_GETFD), -1) << "the descriptor stays open";
}

// Each statement runs in a child of its own, so the registration made in the first is not seen by
// the others.
TEST(DispatcherDeathTest, MisuseTexts) {
  EXPECT_DEATH(
      {
        int sv[2];
        (void)socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        (void)register2(sv[0]);
        (void)register2(sv[0]);
      },
      "Descriptor \\[[0-9]+\\] is already registered in the selector!");
  EXPECT_DEATH((void)unregister2(1000), "Descriptor \\[1000\\] is not registered in the selector!");
  EXPECT_DEATH((void)unregisterAndCloseFd(-1), "unregisterAndCloseFd");
  EXPECT_DEATH(callSoon(CallbackFunc()), "callSoon with an empty callback");
}

}  // namespace
}  // namespace ravo

namespace ravo {
namespace {

size_t openDescriptors() {
  size_t n = 0;
  // Probing with F_GETFD changes nothing; numbers from 4096 up are not counted.
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) ++n;
  return n;
}

// Each thread exits with an hour-long timer still pending. A dispatcher that was not freed would
// leave its epoll descriptor open, so three leaks would raise the count by at least 3.
TEST(DispatcherCrossThread, ADispatcherIsFreedWhenItsThreadExits) {
  size_t before = openDescriptors();
  for (int i = 0; i < 3; ++i) {
    std::thread t([] {
      (void)setTimer(fromNow(hours(1)), CallbackFunc(&noop));
      // Without a queued record poll() would wait for the timer, an hour away.
      callSoon(CallbackFunc(&noop));
      poll();
    });
    t.join();
  }
  EXPECT_EQ(openDescriptors(), before) << "each thread's epoll descriptor is closed at its exit";
}

// A thread-local made before the thread's loop is destroyed after it; one that
// still uses the loop then must not get a new one built into freed storage.
struct LateLoopUser {
  // Stays false unless a test sets it, so the destructor leaves the loop alone on other threads.
  bool armed = false;
  ~LateLoopUser() {
    if (armed) callSoon(CallbackFunc(&noop));
  }
};
thread_local LateLoopUser tLateUser;

TEST(DispatcherDeathTest, LoopAskedForAfterTheThreadFreedItIsADefect) {
  EXPECT_DEATH(
      {
        std::thread t([] {
          // This first use constructs the object before the loop exists. Thread-locals are
          // destroyed in reverse order, so swapping these two lines would let the destructor run
          // while the loop is still alive, and nothing would die.
          tLateUser.armed = true;
          (void)getThreadDispatcher();  // the loop is made after the late user
        });
        t.join();
      },
      "The thread's dispatcher was asked for after the thread's exit had freed it");
}

// Without the flag, a program started by exec would inherit the epoll descriptor.
TEST(Dispatcher, EpollDescriptorIsCloseOnExec) {
  int fd = getThreadDispatcher().selector->epollFd();
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace ravo
