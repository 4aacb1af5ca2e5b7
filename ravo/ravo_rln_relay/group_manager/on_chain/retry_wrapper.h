// The retry rule of the group manager's steps that talk to the Ethereum
// endpoint (connection, chain id, gas price, transaction, receipt): up to 15
// attempts, a pause of 4 s after each failed one, then the fatal-error action
// with the step's text. An endpoint that is down for a minute does not take
// the node with it, and one that stays down is reported once, not per call.
// Each attempt has its own time limit: an endpoint that answers slowly, or
// not at all, fails the attempt instead of holding the step for ever. Every
// failed attempt is logged at Warn with its cause, so a node that waits on its
// endpoint says why.
//
// The pauses run on the caller's `LoopClock`, so a test moves through the
// whole minute at once; the limit of an attempt runs on the loop's own time,
// as the endpoint's answers (and the JSON-RPC client's deadlines) do. Runs on the caller's loop; the step, the clock and the
// action are held by the returned future until it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dravent/asyncfutures.h"
#include "dravent/loopclock.h"
#include "foundation/errors.h"
#include "foundation/quillspire/log.h"
#include "foundation/results.h"
#include "ravo/ravo_rln_relay/group_manager/group_manager_base.h"

namespace ravo {

struct RetryPolicy {
  bool shouldRetry = true;
  Duration retryInterval = seconds(4);
  int64_t retryCount = 15;
  Duration attemptLimit = seconds(30);
};

// The step's value once an attempt completes. When every attempt failed, the
// fatal-error action (whoever installs it decides what follows; the
// application's hook returns) gets `prefix`, ": " and the last failure's text, and the result is
// that same text as an error. Without an action it raises `CatchableError`
// "Ensure that the errCallback is set" before any attempt. A cancellation is
// passed on at once, never retried; an attempt still running past
// `attemptLimit` is cancelled and counts as failed.
template <class T>
Future<Result<T, std::string>> retryWrapper(LoopClock clock, OnFatalErrorAction onFatalErrorAction,
                                            std::string prefix, std::function<Future<T>()> step,
                                            RetryPolicy policy = {}) {
  RAVO_LOG_TOPICS("ravo rln_relay onchain_group_manager");
  if (!onFatalErrorAction) throw CatchableError("Ensure that the errCallback is set");
  std::string lastError;
  for (int64_t left = policy.retryCount; policy.shouldRetry && left > 0; --left) {
    Future<T> attempt = step();
    auto limit = sleepAsync(policy.attemptLimit);
    auto first = race(attempt, limit);
    co_await awaitFinished(first);
    if (!attempt.finished()) co_await cancelAndWait(attempt);
    if (!limit.finished()) co_await cancelAndWait(limit);
    if (first.cancelled()) throw CancelledError();
    if (attempt.completed()) co_return ok(attempt.read());
    if (attempt.cancelled()) {
      // Ours, by the limit: a cancellation from outside ended `first` too.
      const int64_t ms = milliseconds(policy.attemptLimit);
      lastError = "no answer within " +
                  (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
    } else {
      try {
        std::rethrow_exception(attempt.error());
      } catch (const CatchableError& e) {
        lastError = e.msg();
      }
    }
    RAVO_WARN("Ethereum endpoint step failed", (step, prefix),
              (attempt, policy.retryCount - left + 1), (attemptsLeft, left - 1),
              (error, lastError));
    co_await clock.sleep(policy.retryInterval);
  }
  std::string text = prefix + ": " + lastError;
  onFatalErrorAction(text);
  co_return err(std::move(text));
}

}  // namespace ravo
