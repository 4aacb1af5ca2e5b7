/*
 * Writes the archive's SQL, binds its values, and turns the resulting rows into archive rows. A
 * page request resolves its cursor to a timestamp, has its statement written by storeQueryText,
 * and is then either decoded straight from that statement or collected as hashes whose rows are
 * fetched one at a time. storeQueryText numbers the placeholders and
 * execSelectMessagesWithLimitStmt fills them, each walking the same StoreQuery, so a filter added
 * or moved in one must be added or moved in the other. The byte bound is kept while reading, not
 * in the SQL. Retention deletes go piece by piece, each finding its end before it removes
 * anything.
 */
#include "ravo/ravo_archive/driver/sqlite_driver/queries.h"

#include <sqlite3.h>

#include <algorithm>
#include <utility>

#include "foundation/errors.h"
#include "foundation/quillspire/log.h"

namespace ravo::sqlite_archive {

RAVO_LOG_TOPICS("ravo archive");

namespace {

// fullRow reads these columns by position, 0 to 6, so a change of order here has to be made there
// as well.
constexpr std::string_view kFullColumns =
    "SELECT messageHash, pubsubTopic, contentTopic, payload, version, timestamp, meta";

ArchiveRow fullRow(sqlite3_stmt* s) {
  return {queryRowRavoMessageHashCallback(s, 0), queryRowPubsubTopicCallback(s, 1),
          queryRowRavoMessageCallback(s, 2, 3, 4, 5, 6)};
}

// Touches column 0 alone, so it fits any statement whose first column is the hash, whether or not
// others follow.
ArchiveRow hashRow(sqlite3_stmt* s) {
  return {queryRowRavoMessageHashCallback(s, 0), {}, {}};
}

// `queryInt64`, its failure replaced by a fixed text.
SqliteResult<int64_t> readInt(SqliteDatabase& db, const std::string& sql,
                              std::string_view failure) {
  auto value = queryInt64(db, sql);
  if (value.isErr()) return err(std::string(failure));
  return value;
}

// Binds a store query's values in placeholder order, steps the statement and
// decodes its rows, until they reach the page's bound on bytes: the next row
// then comes by its hash alone, and the statement is left there. The
// statement is the caller's, finalised when it goes.
SqliteResult<std::vector<ArchiveRow>> execSelectMessagesWithLimitStmt(
    SqliteDatabase& db, SqliteStmt& stmt, const StoreQuery& q, node::Timestamp cursorTime,
    ArchiveRow (*decode)(sqlite3_stmt*)) {
  int index = 0;
  int rc = SQLITE_OK;
  // After the first failure the later calls do nothing, so rc keeps the error that matters. Values
  // that are not integers go in as NotNullBlob: an empty topic bound as NULL would match no row,
  // since a comparison with NULL is never true.
  auto bind = [&](auto value) {
    if (rc == SQLITE_OK) {
      if constexpr (std::is_same_v<decltype(value), int64_t>)
        rc = stmt.bindInt64(++index, value);
      else
        rc = stmt.bindBlob(++index, NotNullBlob{value});
    }
  };
  // From here to the hashes the order must be that of the next() calls in storeQueryText: an
  // optional filter is skipped in both or in neither.
  if (q.cursor.isOk()) {
    bind(cursorTime);
    bind(ByteView(q.cursor.value().data));
  }
  if (q.pubsubTopic.isOk()) bind(byteView(q.pubsubTopic.value()));
  for (const auto& topic : q.contentTopics) bind(byteView(topic));
  if (q.startTime.isOk()) bind(q.startTime.value());
  if (q.endTime.isOk()) bind(q.endTime.value());
  // Joins the hashes without separators, the form hashListQuery cuts apart again: three hashes
  // make one value of 96 bytes.
  Bytes hashes;
  hashes.reserve(q.hashes.size() * sizeof(RavoMessageHash::data));
  for (const auto& hash : q.hashes) hashes.insert(hashes.end(), hash.data.begin(), hash.data.end());
  if (!hashes.empty()) bind(ByteView(hashes));
  if (rc != SQLITE_OK) return err(sqliteErrorText(rc));
  std::vector<ArchiveRow> rows;
  // The cap keeps a very large limit from reserving memory for rows that may not exist; the vector
  // still grows past 1000 when needed.
  rows.reserve(static_cast<size_t>(std::min<uint64_t>(q.limit, 1000)));
  int64_t bytes = 0;
  try {
    while ((rc = stmt.step()) == SQLITE_ROW) {
      // Tested before a row is decoded, so the row that crosses the bound is still returned whole.
      // With a bound of 100 and rows counted at 60 bytes, the total is 0, then 60, then 120: two
      // rows come whole and the third by its hash. A bound of 0 gives even the first row as a
      // hash.
      if (bytes >= q.maxBytes) {
        rows.push_back(hashRow(stmt.handle()));
        return ok(std::move(rows));
      }
      rows.push_back(decode(stmt.handle()));
      bytes += archiveRowBytes(rows.back());
    }
  } catch (const CatchableError& e) {
    RAVO_ERROR("exception in execSelectMessagesWithLimitStmt", (error, e.msg()));
    stmt.reset();
    stmt.clearBindings();
    // The exception's text goes to the log, and the caller gets an error with an empty text.
    return err(std::string());
  }
  // The loop also ends on an error or a time-out. The rows read so far are then dropped, so a
  // partial page is not mistaken for a complete one.
  if (rc != SQLITE_DONE) return err(sqliteStepErrorText(db, rc));
  return ok(std::move(rows));
}

// The rows of `keys` (the page's keys in its order, as hash-only rows), each
// read whole by its key in that order until the page's bound on bytes: the
// key after the last row then stays as it is, telling that more follow. A
// key whose row has gone since is left out.
SqliteResult<std::vector<ArchiveRow>> rowsOfKeys(SqliteDatabase& db, std::vector<ArchiveRow> keys,
                                                 int64_t maxBytes) {
  // One prepared statement serves all the keys, so the SQL is parsed once however long the page
  // is.
  auto stmt = prepareStmt(db, selectRowByHashQuery(DbTable));
  if (stmt.isErr()) return err(stmt.error());
  SqliteStmt& byKey = stmt.value();
  std::vector<ArchiveRow> rows;
  rows.reserve(keys.size());
  int64_t bytes = 0;
  try {
    for (ArchiveRow& key : keys) {
      // The same rule as in execSelectMessagesWithLimitStmt, applied to whole rows. The key pushed
      // here already is a hash-only row, so it can be moved as it stands, and the keys behind it
      // are not looked up.
      if (bytes >= maxBytes) {
        rows.push_back(std::move(key));
        break;
      }
      if (int rc = byKey.bindBlob(1, ByteView(key.hash.data)); rc != SQLITE_OK)
        return err(sqliteErrorText(rc));
      const int rc = byKey.step();
      if (rc == SQLITE_ROW) {
        rows.push_back(fullRow(byKey.handle()));
        bytes += archiveRowBytes(rows.back());
      } else if (rc != SQLITE_DONE) {
        return err(sqliteStepErrorText(db, rc));
      }
      // SQLite refuses a new binding on a statement that has been stepped and not reset, so the
      // next key depends on this. It must also follow fullRow, because a reset ends the life of
      // the column data. One step per key is enough, the hash being unique.
      byKey.reset();
    }
  } catch (const CatchableError& e) {
    RAVO_ERROR("exception in rowsOfKeys", (error, e.msg()));
    return err(std::string());
  }
  return ok(std::move(rows));
}

// Both public page functions end here. The cursor is looked up first because the page's statement
// compares the pair of timestamp and hash, while the caller supplies the hash alone.
SqliteResult<std::vector<ArchiveRow>> storeQuery(SqliteDatabase& db, const StoreQuery& q,
                                                 bool full) {
  node::Timestamp cursorTime = 0;
  if (q.cursor.isOk()) {
    // A cursor whose row is no longer in the table fails the whole query; the page does not
    // silently start over from the beginning.
    auto found = getCursorTimestamp(db, q.cursor.value());
    if (found.isErr()) return err(found.error());
    cursorTime = found.value();
  }
  auto stmt = prepareStmt(db, storeQueryText(DbTable, q, full));
  if (stmt.isErr()) return err(stmt.error());
  // A request for hashes needs no second pass even when the keys are read first, since that
  // statement already answers the hashes in page order.
  if (!full || !readsKeysFirst(q))
    return execSelectMessagesWithLimitStmt(db, stmt.value(), q, cursorTime,
                                           full ? fullRow : hashRow);
  // The copy differs in the byte bound alone, so the bindings still fit the text written from q.
  // Left in place, the bound would be spent on hash-only rows and could cut the list of keys
  // short; rowsOfKeys applies the real one to whole rows.
  StoreQuery keysOnly = q;
  keysOnly.maxBytes = UnboundedPageBytes;
  auto keys = execSelectMessagesWithLimitStmt(db, stmt.value(), keysOnly, cursorTime, hashRow);
  if (keys.isErr()) return keys;
  return rowsOfKeys(db, std::move(keys.value()), q.maxBytes);
}

}  // namespace

// ---- table ----

std::string createTableQuery(std::string_view table) {
  // Columns, order and types are those version10Columns lists: change one here alone and
  // isSchemaVersion10Layout no longer recognises a table made by this statement. An existing table
  // of the same name is left as it is, whatever its layout.
  return "CREATE TABLE IF NOT EXISTS " + std::string(table) +
         " ( messageHash BLOB NOT NULL PRIMARY KEY, pubsubTopic BLOB NOT NULL, contentTopic BLOB "
         "NOT NULL, payload BLOB, version INTEGER NOT NULL, timestamp INTEGER NOT NULL, meta "
         "BLOB) WITHOUT ROWID;";
}

QueryResult createTable(SqliteDatabase& db) {
  auto done = execute(db, createTableQuery(DbTable));
  if (done.isErr()) return err("failed to create table: " + done.error());
  return ok();
}

std::string createOldestMessageTimestampIndexQuery(std::string_view table) {
  // IF NOT EXISTS goes by the index name, which is shared by the whole database, so an i_ts on
  // another column or table is kept without an error. setAsideMessageTable drops the old one for
  // this reason.
  return "CREATE INDEX IF NOT EXISTS i_ts ON " + std::string(table) + " (timestamp);";
}

QueryResult createOldestMessageTimestampIndex(SqliteDatabase& db) {
  auto done = execute(db, createOldestMessageTimestampIndexQuery(DbTable));
  if (done.isErr()) return err("failed to create i_ts index: " + done.error());
  return ok();
}

std::vector<std::string> createTopicIndexesQueries(std::string_view table) {
  // The topics, compared for equality, stand before the timestamp: once they are fixed, the
  // entries lie in time order. With the timestamp in front, a topic's rows would be scattered over
  // the whole index.
  return {"CREATE INDEX IF NOT EXISTS i_topic_ts ON " + std::string(table) +
              " (contentTopic, pubsubTopic, timestamp);",
          "CREATE INDEX IF NOT EXISTS i_content_ts ON " + std::string(table) +
              " (contentTopic, timestamp);",
          "CREATE INDEX IF NOT EXISTS i_pubsub_ts ON " + std::string(table) +
              " (pubsubTopic, timestamp);"};
}

QueryResult createTopicIndexes(SqliteDatabase& db) {
  // A failure leaves the indexes made before it in place, and a repeated call passes over those
  // and goes on with the rest.
  for (const auto& statement : createTopicIndexesQueries(DbTable)) {
    auto done = execute(db, statement);
    if (done.isErr()) return err("failed to create topic indexes: " + done.error());
  }
  return ok();
}

std::string createLegacyLayoutTimeIndexQuery(std::string_view table) {
  return "CREATE INDEX IF NOT EXISTS " + std::string(LegacyLayoutTimeIndex) + " ON " +
         std::string(table) + " (timestamp);";
}

QueryResult createLegacyLayoutTimeIndex(SqliteDatabase& db) {
  auto done = execute(db, createLegacyLayoutTimeIndexQuery(DbTable));
  if (done.isErr()) return err("failed to create i_sender_ts index: " + done.error());
  return ok();
}

// ---- insert ----

std::string insertMessageQuery(std::string_view table) {
  // A plain INSERT, with no OR IGNORE or OR REPLACE: a second message with the same hash breaks
  // the primary key and comes back as an error, leaving the stored row unchanged.
  return "INSERT INTO " + std::string(table) +
         "(messageHash, pubsubTopic, contentTopic, payload, version, timestamp, meta) VALUES (?, "
         "?, ?, ?, ?, ?, ?);";
}

SqliteResult<SqliteStmt> prepareInsertMessageStmt(SqliteDatabase& db) {
  return prepareStmt(db, insertMessageQuery(DbTable));
}

SqliteResult<void> execInsert(SqliteStmt& insert, const RavoMessageHash& hash,
                              std::string_view pubsubTopic, const RavoMessage& message) {
  // The values follow the column order of insertMessageQuery. The version is widened to the 64
  // bits SQLite stores, and queryRowRavoMessageCallback narrows it back.
  return insert.exec(ByteView(hash.data), NotNullBlob{byteView(pubsubTopic)},
                     NotNullBlob{byteView(message.contentTopic)}, ByteView(message.payload),
                     static_cast<int64_t>(message.version), message.timestamp,
                     ByteView(message.meta));
}

// ---- reading ----

std::string selectAllMessagesQuery(std::string_view table) {
  return std::string(kFullColumns) + " FROM " + std::string(table) + " ORDER BY timestamp ASC";
}

// Collects the whole table in memory, with no limit or byte bound. Rows with the same timestamp
// come in no promised order, as the statement sorts by time alone.
SqliteResult<std::vector<ArchiveRow>> selectAllMessages(SqliteDatabase& db) {
  std::vector<ArchiveRow> rows;
  auto done = query(db, selectAllMessagesQuery(DbTable),
                    [&](sqlite3_stmt* s) { rows.push_back(fullRow(s)); });
  if (done.isErr()) return err(done.error());
  return ok(std::move(rows));
}

std::string selectRowByHashQuery(std::string_view table) {
  return std::string(kFullColumns) + " FROM " + std::string(table) + " WHERE messageHash = ?1;";
}

std::string selectTimestampByHashQuery(std::string_view table) {
  return "SELECT timestamp FROM " + std::string(table) + " WHERE messageHash = (?)";
}

SqliteResult<node::Timestamp> getCursorTimestamp(SqliteDatabase& db,
                                                 const RavoMessageHash& cursor) {
  auto stmt = prepareStmt(db, selectTimestampByHashQuery(DbTable));
  if (stmt.isErr()) return err(stmt.error());
  auto& s = stmt.value();
  if (int rc = s.bindBlob(1, ByteView(cursor.data)); rc != SQLITE_OK)
    return err(sqliteErrorText(rc));
  // Held as an optional so that a stored timestamp of 0 is told apart from no row at all.
  Opt<node::Timestamp> found;
  int rc = SQLITE_OK;
  try {
    while ((rc = s.step()) == SQLITE_ROW) found = some(queryRowTimestampCallback(s.handle(), 0));
  } catch (const CatchableError& e) {
    RAVO_ERROR("exception in execSelectMessageByHash", (error, e.msg()));
    s.reset();
    s.clearBindings();
    return err(std::string());
  }
  if (rc != SQLITE_DONE) return err(sqliteStepErrorText(db, rc));
  if (found.isErr()) return err(std::string("cursor not found"));
  return ok(found.value());
}

// Empty clauses are skipped so that no AND is left dangling: "a", "" and "b" give "a AND b". With
// nothing present the result is empty, and the caller then leaves out WHERE.
std::string combineClauses(const std::vector<std::string>& clauses) {
  std::string out;
  for (const auto& c : clauses) {
    if (c.empty()) continue;
    if (!out.empty()) out += " AND ";
    out += c;
  }
  return out;
}

// The order of the tests matters: hashes win over topics, because a lookup by key is narrower than
// a topic's range. The names must be those the create functions use, as the result is written into
// the statement.
std::string_view servingIndex(const StoreQuery& q) {
  if (!q.hashes.empty()) return "";
  if (!q.contentTopics.empty()) return q.pubsubTopic.isOk() ? "i_topic_ts" : "i_content_ts";
  return q.pubsubTopic.isOk() ? "i_pubsub_ts" : q.timeIndex;
}

std::string hashListQuery(std::string_view placeholder) {
  const std::string p(placeholder);
  // Counts i from 0 and cuts 32 bytes at offset i * 32 + 1, as substr counts from 1. For 96 bytes
  // the quotient is 3, so i runs over 0, 1 and 2, and the pieces start at 1, 33 and 65. The first
  // step yields a row even for an empty blob, so the clause is added just when there are hashes.
  return "WITH RECURSIVE h(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM h WHERE i + 1 < length(" +
         p + ") / 32) SELECT substr(" + p + ", i * 32 + 1, 32) FROM h";
}

// A single content topic is left out because its rows already lie in page order in one range of
// its index: there is nothing to sort, and whole rows can be read at once.
bool readsKeysFirst(const StoreQuery& q) {
  return !q.hashes.empty() || q.contentTopics.size() > 1;
}

std::string storeQueryText(std::string_view table, const StoreQuery& q, bool full) {
  // Numbered in the order the values are bound, so that every member of a
  // union names the same ones.
  int last = 0;
  // With a cursor, a pubsub topic, two content topics and an end time, the numbers are ?1 and ?2
  // for the cursor, ?3 for the pubsub topic, ?4 and ?5 for the content topics and ?6 for the end.
  // An absent filter takes no number.
  auto next = [&] { return "?" + std::to_string(++last); };
  std::string cursorTime, cursorHash, pubsub, start, end, hashes;
  std::vector<std::string> contents;
  if (q.cursor.isOk()) {
    cursorTime = next();
    cursorHash = next();
  }
  if (q.pubsubTopic.isOk()) pubsub = next();
  for (size_t i = 0; i < q.contentTopics.size(); ++i) contents.push_back(next());
  if (q.startTime.isOk()) start = next();
  if (q.endTime.isOk()) end = next();
  if (!q.hashes.empty()) hashes = next();
  auto list = [](const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values) out += (out.empty() ? "" : ", ") + v;
    return out;
  };

