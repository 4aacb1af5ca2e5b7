/*
 * Carries out the archive operations by sending each one down one of four ways: inserts go to the
 * group commit, which shares transactions; reads go through `read`, on a reader's connection or
 * the writer's; vacuum and page statistics run alone on the writer; deletes run in pieces. `init`
 * is the way in: it prepares the tables and the insert, then starts the group and the reader,
 * which the operations rely on. The insert statement and the per-connection page statements are
 * shared between calls and dropped in `close`, after the threads using them have ended and before
 * the database closes.
 */
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/sqlite_driver.h"

#include <utility>

#include "foundation/quillspire/log.h"
#include "ravo/ravo_archive/driver/sqlite_driver/migrations.h"
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/queries.h"

namespace ravo::legacy_archive {

RAVO_LOG_TOPICS("ravo legacy archive sqlite");

namespace {

using Rows = std::vector<ArchiveRow>;

// Wraps an outcome already known at the call, so a refused operation answers without queueing any
// work.
template <class T>
ArchiveFuture<T> ready(SqliteResult<T> r) {
  return archiveReady(ArchiveDriverResult<T>(std::move(r)));
}

}  // namespace

// A driver fresh from here has no group yet: `startOffLoop` must run before the first operation,
// since `store` and `read` use `group_` unchecked.
SqliteDriver::SqliteDriver(Rc<SqliteDatabase> db, SqliteStmt insertStmt)
    : db(std::move(db)), insertStmt_(std::move(insertStmt)) {}

// Runs after `close` too, which leaves both pointers set, so closing the reader and the group a
// second time must be harmless. It happens in the body, while `insertStmt_` and `pageStmts_` still
// exist for work that is finishing.
SqliteDriver::~SqliteDriver() {
  if (reader_) reader_->close();
  if (group_) group_->close();
}

// The group comes first because the reader is built on it.
void SqliteDriver::startOffLoop(Duration statementTimeLimit) {
  group_ = std::make_unique<SqliteGroupCommit>(db);
  reader_ = SqliteReader::forArchive(db, *group_, statementTimeLimit, "legacy archive");
  pieces_ = DeletePieces(statementTimeLimit);
  // Indexing creates the empty cache. Every connection gets its entry here, so the reader threads
  // later just look theirs up and the map is not changed while they share it.
  pageStmts_[db.get()];
  if (reader_)
    for (const SqliteDatabase* conn : reader_->connections()) pageStmts_[conn];
}

// Hands over a reference to the driver with the work, because the page reads point into
// `pageStmts_`. `filter` is borrowed for the call: the page methods pass the address of a local
// that ends when they return. Without one, any pending row counts as one the read may find.
template <class T>
ArchiveFuture<T> SqliteDriver::read(std::function<SqliteResult<T>(SqliteDatabase&)> fn,
                                    const RowFilter* filter) {
  return readCommitted(Rc<RcObject>(this), *group_, reader_.get(), std::move(fn), filter);
}

Result<Rc<SqliteDriver>, std::string> SqliteDriver::init(Rc<SqliteDatabase> db,
                                                         Duration statementTimeLimit) {
  if (!db) return err(std::string("db not initialized"));
  if (auto r = sqlite::createTable(*db); r.isErr())
    return err("failed to create table: " + r.error());
  // A file the store made alone, opened with the migration off, has the
  // store's own layout, without the digest and the stored-at time.
  auto columns = sqlite_archive::messageColumnNames(*db);
  // Checked before the indexes are made: they name `storedAt`, so on the store's own layout they
  // would fail first, with a text that does not mention the migration.
  if (columns.isErr()) return err("failed to read the table's columns: " + columns.error());
  if (auto missing = sqlite_archive::missingLegacyColumns(columns.value()); !missing.empty())
    return err("table Message lacks the legacy store's columns " + missing +
               ": the database migration at start (storeMessageDbMigration) brings the store's "
               "own layout to the legacy one, every row kept");
  if (auto r = sqlite::createOldestMessageTimestampIndex(*db); r.isErr())
    return err("failed to create i_rt index: " + r.error());
  if (auto r = sqlite::createHistoryQueryIndex(*db); r.isErr())
    return err("failed to create i_query index: " + r.error());
  // A database made before the topic indexes gets them at its first open since.
  if (auto r = sqlite::createTopicIndexes(*db); r.isErr())
    return err("failed to create topic indexes: " + r.error());
  // SQLite resolves table and column names while preparing, so the table has to exist by now.
  auto insert = sqlite::prepareInsertMessageStmt(*db);
  if (insert.isErr()) return err(insert.error());
  // Only now: building an index on a large table may take seconds, once.
  db->limitStatementTime(statementTimeLimit);
  auto driver = makeRc<SqliteDriver>(std::move(db), std::move(insert.value()));
  driver->startOffLoop(statementTimeLimit);
  return ok(std::move(driver));
}

ArchiveFuture<void> SqliteDriver::store(PubsubTopic pubsubTopic, RavoMessage message,
                                        MessageDigest digest, RavoMessageHash messageHash,
                                        node::Timestamp receivedTime, CommitWait wait) {
  if (!insertStmt_.handle()) return ready<void>(err(std::string("database is closed")));
  // Measured before the lambda below moves the strings out, after which their sizes would no
  // longer hold. The two times and the version are not counted.
  const size_t bytes = message.payload.size() + message.meta.size() + message.contentTopic.size() +
                       pubsubTopic.size() + messageHash.data.size() + digest.size();
  const RowKeys row(messageHash.data, pubsubTopic, message.contentTopic);
  // The lambda owns the message but holds `this` without a reference. That works because the
  // destructor closes the group, committing what is pending, before `insertStmt_` is destroyed.
  return group_->write(
      [this, pubsubTopic = std::move(pubsubTopic), message = std::move(message), digest,
       messageHash = std::move(messageHash), receivedTime] {
        return sqlite::execInsert(insertStmt_, digest, messageHash, receivedTime, pubsubTopic,
                                  message);
      },
      bytes, wait, &row);
}

ArchiveFuture<void> SqliteDriver::put(PubsubTopic pubsubTopic, RavoMessage message,
                                      MessageDigest digest, RavoMessageHash messageHash,
                                      node::Timestamp receivedTime) {
  return store(std::move(pubsubTopic), std::move(message), digest, std::move(messageHash),
               receivedTime, CommitWait::Group);
}

ArchiveFuture<void> SqliteDriver::putUncommitted(PubsubTopic pubsubTopic, RavoMessage message,
                                                 MessageDigest digest, RavoMessageHash messageHash,
                                                 node::Timestamp receivedTime) {
  return store(std::move(pubsubTopic), std::move(message), digest, std::move(messageHash),
               receivedTime, CommitWait::Written);
}

ArchiveFuture<Rows> SqliteDriver::getAllMessages() {
  return read<Rows>([](SqliteDatabase& conn) { return sqlite::selectAllMessages(conn); });
}

ArchiveFuture<Rows> SqliteDriver::getMessagesV2(
    std::vector<ContentTopic> contentTopic, Opt<PubsubTopic> pubsubTopic, Opt<ArchiveCursor> cursor,
    Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime, uint64_t maxPageSize,
    bool ascendingOrder, std::string, int64_t maxPageBytes) {
  Opt<DbCursor> dbCursor;
  if (cursor.isOk()) dbCursor = some(toDbCursor(cursor.value()));
  // The cursor is left out of the filter: it is a position (storedAt, id) compared by value, so
  // its row need not be committed, or even exist.
  const RowFilter filter = pageRowFilter(contentTopic, pubsubTopic, {}, none());
  return read<Rows>(
      [caches = &pageStmts_, contentTopic = std::move(contentTopic),
       pubsubTopic = std::move(pubsubTopic), dbCursor, startTime, endTime, maxPageSize,
       ascendingOrder, maxPageBytes](SqliteDatabase& conn) {
        return sqlite::selectMessagesByHistoryQueryWithLimit(conn, caches->at(&conn), contentTopic,
                                                             pubsubTopic, dbCursor, startTime,
                                                             endTime, maxPageSize, ascendingOrder,
                                                             maxPageBytes);
      },
      &filter);
}

ArchiveFuture<Rows> SqliteDriver::getMessages(
    bool, std::vector<ContentTopic> contentTopic, Opt<PubsubTopic> pubsubTopic,
    Opt<ArchiveCursor> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
    std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, bool ascendingOrder, std::string) {
  Opt<RavoMessageHash> cursorHash;
  if (cursor.isOk()) cursorHash = some(cursor.value().hash);
  // Unlike in `getMessagesV2`, the cursor's hash is part of the filter. The query looks that row
  // up, and a cursor row still pending would otherwise answer "cursor not found".
  const RowFilter filter = pageRowFilter(contentTopic, pubsubTopic, hashes, cursorHash);
  return read<Rows>(
      [caches = &pageStmts_, contentTopic = std::move(contentTopic),
       pubsubTopic = std::move(pubsubTopic), cursorHash, startTime, endTime,
       hashes = std::move(hashes), maxPageSize, ascendingOrder](SqliteDatabase& conn) {
        return sqlite::selectMessagesByStoreQueryWithLimit(
            conn, caches->at(&conn), contentTopic, pubsubTopic, cursorHash, startTime, endTime,
            hashes, maxPageSize, ascendingOrder);
      },
      &filter);
}

ArchiveFuture<int64_t> SqliteDriver::getMessagesCount() {
  return read<int64_t>([](SqliteDatabase& conn) { return sqlite::getMessageCount(conn); });
}

ArchiveFuture<int64_t> SqliteDriver::getPagesCount() {
  return group_->alone<int64_t>([](SqliteDatabase& conn) { return getPageCount(conn); });
}

ArchiveFuture<int64_t> SqliteDriver::getPagesSize() {
  return group_->alone<int64_t>([](SqliteDatabase& conn) { return getPageSize(conn); });
}

// `ravo::` is needed: inside the class the bare name finds this method and not the free function.
ArchiveFuture<int64_t> SqliteDriver::getDatabaseSize() {
  return group_->alone<int64_t>([](SqliteDatabase& conn) { return ravo::getDatabaseSize(conn); });
}

// SQLite refuses VACUUM inside a transaction, so it cannot join the one the pending inserts share.
ArchiveFuture<void> SqliteDriver::performVacuum() {
  return group_->alone<void>([](SqliteDatabase& conn) { return performSqliteVacuum(conn); });
}

ArchiveFuture<node::Timestamp> SqliteDriver::getOldestMessageTimestamp() {
  return read<node::Timestamp>(
      [](SqliteDatabase& conn) { return sqlite::selectOldestReceiverTimestamp(conn); });
}

ArchiveFuture<node::Timestamp> SqliteDriver::getNewestMessageTimestamp() {
  return read<node::Timestamp>(
      [](SqliteDatabase& conn) { return sqlite::selectNewestReceiverTimestamp(conn); });
}

// `range` is copied into the lambda, which runs once per piece and may outlive this call. Leaving
// out `below` makes rows of any age eligible; leaving out `most` sets no cap on their number.
ArchiveFuture<void> SqliteDriver::deleteInPieces(Opt<node::Timestamp> below, Opt<int64_t> most) {
  if (!db->env) return ready<void>(err(std::string("database is closed")));
  const sqlite_archive::DeleteRange range{"storedAt", below};
  return ravo::deleteInPieces(Rc<RcObject>(this), *group_, pieces_, most,
                              [range](SqliteDatabase& conn, int64_t rows) {
                                return sqlite_archive::deleteOldestPiece(conn, range, rows);
                              });
}

ArchiveFuture<void> SqliteDriver::deleteMessagesOlderThanTimestamp(node::Timestamp ts) {
  return deleteInPieces(some(ts), none());
}

// With 1000 rows and a limit of 800 the 200 oldest go; a limit of 0 empties the table and a
// negative one deletes nothing. The number is fixed by the count, so rows stored while the delete
// runs can leave more than `limit` behind.
ArchiveFuture<void> SqliteDriver::deleteOldestMessagesNotWithinLimit(int64_t limit) {
  // Keeps the driver alive across the awaits, after which its members are used again.
  Rc<SqliteDriver> self(this);
  if (!db->env) co_return err(std::string("database is closed"));
  if (limit < 0) co_return ok();
  auto count = co_await getMessagesCount();
  if (count.isErr()) co_return err(count.error());
  if (count.value() <= limit) co_return ok();
  auto deleted = co_await deleteInPieces(none(), some(count.value() - limit));
  co_return deleted;
}

ArchiveFuture<void> SqliteDriver::decreaseDatabaseSize(int64_t targetSizeInBytes, bool) {
  Rc<SqliteDriver> self(this);
  auto size = co_await getDatabaseSize();
  if (size.isErr()) co_return err("failed to get database size: " + size.error());
  // A size equal to the target still deletes.
  if (size.value() < targetSizeInBytes) co_return ok();
  auto count = co_await getMessagesCount();
  if (count.isErr()) co_return err("failed to get messages count: " + count.error());
  // Truncated: 1003 rows give 802.4, so 802 are kept and 201 go, and a single row gives 0 and is
  // deleted. The call below counts again, so if 5 rows arrive in between, 206 go. No vacuum
  // follows; that is left to `performVacuum`.
  auto keep = static_cast<int64_t>(static_cast<double>(count.value()) * 0.8);
  auto deleted = co_await deleteOldestMessagesNotWithinLimit(keep);
  if (deleted.isErr()) co_return err("deleting oldest messages failed: " + deleted.error());
  co_return ok();
}

ArchiveFuture<void> SqliteDriver::close() {
  // Ends the reads first: a read left queued answers "database is closed".
  if (reader_) reader_->close();
  // Commits what is pending: a clean stop loses nothing.
  if (group_) group_->close();
  // Statements go before the connection, which SQLite will not close while any is unfinalised. The
  // empty statement also makes a later `store` answer "database is closed".
  insertStmt_ = SqliteStmt();
  // Possible from this thread because the readers have ended. The entries stay in the map, only
  // emptied, so a late lookup by connection still finds its cache.
  for (auto& [conn, stmts] : pageStmts_) stmts.clear();
  db->close();
  return ready<void>(ok());
}

// Fails without looking at the database, so the answer is the same before and after `close`.
ArchiveFuture<bool> SqliteDriver::existsTable(std::string) {
  return ready<bool>(err(std::string("existsTable method not implemented in sqlite_driver")));
}

}  // namespace ravo::legacy_archive
