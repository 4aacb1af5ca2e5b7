/*
 * Tests the context that owns a worker thread, a one-request hand-off slot, a watchdog and the
 * host's event sink. A fake handler stands in for the node: the topic of a relay request tells it
 * to answer, fail, throw, sleep or block the worker. A test sends requests from its own or extra
 * threads, collects answers under a lock, and compares codes, texts, order and counts. Later parts
 * replace the handler with a fake node for create, start and stop, or replace the acknowledgement
 * wait. Gates and answers are declared before the context, so callbacks made during destruction
 * still find them.
 */
#include "library/ravo_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "dravent/asyncfutures.h"
#include "foundation/quillspire/log_test_support.h"
#include "libp2p/utils/heap_support.h"
#include "library/ravo_thread_requests/dispatch.h"
#include "library/ravo_thread_requests/requests/node_lifecycle_request.h"
#include "library/ravo_thread_requests/requests/protocols/relay_request.h"

namespace ravo::library {
namespace {

using namespace std::chrono_literals;
using ravo::testing::LogCapture;

// Every answer a callback got, with a waiter for a count of them.
struct Answers {
  struct Answer {
    int code;
    // Kept apart from the text, since a null message and an empty one both store an empty string.
    bool nullText;
    std::string text;
    // The thread that ran the callback, which lets a test tell the worker from the caller.
    std::thread::id thread;
  };
  // Guards the list. Tests also read it directly, once the answers they expect have come.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Answer> got;

  // The user pointer of one call among several: its answers are marked.
  struct Tagged {
    // Must stay at a fixed address until the answer arrives, since the callback receives a pointer
    // to it.
    Answers* answers;
    std::string tag;
  };

  void add(int code, const char* msg, size_t len, const std::string& tag = {}) {
    std::string text = msg ? std::string(msg, len) : std::string();
    std::lock_guard l(m);
    // A tagged answer reads "tag code text", so a successful start with no text is stored as
    // "start 0 " with the trailing space.
    if (!tag.empty()) text = tag + " " + std::to_string(code) + " " + text;
    got.push_back({code, msg == nullptr, text, std::this_thread::get_id()});
    cv.notify_all();
  }
  static void cb(int code, const char* msg, size_t len, void* ud) {
    static_cast<Answers*>(ud)->add(code, msg, len);
  }
  static void taggedCb(int code, const char* msg, size_t len, void* ud) {
    auto* t = static_cast<Tagged*>(ud);
    t->answers->add(code, msg, len, t->tag);
  }
  std::vector<std::string> texts() {
    std::lock_guard l(m);
    std::vector<std::string> out;
    for (const auto& g : got) out.push_back(g.text);
    return out;
  }
  // Returns true once at least n answers have come. More also pass, so tests that need an exact
  // number check the count too.
  bool waitFor(size_t n, std::chrono::milliseconds limit = 5000ms) {
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] { return got.size() >= n; });
  }
  size_t count() {
    std::lock_guard l(m);
    return got.size();
  }
};

// A relay request whose topic tells the fake handler what to do.
std::unique_ptr<RequestContent> relay(std::string topic) {
  auto r = std::make_unique<RelayRequest>();
  r->pubsubTopic = std::move(topic);
  return r;
}

// Tells when a thread got to a point, and holds the worker's thread there
// inside a request (the "hold" topic) until the test opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  // Both flags stay set once set, so a thread that arrives late does not miss the wake-up.
  bool entered = false;
  bool opened = false;

  void enter() {
    std::lock_guard l(m);
    entered = true;
    cv.notify_all();
  }
  void enterAndWait() {
    enter();
    std::unique_lock l(m);
    // The limit frees the worker after 30 s if a test never opens the gate, so a failed test does
    // not hang in destruction.
    cv.wait_for(l, 30s, [&] { return opened; });
  }
  bool waitEntered() {
    std::unique_lock l(m);
    return cv.wait_for(l, 10s, [&] { return entered; });
  }
  void open() {
    std::lock_guard l(m);
    opened = true;
    cv.notify_all();
  }
};
// Set by a test before it sends a "hold" request and reset after the context is gone. The handler
// dereferences it on the worker without a null check.
Gate* holdGate = nullptr;

