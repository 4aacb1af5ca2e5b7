#include "ravo/ravo_archive_legacy/driver.h"

#include <utility>

#include "foundation/quillspire/log.h"
#include "ravo/common/databases/dburl.h"
#include "ravo/ravo_archive/driver/builder.h"
#include "ravo/ravo_archive_legacy/driver/queue_driver/queue_driver.h"
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/migrations.h"
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/sqlite_driver.h"

namespace ravo::legacy_archive {

RAVO_LOG_TOPICS("ravo archive");

namespace {

// What an operation the driver does not provide answers.
template <class T>
ArchiveFuture<T> notProvided() {
  return archiveReady(ArchiveDriverResult<T>(err(std::string())));
}

}  // namespace

ArchiveFuture<void> ArchiveDriver::put(PubsubTopic, RavoMessage, MessageDigest, RavoMessageHash,
                                       node::Timestamp) {
  return notProvided<void>();
}

ArchiveFuture<std::vector<ArchiveRow>> ArchiveDriver::getAllMessages() {
  return notProvided<std::vector<ArchiveRow>>();
}

ArchiveFuture<std::vector<ArchiveRow>> ArchiveDriver::getMessagesV2(
    std::vector<ContentTopic>, Opt<PubsubTopic>, Opt<ArchiveCursor>, Opt<node::Timestamp>,
    Opt<node::Timestamp>, uint64_t, bool, std::string) {
  return notProvided<std::vector<ArchiveRow>>();
}

ArchiveFuture<std::vector<ArchiveRow>> ArchiveDriver::getMessages(
    bool, std::vector<ContentTopic>, Opt<PubsubTopic>, Opt<ArchiveCursor>, Opt<node::Timestamp>,
    Opt<node::Timestamp>, std::vector<RavoMessageHash>, uint64_t, bool, std::string) {
  return notProvided<std::vector<ArchiveRow>>();
}

ArchiveFuture<int64_t> ArchiveDriver::getMessagesCount() {
  return notProvided<int64_t>();
}

ArchiveFuture<int64_t> ArchiveDriver::getPagesCount() {
  return notProvided<int64_t>();
}

ArchiveFuture<int64_t> ArchiveDriver::getPagesSize() {
  return notProvided<int64_t>();
}

ArchiveFuture<int64_t> ArchiveDriver::getDatabaseSize() {
  return notProvided<int64_t>();
}

ArchiveFuture<void> ArchiveDriver::performVacuum() {
  return notProvided<void>();
}

ArchiveFuture<node::Timestamp> ArchiveDriver::getOldestMessageTimestamp() {
  return notProvided<node::Timestamp>();
}

ArchiveFuture<node::Timestamp> ArchiveDriver::getNewestMessageTimestamp() {
  return notProvided<node::Timestamp>();
}

ArchiveFuture<void> ArchiveDriver::deleteMessagesOlderThanTimestamp(node::Timestamp) {
  return notProvided<void>();
}

ArchiveFuture<void> ArchiveDriver::deleteOldestMessagesNotWithinLimit(int64_t) {
  return notProvided<void>();
}

ArchiveFuture<void> ArchiveDriver::decreaseDatabaseSize(int64_t, bool) {
  return notProvided<void>();
}

ArchiveFuture<void> ArchiveDriver::close() {
  return notProvided<void>();
}

ArchiveFuture<bool> ArchiveDriver::existsTable(std::string) {
  return notProvided<bool>();
}

namespace {

using BuildResult = Result<Rc<ArchiveDriver>, std::string>;

BuildResult setupSqlite(const std::string& url, bool vacuum, bool migrate) {
  SqliteMigration migration;
  if (migrate) migration = [](SqliteDatabase& db) { return legacy_archive::migrate(db, SchemaVersion); };
  auto opened = openArchiveSqlite(url, vacuum, migration);
  if (opened.isErr()) return err(opened.error());
  auto db = std::move(opened.value());
  RAVO_DEBUG("setting up sqlite ravo archive driver");
  auto driver = SqliteDriver::init(db);
  if (driver.isErr()) {
    db->close();
    return err("failed to init sqlite archive driver: " + driver.error());
  }
  return ok(Rc<ArchiveDriver>(std::move(driver.value())));
}

BuildResult build(const std::string& given, bool vacuum, bool migrate) {
  auto url = validateDbUrl(given);
  if (url.isErr()) return err("DbUrl failure in ArchiveDriver.new: " + url.error());
  auto engine = getDbEngine(url.value());
  if (engine.isErr())
    return err("error getting db engine in setupRavoArchiveDriver: " + engine.error());
  if (engine.value() == "sqlite") return setupSqlite(url.value(), vacuum, migrate);
  if (engine.value() == "postgres")
    return err(std::string(
        "failed to init postgres archive driver: legacy store on PostgreSQL is not available in "
        "this build"));
  RAVO_DEBUG("setting up in-memory ravo archive driver");
  return ok(Rc<ArchiveDriver>(makeRc<QueueDriver>(QueueDriverCapacity)));
}

}  // namespace

Future<Result<Rc<ArchiveDriver>, std::string>, CancelOnly> newArchiveDriver(std::string url,
                                                                            bool vacuum,
                                                                            bool migrate, int64_t,
                                                                            OnFatalErrorHandler) {
  return Future<BuildResult, CancelOnly>::completedWith(build(url, vacuum, migrate));
}

}  // namespace ravo::legacy_archive