  const std::string dir = q.ascending ? "ASC" : "DESC";
  // The hash settles ties between equal timestamps, so the order is total and a cursor marks one
  // exact place in it. Both columns run the same way, which lets an index be walked forwards or
  // backwards without sorting.
  const std::string orderBy = " ORDER BY timestamp " + dir + ", messageHash " + dir;
  const std::string order = orderBy + " LIMIT " + std::to_string(q.limit);
  const std::string_view index = servingIndex(q);
  // Hashes find their rows by the key: a unary plus keeps the other columns'
  // indexes from being taken instead, which would walk all of a topic.
  const std::string plus = hashes.empty() ? "" : "+";
  // One member reads the rows of `content` (a list of placeholders, or none).
  auto member = [&](std::string_view columns, const std::string& content) {
    std::vector<std::string> clauses;
    // Compares the pair as a whole: after a cursor at time 100, ascending, come the rows at 100
    // with a greater hash and those at 101 and later. The cursor's own row is excluded, so
    // consecutive pages do not repeat it.
    if (!cursorTime.empty())
      clauses.push_back("(" + plus + "timestamp, messageHash) " + (q.ascending ? ">" : "<") + " (" +
                        cursorTime + ", " + cursorHash + ")");
    if (!pubsub.empty()) clauses.push_back(plus + "pubsubTopic = " + pubsub);
    if (!content.empty()) clauses.push_back(plus + "contentTopic IN (" + content + ")");
    if (!start.empty()) clauses.push_back(plus + "timestamp >= " + start);
    if (!end.empty()) clauses.push_back(plus + "timestamp <= " + end);
    if (!hashes.empty()) clauses.push_back("messageHash IN (" + hashListQuery(hashes) + ")");
    std::string sql = std::string(columns) + " FROM " + std::string(table);
    // INDEXED BY is a demand and not a hint: SQLite refuses to prepare the statement when the
    // index is missing or unusable, where it would otherwise fall back to a slower plan. The
    // indexes must therefore exist before the first page is read.
    if (!index.empty()) sql += " INDEXED BY " + std::string(index);
    std::string where = combineClauses(clauses);
    if (!where.empty()) sql += " WHERE " + where;
    return sql + order;
  };
  const std::string columns = full ? std::string(kFullColumns) : "SELECT messageHash";
  if (!readsKeysFirst(q)) return member(columns, list(contents)) + ";";
  // The page's keys first, then its rows: sorting whole rows (payloads
  // included) to keep a page of them spilled them to temporary files. Several
  // content topics lie in as many ranges of their index: each range's page of
  // keys, and the page of their union.
  constexpr std::string_view kKeys = "SELECT timestamp, messageHash";
  std::string keys;
  // With hashes given, several topics stay in one IN list: the key already picks the rows, and the
  // topics merely filter them.
  if (contents.size() <= 1 || !hashes.empty()) {
    keys = member(kKeys, list(contents));
  } else {
    keys = std::string(kKeys) + " FROM (";
    // Each topic's part carries the full limit, since the page might come from one topic alone; a
    // row of the page is always among the first of its own topic. With 3 topics and a limit of 10,
    // at most 30 keys are sorted to keep 10. The SELECT * FROM ( ) around each part is needed
    // because SQLite allows no ORDER BY or LIMIT directly inside a member of a union.
    for (size_t i = 0; i < contents.size(); ++i)
      keys += (i ? " UNION ALL " : "") + std::string("SELECT * FROM (") +
              member(kKeys, contents[i]) + ")";
    keys += ")" + order;
  }
  // The page's rows are then read one by one by their keys, in its order.
  return "WITH page AS MATERIALIZED (" + keys + ") SELECT messageHash FROM page" + orderBy + ";";
}

