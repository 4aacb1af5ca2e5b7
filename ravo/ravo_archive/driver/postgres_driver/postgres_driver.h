// `PostgresDriver`: the message archive on PostgreSQL. Messages live in the
// table "messages", range-partitioned by timestamp into hourly tables, with
// "messages_lookup" beside it (hash and timestamp of each message), in the
// schema of version 8 that migrations.h brings a database to. Several nodes
// may share one database: they coordinate through advisory locks (841886 for
// migration, 111111 for the daily analysis, 123456789 for creating
// partitions).
//
// Two pools of half the configured connections each: every statement that
// changes data goes to the write pool, every query that only reads to the read
// pool, so a history query never waits for a store. A message and its lookup
// row are written in one transaction on one connection in one round trip.
// Values (topics, hashes, times, limits) always travel as parameters; a peer's
// query never becomes SQL text.
//
// History queries answer as the SQLite driver does: rows ordered by timestamp,
// then hash, in the direction asked, at most `maxPageSize` of them, strictly
// after the cursor's message.
//
// The driver owns a task set: the health check of each pool (from `init` on,
// when a fatal action is given), the partition factory and the daily table
// analysis (from their `start...` calls). `close` cancels and awaits them and
// then closes both pools; nothing of the driver runs after it. Belongs to the
// node's loop; the clock and the sleeps are injected (tests run them on a test
// clock). Log records carry no topic, except those of migrations.h and the
// partition manager.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dravent/taskset.h"
#include "ravo/common/databases/db_postgres/pgasyncpool.h"
#include "ravo/ravo_archive/archive.h"
#include "ravo/ravo_archive/driver.h"
#include "ravo/ravo_archive/driver/postgres_driver/partitions_manager.h"

namespace ravo {

inline constexpr int64_t MigrationLockId = 841886;
inline constexpr int64_t AnalyzeLockId = 111111;
inline constexpr int64_t PartitionLockId = 123456789;
inline constexpr Duration PartitionFactoryInterval = minutes(10);
inline constexpr Duration AnalyzeTableInterval = seconds(86400);
// How many hashes one statement names at most: more than a store request's
// frame carries (`MaxRpcRequestSize`, 34 bytes a hash), so that a peer's
// query is one statement. They are bound as one array value.
inline constexpr size_t MaxHashesPerQuery = 50'000;

// What tests replace; empty members are the real clock and sleeps.
struct PostgresDriverOptions {
  ArchiveWallClock clock;
  ArchiveSleep sleep;
  Duration connectLimit = DefaultConnectLimit;
  // The server ends a store query's statement past it (every one a peer's
  // query makes, the cursor's look-up included), as SQLite ends any: the
  // query fails with "statement ended after running longer than 1s". The
  // statistics, writes, retention and upkeep run unbounded: a count or a
  // partition's removal on a large archive may take longer, and no peer
  // makes them.
  Duration statementTimeLimit = DefaultStatementTimeLimit;
};

class PostgresDriver : public ArchiveDriver {
 public:
  // Two pools of maxConnections / 2 each, and no connection yet: "error
  // creating read conn pool PgAsyncPool: at least 2 database connections are
  // needed", or "error creating read conn pool PgAsyncPool: " / "error
  // creating write conn pool PgAsyncPool: " and the pool's text (whose URL
  // shows no password).
  static Result<Rc<PostgresDriver>, std::string> init(std::string dbUrl, int64_t maxConnections,
                                                      OnFatalErrorHandler onFatalErrorAction,
                                                      PostgresDriverOptions options = {});

  // ---- the archive's operations ----

