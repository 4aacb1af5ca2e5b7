// The SQL of the legacy SQLite driver: the texts (built for a table name; the
// driver passes "Message"), running them, binding values and decoding rows.
// The table, in the layout stored files and the message archive, which runs
// on it too, rely on:
//
//   pubsubTopic BLOB NOT NULL, contentTopic BLOB NOT NULL, payload BLOB,
//   version INTEGER NOT NULL, timestamp INTEGER NOT NULL, id BLOB (the
//   digest), messageHash BLOB (the key, "messageIndex"), storedAt INTEGER NOT
//   NULL, meta BLOB, WITHOUT ROWID; index "i_ts" on (storedAt), "i_query"
//   on (contentTopic, pubsubTopic, storedAt, id), and the topic indexes
//   "i_content_rt" on (contentTopic, storedAt, id) and "i_pubsub_rt" on
//   (pubsubTopic, storedAt, id)
//
// A history query reads its page from the one index its topics name (its
// statement says which), in the page's order, the cursor and the time bounds
// narrowing the range. On "i_query" alone a content topic without its pubsub
// topic, or a pubsub topic alone, walked "i_ts" in time order until the page
// was full: past the driver's time limit for a topic that few or no rows
// carry.
//
// Values are always bound, never written into the text, except internal
// integers (a page size). Every byte value
// binds as a blob and an empty one as NULL, so an empty payload or meta is
// stored as NULL and an empty topic is refused by its NOT NULL column. NULL
// reads back as empty bytes (0 for an integer); a hash column fills a zeroed
// 32-byte hash. Rows read back have `ephemeral` false and no proof.
//
// Synchronous: each call runs to completion on the caller's thread (the node's
// loop) on a database it owns. The paged queries take their statement from the
// driver's `PageStmtCache`, reset after each use; the other queries prepare a
// fresh statement and finalise it before returning.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/common/databases/db_sqlite.h"
#include "ravo/ravo_archive_legacy/driver.h"
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/cursor.h"

