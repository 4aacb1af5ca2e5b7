// The SQL of the SQLite archive driver: the texts (built for a table name; the
// driver passes "Message"), running them, binding a store query's values and
// decoding rows. The table:
//
//   messageHash BLOB NOT NULL PRIMARY KEY, pubsubTopic BLOB NOT NULL,
//   contentTopic BLOB NOT NULL, payload BLOB, version INTEGER NOT NULL,
//   timestamp INTEGER NOT NULL, meta BLOB, WITHOUT ROWID, index "i_ts" on
//   (timestamp), and the topic indexes "i_topic_ts" on (contentTopic,
//   pubsubTopic, timestamp), "i_content_ts" on (contentTopic, timestamp) and
//   "i_pubsub_ts" on (pubsubTopic, timestamp)
//
// Every store query reads its page from the one index its filters name (its
// statement says which): each content topic is one range of "i_topic_ts"
// with the pubsub topic, of "i_content_ts" without it; a pubsub topic alone
// one range of "i_pubsub_ts"; the rest "i_ts"; all already in the
// (timestamp, messageHash) order of the page (an index of this table ends in
// its key), with the time bounds and the cursor narrowing the range. So a
// page reads about the rows it returns, however rare its topics. On "i_ts"
// alone a topic that no message carries walked the table in time order until
// the driver's time limit ended it. A list of hashes is read by the key.
// A page of several topics, or of hashes, is found by its keys alone (the
// topic indexes hold them), and only its rows are read whole, one by one by
// the key in the page's order. A page bounded in bytes stops reading rows
// whole once they reach the bound (`ArchiveDriver::getMessages`).
//
// Values are always bound, never written into the text, except internal
// integers (a delete's timestamp, a limit, a page size). Topics are bound as
// their bytes, an empty topic as an empty blob (a NULL would be refused by the
// NOT NULL columns and lose the message); an empty payload or meta as NULL.
// NULL reads back as empty bytes; a hash column fills a zeroed 32-byte hash
// (cut at 32). Rows read back have `ephemeral` false and no proof.
//
// Synchronous: each call runs to completion on the caller's thread (the node's
// loop) on a database it owns. Store queries prepare a fresh statement and
// finalise it before returning.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/common/databases/db_sqlite.h"
#include "ravo/ravo_archive/driver.h"

