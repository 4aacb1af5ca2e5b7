// `RavoContext`: one node of the C interface. It owns two threads: the worker,
// which runs the node's event loop and owns the node (its slot) and every
// request in processing, and the watchdog, which checks once a period that the
// worker still takes requests. Host threads hand requests to the worker
// through a single slot, one at a time under `lock`.
//
// The host keeps the context from `createRavoContext` to `destroyRavoContext`;
// destruction stops the node unless a stop request already did, releases it,
// answers every request still pending and joins both threads. Everything else
// in the context is shared between threads only through the slot's atomics,
// the two signals and the event sink, which one lock guards for no longer than
// a copy (a host callback never runs under it).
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
// context's requests are answered. Empty: the node's own stop and close.
using SlotStopper = std::function<Future<void>(NodeSlot&)>;

struct ContextTimings {
  Duration watchdogStartDelay = seconds(10);
  Duration watchdogPeriod = seconds(1);
  Duration probeWait = seconds(3);
  // How long destruction lets cancelled requests wind down.
  Duration drainLimit = seconds(1);
};

struct ContextOptions {
  ContextTimings timings;
  RequestHandler handler;  // empty: the request kinds' own handlers
  SlotStopper stopSlot;    // empty: nothing to stop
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

  // Hands one request to the worker; on the worker itself (a call from a
  // callback) it starts the request at once. The failure text when the slot is
  // full or the worker is gone; the record is freed then and nothing answered.
  Result<void, std::string> sendRequest(RequestType type, std::unique_ptr<RequestContent> content,
                                        ResultCallback callback, void* userData,
                                        Duration timeout = InfiniteDuration);

  void setEventSink(ResultCallback callback, void* userData);
  // Calls the current event callback with `text()`; `name` names the raiser in
  // the log line of a missing callback and in the failure text.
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
  bool sleepUnlessStopped(Duration d);

  ContextOptions options_;
  pthread_t ravoThread_{};
  pthread_t watchdogThread_{};
  std::mutex lock_;
  struct alignas(64) Slot {
    std::atomic<bool> full{false};
    std::atomic<RavoThreadRequest*> value{nullptr};
  } reqChannel_;
  ThreadSignalPtr reqSignal_;
  ThreadSignalPtr reqReceivedSignal_;
  uint64_t nextSeq_ = 0;                 // under lock_
  std::atomic<uint64_t> startedSeq_{0};  // the last request the worker started
  std::atomic<bool> running_{false};
  std::atomic<bool> workerRunning_{false};  // false once the worker's loop ended
  mutable std::mutex sinkMutex_;  // held only to copy the sink or replace it
  EventSink sink_;
  std::mutex sleepMutex_;
  std::condition_variable sleepCv_;
  Worker* worker_ = nullptr;  // set by the worker thread before it takes requests
};

}  // namespace ravo::library
