// `RavoContext`: one node of the C interface. It owns two threads: the worker,
// which runs the node's event loop and owns the node (its slot) and every
// request in processing, and the watchdog, which checks once a period that the
// worker still takes requests. Host threads hand requests to the worker
// through a single slot, one at a time under `lock`, which a sender holds only
// until the worker took its request; callbacks on other contexts' workers
// queue theirs in an inbox instead. No host callback runs under a lock of the
// context.
//
// The host keeps the context from `createRavoContext` to `destroyRavoContext`;
// destruction stops the node unless a stop request already did, releases it,
// answers every request still pending and joins both threads. Everything else
// in the context is shared between threads only through the slot's atomics,
// the signals, the inbox and the event sink, each lock held for no longer
// than a copy or a move.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dravent/futures.h"
#include "dravent/threadsync.h"
#include "dravent/timer.h"
#include "library/ravo_thread_requests/ravo_thread_request.h"
#include "ravo/factory/ravo.h"

namespace ravo::library {

struct FilterSessions;

// The node slot of a worker: empty until a node-creation request fills it.
struct NodeSlot {
  Rc<Ravo> ravo;
  // From a start (one that failed may have left parts running) to a stop that
  // completed: destruction stops the node only then, as stopping a stopped
  // node again only repeats its "already stopped" warnings.
  bool mayRun = false;
  // What the filter requests remember of this node; made by the first one.
  std::shared_ptr<FilterSessions> filter;
};

class RavoContext;

// Runs one request on the worker; what `process` dispatches to. Tests put a
// fake here to drive the context without a node.
using RequestHandler =
    std::function<Future<RequestResult>(RavoThreadRequest&, NodeSlot&, RavoContext&)>;

// Stops whatever the slot holds; run on the worker before a destroyed
// context's requests are answered, once the lifecycle requests are done, also
// when the slot is empty (tests keep a fake node here). Empty: the node's own
// stop and close.
using SlotStopper = std::function<Future<void>(NodeSlot&)>;

struct ContextTimings {
  Duration watchdogStartDelay = seconds(10);
  Duration watchdogPeriod = seconds(1);
  Duration probeWait = seconds(3);
  // How long destruction lets cancelled requests wind down.
  Duration drainLimit = seconds(1);
};

// Waits for the worker's acknowledgement of a hand-off, as the received
// signal's `waitSync` does: true when it came, false after `timeout`.
using ReceivedWait = std::function<Result<bool, std::string>(Duration timeout)>;

struct ContextOptions {
  ContextTimings timings;
  RequestHandler handler;     // empty: the request kinds' own handlers
  SlotStopper stopSlot;       // empty: nothing to stop
  ReceivedWait receivedWait;  // empty: the signal's own; tests make it fail
};

// An event callback with its user pointer, replaced and read whole.
struct EventSink {
  ResultCallback callback = nullptr;
  void* userData = nullptr;
};

class Worker;

class RavoContext {
 public:
  // The context with both threads running, or the failure text.
  static Result<RavoContext*, std::string> create(ContextOptions options = {});
  // Stops the node, answers pending requests with "libravo error: context
  // destroyed", joins both threads and frees the context; the failure text
  // when called from a callback of this context (nothing is done then).
  static Result<void, std::string> destroy(RavoContext* ctx);

  // Hands one request to the worker. From a host thread or the watchdog the
  // call returns once the worker has started the request, so one that needs no
  // waiting has called back by then; `lock` is held only until the worker took
  // it out of the slot, never while it runs. From a callback on this worker the
  // request starts at once. From a callback on another context's worker it is
  // only queued, and answered later: waiting there for this worker could close
  // a circle, this worker being in a callback that calls the caller's context.
  // The failure text when the slot is full, the worker is gone, or `timeout`
  // passed before the worker took the request; the record is freed then and
  // nothing answered, except after the time-out: that request stays in the
  // slot, the worker's to answer when it takes it.
  Result<void, std::string> sendRequest(RequestType type, std::unique_ptr<RequestContent> content,
                                        ResultCallback callback, void* userData,
                                        Duration timeout = InfiniteDuration);