// Runs as a coroutine on the worker. A co_await lets the worker serve other requests meanwhile,
// while the gate under "hold" blocks the thread itself.
Future<RequestResult> fakeHandler(RavoThreadRequest& req, NodeSlot&, RavoContext&) {
  // Types other than RELAY answer with empty text at once, without looking at the content.
  if (req.reqType != RequestType::RELAY) co_return ok(std::string());
  const std::string topic = static_cast<RelayRequest&>(*req.reqContent).pubsubTopic;
  if (topic == "fail") co_return err(std::string("it failed"));
  // The explicit length keeps the zero byte inside the string; from a plain literal the string
  // would already end at "ab".
  if (topic == "zero") co_return ok(std::string("ab\0cd", 5));
  // Thrown inside a coroutine, so it ends up in the returned future instead of leaving this call.
  if (topic == "throw") throw ValueError("handler threw");
  if (topic == "slow") co_await sleepAsync(milliseconds(200));
  if (topic == "forever") co_await sleepAsync(seconds(3600));
  if (topic == "hold") {
    // Suspends first, so that the hand-off can finish and sendRequest return. Blocking at once
    // would hold the test's thread as well, and it is the one that opens the gate.
    co_await sleepAsync(milliseconds(1));
    holdGate->enterAndWait();
  }
  co_return ok("done " + topic);
}

// Owns a context for the length of a scope. A test that destroys the context itself must set the
// pointer to null, or the destructor would destroy it a second time.
struct Ctx {
  RavoContext* ctx;
  explicit Ctx(ContextTimings t = {}, RequestHandler handler = &fakeHandler,
               SlotStopper stopper = {}) {
    ContextOptions o;
    o.timings = t;
    o.handler = std::move(handler);
    o.stopSlot = std::move(stopper);
    // Creation is taken to succeed, since value() is called without a check.
    ctx = RavoContext::create(std::move(o)).value();
  }
  ~Ctx() {
    if (ctx) {
      EXPECT_TRUE(RavoContext::destroy(ctx).isOk());
    }
  }
};

TEST(RavoContext, NoWaitRequestAnswersBeforeTheHandOffReturns) {
  Answers a;
  Ctx c;
  ASSERT_TRUE(c.ctx->sendRequest(RequestType::RELAY, relay("t"), &Answers::cb, &a).isOk());
  // No wait here on purpose: a handler that never suspends must have answered before sendRequest
  // returned.
  ASSERT_EQ(a.count(), 1u);
  EXPECT_EQ(a.got[0].code, RESULT_OK);
  EXPECT_EQ(a.got[0].text, "done t");
  // The answer comes on the context's worker even though the caller was held until it was there.
  EXPECT_NE(a.got[0].thread, std::this_thread::get_id());
}

// Covers how a handler's result becomes an answer. Text is cut at the first zero byte, so "ab\0cd"
// arrives as "ab", and a returned error and a thrown one get the same prefix.
TEST(RavoContext, DeliversResultsByTheirRules) {
  struct Case {
    std::string topic;
    int code;
    std::string text;
  } cases[] = {
      {"empty", RESULT_OK, ""},
      {"zero", RESULT_OK, "ab"},
      {"fail", RESULT_ERROR, "libravo error: handleRes fireSyncRes error: it failed"},
      {"throw", RESULT_ERROR, "libravo error: handleRes fireSyncRes error: handler threw"},
  };
  Ctx c;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.topic);
    Answers a;
    auto content = k.topic == "empty"
                       ? std::unique_ptr<RequestContent>(std::make_unique<RelayRequest>())
                       : relay(k.topic);
    // "empty" goes out as DEBUG because the fake handler answers that type with an empty string;
    // as RELAY it would give "done " and the topic.
    RequestType type = k.topic == "empty" ? RequestType::DEBUG : RequestType::RELAY;
    ASSERT_TRUE(c.ctx->sendRequest(type, std::move(content), &Answers::cb, &a).isOk());
    ASSERT_TRUE(a.waitFor(1));
    EXPECT_EQ(a.got[0].code, k.code);
    EXPECT_EQ(a.got[0].text, k.text);
    // Hosts must get a pointer to empty text rather than null, even when there is nothing to say.
    EXPECT_FALSE(a.got[0].nullText);
  }
}

TEST(RavoContext, ALaterQuickRequestAnswersFirst) {
  Answers a;
  Ctx c;
  // This handler sleeps 200 ms in a co_await, which leaves the worker free to take the second
  // request and answer it first.
  ASSERT_TRUE(c.ctx->sendRequest(RequestType::RELAY, relay("slow"), &Answers::cb, &a).isOk());
  ASSERT_TRUE(c.ctx->sendRequest(RequestType::RELAY, relay("quick"), &Answers::cb, &a).isOk());
  ASSERT_TRUE(a.waitFor(2));
  EXPECT_EQ(a.got[0].text, "done quick");
  EXPECT_EQ(a.got[1].text, "done slow");
}

