/*
 * Stores messages in PostgreSQL tables split by time and answers paged history queries over them.
 * Writes, partition changes and retention deletes go through one connection pool and history reads
 * through another; results arrive as text that row callbacks parse. A put adds a message row and,
 * in the same transaction, a small hash-to-time row in "messages_lookup", which cursors and pure
 * hash look-ups start from. A background pass keeps partitions ready ahead of the clock and
 * refreshes the in-memory list that removal picks from, so that list must be filled before
 * anything is removed.
 */
#include "ravo/ravo_archive/driver/postgres_driver/postgres_driver.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "foundation/quillspire/log.h"
#include "ravo/common/databases/statement_limit.h"
#include "ravo/ravo_archive/driver/postgres_driver/postgres_healthcheck.h"
#include "ravo/ravo_archive_legacy/common.h"

namespace ravo {

namespace {

using RowsResult = ArchiveDriverResult<std::vector<ArchiveRow>>;

// A whole decimal text as T; `kind` names it in the error.
template <class T>
Result<T, std::string> parseWhole(std::string_view text, const char* kind) {
  T v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so without the end check "12x" would
  // pass as 12. Overflow comes back through ec, and a leading space or plus sign is refused as
  // well.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return err(std::string(kind) + ": " + std::string(text));
  return ok(v);
}

// The marks follow the order of the values listed in put. An empty meta is stored as NULL, and a
// row that breaks a unique constraint is dropped without an error, so such a repeat still counts
// as a successful put.
constexpr std::string_view kInsertRow =
    "INSERT INTO messages (id, messageHash, pubsubTopic, contentTopic, payload,\n  version, "
    "timestamp, meta) VALUES ($1, $2, $3, $4, $5, $6, $7, CASE WHEN $8 = '' THEN NULL ELSE $8 END) "
    "ON CONFLICT DO NOTHING;";
constexpr std::string_view kInsertLookup =
    "INSERT INTO messages_lookup (messageHash, timestamp) VALUES ($1, $2) ON CONFLICT DO NOTHING;";
// analyzeTableLoop compares a whole error with this text to tell a busy lock from a failure, so it
// has to arrive there without a prefix.
constexpr std::string_view kLockHeld = "another ravo instance is currently executing a migration";

// The single value of a one-row, one-column answer, with the reader's log
// texts for other shapes.
PgDataProc singleValue(std::string* out, bool forExistsTable) {
  // The callback writes through the pointer, so the caller's string must outlive the query. A
  // result of another shape is only logged and leaves that string as it was: the query still
  // succeeds, and callers see the empty text they started with.
  return [out, forExistsTable](const PGresult* res) {
    if (pgFields(res) != 1) {
      if (forExistsTable)
        RAVO_ERROR("Wrong number of fields in existsTable");
      else
        RAVO_ERROR("Wrong number of fields in getStr");
      return;
    }
    // A table name that pg_class does not know gives no rows, so getTableSize ends here and
    // succeeds with an empty text.
    if (pgRows(res) != 1) {
      if (forExistsTable)
        RAVO_ERROR("Wrong number of rows in existsTable");
      else
        RAVO_ERROR("Wrong number of rows in getStr");
      return;
    }
    *out = pgValue(res, 0, 0);
  };
}

// The advisory lock on a connection a section holds.
PgAsyncPool::QueryFuture tryAdvisoryLock(Rc<DbConnWrapper> conn, int64_t lockId) {
  std::string answer;
  std::string query = "    SELECT pg_try_advisory_lock(" + std::to_string(lockId) + ")\n    ";
  PgDataProc read = singleValue(&answer, false);
  auto r = co_await pgSessionQuery(conn, query, {}, read);
  if (r.isErr()) co_return err("error acquiring a lock: " + r.error());
  // pg_try_advisory_lock does not wait: it answers "f" at once when another session holds the
  // lock, and that becomes an error the caller can recognise.
  if (answer == "f") co_return err(std::string(kLockHeld));
  co_return ok();
}

// A session's advisory lock can be given back only by the session that took it, so this must run
// on the same connection as tryAdvisoryLock. From another session the server answers "f", which is
// turned into an error.
PgAsyncPool::QueryFuture releaseAdvisoryLock(Rc<DbConnWrapper> conn, int64_t lockId) {
  std::string answer;
  std::string query = "    SELECT pg_advisory_unlock(" + std::to_string(lockId) + ")\n    ";
  PgDataProc read = singleValue(&answer, false);
  auto r = co_await pgSessionQuery(conn, query, {}, read);
  if (r.isErr()) co_return err("error releasing a lock: " + r.error());
  if (answer == "f") co_return err(std::string("could not release advisory lock"));
  co_return ok();
}

// A connection holding an advisory lock that was not given back (its section
// was cancelled): ending its session frees the lock.
class LockedConnection {
 public:
  explicit LockedConnection(Rc<DbConnWrapper> c) : c_(std::move(c)) {}
  // A reference still held here means the unlock was never confirmed: the section was cancelled,
  // or the release failed. A destructor cannot await a query, so it marks the connection instead
  // of unlocking it.
  ~LockedConnection() {
    if (c_) c_->broken = true;
  }
  // Letting go of the reference disarms the destructor. Call it only once the server has confirmed
  // the unlock, or a connection that still holds the lock would go on being used.
  void unlocked() { c_.reset(); }

