// The legacy `PostgresDriver`: the legacy archive's rows in the "messages" and
// "messages_lookup" tables of the PostgreSQL archive, which that archive's
// migration creates and its partition factory extends; this driver creates,
// alters and migrates nothing. Run beside the message archive on one
// database, both archives read and write the same rows: the legacy digest is
// the `id` column either writes.
//
// Two pools of half the configured connections each, as the message
// archive's driver has: `put` writes a message and its lookup row in one
// transaction, in one round trip, on the write pool; every query runs on the
// read pool. Values (topics, hashes, digests, times, limits) always travel as
// server-side parameters: the fully specified query shapes as named
// statements prepared once per connection, the others as texts with "?"
// marks, so a peer's query never becomes SQL text.
//
// A row reads back with the message's timestamp as its stored-at time (the
// received time `put` is given is not kept), `ephemeral` false and no proof.
// A row whose `id` is not a 64-digit digest reads with the digest of its
// content topic and payload; a row whose hash is not 32 bytes is skipped with
// a "could not parse correctly" record.
//
// Retention is not the legacy archive's: the three deletes succeed without
// work, and the oldest timestamp always fails ("not implemented because
// legacy will get deprecated"). Pages count, page size and vacuum keep the
// interface's empty failure.
//
// Given a fatal-error action, `init` starts the health check of each pool,
// which runs in the task set of `tables` until `close` cancels and awaits it
// and then closes both pools. Belongs to the node's loop; the sleeps are
// injected (tests run them on a test clock).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ravo/ravo_archive/driver/postgres_driver/postgres_driver.h"
#include "ravo/ravo_archive_legacy/driver.h"

namespace ravo::legacy_archive {

using ravo::PostgresDriverOptions;

class PostgresDriver : public ArchiveDriver {
 public:
  // No connection yet: "error creating read conn pool PgAsyncPool: at least 2
  // database connections are needed", or "error creating read conn pool
  // PgAsyncPool: " / "error creating write conn pool PgAsyncPool: " and the
  // pool's text (whose URL shows no password).
  static Result<Rc<PostgresDriver>, std::string> init(std::string dbUrl, int64_t maxConnections,
                                                      OnFatalErrorHandler onFatalErrorAction,
                                                      PostgresDriverOptions options = {});

  // "could not put msg in messages table: " and the server's text; the lookup
  // row's failure is the server's text alone, and nothing of the message is
  // stored then. A stored message is no error and changes nothing.
  ArchiveFuture<void> put(PubsubTopic pubsubTopic, RavoMessage message, MessageDigest digest,
                          RavoMessageHash messageHash, node::Timestamp receivedTime) override;
  // Oldest first: "failed in query: " and the pool's text.
  ArchiveFuture<std::vector<ArchiveRow>> getAllMessages() override;
  // Ordered by (timestamp, id), strictly beyond the cursor's (stored-at time,
  // digest): "failed to run query: ", "failed to run query with cursor: " or
  // "failed to run query without cursor: " and the pool's text.
  ArchiveFuture<std::vector<ArchiveRow>> getMessagesV2(
      std::vector<ContentTopic> contentTopic, Opt<PubsubTopic> pubsubTopic,
      Opt<ArchiveCursor> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
      uint64_t maxPageSize, bool ascendingOrder, std::string requestId,
      int64_t maxPageBytes = UnboundedPageBytes) override;
  // Hashes alone give their messages newest first, whatever the direction and
  // cursor. Otherwise ordered by (timestamp, hash), strictly beyond the
  // stored row of the cursor's hash; a cursor hash not stored gives an empty
  // page. `includeData` is not read: rows are always whole. The texts of
  // `getMessagesV2`.
  ArchiveFuture<std::vector<ArchiveRow>> getMessages(
      bool includeData, std::vector<ContentTopic> contentTopic, Opt<PubsubTopic> pubsubTopic,
      Opt<ArchiveCursor> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
      std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, bool ascendingOrder,
      std::string requestId) override;
  // The message archive's statistics on the same table, with its texts.
  ArchiveFuture<int64_t> getMessagesCount() override;
  ArchiveFuture<int64_t> getDatabaseSize() override;
  ArchiveFuture<node::Timestamp> getOldestMessageTimestamp() override;
  ArchiveFuture<node::Timestamp> getNewestMessageTimestamp() override;
  ArchiveFuture<void> deleteMessagesOlderThanTimestamp(node::Timestamp ts) override;
  ArchiveFuture<void> deleteOldestMessagesNotWithinLimit(int64_t limit) override;
  ArchiveFuture<void> decreaseDatabaseSize(int64_t targetSizeInBytes, bool forceRemoval) override;
  // Cancels and awaits the health checks, then closes the write pool and the
  // read pool: "error closing write pool: " or "error closing read pool: ".
  ArchiveFuture<void> close() override;
  // "existsTable failed in getRow: " and the pool's text.
  ArchiveFuture<bool> existsTable(std::string tableName) override;