TEST(RavoContext, CrossThreadHostThreadsTakeTurns) {
  Answers a;
  Ctx c;
  // 8 threads with 50 calls each make 400 answers, all pushed through one hand-off slot.
  constexpr int kThreads = 8, kCalls = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i)
        EXPECT_TRUE(c.ctx->sendRequest(RequestType::RELAY, relay("x"), &Answers::cb, &a).isOk());
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(a.waitFor(kThreads * kCalls));
  // waitFor also accepts a surplus, so this catches a request that was answered twice.
  EXPECT_EQ(a.count(), size_t{kThreads * kCalls});
  for (const auto& g : a.got) EXPECT_EQ(g.text, "done x");
}

// A callback on the worker that calls in again, and one that tries to destroy.
struct Reentry {
  // The callback reads this pointer on the worker while the test's thread waits for done.
  RavoContext* ctx;
  Answers inner;
  std::string destroyText;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

// A callback runs on the worker, so a nested send must not wait for that same thread to take the
// request, and a destroy would have to wait for the thread it runs on. The first therefore has to
// work and the second has to return an error.
TEST(RavoContext, CallsFromAWorkerCallbackRunAndDestroyIsRefused) {
  Ctx c;
  Reentry r{c.ctx, {}, {}, {}, {}, false};
  auto cb = [](int, const char*, size_t, void* ud) {
    auto* r = static_cast<Reentry*>(ud);
    EXPECT_TRUE(
        r->ctx->sendRequest(RequestType::RELAY, relay("inner"), &Answers::cb, &r->inner).isOk());
    auto d = RavoContext::destroy(r->ctx);
    // Taken after the nested calls and not around them, so the lock just covers the fields the
    // test's thread reads.
    std::lock_guard l(r->m);
    r->destroyText = d.isErr() ? d.error() : "destroyed";
    r->done = true;
    r->cv.notify_all();
  };
  ASSERT_TRUE(c.ctx->sendRequest(RequestType::RELAY, relay("outer"), cb, &r).isOk());
  {
    std::unique_lock l(r.m);
    // Waits for the callback's last step, as r must not go out of scope while the worker still
    // uses it.
    ASSERT_TRUE(r.cv.wait_for(l, 5s, [&] { return r.done; }));
  }
  EXPECT_EQ(r.destroyText, "ravo_destroy called from a callback of its own context");
  ASSERT_TRUE(r.inner.waitFor(1));
  EXPECT_EQ(r.inner.got[0].text, "done inner");
}

// A watchdog that probes within a test's time.
ContextTimings quickWatchdog() {
  // The first probe comes after 50 ms, then one each 100 ms, and a probe left unanswered for 200
  // ms counts as a stall.
  ContextTimings t;
  t.watchdogStartDelay = milliseconds(50);
  t.watchdogPeriod = milliseconds(100);
  t.probeWait = milliseconds(200);
  return t;
}

constexpr const char* kNotResponding = R"({"eventType":"ravo_not_responding"})";

// The worker is held inside a request until the watchdog has found it stalled
// twice, however long a busy machine makes that take.
TEST(RavoContext, CrossThreadStalledWorkerRaisesNotRespondingAndRefusesCalls) {
  Gate gate;
  holdGate = &gate;
  Answers events, stall, during;
  {
    Ctx c(quickWatchdog());
    c.ctx->setEventSink(&Answers::cb, &events);
    ASSERT_TRUE(c.ctx->sendRequest(RequestType::RELAY, relay("hold"), &Answers::cb, &stall).isOk());
    ASSERT_TRUE(gate.waitEntered());
    // Stored instead of asserted. A failed assertion here would leave the scope with the gate
    // closed, and destruction would meet a worker that is still blocked.
    const bool raised = events.waitFor(2, 20s);
    // The probe that found the worker stalled stays in the slot.
    auto refused = c.ctx->sendRequest(RequestType::RELAY, relay("x"), &Answers::cb, &during);
    gate.open();
    ASSERT_TRUE(raised) << "no event for a worker stalled for 20 s";
    ASSERT_TRUE(refused.isErr());
    EXPECT_EQ(refused.error(), "Couldn't send a request to the ravo thread: RELAY");
    ASSERT_TRUE(stall.waitFor(1));
    for (const auto& e : events.texts()) EXPECT_EQ(e, kNotResponding);
    // Once the worker runs again the probes are taken and the events stop.
    std::this_thread::sleep_for(500ms);
    size_t later = events.count();
    // Four watchdog periods of 100 ms, enough for a further report to show if the stall were still
    // seen.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(events.count(), later);
    // The refused request was reported through the return value, so its callback must stay unused.
    EXPECT_EQ(during.count(), 0u);
  }
  holdGate = nullptr;
}

TEST(RavoContext, DestroyAnswersPendingRequestsAndFreesEveryRecord) {
  // The counter is static and shared by all contexts, so the test compares with its starting value
  // and not with zero.
  int64_t before = RavoThreadRequest::live();
  Answers a;
  {
    Ctx c;
    // Three requests show that the drain limit is spent once for all of them together and not once
    // for each.
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(
          c.ctx->sendRequest(RequestType::RELAY, relay("forever"), &Answers::cb, &a).isOk());
    EXPECT_EQ(RavoThreadRequest::live(), before + 3);
    // The requests never end: destroy waits out its drain limit (1 s) once
    // and answers them, where waiting for them would never return. The bound
    // is far above one limit, which a loaded machine can stretch.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(RavoContext::destroy(c.ctx).isOk());
    // Tells the wrapper's destructor that the context is gone.
    c.ctx = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              5 * std::chrono::nanoseconds(nanoseconds(ContextTimings{}.drainLimit)));
  }
  // Read without waiting: the pending callbacks must have run before destroy returned.
  ASSERT_EQ(a.count(), 3u);
  for (const auto& g : a.got) {
    EXPECT_EQ(g.code, RESULT_ERROR);
    EXPECT_EQ(g.text, "libravo error: context destroyed");
  }
  // The records of requests that never finished must be freed as well.
  EXPECT_EQ(RavoThreadRequest::live(), before);
}