  // "could not put msg in messages table: " and the server's text; a stored
  // hash is no error and changes nothing.
  ArchiveFuture<void> put(RavoMessageHash messageHash, PubsubTopic pubsubTopic,
                          RavoMessage message) override;
  // "failed in query: " and the pool's text.
  ArchiveFuture<std::vector<ArchiveRow>> getAllMessages() override;
  // Hash lists of more than 100 run 100 at a time, their rows merged in order
  // and cut to `maxPageSize`; a bound on the page's bytes is left to the
  // caller (the connection's client reads a statement's rows whole). "cursor
  // not found", "failed to run query: " and the pool's text, or the
  // statement's name, ": " and the pool's text; the limit's text alone for a
  // statement it ended.
  ArchiveFuture<std::vector<ArchiveRow>> getMessages(
      bool includeData, std::vector<ContentTopic> contentTopics, Opt<PubsubTopic> pubsubTopic,
      Opt<RavoMessageHash> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
      std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, bool ascendingOrder,
      std::string requestId, int64_t maxPageBytes = UnboundedPageBytes) override;
  // "error in getMessagesCount: " and the inner text.
  ArchiveFuture<int64_t> getMessagesCount() override;
  // "error in getDatabaseSize: " and the inner text.
  ArchiveFuture<int64_t> getDatabaseSize() override;
  // The smaller of the oldest message's and the oldest partition's start:
  // "could not get oldest partition: " and the manager's text without one.
  ArchiveFuture<node::Timestamp> getOldestMessageTimestamp() override;
  // "error in getNewestMessageTimestamp: " and the inner text (also when empty).
  ArchiveFuture<node::Timestamp> getNewestMessageTimestamp() override;
  // Drops the partitions that end before `ts`, then deletes the older rows of
  // the one that holds it: "error while removing older partitions: " or
  // "error in deleteMessagesOlderThanTimestamp: " and the inner text.
  ArchiveFuture<void> deleteMessagesOlderThanTimestamp(node::Timestamp ts) override;
  // Keeps the `limit` newest rows by (timestamp, hash) in both tables (all of
  // them for a negative limit): "error in deleteOldestMessagesNotWithinLimit: "
  // or "... messages_lookup: " and the inner text.
  ArchiveFuture<void> deleteOldestMessagesNotWithinLimit(int64_t limit) override;
  // Drops whole partitions, oldest first, until the database is no larger
  // than the target (sparing the current hour unless forced): "the previous
  // partition removal didn't clear database size" when a removal frees
  // nothing, and the prefixed texts of its steps.
  ArchiveFuture<void> decreaseDatabaseSize(int64_t targetSizeInBytes, bool forceRemoval) override;
  // Cancels and awaits the driver's tasks, then closes both pools.
  ArchiveFuture<void> close() override;
  // "existsTable failed in getRow: " and the pool's text.
  ArchiveFuture<bool> existsTable(std::string tableName) override;

  // ---- reads ----

  // The messages of the hashes, newest first unless `ascending` (ties by
  // hash), at most `maxPageSize`: "failed to run query: " and the pool's text.
  ArchiveFuture<std::vector<ArchiveRow>> getMessagesByMessageHashes(
      std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, std::string requestId,
      bool ascending = false);
  // One chunk of at most `MaxHashesPerQuery` hashes: "can not attend queries
  // with more than 50000 hashes" beyond.
  ArchiveFuture<std::vector<ArchiveRow>> getMessagesWithinLimits(
      bool includeData, std::vector<ContentTopic> contentTopics, Opt<PubsubTopic> pubsubTopic,
      Opt<RavoMessageHash> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
      std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, bool ascendingOrder,
      std::string requestId);
  // The single value of a one-row, one-column answer ("" otherwise): "failed
  // in getRow: " and the pool's text.
  ArchiveFuture<std::string> getStr(std::string query);
  // `getStr` as a signed integer: "could not get str in getInt: " and its
  // text, or "exception in getInt, parseInt, str: <text> query: <query>
  // exception: <reason>".
  ArchiveFuture<int64_t> getInt(std::string query);
  // One statement on the write pool: "error in performWriteQuery: " and the
  // pool's text.
  ArchiveFuture<void> performWriteQuery(std::string query);
  // The size text pg_size_pretty gives the table.
  ArchiveFuture<std::string> getTableSize(std::string tableName);
  // 0 without a "version" table: "error in getCurrentVersion-existsTable: " or
  // "error in getCurrentVersion: " and the inner text.
  ArchiveFuture<int64_t> getCurrentVersion();

  // ---- partitions ----

  // Starts the factory: a pass at once, then one every ten minutes after the
  // previous ended. Each pass reads the partitions from the catalog and
  // creates what is missing: the current and the previous UTC hour when there
  // is no partition covering now, the next hour once the newest covers now.
  // Failures of a pass reach the fatal action; the loop goes on.
  void startPartitionFactory(OnFatalErrorHandler onFatalError);
  // One pass of the factory (its texts).
  ArchiveFuture<void> partitionFactoryPass();
  ArchiveFuture<void> refreshPartitionsInfo();
  ArchiveFuture<std::vector<std::string>> getPartitionsList();
  // Creates and attaches the partition starting at the second (unless it is
  // there), under lock 123456789; true when it was done here or found done,
  // false when another connection held the lock.
  ArchiveFuture<bool> addPartition(int64_t startTime);
  bool containsAnyPartition() const { return !partitionMngr.isEmpty(); }
  // Detaches (concurrently; finishing a detach left pending), drops, and
  // trims the lookup rows below the partition's end.
  ArchiveFuture<void> removePartition(Partition partition);
  ArchiveFuture<void> removeOldestPartition(bool forceRemoval);
  ArchiveFuture<void> removePartitionsOlderThan(node::Timestamp tsInNanoSec);

  // ---- statistics, locks, analysis ----

