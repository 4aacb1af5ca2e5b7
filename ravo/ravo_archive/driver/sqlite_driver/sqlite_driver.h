// `SqliteDriver`: the archive's messages in one SQLite table ("Message", see
// queries.h), on a database the driver builder opened, measured and migrated.
// The insert is prepared once and reused by every `put`; store queries build
// one SELECT with a (timestamp, messageHash) cursor comparison.
//
// On a file, `put`s share transactions (`SqliteGroupCommit`): each insert runs
// in the open one, and its future completes once that is committed,
// into the WAL, so what `put` reported stored outlives a kill; a stored hash
// fails its own `put` alone; `putAlone` commits at once; `putUncommitted` (the
// relay's) completes at its write, its commit following within a second. The
// reads (store queries, all messages, the count, the oldest and newest times)
// first commit what is open that they may find (a store query, the open rows
// of its hashes, topics or cursor), then run on reader threads, each with its
// own connection (`SqliteReader`), and see only committed rows. The deletes, the
// vacuum and the page statistics first commit what is pending.
//
// The legacy archive may keep the same file: its table "Message" has the
// version-10 columns and two more, the digest "id" and the NOT NULL stored-at
// time "storedAt". On such a table (told by its columns) `put` writes the
// legacy archive's row, with the message's digest and its timestamp as the
// stored-at time, so messages that reach this archive alone (store resume,
// store synchronisation) are kept; every read works on either layout.
//
// It provides all fifteen operations; `existsTable` always fails ("existsTable
// method not implemented in sqlite_driver"), and every operation after
// `close` fails with "database is closed". The driver owns its database: it
// finalises the insert and closes the database in `close` or, at the latest,
// when the last reference goes, whereupon SQLite checkpoints the WAL and removes
// the -wal and -shm files.
//
// On a file, every statement of the writer connection runs on the writer's
// thread and every read on the readers' (see db_sqlite_offloop.h), each for
// at most the driver's time limit; a database in memory runs them on the
// node's loop. `close` interrupts the running reads, joins their threads and
// commits what is pending. Belongs to the node's loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <functional>
#include <memory>

#include "ravo/common/databases/db_sqlite.h"
#include "ravo/common/databases/db_sqlite_offloop.h"
#include "ravo/ravo_archive/driver.h"
#include "ravo/ravo_archive/driver/sqlite_driver/delete_pieces.h"
#include "ravo/ravo_archive/driver/sqlite_driver/queries.h"

namespace ravo {

// What a page of these filters may find of the rows open in the writer's
// transaction: both archives' drivers store rows by message hash and topics.
RowFilter pageRowFilter(const std::vector<ContentTopic>& contentTopics,
                        const Opt<PubsubTopic>& pubsubTopic,
                        const std::vector<RavoMessageHash>& hashes,
                        const Opt<RavoMessageHash>& cursor);

class SqliteDriver : public ArchiveDriver {
 public:
  // Creates the table and its "i_ts" and topic indexes when absent (and on
  // the legacy layout its own time index, "i_sender_ts"), prepares the
  // insert, and then bounds every statement on the database by
  // `statementTimeLimit` (a store query past it fails with "statement ended
  // after running longer than 1s"): "db not initialized", "failed to create
  // table: ", "failed to create i_ts index: " and the layer's text, SQLite's
  // text when the insert does not prepare (a "Message" table of another
  // layout), or "failed to create topic indexes: " (or "... i_sender_ts
  // index: ") and the layer's text.
  static Result<Rc<SqliteDriver>, std::string> init(
      Rc<SqliteDatabase> db, Duration statementTimeLimit = DefaultStatementTimeLimit);
  ~SqliteDriver() override;

