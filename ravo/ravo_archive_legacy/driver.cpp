/*
 * Supplies the driver interface's default answers and chooses the concrete driver for a database
 * URL. The defaults report an operation as not provided, so a driver implements just what it
 * supports. Building validates the URL, derives the engine name from it and branches to SQLite,
 * PostgreSQL or the in-memory queue; the first failing step's text is returned with the step named
 * in most cases. Everything happens synchronously, and the result is wrapped in a finished future.
 */
#include "ravo/ravo_archive_legacy/driver.h"

#include <utility>

#include "foundation/quillspire/log.h"
#include "ravo/common/databases/dburl.h"
#include "ravo/ravo_archive/driver/builder.h"
#include "ravo/ravo_archive_legacy/driver/postgres_driver/postgres_driver.h"
#include "ravo/ravo_archive_legacy/driver/queue_driver/queue_driver.h"
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/migrations.h"
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/sqlite_driver.h"

namespace ravo::legacy_archive {

RAVO_LOG_TOPICS("ravo archive");

ArchiveFuture<void> ArchiveDriver::put(PubsubTopic, RavoMessage, MessageDigest, RavoMessageHash,
                                       node::Timestamp) {
  return archiveNotProvided<void>();
}

// Falls back to `put`, so a driver without a separate uncommitted write needs to implement only
// that one; with neither, the caller gets the not-provided answer.
ArchiveFuture<void> ArchiveDriver::putUncommitted(PubsubTopic pubsubTopic, RavoMessage message,
                                                  MessageDigest digest, RavoMessageHash messageHash,
                                                  node::Timestamp receivedTime) {
  return put(std::move(pubsubTopic), std::move(message), std::move(digest), std::move(messageHash),
             receivedTime);
}

ArchiveFuture<std::vector<ArchiveRow>> ArchiveDriver::getAllMessages() {
  return archiveNotProvided<std::vector<ArchiveRow>>();
}

// Weighs a row for the page's byte budget: the struct's own size plus the bytes of its
// variable-length fields. Spare capacity in those buffers is not counted, so this is an estimate
// of memory, not an exact figure.
int64_t legacyRowBytes(const ArchiveRow& row) {
  const RavoMessage& m = row.message;
  return static_cast<int64_t>(sizeof row + row.pubsubTopic.size() + m.contentTopic.size() +
                              m.payload.size() + m.meta.size() + m.proof.size() +
                              row.digest.size());
}

ArchiveFuture<std::vector<ArchiveRow>> ArchiveDriver::getMessagesV2(
    std::vector<ContentTopic>, Opt<PubsubTopic>, Opt<ArchiveCursor>, Opt<node::Timestamp>,
    Opt<node::Timestamp>, uint64_t, bool, std::string, int64_t) {
  return archiveNotProvided<std::vector<ArchiveRow>>();
}

ArchiveFuture<std::vector<ArchiveRow>> ArchiveDriver::getMessages(
    bool, std::vector<ContentTopic>, Opt<PubsubTopic>, Opt<ArchiveCursor>, Opt<node::Timestamp>,
    Opt<node::Timestamp>, std::vector<RavoMessageHash>, uint64_t, bool, std::string) {
  return archiveNotProvided<std::vector<ArchiveRow>>();
}

namespace {

using BuildResult = Result<Rc<ArchiveDriver>, std::string>;

BuildResult setupSqlite(const std::string& url, bool vacuum, bool migrate) {
  // Stays empty when `migrate` is false, and the database is then opened without a migration step
  // from here.
  SqliteMigration migration;
  if (migrate) migration = [](SqliteDatabase& db) { return legacy_archive::migrate(db, SchemaVersion); };
  auto opened = openArchiveSqlite(url, vacuum, migration);
  if (opened.isErr()) return err(opened.error());
  RAVO_DEBUG("setting up sqlite ravo archive driver");
  return startArchiveSqlite<ArchiveDriver, SqliteDriver>(std::move(opened.value()));
}

// `vacuum` and `migrate` matter only to SQLite, `maxNumConn` and the fatal-error handler only to
// PostgreSQL; the queue driver uses none of them.
BuildResult build(const std::string& given, bool vacuum, bool migrate, int64_t maxNumConn,
                  OnFatalErrorHandler onFatalErrorAction) {
  auto url = validateDbUrl(given);
  if (url.isErr()) return err("DbUrl failure in ArchiveDriver.new: " + url.error());
  auto engine = getDbEngine(url.value());
  if (engine.isErr())
    return err("error getting db engine in setupRavoArchiveDriver: " + engine.error());
  // Compares exact engine names, and any name other than these two ends at the queue driver, whose
  // messages live in memory. A new engine therefore needs its branch before that fallback.
  if (engine.value() == "sqlite") return setupSqlite(url.value(), vacuum, migrate);
  if (engine.value() == "postgres") {
    // The tables are the PostgreSQL archive's, which migrates them.
    auto made = PostgresDriver::init(url.value(), maxNumConn, std::move(onFatalErrorAction));
    if (made.isErr()) return err("failed to init postgres archive driver: " + made.error());
    return ok(Rc<ArchiveDriver>(made.value()));
  }
  RAVO_DEBUG("setting up in-memory ravo archive driver");
  return ok(Rc<ArchiveDriver>(makeRc<QueueDriver>(QueueDriverCapacity)));
}

}  // namespace

Future<Result<Rc<ArchiveDriver>, std::string>, CancelOnly> newArchiveDriver(std::string url,
                                                                            bool vacuum,
                                                                            bool migrate,
                                                                            int64_t maxNumConn,
                                                                            OnFatalErrorHandler onFatalErrorAction) {
  // `build` finishes before the future exists, so its reference to `url` cannot outlive the
  // parameter. Opening the database also blocks the calling thread for as long as it takes.
  return Future<BuildResult, CancelOnly>::completedWith(
      build(url, vacuum, migrate, maxNumConn, std::move(onFatalErrorAction)));
}

}  // namespace ravo::legacy_archive
