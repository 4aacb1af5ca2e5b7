/*
 * Turns reads and writes of archive rows into parameterised PostgreSQL statements run on the pools
 * of `tables`. A read is routed by its filters to a named statement built by `fixedShape` or to a
 * text assembled by `Clauses`, and both end in `stmtRows` or `textRows`, where `rowCallbackImpl`
 * turns each result into rows. A write goes as two inserts in one transaction. Placeholders and
 * arguments are built in separate places, so their order has to agree in each pair. The
 * page-reading coroutines hold a reference to the driver while they wait, and `close` ends what
 * `init` started.
 */
#include "ravo/ravo_archive_legacy/driver/postgres_driver/postgres_driver.h"

#include <utility>

#include "foundation/quillspire/log.h"
#include "ravo/common/databases/statement_limit.h"
#include "ravo/ravo_archive/driver/postgres_driver/postgres_healthcheck.h"

namespace ravo::legacy_archive {

namespace {

using Rows = std::vector<ArchiveRow>;

// The order of these eight columns is a contract with `rowCallbackImpl`, which reads them by
// position: 0 is the content topic, 5 the id, 6 the hash and 7 the meta. Any select whose result
// goes there must list them in the same order.
constexpr std::string_view kSelect =
    "SELECT contentTopic, payload, pubsubTopic, version, timestamp, id, messageHash, meta FROM "
    "messages";
// A row that conflicts with a stored one is dropped without an error, which makes a repeated `put`
// harmless. An empty meta arrives as the empty text and is stored as NULL.
constexpr std::string_view kInsertRow =
    "INSERT INTO messages (id, messageHash, contentTopic, payload, pubsubTopic,\n  version, "
    "timestamp, meta) VALUES ($1, $2, $3, $4, $5, $6, $7, CASE WHEN $8 = '' THEN NULL ELSE $8 END) "
    "ON CONFLICT DO NOTHING;";
// Holds the same hash and timestamp as the row in `messages`; `getMessagesByMessageHashes` joins
// on both, so a message without this row is not found by that query.
constexpr std::string_view kInsertLookup =
    "INSERT INTO messages_lookup (messageHash, timestamp) VALUES ($1, $2) ON CONFLICT DO NOTHING;";

// The text form of a digest in the `id` column. `put` writes it and the V2 cursors compare against
// it, so both have to use this one encoding.
std::string digestHex(const MessageDigest& d) {
  return toHex(ByteView(d.data(), d.size()));
}

// A named statement of a fully specified filter: one content topic, (first
// generation) one hash, the pubsub topic and both times. The second
// generation pages by (timestamp, id), the first by (timestamp, hash); each
// orders by the pair its cursor compares, so rows sharing a timestamp are
// neither skipped nor repeated between pages.
struct NamedStmt {
  // Has to differ whenever `text` differs, because a connection prepares a name once and then
  // reuses it.
  std::string name;
  std::string text;
};

// Builds one of eight statements, one for each combination of generation, cursor and direction.
// Placeholders are numbered in the order they are written, and callers must push their parameters
// in that order. With a cursor, the V2 shape is $1 topic, $2 pubsub topic, $3 and $4 cursor, $5
// and $6 times, $7 limit; without one the times are $3 and $4 and the limit $5. The first
// generation has the hash as $2, which moves everything after it up by one.
NamedStmt fixedShape(bool v2, bool withCursor, bool asc) {
  const std::string key = v2 ? "id" : "messageHash";
  const std::string dir = asc ? "ASC" : "DESC";
  int next = 1;
  auto param = [&next] { return "$" + std::to_string(next++); };
  NamedStmt s;
  // The name spells out all three choices, for example SelectWithCursorV2Asc or
  // SelectWithoutCursorDesc, so no two texts share a name.
  s.name = std::string(withCursor ? "SelectWithCursor" : "SelectWithoutCursor") + (v2 ? "V2" : "") +
           (asc ? "Asc" : "Desc");
  s.text = std::string(kSelect) + "\n    WHERE contentTopic IN (" + param() + ") AND\n";
  if (!v2) s.text += "          messageHash IN (" + param() + ") AND\n";
  s.text += "          pubsubTopic = " + param() + " AND\n";
  if (withCursor) {
    // Numbers are taken into locals first, since the operands of a chain of + may be evaluated in
    // any order and two calls of `param` inside one expression could swap.
    std::string time = param(), position = param();
    s.text += "          (timestamp, " + key + ") " + (asc ? ">" : "<") + " (" + time + "," +
              position + ") AND\n";
  }
  // Drawn before the limit's number, which is taken in the next statement, so the limit is the
  // last parameter in each shape.
  std::string start = param(), end = param();
  s.text += "          timestamp >= " + start + " AND\n          timestamp <= " + end +
            "\n    ORDER BY timestamp " + dir + ", " + key + " " + dir + " LIMIT " + param() + ";";
  return s;
}

// The filter clauses of a built query, each with its "?" marks, and their
// arguments in clause order.
struct Clauses {
  // Joined by AND in the order they were added. The number of marks over all clauses equals the
  // size of `args` until `query` adds the limit.
  std::vector<std::string> clauses;
  std::vector<std::string> args;

