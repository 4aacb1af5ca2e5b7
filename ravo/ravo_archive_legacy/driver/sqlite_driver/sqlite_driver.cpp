#include "ravo/ravo_archive_legacy/driver/sqlite_driver/sqlite_driver.h"

#include <utility>

#include "ravo/ravo_archive_legacy/driver/sqlite_driver/queries.h"

namespace ravo::legacy_archive {

namespace {

using Rows = std::vector<ArchiveRow>;

template <class T>
ArchiveFuture<T> ready(SqliteResult<T> r) {
  return archiveReady(ArchiveDriverResult<T>(std::move(r)));
}

}  // namespace

SqliteDriver::SqliteDriver(Rc<SqliteDatabase> db, SqliteStmt insertStmt)
    : db(std::move(db)), insertStmt_(std::move(insertStmt)) {}

Result<Rc<SqliteDriver>, std::string> SqliteDriver::init(Rc<SqliteDatabase> db,
                                                         Duration statementTimeLimit) {
  if (!db) return err(std::string("db not initialized"));
  if (auto r = sqlite::createTable(*db); r.isErr())
    return err("failed to create table: " + r.error());
  if (auto r = sqlite::createOldestMessageTimestampIndex(*db); r.isErr())
    return err("failed to create i_rt index: " + r.error());
  if (auto r = sqlite::createHistoryQueryIndex(*db); r.isErr())
    return err("failed to create i_query index: " + r.error());
  // A database made before the topic indexes gets them at its first open since.
  if (auto r = sqlite::createTopicIndexes(*db); r.isErr())
    return err("failed to create topic indexes: " + r.error());
  auto insert = sqlite::prepareInsertMessageStmt(*db);
  if (insert.isErr()) return err(insert.error());
  // Only now: building an index on a large table may take seconds, once.
  db->limitStatementTime(statementTimeLimit);
  return ok(makeRc<SqliteDriver>(std::move(db), std::move(insert.value())));
}

ArchiveFuture<void> SqliteDriver::put(PubsubTopic pubsubTopic, RavoMessage message,
                                      MessageDigest digest, RavoMessageHash messageHash,
                                      node::Timestamp receivedTime) {
  if (!insertStmt_.handle()) return ready<void>(err(std::string("database is closed")));
  return ready(
      sqlite::execInsert(insertStmt_, digest, messageHash, receivedTime, pubsubTopic, message));
}

ArchiveFuture<Rows> SqliteDriver::getAllMessages() {
  return ready(sqlite::selectAllMessages(*db));
}

ArchiveFuture<Rows> SqliteDriver::getMessagesV2(std::vector<ContentTopic> contentTopic,
                                                Opt<PubsubTopic> pubsubTopic,
                                                Opt<ArchiveCursor> cursor,
                                                Opt<node::Timestamp> startTime,
                                                Opt<node::Timestamp> endTime, uint64_t maxPageSize,
                                                bool ascendingOrder, std::string) {
  Opt<DbCursor> dbCursor;
  if (cursor.isOk()) dbCursor = some(toDbCursor(cursor.value()));
  return ready(sqlite::selectMessagesByHistoryQueryWithLimit(*db, pageStmts_, contentTopic,
                                                             pubsubTopic, dbCursor, startTime,
                                                             endTime, maxPageSize, ascendingOrder));
}

ArchiveFuture<Rows> SqliteDriver::getMessages(
    bool, std::vector<ContentTopic> contentTopic, Opt<PubsubTopic> pubsubTopic,
    Opt<ArchiveCursor> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
    std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, bool ascendingOrder, std::string) {
  Opt<RavoMessageHash> cursorHash;
  if (cursor.isOk()) cursorHash = some(cursor.value().hash);
  return ready(sqlite::selectMessagesByStoreQueryWithLimit(
      *db, pageStmts_, contentTopic, pubsubTopic, cursorHash, startTime, endTime, hashes,
      maxPageSize, ascendingOrder));
}

ArchiveFuture<int64_t> SqliteDriver::getMessagesCount() {
  return ready(sqlite::getMessageCount(*db));
}

ArchiveFuture<int64_t> SqliteDriver::getPagesCount() {
  return ready(getPageCount(*db));
}

ArchiveFuture<int64_t> SqliteDriver::getPagesSize() {
  return ready(getPageSize(*db));
}

ArchiveFuture<int64_t> SqliteDriver::getDatabaseSize() {
  return ready(ravo::getDatabaseSize(*db));
}

ArchiveFuture<void> SqliteDriver::performVacuum() {
  return ready(performSqliteVacuum(*db));
}

ArchiveFuture<node::Timestamp> SqliteDriver::getOldestMessageTimestamp() {
  return ready(sqlite::selectOldestReceiverTimestamp(*db));
}

ArchiveFuture<node::Timestamp> SqliteDriver::getNewestMessageTimestamp() {
  return ready(sqlite::selectNewestReceiverTimestamp(*db));
}

ArchiveFuture<void> SqliteDriver::deleteMessagesOlderThanTimestamp(node::Timestamp ts) {
  return ready(sqlite::deleteMessagesOlderThanTimestamp(*db, ts));
}

ArchiveFuture<void> SqliteDriver::deleteOldestMessagesNotWithinLimit(int64_t limit) {
  return ready(sqlite::deleteOldestMessagesNotWithinLimit(*db, limit));
}

ArchiveFuture<void> SqliteDriver::decreaseDatabaseSize(int64_t targetSizeInBytes, bool) {
  auto size = co_await getDatabaseSize();
  if (size.isErr()) co_return err("failed to get database size: " + size.error());
  if (size.value() < targetSizeInBytes) co_return ok();
  auto count = co_await getMessagesCount();
  if (count.isErr()) co_return err("failed to get messages count: " + count.error());
  auto keep = static_cast<int64_t>(static_cast<double>(count.value()) * 0.8);
  auto deleted = co_await deleteOldestMessagesNotWithinLimit(keep);
  if (deleted.isErr()) co_return err("deleting oldest messages failed: " + deleted.error());
  co_return ok();
}

ArchiveFuture<void> SqliteDriver::close() {
  insertStmt_ = SqliteStmt();
  pageStmts_.clear();
  db->close();
  return ready<void>(ok());
}

ArchiveFuture<bool> SqliteDriver::existsTable(std::string) {
  return ready<bool>(err(std::string("existsTable method not implemented in sqlite_driver")));
}

}  // namespace ravo::legacy_archive
