/*
 * Builds the SQL of the legacy SQLite store and runs it: schema, insert, counts and paged reads. A
 * page read makes its text from the filters that are present, takes the prepared statement for
 * that text from `PageStmtCache`, binds the values through `Binder` and decodes rows by column
 * position. The texts and the binding code must agree on the order of the values: cursor, pubsub
 * topic, content topics, start, end, hashes. Reads over several content topics, or by hashes, pick
 * the page's keys first and fetch the whole rows after. A cached statement is reset and unbound
 * after use, on failure too.
 */
#include "ravo/ravo_archive_legacy/driver/sqlite_driver/queries.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "foundation/errors.h"
#include "ravo/ravo_archive/driver/sqlite_driver/queries.h"

namespace ravo::legacy_archive::sqlite {

namespace {

using Rows = std::vector<ArchiveRow>;

// The order is fixed: `decodeRow` reads these columns by number, and the default `hashCol` of 7 in
// `selectRows` is messageHash counted from 0.
constexpr std::string_view kColumns =
    "SELECT storedAt, contentTopic, payload, pubsubTopic, version, timestamp, id, messageHash, "
    "meta";
// The same columns of the rows of `page`, a page of keys, looked up by the key
// in no particular order (`putInPageOrder` puts them in order).
std::string pageRowsQuery(std::string_view table) {
  // SQLite keeps the left table of a CROSS JOIN as the outer loop, so it walks the small page and
  // looks each key up in the table, not the other way round.
  return "SELECT m.storedAt, m.contentTopic, m.payload, m.pubsubTopic, m.version, m.timestamp, "
         "m.id, m.messageHash, m.meta FROM page CROSS JOIN " +
         std::string(table) + " AS m ON m.messageHash = page.messageHash;";
}

// A count of 3 gives "?, ?, ?". A count of 0 still gives one "?", so callers leave the clause out
// for an empty list.
std::string placeholders(size_t count) {
  std::string out = "?";
  for (size_t i = 1; i < count; ++i) out += ", ?";
  return out;
}

// Fits a select that lists its columns as `kColumns` does; the numbers are positions there, such
// as 6 for id, which holds the digest.
ArchiveRow decodeRow(sqlite3_stmt* s) {
  using namespace ravo::sqlite_archive;
  auto digest = columnBlob(s, 6);
  return {queryRowPubsubTopicCallback(s, 3), queryRowRavoMessageCallback(s, 1, 2, 4, 5, 8),
          Bytes(digest.begin(), digest.end()), queryRowTimestampCallback(s, 0),
          queryRowRavoMessageHashCallback(s, 7)};
}

SqliteResult<void> run(SqliteDatabase& db, const std::string& sql) {
  return execute(db, sql);
}

// Binds values to the statement's parameters in order: ints as integers,
// everything else as blobs (an empty one NULL).
class Binder {
 public:
  explicit Binder(SqliteStmt& stmt) : stmt_(stmt) {}
  void add(int64_t v) {
    // The first failure sticks: later values are skipped and `rc` reports that first code. The
    // index is raised before use because SQLite numbers parameters from 1.
    if (rc_ == SQLITE_OK) rc_ = stmt_.bindInt64(++index_, v);
  }
  void add(ByteView v) {
    if (rc_ == SQLITE_OK) rc_ = stmt_.bindBlob(++index_, v);
  }
  // An absent filter takes no parameter number. With a pubsub topic, no content topics and only an
  // end time, the topic is 1 and the end time is 2. The order has to match `filterClauses` and
  // `historyQueryText`.
  void addFilters(const Opt<PubsubTopic>& pubsubTopic, const std::vector<ContentTopic>& topics,
                  const Opt<node::Timestamp>& startTime, const Opt<node::Timestamp>& endTime) {
    if (pubsubTopic.isOk()) add(byteView(pubsubTopic.value()));
    for (const auto& t : topics) add(byteView(t));
    if (startTime.isOk()) add(startTime.value());
    if (endTime.isOk()) add(endTime.value());
  }
  int rc() const { return rc_; }

