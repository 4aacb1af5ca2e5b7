// One connection to a PostgreSQL server, driven by the node's event loop, and
// the small services around it: the client library's function table, the
// request-id guard, the query labels of the metrics and the text forms of
// arguments.
//
// libpq is opened with dlopen on the first PostgreSQL use (`loadPgLib`), never
// at library start: a node without a PostgreSQL URL never maps it, and a
// machine without it gets an error text, not an exit. The library is driven
// in its non-blocking form only: connecting polls on the socket's readiness,
// a query is sent, flushed while the socket takes it and read once the
// answer is complete, so no libpq call waits for the server on the loop.
// Values always travel as server-side text parameters: a query text marks
// its values with "?", which become $1, $2, ... just before sending; nothing
// quotes a value into SQL (`dbQuote` and `dbFormat` exist, but nothing sends
// their output).
//
// A `DbConnWrapper` belongs to the loop of the thread that opened it, and to
// the pool that holds it (pgasyncpool.h), which hands it to one query at a
// time; a second query on a connection in use is a defect. A query whose wait
// is cancelled leaves the answer unread, so the connection is marked broken
// and the pool drops it. The destructor unregisters the socket and closes the
// connection. The password is read by the library only: no log record or
// error text of this module holds it.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dravent/asyncfutures.h"
#include "dravent/timer.h"
#include "foundation/errors.h"
#include "foundation/rc.h"
#include "foundation/results.h"