namespace ravo::sqlite_archive {

inline constexpr std::string_view DbTable = "Message";

using QueryResult = SqliteResult<void>;

std::string createTableQuery(std::string_view table);
// "failed to create table: " and the layer's text.
QueryResult createTable(SqliteDatabase& db);
std::string createOldestMessageTimestampIndexQuery(std::string_view table);
// "failed to create i_ts index: " and the layer's text.
QueryResult createOldestMessageTimestampIndex(SqliteDatabase& db);
// The statements that create the topic indexes when absent.
std::vector<std::string> createTopicIndexesQueries(std::string_view table);
// "failed to create topic indexes: " and the layer's text.
QueryResult createTopicIndexes(SqliteDatabase& db);
// On the legacy archive's layout, whose "i_ts" holds the stored-at time, the
// index of the timestamp alone, which the store queries without a topic and
// the oldest and newest times read: without it each such page sorted the
// whole table, past the time limit on a large one.
inline constexpr std::string_view LegacyLayoutTimeIndex = "i_sender_ts";
std::string createLegacyLayoutTimeIndexQuery(std::string_view table);
// "failed to create i_sender_ts index: " and the layer's text.
QueryResult createLegacyLayoutTimeIndex(SqliteDatabase& db);

std::string insertMessageQuery(std::string_view table);
SqliteResult<SqliteStmt> prepareInsertMessageStmt(SqliteDatabase& db);
// Binds the seven values of one message to the insert and steps it once.
SqliteResult<void> execInsert(SqliteStmt& insert, const RavoMessageHash& hash,
                              std::string_view pubsubTopic, const RavoMessage& message);

std::string selectAllMessagesQuery(std::string_view table);
SqliteResult<std::vector<ArchiveRow>> selectAllMessages(SqliteDatabase& db);

// The cursor's timestamp: "cursor not found" when no row has its hash.
std::string selectTimestampByHashQuery(std::string_view table);
SqliteResult<node::Timestamp> getCursorTimestamp(SqliteDatabase& db, const RavoMessageHash& cursor);

// The present clauses joined with " AND ".
std::string combineClauses(const std::vector<std::string>& clauses);

// A store query's filters, as `ArchiveDriver::getMessages` takes them.
struct StoreQuery {
  std::vector<ContentTopic> contentTopics;
  Opt<PubsubTopic> pubsubTopic;
  Opt<RavoMessageHash> cursor;
  Opt<node::Timestamp> startTime;
  Opt<node::Timestamp> endTime;
  std::vector<RavoMessageHash> hashes;
  uint64_t limit = 0;
  bool ascending = true;
  int64_t maxBytes = UnboundedPageBytes;
  // The index of the timestamp alone: "i_ts", or LegacyLayoutTimeIndex.
  std::string_view timeIndex = "i_ts";
};
// The index a store query's page is read from: none (the key) for a list of
// hashes, then by the topics it names: "i_topic_ts", "i_content_ts",
// "i_pubsub_ts", or the time index for none.
std::string_view servingIndex(const StoreQuery& q);
// The rows of the hashes bound to `placeholder` as one blob, their 32-byte
// values one after the other: a column of 32-byte blobs. One value whatever
// their number, so the statement's text, and the time SQLite takes to prepare
// it, do not grow with them (with a placeholder each, preparing grew with the
// square of their number, and the statement's time limit, which runs only
// while it steps, did not bound it).
std::string hashListQuery(std::string_view placeholder);
// Whether a store query reads its page's keys (timestamp, messageHash) before
// its rows: with hashes, or several content topics.
bool readsKeysFirst(const StoreQuery& q);
// The SQL of a store query for `limit` rows: its filters (placeholders ?1,
// ?2, ... in the order the values are bound: cursor time and hash, pubsub
// topic, content topics, start, end, then the hashes as one value) on the
// rows of its serving index, named, in the page's order. With several content
// topics, the union of one page of keys per topic, each a range of its index.
// `full`: the seven columns, else the hash alone; but a query that reads
// keys first answers the page's hashes, in its order, either way (only the
// keys are sorted), and its rows are read by the key after.
std::string storeQueryText(std::string_view table, const StoreQuery& q, bool full);
// A row of the seven columns by its hash (?1).
std::string selectRowByHashQuery(std::string_view table);
// Full rows, or hash-only ones (empty topic and message), cut at the query's
// bound on bytes.
SqliteResult<std::vector<ArchiveRow>> selectMessagesByStoreQueryWithLimit(SqliteDatabase& db,
                                                                          const StoreQuery& q);
SqliteResult<std::vector<ArchiveRow>> selectMessageHashesByStoreQueryWithLimit(SqliteDatabase& db,
                                                                               const StoreQuery& q);

std::string countMessagesQuery(std::string_view table);
// "failed to count number of messages in the database".
SqliteResult<int64_t> getMessageCount(SqliteDatabase& db);
std::string selectOldestMessageTimestampQuery(std::string_view table);
std::string selectNewestMessageTimestampQuery(std::string_view table);
// 0 on an empty table: "failed to get the oldest receiver timestamp from the
// database" / "... newest ...".
SqliteResult<node::Timestamp> selectOldestTimestamp(SqliteDatabase& db);
SqliteResult<node::Timestamp> selectNewestTimestamp(SqliteDatabase& db);

std::string deleteMessagesOlderThanTimestampQuery(std::string_view table, node::Timestamp ts);

// The rows a retention delete removes: those whose time is below `below`, or
// every row without it, oldest first in (time, messageHash) order, the order
// of the "i_ts" index, which holds the time column `timeColumn` ("timestamp";
// on the legacy archive's layout "storedAt", its stored-at time). Keeping the
// newest rows is deleting the oldest ones of every row, as many as are too
// many: one statement, "... WHERE (timestamp, messageHash) NOT IN (SELECT ...
// LIMIT n)", would cost rows × limit, since SQLite scans the subquery's list
// for every row of a row-value NOT IN (hours on an archive of a million rows).
struct DeleteRange {
  std::string_view timeColumn = "timestamp";
  Opt<node::Timestamp> below;
};
// What one piece of a delete removed, and whether rows of its range may be left.
struct PieceDeleted {
  int64_t rows = 0;
  bool more = false;
};
// Deletes the `rows` oldest rows of the range (`rows` >= 1), or all of it when
// it holds no more, in one statement after the one that finds where they end.
SqliteResult<PieceDeleted> deleteOldestPiece(SqliteDatabase& db, const DeleteRange& range,
                                             int64_t rows);

// Column decoders.
RavoMessageHash queryRowRavoMessageHashCallback(sqlite3_stmt* s, int col);
PubsubTopic queryRowPubsubTopicCallback(sqlite3_stmt* s, int col);
node::Timestamp queryRowTimestampCallback(sqlite3_stmt* s, int col);
RavoMessage queryRowRavoMessageCallback(sqlite3_stmt* s, int contentTopicCol, int payloadCol,
                                        int versionCol, int timestampCol, int metaCol);

}  // namespace ravo::sqlite_archive