 private:
  // Held by reference, so the statement must outlive the binder.
  SqliteStmt& stmt_;
  int index_ = 0;
  int rc_ = SQLITE_OK;
};

// Steps a bound select, each row through `onRow`; one that answers false
// stops it there. A raising callback resets the statement and fails with an
// empty text.
template <class OnRow>
SqliteResult<void> execSelect(SqliteDatabase& db, SqliteStmt& stmt, OnRow&& onRow) {
  int rc = SQLITE_OK;
  try {
    while ((rc = stmt.step()) == SQLITE_ROW) {
      // A callback that returns nothing reads to the end; only one returning bool can stop early.
      if constexpr (std::is_same_v<decltype(onRow(stmt.handle())), bool>) {
        // Leaves the statement standing on a row. Whoever reuses it must reset it first, as
        // `selectPage` does.
        if (!onRow(stmt.handle())) return ok();
      } else {
        onRow(stmt.handle());
      }
    }
  } catch (const CatchableError&) {
    stmt.reset();
    stmt.clearBindings();
    return err(std::string());
  }
  // The loop ends on any code but a row, so an error in the middle of a read arrives here and the
  // rows already passed on are not reported as a full result.
  if (rc != SQLITE_DONE) return err(sqliteStepErrorText(db, rc));
  return ok();
}

// A row by its hash alone: what follows a page cut at its bytes.
ArchiveRow keyRow(sqlite3_stmt* s, int hashCol) {
  // The topic, message and digest stay empty and the stored time 0; just the hash may be read from
  // such a row.
  return {{}, {}, {}, 0, sqlite_archive::queryRowRavoMessageHashCallback(s, hashCol)};
}

// The rows of a bound select, until they reach `maxBytes`: the next then
// comes by its hash alone (`keyRow` of `hashCol`).
SqliteResult<Rows> selectRows(SqliteDatabase& db, SqliteStmt& stmt, size_t expected,
                              const std::function<void(Binder&)>& bind,
                              int64_t maxBytes = UnboundedPageBytes, int hashCol = 7) {
  Binder binder(stmt);
  bind(binder);
  // A failed bind ends the read before the first step, so a query with a value left unbound (NULL)
  // is not run.
  if (binder.rc() != SQLITE_OK) return err(sqliteErrorText(binder.rc()));
  Rows rows;
  rows.reserve(expected);
  int64_t bytes = 0;
  auto done = execSelect(db, stmt, [&](sqlite3_stmt* s) {
    // Tested before the row is decoded, so the row that crosses the limit is still whole. With a
    // limit of 100 and rows of 60 bytes, the sums tested are 0, 60 and 120: two whole rows, then a
    // third by its hash alone.
    if (bytes >= maxBytes) {
      rows.push_back(keyRow(s, hashCol));
      return false;
    }
    rows.push_back(decodeRow(s));
    bytes += legacyRowBytes(rows.back());
    return true;
  });
  if (done.isErr()) return err(done.error());
  return ok(std::move(rows));
}

// For one-off reads: the statement is local and not used again, so it needs no reset, and there is
// no byte limit.
SqliteResult<Rows> selectRows(SqliteDatabase& db, const std::string& sql,
                              const std::function<void(Binder&)>& bind) {
  auto stmt = prepareStmt(db, sql);
  if (stmt.isErr()) return err(stmt.error());
  return selectRows(db, stmt.value(), 0, bind);
}

// A page from the driver's statement, cut at `maxBytes`, left reset and
// unbound for the next one however the page ended.
SqliteResult<Rows> selectPage(SqliteDatabase& db, PageStmtCache& stmts, const std::string& sql,
                              uint64_t limit, const std::function<void(Binder&)>& bind,
                              int64_t maxBytes = UnboundedPageBytes) {
  auto stmt = stmts.get(db, sql);
  if (stmt.isErr()) return err(stmt.error());
  SqliteStmt& s = *stmt.value();
  // A page is its limit, bounded by what the archive asks at most.
  auto rows =
      selectRows(db, s, static_cast<size_t>(std::min<uint64_t>(limit, 1001)), bind, maxBytes);
  // Runs before the result is looked at, so a failed or cut page is reset too. A statement left in
  // the middle of a read would keep its read transaction open.
  s.reset();
  s.clearBindings();
  return rows;
}

// The rows of `keys` (a page's hashes in its order), each looked up by its
// key in that order until they reach `maxBytes`, when the next key stays as
// it is, telling that more follow; a key whose row has gone since is left
// out. The look-up is the driver's statement, left reset and unbound.
SqliteResult<Rows> rowsOfKeys(SqliteDatabase& db, PageStmtCache& stmts, Rows keys,
                              int64_t maxBytes) {
  // This call can evict another cached statement, so a caller must be finished with the one that
  // produced `keys`.
  auto stmt = stmts.get(
      db, std::string(kColumns) + " FROM " + std::string(DbTable) + " WHERE messageHash = ?1;");
  if (stmt.isErr()) return err(stmt.error());
  SqliteStmt& byKey = *stmt.value();
  Rows rows;
  rows.reserve(keys.size());
  int64_t bytes = 0;
  for (ArchiveRow& key : keys) {
    if (bytes >= maxBytes) {
      // The key is already a row with a hash alone, the same mark that `selectRows` leaves at its
      // own cut. Keys after it are dropped.
      rows.push_back(std::move(key));
      break;
    }
    auto found = selectRows(db, byKey, 1, [&](Binder& b) { b.add(ByteView(key.hash.data)); });
    // Reset in each round, before the error check, so that the next key can be bound and a failure
    // leaves the cached statement ready for reuse.
    byKey.reset();
    byKey.clearBindings();
    if (found.isErr()) return found;
    // Runs at most once, as messageHash is the primary key; for a row deleted in the meantime it
    // does not run at all.
    for (ArchiveRow& row : found.value()) {
      bytes += legacyRowBytes(row);
      rows.push_back(std::move(row));
    }
  }
  return ok(std::move(rows));
}

SqliteResult<int64_t> readInt(SqliteDatabase& db, const std::string& sql,
                              std::string_view failure) {
  auto value = queryInt64(db, sql);
  // The caller gets the fixed text for this figure; the database's own error text is dropped.
  if (value.isErr()) return err(std::string(failure));
  return value;
}

// `columns` brings its own SELECT, and the text ends without a semicolon so that it can also stand
// inside a WITH clause. The second key breaks ties between equal storedAt values, in the same
// direction, which keeps page order definite.
std::string selectWithLimit(std::string_view columns, std::string_view table,
                            std::string_view where, std::string_view secondKey, uint64_t limit,
                            bool ascending) {
  std::string dir = ascending ? "ASC" : "DESC";
  std::string sql = std::string(columns) + " FROM " + std::string(table);
  if (!where.empty()) sql += " WHERE " + std::string(where);
  sql += " ORDER BY storedAt " + dir + ", " + std::string(secondKey) + " " + dir;
  sql += " LIMIT " + std::to_string(limit);
  return sql;
}

// The rows of a page of keys, which come in no particular order, in the
// page's: by storedAt, then by the digest (`byId`) or the hash.
void putInPageOrder(Rows& rows, bool byId, bool ascending) {
  auto before = [byId](const ArchiveRow& a, const ArchiveRow& b) {
    if (a.storedAt != b.storedAt) return a.storedAt < b.storedAt;
    return byId ? a.digest < b.digest : a.hash < b.hash;
  };
  std::sort(rows.begin(), rows.end(), [&](const ArchiveRow& a, const ArchiveRow& b) {
    // Descending order swaps the arguments rather than negating the result: equal rows must
    // compare false both ways, which `std::sort` requires.
    return ascending ? before(a, b) : before(b, a);
  });
}

// The filter clauses of a store query, after its cursor clause.
void filterClauses(std::vector<std::string>& clauses, const Opt<PubsubTopic>& pubsubTopic,
                   const std::vector<ContentTopic>& contentTopic, bool startTime, bool endTime) {
  // These plain "?" marks are numbered by where they stand in the text, so the clauses have to
  // keep the order in which `Binder::addFilters` adds the values. Both time bounds are inclusive.
  if (pubsubTopic.isOk()) clauses.push_back("pubsubTopic = (?)");
  if (!contentTopic.empty())
    clauses.push_back("contentTopic IN (" + placeholders(contentTopic.size()) + ")");
  if (startTime) clauses.push_back("storedAt >= (?)");
  if (endTime) clauses.push_back("storedAt <= (?)");
}

}  // namespace

// ---- texts ----

std::string createTableQuery(std::string_view table) {
  // Without a rowid, the rows are stored in the primary key's own tree and each secondary index
  // entry carries messageHash. This is how the history query can read page keys from an index
  // alone. A second row with the same hash breaks the key constraint, and the insert fails.
  return "CREATE TABLE IF NOT EXISTS " + std::string(table) +
         " ( pubsubTopic BLOB NOT NULL, contentTopic BLOB NOT NULL, payload BLOB, version INTEGER "
         "NOT NULL, timestamp INTEGER NOT NULL, id BLOB, messageHash BLOB, storedAt INTEGER NOT "
         "NULL, meta BLOB, CONSTRAINT messageIndex PRIMARY KEY (messageHash)) WITHOUT ROWID;";
}

std::string createOldestMessageTimestampIndexQuery(std::string_view table) {
  return "CREATE INDEX IF NOT EXISTS i_ts ON " + std::string(table) + " (storedAt);";
}

std::string createHistoryQueryIndexQuery(std::string_view table) {
  // The two topics, compared for equality, come before storedAt and id. Within one pair of topics
  // the index is therefore already in page order, and a page can be read without a sort.
  return "CREATE INDEX IF NOT EXISTS i_query ON " + std::string(table) +
         " (contentTopic, pubsubTopic, storedAt, id);";
}

std::vector<std::string> createTopicIndexesQueries(std::string_view table) {
  // The same layout for queries that name just one kind of topic. `historyIndex` refers to these
  // indexes by name, so a rename has to be made there too.
  return {"CREATE INDEX IF NOT EXISTS i_content_rt ON " + std::string(table) +
              " (contentTopic, storedAt, id);",
          "CREATE INDEX IF NOT EXISTS i_pubsub_rt ON " + std::string(table) +
              " (pubsubTopic, storedAt, id);"};
}

std::string insertMessageQuery(std::string_view table) {
  // The column order is this statement's own, not the table's; `execInsert` passes its nine values
  // in exactly this order.
  return "INSERT INTO " + std::string(table) +
         "(id, messageHash, storedAt, contentTopic, payload, pubsubTopic, version, timestamp, "
         "meta) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?);";
}

std::string countMessagesQuery(std::string_view table) {
  return "SELECT COUNT(*) FROM " + std::string(table);
}

std::string selectOldestMessageTimestampQuery(std::string_view table) {
  return "SELECT MIN(storedAt) FROM " + std::string(table);
}

std::string selectNewestMessageTimestampQuery(std::string_view table) {
  return "SELECT MAX(storedAt) FROM " + std::string(table);
}

std::string selectAllMessagesQuery(std::string_view table) {
  // Rows with equal storedAt come in no promised order, as there is no second key.
  return std::string(kColumns) + " FROM " + std::string(table) + " ORDER BY storedAt ASC";
}

std::string selectMessageByHashQuery() {
  // Column positions 0 to 4 are what the cursor look-up in `selectMessagesByStoreQueryWithLimit`
  // decodes; they differ from those of `kColumns`.
  return "SELECT contentTopic, payload, version, timestamp, meta, messageHash FROM Message WHERE "
         "messageHash = (?)";
}

std::string selectMessagesWithLimitQuery(std::string_view table, std::string_view where,
                                         uint64_t limit, bool ascending) {
  return selectWithLimit(kColumns, table, where, "messageHash", limit, ascending) + ";";
}

// Picks the index whose leading columns are the filters present: a content topic alone gives
// "i_content_rt", no topic at all gives "i_ts". The name goes into INDEXED BY, with which SQLite
// refuses to prepare the query if that index does not exist.
std::string_view historyIndex(bool pubsubTopic, size_t contentTopics) {
  if (contentTopics > 0) return pubsubTopic ? "i_query" : "i_content_rt";
  return pubsubTopic ? "i_pubsub_rt" : "i_ts";
}

std::string historyQueryText(std::string_view table, bool cursor, bool pubsubTopic,
                             size_t contentTopics, bool startTime, bool endTime, uint64_t limit,
                             bool ascending) {
  // Numbered in the order the values are bound, so that every member of a
  // union names the same ones.
  int last = 0;
  // With a cursor, a pubsub topic, two content topics and both times, the cursor takes ?1 and ?2,
  // the pubsub topic ?3, the content topics ?4 and ?5, and the times ?6 and ?7.
  auto next = [&] { return "?" + std::to_string(++last); };
  std::string cursorAt, cursorId, pubsub, start, end;
  std::vector<std::string> contents;
  if (cursor) {
    cursorAt = next();
    cursorId = next();
  }
  if (pubsubTopic) pubsub = next();
  for (size_t i = 0; i < contentTopics; ++i) contents.push_back(next());
  if (startTime) start = next();
  if (endTime) end = next();

  const std::string dir = ascending ? "ASC" : "DESC";
  const std::string order =
      " ORDER BY storedAt " + dir + ", id " + dir + " LIMIT " + std::to_string(limit);
  const std::string index(historyIndex(pubsubTopic, contentTopics));
  // Makes one complete select over one range of the index, with its own order and limit. An empty
  // `content` means no content topic clause.
  auto member = [&](std::string_view columns, const std::string& content) {
    std::vector<std::string> clauses;
    // Compares as a pair: going up from (5, 02), a row at (5, 03) or (6, 00) follows, while (5,
    // 01) and the cursor's own row do not. Going down, the sign turns with the sort.
    if (cursor)
      clauses.push_back(std::string("(storedAt, id) ") + (ascending ? ">" : "<") + " (" + cursorAt +
                        ", " + cursorId + ")");
    if (pubsubTopic) clauses.push_back("pubsubTopic = " + pubsub);
    if (!content.empty()) clauses.push_back("contentTopic IN (" + content + ")");
    if (startTime) clauses.push_back("storedAt >= " + start);
    if (endTime) clauses.push_back("storedAt <= " + end);
    std::string sql = std::string(columns) + " FROM " + std::string(table) + " INDEXED BY " + index;
    std::string where = sqlite_archive::combineClauses(clauses);
    if (!where.empty()) sql += " WHERE " + where;
    return sql + order;
  };
  // With no or one content topic there is a single range, so the statement returns whole rows.
  // `selectMessagesByHistoryQueryWithLimit` branches on the same count and must change together
  // with this line.
  if (contents.size() <= 1) return member(kColumns, contents.empty() ? "" : contents[0]) + ";";
  // Several content topics lie in as many ranges of the index: each range's
  // page of keys (the index holds them), the page of their union, and its
  // rows. Whole rows, sorted to keep a page of them, spilled to temporary
  // files.
  constexpr std::string_view kKeys = "SELECT storedAt, id, messageHash";
  std::string keys = std::string(kKeys) + " FROM (";
  // Each member keeps its own limit, so 3 topics with a limit of 20 bring at most 60 keys to the
  // final sort. The wrapping SELECT * is needed because SQLite does not accept ORDER BY or LIMIT
  // directly on a member of a UNION ALL.
  for (size_t i = 0; i < contents.size(); ++i)
    keys += (i ? " UNION ALL " : "") + std::string("SELECT * FROM (") + member(kKeys, contents[i]) +
            ")";
  // The first order and limit cut the union to one page. The order is repeated outside because SQL
  // does not promise that a select from `page` keeps it. The hash is the sole column, read as
  // column 0.
  return "WITH page AS MATERIALIZED (" + keys + ")" + order +
         ") SELECT messageHash FROM page ORDER BY storedAt " + dir + ", id " + dir + ";";
}

std::string whereClause(bool cursor, const Opt<PubsubTopic>& pubsubTopic,
                        const std::vector<ContentTopic>& contentTopic, bool startTime,
                        bool endTime, size_t hashCount, bool ascending) {
  std::vector<std::string> clauses;
  if (cursor)
    clauses.push_back(std::string("(timestamp, messageHash) ") + (ascending ? ">" : "<") +
                      " (?, ?)");
  filterClauses(clauses, pubsubTopic, contentTopic, startTime, endTime);
  // The number is worked out from what comes before: a cursor (2), a pubsub topic (1), two content
  // topics (2) and a start time (1) make 6, so the list is ?7. A new filter has to be counted here
  // as well.
  if (hashCount > 0) {
    // After every other value, as one value (`hashListQuery`), named twice.
    size_t before = (cursor ? 2 : 0) + (pubsubTopic.isOk() ? 1 : 0) + contentTopic.size() +
                    (startTime ? 1 : 0) + (endTime ? 1 : 0);
    clauses.push_back("messageHash IN (" +
                      sqlite_archive::hashListQuery("?" + std::to_string(before + 1)) + ")");
  }
  return sqlite_archive::combineClauses(clauses);
}

// ---- schema ----

SqliteResult<void> createTable(SqliteDatabase& db) {
  return run(db, createTableQuery(DbTable));
}

SqliteResult<void> createOldestMessageTimestampIndex(SqliteDatabase& db) {
  return run(db, createOldestMessageTimestampIndexQuery(DbTable));
}

SqliteResult<void> createHistoryQueryIndex(SqliteDatabase& db) {
  return run(db, createHistoryQueryIndexQuery(DbTable));
}

SqliteResult<void> createTopicIndexes(SqliteDatabase& db) {
  // Stops at the first failure, leaving an index already made in place; a repeated call passes
  // over it, thanks to IF NOT EXISTS.
  for (const auto& statement : createTopicIndexesQueries(DbTable))
    if (auto done = run(db, statement); done.isErr()) return done;
  return ok();
}

// ---- insert ----

SqliteResult<SqliteStmt> prepareInsertMessageStmt(SqliteDatabase& db) {
  return prepareStmt(db, insertMessageQuery(DbTable));
}

SqliteResult<void> execInsert(SqliteStmt& insert, const MessageDigest& digest,
                              const RavoMessageHash& hash, node::Timestamp storedAt,
                              std::string_view pubsubTopic, const RavoMessage& message) {
  // `storedAt` and the message's own timestamp go into separate columns and may differ. The digest
  // is stored as id, the hash as messageHash.
  return insert.exec(ByteView(digest.data(), digest.size()), ByteView(hash.data), storedAt,
                     byteView(message.contentTopic), ByteView(message.payload),
                     byteView(pubsubTopic), static_cast<int64_t>(message.version),
                     message.timestamp, ByteView(message.meta));
}

// ---- counts, bounds and deletes ----

SqliteResult<int64_t> getMessageCount(SqliteDatabase& db) {
  return readInt(db, countMessagesQuery(DbTable),
                 "failed to count number of messages in the database");
}

SqliteResult<node::Timestamp> selectOldestReceiverTimestamp(SqliteDatabase& db) {
  return readInt(db, selectOldestMessageTimestampQuery(DbTable),
                 "failed to get the oldest receiver timestamp from the database");
}

SqliteResult<node::Timestamp> selectNewestReceiverTimestamp(SqliteDatabase& db) {
  return readInt(db, selectNewestMessageTimestampQuery(DbTable),
                 "failed to get the newest receiver timestamp from the database");
}

// ---- reading ----

SqliteResult<SqliteStmt*> PageStmtCache::get(SqliteDatabase& db, const std::string& sql) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it)
    if (it->first == sql) {
      // Moves the entry to the front, so the list runs from the latest used to the longest unused.
      // Splicing relinks the node without moving the statement, so pointers handed out before stay
      // valid.
      entries_.splice(entries_.begin(), entries_, it);
      return ok(&entries_.front().second);
    }
  // Prepared before anything is evicted, so a text that fails to prepare costs the cache no entry.
  auto stmt = prepareStmt(db, sql);
  if (stmt.isErr()) return err(stmt.error());
  // Drops the entry unused for longest and ends its statement; a pointer from an earlier `get` is
  // good only until its entry is dropped here.
  if (entries_.size() >= capacity_) entries_.pop_back();
  entries_.emplace_front(sql, std::move(stmt.value()));
  return ok(&entries_.front().second);
}

