// The health check of one connection pool: a probe ("SELECT version();")
// every minute; when it fails, the pool is reset and probed up to twenty
// times a second apart, and if the database still does not answer the fatal
// action hears "postgres health check error: " and the first probe's error.
// Then the next minute's probe follows, so a database that stays away is
// reported about every eighty seconds. A probe that gets no answer within its
// limit counts as failed (its connection is dropped), so a hung server is
// reported like a stopped one.
//
// The PostgreSQL driver runs one per pool in its task set and cancels them in
// its `close`; the task ends only by cancellation. It runs on the pool's loop;
// the sleeps are injected (tests run them on a test clock).
#pragma once

#include <string>

#include "ravo/common/databases/db_postgres/pgasyncpool.h"
#include "ravo/ravo_archive/archive.h"
#include "ravo/ravo_archive/driver.h"

namespace ravo {

inline constexpr Duration HealthCheckInterval = seconds(60);
inline constexpr Duration HealthCheckRetryInterval = seconds(1);
inline constexpr int HealthCheckTrials = 20;
inline constexpr Duration HealthCheckProbeLimit = seconds(10);

// What the fatal action hears before the reset's and the first probe's error.
// The legacy archive's driver names itself in both.
struct HealthCheckTexts {
  std::string resetFailed = "checkConnectivity resetConnPool error: ";
  std::string stillDown = "postgres health check error: ";
};

// The reset's failure (`resetFailed` and its text) reaches the action too; the
// trials go on.
Future<void, Raises<>> checkConnectivity(Rc<PgAsyncPool> connPool,
                                         OnFatalErrorHandler onFatalErrorAction,
                                         ArchiveSleep sleep = {},
                                         Duration probeLimit = HealthCheckProbeLimit,
                                         HealthCheckTexts texts = {});

}  // namespace ravo