namespace ravo::legacy_archive::sqlite {

inline constexpr std::string_view DbTable = "Message";

std::string createTableQuery(std::string_view table);
std::string createOldestMessageTimestampIndexQuery(std::string_view table);
std::string createHistoryQueryIndexQuery(std::string_view table);
std::string insertMessageQuery(std::string_view table);
std::string countMessagesQuery(std::string_view table);
std::string selectOldestMessageTimestampQuery(std::string_view table);
std::string selectNewestMessageTimestampQuery(std::string_view table);
std::string selectAllMessagesQuery(std::string_view table);
std::string selectMessageByHashQuery();
// The topic indexes of the history queries beside "i_query", when absent.
std::vector<std::string> createTopicIndexesQueries(std::string_view table);
// The index a history query's page is read from, by the topics it names:
// "i_query" (content and pubsub topic), "i_content_rt", "i_pubsub_rt", or
// "i_ts" for none. Each is in the page's (storedAt, id) order after its
// topics ("i_ts" up to the ties of one storedAt, sorted as they are read).
std::string_view historyIndex(bool pubsubTopic, size_t contentTopics);
// The SQL of a history query for `limit` rows: its filters (placeholders ?1,
// ?2, ... in the order the values are bound: cursor storedAt and id, pubsub
// topic, content topics, start, end) on the rows of its index, named, in the
// page's order; with several content topics the union of one page of keys
// (storedAt, id, messageHash) per topic, each a range of its index, and the
// hashes of the union's page in its order, whose rows the caller looks up by
// the key: only keys are sorted, never whole rows.
std::string historyQueryText(std::string_view table, bool cursor, bool pubsubTopic,
                             size_t contentTopics, bool startTime, bool endTime, uint64_t limit,
                             bool ascending);
// An empty `where` is none.
std::string selectMessagesWithLimitQuery(std::string_view table, std::string_view where,
                                         uint64_t limit, bool ascending);
// The conditions without "WHERE", empty when nothing filters; placeholders in
// the order the values are bound, the hashes last as one value (see
// `sqlite_archive::hashListQuery`).
std::string whereClause(bool cursor, const Opt<PubsubTopic>& pubsubTopic,
                        const std::vector<ContentTopic>& contentTopic, bool startTime,
                        bool endTime, size_t hashCount, bool ascending);

// The layer's text unchanged.
SqliteResult<void> createTable(SqliteDatabase& db);
SqliteResult<void> createOldestMessageTimestampIndex(SqliteDatabase& db);
SqliteResult<void> createHistoryQueryIndex(SqliteDatabase& db);
SqliteResult<void> createTopicIndexes(SqliteDatabase& db);

SqliteResult<SqliteStmt> prepareInsertMessageStmt(SqliteDatabase& db);
// Binds the nine values and steps once: SQLite's text, a blank and the
// connection's message when the step fails. The statement is reset after.
SqliteResult<void> execInsert(SqliteStmt& insert, const MessageDigest& digest,
                              const RavoMessageHash& hash, node::Timestamp storedAt,
                              std::string_view pubsubTopic, const RavoMessage& message);

// "failed to count number of messages in the database".
SqliteResult<int64_t> getMessageCount(SqliteDatabase& db);
// 0 on an empty table: "failed to get the oldest receiver timestamp from the
// database" / "... newest ...".
SqliteResult<node::Timestamp> selectOldestReceiverTimestamp(SqliteDatabase& db);
SqliteResult<node::Timestamp> selectNewestReceiverTimestamp(SqliteDatabase& db);

// The page statements used last, by text: a peer paging on runs the statement
// of its previous page again instead of preparing it anew. At most `capacity`
// are kept, the least recently used going first, whatever texts the queries
// make. Owned by the driver and dropped before its database closes.
class PageStmtCache {
 public:
  explicit PageStmtCache(size_t capacity = 16) : capacity_(capacity) {}
  // The statement of `sql`, prepared on `db` when it is not held; it stays
  // valid until the next call.
  SqliteResult<SqliteStmt*> get(SqliteDatabase& db, const std::string& sql);
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }

 private:
  size_t capacity_;
  std::list<std::pair<std::string, SqliteStmt>> entries_;  // the latest first
};

SqliteResult<std::vector<ArchiveRow>> selectAllMessages(SqliteDatabase& db);
// The V2 page: ordered by (storedAt, id), strictly beyond the cursor's
// position; time bounds on storedAt; cut at `maxBytes` as the driver's
// interface says, the rows read whole only up to the cut.
SqliteResult<std::vector<ArchiveRow>> selectMessagesByHistoryQueryWithLimit(
    SqliteDatabase& db, PageStmtCache& stmts, const std::vector<ContentTopic>& contentTopic,
    const Opt<PubsubTopic>& pubsubTopic, const Opt<DbCursor>& cursor,
    const Opt<node::Timestamp>& startTime, const Opt<node::Timestamp>& endTime, uint64_t limit,
    bool ascending, int64_t maxBytes = UnboundedPageBytes);
// The store page: ordered by (storedAt, messageHash), beyond the cursor
// message's (timestamp, messageHash); an all-zero cursor hash is none, an
// unknown one "cursor not found". Hashes bind after the time bounds, as one
// value. With hashes or several content topics the page's keys are read
// first, then its rows.
SqliteResult<std::vector<ArchiveRow>> selectMessagesByStoreQueryWithLimit(
    SqliteDatabase& db, PageStmtCache& stmts, const std::vector<ContentTopic>& contentTopic,
    const Opt<PubsubTopic>& pubsubTopic, const Opt<RavoMessageHash>& cursor,
    const Opt<node::Timestamp>& startTime, const Opt<node::Timestamp>& endTime,
    const std::vector<RavoMessageHash>& hashes, uint64_t limit, bool ascending);

}  // namespace ravo::legacy_archive::sqlite