SqliteResult<std::vector<ArchiveRow>> selectMessagesByStoreQueryWithLimit(SqliteDatabase& db,
                                                                          const StoreQuery& q) {
  return storeQuery(db, q, true);
}

SqliteResult<std::vector<ArchiveRow>> selectMessageHashesByStoreQueryWithLimit(
    SqliteDatabase& db, const StoreQuery& q) {
  return storeQuery(db, q, false);
}

// ---- counts and bounds ----

std::string countMessagesQuery(std::string_view table) {
  return "SELECT COUNT(*) FROM " + std::string(table);
}

SqliteResult<int64_t> getMessageCount(SqliteDatabase& db) {
  return readInt(db, countMessagesQuery(DbTable),
                 "failed to count number of messages in the database");
}

std::string selectOldestMessageTimestampQuery(std::string_view table) {
  return "SELECT MIN(timestamp) FROM " + std::string(table);
}

std::string selectNewestMessageTimestampQuery(std::string_view table) {
  return "SELECT MAX(timestamp) FROM " + std::string(table);
}

SqliteResult<node::Timestamp> selectOldestTimestamp(SqliteDatabase& db) {
  // MIN over no rows still gives one row, holding NULL, which SQLite reads as the integer 0. An
  // empty table is therefore no failure, and a caller cannot tell it from a timestamp of 0.
  return readInt(db, selectOldestMessageTimestampQuery(DbTable),
                 "failed to get the oldest receiver timestamp from the database");
}