  void setEventSink(ResultCallback callback, void* userData);
  // Calls the current event callback with `text()`; `name` names the raiser in
  // the failure text. Without a callback the event is dropped, and the first
  // such event of the context is logged (with its raiser's name): a host that
  // never sets one would otherwise have its log filled with a line per event.
  void raiseEvent(std::string_view name, const std::function<std::string()>& text) const;

  // Whether the calling thread is this context's worker or watchdog.
  bool onOwnThread() const;

  const ContextTimings& timings() const { return options_.timings; }
  ~RavoContext() = default;

 private:
  explicit RavoContext(ContextOptions options) : options_(std::move(options)) {}
  friend class Worker;

  static void* ravoThreadBody(void* arg);
  static void* watchdogThreadBody(void* arg);
  void watchdog();
  void onRavoNotResponding() const;
  // Takes back a request left in the slot, for its answer at destruction.
  std::unique_ptr<RavoThreadRequest> takeFromSlot();
  Result<void, std::string> handOff(std::unique_ptr<RavoThreadRequest> req, Duration timeout);
  // Under `lock`: fills the slot and waits until the worker took the request;
  // its ticket, or 0 when destruction began (and answers what is left).
  Result<uint64_t, std::string> placeInSlot(std::unique_ptr<RavoThreadRequest> req,
                                            Duration timeout, Moment deadline);
  // Takes `lock`, waiting at most `timeout`; false when it stayed held.
  bool takeLock(Duration timeout);
  void releaseLock();
  Result<void, std::string> post(std::unique_ptr<RavoThreadRequest> req);
  // The requests other contexts' workers queued; `close`: refuse later ones.
  std::vector<std::unique_ptr<RavoThreadRequest>> takeInbox(bool close);
  void markStarted(uint64_t seq);
  bool sleepUnlessStopped(Duration d);

  ContextOptions options_;
  pthread_t ravoThread_{};
  pthread_t watchdogThread_{};
  // The context's lock, `lock`: held by a sender from before it fills the slot
  // until the worker took the request out. A flag under a mutex rather than a
  // timed mutex (which ThreadSanitizer does not follow), so that the watchdog
  // can stop waiting for a hand-off that the worker never takes.
  std::mutex lockMutex_;
  std::condition_variable lockFreed_;
  bool locked_ = false;  // under lockMutex_
  struct alignas(64) Slot {
    std::atomic<bool> full{false};
    std::atomic<RavoThreadRequest*> value{nullptr};
  } reqChannel_;
  ThreadSignalPtr reqSignal_;
  ThreadSignalPtr reqReceivedSignal_;  // the worker took a request from the slot
  uint64_t nextSeq_ = 0;               // by the holder of `lock`
  std::atomic<uint64_t> takenSeq_{0};  // the last request the worker took
  std::mutex startedMutex_;
  std::condition_variable startedCv_;
  uint64_t startedSeq_ = 0;  // under startedMutex_: the last request the worker started
  // Requests from callbacks on other contexts' workers, with their own signal
  // so that the slot's wake-ups keep meaning one request each.
  std::mutex inboxMutex_;
  std::vector<std::unique_ptr<RavoThreadRequest>> inbox_;  // under inboxMutex_
  bool inboxClosed_ = false;                               // under inboxMutex_
  ThreadSignalPtr inboxSignal_;
  std::atomic<bool> running_{false};
  std::atomic<bool> workerRunning_{false};  // false once the worker's loop ended
  mutable std::mutex sinkMutex_;            // held only to read or replace the sink
  EventSink sink_;
  // Whether an event without a callback was logged; set under `sinkMutex_`.
  mutable bool nilSinkLogged_ = false;
  std::mutex sleepMutex_;
  std::condition_variable sleepCv_;
  Worker* worker_ = nullptr;  // set by the worker thread before it takes requests
};

}  // namespace ravo::library
