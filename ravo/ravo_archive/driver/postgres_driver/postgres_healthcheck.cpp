/*
 * Probes one pool in an endless loop and reports to the handler only when neither a pool reset nor
 * the retries after it bring an answer. `checkConnectivity` owns the loop, `probe` makes a timeout
 * look like any other failed query, and `pause` chooses between the injected sleep and the real
 * timer.
 */
#include "ravo/ravo_archive/driver/postgres_driver/postgres_healthcheck.h"

#include <utility>

namespace ravo {

namespace {

Future<Result<void, std::string>, CancelOnly> probe(Rc<PgAsyncPool> pool, Duration limit) {
  auto query = pool->pgQuery("SELECT version();");
  // The query stays in a local because `withTimeout` tells only whether it finished; its result is
  // read from the future afterwards.
  bool answered = co_await withTimeout(query, limit);
  if (!answered) co_return err(std::string("no answer within ") + toString(limit));
  co_return query.value();
}

Future<void, CancelOnly> pause(const ArchiveSleep& sleep, Duration d) {
  return sleep ? sleep(d) : sleepAsync(d);
}

}  // namespace

Future<void, Raises<>> checkConnectivity(Rc<PgAsyncPool> connPool,
                                         OnFatalErrorHandler onFatalErrorAction, ArchiveSleep sleep,
                                         Duration probeLimit, HealthCheckTexts texts) {
  for (;;) {
    auto first = co_await probe(connPool, probeLimit);
    if (first.isErr()) {
      auto reset = co_await connPool->resetConnPool();
      if (reset.isErr() && onFatalErrorAction)
        onFatalErrorAction(texts.resetFailed + reset.error());
      bool back = false;
      for (int trial = 0; trial < HealthCheckTrials && !back; ++trial) {
        auto again = co_await probe(connPool, probeLimit);
        back = again.isOk();
        // Only a failed trial is followed by a pause: a pool that answers on the third trial has
        // waited twice.
        if (!back) co_await pause(sleep, HealthCheckRetryInterval);
      }
      if (!back && onFatalErrorAction)
        onFatalErrorAction(texts.stillDown + first.error());
    }
    co_await pause(sleep, HealthCheckInterval);
  }
}

}  // namespace ravo