  // Runs "ANALYZE messages" at once and then daily, under lock 111111; a day
  // whose lock another node holds is skipped silently.
  void startAnalyzeTableLoop();
  // The section on one write connection, with the advisory lock held on that
  // same connection for its length; the lock is given back however the
  // section ends.
  ArchiveFuture<void> withAdvisoryLock(int64_t lockId, PgSection section);

  // What bounds each statement of a store query.
  Duration statementTimeLimit() const { return options_.statementTimeLimit; }
  // The wall clock, in nanoseconds and in whole seconds.
  node::Timestamp nowNanos() const { return readWallClock(options_.clock); }
  int64_t nowSeconds() const { return nowNanos() / 1'000'000'000; }
  Future<void, CancelOnly> pause(Duration d) const;

  PostgresDriver(Rc<PgAsyncPool> writePool, Rc<PgAsyncPool> readPool,
                 PostgresDriverOptions options)
      : writeConnPool(std::move(writePool)),
        readConnPool(std::move(readPool)),
        options_(std::move(options)) {}

  const Rc<PgAsyncPool> writeConnPool;
  const Rc<PgAsyncPool> readConnPool;
  PartitionManager partitionMngr;
  const Rc<TaskSet> tasks = makeRc<TaskSet>();

 private:
  Future<void, Raises<>> loopPartitionFactory(OnFatalErrorHandler onFatalError);
  Future<void, Raises<>> analyzeTableLoop();
  ArchiveFuture<bool> performWriteQueryWithLock(std::string queryToProtect);
  // A store query's rows (`getAllMessages` runs unbounded).
  ArchiveFuture<std::vector<ArchiveRow>> queryRows(std::string query, std::vector<std::string> args,
                                                   std::string requestId, bool includeData,
                                                   std::string errorPrefix, bool bounded = true);
  ArchiveFuture<std::vector<ArchiveRow>> preparedRows(std::string stmtName, std::string stmtDef,
                                                      std::vector<std::string> params,
                                                      std::string requestId, bool includeData);
  ArchiveFuture<Opt<node::Timestamp>> getTimeCursor(std::string hashHex);

  PostgresDriverOptions options_;
  bool closed_ = false;
};

// ---- shared with the legacy archive's driver, which keeps its rows in the
// same tables ----

// A whole decimal text: "invalid integer: " / "invalid unsigned integer: " and
// the text otherwise.
Result<int64_t, std::string> parseInt64(std::string_view text);
Result<uint64_t, std::string> parseUint64(std::string_view text);
// Hexadecimal text as bytes, or the decoder's text.
Result<Bytes, std::string> parseHex(std::string_view text);
std::string hexOf(const RavoMessageHash& h);
// The first 32 bytes of at least 32.
RavoMessageHash hashFrom(const Bytes& b);
// "?,?,?": one mark per value of a built query.
std::string queryMarks(size_t n);

// A query's text with "?" marks and its values in the order of the marks.
struct BuiltQuery {
  std::string text;
  std::vector<std::string> args;
};
// The filters of a store query, values as the server reads them: the cursor
// as its row's timestamp and hexadecimal hash, hashes hexadecimal.
struct StoreQueryFilters {
  std::vector<ContentTopic> contentTopics;
  Opt<PubsubTopic> pubsubTopic;
  Opt<std::pair<node::Timestamp, std::string>> cursor;
  Opt<node::Timestamp> startTime, endTime;
  std::vector<std::string> hexHashes;
};
// A store query of `limit` rows in the page's (timestamp, messageHash) order:
// one select of the filters, or, for several content topics and no hashes,
// the union of one page per content topic (each one range of the topic
// indexes of schema 8) cut to the page. `includeData`: the seven columns,
// else the hash alone.
BuiltQuery storeQueryText(bool includeData, const StoreQueryFilters& filters, uint64_t limit,
                          bool ascending);
// A message's two inserts (its row, then its lookup row) in one transaction on
// one connection of `pool`, in one round trip: "could not put msg in messages
// table: " and the server's text when the row (or the connection) fails, the
// server's text alone when the lookup row does.
ArchiveFuture<void> putInTransaction(Rc<PgAsyncPool> pool, std::vector<PreparedCall> calls);

// Reads message rows (seven columns) into `rows`: a result of another width
// adds nothing ("Wrong number of fields"); a value that does not parse is
// logged ("could not parse correctly") and the fields from it on keep their
// defaults; a row whose hash is not 32 bytes is skipped.
void rowCallbackImpl(const PGresult* res, std::vector<ArchiveRow>& rows);
// Reads hash-only rows (one column): an empty or unreadable hash ends the
// result; one shorter than 32 bytes is skipped.
void hashCallbackImpl(const PGresult* res, std::vector<ArchiveRow>& rows);

}  // namespace ravo