SqliteResult<node::Timestamp> selectNewestTimestamp(SqliteDatabase& db) {
  return readInt(db, selectNewestMessageTimestampQuery(DbTable),
                 "failed to get the newest receiver timestamp from the database");
}

// ---- deletes ----

std::string deleteMessagesOlderThanTimestampQuery(std::string_view table, node::Timestamp ts) {
  // The bound is exclusive: a row stamped exactly ts stays.
  return "DELETE FROM " + std::string(table) + " WHERE timestamp < " + std::to_string(ts);
}

namespace {

// The range's condition on its time column, empty for every row.
std::string belowClause(const DeleteRange& range) {
  if (range.below.isErr()) return "";
  return std::string(range.timeColumn) + " < " + std::to_string(range.below.value());
}

}  // namespace

// Looks for the row that follows the piece and deletes what sorts before it. With 250 rows in
// range and pieces of 100, the first two calls remove 100 each and report more; the third finds no
// row at offset 100, removes the last 50 and reports none. When exactly 100 are left there is no
// row past them either, so that call is the last.
SqliteResult<PieceDeleted> deleteOldestPiece(SqliteDatabase& db, const DeleteRange& range,
                                             int64_t rows) {
  const std::string table(DbTable), time(range.timeColumn), below = belowClause(range);
  // The first row past the piece, which the delete stops before.
  auto next = prepareStmt(db, "SELECT " + time + ", messageHash FROM " + table +
                                  (below.empty() ? "" : " WHERE " + below) + " ORDER BY " + time +
                                  ", messageHash LIMIT 1 OFFSET " + std::to_string(rows) + ";");
  if (next.isErr()) return err(next.error());
  int rc = next.value().step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return err(sqliteStepErrorText(db, rc));
  const bool more = rc == SQLITE_ROW;
  std::string where = below.empty() ? "" : " WHERE " + below;
  // This may replace the range's own condition: the row found lies below the bound itself, so
  // whatever sorts before it does too. Comparing the hash as well keeps the piece exact when many
  // rows share one timestamp.
  if (more) where = " WHERE (" + time + ", messageHash) < (?, ?)";
  auto del = prepareStmt(db, "DELETE FROM " + table + where + ";");
  if (del.isErr()) return err(del.error());
  if (more) {
    // The values are read from the row the first statement still stands on, so it must not be
    // stepped or reset before both are bound.
    rc = del.value().bindInt64(1, queryRowTimestampCallback(next.value().handle(), 0));
    if (rc == SQLITE_OK) rc = del.value().bindBlob(2, columnBlob(next.value().handle(), 1));
    if (rc != SQLITE_OK) return err(sqliteErrorText(rc));
  }
  if (rc = del.value().step(); rc != SQLITE_DONE)
    return err(db.statementTimedOut() ? sqliteStepErrorText(db, rc)
                                      : sqliteErrorText(rc) + " " + sqliteLastError(db));
  // SQLite's count belongs to the last completed write on the connection, so it has to be read
  // before another statement changes rows.
  return ok(PieceDeleted{sqlite3_changes64(db.env), more});
}