namespace ravo {

// ---- the client library ----

// The functions of libpq this system calls, looked up once by name.
struct PgLib {
  // Looked up for completeness of the table; their blocking forms are never called.
  decltype(&PQsetdbLogin) setdbLogin;
  decltype(&PQprepare) prepare;
  decltype(&PQsendQuery) sendQuery;
  decltype(&PQstatus) status;
  decltype(&PQerrorMessage) errorMessage;
  decltype(&PQsocket) socket;
  decltype(&PQresultStatus) resultStatus;
  decltype(&PQclear) clear;
  decltype(&PQsendQueryPrepared) sendQueryPrepared;
  decltype(&PQgetResult) getResult;
  decltype(&PQnfields) nfields;
  decltype(&PQntuples) ntuples;
  decltype(&PQgetvalue) getvalue;
  decltype(&PQfinish) finish;
  decltype(&PQconnectStartParams) connectStartParams;
  decltype(&PQconnectPoll) connectPoll;
  decltype(&PQsetnonblocking) setnonblocking;
  decltype(&PQsendQueryParams) sendQueryParams;
  decltype(&PQsendPrepare) sendPrepare;
  decltype(&PQconsumeInput) consumeInput;
  decltype(&PQisBusy) isBusy;
  decltype(&PQflush) flush;
  decltype(&PQenterPipelineMode) enterPipelineMode;
  decltype(&PQpipelineSync) pipelineSync;
  decltype(&PQexitPipelineMode) exitPipelineMode;
  decltype(&PQgetlength) getlength;
  decltype(&PQresultErrorMessage) resultErrorMessage;
  decltype(&PQtransactionStatus) transactionStatus;
  decltype(&PQsetNoticeProcessor) setNoticeProcessor;
  decltype(&PQbackendPID) backendPID;
  decltype(&PQresultErrorField) resultErrorField;
};

// The table, loaded on the first call ("libpq.so.5", then "libpq.so"): "could
// not load libpq: " and the loader's texts, or "could not import: " and the
// first missing name. A failure is not remembered: the next call tries again.
// Any thread may call it.
Result<const PgLib*, std::string> loadPgLib();
// The loaded table; a defect before `loadPgLib` succeeded.
const PgLib& pgLib();

namespace pg_testing {
// The file names `loadPgLib` tries from now on (empty: the real ones), and
// forgets a table already loaded. Tests only.
void setLibraryNames(std::vector<std::string> names);
}  // namespace pg_testing

// ---- request ids and query labels ----

// False when the text holds NUL, '"', '#', '%', '\'', '*', '/', ';', '\\' or
// '_', or one of the risky patterns. A request id comes from remote store
// queries; it never enters SQL text, only log records.
bool isSecureString(std::string_view text);
// Whether the text holds, ignoring ASCII case, " OR ", " AND ", " UNION ",
// " SELECT ", "INSERT ", "DELETE ", "UPDATE ", "DROP ", "EXEC ", "--", "/*"
// or "*/".
bool containsRiskyPatterns(std::string_view text);
// The metric label of a query text: the label of the first of seventeen
// fragments the text holds (case-sensitive), or "unknown_query_metric".
std::string convertQueryToMetricLabel(std::string_view query);

// ---- argument texts ----

RAVO_ERROR_CLASS(DbError, CatchableError);

// The argument as a single-quoted literal: quotes doubled, NUL written "\0".
std::string dbQuote(std::string_view text);
// The query with its n-th "?" replaced by `dbQuote` of the n-th argument; a
// "?" past the arguments raises `DbError` "The number of "?" given exceeds the
// number of parameters present in the query."; arguments left over are ignored.
std::string dbFormat(std::string_view query, const std::vector<std::string>& args);
// The query with its k-th "?" written "$k", and the number of marks; every "?"
// counts, one inside a literal too. More marks than `argCount` is the error
// above (without raising).
struct NumberedQuery {
  std::string text;
  size_t marks = 0;
};
Result<NumberedQuery, std::string> numberQuestionMarks(std::string_view query, size_t argCount);

// The texts as one PostgreSQL array literal of text values ({"a","b"}), each
// element quoted with '"' and '\' escaped, so any text stays one element.
std::string pgTextArray(const std::vector<std::string>& values);

// ---- reading results ----

// Receives each result of a query, in the loop step that reads it; the result
// is freed when the callback returns. (The SQLite layer's row callback has the
// name DataProc in this namespace.)
using PgDataProc = std::function<void(const PGresult*)>;

int pgFields(const PGresult* res);
int pgRows(const PGresult* res);
// The text of a value (NULL reads as the empty text); "" outside the result.
std::string pgValue(const PGresult* res, int row, int column);
// The same text without a copy, valid while the result lives: a page of rows
// is read through views, so a row costs no allocation per column.
std::string_view pgView(const PGresult* res, int row, int column);

// ---- the connection ----

// What a connection is opened with, each handed to libpq as its own keyword.
struct PgConnSettings {
  std::string user, password, host, port, dbname;
};

inline constexpr Duration DefaultConnectLimit = seconds(10);

// A statement of a transaction run in one round trip: a prepared statement by
// name (prepared in the same round trip when the connection has not yet), with
// its text parameters.
struct PreparedCall {
  std::string stmtName;
  std::string definition;
  std::vector<std::string> params;
};

// Which statement of such a transaction failed (-1: BEGIN, COMMIT or a
// prepare) and the server's text.
struct TransactionFailure {
  int call = -1;
  std::string text;
};

class DbConnWrapper : public RcObject {
 public:
  using QueryFuture = Future<Result<void, std::string>, CancelOnly>;

  // Connects without blocking, within `limit`: "failed to establish a new
  // connection: exception opening new connection: " and libpq's text, or
  // "connection attempt timed out", or the library's loading text.
  static Future<Result<Rc<DbConnWrapper>, std::string>, CancelOnly> open(
      PgConnSettings settings, Duration limit = DefaultConnectLimit);
  ~DbConnWrapper() override;

