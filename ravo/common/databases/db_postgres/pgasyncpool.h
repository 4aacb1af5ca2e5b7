// `PgAsyncPool`: up to a fixed number of PostgreSQL connections to one
// database, on which every statement of the PostgreSQL archive runs. A query
// takes the lowest-indexed free connection; when every connection is busy it
// opens another, up to the maximum, and past it waits in line: a connection
// that a query gives back goes straight to the first waiter, so waiters are
// served first in, first out and no connection ever carries two queries. A
// named statement is prepared once per connection. `withConnection` pins one
// connection for a short section (take a lock, work, give it back; a
// transaction).
//
// A connection that a cancelled query left with its answer unread, or that
// lost its server, is dropped when given back, and the next query opens a
// fresh one; `close` waits for the busy connections and closes all of them,
// after which the pool opens new ones on demand again.
//
// What the pool holds is bounded by its maximum: at most that many
// connections, each with the statements the driver prepares (a fixed set).
// Waiters are the driver's own calls, each of which the caller holds.
//
// Belongs to the loop of the thread that made it; shared by reference count
// with the queries in flight, which keep it alive until they end. The URL
// holds the password: it goes to libpq as its own keyword and is replaced by
// "***" in every text here.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ravo/common/databases/db_postgres/dbconn.h"

namespace ravo {

// The URL postgres://user:password@host:port/name with the text between the
// first ":" after "://" and the last "@" written "***" (unchanged when there
// is no such text).
std::string redactDbUrl(std::string_view dbUrl);

// The five parts of postgres://user:password@host:port/name (the user ends at
// the first ":", the password at the first "@" after it, the host at the next
// ":"; the name takes the rest): "could not properly parse dbUrl: " and the
// redacted URL when it does not match.
Result<PgConnSettings, std::string> parsePgUrl(std::string_view dbUrl);

// A section on one pinned connection.
using PgSection = std::function<Future<Result<void, std::string>, CancelOnly>(Rc<DbConnWrapper>)>;

class PgAsyncPool : public RcObject {
 public:
  using QueryFuture = Future<Result<void, std::string>, CancelOnly>;

  // Parses the URL and loads libpq; opens nothing. "could not create pool:
  // maxConnections must be at least 1", the URL's text, or the library's.
  static Result<Rc<PgAsyncPool>, std::string> init(std::string_view dbUrl, int64_t maxConnections,
                                                   Duration connectLimit = DefaultConnectLimit);

  // A query text with "?" marks for `args`: "connRes.isErr in query: " and
  // the text of getting a connection ("error creating DbConnWrapper: " ...),
  // or "error in asyncpool query: " and the connection's text. With a
  // `statementLimit` the server ends the query past it, which then fails with
  // the limit's text alone ("statement ended after running longer than 1s",
  // as on SQLite); without one it runs as long as it takes.
  QueryFuture pgQuery(std::string query, std::vector<std::string> args = {},
                      PgDataProc rowCallback = {}, std::string requestId = {},
                      Duration statementLimit = ZeroDuration);
  // A named statement with $1... parameters, prepared on the connection at its
  // first use there: "Error in runStmt: " and the text of getting a
  // connection, "failed prepare in runStmt: " and the server's (or
  // "parameter substitution expects "$1""), or "error in runStmt: " and the
  // connection's text; `statementLimit` as for `pgQuery`.
  QueryFuture runStmt(std::string stmtName, std::string stmtDefinition,
                      std::vector<std::string> paramValues, std::vector<int32_t> paramLengths,
                      std::vector<int32_t> paramFormats, PgDataProc rowCallback = {},
                      std::string requestId = {}, Duration statementLimit = ZeroDuration);
  // Runs the section on one connection that no other query uses meanwhile:
  // "could not get a connection: " and the text of getting one, or the
  // section's result.
  QueryFuture withConnection(PgSection section);

  // Waits until no connection is busy and no waiter is left, then closes
  // every connection. Always succeeds.
  QueryFuture close();
  QueryFuture resetConnPool();

  int64_t maxConnections() const { return max_; }
  // Open connections now, the most there ever were at once, and the number
  // ever opened.
  size_t connections() const { return conns_.size(); }
  size_t peakConnections() const { return peak_; }
  uint64_t connectionsOpened() const { return opened_; }
  size_t busyConnections() const;
  size_t waiting() const;

  PgAsyncPool(PgConnSettings settings, int64_t maxConnections, Duration connectLimit)
      : settings_(std::move(settings)), max_(maxConnections), connectLimit_(connectLimit) {}

 private:
  class Lease;
  using Acquired = Result<Rc<DbConnWrapper>, std::string>;
  Future<Acquired, CancelOnly> acquire();
  void release(const Rc<DbConnWrapper>& conn);
  void markBusy(const Rc<DbConnWrapper>& conn);
  void notifyChange();

  PgConnSettings settings_;
  int64_t max_;
  Duration connectLimit_;
  std::vector<Rc<DbConnWrapper>> conns_;
  size_t opening_ = 0;
  size_t peak_ = 0;
  uint64_t opened_ = 0;
  // A waiter completes with a connection handed to it, or with none when a
  // slot came free and it should try again.
  std::deque<Future<Rc<DbConnWrapper>, CancelOnly>> waiters_;
  // Completed (and replaced) whenever a connection is given back or an
  // opening ends; `close` waits on it.
  Future<void, CancelOnly> changed_;
};

// On a connection a section holds: a query text with "?" marks, and a named
// statement whose parameters are all texts (lengths and formats made here).
// The texts of the pool's `pgQuery` and `runStmt` without their prefixes.
PgAsyncPool::QueryFuture pgSessionQuery(Rc<DbConnWrapper> conn, std::string query,
                                        std::vector<std::string> args = {},
                                        PgDataProc rowCallback = {}, std::string requestId = {});
PgAsyncPool::QueryFuture pgSessionStmt(Rc<DbConnWrapper> conn, std::string stmtName,
                                       std::string stmtDefinition,
                                       std::vector<std::string> paramValues,
                                       PgDataProc rowCallback = {}, std::string requestId = {});

// The byte lengths and the text formats (0) of a statement's parameters.
std::vector<int32_t> paramLengthsOf(const std::vector<std::string>& values);

}  // namespace ravo
