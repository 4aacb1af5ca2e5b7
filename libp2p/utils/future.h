// `anyCompleted`: the first of several futures to complete successfully, for
// races where any one success will do and failures only narrow the field (the
// AutoNAT dial-backs, hole-punching attempts). The inputs are neither
// cancelled nor kept: the caller owns them and cancels the losers.
//
// `followIn` runs a handler's work as a task of its protocol's set and
// follows it, so that the protocol's stop reaches what the handler started.
//
// Runs on the loop of the caller; the inputs must belong to that loop.
#pragma once

#include <string>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/futures.h"
#include "dravent/taskset.h"
#include "foundation/errors.h"

namespace ravo {

// Not one input completed; the parent is the error that ended the wait.
RAVO_ERROR_CLASS(AllFuturesFailedError, CatchableError);

using AnyCompletedErrors = Raises<CancelledError, AllFuturesFailedError>;

// The first input that completes; a failed or cancelled input is dropped and
// the wait goes on with the rest. An empty list fails at once.
template <class F>
Future<F, AnyCompletedErrors> anyCompleted(std::vector<F> futs) {
  for (;;) {
    auto first = one(futs);
    co_await awaitFinished(first);
    if (first.cancelled()) throw CancelledError();
    if (first.failed())
      throw AllFuturesFailedError(
          "None of the futures completed successfully: " + errorMsg(first.error()), first.error());
    F done = first.value();
    if (done.completed()) co_return done;
    for (auto& f : futs)
      if (f == done) {
        f = futs.back();
        futs.pop_back();
        break;
      }
  }
}

// Adds `task` to `set` and completes once it has finished: for a stream
// handler whose work belongs to a protocol that cancels it at stop.
// Cancelling the result cancels the task. The caller keeps `set` alive until
// then.
Future<void, CancelOnly> followIn(TaskSet& set, Future<void, Raises<>> task);

}  // namespace ravo
