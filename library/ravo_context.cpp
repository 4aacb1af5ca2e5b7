#include "library/ravo_context.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include "dravent/asyncfutures.h"
#include "foundation/errors.h"
#include "foundation/quillspire/log.h"
#include "library/events/json_events.h"
#include "library/ravo_thread_requests/dispatch.h"
#include "library/ravo_thread_requests/requests/debug_node_request.h"
#include "library/ravo_thread_requests/requests/node_lifecycle_request.h"

namespace ravo::library {

namespace {

// Both threads get 2 MiB less one page, like every thread the library starts.
constexpr size_t kThreadStackSize = 2093056;

thread_local const RavoContext* tlsWorkerContext = nullptr;
thread_local const RavoContext* tlsWatchdogContext = nullptr;

Result<pthread_t, std::string> startThread(void* (*body)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStackSize);
  pthread_t t;
  int rc = pthread_create(&t, &attr, body, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) return err("cannot create thread: " + std::string(std::strerror(rc)));
  return ok(t);
}

std::chrono::nanoseconds toChrono(Duration d) {
  return std::chrono::nanoseconds(nanoseconds(d));
}

constexpr std::string_view kDestroyed = "libravo error: context destroyed";
constexpr std::string_view kStartEnded = "start ended by a stop request";
constexpr std::string_view kCreateEnded = "node creation cancelled by a stop request";

// The operation of a lifecycle request; none for the other kinds.
std::optional<NodeLifecycleOp> lifecycleOp(const RavoThreadRequest& req) {
  if (req.reqType != RequestType::LIFECYCLE) return std::nullopt;
  const auto* content = dynamic_cast<const NodeLifecycleRequest*>(req.reqContent.get());
  if (content == nullptr) return std::nullopt;
  return content->operation;
}

}  // namespace

// The worker's own state: the node slot, the requests in processing and the
// lifecycle requests waiting their turn. Lives on the worker thread's stack;
// only the worker touches it.
class Worker {
 public:
  explicit Worker(RavoContext& ctx) : ctx_(ctx) {}

  void start(std::unique_ptr<RavoThreadRequest> req) {
    if (destroying_) {
      answerError(*req, kDestroyed);
      return;
    }
    RavoThreadRequest* key = req.get();
    pending_[key].record = std::move(req);
    if (lifecycleOp(*key))
      queueLifecycle(key);
    else
      launch(key);
  }

