// The archive's driver builder: the database URL becomes a ready driver. A
// "sqlite" engine opens the file named after "://", logs its page statistics,
// vacuums it when asked and it has free pages, migrates it to version 10 when
// asked and wraps it in the SQLite driver; "postgres" makes the PostgreSQL
// driver, migrates it to version 8 when asked, starts its partition factory and
// daily analysis and waits (up to ten seconds) for a partition to store into;
// any other engine gives the in-memory queue driver of 25,000 messages.
//
// The node's store set-up calls it once, on the node's loop, and passes the
// driver to `RavoArchive`. A database opened here and not handed to a driver
// (a later step failed) is closed before the failure is returned.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "ravo/common/databases/db_sqlite.h"
#include "ravo/ravo_archive/driver.h"

namespace ravo {

inline constexpr int64_t QueueDriverCapacity = 25'000;

// The driver, or the first failing step's text, each with its prefix in this
// order: "DbUrl failure in ArchiveDriver.new: ", "error getting db engine in
// setupRavoArchiveDriver: ", "error get path in setupRavoArchiveDriver: ",
// "error in setupRavoArchiveDriver: " (the open), "error while gathering sqlite
// stats: ", "error in vacuum sqlite: ", "error in migrate sqlite: ", "failed to
// init sqlite archive driver: ", "failed to init postgres archive driver: ",
// "ArchiveDriver build failed in migration: ". No partition after the wait
// calls `onFatalErrorAction` with "a partition could not be created" and fails
// with "failed to init postgres archive driver: " and that text. The engine is
// compared exactly, on the URL as given (not the validated form).
// `maxNumConn` (at least 2) and `onFatalErrorAction` are for PostgreSQL: the
// driver's two pools share the connections, and its health checks and
// partition factory report to the action.
// Migrates an SQLite database the builder opened; none when empty.
using SqliteMigration = std::function<SqliteResult<void>(SqliteDatabase&)>;
// The SQLite steps the builders of both archives share, with their texts
// above: the path after "://", the open (the file created when missing), the
// page statistics record, the vacuum when asked and the database has free
// pages, the migration. A failure closes the database; on success the caller
// hands it to its driver or closes it.
SqliteResult<Rc<SqliteDatabase>> openArchiveSqlite(const std::string& url, bool vacuum,
                                                   const SqliteMigration& migrate);

// The SQLite driver `Driver` of either archive started on a database
// `openArchiveSqlite` gave, as its interface `Interface`. When it cannot
// start, the database is closed and the failure is "failed to init sqlite
// archive driver: " and the driver's text.
template <class Interface, class Driver>
Result<Rc<Interface>, std::string> startArchiveSqlite(Rc<SqliteDatabase> db) {
  auto driver = Driver::init(db);
  if (driver.isErr()) {
    db->close();
    return err("failed to init sqlite archive driver: " + driver.error());
  }
  return ok(Rc<Interface>(std::move(driver.value())));
}

Future<Result<Rc<ArchiveDriver>, std::string>, CancelOnly> newArchiveDriver(
    std::string url, bool vacuum, bool migrate, int64_t maxNumConn,
    OnFatalErrorHandler onFatalErrorAction);

}  // namespace ravo