  // A query text, its "?" marks taking `args` in order as text parameters;
  // without arguments the text is sent as it stands (it may hold several
  // statements). Each result goes to `rowCallback`. "error in dbConnQuery
  // calling sendQuery: " or "... calling waitQueryToFinish: " and the inner
  // text ("error in query: " and the server's message cut to 81 bytes, say).
  QueryFuture dbConnQuery(std::string query, std::vector<std::string> args, PgDataProc rowCallback,
                          std::string requestId);
  // A statement prepared on this connection, by name: "lengths discrepancies
  // in sendQueryPrepared: " and the three counts when they differ; else
  // "error in dbConnQueryPrepared calling sendQuery: " / "... calling
  // waitQueryToFinish: " and the inner text.
  QueryFuture dbConnQueryPrepared(std::string stmtName, std::vector<std::string> paramValues,
                                  std::vector<int32_t> paramLengths,
                                  std::vector<int32_t> paramFormats, PgDataProc rowCallback,
                                  std::string requestId);
  // Prepares a statement under a name (one round trip) and remembers it:
  // "parameter substitution expects "$1"" before any contact when parameters
  // are announced and the text has no "$1"; else libpq's text.
  QueryFuture prepare(std::string stmtName, std::string stmtDefinition, int nParams);
  // BEGIN, the calls and COMMIT in one pipeline, one round trip: all of it
  // commits, or nothing of it does.
  Future<Result<void, TransactionFailure>, CancelOnly> runPreparedInTransaction(
      std::vector<PreparedCall> calls);

  bool containsPreparedStmt(const std::string& name) const { return preparedStmts.count(name); }
  void inclPreparedStmt(const std::string& name) { preparedStmts.insert(name); }
  // The whole message of the last query that failed here (the texts above
  // carry its first 81 bytes only), for callers that must tell one server
  // error from another.
  const std::string& lastServerMessage() const { return lastServerMessage_; }
  // Bounds each later statement on this connection by `limit` (zero lifts the
  // bound) on the server, which ends one past it: one round trip when the
  // bound changes, none when it stays. The server's text when it refuses.
  QueryFuture limitStatementTime(Duration limit);
  Duration statementTimeLimit() const { return statementLimit_; }
  // Whether the limit ended the query that failed last here; that query's
  // text is then `statementEndedText` of the limit.
  bool statementTimedOut() const { return timedOut_; }
  // Whether the connection may serve another query: not broken, and libpq
  // still counts it connected.
  bool usable() const;
  // The server process behind the connection.
  int backendPid() const;

  std::set<std::string> preparedStmts;
  // Set while a query runs on it; the pool's reservation is `busy`.
  bool inQuery = false;
  // The answer of an interrupted query is still unread: never reused.
  bool broken = false;
  // Held by a pool for one query or one section at a time.
  bool busy = false;
  // Pending while busy; completed when the pool takes the connection back.
  Future<void, CancelOnly> futBecomeFree;

  DbConnWrapper() = default;

 private:
  class QueryScope;
  class Reader;
  Result<void, std::string> check() const;
  void noteServerMessage();
  Result<void, std::string> statusTest() const;
  Future<Result<void, std::string>, CancelOnly> connectSteps();
  Future<Result<void, std::string>, CancelOnly> flushOut();
  // Reads every result, handing each to `cb` (when given); in pipeline mode
  // ends at the sync point instead of at the first empty result. "error in
  // query: " and the reason when the connection fails. The results are taken
  // inside the loop step their bytes arrive in; a callback given here runs
  // there too.
  Future<Result<void, std::string>, CancelOnly> readResults(PgDataProc cb, bool pipeline);
  Result<void, std::string> sendQueryText(const std::string& query,
                                          const std::vector<std::string>& args);

  // The failure of a query's results: whether the server cancelled the
  // statement, which it does only when its time limit ran out (this system
  // sends no cancel requests).
  PgDataProc noteCancel(PgDataProc rowCallback);
  // The text of a failed query, `failure` unless the limit ended it.
  std::string failed(std::string failure) const;

  PGconn* conn_ = nullptr;
  Duration statementLimit_ = ZeroDuration;
  bool timedOut_ = false;
  // The loop's own descriptor of the socket (a duplicate), registered while >= 0.
  int fd_ = -1;
  // Takes the server's answers from the socket's readiness callback.
  Rc<Reader> reader_;
  std::string lastServerMessage_;
};

}  // namespace ravo
