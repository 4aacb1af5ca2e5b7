// The archive's factories, as the node core's archive port takes them: the
// driver builder, the retention-policy parser and the archive's constructor,
// each as a callable, so the application's store set-up and the node's
// `mountArchive` run on the real objects and tests can hand in fakes.
//
// Plain callables; the objects they make belong to the node's loop of the
// thread that calls them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ravo/ravo_archive/archive.h"
#include "ravo/ravo_archive/driver/builder.h"

namespace ravo {

struct ArchiveFactories {
  // `newArchiveDriver`: the database URL, vacuum, migrate, the PostgreSQL
  // connection count and fatal-error handler.
  std::function<Future<Result<Rc<ArchiveDriver>, std::string>, CancelOnly>(
      std::string url, bool vacuum, bool migrate, int64_t maxNumConn,
      OnFatalErrorHandler onFatalErrorAction)>
      newDriver;
  // `newRetentionPolicy`: no policy, the policy, or the parser's text.
  std::function<Result<Opt<Rc<RetentionPolicy>>, std::string>(std::string_view policy)>
      newRetentionPolicy;
  // `RavoArchive::init` with the node's validator: "archive driver is Nil".
  std::function<Result<Rc<RavoArchive>, std::string>(Rc<ArchiveDriver> driver,
                                                     Opt<Rc<RetentionPolicy>> policy)>
      newArchive;
};

// The real factories. The clock and the sleeps reach the validator, the time
// policy and the archive's loops (the real ones when empty).
ArchiveFactories archiveFactories(ArchiveWallClock clock = {}, ArchiveSleep sleep = {});

}  // namespace ravo