TEST(RavoContext, DestroyIsPromptSoonAfterCreation) {
  // Destroys once immediately and once after a second, when the watchdog has surely begun its
  // delay.
  for (auto wait : {0ms, 1000ms}) {
    RavoContext* ctx = RavoContext::create().value();
    std::this_thread::sleep_for(wait);
    // The watchdog is still in its start delay (10 s): a destroy that slept
    // it out, instead of waking it, would take several seconds.
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(RavoContext::destroy(ctx).isOk());
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::nanoseconds(nanoseconds(ContextTimings{}.watchdogStartDelay)) / 2);
  }
}

// The records of a host that set no event callback, among `lines`.
std::vector<std::string> nilSinkRecords(const LogCapture& capture) {
  std::vector<std::string> out;
  // Matches on the message field of each JSON log line, so unrelated records don't disturb the
  // counts.
  for (const auto& line : capture.json())
    if (line.find("\"msg\":\"eventCallback is nil\"") != std::string::npos) out.push_back(line);
  return out;
}

TEST(RavoContext, EventsWithoutACallbackAreOnlyLoggedAndReplacedSinksWinWhole) {
  LogCapture capture;
  // The record must still be visible when nothing below ERROR is logged.
  setLogLevel(LogLevel::ERROR);
  Ctx c, other;
  // A host without a callback, under a churn of events: one record for the
  // context, naming the first raiser, and one for the other context.
  for (int i = 0; i < 200; ++i)
    c.ctx->raiseEvent(i % 2 ? "onConnectionChange" : "onReceivedMessage",
                      [] { return std::string("x"); });
  auto records = nilSinkRecords(capture);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("\"raiser\":\"onReceivedMessage\""), std::string::npos) << records[0];
  // The once-only rule is kept per context: this one logs its own first record, and its second
  // event logs none.
  other.ctx->raiseEvent("onConnectionChange", [] { return std::string("x"); });
  other.ctx->raiseEvent("onConnectionChange", [] { return std::string("x"); });
  EXPECT_EQ(nilSinkRecords(capture).size(), 2u);
  Answers first, second;
  c.ctx->setEventSink(&Answers::cb, &first);
  c.ctx->raiseEvent("onReceivedMessage", [] { return std::string("one"); });
  c.ctx->setEventSink(&Answers::cb, &second);
  c.ctx->raiseEvent("onReceivedMessage", [] { return std::string("two"); });
  // The event's text is built by this function. When it throws, the sink gets an error answer
  // naming the event, and raiseEvent itself does not throw.
  c.ctx->raiseEvent("onReceivedMessage", []() -> std::string { throw ValueError("bad"); });
  // Still one after the sink was replaced: the later events went to the second alone. The counts
  // need no wait because raiseEvent calls the sink before it returns.
  ASSERT_EQ(first.count(), 1u);
  EXPECT_EQ(first.got[0].text, "one");
  ASSERT_EQ(second.count(), 2u);
  EXPECT_EQ(second.got[0].text, "two");
  EXPECT_EQ(second.got[1].code, RESULT_ERROR);
  EXPECT_EQ(second.got[1].text, "Exception onReceivedMessage when calling 'eventCallBack': bad");
  // A sink taken away again: the context has logged its record already.
  c.ctx->setEventSink(nullptr, nullptr);
  c.ctx->raiseEvent("onReceivedMessage", [] { return std::string("x"); });
  EXPECT_EQ(nilSinkRecords(capture).size(), 2u);
}

