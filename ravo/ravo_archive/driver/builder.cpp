/*
 * Turns a database URL into a started archive driver, with the engine name choosing the path. The
 * SQLite and in-memory paths do all their work before the call returns and answer with a completed
 * future, while the PostgreSQL path is a coroutine that awaits its migration and then polls for a
 * partition. SQLite set-up has two steps, opening and starting, and whichever fails closes the
 * database itself, so `setupSqlite` has nothing to clean up between them.
 */
#include "ravo/ravo_archive/driver/builder.h"

#include <utility>

#include "foundation/quillspire/log.h"
#include "ravo/common/databases/db_sqlite.h"
#include "ravo/common/databases/dburl.h"
#include "ravo/ravo_archive/driver/postgres_driver/migrations.h"
#include "ravo/ravo_archive/driver/postgres_driver/postgres_driver.h"
#include "ravo/ravo_archive/driver/queue_driver/queue_driver.h"
#include "ravo/ravo_archive/driver/sqlite_driver/migrations.h"
#include "ravo/ravo_archive/driver/sqlite_driver/sqlite_driver.h"

namespace ravo {

namespace {

using BuildResult = Result<Rc<ArchiveDriver>, std::string>;

BuildResult setupSqlite(const std::string& url, bool vacuum, bool migrate) {
  SqliteMigration migration;
  // Without `migrate` the function stays empty, which `openArchiveSqlite` tests for and takes as
  // no migration.
  if (migrate)
    migration = [](SqliteDatabase& db) {
      return sqlite_archive::migrate(db, sqlite_archive::SchemaVersion);
    };
  auto opened = openArchiveSqlite(url, vacuum, migration);
  if (opened.isErr()) return err(opened.error());
  RAVO_DEBUG("setting up sqlite ravo archive driver");
  return startArchiveSqlite<ArchiveDriver, SqliteDriver>(std::move(opened.value()));
}

// 100 polls of 100 ms make the ten-second wait. Only the sleeps are counted, so a busy loop can
// stretch it.
constexpr Duration PartitionPollInterval = milliseconds(100);
constexpr int PartitionPolls = 100;

// The driver, migrated when asked, with its partition factory and daily
// analysis running and a partition to store into. A driver that cannot store
// (no partition after ten seconds) is closed and refused: the fatal action
// returns, so the node must not go on with it.
Future<BuildResult, CancelOnly> setupPostgres(std::string url, bool migrate, int64_t maxNumConn,
                                              OnFatalErrorHandler onFatal) {
  auto made = PostgresDriver::init(url, maxNumConn, onFatal);
  if (made.isErr()) co_return err("failed to init postgres archive driver: " + made.error());
  Rc<PostgresDriver> driver = made.value();
  if (migrate) {
    auto migrated = co_await postgres_archive::migrate(driver, postgres_archive::SchemaVersion);
    // The result of closing is dropped, so that the caller gets the migration's error, which is
    // the cause.
    if (migrated.isErr()) {
      (void)co_await driver->close();
      co_return err("ArchiveDriver build failed in migration: " + migrated.error());
    }
  }
  // The handler is copied, not moved, because it is needed again below if no partition appears.
  driver->startPartitionFactory(onFatal);
  driver->startAnalyzeTableLoop();
  RAVO_DEBUG("waiting for a partition to be created");
  // The condition is tested before each sleep, so a partition that already exists costs no wait.
  for (int poll = 0; poll < PartitionPolls && !driver->containsAnyPartition(); ++poll)
    co_await sleepAsync(PartitionPollInterval);
  // The loop also ends when its polls run out, so the state is asked once more; a partition made
  // during the last sleep still counts.
  if (!driver->containsAnyPartition()) {
    const std::string reason = "a partition could not be created";
    if (onFatal) onFatal(reason);
    (void)co_await driver->close();
    co_return err("failed to init postgres archive driver: " + reason);
  }
  co_return ok(Rc<ArchiveDriver>(driver));
}

}  // namespace

SqliteResult<Rc<SqliteDatabase>> openArchiveSqlite(const std::string& url, bool vacuum,
                                                   const SqliteMigration& migrate) {
  auto path = getDbPath(url);
  if (path.isErr()) return err("error get path in setupRavoArchiveDriver: " + path.error());
  auto opened = SqliteDatabase::init(path.value());
  if (opened.isErr()) return err("error in setupRavoArchiveDriver: " + opened.error());
  Rc<SqliteDatabase> db = std::move(opened.value());
  // Each failure after the open has to return through this, or the database would stay open. It
  // captures `db` by reference and is used only within this call.
  auto fail = [&](std::string text) -> SqliteResult<Rc<SqliteDatabase>> {
    db->close();
    return err(std::move(text));
  };
  auto stats = gatherSqlitePageStats(*db);
  if (stats.isErr()) return fail("error while gathering sqlite stats: " + stats.error());
  RAVO_DEBUG("sqlite database page stats", (pageSize, stats.value().pageSize),
             (pages, stats.value().pageCount), (freePages, stats.value().freelistCount));
  // A vacuum rewrites the whole file, so it runs only when there are free pages to give back: 1000
  // pages with none free skip it, 1000 with 5 free do not.
  if (vacuum && stats.value().pageCount > 0 && stats.value().freelistCount > 0) {
    if (auto done = performSqliteVacuum(*db); done.isErr())
      return fail("error in vacuum sqlite: " + done.error());
  }
  if (migrate) {
    if (auto done = migrate(*db); done.isErr())
      return fail("error in migrate sqlite: " + done.error());
  }
  return ok(std::move(db));
}

Future<Result<Rc<ArchiveDriver>, std::string>, CancelOnly> newArchiveDriver(std::string url,
                                                                            bool vacuum,
                                                                            bool migrate,
                                                                            int64_t maxNumConn,
                                                                            OnFatalErrorHandler onFatalErrorAction) {
  using F = Future<BuildResult, CancelOnly>;
  if (auto valid = validateDbUrl(url); valid.isErr())
    return F::completedWith(
        BuildResult(err("DbUrl failure in ArchiveDriver.new: " + valid.error())));
  auto engine = getDbEngine(url);
  if (engine.isErr())
    return F::completedWith(
        BuildResult(err("error getting db engine in setupRavoArchiveDriver: " + engine.error())));
  // The open, the vacuum and the migration all run inside this call and hold up the calling thread
  // until they are done.
  if (engine.value() == "sqlite") return F::completedWith(setupSqlite(url, vacuum, migrate));
  if (engine.value() == "postgres")
    return setupPostgres(std::move(url), migrate, maxNumConn, std::move(onFatalErrorAction));
  // Reached by any engine name other than the two above, once both URL checks have passed; the
  // connection and migration arguments play no part here.
  RAVO_DEBUG("setting up in-memory ravo archive driver");
  return F::completedWith(
      BuildResult(ok(Rc<ArchiveDriver>(makeRc<QueueDriver>(QueueDriverCapacity)))));
}

}  // namespace ravo