  // SQLite's text, a blank and the connection's message when the step fails
  // (a stored hash fails on the primary key).
  ArchiveFuture<void> put(RavoMessageHash messageHash, PubsubTopic pubsubTopic,
                          RavoMessage message) override;
  // The same, committed at once with what is pending.
  ArchiveFuture<void> putAlone(RavoMessageHash messageHash, PubsubTopic pubsubTopic,
                               RavoMessage message) override;
  ArchiveFuture<void> putUncommitted(RavoMessageHash messageHash, PubsubTopic pubsubTopic,
                                     RavoMessage message) override;
  // "select all messages failed: " and the inner text.
  ArchiveFuture<std::vector<ArchiveRow>> getAllMessages() override;
  // "cursor not found" for a cursor hash not stored; SQLite's texts. A page
  // bounded in bytes is cut as it is read, on the reader's thread.
  ArchiveFuture<std::vector<ArchiveRow>> getMessages(
      bool includeData, std::vector<ContentTopic> contentTopics, Opt<PubsubTopic> pubsubTopic,
      Opt<RavoMessageHash> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
      std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, bool ascendingOrder,
      std::string requestId, int64_t maxPageBytes = UnboundedPageBytes) override;
  ArchiveFuture<int64_t> getMessagesCount() override;
  ArchiveFuture<int64_t> getPagesCount() override;
  ArchiveFuture<int64_t> getPagesSize() override;
  // The file's size: page size × page count.
  ArchiveFuture<int64_t> getDatabaseSize() override;
  ArchiveFuture<void> performVacuum() override;
  // 0 on an empty table.
  ArchiveFuture<node::Timestamp> getOldestMessageTimestamp() override;
  ArchiveFuture<node::Timestamp> getNewestMessageTimestamp() override;
  // Both deletes remove the oldest rows first (by stored-at time on the
  // legacy layout), in pieces sized by time, each its own transaction
  // (delete_pieces.h): an interrupted delete leaves the newest rows, and the
  // next run finishes it. Keeping the newest `limit` counts the rows first;
  // rows stored meanwhile are newer than any that go.
  ArchiveFuture<void> deleteMessagesOlderThanTimestamp(node::Timestamp ts) override;
  ArchiveFuture<void> deleteOldestMessagesNotWithinLimit(int64_t limit) override;
  // Once the bytes in use (pages holding data, not the file's size, which a
  // delete does not shrink) have reached the target, keeps the 80 % newest
  // rows, in one pass and without a vacuum. `forceRemoval` has no effect.
  // "failed to get database size: ", "failed to get messages count: ",
  // "deleting oldest messages failed: " and the inner text.
  ArchiveFuture<void> decreaseDatabaseSize(int64_t targetSizeInBytes, bool forceRemoval) override;
  // Ends the reader, commits what is pending, finalises the insert and closes
  // the database; always succeeds.
  ArchiveFuture<void> close() override;
  ArchiveFuture<bool> existsTable(std::string tableName) override;

  SqliteDriver(Rc<SqliteDatabase> db, SqliteStmt insertStmt, bool legacyLayout = false)
      : db(std::move(db)),
        insertStmt(std::move(insertStmt)),
        legacyLayout(legacyLayout),
        timeIndex(legacyLayout ? sqlite_archive::LegacyLayoutTimeIndex : "i_ts") {}

  Rc<SqliteDatabase> db;
  // Declared after `db`, so it is finalised first.
  SqliteStmt insertStmt;
  // The table is the legacy archive's, and `insertStmt` its insert.
  const bool legacyLayout;
  // The index of the timestamp alone, which store queries without a topic read.
  const std::string_view timeIndex;
  // Empty on a database in memory.
  SqliteReader* reader() const { return reader_.get(); }
  // Where a statement of the writer connection runs beside the driver's.
  SqliteGroupCommit& group() const { return *group_; }

 private:
  bool closed() const { return !db || db->env == nullptr; }
  void startOffLoop(Duration statementTimeLimit);
  // The write owns the message: it runs on the writer's thread.
  ArchiveFuture<void> store(RavoMessageHash messageHash, PubsubTopic pubsubTopic,
                            RavoMessage message, CommitWait wait);
  // `fn` on the reader's connection, or on the writer's without a reader,
  // once what the group holds open that `fn` may find (none: any row) is
  // committed.
  template <class T>
  ArchiveFuture<T> read(std::function<SqliteResult<T>(SqliteDatabase&)> fn,
                        const RowFilter* filter = nullptr);
  // The oldest rows below `below` (all rows without it), at most `most`.
  ArchiveFuture<void> deleteInPieces(Opt<node::Timestamp> below, Opt<int64_t> most);

  std::unique_ptr<SqliteGroupCommit> group_;
  std::unique_ptr<SqliteReader> reader_;
  DeletePieces pieces_{DefaultStatementTimeLimit};
};

}  // namespace ravo