// ---- columns ----

RavoMessageHash queryRowRavoMessageHashCallback(sqlite3_stmt* s, int col) {
  return RavoMessageHash::fromBytes(columnBlob(s, col));
}

PubsubTopic queryRowPubsubTopicCallback(sqlite3_stmt* s, int col) {
  auto bytes = columnBlob(s, col);
  // SQLite hands out a null pointer for a zero-length blob just as for NULL, so both become the
  // empty topic before the pointer is used.
  if (bytes.empty()) return {};
  return PubsubTopic(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

node::Timestamp queryRowTimestampCallback(sqlite3_stmt* s, int col) {
  return sqlite3_column_int64(s, col);
}

RavoMessage queryRowRavoMessageCallback(sqlite3_stmt* s, int contentTopicCol, int payloadCol,
                                        int versionCol, int timestampCol, int metaCol) {
  RavoMessage msg;
  msg.contentTopic = queryRowPubsubTopicCallback(s, contentTopicCol);
  auto payload = columnBlob(s, payloadCol);
  // The bytes are copied into the message because SQLite's column memory lasts only until the
  // statement is stepped, reset or finalised, while the rows outlive it.
  msg.payload.assign(payload.begin(), payload.end());
  msg.version = static_cast<uint32_t>(sqlite3_column_int64(s, versionCol));
  msg.timestamp = sqlite3_column_int64(s, timestampCol);
  auto meta = columnBlob(s, metaCol);
  msg.meta.assign(meta.begin(), meta.end());
  return msg;
}

}  // namespace ravo::sqlite_archive