SqliteResult<Rows> selectAllMessages(SqliteDatabase& db) {
  // Reads the whole table into memory, with neither a row limit nor a byte limit.
  return selectRows(db, selectAllMessagesQuery(DbTable), [](Binder&) {});
}

SqliteResult<Rows> selectMessagesByHistoryQueryWithLimit(
    SqliteDatabase& db, PageStmtCache& stmts, const std::vector<ContentTopic>& contentTopic,
    const Opt<PubsubTopic>& pubsubTopic, const Opt<DbCursor>& cursor,
    const Opt<node::Timestamp>& startTime, const Opt<node::Timestamp>& endTime, uint64_t limit,
    bool ascending, int64_t maxBytes) {
  // The text depends on which filters are present, the number of content topics, the limit and the
  // direction, not on the values, so later pages of the same query find their statement in the
  // cache.
  const std::string sql =
      historyQueryText(DbTable, cursor.isOk(), pubsubTopic.isOk(), contentTopic.size(),
                       startTime.isOk(), endTime.isOk(), limit, ascending);
  auto bind = [&](Binder& b) {
    if (cursor.isOk()) {
      b.add(cursor.value().storedAt);
      b.add(ByteView(cursor.value().id));
    }
    b.addFilters(pubsubTopic, contentTopic, startTime, endTime);
  };
  if (contentTopic.size() <= 1) return selectPage(db, stmts, sql, limit, bind, maxBytes);
  auto stmt = stmts.get(db, sql);
  if (stmt.isErr()) return err(stmt.error());
  SqliteStmt& s = *stmt.value();
  Binder binder(s);
  bind(binder);
  Rows keys;
  // A bind failure is kept in `done` instead of returned at once, so the reset below runs on every
  // path.
  auto done = binder.rc() != SQLITE_OK
                  ? SqliteResult<void>(err(sqliteErrorText(binder.rc())))
                  : execSelect(db, s, [&](sqlite3_stmt* row) { keys.push_back(keyRow(row, 0)); });
  s.reset();
  s.clearBindings();
  if (done.isErr()) return err(done.error());
  // Comes after the reset: the look-up takes its own statement from the cache, which may evict the
  // one `s` refers to. The byte limit applies here, as the keys themselves were read without one.
  return rowsOfKeys(db, stmts, std::move(keys), maxBytes);
}