 private:
  Rc<DbConnWrapper> c_;
};

}  // namespace

// ---- column texts ----

Result<int64_t, std::string> parseInt64(std::string_view text) {
  return parseWhole<int64_t>(text, "invalid integer");
}

Result<uint64_t, std::string> parseUint64(std::string_view text) {
  // A minus sign is an error here too, because from_chars accepts one for signed types only.
  return parseWhole<uint64_t>(text, "invalid unsigned integer");
}

Result<Bytes, std::string> parseHex(std::string_view text) {
  // The decoder reports bad text by throwing. Turning that into an error value lets a row callback
  // log one bad column and go on, instead of an exception leaving the callback in the middle of a
  // result.
  try {
    return ok(hexToSeqByte(text));
  } catch (const ValueError& e) {
    return err(std::string(e.what()));
  }
}

std::string hexOf(const RavoMessageHash& h) {
  return toHex(ByteView(h.data.data(), h.data.size()));
}

RavoMessageHash hashFrom(const Bytes& b) {
  RavoMessageHash h;
  // Copies as many bytes as the hash holds without looking at the length of b, so callers must
  // check it first; both row callbacks refuse anything under 32 bytes. Bytes beyond the hash are
  // ignored.
  std::copy_n(b.begin(), h.data.size(), h.data.begin());
  return h;
}

std::string queryMarks(size_t n) {
  std::string out;
  // Three gives "?,?,?" and zero gives an empty text. "IN ()" is not valid SQL, so storeQueryText
  // asks for marks only when it has topics.
  for (size_t i = 0; i < n; ++i) out += i ? ",?" : "?";
  return out;
}


// ---- rows ----

void rowCallbackImpl(const PGresult* res, std::vector<ArchiveRow>& rows) {
  // Columns are read by position, so each select list that feeds this callback has to keep the
  // same seven columns in the same order. Another count is logged and adds no rows, while the
  // query itself still counts as successful.
  if (pgFields(res) != 7) {
    RAVO_ERROR("Wrong number of fields");
    return;
  }
  const int n = pgRows(res);
  rows.reserve(rows.size() + static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    // Read in place: only the texts a row keeps are copied.
    std::string_view rawHash = pgView(res, i, 0), pubSubTopic = pgView(res, i, 1),
                     contentTopic = pgView(res, i, 2), rawPayload = pgView(res, i, 3),
                     rawVersion = pgView(res, i, 4), rawTimestamp = pgView(res, i, 5),
                     rawMeta = pgView(res, i, 6);
    RAVO_TRACE("db output", (rawHash, rawHash), (pubSubTopic, pubSubTopic),
               (contentTopic, contentTopic), (rawPayload, rawPayload), (rawVersion, rawVersion),
               (rawTimestamp, rawTimestamp), (rawMeta, rawMeta));
    auto hash = parseHex(rawHash);
    // The hash is the one column a row cannot do without: it identifies the message, serves as the
    // page cursor and breaks ties in the order. A row without a full one is skipped, so a page can
    // be shorter than the server's result.
    if (hash.isErr() || hash.value().size() < 32) {
      std::string error = hash.isErr() ? hash.error() : "hash of " + std::to_string(hash.value().size()) + " bytes";
      RAVO_ERROR("could not parse correctly", (error, error));
      continue;
    }
    RavoMessage msg;
    msg.contentTopic = contentTopic;
    // Each field parsed in turn; from the first that fails on, the defaults.
    auto failed = [](const std::string& error) {
      RAVO_ERROR("could not parse correctly", (error, error));
    };
    // Values parsed in earlier conditions stay in scope in the later branches, which is how each
    // branch keeps what was read before the failure. With a good payload and version but a
    // timestamp of "12x", the third branch stores the first two, leaves timestamp and meta at
    // their defaults, and the row is still returned.
    if (auto payload = parseHex(rawPayload); payload.isErr()) {
      failed(payload.error());
    } else if (auto version = parseUint64(rawVersion); version.isErr()) {
      msg.payload = std::move(payload.value());
      failed(version.error());
    } else if (auto ts = parseInt64(rawTimestamp); ts.isErr()) {
      msg.payload = std::move(payload.value());
      msg.version = static_cast<uint32_t>(version.value());
      failed(ts.error());
    } else if (auto meta = parseHex(rawMeta); meta.isErr()) {
      msg.payload = std::move(payload.value());
      msg.version = static_cast<uint32_t>(version.value());
      msg.timestamp = ts.value();
      failed(meta.error());
    } else {
      msg.payload = std::move(payload.value());
      msg.version = static_cast<uint32_t>(version.value());
      msg.timestamp = ts.value();
      msg.meta = std::move(meta.value());
    }
    rows.push_back(ArchiveRow{hashFrom(hash.value()), std::string(pubSubTopic), std::move(msg)});
  }
}

void hashCallbackImpl(const PGresult* res, std::vector<ArchiveRow>& rows) {
  if (pgFields(res) != 1) {
    RAVO_ERROR("Wrong number of fields");
    return;
  }
  const int n = pgRows(res);
  rows.reserve(rows.size() + static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    std::string_view rawHash = pgView(res, i, 0);
    RAVO_TRACE("db output", (rawHash, rawHash));
    // An empty hash ends the reading, as does one that is not hex; the rows gathered so far are
    // kept. With the second of three texts empty, the result is one row.
    if (rawHash.empty()) return;
    auto hash = parseHex(rawHash);
    if (hash.isErr()) {
      RAVO_ERROR("could not parse correctly", (error, hash.error()));
      return;
    }
    if (hash.value().size() < 32) {
      RAVO_ERROR("could not parse correctly",
                 (error, "hash of " + std::to_string(hash.value().size()) + " bytes"));
      continue;
    }
    // Only the hash is known here, and the message keeps its default timestamp. Such rows cannot
    // be sorted by time, which is why getMessages asks for whole rows when it has to merge chunks.
    rows.push_back(ArchiveRow{hashFrom(hash.value()), "", RavoMessage{}});
  }
}

// ---- construction and close ----

Result<Rc<PostgresDriver>, std::string> PostgresDriver::init(std::string dbUrl,
                                                             int64_t maxConnections,
                                                             OnFatalErrorHandler onFatalErrorAction,
                                                             PostgresDriverOptions options) {
  if (maxConnections < 2)
    return err(std::string(
        "error creating read conn pool PgAsyncPool: at least 2 database connections are needed"));
  // Each pool gets half, cut to a whole number: 5 gives 2 and 2, with one connection left unused.
  // A maximum of 1 would give pools of size 0, which the check above prevents.
  auto size = static_cast<int64_t>(static_cast<double>(maxConnections) * 0.5);
  auto readPool = PgAsyncPool::init(dbUrl, size, options.connectLimit);
  if (readPool.isErr()) return err("error creating read conn pool PgAsyncPool: " + readPool.error());
  auto writePool = PgAsyncPool::init(dbUrl, size, options.connectLimit);
  if (writePool.isErr())
    return err("error creating write conn pool PgAsyncPool: " + writePool.error());
  auto driver =
      makeRc<PostgresDriver>(writePool.value(), readPool.value(), std::move(options));
  // Without a handler no connectivity check is started. Each pool has a check of its own, kept in
  // the driver's task set so that close() can cancel it.
  if (onFatalErrorAction) {
    driver->tasks->add(
        checkConnectivity(driver->readConnPool, onFatalErrorAction, driver->options_.sleep));
    driver->tasks->add(
        checkConnectivity(driver->writeConnPool, onFatalErrorAction, driver->options_.sleep));
  }
  return ok(driver);
}

Future<void, CancelOnly> PostgresDriver::pause(Duration d) const {
  // A sleep function given in the options replaces the real timer, so the background loops and the
  // connectivity checks can be run on a clock of the owner's choosing.
  return options_.sleep ? options_.sleep(d) : sleepAsync(d);
}

ArchiveFuture<void> PostgresDriver::close() {
  // A member coroutine keeps only a plain this in its frame, and the caller may drop its reference
  // while the coroutine is suspended. This counted reference keeps the driver alive until the end;
  // the other member coroutines here open the same way.
  Rc<PostgresDriver> self(this);
  closed_ = true;
  // The background tasks use both pools, so they have to be finished before either pool is closed.
  co_await tasks->cancelAndWaitAll();
  auto w = co_await writeConnPool->close();
  auto r = co_await readConnPool->close();
  // The results are looked at only after both closes have run, so a failure of the write pool does
  // not leave the read pool open. If both fail, only the write pool's error is reported.
  if (w.isErr()) co_return err("error closing write pool: " + w.error());
  if (r.isErr()) co_return err("error closing read pool: " + r.error());
  co_return ok();
}

// ---- writes ----

ArchiveFuture<void> PostgresDriver::put(RavoMessageHash messageHash, PubsubTopic pubsubTopic,
                                        RavoMessage message) {
  Rc<PostgresDriver> self(this);
  // Bytes travel as hex text and numbers as decimal text, the forms that rowCallbackImpl parses
  // back. A change of encoding has to be made on both sides.
  std::string hash = hexOf(messageHash);
  std::string payload = toHex(ByteView(message.payload));
  std::string version = std::to_string(message.version);
  std::string timestamp = std::to_string(message.timestamp);
  std::string meta = toHex(ByteView(message.meta));
  // The legacy digest, which the legacy archive's driver pages by.
  auto digest = legacy_archive::computeDigest(message);
  std::string id = toHex(ByteView(digest.data(), digest.size()));
  RAVO_TRACE("put PostgresDriver", (messageHash, hash), (contentTopic, message.contentTopic),
             (payload, payload), (version, version), (timestamp, timestamp), (meta, meta));
  // The order matters: putInTransaction recognises a failed lookup insert by its index, 1. Both
  // rows belong in one transaction, because a message stored without its lookup row could not be
  // found by hash alone or used as a cursor.
  std::vector<PreparedCall> calls = {
      {"InsertRow",
       std::string(kInsertRow),
       {id, hash, pubsubTopic, message.contentTopic, payload, version, timestamp, meta}},
      {"InsertRowMessagesLookup", std::string(kInsertLookup), {hash, timestamp}},
  };
  auto r = co_await putInTransaction(writeConnPool, std::move(calls));
  co_return r;
}

ArchiveFuture<void> putInTransaction(Rc<PgAsyncPool> pool, std::vector<PreparedCall> calls) {
  // Named: g++ 12 destroys a temporary of a suspending full-expression twice.
  PgSection transaction = [calls](Rc<DbConnWrapper> conn) -> PgAsyncPool::QueryFuture {
    // A lambda coroutine reads its captures from the closure object, not from its own frame, so
    // the closure being run must stay alive until the coroutine has finished.
    auto done = co_await conn->runPreparedInTransaction(calls);
    if (done.isOk()) co_return ok();
    // The lookup row's own failure keeps the pool's text bare.
    if (done.error().call == 1) co_return err(done.error().text);
    co_return err("could not put msg in messages table: " + done.error().text);
  };
  auto r = co_await pool->withConnection(transaction);
  // When no connection could be had, the section never ran and its prefix is missing from the
  // error, so it is added here. rfind with position 0 tests only the start of the text.
  if (r.isErr() && r.error().rfind("could not get a connection: ", 0) == 0)
    co_return err("could not put msg in messages table: " + r.error());
  co_return r;
}

ArchiveFuture<void> PostgresDriver::performWriteQuery(std::string query) {
  Rc<PostgresDriver> self(this);
  auto r = co_await writeConnPool->pgQuery(query);
  if (r.isErr()) co_return err("error in performWriteQuery: " + r.error());
  co_return ok();
}

// ---- reads ----

ArchiveFuture<std::vector<ArchiveRow>> PostgresDriver::queryRows(
    std::string query, std::vector<std::string> args, std::string requestId, bool includeData,
    std::string errorPrefix, bool bounded) {
  Rc<PostgresDriver> self(this);
  std::vector<ArchiveRow> rows;
  // The callback fills rows by reference while this coroutine waits, so rows must stay in this
  // frame until the query has ended. includeData must match the select list: seven columns when
  // true, only the hash when false.
  PgDataProc read = [&rows, includeData](const PGresult* res) {
    if (includeData)
      rowCallbackImpl(res, rows);
    else
      hashCallbackImpl(res, rows);
  };
  // The time limit applies only to bounded queries. getAllMessages, which reads the whole table,
  // passes false.
  auto r = co_await readConnPool->pgQuery(query, std::move(args), read, requestId,
                                          bounded ? statementTimeLimit() : ZeroDuration);
  // Rows gathered before a failure are discarded, so a caller gets either a result or an error,
  // not part of a page.
  if (r.isErr()) co_return err(failureText(errorPrefix, r.error()));
  co_return ok(std::move(rows));
}

ArchiveFuture<std::vector<ArchiveRow>> PostgresDriver::getAllMessages() {
  return queryRows(
      "SELECT messageHash, pubsubTopic, contentTopic, payload, version, timestamp, meta\n        "
      "FROM messages\n        ORDER BY timestamp ASC, messageHash ASC",
      {}, "", true, "failed in query: ", false);
}

ArchiveFuture<std::vector<ArchiveRow>> PostgresDriver::getMessagesByMessageHashes(
    std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, std::string requestId,
    bool ascending) {
  // The lookup table supplies the timestamp of each hash, and the join then uses both columns, so
  // "messages" is matched on the column it is partitioned by as well as on the hash. min_ts is the
  // earliest time among the hashes asked for, a bound that all the wanted lookup rows meet.
  // Unknown hashes simply give no row; if none is known, min_ts is NULL and the result is empty.
  const std::string dir = ascending ? "ASC" : "DESC";
  // The hashes are one array value, named twice.
  std::string query =
      "  WITH min_timestamp AS (\n    SELECT MIN(timestamp) AS min_ts\n    FROM messages_lookup\n "
      "   WHERE messagehash = ANY(?::text[])\n  )\n  SELECT m.messageHash, pubsubTopic, "
      "contentTopic, payload, version, m.timestamp, meta\n  FROM messages m\n  INNER JOIN\n    "
      "messages_lookup l\n  ON\n    m.timestamp = l.timestamp\n    AND m.messagehash = "
      "l.messagehash\n  WHERE\n    l.timestamp >= (SELECT min_ts FROM min_timestamp)\n    AND "
      "l.messagehash = ANY(?::text[])\n  ORDER BY\n    m.timestamp " +
      dir + ",\n    m.messagehash " + dir + "\n  LIMIT ?;\n  ";
  std::vector<std::string> hex;
  hex.reserve(hashes.size());
  for (const auto& h : hashes) hex.push_back(hexOf(h));
  const std::string array = pgTextArray(hex);
  std::vector<std::string> args = {array, array, std::to_string(maxPageSize)};
  return queryRows(std::move(query), std::move(args), std::move(requestId), true,
                   "failed to run query: ");
}

ArchiveFuture<std::string> PostgresDriver::getStr(std::string query) {
  Rc<PostgresDriver> self(this);
  std::string value;
  PgDataProc read = singleValue(&value, false);
  auto r = co_await readConnPool->pgQuery(query, {}, read);
  if (r.isErr()) co_return err("failed in getRow: " + r.error());
  co_return ok(std::move(value));
}

ArchiveFuture<int64_t> PostgresDriver::getInt(std::string query) {
  Rc<PostgresDriver> self(this);
  auto s = co_await getStr(query);
  if (s.isErr()) co_return err("could not get str in getInt: " + s.error());
  auto n = parseInt64(s.value());
  // An empty text fails to parse as well, so a result that was not one row of one column becomes
  // an error here, although getStr let it pass.
  if (n.isErr())
    co_return err("exception in getInt, parseInt, str: " + s.value() + " query: " + query +
                  " exception: " + n.error());
  co_return ok(n.value());
}

ArchiveFuture<bool> PostgresDriver::existsTable(std::string tableName) {
  Rc<PostgresDriver> self(this);
  std::string value;
  std::string query =
      "  SELECT EXISTS (\n    SELECT FROM\n        pg_tables\n    WHERE\n        tablename  = "
      "?\n    );\n    ";
  std::vector<std::string> args = {tableName};
  PgDataProc read = singleValue(&value, true);
  auto r = co_await readConnPool->pgQuery(query, args, read);
  if (r.isErr()) co_return err("existsTable failed in getRow: " + r.error());
  // The server writes a boolean as "t" or "f". A result of the wrong shape leaves value empty and
  // so reads as false.
  co_return ok(value == "t");
}

// ---- statistics ----

ArchiveFuture<int64_t> PostgresDriver::getDatabaseSize() {
  Rc<PostgresDriver> self(this);
  // This is the size of the whole database, indexes and other tables included, not of the messages
  // alone. decreaseDatabaseSize measures its target against this number.
  std::string query = "SELECT pg_database_size(current_database())";
  auto r = co_await getInt(query);
  if (r.isErr()) co_return err("error in getDatabaseSize: " + r.error());
  co_return r;
}

ArchiveFuture<int64_t> PostgresDriver::getMessagesCount() {
  Rc<PostgresDriver> self(this);
  // An exact count, which PostgreSQL gets by scanning, so its cost grows with the archive.
  std::string query = "SELECT COUNT(1) FROM messages";
  auto r = co_await getInt(query);
  if (r.isErr()) co_return err("error in getMessagesCount: " + r.error());
  co_return r;
}

ArchiveFuture<node::Timestamp> PostgresDriver::getOldestMessageTimestamp() {
  Rc<PostgresDriver> self(this);
  // This asks the in-memory list, not the catalog. While no partition is known, the answer is an
  // error and no query is sent.
  auto oldest = partitionMngr.getOldestPartition();
  if (oldest.isErr()) co_return err("could not get oldest partition: " + oldest.error());
  const node::Timestamp partitionStart = oldest.value().getPartitionStartTimeInNanosec();
  std::string query = "SELECT MIN(timestamp) FROM messages";
  auto min = co_await getInt(query);
  // A failed read is not passed on; the partition's start answers instead. That covers an empty
  // table too, where MIN has no number to parse.
  if (min.isErr()) co_return ok(partitionStart);
  // With a partition starting at 7200 s and a first message at 7500 s the answer is 7200000000000,
  // the partition's start. A message can be lower than that only when the in-memory list lacks an
  // older partition.
  co_return ok(std::min(min.value(), partitionStart));
}

ArchiveFuture<node::Timestamp> PostgresDriver::getNewestMessageTimestamp() {
  Rc<PostgresDriver> self(this);
  std::string query = "SELECT MAX(timestamp) FROM messages";
  auto r = co_await getInt(query);
  // Nothing stands in for a missing value here: on an empty table MAX has no number to parse, and
  // the caller gets an error.
  if (r.isErr()) co_return err("error in getNewestMessageTimestamp: " + r.error());
  co_return r;
}

ArchiveFuture<std::string> PostgresDriver::getTableSize(std::string tableName) {
  Rc<PostgresDriver> self(this);
  std::string value;
  // The answer is text for people, such as "12 MB", with indexes counted. It is not fit for
  // arithmetic; removePartition only logs it.
  std::string query =
      "                SELECT pg_size_pretty(pg_total_relation_size(C.oid)) AS \"total_size\"\n  "
      "              FROM pg_class C\n                where relname = ?";
  std::vector<std::string> args = {tableName};
  PgDataProc read = singleValue(&value, false);
  auto r = co_await readConnPool->pgQuery(query, args, read);
  if (r.isErr()) co_return err("error in getTableSize: " + r.error());
  co_return ok(std::move(value));
}

ArchiveFuture<int64_t> PostgresDriver::getCurrentVersion() {
  Rc<PostgresDriver> self(this);
  std::string table = "version", query = "SELECT version FROM version";
  auto exists = co_await existsTable(table);
  if (exists.isErr()) co_return err("error in getCurrentVersion-existsTable: " + exists.error());
  // A database that has no version table yet counts as version 0, so a fresh one is not taken for
  // a failure.
  if (!exists.value()) co_return ok(int64_t(0));
  auto v = co_await getInt(query);
  if (v.isErr()) co_return err("error in getCurrentVersion: " + v.error());
  co_return v;
}

// ---- locks and analysis ----

ArchiveFuture<void> PostgresDriver::withAdvisoryLock(int64_t lockId, PgSection section) {
  Rc<PostgresDriver> self(this);
  // The lock belongs to the session, so taking it, running the section and giving it back must all
  // happen on this one connection. The section should therefore use the connection it is handed
  // and not ask the pool for another.
  PgSection locked = [lockId, section](Rc<DbConnWrapper> conn) -> PgAsyncPool::QueryFuture {
    auto taken = co_await tryAdvisoryLock(conn, lockId);
    // If the lock is busy the section does not run at all, and the caller gets the error
    // kLockHeld.
    if (taken.isErr()) co_return taken;
    // Created only once the lock is taken. From here on, a cancellation at either wait below
    // destroys this object, which then marks the connection.
    LockedConnection held(conn);
    auto done = co_await section(conn);
    // The release runs whether or not the section succeeded. If both fail, the section's error is
    // the one reported, since it came first.
    auto unlocked = co_await releaseAdvisoryLock(conn, lockId);
    if (unlocked.isOk()) held.unlocked();
    if (done.isErr()) co_return done;
    co_return unlocked;
  };
  auto r = co_await writeConnPool->withConnection(locked);
  co_return r;
}

void PostgresDriver::startAnalyzeTableLoop() {
  tasks->add(analyzeTableLoop());
}

Future<void, Raises<>> PostgresDriver::analyzeTableLoop() {
  // The loop has no end of its own, and this reference keeps the driver alive as long as it runs.
  // Dropping the driver is therefore not enough to stop it; close() does so by cancelling the task
  // at its next wait.
  Rc<PostgresDriver> self(this);
  for (;;) {
    RAVO_DEBUG("analyzeTableLoop lock db");
    PgSection analysis = [](Rc<DbConnWrapper> conn) -> PgAsyncPool::QueryFuture {
      RAVO_DEBUG("analyzeTableLoop start analysis");
      std::string analyze = "ANALYZE messages";
      auto done = co_await pgSessionQuery(conn, analyze);
      // The failure is logged here and the section still returns ok, because the code below treats
      // an error as trouble with the lock.
      if (done.isErr()) RAVO_ERROR("failed to run ANALYZE messages", (error, done.error()));
      RAVO_DEBUG("analyzeTableLoop unlock db");
      co_return ok();
    };
    auto r = co_await withAdvisoryLock(AnalyzeLockId, analysis);
    if (r.isErr()) {
      // The error kinds are told apart by text alone, so these strings must match what
      // releaseAdvisoryLock returns. A lock held elsewhere is not logged: another session is at
      // work, and this round is simply skipped.
      if (r.error().rfind("error releasing a lock: ", 0) == 0 ||
          r.error() == "could not release advisory lock")
        RAVO_ERROR("failed to release lock analyzeTableLoop", (error, r.error()));
      else if (r.error() != kLockHeld)
        RAVO_ERROR("failed to acquire lock in analyzeTableLoop", (error, r.error()));
    } else {
      RAVO_DEBUG("analyzeTableLoop analysis completed");
    }
    // The pause follows failures as well, so a database that is down is not asked again in a tight
    // loop.
    co_await pause(AnalyzeTableInterval);
  }
}

// ---- history queries ----

namespace {

constexpr std::string_view kFullSelect =
    "SELECT messageHash, pubsubTopic, contentTopic, payload, version, timestamp, meta FROM messages ";
constexpr std::string_view kHashSelect = "SELECT messageHash FROM messages";

// The same order as the queries' ORDER BY: time first, then the hash to break ties. getMessages
// relies on the two agreeing when it merges pages.
bool rowBefore(const ArchiveRow& a, const ArchiveRow& b) {
  if (a.message.timestamp != b.message.timestamp) return a.message.timestamp < b.message.timestamp;
  return a.hash.data < b.hash.data;
}

// The prepared statement of a fully specified filter: its name and text.
std::pair<std::string, std::string> preparedStatement(bool includeData, bool withCursor,
                                                      bool ascending) {
  // A prepared name stands for one text on a connection, so each of the eight combinations of the
  // three flags needs its own name. A change that makes the text depend on anything else must
  // change the name too.
  std::string name = includeData ? (withCursor ? "SelectWithCursor" : "SelectWithoutCursor")
                                 : (withCursor ? "SelectWithCursorNoData" : "SelectWithoutCursorAndData");
  name += ascending ? "Asc" : "Desc";
  std::string def = includeData ? std::string(kFullSelect) + "WHERE "
                                : std::string(kHashSelect) + "\n    WHERE ";
  def += "contentTopic = ANY($1::text[]) AND messageHash = ANY($2::text[]) AND pubsubTopic = $3";
  if (withCursor) {
    // The pair is compared as a whole, so messages that share a timestamp are neither repeated nor
    // lost between pages. Ascending after the cursor (100, b), the row (100, a) is left out, while
    // (100, c) and (101, a) are taken.
    def += std::string(" AND (timestamp, messageHash) ") + (ascending ? ">" : "<") + " ($4,$5)";
    def += " AND timestamp >= $6 AND timestamp <= $7";
  } else {
    def += " AND timestamp >= $4 AND timestamp <= $5";
  }
  // The hashes find the rows (see `storeQueryText`).
  def += ascending ? " ORDER BY (timestamp + 0) ASC, messageHash ASC"
                   : " ORDER BY (timestamp + 0) DESC, messageHash DESC";
  // The cursor takes up $4 and $5, which moves the time range from $4 and $5 to $6 and $7, and the
  // limit from $6 to $8. getMessagesWithinLimits pushes its values in exactly this order.
  def += withCursor ? " LIMIT $8;" : " LIMIT $6;";
  return {name, def};
}

void timeCursorCallbackImpl(const PGresult* res, Opt<node::Timestamp>& timeCursor) {
  if (pgFields(res) != 1) {
    RAVO_ERROR("Wrong number of fields");
    return;
  }
  std::string rawTimestamp = pgValue(res, 0, 0);
  RAVO_TRACE("db output", (rawTimestamp, rawTimestamp));
  // Leaves timeCursor unset, which getMessagesWithinLimits reports as "cursor not found".
  if (rawTimestamp.empty()) return;
  auto ts = parseInt64(rawTimestamp);
  if (ts.isErr()) {
    RAVO_ERROR("could not parse correctly", (error, ts.error()));
    return;
  }
  timeCursor = some(ts.value());
}

}  // namespace

ArchiveFuture<Opt<node::Timestamp>> PostgresDriver::getTimeCursor(std::string hashHex) {
  Rc<PostgresDriver> self(this);
  // Three outcomes are possible: an error when the query fails, ok with nothing inside when no
  // time was read, and ok with the time. Callers must check both layers.
  Opt<node::Timestamp> timeCursor;
  std::vector<std::string> params = {hashHex};
  auto lengths = paramLengthsOf(params);
  // Format 0 means text. There is one parameter, hence one entry.
  std::vector<int32_t> formats = {0};
  std::string name = "SelectMessageByHashInMessagesLookup";
  std::string def =
      "SELECT timestamp FROM messages_lookup\n    WHERE messageHash = $1 ORDER BY timestamp LIMIT 1";
  PgDataProc read = [&timeCursor](const PGresult* res) { timeCursorCallbackImpl(res, timeCursor); };
  auto r = co_await readConnPool->runStmt(name, def, params, lengths, formats, read, "",
                                          statementTimeLimit());
  if (r.isErr()) co_return err(r.error());
  co_return ok(timeCursor);
}

ArchiveFuture<std::vector<ArchiveRow>> PostgresDriver::preparedRows(std::string stmtName,
                                                                    std::string stmtDef,
                                                                    std::vector<std::string> params,
                                                                    std::string requestId,
                                                                    bool includeData) {
  Rc<PostgresDriver> self(this);
  std::vector<ArchiveRow> rows;
  PgDataProc read = [&rows, includeData](const PGresult* res) {
    if (includeData)
      rowCallbackImpl(res, rows);
    else
      hashCallbackImpl(res, rows);
  };
  // Lengths and formats go along with the values, one of each per parameter, so they are built
  // only when params is final.
  auto lengths = paramLengthsOf(params);
  std::vector<int32_t> formats(params.size(), 0);
  auto r = co_await readConnPool->runStmt(stmtName, stmtDef, params, lengths, formats, read,
                                          requestId, statementTimeLimit());
  if (r.isErr()) co_return err(failureText(stmtName + ": ", r.error()));
  co_return ok(std::move(rows));
}

BuiltQuery storeQueryText(bool includeData, const StoreQueryFilters& f, uint64_t limit,
                          bool ascending) {
  const std::string dir = ascending ? "ASC" : "DESC";
  // With hashes the few rows they name are found by the hash index and
  // sorted: an order no index gives keeps the planner from walking one in
  // time order, the hashes as a filter.
  const std::string time = f.hexHashes.empty() ? "timestamp" : "(timestamp + 0)";
  const std::string order = " ORDER BY " + time + " " + dir + ", messageHash " + dir + " LIMIT ?";
  BuiltQuery built;
  auto& args = built.args;
  // The query of the rows of `topics` (the page's order and limit), its
  // values appended to `args` in the order of its marks.
  auto member = [&](std::string select, const std::vector<ContentTopic>& topics) {
    // Marks are bound by position, so each condition must push its values in the same step that
    // pushes its text. With a cursor and two topics, the text has (?,?) and then IN (?,?), and
    // args holds time, hash, first topic, second topic and then the limit.
    std::vector<std::string> statements;
    if (f.cursor.isOk()) {
      statements.push_back(std::string("(timestamp, messageHash) ") + (ascending ? ">" : "<") +
                           " (?,?)");
      args.push_back(std::to_string(f.cursor.value().first));
      args.push_back(f.cursor.value().second);
    }
    if (!topics.empty()) {
      statements.push_back("contentTopic IN (" + queryMarks(topics.size()) + ")");
      args.insert(args.end(), topics.begin(), topics.end());
    }
    if (!f.hexHashes.empty()) {
      // One value whatever their number: the text, its parsing and its
      // planning do not grow with them.
      statements.push_back("messageHash = ANY(?::text[])");
      args.push_back(pgTextArray(f.hexHashes));
    }
    if (f.pubsubTopic.isOk()) {
      statements.push_back("pubsubTopic = ?");
      args.push_back(f.pubsubTopic.value());
    }
    if (f.startTime.isOk()) {
      statements.push_back("timestamp >= ?");
      args.push_back(std::to_string(f.startTime.value()));
    }
    if (f.endTime.isOk()) {
      statements.push_back("timestamp <= ?");
      args.push_back(std::to_string(f.endTime.value()));
    }
    // The first condition opens the WHERE and the rest are joined with AND. Without any condition
    // there is no WHERE, and only the limit bounds the result.
    for (size_t i = 0; i < statements.size(); ++i)
      select += (i ? " AND " : " WHERE ") + statements[i];
    // The LIMIT mark stands at the end of the text, so its value must follow all the filter
    // values.
    args.push_back(std::to_string(limit));
    return select + order;
  };
  // With at most one topic there is nothing to divide. With hashes, the few rows they name are
  // cheap to sort, so the topics stay a plain filter.
  if (f.contentTopics.size() <= 1 || !f.hexHashes.empty()) {
    built.text = member(std::string(includeData ? kFullSelect : kHashSelect), f.contentTopics);
    return built;
  }
  // Each content topic is one range of its index in the page's order: the page
  // of each, then the page of their union, instead of every row of the topics
  // read and sorted for one page.
  const std::string inner =
      includeData ? std::string(kFullSelect) : "SELECT messageHash, timestamp FROM messages";
  // For hashes alone the inner queries select the timestamp as well, because the outer ORDER BY
  // sorts the union by it; the outer list leaves it out again, so hashCallbackImpl still gets its
  // single column.
  built.text = std::string(includeData ? "SELECT messageHash, pubsubTopic, contentTopic, payload, "
                                         "version, timestamp, meta"
                                       : "SELECT messageHash") +
               " FROM (";
  // With two topics and a limit of 20, each inner query gives at most 20 rows and the outer one
  // picks 20 out of up to 40. A row of the final page must be among the first 20 of its own topic,
  // so the inner limits lose nothing. Each call of member also appends its own cursor, filter and
  // limit values, in the order the pieces appear.
  for (size_t i = 0; i < f.contentTopics.size(); ++i)
    built.text += (i ? " UNION ALL (" : "(") + member(inner, {f.contentTopics[i]}) + ")";
  built.text += ") AS page" + order;
  // This is for the outer LIMIT, the last mark in the text, in addition to the limit each inner
  // query has already added.
  args.push_back(std::to_string(limit));
  return built;
}

ArchiveFuture<std::vector<ArchiveRow>> PostgresDriver::getMessagesWithinLimits(
    bool includeData, std::vector<ContentTopic> contentTopics, Opt<PubsubTopic> pubsubTopic,
    Opt<RavoMessageHash> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
    std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, bool ascendingOrder,
    std::string requestId) {
  Rc<PostgresDriver> self(this);
  // More hashes than one query may carry are refused here. getMessages splits longer lists before
  // it calls this.
  if (hashes.size() > MaxHashesPerQuery)
    co_return err("can not attend queries with more than " + std::to_string(MaxHashesPerQuery) +
                  " hashes");
  std::vector<std::string> hexHashes;
  for (const auto& h : hashes) hexHashes.push_back(hexOf(h));
  // A pure look-up by hashes goes through the lookup table.
  if (cursor.isErr() && pubsubTopic.isErr() && startTime.isErr() && endTime.isErr() &&
      contentTopics.empty() && !hashes.empty()) {
    // That query applies nothing but the hashes, the direction and the limit. Any other filter
    // would be ignored there, so all of them must be absent for this path.
    auto r = co_await getMessagesByMessageHashes(hashes, maxPageSize, requestId, ascendingOrder);
    co_return r;
  }
  std::string hashHex;
  Opt<node::Timestamp> timeCursor;
  // A cursor comes as a bare hash, but pages are ordered by time and then hash, so its time is
  // looked up first. An unknown cursor is an error: starting from the beginning instead would hand
  // the caller rows it may already have.
  if (cursor.isOk()) {
    hashHex = hexOf(cursor.value());
    auto found = co_await getTimeCursor(hashHex);
    if (found.isErr()) co_return err(found.error());
    if (found.value().isErr()) co_return err(std::string("cursor not found"));
    timeCursor = found.value();
  }
  const std::string limit = std::to_string(maxPageSize);
  // With all of these filters present the statement's shape is fixed, so a prepared one can serve.
  // Topics and hashes are one array parameter each, so their number does not change the text.
  if (!contentTopics.empty() && !hashes.empty() && pubsubTopic.isOk() && startTime.isOk() &&
      endTime.isOk()) {
    auto [name, def] = preparedStatement(includeData, cursor.isOk(), ascendingOrder);
    std::vector<std::string> params = {pgTextArray(contentTopics), pgTextArray(hexHashes),
                                       pubsubTopic.value()};
    // The cursor's two values go between the pubsub topic and the time range, where
    // preparedStatement numbers them $4 and $5.
    if (cursor.isOk()) {
      params.push_back(std::to_string(timeCursor.value()));
      params.push_back(hashHex);
    }
    params.push_back(std::to_string(startTime.value()));
    params.push_back(std::to_string(endTime.value()));
    params.push_back(limit);
    auto r = co_await preparedRows(name, def, std::move(params), requestId, includeData);
    co_return r;
  }
  StoreQueryFilters filters{contentTopics, pubsubTopic, {}, startTime, endTime, hexHashes};
  // The filters are built with an empty cursor. It is set only when one was asked for, now as the
  // pair of time and hash text that the row comparison needs.
  if (cursor.isOk()) filters.cursor = some(std::pair{timeCursor.value(), hashHex});
  auto [query, args] = storeQueryText(includeData, filters, maxPageSize, ascendingOrder);
  auto r = co_await queryRows(query, std::move(args), requestId, includeData,
                              "failed to run query: ");
  co_return r;
}

ArchiveFuture<std::vector<ArchiveRow>> PostgresDriver::getMessages(
    bool includeData, std::vector<ContentTopic> contentTopics, Opt<PubsubTopic> pubsubTopic,
    Opt<RavoMessageHash> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
    std::vector<RavoMessageHash> hashes, uint64_t maxPageSize, bool ascendingOrder,
    std::string requestId, int64_t) {
  Rc<PostgresDriver> self(this);
  if (hashes.size() <= MaxHashesPerQuery) {
    auto r = co_await getMessagesWithinLimits(includeData, std::move(contentTopics),
                                              std::move(pubsubTopic), cursor, startTime, endTime,
                                              std::move(hashes), maxPageSize, ascendingOrder,
                                              std::move(requestId));
    co_return r;
  }
  // The chunks' pages are merged in the page's order, which needs the
  // timestamps: they are read whole and cut down to hashes at the end.
  std::vector<ArchiveRow> rows;
  // If the maximum were 100, a list of 250 hashes would be read as 0 to 99, 100 to 199 and 200 to
  // 249; the min keeps the last chunk inside the list.
  for (size_t at = 0; at < hashes.size(); at += MaxHashesPerQuery) {
    std::vector<RavoMessageHash> chunk(
        hashes.begin() + static_cast<std::ptrdiff_t>(at),
        hashes.begin() + static_cast<std::ptrdiff_t>(std::min(hashes.size(), at + MaxHashesPerQuery)));
    // Each chunk is asked for a full page, since the whole final page may come from a single
    // chunk. The filters are copied, not moved, because the next round needs them again.
    auto r = co_await getMessagesWithinLimits(true, contentTopics, pubsubTopic, cursor, startTime,
                                              endTime, std::move(chunk), maxPageSize,
                                              ascendingOrder, requestId);
    // One failed chunk fails the whole request: a page merged from the others could have gaps that
    // the caller would not notice.
    if (r.isErr()) co_return r;
    rows.insert(rows.end(), r.value().begin(), r.value().end());
  }
  // Swapping the arguments reverses the order for descending pages and keeps the comparison
  // strict, as std::sort requires. Sorting also brings equal rows next to each other, without
  // which std::unique below would miss them.
  std::sort(rows.begin(), rows.end(), [ascendingOrder](const ArchiveRow& a, const ArchiveRow& b) {
    return ascendingOrder ? rowBefore(a, b) : rowBefore(b, a);
  });
  // A hash asked in two chunks was found by both; one list would give it once.
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  // The cut comes after the duplicates are gone, or a repeated row would take another row's place
  // on the page.
  if (rows.size() > maxPageSize) rows.resize(static_cast<size_t>(maxPageSize));
  if (!includeData)
    for (auto& row : rows) row = ArchiveRow{row.hash, "", RavoMessage{}};
  co_return ok(std::move(rows));
}

// ---- partitions ----

namespace {

// Names are sorted as text, and the list is kept in that order with the first as the oldest. This
// matches time order as long as the start seconds have the same number of digits, as present-day
// ten-digit Unix seconds do.
const std::string kPartitionsListQuery =
    "                      SELECT child.relname       AS partition_name\n"
    "                          FROM pg_inherits\n"
    "                          JOIN pg_class parent            ON pg_inherits.inhparent = parent.oid\n"
    "                          JOIN pg_class child             ON pg_inherits.inhrelid   = child.oid\n"
    "                          JOIN pg_namespace nmsp_parent   ON nmsp_parent.oid  = parent.relnamespace\n"
    "                          JOIN pg_namespace nmsp_child    ON nmsp_child.oid   = child.relnamespace\n"
    "                          WHERE parent.relname='messages'\n"
    "                          ORDER BY partition_name ASC\n";

// The statement to protect is placed between this head and the tail, so lock, statement and unlock
// reach the server as one block on one session. The block gives up at once when the lock is taken,
// and performWriteQueryWithLock searches for the words of that exception, so the two must stay the
// same.
const std::string kLockedBlockHead =
    "          DO $$\n"
    "          DECLARE\n"
    "              lock_acquired boolean;\n"
    "          BEGIN\n"
    "              -- Try to acquire the advisory lock\n"
    "              lock_acquired := pg_try_advisory_lock(123456789);\n"
    "\n"
    "              IF NOT lock_acquired THEN\n"
    "                  RAISE EXCEPTION 'could not acquire advisory lock';\n"
    "              END IF;\n"
    "\n"
    "              -- Perform the query\n"
    "              BEGIN\n"
    "                  ";

// A session lock survives the rollback of a failed statement, so the handler has to unlock before
// it passes the error on. The tail adds no semicolon after the protected statement, so that
// statement must bring its own. The lock number must equal the one in the head.
const std::string kLockedBlockTail =
    "\n"
    "              EXCEPTION WHEN OTHERS THEN\n"
    "                  -- Ensure the lock is released if an error occurs\n"
    "                  PERFORM pg_advisory_unlock(123456789);\n"
    "                  RAISE;\n"
    "              END;\n"
    "\n"
    "              -- Release the advisory lock after the query completes successfully\n"
    "              PERFORM pg_advisory_unlock(123456789);\n"
    "          END $$;";

bool holds(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

ArchiveFuture<std::vector<std::string>> PostgresDriver::getPartitionsList() {
  Rc<PostgresDriver> self(this);
  std::vector<std::string> names;
  PgDataProc read = [&names](const PGresult* res) {
    for (int i = 0; i < pgRows(res); ++i) names.push_back(pgValue(res, i, 0));
  };
  auto r = co_await readConnPool->pgQuery(kPartitionsListQuery, {}, read);
  if (r.isErr()) co_return err("getPartitionsList failed in query: " + r.error());
  co_return ok(std::move(names));
}

ArchiveFuture<void> PostgresDriver::refreshPartitionsInfo() {
  Rc<PostgresDriver> self(this);
  RAVO_DEBUG("refreshPartitionsInfo");
  auto names = co_await getPartitionsList();
  if (names.isErr()) {
    // When the catalog cannot be read the old list is dropped, so later questions are answered
    // with "no partitions" and not from stale entries.
    partitionMngr.clearPartitionInfo();
    co_return err("could not get partitions list: " + names.error());
  }
  // Built aside and swapped in, so no task sees the list empty meanwhile.
  PartitionManager fresh;
  Result<void, std::string> outcome = ok();
  for (const auto& name : names.value()) {
    std::string rest = name;
    // The prefix is nine characters long. "messages_1699999200_1700002800" becomes
    // "1699999200_1700002800", which the loop below splits into the start and end seconds.
    for (size_t at; (at = rest.find("messages_")) != std::string::npos;) rest.erase(at, 9);
    std::vector<std::string> parts;
    // Each round takes the text up to the next underscore, and the last takes the remainder and
    // leaves the loop. A name with more or fewer than two pieces is then refused, since it cannot
    // give a start and an end.
    for (size_t from = 0;;) {
      size_t at = rest.find('_', from);
      parts.push_back(rest.substr(from, at == std::string::npos ? std::string::npos : at - from));
      if (at == std::string::npos) break;
      from = at + 1;
    }
    if (parts.size() != 2) {
      outcome = err("loopPartitionFactory wrong partition name " + name);
      break;
    }
    auto start = parseInt64(parts[0]);
    if (start.isErr()) {
      outcome = err("Could not parse beginning time: " + start.error());
      break;
    }
    auto end = parseInt64(parts[1]);
    if (end.isErr()) {
      outcome = err("Could not parse end time: " + end.error());
      break;
    }
    fresh.addPartitionInfo(name, start.value(), end.value());
  }
  // This runs after a bad name as well: the partitions listed before that name become the current
  // list, and the error is returned beside it.
  partitionMngr.replaceAll(fresh.partitions());
  co_return outcome;
}

// True means the statement ran or its effect was found in place already, false means another
// session holds the lock and nothing was done, and an error is any other failure.
ArchiveFuture<bool> PostgresDriver::performWriteQueryWithLock(std::string queryToProtect) {
  Rc<PostgresDriver> self(this);
  // On a connection of its own, to read the server's whole message: the
  // words that tell a skip ("already exists", ...) may lie past the 81 bytes
  // an error text keeps.
  std::string serverMessage;
  PgSection locked = [queryToProtect, &serverMessage](Rc<DbConnWrapper> conn) -> PgAsyncPool::QueryFuture {
    std::string block = kLockedBlockHead + queryToProtect + kLockedBlockTail;
    auto r = co_await pgSessionQuery(conn, block);
    if (r.isErr()) {
      // Read while the section still holds the connection, because afterwards another user's query
      // could replace the message.
      serverMessage = conn->lastServerMessage();
      co_return err("error in performWriteQuery: error in asyncpool query: " + r.error());
    }
    co_return ok();
  };
  auto r = co_await writeConnPool->withConnection(locked);
  if (r.isOk()) {
    RAVO_DEBUG("protected query ended correctly");
    co_return ok(true);
  }
  const std::string& e = r.error();
  // Both texts are searched because either can lack the words: the error may be cut short, and
  // serverMessage stays empty when no connection was obtained.
  const std::string whole = e + serverMessage;
  if (holds(whole, "could not acquire advisory lock")) {
    RAVO_DEBUG("skip performWriteQuery because the advisory lock is acquired by other");
    co_return ok(false);
  }
  // This case and the next two count as done. That lets addPartition be repeated after it stopped
  // halfway: a step whose work exists already is passed over, and the remaining ones still run.
  if (holds(whole, "already exists")) {
    RAVO_DEBUG("skip already exists error", (error, e));
    co_return ok(true);
  }
  if (holds(whole, "is already a partition")) {
    RAVO_DEBUG("skip is already a partition error", (error, e));
    co_return ok(true);
  }
  if (holds(whole, "does not exist")) {
    RAVO_DEBUG("skip does not exist error", (error, e));
    co_return ok(true);
  }
  RAVO_DEBUG("protected query ended with error", (error, e));
  co_return err("protected query ended with error:" + e);
}

ArchiveFuture<bool> PostgresDriver::addPartition(int64_t startTime) {
  Rc<PostgresDriver> self(this);
  // The end is the start of the next UTC hour, so a start in the middle of an hour gives a shorter
  // partition that ends on the hour.
  const int64_t end = calcEndPartitionTime(startTime);
  const std::string s = std::to_string(startTime), e = std::to_string(end);
  const std::string name = "messages_" + s + "_" + e;
  const std::string constraint = name + "_by_range_check";
  // Nine zeros turn seconds into nanoseconds: 1699999200 becomes 1699999200000000000. The table is
  // bounded in nanoseconds while its name and the in-memory list use seconds.
  const std::string fromNs = s + "000000000", toNs = e + "000000000";
  const std::string create = "CREATE TABLE IF NOT EXISTS " + name +
                             " (LIKE messages INCLUDING DEFAULTS INCLUDING CONSTRAINTS);";
  // The order matters. The table is made on its own and given a CHECK for its range, so that
  // PostgreSQL can attach it without scanning it for rows out of range. Once attached, the
  // partition bound enforces the same range and the constraint can go.
  const std::pair<std::string, std::string> steps[] = {
      {"error adding partition [", create},
      {"error creating constraint [", "ALTER TABLE " + name + " ADD CONSTRAINT " + constraint +
                                          " CHECK ( timestamp >= " + fromNs +
                                          " AND timestamp < " + toNs + " );"},
      {"error attaching partition [", "ALTER TABLE messages ATTACH PARTITION " + name +
                                          " FOR VALUES FROM (" + fromNs + ") TO (" + toNs + ");"},
      {"error dropping constraint [", "ALTER TABLE " + name + " DROP CONSTRAINT " + constraint + ";"},
      // How often each pair of topics occurs, which the columns' own counts
      // cannot tell: a content topic and a pubsub topic each common but
      // never together would be planned as common, the page read by time
      // with the pair as a filter, every row of the hour.
      {"error creating statistics [", "CREATE STATISTICS IF NOT EXISTS " + name +
                                          "_topics (mcv) ON contentTopic, pubsubTopic FROM " +
                                          name + ";"},
  };
  // The lock is taken and released anew for each statement, so another node may get in between two
  // of them. Stopping at the first failure keeps a later step from working on a table that is not
  // ready for it.
  for (const auto& [prefix, statement] : steps) {
    auto r = co_await performWriteQueryWithLock(statement);
    if (r.isErr()) co_return err(prefix + name + "]: " + r.error());
    // Another node holds the lock and is making it: what exists shows in the
    // catalog, which the caller reads again.
    if (!r.value()) co_return ok(false);
  }
  RAVO_DEBUG("new partition added", (query, create));
  // The list is touched only after every step has passed. The entry goes to the back, so callers
  // have to add partitions in time order for the newest to stay last.
  partitionMngr.addPartitionInfo(name, startTime, end);
  co_return ok(true);
}

ArchiveFuture<void> PostgresDriver::partitionFactoryPass() {
  Rc<PostgresDriver> self(this);
  RAVO_TRACE("Check if a new partition is needed");
  Result<void, std::string> outcome = ok();
  auto refreshed = co_await refreshPartitionsInfo();
  // The error is kept, but the pass goes on with whatever list the refresh left, so a failed read
  // does not by itself stop new partitions from being made.
  if (refreshed.isErr()) outcome = err("issue in loopPartitionFactory: " + refreshed.error());
  const int64_t now = nowSeconds();
  // The start of the current UTC hour: for now = 1700000000 the hour ends at 1700002800, which
  // gives 1699999200.
  const int64_t hour = calcEndPartitionTime(now) - 3600;
  bool skipped = false;
  auto newest = partitionMngr.getNewestPartition();
  if (newest.isErr() || now >= newest.value().getLastMoment()) {
    // The hour before too: a message may be up to 20 s older than now, and a
    // synchronised one older still.
    const bool empty = newest.isErr();
    if (empty)
      RAVO_DEBUG("adding partition because now there aren't more partitions");
    else
      RAVO_DEBUG("creating a new partition to contain current messages");
    int64_t previous = hour - 3600;
    // Starting no earlier than the end of the newest partition avoids an overlap, which PostgreSQL
    // would refuse. For the hour 1699999200, a newest partition ending right there leaves no room
    // before it, so only the current hour is made; an empty list gives 1699995600 and then
    // 1699999200.
    if (!empty) previous = std::max(previous, newest.value().getLastMoment());
    std::vector<int64_t> starts;
    if (previous < hour) starts.push_back(previous);
    starts.push_back(hour);
    for (int64_t start : starts) {
      auto added = co_await addPartition(start);
      if (added.isErr()) {
        outcome = err((empty ? "error when creating a new partition from empty state: "
                             : "could not add the next partition: ") +
                      added.error());
        // The later hour is not tried after a failure, so the list does not get a newer entry
        // ahead of a missing older one.
        break;
      }
      skipped = skipped || !added.value();
    }
  } else if (newest.value().containsMoment(now)) {
    RAVO_DEBUG("creating a new partition for the future");
    // Reached when the newest partition covers the present second, so the next one is made before
    // it is needed: at 1700000000, with the newest ending at 1700002800, it runs from there to
    // 1700006400. If the newest starts after now, one is already waiting and nothing is done.
    auto added = co_await addPartition(newest.value().getLastMoment());
    if (added.isErr())
      outcome = err("could not add the next partition for 'now': " + added.error());
    else
      skipped = !added.value();
  }
  // A skipped step means another node is creating the partition, so the catalog is read again to
  // pick up what it has made so far.
  if (skipped) {
    auto again = co_await refreshPartitionsInfo();
    // An earlier error is kept in preference to this one, as it is closer to the cause.
    if (again.isErr() && outcome.isOk()) outcome = err("issue in loopPartitionFactory: " + again.error());
  }
  co_return outcome;
}

void PostgresDriver::startPartitionFactory(OnFatalErrorHandler onFatalError) {
  tasks->add(loopPartitionFactory(std::move(onFatalError)));
}

Future<void, Raises<>> PostgresDriver::loopPartitionFactory(OnFatalErrorHandler onFatalError) {
  Rc<PostgresDriver> self(this);
  RAVO_DEBUG("starting loopPartitionFactory");
  for (;;) {
    auto pass = co_await partitionFactoryPass();
    // A failed pass goes to the handler and the loop carries on, so the next pass tries again
    // after the pause unless the handler ends things.
    if (pass.isErr() && onFatalError) onFatalError(pass.error());
    co_await pause(PartitionFactoryInterval);
  }
}

// The partition is taken by value, because its entry in the list is erased before the last use of
// it here, and a refresh can replace the whole list during any wait.
ArchiveFuture<void> PostgresDriver::removePartition(Partition partition) {
  Rc<PostgresDriver> self(this);
  const std::string name = partition.getName();
  RAVO_DEBUG("beginning of removePartition", (partitionName, name));
  auto size = co_await getTableSize(name);
  // The size is only for the log, so a failure to read it does not stop the removal.
  const std::string sizeText = size.isOk() ? size.value() : "";
  // CONCURRENTLY lets the detach go on beside other work on the table, but PostgreSQL refuses it
  // inside a transaction block. It is therefore sent as a plain statement and not through the
  // locked block.
  const std::string detach = "ALTER TABLE messages DETACH PARTITION " + name + " CONCURRENTLY;";
  RAVO_DEBUG("removeOldestPartition", (query, detach));
  auto detached = co_await performWriteQuery(detach);
  if (detached.isErr()) {
    RAVO_DEBUG("detected error when trying to detach partition", (error, detached.error()));
    // A concurrent detach that was interrupted leaves the partition in a pending state, where the
    // server accepts only FINALIZE to complete it. Any other error ends the removal with the table
    // untouched by the steps below.
    if (holds(detached.error(), "FINALIZE") ||
        holds(detached.error(), "already pending detach in part")) {
      const std::string finalize = "ALTER TABLE messages DETACH PARTITION " + name + " FINALIZE;";
      RAVO_DEBUG("removeOldestPartition detaching with FINALIZE", (query, finalize));
      auto finalized = co_await performWriteQuery(finalize);
      if (finalized.isErr()) co_return err("error in FINALIZE " + finalize + ": " + finalized.error());
    } else {
      co_return err("error in " + detach + ": " + detached.error());
    }
  }
  const std::string drop = "DROP TABLE " + name;
  RAVO_DEBUG("removeOldestPartition drop partition", (query, drop));
  auto dropped = co_await performWriteQuery(drop);
  if (dropped.isErr()) co_return err("error in " + drop + ": " + dropped.error());
  RAVO_DEBUG("removed partition", (partition_name, name), (partition_size, sizeText));
  // The entry goes only after the table is dropped, so a failure further up leaves it listed for
  // another attempt. It is found by name and not by position, since the factory may have swapped
  // the list during the waits above.
  partitionMngr.removePartitionNamed(name);
  // Lookup rows up to the partition's end are trimmed, whichever partition they came from. That
  // fits only when the partition removed is the oldest one; otherwise messages still stored would
  // lose their lookup rows.
  const std::string trim = "DELETE FROM messages_lookup WHERE timestamp < " +
                           std::to_string(partition.getLastMoment()) + "000000000";
  auto trimmed = co_await performWriteQuery(trim);
  if (trimmed.isErr()) co_return err("error in " + trim + ": " + trimmed.error());
  co_return ok();
}

ArchiveFuture<void> PostgresDriver::removeOldestPartition(bool forceRemoval) {
  Rc<PostgresDriver> self(this);
  auto oldest = partitionMngr.getOldestPartition();
  if (oldest.isErr()) co_return err("could not remove oldest partition: " + oldest.error());
  if (!forceRemoval) {
    auto current = partitionMngr.getPartitionFromDateTime(nowSeconds());
    // Skipping the partition in use is reported as success although nothing was removed.
    // decreaseDatabaseSize notices this by the unchanged size.
    if (current.isOk() && current.value() == oldest.value()) {
      RAVO_DEBUG("Skipping to remove the current partition");
      co_return ok();
    }
  }
  auto r = co_await removePartition(oldest.value());
  co_return r;
}

ArchiveFuture<void> PostgresDriver::removePartitionsOlderThan(node::Timestamp tsInNanoSec) {
  Rc<PostgresDriver> self(this);
  // Nanoseconds become whole seconds, the unit of the partition list: 1700002800500000000 gives
  // 1700002800.
  const auto tsInSec = static_cast<int64_t>(static_cast<double>(tsInNanoSec) / 1e9);
  RAVO_DEBUG("beginning of removePartitionsOlderThan", (tsInSec, tsInSec));
  auto oldest = partitionMngr.getOldestPartition();
  if (oldest.isErr())
    co_return err("could not get oldest partition in removePartitionOlderThan: " + oldest.error());
  // The end is exclusive, so a partition ending exactly at the cut-off holds only older messages
  // and goes. With a cut-off of 1700000000, one ending at 1700002800 stays whole.
  while (oldest.value().getLastMoment() <= tsInSec) {
    auto removed = co_await removePartition(oldest.value());
    if (removed.isErr()) co_return err("issue in removePartitionsOlderThan: " + removed.error());
    oldest = partitionMngr.getOldestPartition();
    if (oldest.isErr())
      co_return err("could not get partition in removePartitionOlderThan in while loop: " +
                    oldest.error());
  }
  co_return ok();
}

// ---- retention ----

ArchiveFuture<void> PostgresDriver::deleteMessagesOlderThanTimestamp(node::Timestamp ts) {
  Rc<PostgresDriver> self(this);
  // Whole partitions go first, since dropping a table is far cheaper than deleting its rows. The
  // DELETE below then deals with old rows in a partition that straddles the cut-off.
  auto removed = co_await removePartitionsOlderThan(ts);
  if (removed.isErr()) co_return err("error while removing older partitions: " + removed.error());
  std::string query = "DELETE FROM messages WHERE timestamp < ?";
  std::vector<std::string> args = {std::to_string(ts)};
  auto r = co_await writeConnPool->pgQuery(query, args);
  if (r.isErr()) co_return err("error in deleteMessagesOlderThanTimestamp: " + r.error());
  co_return ok();
}

ArchiveFuture<void> PostgresDriver::deleteOldestMessagesNotWithinLimit(int64_t limit) {
  Rc<PostgresDriver> self(this);
  const std::string prefix = "error in deleteOldestMessagesNotWithinLimit: ";
  const std::string lookupPrefix = "error in deleteOldestMessagesNotWithinLimit messages_lookup: ";
  // A negative limit is taken as nothing to do.
  if (limit < 0) co_return ok();
  // Zero needs its own path: the offset below would equal the row count, where there is no row to
  // cut at. Only rows are deleted; the partitions and their list remain.
  if (limit == 0) {
    std::string all = "DELETE FROM messages", allLookup = "DELETE FROM messages_lookup";
    auto r = co_await writeConnPool->pgQuery(all);
    if (r.isErr()) co_return err(prefix + r.error());
    auto l = co_await writeConnPool->pgQuery(allLookup);
    if (l.isErr()) co_return err(lookupPrefix + l.error());
    co_return ok();
  }
  // The oldest row kept: everything before it in (timestamp, hash) order goes,
  // with one row comparison per table.
  auto count = co_await getMessagesCount();
  if (count.isErr()) co_return err(prefix + count.error());
  if (count.value() <= limit) co_return ok();
  std::string cutTime, cutHash;
  std::string cutQuery =
      "SELECT timestamp, messageHash FROM messages ORDER BY timestamp ASC, messageHash ASC OFFSET ? "
      "LIMIT 1";
  // With 10 rows and a limit of 3 the offset is 7, so the seven oldest are passed over and the
  // eighth becomes the cut. Deleting what sorts strictly before it leaves 3.
  std::vector<std::string> offset = {std::to_string(count.value() - limit)};
  PgDataProc readCut = [&cutTime, &cutHash](const PGresult* res) {
    if (pgRows(res) == 1 && pgFields(res) == 2) {
      cutTime = pgValue(res, 0, 0);
      cutHash = pgValue(res, 0, 1);
    }
  };
  auto cut = co_await writeConnPool->pgQuery(cutQuery, offset, readCut);
  if (cut.isErr()) co_return err(prefix + cut.error());
  // Rows may have gone since they were counted, so there may be none at the offset. Without a cut
  // nothing is deleted.
  if (cutTime.empty()) co_return ok();
  // The same pair bounds both deletes, so the two tables lose the same messages. Messages stored
  // since the count sort after the cut unless they are older than it.
  std::vector<std::string> bound = {cutTime, cutHash};
  std::string trimMessages = "DELETE FROM messages WHERE (timestamp, messageHash) < (?, ?)";
  auto r = co_await writeConnPool->pgQuery(trimMessages, bound);
  if (r.isErr()) co_return err(prefix + r.error());
  std::string trimLookup = "DELETE FROM messages_lookup WHERE (timestamp, messageHash) < (?, ?)";
  auto l = co_await writeConnPool->pgQuery(trimLookup, bound);
  if (l.isErr()) co_return err(lookupPrefix + l.error());
  co_return ok();
}

ArchiveFuture<void> PostgresDriver::decreaseDatabaseSize(int64_t targetSizeInBytes,
                                                         bool forceRemoval) {
  Rc<PostgresDriver> self(this);
  auto size = co_await getDatabaseSize();
  if (size.isErr())
    co_return err("decreaseDatabaseSize failed to get database size: " + size.error());
  int64_t current = size.value();
  if (current <= targetSizeInBytes) co_return ok();
  RAVO_DEBUG("start reducing database size", (targetSize, std::to_string(targetSizeInBytes)),
             (currentSize, std::to_string(current)));
  // One partition goes per round and the size is measured anew, so no more is removed than the
  // target needs, to the grain of one partition. The loop also ends when no partition is left,
  // even with the target not reached.
  while (current > targetSizeInBytes && containsAnyPartition()) {
    auto removed = co_await removeOldestPartition(forceRemoval);
    if (removed.isErr())
      co_return err("decreaseDatabaseSize inside loop failed to remove oldest partition: " +
                    removed.error());
    auto after = co_await getDatabaseSize();
    if (after.isErr())
      co_return err("decreaseDatabaseSize inside loop failed to get database size: " +
                    after.error());
    // Without this check the loop could run forever, for instance when the only partition left is
    // the current one and removal skips it.
    if (after.value() == current)
      co_return err(std::string("the previous partition removal didn't clear database size"));
    current = after.value();
    RAVO_DEBUG("reducing database size", (targetSize, std::to_string(targetSizeInBytes)),
               (newCurrentSize, std::to_string(current)));
  }
  co_return ok();
}

}  // namespace ravo
