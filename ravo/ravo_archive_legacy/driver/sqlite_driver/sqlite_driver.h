// The legacy `SqliteDriver`: the legacy archive's rows in the "Message" table
// of queries.h, on a database the legacy driver builder opened and migrated.
// The insert is prepared once and reused by every `put`; history (V2) pages
// are one SELECT with a (storedAt, id) cursor comparison.
//
// It provides all sixteen operations; `existsTable` always fails ("existsTable
// method not implemented in sqlite_driver"). The driver owns its database: it
// finalises the insert and closes the database in `close` (after which every
// operation fails with "database is closed") or, at the latest, when the last
// reference goes.
//
// On a file, `put`s share transactions and the reads (pages, all messages,
// the count, the oldest and newest stored-at times) run on reader threads,
// each with its own connection and page statements, seeing only committed
// rows, as the message archive's driver does (db_sqlite_offloop.h); the
// writes, the deletes (in pieces, each of which first commits what is
// pending), the vacuum and the page statistics run on the writer's thread. A
// database in memory runs them all on the loop. `close` interrupts the running
// reads, joins their threads and commits what is pending. Belongs to the
// node's loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ravo/common/databases/db_sqlite.h"
#include "ravo/common/databases/db_sqlite_offloop.h"
#include "ravo/ravo_archive/driver/sqlite_driver/sqlite_driver.h"
#include "ravo/ravo_archive_legacy/driver.h"
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/queries.h"

namespace ravo::legacy_archive {

class SqliteDriver : public ArchiveDriver {
 public:
  // Creates the table and its "i_ts", "i_query" and topic indexes when absent
  // and prepares the insert: "db not initialized", "failed to create table: ",
  // "failed to create i_rt index: ", "failed to create i_query index: ",
  // "failed to create topic indexes: " and the layer's text, or SQLite's text
  // when the insert does not prepare. Then
  // bounds every statement on the database by `statementTimeLimit`, as the
  // message archive's driver does: a peer's query past it fails with
  // "statement ended after running longer than 1s" instead of holding the loop.
  static Result<Rc<SqliteDriver>, std::string> init(
      Rc<SqliteDatabase> db, Duration statementTimeLimit = DefaultStatementTimeLimit);

  // SQLite's text, a blank and the connection's message when the step fails
  // (a stored hash fails on the primary key; an empty topic on NOT NULL).
  ArchiveFuture<void> put(PubsubTopic pubsubTopic, RavoMessage message, MessageDigest digest,
                          RavoMessageHash messageHash, node::Timestamp receivedTime) override;
  ArchiveFuture<void> putUncommitted(PubsubTopic pubsubTopic, RavoMessage message,
                                     MessageDigest digest, RavoMessageHash messageHash,
                                     node::Timestamp receivedTime) override;
  ArchiveFuture<std::vector<ArchiveRow>> getAllMessages() override;
  ArchiveFuture<std::vector<ArchiveRow>> getMessagesV2(
      std::vector<ContentTopic> contentTopic, Opt<PubsubTopic> pubsubTopic,
      Opt<ArchiveCursor> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
      uint64_t maxPageSize, bool ascendingOrder, std::string requestId,
      int64_t maxPageBytes = UnboundedPageBytes) override;
  // Only the cursor's hash is used; rows always carry the whole message.
  ArchiveFuture<std::vector<ArchiveRow>> getMessages(
      bool includeData, std::vector<ContentTopic> contentTopic, Opt<PubsubTopic> pubsubTopic,
      Opt<ArchiveCursor> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
      std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, bool ascendingOrder,
      std::string requestId) override;
  ArchiveFuture<int64_t> getMessagesCount() override;
  ArchiveFuture<int64_t> getPagesCount() override;
  ArchiveFuture<int64_t> getPagesSize() override;
  ArchiveFuture<int64_t> getDatabaseSize() override;
  ArchiveFuture<void> performVacuum() override;
  // The smallest and largest stored-at time; 0 on an empty table.
  ArchiveFuture<node::Timestamp> getOldestMessageTimestamp() override;
  ArchiveFuture<node::Timestamp> getNewestMessageTimestamp() override;
  // Both remove the oldest rows by stored-at time (ties by hash) in pieces
  // sized by time, each its own transaction, as the message archive's driver
  // does (delete_pieces.h); keeping the newest `limit` counts the rows first.
  ArchiveFuture<void> deleteMessagesOlderThanTimestamp(node::Timestamp ts) override;
  ArchiveFuture<void> deleteOldestMessagesNotWithinLimit(int64_t limit) override;
  // Once the size has reached the target, deletes the oldest fifth of the rows
  // in one pass (the kept count truncated); `forceRemoval` is not read.
  ArchiveFuture<void> decreaseDatabaseSize(int64_t targetSizeInBytes, bool forceRemoval) override;
  ArchiveFuture<void> close() override;
  ArchiveFuture<bool> existsTable(std::string tableName) override;

  SqliteDriver(Rc<SqliteDatabase> db, SqliteStmt insertStmt);
  ~SqliteDriver() override;

  const Rc<SqliteDatabase> db;
  // Empty on a database in memory.
  SqliteReader* reader() const { return reader_.get(); }

 private:
  void startOffLoop(Duration statementTimeLimit);
  // The write owns the message: it runs on the writer's thread.
  ArchiveFuture<void> store(PubsubTopic pubsubTopic, RavoMessage message, MessageDigest digest,
                            RavoMessageHash messageHash, node::Timestamp receivedTime,
                            CommitWait wait);
  // `fn` on the reader's connection, or on the writer's without a reader,
  // once what the group holds open that `fn` may find (none: any row) is
  // committed.
  template <class T>
  ArchiveFuture<T> read(std::function<SqliteResult<T>(SqliteDatabase&)> fn,
                        const RowFilter* filter = nullptr);
  // The oldest rows below `below` (all rows without it), at most `most`.
  ArchiveFuture<void> deleteInPieces(Opt<node::Timestamp> below, Opt<int64_t> most);

  // Declared after `db`, so they are finalised first.
  SqliteStmt insertStmt_;
  // One for each connection that reads (the reader's, each used on its
  // thread only, or `db` on the writer's), made with the reader and left
  // unchanged after.
  std::unordered_map<const SqliteDatabase*, sqlite::PageStmtCache> pageStmts_;
  std::unique_ptr<SqliteGroupCommit> group_;
  std::unique_ptr<SqliteReader> reader_;
  DeletePieces pieces_{DefaultStatementTimeLimit};
};

}  // namespace ravo::legacy_archive
