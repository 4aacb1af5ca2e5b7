// The one place where the node talks to SQLite: an open connection
// (`SqliteDatabase`), one-shot SQL texts with a row callback (`query`), statements
// prepared once and run many times (`SqliteStmt`), the schema version
// (`user_version`) and the migration runner over scripts compiled into the
// library (`migrate`). The peer storage, the message archive and the other node
// databases build on it.
//
// Fallible operations answer a `Result` whose error is a text: SQLite's text for
// the result code, sometimes followed by the connection's last message. Nothing
// here raises, except what a row callback raises, which `query` turns into a
// failure. Log records carry the topic "sqlite".
//
// Every call runs to completion on the calling thread; a connection and its
// statements belong to one thread (the node's loop) and are never locked. A
// `SqliteStmt` must not outlive the database it was prepared on: owners declare
// the statement after the database, so it goes first.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/bytes.h"
#include "foundation/rc.h"
#include "foundation/results.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ravo {

template <class T>
using SqliteResult = Result<T, std::string>;

// An open SQLite connection, owned by this object and closed with it.
class SqliteDatabase : public RcObject {
 public:
  // Opens (creating it and its directory when needed) the database at `path`,
  // ":memory:" for a private in-memory one, in write-ahead-log mode.
  // "sqlite: cannot create database directory", SQLite's text for the failure,
  // or "Invalid pragma result: " and the journal mode SQLite answered.
  static SqliteResult<Rc<SqliteDatabase>> init(const std::string& path, bool readOnly = false);

  explicit SqliteDatabase(sqlite3* env) : env(env) {}
  ~SqliteDatabase() override;
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // Closes the connection; later calls on it fail as SQLite's misuse. Statements
  // still prepared keep it open until they are finalised.
  void close();

  // Null once closed.
  sqlite3* env = nullptr;
};

// SQLite's English text for a result code ("constraint failed", ...).
std::string sqliteErrorText(int code);
// The connection's last error message.
std::string sqliteLastError(const SqliteDatabase& db);

// Called once per result row with the statement positioned on it; it reads the
// columns it needs. A recoverable error raised here aborts the query.
using DataProc = std::function<void(sqlite3_stmt*)>;

// Runs the first statement of an SQL text, every row through `onData`: true when a row was
// delivered. A callback that raises is logged ("exception in query") and fails the query with an
// empty text; any other failure is SQLite's text for its code.
SqliteResult<bool> query(SqliteDatabase& db, std::string_view sql, const DataProc& onData);
// The same for a text whose rows, if any, are not read.
SqliteResult<void> execute(SqliteDatabase& db, std::string_view sql);

// A prepared statement. Finalised when destroyed; move-only.
class SqliteStmt {
 public:
  SqliteStmt() = default;
  explicit SqliteStmt(sqlite3_stmt* handle) : handle_(handle) {}
  SqliteStmt(SqliteStmt&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  SqliteStmt& operator=(SqliteStmt&& other) noexcept;
  SqliteStmt(const SqliteStmt&) = delete;
  SqliteStmt& operator=(const SqliteStmt&) = delete;
  ~SqliteStmt();

  sqlite3_stmt* handle() const { return handle_; }

  // Parameters count from 1. The bytes are copied; an empty value binds NULL.
  // The answer is SQLite's result code (0 on success).
  int bindBlob(int index, ByteView value);
  int bindInt64(int index, int64_t value);
  // One step: SQLite's result code (100 a row, 101 done).
  int step();
  void reset();
  void clearBindings();

  // Binds the values to parameters 1, 2, ... (byte sequences as blobs, integers
  // as 64-bit integers), steps once and expects no row. A failing bind gives
  // SQLite's text for its code, without stepping; a step other than done gives
  // that text, a blank and the connection's last message. The statement is
  // reset and its bindings cleared after the step, whatever its result.
  template <class... Values>
  SqliteResult<void> exec(const Values&... values) {
    int index = 0;
    int rc = 0;
    ((rc == 0 ? (rc = bindOne(++index, values)) : rc), ...);
    if (rc != 0) {
      clearBindings();
      return err(sqliteErrorText(rc));
    }
    return stepDone();
  }

 private:
  int bindOne(int index, ByteView value) { return bindBlob(index, value); }
  int bindOne(int index, const Bytes& value) { return bindBlob(index, value); }
  int bindOne(int index, int64_t value) { return bindInt64(index, value); }
  SqliteResult<void> stepDone();

  sqlite3_stmt* handle_ = nullptr;
};

// SQLite's text for the code when the text does not prepare.
SqliteResult<SqliteStmt> prepareStmt(SqliteDatabase& db, std::string_view sql);

// "PRAGMA user_version": "failed to get user_version" / "failed to set user_version".
SqliteResult<int64_t> getUserVersion(SqliteDatabase& db);
SqliteResult<void> setUserVersion(SqliteDatabase& db, int64_t version);

// One schema step, compiled into the library by the migrations build step (see
// cmake/embed_migrations.cmake): the version it brings a database to, its file
// name and its SQL.
struct MigrationScript {
  int64_t version = 0;
  std::string_view name;
  std::string_view sql;
};

// Brings the database from its `user_version` up to `targetVersion` with the
// scripts above the one and not above the other, in increasing version order.
// Each script runs in a transaction of its own that also sets `user_version` to
// the script's version, its statements split by SQLite's own parser, so a
// failing script leaves the previous version and nothing of itself: "failed to
// execute migration statement" (the cause is logged). A database already at
// (or beyond) the target, or with no script to run, is left as it is.
SqliteResult<void> migrate(SqliteDatabase& db, int64_t targetVersion,
                           std::span<const MigrationScript> scripts);

}  // namespace ravo