// ---- the lifecycle requests of one context ----

std::unique_ptr<RequestContent> lifecycle(NodeLifecycleOp op) {
  auto r = std::make_unique<NodeLifecycleRequest>();
  r->operation = op;
  return r;
}

const char* tagOf(NodeLifecycleOp op) {
  switch (op) {
    case NodeLifecycleOp::CREATE_NODE:
      return "create";
    case NodeLifecycleOp::START_NODE:
      return "start";
    case NodeLifecycleOp::STOP_NODE:
      return "stop";
  }
  // Reached just for a value outside the enumeration, as each case above returns.
  return "?";
}

// The node behind the lifecycle requests: its creation and start wait, and it
// counts the lifecycle handlers that run at once. Touched on the worker only;
// the test reads it after the answers came.
struct FakeNode {
  // A wait here is a co_await, so the worker goes on with other requests during it and the wait
  // can be cancelled.
  Duration createWait = milliseconds(100);
  Duration startWait = ZeroDuration;
  // True by default so that a test can send a start without a creation before it.
  bool created = true;
  bool running = false;
  // Counts starts that got past the "already running" check, whether or not they finished.
  int fullStarts = 0;
  int active = 0;
  int maxActive = 0;
  // -1 means that the stopper has not run; otherwise it is the number of handlers still active at
  // that moment.
  int activeAtDestroy = -1;

  Future<RequestResult> run(NodeLifecycleOp op) {
    maxActive = std::max(maxActive, ++active);
    // Lowers the count on each way out: a normal return, an early error, or a cancellation during
    // a sleep. A decrement at the end of the function would miss the last two.
    struct Leave {
      int& n;
      ~Leave() { --n; }
    } leave{active};
    switch (op) {
      case NodeLifecycleOp::CREATE_NODE:
        co_await sleepAsync(createWait);
        // Set after the wait, so a creation that is cancelled leaves the node not created.
        created = true;
        break;
      case NodeLifecycleOp::START_NODE:
        if (!created) co_return err(std::string(kNodeNotInitialized));
        // A start on a running node succeeds without doing the work again.
        if (running) break;
        // Counted before the wait, so a start that a stop ends is included.
        ++fullStarts;
        co_await sleepAsync(startWait);
        running = true;
        break;
      case NodeLifecycleOp::STOP_NODE:
        running = false;
        break;
    }
    co_return ok(std::string());
  }
  RequestHandler handler() {
    return [this](RavoThreadRequest& req, NodeSlot& slot, RavoContext& ctx) {
      // Requests other than lifecycle ones keep the topic behaviour of the fake handler.
      if (req.reqType != RequestType::LIFECYCLE) return fakeHandler(req, slot, ctx);
      return run(static_cast<NodeLifecycleRequest&>(*req.reqContent).operation);
    };
  }
  // What destruction runs to stop the node.
  SlotStopper stopper() {
    return [this](NodeSlot&) {
      // Recorded first, to show whether destruction had ended the running handlers before it
      // stopped the node.
      activeAtDestroy = active;
      running = false;
      return Future<void>::completedVoid();
    };
  }
};