SqliteResult<Rows> selectMessagesByStoreQueryWithLimit(
    SqliteDatabase& db, PageStmtCache& stmts, const std::vector<ContentTopic>& contentTopic,
    const Opt<PubsubTopic>& pubsubTopic, const Opt<RavoMessageHash>& cursor,
    const Opt<node::Timestamp>& startTime, const Opt<node::Timestamp>& endTime,
    const std::vector<RavoMessageHash>& hashes, uint64_t limit, bool ascending) {
  // A cursor equal to `EmptyRavoMessageHash` counts as none, so the query starts from the first
  // row in its direction.
  bool hasCursor = cursor.isOk() && cursor.value() != EmptyRavoMessageHash;
  node::Timestamp cursorTime = 0;
  if (hasCursor) {
    auto stmt = prepareStmt(db, selectMessageByHashQuery());
    if (stmt.isErr()) return err(stmt.error());
    if (int rc = stmt.value().bindBlob(1, ByteView(cursor.value().data)); rc != SQLITE_OK)
      return err(sqliteErrorText(rc));
    Opt<RavoMessage> found;
    auto done = execSelect(db, stmt.value(), [&](sqlite3_stmt* s) {
      found = some(sqlite_archive::queryRowRavoMessageCallback(s, 0, 1, 2, 3, 4));
    });
    if (done.isErr()) return err(done.error());
    // A cursor whose message is no longer stored fails the query, since the time to compare with
    // is read from that row.
    if (found.isErr()) return err(std::string("cursor not found"));
    cursorTime = found.value().timestamp;
  }
  std::string where = whereClause(hasCursor, pubsubTopic, contentTopic, startTime.isOk(),
                                  endTime.isOk(), hashes.size(), ascending);
  // With hashes or several content topics, the page's keys first, then its
  // rows: whole rows, sorted to keep a page of them, spilled to temporary files.
  const bool keysFirst = !hashes.empty() || contentTopic.size() > 1;
  const std::string sql =
      keysFirst ? "WITH page AS MATERIALIZED (" +
                      selectWithLimit("SELECT storedAt, messageHash", DbTable, where,
                                      "messageHash", limit, ascending) +
                      ") " + pageRowsQuery(DbTable)
                : selectMessagesWithLimitQuery(DbTable, where, limit, ascending);
  // The hashes are laid end to end in one blob, bound as a single value. The text is therefore the
  // same for 1 hash or 500, and one cached statement serves both. The buffer is declared outside
  // the callback so that it lives until the page is read.
  Bytes joined;
  joined.reserve(hashes.size() * sizeof(RavoMessageHash::data));
  for (const auto& h : hashes) joined.insert(joined.end(), h.data.begin(), h.data.end());
  auto rows = selectPage(db, stmts, sql, limit, [&](Binder& b) {
    if (hasCursor) {
      b.add(cursorTime);
      b.add(ByteView(cursor.value().data));
    }
    b.addFilters(pubsubTopic, contentTopic, startTime, endTime);
    // Has to be added last: `whereClause` gave the list the number after the other values.
    if (!joined.empty()) b.add(ByteView(joined));
  });
  // Sorts by storedAt and then hash, the same keys and direction that chose the page inside the
  // WITH clause.
  if (rows.isOk() && keysFirst) putInPageOrder(rows.value(), false, ascending);
  return rows;
}

}  // namespace ravo::legacy_archive::sqlite