  // The slot's requests, with the inbox's served beside them; ends at the
  // first wake-up after `running` became false.
  Future<void> requestLoop() {
    auto inbox = inboxLoop();
    std::exception_ptr failure;
    try {
      for (;;) {
        co_await ctx_.reqSignal_.wait();
        if (!ctx_.running_.load()) break;
        RavoThreadRequest* req =
            ctx_.reqChannel_.value.exchange(nullptr, std::memory_order_acquire);
        if (req == nullptr) {
          RAVO_ERROR("ravo thread could not receive a request");
          continue;
        }
        ctx_.reqChannel_.full.store(false, std::memory_order_release);
        const uint64_t seq = req->seq;
        // The slot is free again: the sender lets the next hand-off in before
        // the request runs, so that none waits on a host callback.
        ctx_.takenSeq_.store(seq, std::memory_order_release);
        auto fired = ctx_.reqReceivedSignal_.fireSync();
        if (fired.isErr())
          RAVO_ERROR("could not fireSync back to requester thread", (error, fired.error()));
        start(std::unique_ptr<RavoThreadRequest>(req));
        ctx_.markStarted(seq);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    co_await cancelAndWait(inbox);
    if (failure) std::rethrow_exception(failure);
  }

  // Requests from callbacks on other contexts' workers.
  Future<void, Raises<>> inboxLoop() {
    for (;;) {
      try {
        co_await ctx_.inboxSignal_.wait();
      } catch (const CancelledError&) {
        co_return;
      } catch (const std::exception& e) {
        RAVO_ERROR("ravo thread could not wait for requests of other contexts",
                   (error, std::string(e.what())));
        co_return;
      }
      for (auto& req : ctx_.takeInbox(false)) start(std::move(req));
    }
  }

  // At destruction, the last lifecycle request: those not begun never run, a
  // creation or start under way is answered and ended (either may be waiting
  // on a remote endpoint for minutes), and a stop under way runs to its end. Then the node stops (unless a stop request did) and is
  // released, and every request still pending gets its answer and its task
  // is cancelled, within the drain limit.
  Future<void> shutdown() {
    lifecycleClosed_ = true;
    for (RavoThreadRequest* req : std::exchange(lifecycle_, {})) {
      answerError(*req, kDestroyed);
      pending_.erase(req);
    }
    if (lifecycleRunning_ != nullptr) {
      Future<void, Raises<>> task = pending_.at(lifecycleRunning_).task;
      if (endsEarly(*lifecycleOp(*lifecycleRunning_))) {
        answerError(*lifecycleRunning_, kDestroyed);
        if (task) cancelSoon(baseOf(task));
      }
      if (task) co_await awaitFinished(task);
    }
    try {
      if (ctx_.options_.stopSlot) {
        co_await ctx_.options_.stopSlot(slot_);
      } else if (slot_.ravo) {
        if (slot_.mayRun) co_await stop(slot_.ravo);
        co_await close(slot_.ravo);
      }
    } catch (const std::exception& e) {
      RAVO_ERROR("stopping the node at destruction failed", (error, std::string(e.what())));
    }
    destroying_ = true;
    std::vector<RavoThreadRequest*> reqs;
    for (auto& [req, p] : pending_) reqs.push_back(req);
    // An answer's callback may call in again; such requests are answered at once.
    for (RavoThreadRequest* req : reqs) answerError(*req, kDestroyed);
    std::vector<FutureBaseRef> tasks;
    for (auto& [req, p] : pending_) {
      if (p.task && !p.task.finished()) {
        cancelSoon(baseOf(p.task));
        tasks.push_back(FutureBaseRef(p.task));
      }
    }
    if (!tasks.empty())
      (void)co_await withTimeout(allFutures(tasks), ctx_.options_.timings.drainLimit);
    pending_.clear();
    slot_.ravo = nullptr;
  }

  NodeSlot& slot() { return slot_; }

 private:
  struct Pending {
    std::unique_ptr<RavoThreadRequest> record;
    Future<void, Raises<>> task;
    bool endedByStop = false;  // a creation or start that a later stop cancelled
  };

  void launch(RavoThreadRequest* req) {
    auto task = process(req);
    auto it = pending_.find(req);
    if (it != pending_.end()) it->second.task = task;
  }

  // The lifecycle operations that a stop or destruction ends while they run:
  // both may wait on remote endpoints (a DNS node list, an Ethereum client).
  static bool endsEarly(NodeLifecycleOp op) {
    return op == NodeLifecycleOp::START_NODE || op == NodeLifecycleOp::CREATE_NODE;
  }

  // Lifecycle requests run one at a time, in the order they came: a node's
  // start waits (for a DNS node list, say), and a stop or a second start that
  // ran beside it would find the node neither started nor stopped. A stop
  // ends the starts sent before it and a creation under way; a start finds
  // the node as the requests before it left it.
  void queueLifecycle(RavoThreadRequest* req) {
    if (lifecycleClosed_) {
      answerError(*req, kDestroyed);
      pending_.erase(req);
      return;
    }
    lifecycle_.push_back(req);
    if (*lifecycleOp(*req) == NodeLifecycleOp::STOP_NODE && lifecycleRunning_ != nullptr &&
        endsEarly(*lifecycleOp(*lifecycleRunning_)) && !lifecycleRunning_->answered) {
      Pending& running = pending_.at(lifecycleRunning_);
      running.endedByStop = true;
      if (running.task) cancelSoon(baseOf(running.task));
    }
    runNextLifecycle();
  }

  void runNextLifecycle() {
    while (lifecycleRunning_ == nullptr && !lifecycle_.empty()) {
      RavoThreadRequest* next = lifecycle_.front();
      lifecycle_.pop_front();
      const bool stopFollows = std::any_of(
          lifecycle_.begin(), lifecycle_.end(),
          [](RavoThreadRequest* r) { return *lifecycleOp(*r) == NodeLifecycleOp::STOP_NODE; });
      if (*lifecycleOp(*next) == NodeLifecycleOp::START_NODE && stopFollows) {
        handleRes(err(std::string(kStartEnded)), *next);
        pending_.erase(next);
        continue;
      }
      lifecycleRunning_ = next;
      launch(next);
    }
  }

  Future<void, Raises<>> process(RavoThreadRequest* req) {
    RequestResult res = err(std::string("request not run"));
    try {
      if (ctx_.options_.handler)
        res = co_await ctx_.options_.handler(*req, slot_, ctx_);
      else
        res = co_await processRequest(*req, slot_, ctx_);
    } catch (const CancelledError&) {
      res = err(std::string("request cancelled"));
    } catch (const std::exception& e) {
      res = err(std::string(e.what()));
    } catch (...) {
      res = err(std::string("unknown exception"));
    }
    // What a stop ended failed because of the stop, whichever error the
    // cancelled steps made of it on the way out.
    if (res.isErr()) {
      auto it = pending_.find(req);
      if (it != pending_.end() && it->second.endedByStop)
        res = err(std::string(*lifecycleOp(*req) == NodeLifecycleOp::CREATE_NODE ? kCreateEnded
                                                                                  : kStartEnded));
    }
    if (!destroying_) {
      handleRes(res, *req);
      pending_.erase(req);
    }
    if (lifecycleRunning_ == req) {
      lifecycleRunning_ = nullptr;
      runNextLifecycle();
    }
  }

  RavoContext& ctx_;
  NodeSlot slot_;
  std::unordered_map<RavoThreadRequest*, Pending> pending_;
  bool destroying_ = false;
  std::deque<RavoThreadRequest*> lifecycle_;  // waiting for the one running
  RavoThreadRequest* lifecycleRunning_ = nullptr;
  bool lifecycleClosed_ = false;  // destruction has begun
};

Result<RavoContext*, std::string> RavoContext::create(ContextOptions options) {
  std::unique_ptr<RavoContext> ctx(new RavoContext(std::move(options)));
  auto req = ThreadSignalPtr::create();
  if (req.isErr()) return err(std::string("couldn't create reqSignal ThreadSignalPtr"));
  ctx->reqSignal_ = req.value();
  auto received = ThreadSignalPtr::create();
  if (received.isErr()) {
    (void)ctx->reqSignal_.close();
    return err(std::string("couldn't create reqReceivedSignal ThreadSignalPtr"));
  }
  ctx->reqReceivedSignal_ = received.value();
  auto inbox = ThreadSignalPtr::create();
  if (inbox.isErr()) {
    (void)ctx->reqSignal_.close();
    (void)ctx->reqReceivedSignal_.close();
    return err(std::string("couldn't create inboxSignal ThreadSignalPtr"));
  }
  ctx->inboxSignal_ = inbox.value();
  ctx->running_.store(true);
  ctx->workerRunning_.store(true);
  auto worker = startThread(&ravoThreadBody, ctx.get());
  if (worker.isErr()) {
    (void)ctx->reqSignal_.close();
    (void)ctx->reqReceivedSignal_.close();
    (void)ctx->inboxSignal_.close();
    return err("failed to create the Ravo thread: " + worker.error());
  }
  ctx->ravoThread_ = worker.value();
  auto watchdog = startThread(&watchdogThreadBody, ctx.get());
  if (watchdog.isErr()) {
    ctx->running_.store(false);
    (void)ctx->reqSignal_.fireSync();
    pthread_join(ctx->ravoThread_, nullptr);
    (void)ctx->reqSignal_.close();
    (void)ctx->reqReceivedSignal_.close();
    (void)ctx->inboxSignal_.close();
    return err("failed to create the watchdog thread: " + watchdog.error());
  }
  ctx->watchdogThread_ = watchdog.value();
  return ok(ctx.release());
}

Result<void, std::string> RavoContext::destroy(RavoContext* ctx) {
  if (ctx->onOwnThread())
    return err(std::string("ravo_destroy called from a callback of its own context"));
  ctx->running_.store(false);
  {
    std::lock_guard l(ctx->sleepMutex_);
    ctx->sleepCv_.notify_all();
  }
  auto fired = ctx->reqSignal_.fireSync();
  if (fired.isErr()) return err("error in destroyRavoContext: " + fired.error());
  // Wakes a probe that waits for its acknowledgement.
  (void)ctx->reqReceivedSignal_.fireSync();
  pthread_join(ctx->ravoThread_, nullptr);
  pthread_join(ctx->watchdogThread_, nullptr);
  // A probe placed while the worker was ending is left in the slot.
  if (auto left = ctx->takeFromSlot()) answerError(*left, kDestroyed);
  auto closedReq = ctx->reqSignal_.close();
  auto closedReceived = ctx->reqReceivedSignal_.close();
  auto closedInbox = ctx->inboxSignal_.close();
  delete ctx;
  if (closedReq.isErr()) return err(closedReq.error());
  if (closedReceived.isErr()) return err(closedReceived.error());
  if (closedInbox.isErr()) return err(closedInbox.error());
  return ok();
}

std::unique_ptr<RavoThreadRequest> RavoContext::takeFromSlot() {
  RavoThreadRequest* req = reqChannel_.value.exchange(nullptr, std::memory_order_acquire);
  if (req) reqChannel_.full.store(false, std::memory_order_release);
  return std::unique_ptr<RavoThreadRequest>(req);
}

bool RavoContext::onOwnThread() const {
  return tlsWorkerContext == this || tlsWatchdogContext == this;
}

std::vector<std::unique_ptr<RavoThreadRequest>> RavoContext::takeInbox(bool close) {
  std::lock_guard l(inboxMutex_);
  if (close) inboxClosed_ = true;
  return std::exchange(inbox_, {});
}

void RavoContext::markStarted(uint64_t seq) {
  {
    std::lock_guard l(startedMutex_);
    startedSeq_ = seq;
  }
  startedCv_.notify_all();
}

Result<void, std::string> RavoContext::sendRequest(RequestType type,
                                                   std::unique_ptr<RequestContent> content,
                                                   ResultCallback callback, void* userData,
                                                   Duration timeout) {
  auto req = std::make_unique<RavoThreadRequest>(type, std::move(content), callback, userData);
  if (tlsWorkerContext == this && worker_ != nullptr) {
    // A call from a callback on the worker: handing off to ourselves would
    // wait for ever, so the request starts here.
    worker_->start(std::move(req));
    return ok();
  }
  if (!workerRunning_.load()) return err(std::string("ravo thread is not running"));
  if (tlsWorkerContext != nullptr) return post(std::move(req));
  return handOff(std::move(req), timeout);
}

Result<void, std::string> RavoContext::post(std::unique_ptr<RavoThreadRequest> req) {
  RavoThreadRequest* raw = req.get();
  {
    std::lock_guard l(inboxMutex_);
    if (inboxClosed_) return err(std::string("ravo thread is not running"));
    inbox_.push_back(std::move(req));
  }
  auto fired = inboxSignal_.fireSync();
  if (fired.isErr()) {
    std::lock_guard l(inboxMutex_);
    auto it =
        std::find_if(inbox_.begin(), inbox_.end(), [raw](const auto& r) { return r.get() == raw; });
    if (it != inbox_.end()) {
      inbox_.erase(it);
      return err("failed fireSync: " + fired.error());
    }
    // The worker took it all the same; it answers.
  }
  return ok();
}

bool RavoContext::takeLock(Duration timeout) {
  std::unique_lock l(lockMutex_);
  auto freed = [this] { return !locked_; };
  if (timeout == InfiniteDuration)
    lockFreed_.wait(l, freed);
  else if (!lockFreed_.wait_for(l, toChrono(timeout), freed))
    return false;
  locked_ = true;
  return true;
}

void RavoContext::releaseLock() {
  {
    std::lock_guard l(lockMutex_);
    locked_ = false;
  }
  lockFreed_.notify_one();
}

Result<void, std::string> RavoContext::handOff(std::unique_ptr<RavoThreadRequest> req,
                                               Duration timeout) {
  const RequestType type = req->reqType;
  const Moment deadline = timeout == InfiniteDuration ? Moment() : now() + timeout;
  // Another hand-off that held `lock` all this time waits for a worker that
  // takes no request.
  if (!takeLock(timeout))
    return err("Couldn't send a request to the ravo thread: " + enumName(type));
  auto placed = placeInSlot(std::move(req), timeout, deadline);
  releaseLock();
  if (placed.isErr()) return err(placed.error());
  const uint64_t seq = placed.value();
  if (seq == 0) return ok();
  // The worker starts a request as soon as it took it; one that needs no
  // waiting has called back by then. The call returns only after that, but
  // holds no lock meanwhile: the callback may block or call in again.
  std::unique_lock l(startedMutex_);
  startedCv_.wait(l, [&] { return startedSeq_ >= seq || !workerRunning_.load(); });
  return ok();
}

Result<uint64_t, std::string> RavoContext::placeInSlot(std::unique_ptr<RavoThreadRequest> req,
                                                       Duration timeout, Moment deadline) {
  const RequestType type = req->reqType;
  if (reqChannel_.full.load(std::memory_order_acquire))
    return err("Couldn't send a request to the ravo thread: " + enumName(type));
  const uint64_t seq = ++nextSeq_;
  req->seq = seq;
  RavoThreadRequest* raw = req.release();
  // Release: the worker takes the request by this pointer, and must see it whole.
  reqChannel_.value.store(raw, std::memory_order_release);
  reqChannel_.full.store(true, std::memory_order_release);
  auto fired = reqSignal_.fireSync();
  if (fired.isErr()) {
    RavoThreadRequest* expected = raw;
    if (reqChannel_.value.compare_exchange_strong(expected, nullptr)) {
      reqChannel_.full.store(false, std::memory_order_release);
      delete raw;
      return err("failed fireSync: " + fired.error());
    }
    // The worker took it all the same; it answers.
  }
  while (takenSeq_.load(std::memory_order_acquire) < seq) {
    // Destruction answers what is left in the slot.
    if (!running_.load() || !workerRunning_.load()) return ok(uint64_t{0});
    Duration left = timeout == InfiniteDuration ? InfiniteDuration : deadline - now();
    if (left <= ZeroDuration)
      return err("the ravo thread did not take the request in time: " + enumName(type));
    auto waited = options_.receivedWait ? options_.receivedWait(left)
                                        : reqReceivedSignal_.waitSync(left);
    if (waited.isErr()) {
      // The caller answers a failed hand-off itself: the request is taken back
      // unless the worker has it already, which then answers it alone.
      RavoThreadRequest* expected = raw;
      if (reqChannel_.value.compare_exchange_strong(expected, nullptr)) {
        reqChannel_.full.store(false, std::memory_order_release);
        delete raw;
        return err(std::string("Couldn't receive reqReceivedSignal signal"));
      }
      return ok(seq);
    }
  }
  return ok(seq);
}

void RavoContext::setEventSink(ResultCallback callback, void* userData) {
  std::lock_guard l(sinkMutex_);
  sink_ = EventSink{callback, userData};
}

void RavoContext::raiseEvent(std::string_view name,
                             const std::function<std::string()>& text) const {
  // A copy, taken whole: the callback runs with no lock of ours held, and a
  // sink set meanwhile takes over from the next event on.
  EventSink sink;
  bool firstWithoutSink = false;
  {
    std::lock_guard l(sinkMutex_);
    sink = sink_;
    if (sink.callback == nullptr && !nilSinkLogged_) firstWithoutSink = nilSinkLogged_ = true;
  }
  if (sink.callback == nullptr) {
    if (firstWithoutSink) RAVO_ERROR("eventCallback is nil", (raiser, std::string(name)));
    return;
  }
  try {
    std::string t = text();
    sink.callback(RESULT_OK, t.c_str(), t.size(), sink.userData);
  } catch (const std::exception& e) {
    std::string t = "Exception " + std::string(name) + " when calling 'eventCallBack': " + e.what();
    sink.callback(RESULT_ERROR, t.c_str(), t.size(), sink.userData);
  }
}

void RavoContext::onRavoNotResponding() const {
  raiseEvent("onRavoNotResponsive", [] { return notRespondingEventJson(); });
}

void* RavoContext::ravoThreadBody(void* arg) {
  auto* ctx = static_cast<RavoContext*>(arg);
  tlsWorkerContext = ctx;
  {
    Worker worker(*ctx);
    ctx->worker_ = &worker;
    try {
      waitFor(worker.requestLoop());
    } catch (const std::exception& e) {
      RAVO_ERROR("the ravo thread's request loop ended", (error, std::string(e.what())));
    }
    {
      std::lock_guard l(ctx->startedMutex_);
      ctx->workerRunning_.store(false);
    }
    // Senders that wait for an acknowledgement see the worker gone.
    ctx->startedCv_.notify_all();
    (void)ctx->reqReceivedSignal_.fireSync();
    try {
      waitFor(worker.shutdown());
    } catch (const std::exception& e) {
      RAVO_ERROR("the ravo thread's shutdown failed", (error, std::string(e.what())));
    }
    // A request placed after the last wake-up still gets its answer, and so
    // does one from another context; later ones are refused.
    if (auto left = ctx->takeFromSlot()) answerError(*left, kDestroyed);
    for (auto& left : ctx->takeInbox(true)) answerError(*left, kDestroyed);
    ctx->worker_ = nullptr;
  }
  return nullptr;
}

bool RavoContext::sleepUnlessStopped(Duration d) {
  std::unique_lock l(sleepMutex_);
  return !sleepCv_.wait_for(l, toChrono(d), [this] { return !running_.load(); });
}

void RavoContext::watchdog() {
  if (!sleepUnlessStopped(options_.timings.watchdogStartDelay)) return;
  for (;;) {
    if (!sleepUnlessStopped(options_.timings.watchdogPeriod) || !running_.load()) {
      RAVO_DEBUG("Watchdog thread exiting because RavoContext is not running");
      return;
    }
    RAVO_TRACE("Sending watchdog request to Ravo thread");
    auto sent = sendRequest(
        RequestType::DEBUG, makeNotBlockedProbe(), [](int, const char*, size_t, void*) {}, nullptr,
        options_.timings.probeWait);
    if (sent.isErr()) {
      RAVO_ERROR("Failed to send watchdog request to Ravo thread", (error, sent.error()));
      onRavoNotResponding();
    }
  }
}

void* RavoContext::watchdogThreadBody(void* arg) {
  auto* ctx = static_cast<RavoContext*>(arg);
  tlsWatchdogContext = ctx;
  ctx->watchdog();
  return nullptr;
}

}  // namespace ravo::library