// Each row sends its operations back to back and compares all answers in order. In "a stop ends
// every start before it", the first start enters the node and sleeps for an hour, the second waits
// behind it without entering, and the stop ends both: two errors, then "stop 0 ", with one full
// start and never two handlers at once.
TEST(RavoContext, LifecycleRequestsTakeEffectInTheOrderMade) {
  using enum NodeLifecycleOp;
  // The leading 1 is the answer's code as the tagged callback writes it in front of the text.
  const std::string ended =
      "1 libravo error: handleRes fireSyncRes error: start ended by a stop request";
  struct Row {
    const char* name;
    bool created;
    Duration startWait;
    // Operations and answers need not pair up by time in general, but here each row expects the
    // answers in the order of sending.
    std::vector<NodeLifecycleOp> ops;
    std::vector<std::string> answers;
    bool running;
    int fullStarts;
    Duration createWait = milliseconds(100);
  } rows[] = {
      {"a stop ends a start that waits", true, seconds(3600), {START_NODE, STOP_NODE},
       {"start " + ended, "stop 0 "}, false, 1},
      {"a second start finds the node running", true, milliseconds(100),
       {START_NODE, START_NODE}, {"start 0 ", "start 0 "}, true, 1},
      {"a start waits for the creation", false, ZeroDuration, {CREATE_NODE, START_NODE},
       {"create 0 ", "start 0 "}, true, 1},
      {"a stop ends every start before it", true, seconds(3600),
       {START_NODE, START_NODE, STOP_NODE}, {"start " + ended, "start " + ended, "stop 0 "},
       false, 1},
      {"a stop ends a creation that waits", false, ZeroDuration, {CREATE_NODE, STOP_NODE},
       {"create 1 libravo error: handleRes fireSyncRes error: node creation cancelled by a stop "
        "request",
        "stop 0 "},
       false, 0, seconds(3600)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeNode node;
    node.created = row.created;
    node.startWait = row.startWait;
    node.createWait = row.createWait;
    Answers a;
    std::vector<Answers::Tagged> tags;
    // Filled completely before the first send, because the callbacks get pointers to the elements
    // and a growing vector would move them.
    for (auto op : row.ops) tags.push_back({&a, tagOf(op)});
    {
      Ctx c({}, node.handler());
      for (size_t i = 0; i < row.ops.size(); ++i)
        ASSERT_TRUE(c.ctx->sendRequest(RequestType::LIFECYCLE, lifecycle(row.ops[i]),
                                       &Answers::taggedCb, &tags[i])
                        .isOk());
      EXPECT_TRUE(a.waitFor(row.ops.size()));
      // The tag in each text makes this a check of the order as well as of the results.
      EXPECT_EQ(a.texts(), row.answers);
    }
    EXPECT_EQ(node.running, row.running);
    EXPECT_EQ(node.fullStarts, row.fullStarts);
    // Read after the context is destroyed. One means that no two lifecycle handlers overlapped,
    // even while one of them slept.
    EXPECT_EQ(node.maxActive, 1);
  }
}

TEST(RavoContext, OtherRequestsRunDuringAStartThatDestructionEndsBeforeTheNodeStops) {
  FakeNode node;
  // An hour, so nothing but the destruction can end this start within the test.
  node.startWait = seconds(3600);
  Answers a;
  Answers::Tagged start{&a, "start"}, relayed{&a, "relay"};
  {
    Ctx c({}, node.handler(), node.stopper());
    ASSERT_TRUE(c.ctx
                    ->sendRequest(RequestType::LIFECYCLE, lifecycle(NodeLifecycleOp::START_NODE),
                                  &Answers::taggedCb, &start)
                    .isOk());
    ASSERT_TRUE(
        c.ctx->sendRequest(RequestType::RELAY, relay("t"), &Answers::taggedCb, &relayed).isOk());
    // The relay request is answered while the start sleeps, and the start has no answer yet.
    EXPECT_EQ(a.texts(), std::vector<std::string>{"relay 0 done t"});
    ASSERT_TRUE(RavoContext::destroy(c.ctx).isOk());
    c.ctx = nullptr;
  }
  EXPECT_EQ(a.texts(),
            (std::vector<std::string>{"relay 0 done t",
                                      "start 1 libravo error: context destroyed"}));
  // Zero shows that the start had been unwound before the node was stopped; 1 would mean it was
  // still running, and -1 that the stopper never ran.
  EXPECT_EQ(node.activeAtDestroy, 0);
}

// A creation that waits on a remote endpoint does not hold destruction: it is
// answered and ended like a start.
TEST(RavoContext, DestructionEndsACreationThatWaits) {
  FakeNode node;
  node.created = false;
  node.createWait = seconds(3600);
  Answers a;
  {
    Ctx c({}, node.handler(), node.stopper());
    ASSERT_TRUE(c.ctx
                    ->sendRequest(RequestType::LIFECYCLE, lifecycle(NodeLifecycleOp::CREATE_NODE),
                                  &Answers::cb, &a)
                    .isOk());
    ASSERT_TRUE(RavoContext::destroy(c.ctx).isOk());
    c.ctx = nullptr;
  }
  // Sent with the untagged callback, so the text carries neither tag nor code.
  EXPECT_EQ(a.texts(), std::vector<std::string>{"libravo error: context destroyed"});
  // The handler was ended in its sleep, before the line that marks the node as created.
  EXPECT_FALSE(node.created);
  EXPECT_EQ(node.activeAtDestroy, 0);
}

// A hand-off whose acknowledgement cannot be waited for fails to the caller,
// who answers it; the worker must not answer the same request again.
TEST(RavoContext, CrossThreadAFailedAcknowledgementWaitAnswersOnce) {
  Gate gate;
  holdGate = &gate;
  // Atomic because the test's thread switches it while the wait function may be read from another
  // thread.
  std::atomic<bool> failWait{false};
  Answers held, refused;
  {
    ContextOptions o;
    o.handler = &fakeHandler;
    // Replaces the wait for the worker's acknowledgement. It reports false after 1 ms, and the
    // hand-offs before and after the failure still succeed, so false alone does not fail a send.
    o.receivedWait = [&](Duration) -> Result<bool, std::string> {
      if (failWait.load()) return err(std::string("the signal failed"));
      std::this_thread::sleep_for(1ms);
      return ok(false);
    };
    RavoContext* ctx = RavoContext::create(std::move(o)).value();
    ASSERT_TRUE(ctx->sendRequest(RequestType::RELAY, relay("hold"), &Answers::cb, &held).isOk());
    ASSERT_TRUE(gate.waitEntered());
    // Switched on after the worker is blocked in the gate, so the next request can't be taken
    // before its wait fails.
    failWait = true;
    auto sent = ctx->sendRequest(RequestType::RELAY, relay("t"), &Answers::cb, &refused);
    // Opened before the assertions, so the worker is free whatever they find.
    gate.open();
    ASSERT_TRUE(sent.isErr());
    EXPECT_EQ(sent.error(), "Couldn't receive reqReceivedSignal signal");
    EXPECT_TRUE(held.waitFor(1));
    failWait = false;
    // Another request after it: the worker has passed the slot's wake-up.
    Answers after;
    // Its success also shows that the failed hand-off did not leave the slot unusable.
    ASSERT_TRUE(ctx->sendRequest(RequestType::RELAY, relay("u"), &Answers::cb, &after).isOk());
    EXPECT_TRUE(after.waitFor(1));
    ASSERT_TRUE(RavoContext::destroy(ctx).isOk());
  }
  holdGate = nullptr;
  // Checked after destruction, the last point at which a second answer could have come.
  EXPECT_EQ(refused.texts(), std::vector<std::string>{});
}

// ---- host callbacks and the watchdog ----

TEST(RavoContext, CrossThreadAHandOffNotTakenInTimeFailsAndIsAnsweredLater) {
  Gate gate;
  holdGate = &gate;
  Answers held, late;
  {
    Ctx c;
    ASSERT_TRUE(c.ctx->sendRequest(RequestType::RELAY, relay("hold"), &Answers::cb, &held).isOk());
    ASSERT_TRUE(gate.waitEntered());
    // The send may wait 100 ms, far less than the gate stays closed. The DEBUG type makes the fake
    // handler answer with empty text, so the content is never read as a topic.
    auto sent = c.ctx->sendRequest(RequestType::DEBUG, std::make_unique<RelayRequest>(),
                                   &Answers::cb, &late, milliseconds(100));
    gate.open();
    ASSERT_TRUE(sent.isErr());
    EXPECT_EQ(sent.error(), "the ravo thread did not take the request in time: DEBUG");
    // The request stayed in the slot: the worker answers it once it runs again.
    EXPECT_TRUE(late.waitFor(1));
    EXPECT_TRUE(held.waitFor(1));
  }
  holdGate = nullptr;
  // Exactly one answer with empty text. Unlike a refused send, one that fails by timeout still
  // gets its callback, so the user pointer must stay valid after the error.
  EXPECT_EQ(late.texts(), std::vector<std::string>{""});
}

TEST(RavoContext, CrossThreadACallbackThatBlocksIsReportedNotResponding) {
  Ctx c(quickWatchdog());
  Answers events, other;
  c.ctx->setEventSink(&Answers::cb, &events);
  // Shared by the callback on the worker and the test's thread; the gate inside tells the test
  // that the callback has begun.
  struct Blocked {
    Answers* events;
    Gate entered;
    bool reported = false;
  } b{&events, {}, false};
  auto blocking = [](int, const char*, size_t, void* ud) {
    auto* b = static_cast<Blocked*>(ud);
    b->entered.enter();
    // Blocks the worker until three reports have come, or 20 s have passed. The reports must
    // therefore be delivered by some thread other than the worker.
    b->reported = b->events->waitFor(3, 20000ms);
  };
  // Needs a thread of its own, because the send may not return until the callback ends.
  std::thread host([&] {
    EXPECT_TRUE(c.ctx->sendRequest(RequestType::RELAY, relay("t"), blocking, &b).isOk());
  });
  ASSERT_TRUE(b.entered.waitEntered());
  // A second host call meanwhile either finds the probe in the slot or waits
  // for the worker; the watchdog reports in both cases.
  auto sent = c.ctx->sendRequest(RequestType::RELAY, relay("x"), &Answers::cb, &other);
  // The join comes before the read of the result that the callback wrote.
  host.join();
  EXPECT_TRUE(b.reported);
  if (sent.isErr()) {
    EXPECT_EQ(sent.error(), "Couldn't send a request to the ravo thread: RELAY");
  }
  for (const auto& e : events.texts()) EXPECT_EQ(e, kNotResponding);
}

// A chain of requests, each sent by the callback of the one before to the
// other of two contexts.
struct Chain {
  RavoContext* ctx[2];
  // Index of the context that receives the next request, 0 or 1.
  int at;
  // Answers still to come. No lock is needed, as a chain has one request under way at a time and
  // changes these fields before it sends the next.
  int left;
  Answers* done;

  // Runs on the worker of the context that answered and sends to the other one, so each worker can
  // be waiting for its peer to take a request.
  static void hop(int code, const char* msg, size_t len, void* ud) {
    auto* ch = static_cast<Chain*>(ud);
    // The last answer goes to the shared collector and ends the chain; with 200 to start from, the
    // callback runs 200 times.
    if (--ch->left == 0) {
      Answers::cb(code, msg, len, ch->done);
      return;
    }
    // Flips between 0 and 1.
    ch->at ^= 1;
    auto sent = ch->ctx[ch->at]->sendRequest(RequestType::RELAY, relay("x"), &Chain::hop, ch);
    // A failed send ends the chain early with the error text, so the test sees a wrong text
    // instead of waiting out its limit.
    if (sent.isErr())
      Answers::cb(RESULT_ERROR, sent.error().c_str(), sent.error().size(), ch->done);
  }
};

TEST(RavoContext, CrossThreadCallbacksThatCallTheOtherContextFinish) {
  Ctx a, b;
  Answers done;
  // The chains start at opposite contexts, so both workers soon send to each other at the same
  // time. That is the case that would deadlock if a waiting worker took no requests.
  Chain chains[2] = {{{a.ctx, b.ctx}, 0, 200, &done}, {{a.ctx, b.ctx}, 1, 200, &done}};
  std::vector<std::thread> hosts;
  for (auto& ch : chains)
    hosts.emplace_back([&ch] {
      EXPECT_TRUE(
          ch.ctx[ch.at]->sendRequest(RequestType::RELAY, relay("x"), &Chain::hop, &ch).isOk());
    });
  if (!done.waitFor(2, 30000ms)) {
    // The threads wait on each other for good: nothing can be joined or destroyed.
    std::fprintf(stderr, "the two chains did not finish: the contexts' threads are deadlocked\n");
    std::fflush(stderr);
    // Ends the process without running destructors, which would otherwise block on the stuck
    // workers.
    std::_Exit(1);
  }
  for (auto& h : hosts) h.join();
  EXPECT_EQ(done.texts(), (std::vector<std::string>{"done x", "done x"}));
}

TEST(RavoContext, CrossThreadReplacingTheEventSinkKeepsOnlyTheCurrentOne) {
  struct Count {
    // Atomic, since the raiser's thread increments it while the test's thread runs on.
    std::atomic<int> n{0};
    static void cb(int, const char*, size_t, void* ud) { static_cast<Count*>(ud)->n++; }
  } x, y, z;
  Ctx c;
  c.ctx->setEventSink(&Count::cb, &x);
  std::atomic<bool> stop{false};
  std::atomic<int> raised{0};
  // Raises events without pause while the main thread replaces the sink, so replacement and use
  // overlap.
  std::thread raiser([&] {
    while (!stop.load()) {
      c.ctx->raiseEvent("onReceivedMessage", [] { return std::string("e"); });
      raised++;
    }
  });
  while (raised.load() == 0) std::this_thread::yield();
  // Measured after the raiser has begun, so its own start-up memory is not counted as growth.
  const auto before = static_cast<int64_t>(ravo::testing::heapInUse());
  // The two sinks share a callback and differ in the user pointer, so a replacement has to take
  // both values together.
  for (int i = 0; i < 200000; ++i) c.ctx->setEventSink(&Count::cb, i % 2 ? &x : &y);
  const auto grown = static_cast<int64_t>(ravo::testing::heapInUse()) - before;
  stop = true;
  raiser.join();
  // 1 << 20 is 1048576 bytes, about 5 for each of the 200000 replacements. Keeping even one 8-byte
  // pointer per old sink would pass it with 1600000.
  EXPECT_LT(grown, 1 << 20);
  // Each raised event reached exactly one sink: none was lost or delivered twice during a
  // replacement. Both sides are final because the raiser has been joined.
  EXPECT_EQ(x.n + y.n, raised.load());
  c.ctx->setEventSink(&Count::cb, &z);
  c.ctx->raiseEvent("onReceivedMessage", [] { return std::string("e"); });
  EXPECT_EQ(z.n, 1);
}

}  // namespace
}  // namespace ravo::library