  explicit PostgresDriver(Rc<ravo::PostgresDriver> tables) : tables(std::move(tables)) {}

  // The pools, their tasks and the statistics queries: the message archive's
  // driver on the same tables, of which nothing else is used (no migration,
  // partitions or analysis).
  const Rc<ravo::PostgresDriver> tables;

 private:
  ArchiveFuture<std::vector<ArchiveRow>> getMessagesByMessageHashes(
      std::vector<std::string> hexHashes, uint64_t maxPageSize, std::string requestId);
  ArchiveFuture<std::vector<ArchiveRow>> getMessagesPreparedStmt(
      ContentTopic contentTopic, PubsubTopic pubsubTopic, Opt<ArchiveCursor> cursor,
      node::Timestamp startTime, node::Timestamp endTime, std::string hexHash,
      uint64_t maxPageSize, bool ascOrder, std::string requestId);
  ArchiveFuture<std::vector<ArchiveRow>> getMessagesArbitraryQuery(
      std::vector<ContentTopic> contentTopic, Opt<PubsubTopic> pubsubTopic,
      Opt<ArchiveCursor> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
      std::vector<std::string> hexHashes, uint64_t maxPageSize, bool ascOrder,
      std::string requestId);
  ArchiveFuture<std::vector<ArchiveRow>> getMessagesV2PreparedStmt(
      ContentTopic contentTopic, PubsubTopic pubsubTopic, Opt<ArchiveCursor> cursor,
      node::Timestamp startTime, node::Timestamp endTime, uint64_t maxPageSize, bool ascOrder,
      std::string requestId);
  ArchiveFuture<std::vector<ArchiveRow>> getMessagesV2ArbitraryQuery(
      std::vector<ContentTopic> contentTopic, Opt<PubsubTopic> pubsubTopic,
      Opt<ArchiveCursor> cursor, uint64_t maxPageSize, Opt<node::Timestamp> startTime,
      Opt<node::Timestamp> endTime, bool ascOrder, std::string requestId);
  // The stored-at time of the cursor hash's row, if one is stored.
  ArchiveFuture<Opt<node::Timestamp>> cursorTime(std::string hexHash, std::string requestId);
  // The rows of a query text with "?" marks, or of a named statement, each
  // statement bounded by the store queries' limit (`getAllMessages` runs
  // unbounded); the limit's text alone for one it ended.
  ArchiveFuture<std::vector<ArchiveRow>> textRows(std::string query, std::vector<std::string> args,
                                                  std::string requestId, std::string errorPrefix,
                                                  bool bounded = true);
  ArchiveFuture<std::vector<ArchiveRow>> stmtRows(std::string name, std::string definition,
                                                  std::vector<std::string> params,
                                                  std::string requestId, std::string errorPrefix);
};

// Reads message rows (eight columns: content topic, payload, pubsub topic,
// version, timestamp, id, hash, meta) into `rows`. A result of another width
// adds nothing ("Wrong number of fields, expected 8"); a value that does not
// parse is logged ("could not parse correctly") and the message fields from
// it on keep their defaults.
void rowCallbackImpl(const PGresult* res, std::vector<ArchiveRow>& rows);

// A V2 history query of `limit` rows in the page's (timestamp, id) order, the
// cursor as its stored-at time and hexadecimal digest: one select of the
// filters, or, for several content topics, the union of one page per content
// topic (each a range of the archive's topic indexes) cut to the page.
BuiltQuery historyQueryText(const std::vector<ContentTopic>& contentTopics,
                            const Opt<PubsubTopic>& pubsubTopic,
                            const Opt<std::pair<node::Timestamp, std::string>>& cursor,
                            const Opt<node::Timestamp>& startTime,
                            const Opt<node::Timestamp>& endTime, uint64_t limit, bool ascending);

}  // namespace ravo::legacy_archive
