/*
 * Keeps the archive's messages in one SQLite table and runs every operation against it. `init`
 * prepares the table, its indexes and the insert, learns which of two layouts the table has, and
 * only then starts the group commit and the reader. Writes go through `store` into the group,
 * message reads go through `read`, and deletes are run piece by piece on the group. The operations
 * check `closed()` before they touch the group, since `close` ends the reader, the group, the
 * insert and the database in that order.
 */
#include "ravo/ravo_archive/driver/sqlite_driver/sqlite_driver.h"

#include <algorithm>
#include <utility>

#include "foundation/quillspire/log.h"
#include "ravo/ravo_archive/driver/sqlite_driver/migrations.h"
#include "ravo/ravo_archive/driver/sqlite_driver/queries.h"
#include "ravo/ravo_archive_legacy/common.h"
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/queries.h"

namespace ravo {

RAVO_LOG_TOPICS("ravo archive sqlite");

namespace {

using namespace sqlite_archive;

constexpr std::string_view kClosed = "database is closed";

// A future that has already failed, so a call on a closed driver answers at once without reaching
// the group or the reader.
template <class T>
ArchiveFuture<T> closedFuture() {
  return archiveReady(ArchiveDriverResult<T>(err(std::string(kClosed))));
}

}  // namespace

// Gathers the hashes, topics and cursor by which a query may find a row that is still uncommitted.
// The time bounds are not passed in, so the filter cannot rule a row out by its time.
RowFilter pageRowFilter(const std::vector<ContentTopic>& contentTopics,
                        const Opt<PubsubTopic>& pubsubTopic,
                        const std::vector<RavoMessageHash>& hashes,
                        const Opt<RavoMessageHash>& cursor) {
  RowFilter filter;
  for (const auto& h : hashes) filter.addKey(h.data);
  if (pubsubTopic.isOk()) filter.setPubsubTopic(pubsubTopic.value());
  for (const auto& t : contentTopics) filter.addContentTopic(t);
  // The cursor's own row matters too: were it still uncommitted, a reader connection would not see
  // it and the page would fail for want of its cursor.
  if (cursor.isOk()) filter.setCursor(cursor.value().data);
  return filter;
}

Result<Rc<SqliteDriver>, std::string> SqliteDriver::init(Rc<SqliteDatabase> db,
                                                         Duration statementTimeLimit) {
  if (!db || db->env == nullptr) return err(std::string("db not initialized"));
  if (auto made = createTable(*db); made.isErr()) return err(made.error());
  if (auto made = createOldestMessageTimestampIndex(*db); made.isErr()) return err(made.error());
  // Read after `createTable`, so a fresh database already has its columns here and is told apart
  // from the legacy layout by lacking "storedAt".
  auto columns = messageColumnNames(*db);
  if (columns.isErr()) return err(columns.error());
  const bool legacy = std::find(columns.value().begin(), columns.value().end(), "storedAt") !=
                      columns.value().end();
  auto insert = legacy ? legacy_archive::sqlite::prepareInsertMessageStmt(*db)
                       : prepareInsertMessageStmt(*db);
  if (insert.isErr()) return err(insert.error());
  // A database made before the topic indexes gets them here, at its first open since.
  // (After the insert: a table of another layout fails there first, as it did.)
  if (auto made = createTopicIndexes(*db); made.isErr()) return err(made.error());
  // On this layout "i_ts" orders by the stored-at time, so queries by the message's own timestamp
  // need an index of their own.
  if (legacy)
    if (auto made = createLegacyLayoutTimeIndex(*db); made.isErr()) return err(made.error());
  // Only now: building the index on a large table may take seconds, once.
  db->limitStatementTime(statementTimeLimit);
  // `db` is moved away here, so every step that uses it directly has to come before this line.
  auto driver = makeRc<SqliteDriver>(std::move(db), std::move(insert.value()), legacy);
  // Needed before the driver is handed out: reads and writes dereference `group_`, which the
  // constructor leaves empty.
  driver->startOffLoop(statementTimeLimit);
  return ok(std::move(driver));
}

// The group comes first because the reader is built on it. Where no reader is made, as for a
// database in memory, `reads` get a null pointer and run on the writer's connection.
void SqliteDriver::startOffLoop(Duration statementTimeLimit) {
  group_ = std::make_unique<SqliteGroupCommit>(db);
  reader_ = SqliteReader::forArchive(db, *group_, statementTimeLimit, "archive");
  pieces_ = DeletePieces(statementTimeLimit);
}

template <class T>
ArchiveFuture<T> SqliteDriver::read(std::function<SqliteResult<T>(SqliteDatabase&)> fn,
                                    const RowFilter* filter) {
  // Passes a counted reference to the driver along with the work. `filter` may point at a local of
  // the caller, so it is valid only until this call returns.
  return readCommitted(Rc<RcObject>(this), *group_, reader_.get(), std::move(fn), filter);
}

// A driver dropped without an explicit `close` still commits its pending rows here, while the
// members that `close` uses exist. The returned future is already complete and can be discarded.
SqliteDriver::~SqliteDriver() {
  (void)close();
}

// The one write path behind the three puts, which differ only in `wait`, the point at which the
// future completes.
ArchiveFuture<void> SqliteDriver::store(RavoMessageHash messageHash, PubsubTopic pubsubTopic,
                                        RavoMessage message, CommitWait wait) {
  if (closed()) return closedFuture<void>();
  // Size and row keys are taken before the closure below moves the strings out. A payload of 1000
  // bytes, 10 of meta, topics of 20 and 30 and a hash of 32 give 1092.
  const size_t bytes = message.payload.size() + message.meta.size() + message.contentTopic.size() +
                       pubsubTopic.size() + messageHash.data.size();
  const RowKeys row(messageHash.data, pubsubTopic, message.contentTopic);
  return group_->write(
      [this, messageHash = std::move(messageHash), pubsubTopic = std::move(pubsubTopic),
       message = std::move(message)]() -> SqliteResult<void> {
        // The layout chosen in `init` must match the statement prepared there, as the two inserts
        // bind different values. The digest is computed inside the write, so on a file its cost
        // falls on the writer's thread and not on the loop.
        if (legacyLayout)
          return legacy_archive::sqlite::execInsert(insertStmt,
                                                    legacy_archive::computeDigest(message),
                                                    messageHash, message.timestamp, pubsubTopic,
                                                    message);
        return execInsert(insertStmt, messageHash, pubsubTopic, message);
      },
      bytes, wait, &row);
}

ArchiveFuture<void> SqliteDriver::put(RavoMessageHash messageHash, PubsubTopic pubsubTopic,
                                      RavoMessage message) {
  return store(std::move(messageHash), std::move(pubsubTopic), std::move(message),
               CommitWait::Group);
}

ArchiveFuture<void> SqliteDriver::putAlone(RavoMessageHash messageHash, PubsubTopic pubsubTopic,
                                           RavoMessage message) {
  return store(std::move(messageHash), std::move(pubsubTopic), std::move(message),
               CommitWait::Now);
}

// Success here means the row was written, not committed: a kill before the commit that follows can
// still lose it.
ArchiveFuture<void> SqliteDriver::putUncommitted(RavoMessageHash messageHash,
                                                 PubsubTopic pubsubTopic, RavoMessage message) {
  return store(std::move(messageHash), std::move(pubsubTopic), std::move(message),
               CommitWait::Written);
}

ArchiveFuture<std::vector<ArchiveRow>> SqliteDriver::getAllMessages() {
  if (closed()) return closedFuture<std::vector<ArchiveRow>>();
  // No filter is given, so any open row counts as one this read may find and is committed first.
  return read<std::vector<ArchiveRow>>([](SqliteDatabase& conn) -> SqliteResult<std::vector<ArchiveRow>> {
    auto rows = selectAllMessages(conn);
    if (rows.isErr()) return err("select all messages failed: " + rows.error());
    return rows;
  });
}

ArchiveFuture<std::vector<ArchiveRow>> SqliteDriver::getMessages(
    bool includeData, std::vector<ContentTopic> contentTopics, Opt<PubsubTopic> pubsubTopic,
    Opt<RavoMessageHash> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
    std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, bool ascendingOrder, std::string,
    int64_t maxPageBytes) {
  if (closed()) return closedFuture<std::vector<ArchiveRow>>();
  // Built before the query below moves the topics and hashes away; afterwards those vectors can no
  // longer be relied on.
  const RowFilter filter = pageRowFilter(contentTopics, pubsubTopic, hashes, cursor);
  StoreQuery q{std::move(contentTopics),
               std::move(pubsubTopic),
               cursor,
               startTime,
               endTime,
               std::move(hashes),
               maxPageSize,
               ascendingOrder,
               maxPageBytes};
  q.timeIndex = timeIndex;
  return read<std::vector<ArchiveRow>>(
      [includeData, q = std::move(q)](SqliteDatabase& conn) {
        // Both selects take the same query, so filters, order and limits hold alike whether whole
        // rows or only hashes are wanted.
        return includeData ? selectMessagesByStoreQueryWithLimit(conn, q)
                           : selectMessageHashesByStoreQueryWithLimit(conn, q);
      },
      &filter);
}

ArchiveFuture<int64_t> SqliteDriver::getMessagesCount() {
  if (closed()) return closedFuture<int64_t>();
  return read<int64_t>([](SqliteDatabase& conn) { return getMessageCount(conn); });
}

ArchiveFuture<int64_t> SqliteDriver::getPagesCount() {
  if (closed()) return closedFuture<int64_t>();
  // Runs on the writer's connection through the group, not on a reader, so pending rows are
  // committed before the pages are counted.
  return group_->alone<int64_t>([](SqliteDatabase& conn) { return getPageCount(conn); });
}

ArchiveFuture<int64_t> SqliteDriver::getPagesSize() {
  if (closed()) return closedFuture<int64_t>();
  return group_->alone<int64_t>([](SqliteDatabase& conn) { return getPageSize(conn); });
}

ArchiveFuture<int64_t> SqliteDriver::getDatabaseSize() {
  if (closed()) return closedFuture<int64_t>();
  // The `ravo::` is required: inside the class the bare name finds this method, not the free
  // function.
  return group_->alone<int64_t>([](SqliteDatabase& conn) { return ravo::getDatabaseSize(conn); });
}

ArchiveFuture<void> SqliteDriver::performVacuum() {
  if (closed()) return closedFuture<void>();
  // SQLite refuses VACUUM inside a transaction, so it has to run alone, after the group has
  // committed what is open.
  return group_->alone<void>([](SqliteDatabase& conn) { return performSqliteVacuum(conn); });
}

ArchiveFuture<node::Timestamp> SqliteDriver::getOldestMessageTimestamp() {
  if (closed()) return closedFuture<node::Timestamp>();
  return read<node::Timestamp>([](SqliteDatabase& conn) { return selectOldestTimestamp(conn); });
}

ArchiveFuture<node::Timestamp> SqliteDriver::getNewestMessageTimestamp() {
  if (closed()) return closedFuture<node::Timestamp>();
  return read<node::Timestamp>([](SqliteDatabase& conn) { return selectNewestTimestamp(conn); });
}

ArchiveFuture<void> SqliteDriver::deleteInPieces(Opt<node::Timestamp> below, Opt<int64_t> most) {
  if (closed()) return closedFuture<void>();
  // On the legacy layout "i_ts" holds the stored-at time: ordering by the
  // message's own timestamp would sort the whole table for every piece.
  DeleteRange range{legacyLayout ? "storedAt" : "timestamp", below};
  // The closure copies `range` because pieces may run after this function has returned. Each call
  // deletes at most `rows` of the oldest rows; `most` caps the total, and none means no cap.
  return ravo::deleteInPieces(Rc<RcObject>(this), *group_, pieces_, most,
                              [range](SqliteDatabase& conn, int64_t rows) {
                                return deleteOldestPiece(conn, range, rows);
                              });
}

ArchiveFuture<void> SqliteDriver::deleteMessagesOlderThanTimestamp(node::Timestamp ts) {
  return deleteInPieces(some(ts), none());
}

ArchiveFuture<void> SqliteDriver::deleteOldestMessagesNotWithinLimit(int64_t limit) {
  // Holds the driver across the awaits below, during which the caller may drop the last other
  // reference.
  Rc<SqliteDriver> self(this);
  if (closed()) co_return err(std::string(kClosed));
  // A negative limit keeps everything, as SQLite's LIMIT reads it.
  if (limit < 0) co_return ok();
  // The count holds the rows committed with the pending ones; those stored
  // after it are newer than any that go.
  auto count = co_await getMessagesCount();
  if (count.isErr()) co_return err(count.error());
  if (count.value() <= limit) co_return ok();
  // With 1000 rows and a limit of 800, the 200 oldest go; a limit of 0 removes every row counted.
  // `deleteInPieces` checks `closed()` again, so a close during the count ends in an error and not
  // in a delete.
  auto deleted = co_await deleteInPieces(none(), some(count.value() - limit));
  co_return deleted;
}

ArchiveFuture<void> SqliteDriver::decreaseDatabaseSize(int64_t targetSizeInBytes, bool) {
  Rc<SqliteDriver> self(this);
  if (closed()) co_return err(std::string(kClosed));
  // The bytes in use: a delete frees pages without shrinking the file, so the
  // file's size would stay at the limit and every run would delete another fifth.
  auto dbSize = co_await group_->alone<int64_t>(
      [](SqliteDatabase& conn) { return getDatabaseSizeInUse(conn); });
  if (dbSize.isErr()) co_return err("failed to get database size: " + dbSize.error());
  // A size equal to the target already triggers the deletion.
  if (dbSize.value() < targetSizeInBytes) co_return ok();
  auto numMessages = co_await getMessagesCount();
  if (numMessages.isErr()) co_return err("failed to get messages count: " + numMessages.error());
  // The number of rows to keep, rounded down: of 1001 rows 800 stay and 201 go. A single row gives
  // 0 and is deleted; an empty table gives 0 and nothing happens.
  auto pageDeleteWindow = static_cast<int64_t>(static_cast<double>(numMessages.value()) * 0.8);
  auto deleted = co_await deleteOldestMessagesNotWithinLimit(pageDeleteWindow);
  if (deleted.isErr()) co_return err("deleting oldest messages failed: " + deleted.error());
  co_return ok();
}

// The null checks let this run on a driver whose group and reader were never started.
ArchiveFuture<void> SqliteDriver::close() {
  // Ends the reads first: a read left queued answers "database is closed".
  if (reader_) reader_->close();
  // Commits what is pending: a clean stop loses nothing.
  if (group_) group_->close();
  // Finalised only after the group has closed, since pending writes still use the insert, and
  // before the database closes, since an unfinalised statement keeps an SQLite connection from
  // closing fully.
  insertStmt = SqliteStmt();
  if (db) db->close();
  return archiveReady(ArchiveDriverResult<void>(ok()));
}

ArchiveFuture<bool> SqliteDriver::existsTable(std::string) {
  if (closed()) return closedFuture<bool>();
  return archiveReady(ArchiveDriverResult<bool>(
      err(std::string("existsTable method not implemented in sqlite_driver"))));
}

}  // namespace ravo