  // `values` must hold one entry for each mark in `clause`, in the same order; nothing checks this
  // here.
  void add(std::string clause, std::vector<std::string> values) {
    clauses.push_back(std::move(clause));
    args.insert(args.end(), values.begin(), values.end());
  }
  // An empty list adds no clause, so it matches rows of every content topic rather than none.
  void topics(const std::vector<ContentTopic>& contentTopic) {
    if (!contentTopic.empty()) add("contentTopic IN (" + queryMarks(contentTopic.size()) + ")", contentTopic);
  }
  void pubsub(const Opt<PubsubTopic>& topic) {
    if (topic.isOk()) add("pubsubTopic = ?", {topic.value()});
  }
  // Both bounds are inclusive and independent: a missing one leaves that side open.
  void times(const Opt<node::Timestamp>& start, const Opt<node::Timestamp>& end) {
    if (start.isOk()) add("timestamp >= ?", {std::to_string(start.value())});
    if (end.isOk()) add("timestamp <= ?", {std::to_string(end.value())});
  }
  // The whole query: WHERE, ORDER BY the timestamp and `key`, LIMIT.
  std::string query(const std::string& key, bool asc, uint64_t maxPageSize) {
    // Appends the limit to `args` as well as returning the text, so it must run once, after the
    // last `add` and before `args` is moved away.
    std::string q(kSelect);
    // The first clause gets WHERE and the later ones AND; with no clause at all the query has no
    // WHERE and covers the whole table.
    for (size_t i = 0; i < clauses.size(); ++i) q += (i ? " AND " : " WHERE ") + clauses[i];
    const std::string dir = asc ? "ASC" : "DESC";
    // The direction applies to both columns, to match the row comparison of the cursor: a mixed
    // order would let rows with equal timestamps be skipped or repeated.
    q += " ORDER BY timestamp " + dir + ", " + key + " " + dir + " LIMIT ?";
    args.push_back(std::to_string(maxPageSize));
    return q;
  }
};

}  // namespace

// ---- rows ----

void rowCallbackImpl(const PGresult* res, Rows& rows) {
  // Checked before any value is read, as the loop below indexes columns up to 7. The query itself
  // still counts as successful and yields no rows from this result.
  if (pgFields(res) != 8) {
    RAVO_ERROR("Wrong number of fields, expected 8", (numFields, pgFields(res)));
    return;
  }
  const int n = pgRows(res);
  for (int i = 0; i < n; ++i) {
    std::string contentTopic = pgValue(res, i, 0), rawPayload = pgValue(res, i, 1),
                pubsubTopic = pgValue(res, i, 2), rawVersion = pgValue(res, i, 3),
                rawTimestamp = pgValue(res, i, 4), rawId = pgValue(res, i, 5),
                rawHash = pgValue(res, i, 6), rawMeta = pgValue(res, i, 7);
    // The hash is parsed first because a row without a full one is left out altogether, while a
    // failure in another message field keeps the row. The remaining rows of the result are still
    // read.
    auto hash = parseHex(rawHash);
    if (hash.isErr() || hash.value().size() < 32) {
      std::string error = hash.isErr() ? hash.error()
                                       : "hash of " + std::to_string(hash.value().size()) + " bytes";
      RAVO_ERROR("could not parse correctly", (error, error));
      continue;
    }
    RavoMessage msg;
    msg.contentTopic = contentTopic;
    // Each field in turn; from the first that fails on, the defaults.
    bool parsed = true;
    // Clears the flag that each later field tests. If the version does not parse, for example, the
    // payload is kept, while version, timestamp and meta stay at their defaults and the row is
    // still added.
    auto failed = [&parsed](const std::string& error) {
      parsed = false;
      RAVO_ERROR("could not parse correctly", (error, error));
    };
    if (auto payload = parseHex(rawPayload); payload.isErr())
      failed(payload.error());
    else
      msg.payload = std::move(payload.value());
    if (parsed) {
      if (auto version = parseUint64(rawVersion); version.isErr())
        failed(version.error());
      else
        msg.version = static_cast<uint32_t>(version.value());
    }
    if (parsed) {
      if (auto ts = parseInt64(rawTimestamp); ts.isErr())
        failed(ts.error());
      else
        msg.timestamp = ts.value();
    }
    if (parsed) {
      if (auto meta = parseHex(rawMeta); meta.isErr())
        failed(meta.error());
      else
        msg.meta = std::move(meta.value());
    }
    // Rows the message archive wrote before it stored the digest hold
    // another `id`; the digest is their content's all the same.
    Bytes digest;
    // A 32-byte digest takes 64 hexadecimal characters, so both the length and the parse are
    // tested. The fallback reads `msg`, and therefore has to come before the message is moved into
    // the row.
    if (auto id = parseHex(rawId); rawId.size() == 64 && id.isOk()) {
      digest = std::move(id.value());
    } else {
      auto computed = computeDigest(msg);
      digest.assign(computed.begin(), computed.end());
    }
    // Copied out before the row is built, because the braces below are evaluated left to right and
    // move `msg` before they reach this field.
    const node::Timestamp storedAt = msg.timestamp;
    rows.push_back(
        ArchiveRow{pubsubTopic, std::move(msg), std::move(digest), storedAt, hashFrom(hash.value())});
  }
}

// ---- construction and close ----

Result<Rc<PostgresDriver>, std::string> PostgresDriver::init(std::string dbUrl,
                                                             int64_t maxConnections,
                                                             OnFatalErrorHandler onFatalErrorAction,
                                                             PostgresDriverOptions options) {
  // Copied before `options` is moved into the other driver's `init`, since the health checks need
  // it afterwards.
  ArchiveSleep sleep = options.sleep;
  auto tables = ravo::PostgresDriver::init(std::move(dbUrl), maxConnections, {}, std::move(options));
  if (tables.isErr()) return err(tables.error());
  auto driver = makeRc<PostgresDriver>(tables.value());
  if (onFatalErrorAction) {
    HealthCheckTexts texts{"checkConnectivity legacy resetConnPool error: ",
                           "postgres legacy health check error: "};
    // Each pool gets its own check, as a failure of one says nothing about the other. Both go into
    // the task set of `tables`, which is what lets `close` stop them. Without an action none is
    // started.
    for (const auto& pool : {driver->tables->readConnPool, driver->tables->writeConnPool})
      driver->tables->tasks->add(
          checkConnectivity(pool, onFatalErrorAction, sleep, HealthCheckProbeLimit, texts));
  }
  return ok(driver);
}

// The pools and the health check tasks all belong to `tables`, so this driver has nothing further
// to release.
ArchiveFuture<void> PostgresDriver::close() {
  return tables->close();
}

// ---- writes ----

ArchiveFuture<void> PostgresDriver::put(PubsubTopic pubsubTopic, RavoMessage message,
                                        MessageDigest digest, RavoMessageHash messageHash,
                                        node::Timestamp) {
  // The message's own timestamp, used for both rows. The two have to be equal, or the join in
  // `getMessagesByMessageHashes` would not match them. The received time is ignored.
  std::string timestamp = std::to_string(message.timestamp);
  RAVO_TRACE("put PostgresDriver", (timestamp, timestamp));
  std::string hash = hexOf(messageHash);
  // The parameters follow $1 to $8 of `kInsertRow`, beginning with the digest as `id`. Payload and
  // meta are stored as hexadecimal text, which `rowCallbackImpl` decodes again.
  std::vector<PreparedCall> calls = {
      {"InsertRow",
       std::string(kInsertRow),
       {digestHex(digest), hash, message.contentTopic, toHex(ByteView(message.payload)),
        pubsubTopic, std::to_string(message.version), timestamp, toHex(ByteView(message.meta))}},
      {"InsertRowMessagesLookup", std::string(kInsertLookup), {hash, timestamp}},
  };
  return putInTransaction(tables->writeConnPool, std::move(calls));
}

// ---- reads ----

ArchiveFuture<Rows> PostgresDriver::textRows(std::string query, std::vector<std::string> args,
                                             std::string requestId, std::string errorPrefix,
                                             bool bounded) {
  // The caller may drop its reference while the query is pending; this one keeps the driver, and
  // with it `tables`, alive until the coroutine ends.
  Rc<PostgresDriver> self(this);
  Rows rows;
  // Captures `rows` by reference, which holds because `rows` lives in the coroutine's frame and
  // the query is awaited before the frame goes.
  PgDataProc read = [&rows](const PGresult* res) { rowCallbackImpl(res, rows); };
  auto r =
      co_await tables->readConnPool->pgQuery(query, std::move(args), read, requestId,
                                             bounded ? tables->statementTimeLimit() : ZeroDuration);
  // Rows collected before the failure are discarded, so a caller gets a complete result or an
  // error, not part of one.
  if (r.isErr()) co_return err(failureText(errorPrefix, r.error()));
  co_return ok(std::move(rows));
}

ArchiveFuture<Rows> PostgresDriver::stmtRows(std::string name, std::string definition,
                                             std::vector<std::string> params,
                                             std::string requestId, std::string errorPrefix) {
  Rc<PostgresDriver> self(this);
  Rows rows;
  PgDataProc read = [&rows](const PGresult* res) { rowCallbackImpl(res, rows); };
  // Computed while `params` still holds its values; the call below moves it. Each parameter has a
  // length and a format entry, and format 0 means text in libpq, so numbers are sent as decimal
  // text.
  auto lengths = paramLengthsOf(params);
  std::vector<int32_t> formats(params.size(), 0);
  auto r = co_await tables->readConnPool->runStmt(name, definition, std::move(params),
                                                  std::move(lengths), std::move(formats), read,
                                                  requestId, tables->statementTimeLimit());
  if (r.isErr()) co_return err(failureText(errorPrefix, r.error()));
  co_return ok(std::move(rows));
}

// Separates three outcomes: an error when the query fails, an empty option when no row has the
// hash, and the time otherwise. The first-generation cursor needs this query because its page is
// positioned by the hash alone.
ArchiveFuture<Opt<node::Timestamp>> PostgresDriver::cursorTime(std::string hexHash,
                                                               std::string requestId) {
  Rc<PostgresDriver> self(this);
  std::string name = "SelectMessageByHash", definition = std::string(kSelect) + " WHERE messageHash = $1";
  std::vector<std::string> params = {hexHash};
  // The prefix is empty because both callers add their own to the error; a prefix here would show
  // up in the middle of that text.
  auto found = co_await stmtRows(name, definition, params, requestId, std::string());
  if (found.isErr()) co_return err(found.error());
  if (found.value().empty()) co_return ok(Opt<node::Timestamp>());
  co_return ok(some(found.value().front().storedAt));
}

// Has no limit on rows and passes false for `bounded`, so the statement time limit does not apply
// to a read of the whole table.
ArchiveFuture<Rows> PostgresDriver::getAllMessages() {
  return textRows(
      "SELECT contentTopic,\n                                       payload, pubsubTopic, version, "
      "timestamp,\n                                       id, messageHash, meta FROM messages "
      "ORDER BY timestamp ASC",
      {}, "", "failed in query: ", false);
}

// Chooses among three query forms. The argument checks run at once and the chosen method receives
// its values by move or copy, so nothing refers back to this call's arguments.
ArchiveFuture<Rows> PostgresDriver::getMessages(bool, std::vector<ContentTopic> contentTopic,
                                                Opt<PubsubTopic> pubsubTopic,
                                                Opt<ArchiveCursor> cursor,
                                                Opt<node::Timestamp> startTime,
                                                Opt<node::Timestamp> endTime,
                                                std::vector<RavoMessageHash> hashes,
                                                uint64_t maxPageSize, bool ascendingOrder,
                                                std::string requestId) {
  std::vector<std::string> hexHashes;
  for (const auto& h : hashes) hexHashes.push_back(hexOf(h));
  // Cursor and direction are not tested, so a request with hashes and a cursor but no other filter
  // also comes here and the cursor has no effect.
  if (contentTopic.empty() && pubsubTopic.isErr() && startTime.isErr() && endTime.isErr() &&
      !hexHashes.empty())
    return getMessagesByMessageHashes(std::move(hexHashes), maxPageSize, std::move(requestId));
  // The named statement has room for exactly one topic and one hash. Two hashes, or a missing end
  // time, go to the arbitrary query instead.
  if (contentTopic.size() == 1 && hexHashes.size() == 1 && pubsubTopic.isOk() &&
      startTime.isOk() && endTime.isOk())
    return getMessagesPreparedStmt(contentTopic[0], pubsubTopic.value(), std::move(cursor),
                                   startTime.value(), endTime.value(), hexHashes[0], maxPageSize,
                                   ascendingOrder, std::move(requestId));
  return getMessagesArbitraryQuery(std::move(contentTopic), std::move(pubsubTopic),
                                   std::move(cursor), startTime, endTime, std::move(hexHashes),
                                   maxPageSize, ascendingOrder, std::move(requestId));
}

ArchiveFuture<Rows> PostgresDriver::getMessagesByMessageHashes(std::vector<std::string> hexHashes,
                                                               uint64_t maxPageSize,
                                                               std::string requestId) {
  // The lookup table bounds the scan of the partitions from below. The hashes
  // are one array value, named twice, whatever their number.
  std::string query =
      "  WITH min_timestamp AS (\n    SELECT MIN(timestamp) AS min_ts\n    FROM messages_lookup\n "
      "   WHERE messagehash = ANY(?::text[])\n  )\n  SELECT contentTopic, payload, pubsubTopic, "
      "version, m.timestamp, id, m.messageHash, meta\n  FROM messages m\n  INNER JOIN\n    "
      "messages_lookup l\n  ON\n    m.timestamp = l.timestamp\n    AND m.messagehash = "
      "l.messagehash\n  WHERE\n    l.timestamp >= (SELECT min_ts FROM min_timestamp)\n    AND "
      "l.messagehash = ANY(?::text[])\n  ORDER BY\n    m.timestamp DESC,\n    m.messagehash "
      "DESC\n  LIMIT ?;\n  ";
  // With hashes stored at times 100 and 200, the subquery yields 100 and the scan starts there. If
  // none is in the lookup table the minimum is NULL, the comparison is not true for any row, and
  // the page is empty.
  const std::string array = pgTextArray(hexHashes);
  // Each mark takes its own argument, so the array is passed twice even though both uses are the
  // same value.
  std::vector<std::string> args = {array, array, std::to_string(maxPageSize)};
  return textRows(std::move(query), std::move(args), std::move(requestId),
                  "failed to run query: ");
}

ArchiveFuture<Rows> PostgresDriver::getMessagesPreparedStmt(
    ContentTopic contentTopic, PubsubTopic pubsubTopic, Opt<ArchiveCursor> cursor,
    node::Timestamp startTime, node::Timestamp endTime, std::string hexHash, uint64_t maxPageSize,
    bool ascOrder, std::string requestId) {
  Rc<PostgresDriver> self(this);
  // The order of $1 to $3 in the first-generation shape of `fixedShape`: topic, hash, pubsub
  // topic.
  std::vector<std::string> params = {contentTopic, hexHash, pubsubTopic};
  if (cursor.isOk()) {
    std::string cursorHash = hexOf(cursor.value().hash);
    auto time = co_await cursorTime(cursorHash, requestId);
    if (time.isErr()) co_return err(failureText("failed to run query with cursor: ", time.error()));
    // An unknown cursor ends here with a successful empty page, and the page query is not sent.
    if (time.value().isErr()) co_return ok(Rows{});
    params.push_back(std::to_string(time.value().value()));
    params.push_back(cursorHash);
  }
  // Pushed after the cursor pair, as the shape numbers them: the times are $6 and $7 with a
  // cursor, $4 and $5 without.
  params.push_back(std::to_string(startTime));
  params.push_back(std::to_string(endTime));
  params.push_back(std::to_string(maxPageSize));
  // The cursor flag has to agree with the branch above that pushed two more parameters; otherwise
  // the statement and its parameters would differ in number.
  auto stmt = fixedShape(false, cursor.isOk(), ascOrder);
  std::string prefix =
      cursor.isOk() ? "failed to run query with cursor: " : "failed to run query without cursor: ";
  auto r = co_await stmtRows(stmt.name, stmt.text, std::move(params), requestId, prefix);
  co_return r;
}

ArchiveFuture<Rows> PostgresDriver::getMessagesArbitraryQuery(
    std::vector<ContentTopic> contentTopic, Opt<PubsubTopic> pubsubTopic,
    Opt<ArchiveCursor> cursor, Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime,
    std::vector<std::string> hexHashes, uint64_t maxPageSize, bool ascOrder,
    std::string requestId) {
  Rc<PostgresDriver> self(this);
  Clauses c;
  c.topics(contentTopic);
  // All hashes travel as one array argument, so the text has a single mark however many there are.
  if (!hexHashes.empty()) c.add("messageHash = ANY(?::text[])", {pgTextArray(hexHashes)});
  c.pubsub(pubsubTopic);
  if (cursor.isOk()) {
    std::string cursorHash = hexOf(cursor.value().hash);
    auto time = co_await cursorTime(cursorHash, requestId);
    if (time.isErr()) co_return err(failureText("failed to run query with cursor: ", time.error()));
    if (time.value().isErr()) co_return ok(Rows{});
    // A row comparison: ascending from time 100, it admits rows at 100 with a greater hash and
    // every row after 100, so the cursor's own row is not returned again.
    c.add(std::string("(timestamp, messageHash) ") + (ascOrder ? ">" : "<") + " (?,?)",
          {std::to_string(time.value().value()), cursorHash});
  }
  c.times(startTime, endTime);
  // Has to come before `c.args` is moved in the call below, because it appends the limit there.
  std::string query = c.query("messageHash", ascOrder, maxPageSize);
  std::string prefix = "failed to run query: ";
  auto r = co_await textRows(std::move(query), std::move(c.args), requestId, prefix);
  co_return r;
}

// The bound on bytes is not applied: a page is cut by `maxPageSize` alone, and a cut by size is
// left to the caller. The named statement needs one content topic, a pubsub topic and both times.
ArchiveFuture<Rows> PostgresDriver::getMessagesV2(
    std::vector<ContentTopic> contentTopic, Opt<PubsubTopic> pubsubTopic, Opt<ArchiveCursor> cursor,
    Opt<node::Timestamp> startTime, Opt<node::Timestamp> endTime, uint64_t maxPageSize,
    bool ascendingOrder, std::string requestId, int64_t) {
  if (contentTopic.size() == 1 && pubsubTopic.isOk() && startTime.isOk() && endTime.isOk())
    return getMessagesV2PreparedStmt(contentTopic[0], pubsubTopic.value(), std::move(cursor),
                                     startTime.value(), endTime.value(), maxPageSize,
                                     ascendingOrder, std::move(requestId));
  return getMessagesV2ArbitraryQuery(std::move(contentTopic), std::move(pubsubTopic),
                                     std::move(cursor), maxPageSize, startTime, endTime,
                                     ascendingOrder, std::move(requestId));
}

// Unlike the first generation, the cursor already carries both the time and the digest, so no
// lookup is made and the cursor's row need not be stored any more.
ArchiveFuture<Rows> PostgresDriver::getMessagesV2PreparedStmt(
    ContentTopic contentTopic, PubsubTopic pubsubTopic, Opt<ArchiveCursor> cursor,
    node::Timestamp startTime, node::Timestamp endTime, uint64_t maxPageSize, bool ascOrder,
    std::string requestId) {
  std::vector<std::string> params = {contentTopic, pubsubTopic};
  if (cursor.isOk()) {
    params.push_back(std::to_string(cursor.value().storeTime));
    params.push_back(digestHex(cursor.value().digest));
  }
  params.push_back(std::to_string(startTime));
  params.push_back(std::to_string(endTime));
  params.push_back(std::to_string(maxPageSize));
  auto stmt = fixedShape(true, cursor.isOk(), ascOrder);
  return stmtRows(std::move(stmt.name), std::move(stmt.text), std::move(params),
                  std::move(requestId),
                  cursor.isOk() ? "failed to run query with cursor: "
                                : "failed to run query without cursor: ");
}

ArchiveFuture<Rows> PostgresDriver::getMessagesV2ArbitraryQuery(
    std::vector<ContentTopic> contentTopic, Opt<PubsubTopic> pubsubTopic,
    Opt<ArchiveCursor> cursor, uint64_t maxPageSize, Opt<node::Timestamp> startTime,
    Opt<node::Timestamp> endTime, bool ascOrder, std::string requestId) {
  // The cursor in the form `historyQueryText` takes, with the digest as the text compared with
  // `id`.
  Opt<std::pair<node::Timestamp, std::string>> at;
  if (cursor.isOk())
    at = some(std::pair{cursor.value().storeTime, digestHex(cursor.value().digest)});
  auto [query, args] =
      historyQueryText(contentTopic, pubsubTopic, at, startTime, endTime, maxPageSize, ascOrder);
  return textRows(std::move(query), std::move(args), std::move(requestId),
                  "failed to run query: ");
}

BuiltQuery historyQueryText(const std::vector<ContentTopic>& contentTopics,
                            const Opt<PubsubTopic>& pubsubTopic,
                            const Opt<std::pair<node::Timestamp, std::string>>& cursor,
                            const Opt<node::Timestamp>& startTime,
                            const Opt<node::Timestamp>& endTime, uint64_t limit, bool ascending) {
  // The query of the rows of `topics`, in the page's order and limit.
  auto member = [&](const std::vector<ContentTopic>& topics) {
    // Fresh for each call, so every part of a union has its own full set of filters, cursor and
    // limit, with arguments in the order of its marks.
    Clauses c;
    c.topics(topics);
    c.pubsub(pubsubTopic);
    if (cursor.isOk())
      c.add(std::string("(timestamp, id) ") + (ascending ? ">" : "<") + " (?,?)",
            {std::to_string(cursor.value().first), cursor.value().second});
    c.times(startTime, endTime);
    std::string text = c.query("id", ascending, limit);
    return BuiltQuery{std::move(text), std::move(c.args)};
  };
  // No topic and one topic are both a single select; the first simply has no topic clause.
  if (contentTopics.size() <= 1) return member(contentTopics);
  // Each content topic is one range of its index in the page's order: the page
  // of each, then the page of their union, instead of every row of the topics
  // read and sorted for one page.
  BuiltQuery built{"SELECT * FROM (", {}};
  for (size_t i = 0; i < contentTopics.size(); ++i) {
    // Each part takes the full limit, since the whole page may come from one topic. With two
    // topics and a limit of 20, at most 40 rows are sorted to keep 20, and a row among the first
    // 20 overall is also among the first 20 of its topic.
    auto part = member({contentTopics[i]});
    // The parentheses are required, as each part has its own ORDER BY and LIMIT inside the union.
    built.text += (i ? " UNION ALL (" : "(") + part.text + ")";
    built.args.insert(built.args.end(), part.args.begin(), part.args.end());
  }
  const std::string dir = ascending ? "ASC" : "DESC";
  // Sorted again because a union does not keep the order of its parts.
  built.text += ") AS page ORDER BY timestamp " + dir + ", id " + dir + " LIMIT ?";
  // The outer limit is the last mark. Topics a and b with a limit of 20 and no other filter give
  // the arguments a, 20, b, 20, 20.
  built.args.push_back(std::to_string(limit));
  return built;
}

// ---- statistics and maintenance ----

ArchiveFuture<int64_t> PostgresDriver::getMessagesCount() {
  return tables->getMessagesCount();
}

ArchiveFuture<int64_t> PostgresDriver::getDatabaseSize() {
  return tables->getDatabaseSize();
}

// Fails at once without using a connection, so a caller has to handle the error even when the
// table holds messages.
ArchiveFuture<node::Timestamp> PostgresDriver::getOldestMessageTimestamp() {
  return archiveReady(ArchiveDriverResult<node::Timestamp>(
      err(std::string("not implemented because legacy will get deprecated"))));
}

ArchiveFuture<node::Timestamp> PostgresDriver::getNewestMessageTimestamp() {
  return tables->getNewestMessageTimestamp();
}

// Like the two methods below, reports success with no statement sent; success here does not mean
// that rows were removed.
ArchiveFuture<void> PostgresDriver::deleteMessagesOlderThanTimestamp(node::Timestamp) {
  return archiveReady(ArchiveDriverResult<void>(ok()));
}

ArchiveFuture<void> PostgresDriver::deleteOldestMessagesNotWithinLimit(int64_t) {
  return archiveReady(ArchiveDriverResult<void>(ok()));
}

ArchiveFuture<void> PostgresDriver::decreaseDatabaseSize(int64_t, bool) {
  return archiveReady(ArchiveDriverResult<void>(ok()));
}

ArchiveFuture<bool> PostgresDriver::existsTable(std::string tableName) {
  return tables->existsTable(std::move(tableName));
}

}  // namespace ravo::legacy_archive
